// Loads the routing presets from the interface's own origin, bypassing any cached copy.
import { DOMAIN_LIST_NAMES, type ProfileData, type RoutePresets, type RuleSetDef, type SelectiveProxy } from "./types";

export const DEFAULT_PRESET_BASE = "/route-preset";

/** The part of fetch the loader needs; tests and Node scripts pass their own. */
export type PresetFetch = (url: string) => Promise<{ ok: boolean; status: number; text(): Promise<string> }>;

const hasOwn = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

async function getJson(fetchFn: PresetFetch, url: string): Promise<unknown> {
  const res = await fetchFn(url);
  if (res.status < 200 || res.status > 299) throw new Error(`Failed to load ${url}: ${res.status}`);
  return JSON.parse(await res.text());
}

function pick<T>(obj: Record<string, unknown>, key: string, fallback: T): T {
  return hasOwn(obj, key) && obj[key] !== undefined && obj[key] !== null ? (obj[key] as T) : fallback;
}

export async function loadRoutePresets(
  base: string = DEFAULT_PRESET_BASE,
  fetchFn: PresetFetch = (url) => fetch(url),
): Promise<RoutePresets> {
  const query = `?t=${Date.now()}`;
  const paths = [
    `${base}/locales.json`,
    `${base}/rule-sets.json`,
    ...DOMAIN_LIST_NAMES.map((name) => `${base}/domain-lists/${name}.json`),
  ];
  const [locales, ruleSets, ...lists] = await Promise.all(paths.map((p) => getJson(fetchFn, p + query)));

  const loc = isObject(locales) ? locales : {};
  const selective = pick<Partial<SelectiveProxy>>(loc, "selective_proxy", {});
  const domainLists: Record<string, string[]> = {};
  DOMAIN_LIST_NAMES.forEach((name, i) => {
    domainLists[name] = Array.isArray(lists[i]) ? (lists[i] as string[]) : [];
  });

  return {
    default_locale: pick(loc, "default_locale", "standard"),
    auto_map: pick<Record<string, string>>(loc, "auto_map", {}),
    smart_direct_domain_lists: pick<string[]>(loc, "smart_direct_domain_lists", []),
    intl_proxy_dns_domain_lists: pick<string[]>(loc, "intl_proxy_dns_domain_lists", []),
    smart_force_proxy_domain_lists: pick<string[]>(loc, "smart_force_proxy_domain_lists", []),
    selective_proxy: {
      domain_lists: selective.domain_lists ?? ["ai-dev"],
      rule_sets: selective.rule_sets ?? [],
    },
    profiles: pick<Record<string, ProfileData>>(loc, "profiles", {}),
    domainLists,
    ruleSetDefs: (isObject(ruleSets) ? ruleSets : {}) as Record<string, RuleSetDef>,
  };
}
