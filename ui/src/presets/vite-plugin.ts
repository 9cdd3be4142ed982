// Build tooling, not part of the interface bundle: serves ui/route-preset at "/route-preset"
// on the development and preview servers and copies it into the built interface.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";

const URL_BASE = "/route-preset";

/** The data files of the folder, relative to it: what the interface and the backend read. */
export function presetFiles(dir: string): string[] {
  const files = ["locales.json", "rule-sets.json"];
  for (const [sub, ext] of [
    ["domain-lists", ".json"],
    ["rule-sets", ".srs"],
  ] as const) {
    const d = join(dir, sub);
    if (!existsSync(d)) continue;
    for (const name of readdirSync(d).sort()) if (name.endsWith(ext) && statSync(join(d, name)).isFile()) files.push(`${sub}/${name}`);
  }
  return files.filter((f) => existsSync(join(dir, f)));
}

function contentType(file: string): string {
  return file.endsWith(".json") ? "application/json; charset=utf-8" : "application/octet-stream";
}

type Middleware = (req: { url?: string; method?: string }, res: import("node:http").ServerResponse, next: () => void) => void;

function middleware(dir: string): Middleware {
  return (req, res, next) => {
    if (req.method !== "GET" && req.method !== "HEAD") return next();
    const rel = decodeURIComponent((req.url ?? "").split("?")[0]).replace(/^\/+/, "");
    // Only the listed data files are served, so no request can reach outside the folder.
    if (!presetFiles(dir).includes(rel)) return next();
    const body = readFileSync(join(dir, rel));
    res.statusCode = 200;
    res.setHeader("Content-Type", contentType(rel));
    res.setHeader("Cache-Control", "no-store");
    res.end(req.method === "HEAD" ? undefined : body);
  };
}

export function routePresetPlugin(dir: string = fileURLToPath(new URL("../../route-preset", import.meta.url))): Plugin {
  return {
    name: "kivo-route-preset",
    configureServer(server) {
      server.middlewares.use(URL_BASE, middleware(dir));
    },
    configurePreviewServer(server) {
      server.middlewares.use(URL_BASE, middleware(dir));
    },
    generateBundle() {
      for (const file of presetFiles(dir)) {
        this.emitFile({ type: "asset", fileName: `${URL_BASE.slice(1)}/${file}`, source: readFileSync(join(dir, file)) });
      }
    },
  };
}
