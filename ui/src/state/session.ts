// The record of a running connection, so that a restarted interface shows it as it was.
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
}

const nonEmpty = (v: unknown) => typeof v === "string" && v !== "";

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
    return parsed as VpnSession;
  }

  clear(): void {
    this.local.remove(KEYS.vpnSession);
  }
}
