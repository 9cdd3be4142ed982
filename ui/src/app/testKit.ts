// For unit tests: a main-view model over fakes (backend commands, API client, stores).
import { vi } from "vitest";
import type { ApiClient } from "../api";
import { loadShippedPresets } from "../presets/test-fixtures";
import type { StoredDevice, StoredSignIn, VpnSession } from "../state";
import { Kivo, type KivoDeps } from "./kivo";

export type Handler = (args?: Record<string, unknown>) => unknown;

export const VPN_CONFIG = {
  name: "Germany",
  shadowsocks: { server: "198.51.100.9", port: 8388, method: "2022-blake3-aes-128-gcm", serverPassword: "c2VydmVy", userPassword: "dXNlcg==" },
  wireguard: { dns: ["1.1.1.1"] },
};

/** The backend as the unit tests see it: its commands answered by handlers (the defaults say a
 * healthy Linux machine with the core stopped; a handler given as undefined makes its command
 * unknown), every call recorded, its events handed to whoever listens, and the log kept. */
export function makeBackend(handlers: Record<string, Handler | undefined> = {}) {
  const calls: Array<{ cmd: string; args?: Record<string, unknown> }> = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const logs: Array<[string, string]> = [];

  const commands: Record<string, Handler | undefined> = {
    get_platform: () => "linux",
    vpn_helper_status: () => ({ installed: true, reachable: true, pid: 1 }),
    vpn_status: () => "stopped",
    detect_country_iso: () => "DE",
    materialize_rule_sets: () => ({}),
    start_vpn: () => null,
    stop_vpn: () => null,
    fetch_exit_ip: () => "203.0.113.1",
    vpn_dns_status: () => ({ state: "set", reason: null }),
    vpn_kill_switch_status: () => ({ state: "off", reason: null }),
    vpn_dns_check: () => ({ through_tunnel: true, reason: null }),
    vpn_traffic_stats: () => ({ up: 1, down: 2 }),
    set_tray_state: () => null,
    get_start_at_login: () => false,
    set_start_at_login: () => null,
    ...handlers,
  };
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const h = commands[cmd];
    if (!h) throw `Command ${cmd} not found`;
    return h(args);
  }) as unknown as KivoDeps["invoke"];
  const listen: KivoDeps["listen"] = (event, handler) => {
    const set = listeners.get(event) ?? new Set();
    listeners.set(event, set);
    set.add(handler as (p: unknown) => void);
    return () => set.delete(handler as (p: unknown) => void);
  };
  const log: KivoDeps["log"] = {
    info: (m) => logs.push(["info", m]),
    warn: (m) => logs.push(["warn", m]),
    error: (m) => logs.push(["error", m]),
  };

  return {
    invoke,
    listen,
    log,
    calls,
    logs,
    commands,
    emit: (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload)),
    cmds: () => calls.map((c) => c.cmd),
    count: (cmd: string) => calls.filter((c) => c.cmd === cmd).length,
  };
}

