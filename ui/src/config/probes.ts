// The DNS health check's probes: for every upstream server the configuration's DNS rules (or its
// `final`) send names to, a suffix whose names provably go there. The backend looks up a fresh
// name below each suffix through the system resolver; an answer, or "no such name", shows that
// the upstream answered.
import { DNS_PROBE_SUFFIX } from "./dns";
import type { DnsServer } from "./types";

/** One probe: the server's tag in the configuration, its address as the configuration names it,
 * and the suffix whose names the rules send to it. */
export interface DnsProbe {
  server: string;
  upstream: string;
  suffix: string;
}

/** The backend takes at most this many probes at once. */
export const MAX_DNS_PROBES = 8;

/** The part of the configuration's `dns` section the derivation reads. */
export interface DnsSection {
  servers: DnsServer[];
  rules: Array<Record<string, unknown>>;
  final: string;
}

/** The server address in the forms the presets and the service use ("223.5.5.5", "tcp://…", "tls://…"). */
export function upstreamAddress(server: DnsServer): string {
  const host = server.server ?? "";
  const port = server.server_port !== undefined ? `:${server.server_port}` : "";
  if (server.type === "udp") return `${host}${port}`;
  if (server.type === "local") return "local";
  return `${server.type}://${host}${port}`;
}

const bare = (suffix: string) => suffix.replace(/^\./, "").toLowerCase();

/** Whether a rule's suffix takes every fresh name below `suffix`. */
const covers = (ruleSuffix: string, suffix: string) => {
  const v = bare(ruleSuffix);
  return suffix === v || suffix.endsWith(`.${v}`);
};

const RULE_KEYS = new Set(["domain_suffix", "rule_set", "server", "action", "answer"]);

/**
 * The server a fresh name below `suffix` is sent to, or null when that cannot be known from the
 * rules: a rule of a kind this does not read, or a rule set (binary data) before the first
 * matching rule. `trustRuleSets`: the rule sets are known not to hold the suffix.
 */
function serverFor(dns: DnsSection, suffix: string, trustRuleSets: boolean): string | null {
  for (const rule of dns.rules) {
    if (Object.keys(rule).some((key) => !RULE_KEYS.has(key))) return null;
    const suffixes = Array.isArray(rule.domain_suffix) ? rule.domain_suffix.filter((v): v is string => typeof v === "string") : [];
    if (suffixes.some((v) => covers(v, suffix))) {
      // Answered by sing-box itself (the check's rule) or by an action: no upstream is asked.
      return rule.action === undefined && typeof rule.server === "string" ? rule.server : null;
    }
    if (rule.rule_set !== undefined && !trustRuleSets) return null;
  }
  return dns.final;
}

/**
 * One probe per upstream server that a rule or `final` reaches, in the order of the servers.
 * The suffix is the project's own where the rules send it to that server (the rule sets name
 * other parties' sites and never hold it), else the first of the server's own rule suffixes that
 * no earlier rule takes (the locale's top-level domain before a list's sites); a server no
 * suffix provably reaches gets no probe.
 */
export function dnsHealthProbes(dns: DnsSection): DnsProbe[] {
  const reached = new Set<string>([dns.final]);
  for (const rule of dns.rules) if (rule.action === undefined && typeof rule.server === "string") reached.add(rule.server);
  const probes: DnsProbe[] = [];
  for (const server of dns.servers) {
    if (!reached.has(server.tag)) continue;
    let suffix: string | null = serverFor(dns, DNS_PROBE_SUFFIX, true) === server.tag ? DNS_PROBE_SUFFIX : null;
    for (const rule of dns.rules) {
      if (suffix !== null) break;
      if (rule.server !== server.tag || !Array.isArray(rule.domain_suffix)) continue;
      for (const value of rule.domain_suffix) {
        if (typeof value !== "string" || bare(value) === "") continue;
        if (serverFor(dns, bare(value), false) === server.tag) {
          suffix = bare(value);
          break;
        }
      }
    }
    if (suffix !== null) probes.push({ server: server.tag, upstream: upstreamAddress(server), suffix });
  }
  return probes.slice(0, MAX_DNS_PROBES);
}
