import assert from "node:assert/strict";
import { readFileSync, statSync, writeFileSync } from "node:fs";
import { test } from "node:test";
import { DEMO, start, tempDataFile } from "./harness.js";

test("accounts, sessions and devices survive a restart", async () => {
  const file = tempDataFile();
  let h = await start({}, file);
  await h.call("POST", "/api/auth/register", { body: { email: "keeper@example.com", password: "secret-123" } });
  await h.call("POST", "/dev/verify", { body: { email: "keeper@example.com" } });
  const session = await h.signIn("keeper@example.com", "secret-123");
  const device = await h.device(session.accessToken);
  await h.close();

  assert.equal(statSync(file).mode & 0o777, 0o600);
  const stored = readFileSync(file, "utf8");
  for (const secret of ["secret-123", DEMO.password, session.refreshToken, device.deviceSecret]) {
    assert.ok(!stored.includes(secret), "secrets are kept only as hashes");
  }

  h = await start({ KIVO_SERVICE_PROVISION_COUNT: "0" }, file);
  try {
    // The token secret is kept in the file, so an access token from before still works.
    assert.equal((await h.call("GET", "/api/auth/me", { token: session.accessToken })).status, 200);
    const refreshed = await h.call("POST", "/api/auth/refresh", { body: { refreshToken: session.refreshToken } });
    assert.equal(refreshed.status, 200);
    const cfg = await h.call("GET", "/api/vpn/config?region=de", {
      token: refreshed.body.data.accessToken,
      headers: { "X-Device-Id": device.deviceId, "X-Device-Token": device.deviceSecret },
    });
    assert.equal(cfg.status, 402, "the device is still known; the new account has no plan");
    await h.signIn("keeper@example.com", "secret-123");
    assert.equal(h.service.store.data.accounts.filter((a) => a.email === DEMO.email).length, 1, "seeds are not duplicated");
  } finally {
    await h.close();
  }
});

test("a changed demo password setting takes effect at the next start", async () => {
  const file = tempDataFile();
  await (await start({}, file)).close();
  const h = await start({ KIVO_SERVICE_DEMO_PASSWORD: "changed-pass-1" }, file);
  try {
    assert.equal((await h.call("POST", "/api/auth/login", { body: DEMO })).status, 401);
    await h.signIn(DEMO.email, "changed-pass-1");
  } finally {
    await h.close();
  }
});

test("a damaged data file is refused and left untouched", async () => {
  for (const content of ["{ this is not json", JSON.stringify({ version: 7 }), JSON.stringify({ version: 1, tokenSecret: "s" })]) {
    const file = tempDataFile();
    writeFileSync(file, content);
    await assert.rejects(start({}, file), /data file .* is unusable/);
    assert.equal(readFileSync(file, "utf8"), content);
  }
});
