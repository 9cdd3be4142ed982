// Before the browser tests: two service stand-ins on free loopback ports (one with the normal
// token lifetime, one whose tokens expire after a few seconds), the interface built with its API
// base URL pointing at the first, and a static server for the build.
import { spawn, type ChildProcess } from "node:child_process";
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import type { TestProject } from "vitest/node";

const uiDir = resolve(import.meta.dirname, "../..");
const repoDir = resolve(uiDir, "..");
export const SHORT_TOKEN_TTL_SECONDS = 4;

declare module "vitest" {
  export interface ProvidedContext {
    appUrl: string;
    serviceUrl: string;
    shortServiceUrl: string;
  }
}

function startService(dataDir: string, name: string, env: Record<string, string>): Promise<{ url: string; child: ChildProcess }> {
  const main = join(repoDir, "tools/service/dist/src/main.js");
  if (!existsSync(main)) throw new Error(`${main} is missing: run "make service" first`);
  const child = spawn(process.execPath, [main], {
    env: { ...process.env, KIVO_SERVICE_PORT: "0", KIVO_SERVICE_DATA_FILE: join(dataDir, `${name}.json`), ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  return new Promise((resolvePromise, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`service ${name} did not start: ${out}`)), 15000);
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const m = /on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolvePromise({ url: m[1], child });
      }
    });
    child.stderr!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
    });
    child.on("exit", (code) => reject(new Error(`service ${name} exited with ${code}: ${out}`)));
  });
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

function serveStatic(root: string): Promise<{ url: string; server: Server }> {
  const server = createServer((req, res) => {
    const path = decodeURIComponent((req.url ?? "/").split("?")[0]);
    let file = normalize(join(root, path));
    if (!file.startsWith(root)) {
      res.statusCode = 403;
      res.end();
      return;
    }
    if (!existsSync(file) || statSync(file).isDirectory()) file = join(root, "index.html");
    res.setHeader("Content-Type", TYPES[extname(file)] ?? "application/octet-stream");
    res.setHeader("Cache-Control", "no-store");
    createReadStream(file).pipe(res);
  });
  return new Promise((r) => server.listen(0, "127.0.0.1", () => r({ url: `http://127.0.0.1:${(server.address() as { port: number }).port}`, server })));
}

export default async function setup(project: TestProject) {
  const work = mkdtempSync(join(tmpdir(), "kivo-e2e-"));
  const main = await startService(work, "service", {});
  const short = await startService(work, "short", { KIVO_SERVICE_TOKEN_TTL_SECONDS: String(SHORT_TOKEN_TTL_SECONDS) });

  const outDir = join(work, "dist");
  process.env.VITE_API_BASE_URL = main.url;
  process.env.VITE_GOOGLE_CLIENT_ID = "";
  process.env.VITE_CRASH_REPORT_URL = "";
  const { build } = await import("vite");
  // The runner sets NODE_ENV=test, which would give React's development build.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = "production";
  await build({ mode: "production", root: uiDir, configFile: join(uiDir, "vite.config.ts"), logLevel: "warn", build: { outDir, emptyOutDir: true } }).finally(() => {
    process.env.NODE_ENV = nodeEnv;
  });
  const web = await serveStatic(outDir);

  project.provide("appUrl", web.url);
  project.provide("serviceUrl", main.url);
  project.provide("shortServiceUrl", short.url);

  return async () => {
    web.server.close();
    for (const child of [main.child, short.child]) child.kill("SIGTERM");
    rmSync(work, { recursive: true, force: true });
  };
}
