import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { developmentServerKey, userKey } from "../src/keys.js";
import { readSettings } from "../src/settings.js";
import { tempDataFile } from "./harness.js";

const MAIN = fileURLToPath(new URL("../src/main.js", import.meta.url));

test("serve prints its URL and the demo account, answers, and stops on SIGTERM", async () => {
  const child = spawn(process.execPath, [MAIN, "--port", "0", "--data-file", tempDataFile()], {
    env: { ...process.env, KIVO_SERVICE_DEMO_EMAIL: "someone@kivo.dev" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout.setEncoding("utf8");
  const url = await new Promise<string>((resolve, reject) => {
    child.stdout.on("data", (chunk: string) => {
      out += chunk;
      const m = /on (http:\/\/127\.0\.0\.1:\d+) \| demo account someone@kivo\.dev \/ kivo-demo-123/.exec(out);
      if (m) resolve(m[1]!);
    });
    child.once("exit", () => reject(new Error(`exited early: ${out}`)));
  });
  const health = await fetch(`${url}/dev/health`);
  assert.deepEqual(await health.json(), { data: { status: "ok" } });
  child.kill("SIGTERM");
  const [code] = await once(child, "exit");
  assert.equal(code, 0);
});

test("keys prints the server key and the user keys as JSON", () => {
  const r = spawnSync(process.execPath, [MAIN, "keys", "--email", "a@example.com", "--email", "B@example.com", "--ss-port", "9000"], {
    encoding: "utf8",
  });
  assert.equal(r.status, 0, r.stderr);
  const report = JSON.parse(r.stdout);
  const server = developmentServerKey("2022-blake3-aes-128-gcm");
  assert.equal(report.serverKey, server);
  assert.deepEqual(report.users.map((u: { email: string }) => u.email), ["a@example.com", "b@example.com"]);
  assert.equal(report.users[1].userKey, userKey("2022-blake3-aes-128-gcm", server, "b@example.com"));
  assert.equal(report.singBoxInbound.listen_port, 9000);
});

test("a bad setting stops the start with a message naming it", () => {
  const cases: Array<[string[], Record<string, string>, RegExp]> = [
    [["--port", "http"], {}, /--port: expected a whole number from 0 to 65535/],
    [[], { KIVO_SERVICE_SS_HOST: "vpn.example.com" }, /KIVO_SERVICE_SS_HOST: expected an IPv4 address/],
    [[], { KIVO_SERVICE_SS_METHOD: "aes-256-gcm" }, /KIVO_SERVICE_SS_METHOD: expected 2022-blake3-aes-128-gcm or/],
    [[], { KIVO_SERVICE_SS_SERVER_KEY: Buffer.alloc(32).toString("base64") }, /needs the base64 text of exactly 16 bytes/],
    [["--bogus", "1"], {}, /unknown option: --bogus/],
    [[], { KIVO_SERVICE_DEMO_PASSWORD: "short" }, /a password needs at least 8 characters/],
  ];
  for (const [flags, env, expected] of cases) {
    const r = spawnSync(process.execPath, [MAIN, ...flags], { encoding: "utf8", env: { ...process.env, ...env }, timeout: 10_000 });
    assert.equal(r.status, 2, `${flags} ${JSON.stringify(env)}: ${r.stdout}`);
    assert.match(r.stderr, expected);
  }
});

test("flags override the environment", () => {
  const { settings } = readSettings(
    { KIVO_SERVICE_PORT: "9001", KIVO_SERVICE_TOKEN_TTL_SECONDS: "60", KIVO_SERVICE_VPN_DNS: "9.9.9.9, 1.0.0.1" },
    ["--port=9002", "--ss-method", "2022-blake3-aes-256-gcm"],
  );
  assert.equal(settings.port, 9002);
  assert.equal(settings.tokenTtlSeconds, 60);
  assert.deepEqual(settings.vpnDns, ["9.9.9.9", "1.0.0.1"]);
  assert.equal(settings.shadowsocks.method, "2022-blake3-aes-256-gcm");
});
