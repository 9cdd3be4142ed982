import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import {
  domainListLabel,
  expandDomainLists,
  intlProxyDnsDomains,
  isChinaProfile,
  loadRoutePresets,
  pickRuleSets,
  resolveLocaleId,
  resolveProfile,
  selectiveProxyDomains,
  smartDirectDomains,
  smartForceProxyDomains,
  type PresetFetch,
  type RoutePresets,
} from ".";
import { loadShippedPresets, PRESET_DIR, readShippedJson } from "./test-fixtures";

const PROFILE_ORDER =
  "standard cn hk mo tw sg my ph id th vn kh la mm bn jp kr mn in pk bd lk np au nz us ca gb ie de fr nl es it ch se no dk fi pl ru ua tr sa ae il za ng eg br mx ar cl co".split(" ");

function presets(overrides: Partial<RoutePresets> = {}): RoutePresets {
  return {
    default_locale: "standard",
    auto_map: {},
    smart_direct_domain_lists: [],
    intl_proxy_dns_domain_lists: [],
    smart_force_proxy_domain_lists: [],
    selective_proxy: { domain_lists: ["ai-dev"], rule_sets: [] },
    profiles: {},
    domainLists: {},
    ruleSetDefs: {},
    ...overrides,
  };
}

describe("shipped preset data", () => {
  it("has the 54 profiles in display order, each with all five keys and the stated exceptions", async () => {
    const p = await loadShippedPresets();
    expect(Object.keys(p.profiles)).toEqual(PROFILE_ORDER);
    expect(p.default_locale).toBe("standard");
    const labels = Object.fromEntries(Object.entries(p.profiles).map(([id, prof]) => [id, prof.label]));
    expect(labels).toMatchObject({ standard: "Standard", cn: "China", kr: "South Korea", gb: "United Kingdom", ae: "UAE", co: "Colombia" });
    for (const [id, prof] of Object.entries(p.profiles)) {
      expect(Object.keys(prof)).toEqual(["label", "tld_suffixes", "domain_lists_direct", "rule_sets", "dns_direct"]);
      expect(prof.domain_lists_direct).toEqual([]);
      const exceptions: Record<string, [string[], string[], string]> = {
        standard: [[], [], "1.1.1.1"],
        cn: [["cn"], ["geosite-cn", "geoip-cn", "geosite-apple"], "223.5.5.5"],
        gb: [["uk", "gb"], [], "1.1.1.1"],
        ru: [["ru", "su", "xn--p1ai"], [], "1.1.1.1"],
      };
      const [tld, ruleSets, dns] = exceptions[id] ?? [[id], [], "1.1.1.1"];
      expect([prof.tld_suffixes, prof.rule_sets, prof.dns_direct], id).toEqual([tld, ruleSets, dns]);
    }
  });

  it("maps the 53 country codes and UK to profiles, never to standard", async () => {
    const p = await loadShippedPresets();
    const codes = Object.keys(p.auto_map);
    expect(codes).toHaveLength(54);
    expect(codes.at(-1)).toBe("UK");
    expect(p.auto_map.UK).toBe("gb");
    for (const code of codes.slice(0, -1)) expect(p.auto_map[code]).toBe(code.toLowerCase());
    expect(codes.slice(0, -1)).toEqual(PROFILE_ORDER.slice(1).map((id) => id.toUpperCase()));
  });

  it("selects the lists of each mode", async () => {
    const p = await loadShippedPresets();
    expect(p.smart_direct_domain_lists).toEqual([]);
    expect(p.intl_proxy_dns_domain_lists).toEqual(["google", "meta", "linkedin"]);
    expect(p.smart_force_proxy_domain_lists).toEqual(["google", "linkedin"]);
    expect(p.selective_proxy).toEqual({
      domain_lists: ["ai-dev"],
      rule_sets: ["geosite-openai", "geosite-anthropic", "geosite-github", "geosite-cursor", "geosite-huggingface", "geosite-microsoft"],
    });
  });

  it("holds five domain lists of lower-case suffixes in the stated sizes", async () => {
    const p = await loadShippedPresets();
    const sizes = Object.fromEntries(Object.entries(p.domainLists).map(([name, list]) => [name, list.length]));
    expect(sizes).toEqual({ "ai-dev": 14, apple: 6, google: 14, meta: 6, linkedin: 4 });
    for (const list of Object.values(p.domainLists)) {
      expect(new Set(list).size).toBe(list.length);
      for (const suffix of list) expect(suffix).toMatch(/^[a-z0-9-]+(\.[a-z0-9-]+)+$/);
    }
  });

  it("defines nine remote rule sets, each with a shipped .srs of its url's file name", () => {
    const defs = readShippedJson<Record<string, Record<string, string>>>("rule-sets.json");
    const files: Record<string, string> = {
      "geosite-cn": "geosite-geolocation-cn.srs",
      "geoip-cn": "geoip-cn.srs",
      "geosite-apple": "geosite-apple.srs",
      "geosite-openai": "geosite-openai.srs",
      "geosite-anthropic": "geosite-anthropic.srs",
      "geosite-github": "geosite-github.srs",
      "geosite-cursor": "geosite-cursor.srs",
      "geosite-huggingface": "geosite-huggingface.srs",
      "geosite-microsoft": "geosite-microsoft.srs",
    };
    expect(Object.keys(defs)).toEqual(Object.keys(files));
    for (const [tag, def] of Object.entries(defs)) {
      expect(Object.keys(def)).toEqual(["type", "tag", "format", "url", "download_detour", "update_interval"]);
      expect(def).toMatchObject({ type: "remote", tag, format: "binary", download_detour: "direct", update_interval: "168h" });
      const collection = tag.startsWith("geoip-") ? "sing-geoip" : "sing-geosite";
      expect(def.url).toBe(`https://raw.githubusercontent.com/SagerNet/${collection}/rule-set/${files[tag]}`);
      expect(existsSync(join(PRESET_DIR, "rule-sets", files[tag])), files[tag]).toBe(true);
    }
  });
});

