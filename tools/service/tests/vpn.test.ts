import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { KEY_BYTES, developmentServerKey, userKey } from "../src/keys.js";
import { DEMO, UNPAID, description, start, type Harness } from "./harness.js";

describe("nodes, devices and the billing portal", () => {
  let h: Harness;
  let token: string;
  before(async () => {
    h = await start();
    token = (await h.signIn()).accessToken;
  });
  after(() => h.close());

  test("at least a dozen regions, each with a unique code, a name and a country code", async () => {
    const a = await h.call("GET", "/api/nodes", { token });
    assert.equal(a.status, 200);
    const nodes = a.body.data as Array<{ region: string; name: string; country: string }>;
    assert.ok(nodes.length >= 12);
    assert.equal(new Set(nodes.map((n) => n.region)).size, nodes.length);
    for (const n of nodes) {
      assert.match(n.region, /^[a-z]{2}$/);
      assert.match(n.country, /^[A-Z]{2}$/);
      assert.ok(n.name.length > 0);
    }
    for (const code of ["us", "gb", "de", "jp", "hk", "sg"]) assert.ok(nodes.some((n) => n.region === code), code);
    assert.equal((await h.call("GET", "/api/nodes")).status, 401);
  });

  test("a device registers and is listed without its secret", async () => {
    const reg = await h.call("POST", "/api/devices", { token, body: { name: " Kivo on Linux ", platform: "linux" } });
    assert.equal(reg.status, 201);
    assert.match(reg.body.data.deviceId, /^dev_/);
    assert.ok(reg.body.data.deviceSecret.length >= 32);
    assert.equal(reg.body.data.name, "Kivo on Linux");
    const list = await h.call("GET", "/api/devices", { token });
    const listed = list.body.data.find((d: { deviceId: string }) => d.deviceId === reg.body.data.deviceId);
    assert.deepEqual(Object.keys(listed).sort(), ["createdAt", "deviceId", "name", "platform"]);
    const stored = JSON.stringify(h.service.store.data);
    assert.ok(!stored.includes(reg.body.data.deviceSecret), "the device secret is stored only as a digest");
  });

  test("device registration needs a name and a platform", async () => {
    for (const body of [{ platform: "linux" }, { name: "x" }, { name: "  ", platform: "linux" }, { name: 5, platform: "linux" }]) {
      assert.equal((await h.call("POST", "/api/devices", { token, body })).status, 400, JSON.stringify(body));
    }
  });

  test("billing portal: a URL for a billing customer, a clear refusal otherwise", async () => {
    const a = await h.call("POST", "/api/payment/portal", { token, body: { locale: "en" } });
    assert.equal(a.status, 200);
    const url = new URL(a.body.data.url);
    assert.equal(url.searchParams.get("locale"), "en");
    assert.equal((await fetch(url)).status, 200);

    await h.call("POST", "/api/auth/register", { body: { email: "fresh@example.com", password: "secret-123" } });
    await h.call("POST", "/dev/verify", { body: { email: "fresh@example.com" } });
    const fresh = await h.signIn("fresh@example.com", "secret-123");
    const refused = await h.call("POST", "/api/payment/portal", { token: fresh.accessToken, body: { locale: "en" } });
    assert.equal(refused.status, 400);
    assert.equal(description(refused), "No billing account yet. Subscribe on the website first.");
  });

  test("unknown paths and methods answer in the error envelope; preflights are allowed", async () => {
    const missing = await h.call("GET", "/api/nope");
    assert.deepEqual([missing.status, description(missing)], [404, "Not found."]);
    const wrong = await h.call("DELETE", "/api/nodes", { token });
    assert.deepEqual([wrong.status, description(wrong)], [405, "Method not allowed."]);
    const pre = await fetch(`${h.url}/api/vpn/config?region=de`, {
      method: "OPTIONS",
      headers: { Origin: "http://127.0.0.1:4173", "Access-Control-Request-Headers": "authorization,x-device-id" },
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers.get("access-control-allow-origin"), "*");
    assert.match(pre.headers.get("access-control-allow-headers")!, /X-Device-Token/);
  });
});

describe("vpn config", () => {
  let h: Harness;
  let token: string;
  let dev: { deviceId: string; deviceSecret: string };
  const config = (region: string, t = token, d = dev) =>
    h.call("GET", `/api/vpn/config?region=${encodeURIComponent(region)}`, {
      token: t,
      headers: { "X-Device-Id": d.deviceId, "X-Device-Token": d.deviceSecret },
    });

  before(async () => {
    h = await start({ KIVO_SERVICE_PROVISION_COUNT: "2", KIVO_SERVICE_PROVISION_RETRY_MS: "250", KIVO_SERVICE_SS_PORT: "9555" });
    token = (await h.signIn()).accessToken;
    dev = await h.device(token);
  });
  after(() => h.close());

  test("202 with retryAfterMs while provisioning, then the configuration, per device and region", async () => {
    for (let i = 0; i < 2; i++) {
      const a = await config("jp");
      assert.equal(a.status, 202);
      assert.equal(a.body.data.retryAfterMs, 250);
    }
    const ok = await config("jp");
    assert.equal(ok.status, 200);
    const { name, shadowsocks, wireguard } = ok.body.data;
    assert.equal(name, "Japan");
    assert.equal(shadowsocks.server, "127.0.0.1");
    assert.equal(shadowsocks.port, 9555);
    assert.equal(shadowsocks.method, "2022-blake3-aes-128-gcm");
    assert.equal(Buffer.from(shadowsocks.serverPassword, "base64").length, 16);
    assert.equal(Buffer.from(shadowsocks.userPassword, "base64").length, 16);
    assert.equal(shadowsocks.userPassword, userKey("2022-blake3-aes-128-gcm", shadowsocks.serverPassword, DEMO.email));
    assert.deepEqual(wireguard.dns, ["1.1.1.1"]);
    assert.equal((await config("jp")).status, 200, "stays provisioned");
    assert.equal((await config("de")).status, 202, "another region provisions on its own");
  });

  test("the keys endpoint matches what the configuration hands out", async () => {
    const keys = await h.call("GET", "/dev/shadowsocks");
    assert.equal(keys.body.data.serverKey, developmentServerKey("2022-blake3-aes-128-gcm"));
    const demo = keys.body.data.users[0];
    assert.equal(demo.email, DEMO.email);
    assert.equal(demo.password, `${keys.body.data.serverKey}:${demo.userKey}`);
    assert.deepEqual(keys.body.data.singBoxInbound.users, [{ name: DEMO.email, password: demo.userKey }]);
  });

  test("user keys differ between accounts", () => {
    const server = developmentServerKey("2022-blake3-aes-256-gcm");
    assert.equal(Buffer.from(server, "base64").length, KEY_BYTES["2022-blake3-aes-256-gcm"]);
    const a = userKey("2022-blake3-aes-256-gcm", server, "a@example.com");
    assert.equal(Buffer.from(a, "base64").length, 32);
    assert.notEqual(a, userKey("2022-blake3-aes-256-gcm", server, "b@example.com"));
    assert.equal(a, userKey("2022-blake3-aes-256-gcm", server, " A@Example.com"));
  });

  test("an unpaid plan answers 402 with \"An active plan is required.\"", async () => {
    const unpaid = (await h.signIn(UNPAID.email, UNPAID.password)).accessToken;
    const a = await config("de", unpaid, await h.device(unpaid));
    assert.equal(a.status, 402);
    assert.equal(description(a), "An active plan is required.");
  });

  test("a completed purchase (development plan switch) unlocks the configuration", async () => {
    await h.call("POST", "/api/auth/register", { body: { email: "buyer@example.com", password: "secret-123" } });
    await h.call("POST", "/dev/verify", { body: { email: "buyer@example.com" } });
    const t = (await h.signIn("buyer@example.com", "secret-123")).accessToken;
    const d = await h.device(t);
    assert.equal((await config("us", t, d)).status, 402);
    const plan = await h.call("POST", "/dev/plan", { body: { email: "buyer@example.com", planId: "starter", paymentCompleted: true } });
    assert.equal(plan.body.data.paymentCompleted, true);
    assert.equal((await config("us", t, d)).status, 202);
    assert.equal((await config("us", t, d)).status, 202);
    assert.equal((await config("us", t, d)).status, 200);
    assert.equal((await h.call("POST", "/dev/plan", { body: { email: "buyer@example.com", paymentCompleted: "yes" } })).status, 400);
  });

  test("a device registered by another account is still this machine's device", async () => {
    const unpaid = (await h.signIn(UNPAID.email, UNPAID.password)).accessToken;
    const theirs = await h.device(unpaid);
    const a = await config("gb", token, theirs);
    assert.equal(a.status, 202);
  });

  const refused: Array<[string, () => Promise<{ status: number; body: any }>, number, string]> = [
    ["no device headers", () => h.call("GET", "/api/vpn/config?region=de", { token }), 400, "Device credentials are required."],
    ["wrong device secret", () => config("de", token, { deviceId: dev.deviceId, deviceSecret: "nope" }), 403,
      "Unknown device. Sign out and sign in again to register it."],
    ["unknown device", () => config("de", token, { deviceId: "dev_x", deviceSecret: dev.deviceSecret }), 403,
      "Unknown device. Sign out and sign in again to register it."],
    ["no region", () => config(""), 400, "Region is required."],
    ["unknown region", () => config("atlantis"), 404, "Unknown region: atlantis."],
    ["no sign-in", () => config("de", ""), 401, "Sign in required."],
  ];
  for (const [name, run, status, text] of refused) {
    test(`refused: ${name}`, async () => {
      const a = await run();
      assert.equal(a.status, status);
      assert.equal(a.body.error.description, text);
    });
  }
});
