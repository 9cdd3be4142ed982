import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { resolveProfile, type LocaleProfile, type RoutePresets } from "../presets";
import { PRESET_DIR, loadShippedPresets } from "../presets/test-fixtures";
import { DNS_CHECK_SUFFIX, DNS_PROBE_SUFFIX, buildDnsSection, dnsHealthProbes, upstreamAddress, type DnsSection } from ".";

let shipped: RoutePresets;
beforeAll(async () => {
  shipped = await loadShippedPresets();
});

const section = (mode: string, profile: LocaleProfile, upstream = "1.1.1.1", presets = shipped) =>
  buildDnsSection(mode, profile, upstream, presets) as unknown as DnsSection;

const profile = (id: string, patch: Partial<LocaleProfile> = {}): LocaleProfile => ({ ...resolveProfile(shipped, id), ...patch });

describe("dnsHealthProbes", () => {
  it.each([
    ["global", "standard", [{ server: "dns-proxy", upstream: "tcp://1.1.1.1", suffix: DNS_PROBE_SUFFIX }]],
    // No rule reaches the direct server: nothing to probe there.
    ["smart", "standard", [{ server: "dns-proxy", upstream: "tcp://1.1.1.1", suffix: DNS_PROBE_SUFFIX }]],
    [
      "smart",
      "de",
      [
        { server: "dns-proxy", upstream: "tcp://1.1.1.1", suffix: DNS_PROBE_SUFFIX },
        { server: "dns-direct", upstream: "1.1.1.1", suffix: "de" },
      ],
    ],
    [
      "smart",
      "cn",
      [
        { server: "dns-proxy", upstream: "tcp://127.0.0.1:5353", suffix: DNS_PROBE_SUFFIX },
        { server: "dns-direct", upstream: "223.5.5.5", suffix: "cn" },
      ],
    ],
    // Selective: the proxied list holds other parties' sites only; everything else, the project's
    // own name included, is the direct server's.
    [
      "selective",
      "de",
      [
        { server: "dns-proxy", upstream: "tcp://1.1.1.1", suffix: "openai.com" },
        { server: "dns-direct", upstream: "1.1.1.1", suffix: DNS_PROBE_SUFFIX },
      ],
    ],
  ])("%s mode with the %s profile probes %j", (mode, id, want) => {
    expect(dnsHealthProbes(section(mode, profile(id)))).toEqual(want);
  });

  it("sends every probe where the rules send its names: never to the check's own answer or the bootstrap server", () => {
    for (const mode of ["global", "smart", "selective"])
      for (const id of Object.keys(shipped.profiles)) {
        const probes = dnsHealthProbes(section(mode, profile(id)));
        expect(probes.length).toBeGreaterThan(0);
        for (const p of probes) {
          expect(p.server).not.toBe("dns-bootstrap");
          expect(p.suffix === DNS_CHECK_SUFFIX || p.suffix.endsWith(`.${DNS_CHECK_SUFFIX}`)).toBe(false);
          expect(p.suffix).toMatch(/^[a-z0-9-]+(\.[a-z0-9-]+)*$/);
        }
      }
  });

  it("falls back to a server's own suffixes when the project's name goes elsewhere, and skips a server only a rule set reaches", () => {
    // A locale whose top-level domain holds the project's name: that name goes direct, so the
    // proxy is probed with the first of the names the rules send to it.
    const dev = dnsHealthProbes(section("smart", profile("standard", { tld_suffixes: ["dev"] })));
    expect(dev).toEqual([
      { server: "dns-proxy", upstream: "tcp://1.1.1.1", suffix: "google.com" },
      { server: "dns-direct", upstream: "1.1.1.1", suffix: DNS_PROBE_SUFFIX },
    ]);
    // A direct list of sites, no top-level domain: one of its sites.
    const apple = dnsHealthProbes(section("smart", profile("standard", { domain_lists_direct: ["apple"], dns_direct: "tls://dns.example" })));
    expect(apple[1]).toEqual({ server: "dns-direct", upstream: "tls://dns.example", suffix: "apple.com" });
    // China without its top-level domain: only the rule sets send names direct, whose contents are not known here.
    const ruleSetsOnly = dnsHealthProbes(section("smart", profile("cn", { tld_suffixes: [] })));
    expect(ruleSetsOnly.map((p) => p.server)).toEqual(["dns-proxy"]);
  });

  it("does not trust a suffix past a rule set when the suffix is not the project's", () => {
    const dns: DnsSection = {
      servers: [
        { type: "tcp", tag: "dns-proxy", server: "1.1.1.1", detour: "proxy" },
        { type: "udp", tag: "dns-direct", server: "9.9.9.9" },
      ],
      rules: [{ rule_set: ["geosite-x"], server: "dns-proxy" }, { domain_suffix: ["example.org"], server: "dns-direct" }],
      final: "dns-proxy",
    };
    expect(dnsHealthProbes(dns)).toEqual([{ server: "dns-proxy", upstream: "tcp://1.1.1.1", suffix: DNS_PROBE_SUFFIX }]);
  });

  it("writes each server's address as the presets do", () => {
    expect(
      [
        { type: "udp", tag: "a", server: "223.5.5.5" },
        { type: "udp", tag: "a", server: "192.0.2.1", server_port: 5353 },
        { type: "tcp", tag: "a", server: "127.0.0.1", server_port: 5353 },
        { type: "tls", tag: "a", server: "dns.example" },
        { type: "https", tag: "a", server: "dns.example" },
        { type: "local", tag: "a" },
      ].map(upstreamAddress),
    ).toEqual(["223.5.5.5", "192.0.2.1:5353", "tcp://127.0.0.1:5353", "tls://dns.example", "https://dns.example", "local"]);
  });

  it("relies on rule sets that never hold the project's name", () => {
    const dir = join(PRESET_DIR, "rule-set-sources");
    for (const file of readdirSync(dir).filter((f) => f.endsWith(".json"))) {
      const text = readFileSync(join(dir, file), "utf8");
      expect(text, file).not.toMatch(/kivo/i);
    }
    for (const [name, list] of Object.entries(shipped.domainLists)) expect(list.filter((d) => DNS_PROBE_SUFFIX.endsWith(d)), name).toEqual([]);
  });
});