export function makeKit(
  handlers: Record<string, Handler> = {},
  initial: { region?: string | null; reconnectOnDrop?: boolean; connectOnStart?: boolean } = {},
) {
  const { invoke, listen, log, calls, logs, commands, emit, cmds } = makeBackend(handlers);
  const local = new Map<string, string>();
  let storedSession: VpnSession | null = null;
  let storedSignIn: StoredSignIn | null = null;
  let device: StoredDevice | null = { deviceId: "dev-1", deviceSecret: "secret-1" };

  const api = {
    baseUrl: "http://127.0.0.1:8787",
    registerDevice: vi.fn(async () => ({ deviceId: "dev-new", deviceSecret: "secret-new" })),
    fetchVpnConfig: vi.fn(async () => VPN_CONFIG),
    listNodes: vi.fn(async () => [
      { region: "us", name: "United States" },
      { region: "de", name: "Germany" },
    ]),
    me: vi.fn(async () => ({ email: "a@b.io", planId: "pro", paymentCompleted: true })),
    login: vi.fn(),
    register: vi.fn(),
    resendVerification: vi.fn(),
    oauth: vi.fn(),
    logout: vi.fn(async () => undefined),
    createPortalSession: vi.fn(),
    setSession: vi.fn(),
    hasToken: vi.fn(() => true),
    isAccessExpired: vi.fn(() => false),
    refreshAccessToken: vi.fn(async () => true),
    getAccessToken: vi.fn(() => "access"),
    getRefreshToken: vi.fn(() => "refresh"),
    onSessionExpired: null as null | (() => void),
    onTokensRefreshed: null,
  };

  const deps: KivoDeps = {
    api: api as unknown as ApiClient,
    invoke,
    listen,
    log,
    settings: {
      getRegion: () => (initial.region === undefined ? "de" : initial.region),
      setRegion: (v) => local.set("region", v),
      getRouteMode: () => "global",
      setRouteMode: (v) => local.set("routeMode", v),
      getSmartLocale: () => "auto",
      setSmartLocale: (v) => local.set("smartLocale", v),
      getLogLevel: () => "warn",
      setLogLevel: (v) => local.set("logLevel", v),
      getCrashReportingEnabled: () => false,
      setCrashReportingEnabled: (v) => local.set("crash", String(v)),
      getKillSwitch: () => local.get("killSwitch") === "true",
      setKillSwitch: (v) => local.set("killSwitch", String(v)),
      getKillSwitchAllowLan: () => local.get("killSwitchAllowLan") === "true",
      setKillSwitchAllowLan: (v) => local.set("killSwitchAllowLan", String(v)),
      getReconnectOnDrop: () => initial.reconnectOnDrop ?? true,
      setReconnectOnDrop: (v) => local.set("reconnectOnDrop", String(v)),
      getConnectOnStart: () => initial.connectOnStart ?? false,
      setConnectOnStart: (v) => local.set("connectOnStart", String(v)),
    },
    sessions: {
      save: vi.fn((s: VpnSession) => {
        storedSession = s;
      }),
      load: () => storedSession,
      clear: vi.fn(() => {
        storedSession = null;
      }),
    },
    device: {
      save: vi.fn(async (deviceId: string, deviceSecret: string) => {
        device = { deviceId, deviceSecret };
      }),
      load: async () => device,
    },
    signIn: {
      save: vi.fn(async (accessToken: string, refreshToken: string, email: string) => {
        storedSignIn = { accessToken, refreshToken, email };
      }),
      load: async () => storedSignIn,
      clear: vi.fn(async () => {
        storedSignIn = null;
      }),
    },
    loadPresets: vi.fn(() => loadShippedPresets()),
    secret: () => "0123456789abcdef0123456789abcdef",
    now: () => Date.now(),
    deviceName: () => "Linux x86_64",
    openUrl: vi.fn(async () => undefined),
    account: { googleClientId: "", clientIdSetting: "VITE_GOOGLE_CLIENT_ID", pricingPageUrl: "https://kivo.dev/en/pricing", locale: "en" },
  };

  const kivo = new Kivo(deps);
  return {
    kivo,
    deps,
    api,
    calls,
    logs,
    local,
    commands,
    emit,
    cmds,
    setStoredSession: (s: VpnSession | null) => {
      storedSession = s;
    },
    storedSession: () => storedSession,
    setStoredSignIn: (s: StoredSignIn | null) => {
      storedSignIn = s;
    },
    storedSignIn: () => storedSignIn,
    setDevice: (d: StoredDevice | null) => {
      device = d;
    },
  };
}

export const SESSION: VpnSession = {
  region: "de",
  regionName: "Germany",
  serverIp: "198.51.100.9",
  protocol: "shadowsocks",
  method: "2022-blake3-aes-128-gcm",
  routeMode: "global",
  smartLocaleId: "de",
  smartLocaleLabel: "Germany",
  smartLocalePreference: "auto",
  connectedAt: 1_700_000_000_000,
};
