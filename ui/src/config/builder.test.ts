import { beforeAll, describe, expect, it, vi } from "vitest";
import { type RoutePresets } from "../presets";
import { loadShippedPresets } from "../presets/test-fixtures";
import { buildSingBoxConfig, bootstrapDnsServer, dnsServerFromAddress, generateClashApiSecret, proxyDnsServer, type BuildInput, type VpnConfig } from ".";
import { resolveProfile } from "../presets";

let shipped: RoutePresets;
beforeAll(async () => {
  shipped = await loadShippedPresets();
});

const SERVER = "203.0.113.7";

function vpnConfig(dns: unknown[] = []): VpnConfig {
  return {
    name: "Frankfurt",
    shadowsocks: { server: SERVER, port: 8388, method: "2022-blake3-aes-128-gcm", serverPassword: "c2VydmVy", userPassword: "dXNlcg==" },
    wireguard: { dns, address: "ignored" },
  };
}

function input(overrides: Partial<BuildInput> = {}): BuildInput {
  return {
    config: vpnConfig(),
    routeMode: "global",
    smartLocaleId: "standard",
    preset: shipped,
    localRuleSetPaths: {},
    clashApiSecret: "s3cr3t",
    logLevel: "warn",
    ...overrides,
  };
}

// --- expected pieces, written in the key order the configuration uses ---

const proxyDns = { type: "tcp", tag: "dns-proxy", server: "1.1.1.1", detour: "proxy" };
const chinaProxyDns = { type: "tcp", tag: "dns-proxy", server: "127.0.0.1", server_port: 5353, detour: "proxy" };
const directDns = (server: string) => ({ type: "udp", tag: "dns-direct", server });
const bootstrapDns = { type: "udp", tag: "dns-bootstrap", server: "1.1.1.1" };
// Written out, not taken from the builder: the helper's allowlist and the backend's check expect exactly this.
const dnsCheck = { domain_suffix: ["dns-check.kivo.dev"], action: "predefined", answer: ["*.dns-check.kivo.dev. IN A 203.0.113.254"] };

const commonRules = [
  { action: "sniff" },
  { protocol: "dns", action: "hijack-dns" },
  { protocol: "quic", action: "reject" },
  { ip_is_private: true, outbound: "direct" },
  { ip_cidr: [`${SERVER}/32`], outbound: "direct" },
];

function route(rules: object[], final: string, ruleSet?: object[]) {
  return {
    rules: [...commonRules, ...rules],
    final,
    auto_detect_interface: true,
    default_domain_resolver: { server: "dns-bootstrap" },
    ...(ruleSet ? { rule_set: ruleSet } : {}),
  };
}

function config(dns: object, routeSection: object, experimental: object = { cache_file: { enabled: true }, clash_api: { external_controller: "127.0.0.1:9090", secret: "s3cr3t" } }) {
  return {
    log: { level: "warn" },
    dns,
    inbounds: [{ type: "tun", tag: "tun-in", address: ["172.19.0.1/30"], mtu: 1500, auto_route: true, strict_route: true, stack: "mixed" }],
    outbounds: [
      { type: "direct", tag: "direct" },
      { type: "shadowsocks", tag: "proxy", server: SERVER, server_port: 8388, method: "2022-blake3-aes-128-gcm", password: "c2VydmVy:dXNlcg==" },
    ],
    route: routeSection,
    experimental,
  };
}

const list = (name: string) => shipped.domainLists[name];
const intl = () => [...list("google"), ...list("meta"), ...list("linkedin")];
const forceProxy = () => [...list("google"), ...list("linkedin")];
const SELECTIVE_TAGS = ["geosite-openai", "geosite-anthropic", "geosite-github", "geosite-cursor", "geosite-huggingface", "geosite-microsoft"];
const CN_TAGS = ["geosite-cn", "geoip-cn", "geosite-apple"];
const remote = (tag: string) => shipped.ruleSetDefs[tag];
const local = (tag: string) => ({ type: "local", tag, format: "binary", path: `/data/rule-sets/${tag}.srs` });

