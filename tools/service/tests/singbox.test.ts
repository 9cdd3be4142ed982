// The keys the service hands out work with a real sing-box: a multi-user Shadowsocks 2022 server
// made from the keys report, and a client using "serverPassword:userPassword" as the app does.
// Everything listens on 127.0.0.1; no TUN is involved.
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, writeFileSync } from "node:fs";
import { createServer, request, type Server } from "node:http";
import { connect, createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { sleep, start, type Harness } from "./harness.js";

const SING_BOX =
  process.env.KIVO_SING_BOX ??
  fileURLToPath(new URL("../../../../app/binaries/sing-box-x86_64-unknown-linux-gnu", import.meta.url));
const available = existsSync(SING_BOX);

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createNetServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address() as { port: number };
      s.close(() => resolve(port));
    });
  });
}

async function runSingBox(dir: string, name: string, config: object): Promise<ChildProcess> {
  const file = join(dir, `${name}.json`);
  writeFileSync(file, JSON.stringify(config));
  const child = spawn(SING_BOX, ["run", "-c", file, "--disable-color"], { stdio: ["ignore", "ignore", "pipe"] });
  children.push(child);
  return child;
}

/** A GET through the HTTP proxy; resolves with the body or rejects on any failure. */
function viaProxy(proxyPort: number, target: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const req = request({ host: "127.0.0.1", port: proxyPort, path: target, timeout: 5000 }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (c: string) => (body += c));
      res.on("end", () => (res.statusCode === 200 ? resolve(body) : reject(new Error(`status ${res.statusCode}`))));
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
    req.end();
  });
}

function listening(port: number): Promise<string> {
  return new Promise((resolve, reject) => {
    const socket = connect(port, "127.0.0.1", () => {
      socket.destroy();
      resolve("open");
    });
    socket.once("error", reject);
  });
}

async function eventually(fn: () => Promise<string>): Promise<string> {
  let last: unknown;
  for (let i = 0; i < 40; i++) {
    try {
      return await fn();
    } catch (e) {
      last = e;
      await sleep(150);
    }
  }
  throw last;
}

const children: ChildProcess[] = [];
let h: Harness;
let web: Server;
let webUrl: string;
let ssPort: number;
let dir: string;

before(async () => {
  // A missing core fails here with its reason: a skip would let the suite pass having checked nothing.
  if (!available) throw new Error(`no sing-box at ${SING_BOX}: \`make sing-box\` builds it (or set KIVO_SING_BOX)`);
  dir = mkdtempSync(join(tmpdir(), "kivo-service-sb-"));
  ssPort = await freePort();
  h = await start({ KIVO_SERVICE_SS_PORT: String(ssPort), KIVO_SERVICE_PROVISION_COUNT: "0" });
  web = createServer((_req, res) => res.end("through the tunnel"));
  await new Promise<void>((r) => web.listen(0, "127.0.0.1", () => r()));
  webUrl = `http://127.0.0.1:${(web.address() as { port: number }).port}/`;
  const keys = (await h.call("GET", `/dev/shadowsocks?email=${encodeURIComponent("demo@kivo.dev")}&email=other%40example.com`)).body.data;
  await runSingBox(dir, "server", {
    log: { level: "warn" },
    inbounds: [keys.singBoxInbound],
    outbounds: [{ type: "direct", tag: "direct" }],
  });
});

after(async () => {
  for (const c of children) c.kill("SIGTERM");
  await Promise.all(children.map((c) => (c.exitCode === null ? new Promise((r) => c.once("exit", r)) : null)));
  if (web) await new Promise((r) => web.close(r));
  if (h) await h.close();
});

async function client(password: string, method: string): Promise<number> {
  const port = await freePort();
  await runSingBox(dir, `client-${port}`, {
    log: { level: "warn" },
    inbounds: [{ type: "http", tag: "http-in", listen: "127.0.0.1", listen_port: port }],
    outbounds: [{ type: "shadowsocks", tag: "proxy", server: "127.0.0.1", server_port: ssPort, method, password }],
  });
  return port;
}

test("a client built from the vpn config reaches the web through a sing-box server made from the keys", async () => {
  const { accessToken } = await h.signIn();
  const device = await h.device(accessToken);
  const cfg = await h.call("GET", "/api/vpn/config?region=de", {
    token: accessToken,
    headers: { "X-Device-Id": device.deviceId, "X-Device-Token": device.deviceSecret },
  });
  assert.equal(cfg.status, 200);
  const ss = cfg.body.data.shadowsocks;
  const good = await client(`${ss.serverPassword}:${ss.userPassword}`, ss.method);
  assert.equal(await eventually(() => viaProxy(good, webUrl)), "through the tunnel");

  // A user key the server does not know must not get through.
  const stranger = Buffer.alloc(16, 7).toString("base64");
  const bad = await client(`${ss.serverPassword}:${stranger}`, ss.method);
  await eventually(() => listening(bad));
  await assert.rejects(viaProxy(bad, webUrl));
});
