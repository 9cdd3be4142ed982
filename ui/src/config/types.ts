// The inputs of the sing-box configuration builder.
import type { RoutePresets } from "../presets";

/** The region's VPN configuration record from the service; only the fields the builder reads are typed. */
export interface VpnConfig {
  name?: string;
  shadowsocks?: {
    server: string;
    port: number;
    method: string;
    serverPassword: string;
    userPassword: string;
  };
  wireguard?: { dns?: unknown[] } & Record<string, unknown>;
  [key: string]: unknown;
}

export type RouteMode = "global" | "smart" | "selective";

export interface BuildInput {
  config: VpnConfig;
  routeMode: string;
  smartLocaleId: string;
  preset: RoutePresets;
  localRuleSetPaths: Record<string, string>;
  clashApiSecret?: string | null;
  logLevel?: string | null;
  /** Linux: the routing mark sing-box puts on its own connections (`route.default_mark`). */
  routingMark?: number | null;
}

/** One sing-box DNS server object. */
export interface DnsServer {
  type: string;
  tag: string;
  server?: string;
  server_port?: number;
  detour?: string;
}