/** Smart mode with profile cn: the TLD and the rule sets direct, with the given rule-set definitions. */
function smartCn(ruleSetDefs: object[]) {
  return config(
    {
      servers: [chinaProxyDns, directDns("223.5.5.5"), bootstrapDns],
      rules: [
        dnsCheck,
        { domain_suffix: ["cn"], server: "dns-direct" },
        { domain_suffix: intl(), server: "dns-proxy" },
        { rule_set: CN_TAGS, server: "dns-direct" },
      ],
      final: "dns-proxy",
      strategy: "ipv4_only",
    },
    route(
      [
        { domain_suffix: ["cn"], outbound: "direct" },
        { domain_suffix: forceProxy(), outbound: "proxy" },
        { rule_set: CN_TAGS, outbound: "direct" },
      ],
      "proxy",
      ruleSetDefs,
    ),
  );
}

describe("buildSingBoxConfig", () => {
  const cases: Array<{ name: string; input: () => BuildInput; expected: () => object }> = [
    {
      name: "global, non-China profile, no upstream: tunnelled TCP resolver, only the common rules",
      input: () => input({ smartLocaleId: "de" }),
      expected: () => config({ servers: [proxyDns, bootstrapDns], rules: [dnsCheck], final: "dns-proxy", strategy: "ipv4_only" }, route([], "proxy")),
    },
    {
      name: "global with profile cn: the resolver on the server's loopback, nothing else changes",
      input: () => input({ smartLocaleId: "cn", config: vpnConfig(["9.9.9.9"]) }),
      expected: () => config({ servers: [chinaProxyDns, bootstrapDns], rules: [dnsCheck], final: "dns-proxy", strategy: "ipv4_only" }, route([], "proxy")),
    },
    {
      name: "smart, standard: international names through the tunnel's resolver, force-proxy lists",
      input: () => input({ routeMode: "smart" }),
      expected: () =>
        config(
          { servers: [proxyDns, directDns("1.1.1.1"), bootstrapDns], rules: [dnsCheck, { domain_suffix: intl(), server: "dns-proxy" }], final: "dns-proxy", strategy: "ipv4_only" },
          route([{ domain_suffix: forceProxy(), outbound: "proxy" }], "proxy"),
        ),
    },
    {
      name: "smart, cn: TLD and rule sets direct with the direct resolver, remote definitions",
      input: () => input({ routeMode: "smart", smartLocaleId: "cn" }),
      expected: () => smartCn(CN_TAGS.map(remote)),
    },
    {
      name: "smart, gb: both TLDs direct",
      input: () => input({ routeMode: "smart", smartLocaleId: "gb" }),
      expected: () =>
        config(
          {
            servers: [proxyDns, directDns("1.1.1.1"), bootstrapDns],
            rules: [
              dnsCheck,
              { domain_suffix: ["uk", "gb"], server: "dns-direct" },
              { domain_suffix: intl(), server: "dns-proxy" },
            ],
            final: "dns-proxy",
            strategy: "ipv4_only",
          },
          route(
            [
              { domain_suffix: ["uk", "gb"], outbound: "direct" },
              { domain_suffix: forceProxy(), outbound: "proxy" },
            ],
            "proxy",
          ),
        ),
    },
    {
      name: "selective: the AI and developer sites through the tunnel, the direct resolver is the profile's",
      input: () => input({ routeMode: "selective", smartLocaleId: "cn" }),
      expected: () =>
        config(
          {
            servers: [chinaProxyDns, directDns("223.5.5.5"), bootstrapDns],
            rules: [
              dnsCheck,
              { domain_suffix: list("ai-dev"), server: "dns-proxy" },
              { rule_set: SELECTIVE_TAGS, server: "dns-proxy" },
            ],
            final: "dns-direct",
            strategy: "ipv4_only",
          },
          route(
            [
              { domain_suffix: list("ai-dev"), outbound: "proxy" },
              { rule_set: SELECTIVE_TAGS, outbound: "proxy" },
            ],
            "direct",
            SELECTIVE_TAGS.map(remote),
          ),
        ),
    },
    {
      name: "local copies replace remote definitions tag by tag; unknown local tags are ignored",
      input: () =>
        input({
          routeMode: "smart",
          smartLocaleId: "cn",
          localRuleSetPaths: { "geosite-cn": "/data/rule-sets/geosite-cn.srs", "geoip-cn": "", "geosite-unknown": "/data/x.srs" },
        }),
      expected: () => smartCn([local("geosite-cn"), remote("geoip-cn"), remote("geosite-apple")]),
    },
    {
      name: "no Clash API secret: experimental holds only the cache file",
      input: () => input({ clashApiSecret: "" }),
      expected: () =>
        config({ servers: [proxyDns, bootstrapDns], rules: [dnsCheck], final: "dns-proxy", strategy: "ipv4_only" }, route([], "proxy"), { cache_file: { enabled: true } }),
    },
  ];

  it.each(cases)("$name", ({ input: make, expected }) => {
    expect(JSON.parse(buildSingBoxConfig(make()))).toEqual(expected());
  });

  it("writes the keys in order with two-space indentation", () => {
    const expected = smartCn([local("geosite-cn"), ...CN_TAGS.slice(1).map(remote)]);
    const text = buildSingBoxConfig(input({ routeMode: "smart", smartLocaleId: "cn", localRuleSetPaths: { "geosite-cn": "/data/rule-sets/geosite-cn.srs" } }));
    expect(text).toBe(JSON.stringify(expected, null, 2));
    expect(text.split("\n")[1]).toBe('  "log": {');
  });

  it("drops rule-set tags that rule-sets.json lacks, and the rule when none remains", () => {
    const withoutApple = { ...shipped, ruleSetDefs: { ...shipped.ruleSetDefs } };
    delete withoutApple.ruleSetDefs["geosite-apple"];
    const partial = JSON.parse(buildSingBoxConfig(input({ routeMode: "smart", smartLocaleId: "cn", preset: withoutApple })));
    expect(partial.dns.rules.at(-1)).toEqual({ rule_set: ["geosite-cn", "geoip-cn"], server: "dns-direct" });
    expect(partial.route.rules.at(-1)).toEqual({ rule_set: ["geosite-cn", "geoip-cn"], outbound: "direct" });
    expect(partial.route.rule_set.map((d: { tag: string }) => d.tag)).toEqual(["geosite-cn", "geoip-cn"]);

    const none = JSON.parse(buildSingBoxConfig(input({ routeMode: "selective", preset: { ...shipped, ruleSetDefs: {} } })));
    expect(none.dns.rules).toEqual([dnsCheck, { domain_suffix: list("ai-dev"), server: "dns-proxy" }]);
    expect(none.route.rules.slice(5)).toEqual([{ domain_suffix: list("ai-dev"), outbound: "proxy" }]);
    expect(none.route).not.toHaveProperty("rule_set");
  });

  it("keeps only the DNS check's rule in smart mode without lists and builds unknown modes like smart without mode rules", () => {
    const bare = { ...shipped, intl_proxy_dns_domain_lists: [], smart_force_proxy_domain_lists: [] };
    const smart = JSON.parse(buildSingBoxConfig(input({ routeMode: "smart", preset: bare })));
    expect(smart.dns.rules).toEqual([dnsCheck]);
    const odd = JSON.parse(buildSingBoxConfig(input({ routeMode: "turbo", smartLocaleId: "gb" })));
    expect(odd.dns.rules[1]).toEqual({ domain_suffix: ["uk", "gb"], server: "dns-direct" });
    expect(odd.route.rules).toEqual(commonRules);
    expect(odd.route.final).toBe("proxy");
  });

  it.each([
    [["  10.0.0.1  "], { type: "tcp", tag: "dns-proxy", server: "10.0.0.1", detour: "proxy" }],
    [["   ", "8.8.8.8"], proxyDns],
    [[], proxyDns],
  ])("takes the first upstream %j, trimmed, 1.1.1.1 when blank", (dns, expected) => {
    expect(JSON.parse(buildSingBoxConfig(input({ config: vpnConfig(dns) }))).dns.servers[0]).toEqual(expected);
  });

  it("treats a record without wireguard as no upstream and logs at info when no level is given", () => {
    const { wireguard: _omit, ...noWireguard } = vpnConfig();
    const built = JSON.parse(buildSingBoxConfig(input({ config: noWireguard, logLevel: undefined })));
    expect(built.dns.servers[0]).toEqual(proxyDns);
    expect(built.log).toEqual({ level: "info" });
  });

  it("gives sing-box's connections the routing mark it is given, after the interface detection, and none without one", () => {
    const marked = JSON.parse(buildSingBoxConfig(input({ routingMark: 0x4b69 })));
    expect(Object.keys(marked.route)).toEqual(["rules", "final", "auto_detect_interface", "default_mark", "default_domain_resolver"]);
    expect(marked.route.default_mark).toBe(0x4b69);
    for (const routingMark of [null, undefined, 0]) expect(JSON.parse(buildSingBoxConfig(input({ routingMark }))).route).not.toHaveProperty("default_mark");
  });

  it("refuses a record without a Shadowsocks section", () => {
    expect(() => buildSingBoxConfig(input({ config: { name: "x" } }))).toThrow("The VPN configuration has no Shadowsocks server.");
  });
});

