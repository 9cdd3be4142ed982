// The record of a running connection, so that a restarted interface shows it as it was.
import type { DnsProbe } from "../config/probes";
import { KEYS } from "./keys";
import { LocalValues } from "./local";

export interface VpnSession {
  region: string;
  regionName: string;
  serverIp: string;
  protocol: string;
  method: string;
  routeMode: string;
  smartLocaleId: string;
  smartLocaleLabel: string;
  smartLocalePreference: string;
  /** Milliseconds since the epoch when `start_vpn` succeeded. */
  connectedAt: number;
  /** The DNS health check's probes for this configuration; absent in a record of an older interface. */
  dnsProbes?: DnsProbe[];
}

const nonEmpty = (v: unknown) => typeof v === "string" && v !== "";

const isProbe = (v: unknown) => {
  const p = v as Record<string, unknown> | null;
  return typeof p === "object" && p !== null && nonEmpty(p.server) && nonEmpty(p.upstream) && nonEmpty(p.suffix);
};

export class SessionStore {
  private readonly local: LocalValues;

  constructor(storage?: Storage) {
    this.local = new LocalValues(storage);
  }

  save(session: VpnSession): void {
    this.local.set(KEYS.vpnSession, JSON.stringify(session));
  }

  load(): VpnSession | null {
    const text = this.local.get(KEYS.vpnSession);
    if (text === null) return null;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      return null;
    }
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return null;
    const s = parsed as Record<string, unknown>;
    if (!nonEmpty(s.region) || !nonEmpty(s.serverIp) || typeof s.connectedAt !== "number") return null;
    // Probes that do not read right are dropped: the check then waits for the next connect.
    if (s.dnsProbes !== undefined && !(Array.isArray(s.dnsProbes) && s.dnsProbes.every(isProbe))) {
      const { dnsProbes: _dropped, ...rest } = s;
      return rest as unknown as VpnSession;
    }
    return parsed as VpnSession;
  }

  clear(): void {
    this.local.remove(KEYS.vpnSession);
  }
}