describe("loadRoutePresets", () => {
  const okFetch = (bodies: Record<string, string>): PresetFetch =>
    vi.fn(async (url: string) => {
      const path = url.replace(/\?.*$/, "");
      return { ok: true, status: 200, text: async () => bodies[path] ?? "[]" };
    });

  it("requests the seven files with one shared ?t= query", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1700000000123);
    const fetchFn = okFetch({ "/p/locales.json": "{}", "/p/rule-sets.json": "{}" });
    await loadRoutePresets("/p", fetchFn);
    vi.restoreAllMocks();
    expect(vi.mocked(fetchFn).mock.calls.map((c) => c[0])).toEqual([
      "/p/locales.json?t=1700000000123",
      "/p/rule-sets.json?t=1700000000123",
      "/p/domain-lists/ai-dev.json?t=1700000000123",
      "/p/domain-lists/apple.json?t=1700000000123",
      "/p/domain-lists/google.json?t=1700000000123",
      "/p/domain-lists/meta.json?t=1700000000123",
      "/p/domain-lists/linkedin.json?t=1700000000123",
    ]);
  });

  it("uses /route-preset and the web view's fetch by default", async () => {
    const fetchMock = vi.fn(async () => new Response("{}", { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    try {
      await loadRoutePresets();
    } finally {
      vi.unstubAllGlobals();
    }
    expect(fetchMock).toHaveBeenCalledTimes(7);
    expect(String((fetchMock.mock.calls[0] as unknown[])[0])).toMatch(/^\/route-preset\/locales\.json\?t=\d+$/);
  });

  it("fails the whole load when one file answers 404, naming its path with the query", async () => {
    vi.spyOn(Date, "now").mockReturnValue(42);
    const fetchFn: PresetFetch = async (url) =>
      url.includes("meta.json") ? { ok: false, status: 404, text: async () => "" } : { ok: true, status: 200, text: async () => "{}" };
    await expect(loadRoutePresets("/route-preset", fetchFn)).rejects.toThrow("Failed to load /route-preset/domain-lists/meta.json?t=42: 404");
    vi.restoreAllMocks();
  });

  it("fails with the parser's message on a body that is not JSON", async () => {
    const fetchFn = okFetch({ "/route-preset/locales.json": "{not json" });
    const failure = await loadRoutePresets("/route-preset", fetchFn).catch((e: Error) => e);
    let parserMessage = "";
    try {
      JSON.parse("{not json");
    } catch (e) {
      parserMessage = (e as Error).message;
    }
    expect((failure as Error).message).toBe(parserMessage);
  });

  it("fills missing keys of locales.json with the defaults", async () => {
    const fetchFn = okFetch({
      "/route-preset/locales.json": "{}",
      "/route-preset/rule-sets.json": '{"x":{"type":"remote","tag":"x"}}',
      "/route-preset/domain-lists/google.json": '["google.com"]',
    });
    const p = await loadRoutePresets("/route-preset", fetchFn);
    expect(p).toEqual({
      default_locale: "standard",
      auto_map: {},
      smart_direct_domain_lists: [],
      intl_proxy_dns_domain_lists: [],
      smart_force_proxy_domain_lists: [],
      selective_proxy: { domain_lists: ["ai-dev"], rule_sets: [] },
      profiles: {},
      domainLists: { "ai-dev": [], apple: [], google: ["google.com"], meta: [], linkedin: [] },
      ruleSetDefs: { x: { type: "remote", tag: "x" } },
    });
  });
});

describe("resolveLocaleId", () => {
  it.each([
    ["auto", "UK", "gb"],
    ["auto", "de", "de"],
    ["auto", " cn ", "cn"],
    ["auto", "XX", "standard"],
    ["auto", null, "standard"],
    ["auto", "", "standard"],
    ["  ", "JP", "jp"],
    ["", "JP", "jp"],
    [null, "JP", "jp"],
    ["fr", "JP", "fr"],
    ["xx", "JP", "standard"],
    [" fr", "JP", "standard"],
  ])("preference %j with country %j gives %s", async (preference, country, expected) => {
    const p = await loadShippedPresets();
    expect(resolveLocaleId(preference, country, p)).toBe(expected);
  });

  it("gives a mapped id even when no profile has it", () => {
    expect(resolveLocaleId("auto", "ZZ", presets({ auto_map: { ZZ: "zz" } }))).toBe("zz");
  });
});

describe("resolveProfile", () => {
  it("gives the default profile's content under a missing id", async () => {
    const p = await loadShippedPresets();
    expect(resolveProfile(p, "zz")).toEqual({ id: "zz", label: "Standard", tld_suffixes: [], domain_lists_direct: [], rule_sets: [], dns_direct: "1.1.1.1" });
  });

  it("fills missing profile fields", () => {
    const p = presets({ profiles: { de: { label: "Germany" } } });
    expect(resolveProfile(p, "de")).toEqual({ id: "de", label: "Germany", tld_suffixes: [], domain_lists_direct: [], rule_sets: [], dns_direct: "1.1.1.1" });
  });

  it("falls back to the built-in Standard profile when neither the id nor the default exists", () => {
    expect(resolveProfile(presets({ default_locale: "nope" }), "de")).toEqual({
      id: "standard",
      label: "Standard",
      tld_suffixes: [],
      domain_lists_direct: [],
      rule_sets: [],
      dns_direct: "1.1.1.1",
    });
  });

  it("recognises a China profile by either China rule set", () => {
    const base = resolveProfile(presets(), "x");
    expect(isChinaProfile({ ...base, rule_sets: ["geoip-cn"] })).toBe(true);
    expect(isChinaProfile({ ...base, rule_sets: ["geosite-cn"] })).toBe(true);
    expect(isChinaProfile({ ...base, rule_sets: ["geosite-apple"] })).toBe(false);
  });
});

describe("domain sets and rule-set selection", () => {
  const lists = { a: ["a.com", "shared.com"], b: ["shared.com", "b.com"], c: ["c.com"] };

  it("expands lists in order, dropping unknown names and repeated suffixes", () => {
    expect(expandDomainLists(["b", "nope", "a", "b"], lists)).toEqual(["shared.com", "b.com", "a.com"]);
  });

  it("ignores the shared direct lists under a China profile but keeps the profile's own", () => {
    const p = presets({ smart_direct_domain_lists: ["a"], domainLists: lists });
    const plain = { ...resolveProfile(p, "x"), domain_lists_direct: ["c", "a"] };
    const china = { ...plain, rule_sets: ["geosite-cn"] };
    expect(smartDirectDomains(plain, p)).toEqual(["a.com", "shared.com", "c.com"]);
    expect(smartDirectDomains(china, p)).toEqual(["c.com", "a.com", "shared.com"]);
  });

  it("derives the international, force-proxy and selective sets from the shipped presets", async () => {
    const p = await loadShippedPresets();
    const { google, meta, linkedin } = p.domainLists;
    expect(intlProxyDnsDomains(p)).toEqual([...google, ...meta, ...linkedin]);
    expect(smartForceProxyDomains(p)).toEqual([...google, ...linkedin]);
    expect(selectiveProxyDomains(p)).toEqual(p.domainLists["ai-dev"]);
  });

  it("keeps known rule-set tags in order with copies of their definitions", () => {
    const defs = { x: { tag: "x", type: "remote" }, y: { tag: "y", type: "remote" } };
    const picked = pickRuleSets(["y", "missing", "x", "y"], defs);
    expect(picked).toEqual({ tags: ["y", "x"], defs: [defs.y, defs.x] });
    picked.defs[0].type = "changed";
    expect(defs.y.type).toBe("remote");
  });

  it.each([
    ["google", "Google"],
    ["meta", "Meta"],
    ["linkedin", "LinkedIn"],
    ["apple", "Apple"],
    ["ai-dev", "AI and developer sites"],
    ["other-list", "other-list"],
  ])("labels %s as %s", (name, label) => {
    expect(domainListLabel(name)).toBe(label);
  });
});