describe("DNS server objects", () => {
  it.each([
    ["local", "proxy", { type: "local", tag: "t" }],
    ["tcp://9.9.9.9:5353", "proxy", { type: "tcp", tag: "t", server: "9.9.9.9", server_port: 5353, detour: "proxy" }],
    ["tcp://9.9.9.9", "proxy", { type: "tcp", tag: "t", server: "9.9.9.9", detour: "proxy" }],
    ["tcp://dns.example:x53", undefined, { type: "tcp", tag: "t", server: "dns.example" }],
    ["tls://dns.example:853", "proxy", { type: "tls", tag: "t", server: "dns.example:853", detour: "proxy" }],
    ["https://dns.example/dns-query", "proxy", { type: "https", tag: "t", server: "dns.example", detour: "proxy" }],
    ["https://dns.example", undefined, { type: "https", tag: "t", server: "dns.example" }],
    ["udp://1.1.1.1", "direct", { type: "udp", tag: "t", server: "1.1.1.1" }],
    ["223.5.5.5", "direct", { type: "udp", tag: "t", server: "223.5.5.5" }],
    ["TCP://9.9.9.9", undefined, { type: "udp", tag: "t", server: "TCP://9.9.9.9" }],
  ])("dnsServerFromAddress(%j, detour %j)", (address, detour, expected) => {
    const server = dnsServerFromAddress(address, "t", detour);
    expect(server).toEqual(expected);
    expect(Object.keys(server)).toEqual(Object.keys(expected));
  });

  it.each([
    ["udp://9.9.9.9", { type: "tcp", tag: "dns-proxy", server: "9.9.9.9", detour: "proxy" }],
    ["UDP://9.9.9.9", { type: "tcp", tag: "dns-proxy", server: "9.9.9.9", detour: "proxy" }],
    ["9.9.9.9:5353", { type: "tcp", tag: "dns-proxy", server: "9.9.9.9", server_port: 5353, detour: "proxy" }],
    ["tls://dns.example", { type: "tls", tag: "dns-proxy", server: "dns.example", detour: "proxy" }],
    ["https://dns.example/dns-query", { type: "https", tag: "dns-proxy", server: "dns.example", detour: "proxy" }],
  ])("proxyDnsServer(%j) for a non-China profile", async (upstream, expected) => {
    expect(proxyDnsServer(upstream, resolveProfile(shipped, "de"))).toEqual(expected);
  });

  it("uses the VPN server's loopback resolver for a China profile whatever the upstream", () => {
    expect(proxyDnsServer("tls://dns.example", resolveProfile(shipped, "cn"))).toEqual(chinaProxyDns);
  });

  it("bootstraps through plain UDP to 1.1.1.1 without a detour", () => {
    expect(bootstrapDnsServer()).toEqual(bootstrapDns);
  });
});

describe("generateClashApiSecret", () => {
  it("writes 16 bytes of the secure random source as 32 lower-case hex digits", () => {
    const spy = vi.spyOn(globalThis.crypto, "getRandomValues").mockImplementation(<T extends ArrayBufferView | null>(array: T): T => {
      (array as unknown as Uint8Array).set(Array.from({ length: 16 }, (_, i) => i * 17));
      return array;
    });
    expect(generateClashApiSecret()).toBe("00112233445566778899aabbccddeeff");
    spy.mockRestore();
    const a = generateClashApiSecret();
    expect(a).toMatch(/^[0-9a-f]{32}$/);
    expect(generateClashApiSecret()).not.toBe(a);
  });
});
