// sing-box DNS server objects from the address forms the presets and the service use.
import { isChinaProfile, type LocaleProfile } from "../presets";
import type { DnsServer } from "./types";

function withDetour(server: DnsServer, detour: string | undefined): DnsServer {
  if (detour && detour !== "direct") server.detour = detour;
  return server;
}

/**
 * "local", "tcp://host[:port]", "tls://…", "https://host/…" or a plain (optionally "udp://")
 * address. A detour of "direct" is the default and is left out.
 */
export function dnsServerFromAddress(address: string, tag: string, detour?: string): DnsServer {
  if (address === "local") return { type: "local", tag };
  if (address.startsWith("tcp://")) {
    const rest = address.slice("tcp://".length);
    const colon = rest.lastIndexOf(":");
    if (colon < 0) return withDetour({ type: "tcp", tag, server: rest }, detour);
    const server: DnsServer = { type: "tcp", tag, server: rest.slice(0, colon) };
    const port = rest.slice(colon + 1);
    if (/^\d+$/.test(port)) server.server_port = Number(port);
    return withDetour(server, detour);
  }
  if (address.startsWith("tls://")) return withDetour({ type: "tls", tag, server: address.slice("tls://".length) }, detour);
  if (address.startsWith("https://")) {
    const rest = address.slice("https://".length);
    const slash = rest.indexOf("/");
    return withDetour({ type: "https", tag, server: slash < 0 ? rest : rest.slice(0, slash) }, detour);
  }
  const server = address.startsWith("udp://") ? address.slice("udp://".length) : address;
  return withDetour({ type: "udp", tag, server }, detour);
}

/**
 * The resolver reached through the tunnel. Plain UDP becomes TCP, which the Shadowsocks
 * outbound carries reliably; a China profile uses the resolver on the VPN server's loopback.
 */
export function proxyDnsServer(upstream: string, profile: LocaleProfile): DnsServer {
  let address: string;
  if (isChinaProfile(profile)) address = "tcp://127.0.0.1:5353";
  else if (/^[A-Za-z0-9]+:\/\//.test(upstream)) address = upstream.replace(/^udp:\/\//i, "tcp://");
  else address = `tcp://${upstream}`;
  return dnsServerFromAddress(address, "dns-proxy", "proxy");
}

/** Resolves the outbounds' own server names, outside the tunnel. */
export function bootstrapDnsServer(): DnsServer {
  return { type: "udp", tag: "dns-bootstrap", server: "1.1.1.1" };
}

/**
 * The DNS check: sing-box answers every name below this suffix itself with the marker address
 * (a documentation address no resolver hands out), so a marker answer from the system resolver
 * proves the question reached the tunnel's DNS. The helper accepts exactly this rule.
 */
export const DNS_CHECK_SUFFIX = "dns-check.kivo.dev";
export const DNS_CHECK_MARKER = "203.0.113.254";

/**
 * The project's own name the DNS health check looks up fresh names below wherever the rules send
 * it to the server under test: no third party's name servers see those questions. Outside the
 * check's suffix, so that sing-box does not answer them itself.
 */
export const DNS_PROBE_SUFFIX = "dns-probe.kivo.dev";

export function dnsCheckRule(): Record<string, unknown> {
  return { domain_suffix: [DNS_CHECK_SUFFIX], action: "predefined", answer: [`*.${DNS_CHECK_SUFFIX}. IN A ${DNS_CHECK_MARKER}`] };
}
