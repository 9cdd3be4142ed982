// Builds the sing-box configuration of one connection: a pure function of its input.
import {
  intlProxyDnsDomains,
  isChinaProfile,
  pickRuleSets,
  resolveProfile,
  selectiveProxyDomains,
  smartDirectDomains,
  smartForceProxyDomains,
  type LocaleProfile,
  type RoutePresets,
  type RuleSetDef,
} from "../presets";
import { bootstrapDnsServer, dnsCheckRule, dnsServerFromAddress, proxyDnsServer } from "./dns";
import type { BuildInput } from "./types";

type Rule = Record<string, unknown>;

export function buildDnsSection(routeMode: string, profile: LocaleProfile, upstream: string, presets: RoutePresets): Record<string, unknown> {
  const proxy = proxyDnsServer(upstream, profile);
  const bootstrap = bootstrapDnsServer();
  // The check's rule comes first, so that no mode's rule sends its names elsewhere.
  const rules: Rule[] = [dnsCheckRule()];
  if (routeMode === "global") {
    return { servers: [proxy, bootstrap], rules, final: "dns-proxy", strategy: "ipv4_only" };
  }
  const direct = dnsServerFromAddress(profile.dns_direct, "dns-direct", "direct");
  const add = (key: string, values: string[], server: string) => {
    if (values.length > 0) rules.push({ [key]: values, server });
  };
  if (routeMode === "selective") {
    add("domain_suffix", selectiveProxyDomains(presets), "dns-proxy");
    add("rule_set", pickRuleSets(presets.selective_proxy.rule_sets, presets.ruleSetDefs).tags, "dns-proxy");
    return { servers: [proxy, direct, bootstrap], rules, final: "dns-direct", strategy: "ipv4_only" };
  }
  add("domain_suffix", profile.tld_suffixes, "dns-direct");
  add("domain_suffix", smartDirectDomains(profile, presets), "dns-direct");
  add("domain_suffix", intlProxyDnsDomains(presets), "dns-proxy");
  if (isChinaProfile(profile)) add("rule_set", pickRuleSets(profile.rule_sets, presets.ruleSetDefs).tags, "dns-direct");
  return { servers: [proxy, direct, bootstrap], rules, final: "dns-proxy", strategy: "ipv4_only" };
}

/**
 * The routing mark sing-box puts on its own connections out on Linux (to the server, and the
 * direct routes): only a program with CAP_NET_ADMIN can set one, so the helper's kill switch lets
 * exactly these through, outside the tunnel. Routing marks exist on Linux only.
 */
export const SING_BOX_ROUTING_MARK = 0x4b69;

export function buildRouteSection(
  routeMode: string,
  profile: LocaleProfile,
  serverAddress: string,
  presets: RoutePresets,
  routingMark?: number | null,
): Record<string, unknown> {
  const rules: Rule[] = [
    { action: "sniff" },
    { protocol: "dns", action: "hijack-dns" },
    { protocol: "quic", action: "reject" },
    { ip_is_private: true, outbound: "direct" },
    // The tunnel never carries traffic to the VPN server itself.
    { ip_cidr: [`${serverAddress}/32`], outbound: "direct" },
  ];
  const ruleSets: RuleSetDef[] = [];
  const addSuffixes = (values: string[], outbound: string) => {
    if (values.length > 0) rules.push({ domain_suffix: values, outbound });
  };
  const addRuleSets = (tags: string[], outbound: string) => {
    const picked = pickRuleSets(tags, presets.ruleSetDefs);
    if (picked.tags.length === 0) return;
    rules.push({ rule_set: picked.tags, outbound });
    for (const def of picked.defs) if (!ruleSets.some((d) => d.tag === def.tag)) ruleSets.push(def);
  };

  if (routeMode === "smart") {
    addSuffixes(profile.tld_suffixes, "direct");
    addSuffixes(smartDirectDomains(profile, presets), "direct");
    addSuffixes(smartForceProxyDomains(presets), "proxy");
    addRuleSets(profile.rule_sets, "direct");
  } else if (routeMode === "selective") {
    addSuffixes(selectiveProxyDomains(presets), "proxy");
    addRuleSets(presets.selective_proxy.rule_sets, "proxy");
  }

  const route: Record<string, unknown> = {
    rules,
    final: routeMode === "selective" ? "direct" : "proxy",
    auto_detect_interface: true,
    ...(routingMark ? { default_mark: routingMark } : {}),
    default_domain_resolver: { server: "dns-bootstrap" },
  };
  if (ruleSets.length > 0) route.rule_set = ruleSets;
  return route;
}

/** Replaces the definitions of tags with a shipped local copy by "local" definitions. */
function localiseRuleSets(defs: Record<string, RuleSetDef>, localPaths: Record<string, string>): Record<string, RuleSetDef> {
  const out: Record<string, RuleSetDef> = {};
  for (const [tag, def] of Object.entries(defs)) {
    const path = Object.prototype.hasOwnProperty.call(localPaths, tag) ? localPaths[tag] : undefined;
    out[tag] = typeof path === "string" && path !== "" ? { type: "local", tag, format: "binary", path } : def;
  }
  return out;
}

function tunnelUpstream(dns: unknown): string {
  const first = Array.isArray(dns) ? dns[0] : undefined;
  const trimmed = typeof first === "string" ? first.trim() : "";
  return trimmed === "" ? "1.1.1.1" : trimmed;
}

/** The configuration text passed to `start_vpn` as `configJson`. */
export function buildSingBoxConfig(input: BuildInput): string {
  const ss = input.config?.shadowsocks;
  if (!ss) throw new Error("The VPN configuration has no Shadowsocks server.");
  const profile = resolveProfile(input.preset, input.smartLocaleId);
  const upstream = tunnelUpstream(input.config.wireguard?.dns);
  const presets: RoutePresets = {
    ...input.preset,
    ruleSetDefs: localiseRuleSets(input.preset.ruleSetDefs, input.localRuleSetPaths ?? {}),
  };

  const experimental: Record<string, unknown> = { cache_file: { enabled: true } };
  if (input.clashApiSecret) {
    experimental.clash_api = { external_controller: "127.0.0.1:9090", secret: input.clashApiSecret };
  }

  const config = {
    log: { level: input.logLevel || "info" },
    dns: buildDnsSection(input.routeMode, profile, upstream, presets),
    inbounds: [
      {
        type: "tun",
        tag: "tun-in",
        address: ["172.19.0.1/30"],
        mtu: 1500,
        auto_route: true,
        strict_route: true,
        stack: "mixed",
      },
    ],
    outbounds: [
      { type: "direct", tag: "direct" },
      {
        type: "shadowsocks",
        tag: "proxy",
        server: ss.server,
        server_port: ss.port,
        method: ss.method,
        password: `${ss.serverPassword}:${ss.userPassword}`,
      },
    ],
    route: buildRouteSection(input.routeMode, profile, ss.server, presets, input.routingMark),
    experimental,
  };
  return JSON.stringify(config, null, 2);
}
