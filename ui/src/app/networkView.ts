// What the Network card and the blocked notice say, line by line, with each line's look: a badge
// in the "good" look only for a state that is working as it should while connected.
import { dnsHealthText } from "../controller/network";
import type { DnsCheck, DnsHealth, DnsStatus, KillSwitchStatus } from "./state";

/** "good" and "warn" are badges; "note" is a small muted line; "waiting" a muted one. */
export type LineTone = "good" | "warn" | "note" | "waiting";

export interface StatusLine {
  key: string;
  text: string;
  tone: LineTone;
}

export function dnsLines(dns: DnsStatus | null): StatusLine[] {
  if (dns === null) return [{ key: "dns", text: "Checking system DNS…", tone: "waiting" }];
  if (dns.state === "set")
    return [
      { key: "dns", text: "System DNS overridden", tone: "good" },
      { key: "dns-note", text: "Restored automatically when you disconnect.", tone: "note" },
    ];
  if (dns.state === "pending") return [{ key: "dns", text: "Setting system DNS…", tone: "waiting" }];
  const lines: StatusLine[] = [{ key: "dns", text: "System DNS not overridden", tone: "warn" }];
  if (dns.reason) lines.push({ key: "dns-note", text: dns.reason, tone: "note" });
  return lines;
}

/** The kill switch's lines; `inCard`: in the Network card of a connection, where "off" is said too. */
export function killSwitchLines(status: KillSwitchStatus | null, inCard: boolean): StatusLine[] {
  if (status === null) return [];
  if (status.state === "off")
    // The setting is on, but this connection was made without it (or before it was turned on).
    return inCard ? [{ key: "kill-switch", text: "Kill switch off for this connection.", tone: "note" }] : [];
  if (status.state === "on") return [{ key: "kill-switch", text: "Traffic is blocked if the VPN goes down unexpectedly.", tone: "note" }];
  // The switch doing its work, but nothing gets through: not a state to show as good.
  if (status.state === "blocking") return [{ key: "kill-switch", text: "Traffic blocked while the VPN is down", tone: "warn" }];
  return [{ key: "kill-switch", text: `Kill switch failed: ${status.reason ?? "unknown reason"}`, tone: "warn" }];
}

/** Whether names are answered: the check that questions reach the tunnel's DNS, and the health of
 * the resolvers behind it, whose failure outranks a passing check. */
export function lookupLines(check: DnsCheck | null, health: DnsHealth | null): StatusLine[] {
  const lines: StatusLine[] = [];
  const failing = health !== null && health.failures.length > 0;
  if (failing) lines.push({ key: "lookups", text: `Name lookups are failing: ${dnsHealthText(health)}`, tone: "warn" });
  if (check === null) {
    if (!failing) lines.push({ key: "leak", text: "Checking DNS…", tone: "waiting" });
  } else if (check.through_tunnel) {
    if (!failing) lines.push({ key: "leak", text: "DNS through the tunnel", tone: "good" });
  } else {
    lines.push({ key: "leak", text: "DNS not through the tunnel", tone: "warn" });
    if (check.reason) lines.push({ key: "leak-note", text: check.reason, tone: "note" });
  }
  return lines;
}
