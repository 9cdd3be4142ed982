// For tests: the shipped presets read from ui/route-preset through the real loader.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { loadRoutePresets, type PresetFetch } from "./load";
import type { RoutePresets } from "./types";

export const PRESET_DIR = join(import.meta.dirname, "../../route-preset");

export const diskFetch: PresetFetch = async (url) => {
  const rel = url.replace(/^\/route-preset\//, "").replace(/\?.*$/, "");
  try {
    const text = readFileSync(join(PRESET_DIR, rel), "utf8");
    return { ok: true, status: 200, text: async () => text };
  } catch {
    return { ok: false, status: 404, text: async () => "" };
  }
};

export function loadShippedPresets(): Promise<RoutePresets> {
  return loadRoutePresets("/route-preset", diskFetch);
}

export function readShippedJson<T = unknown>(rel: string): T {
  return JSON.parse(readFileSync(join(PRESET_DIR, rel), "utf8")) as T;
}
