// The backend as the browser tests see it: an in-page stand-in for the desktop shell's bridge.
// It answers the commands plausibly, relays `api_fetch` to the service stand-in with the page's
// fetch, records every call, and keeps what outlives an interface restart (credentials, the
// running core, the backend's log ring) in local storage so that a reload acts as a restart.
// `installBridgeDouble` runs inside the page (addInitScript), so it must be self-contained.

export interface DoubleOptions {
  platform?: string;
  helper?: { installed: boolean; reachable: boolean; pid: number | null };
  /** Another service stand-in to relay to (the one with short-lived tokens). */
  apiOrigin?: string | null;
  exitIp?: string | null;
  country?: string | null;
}

export interface RecordedCall {
  cmd: string;
  args?: Record<string, unknown>;
  at: number;
  /** For api_fetch: the answer's status. */
  status?: number;
  /** When the answer (or the failure) was handed back; unset while the command runs. */
  answeredAt?: number;
}

export interface DoubleHandle {
  calls: RecordedCall[];
  platform: string;
  helper: { installed: boolean; reachable: boolean; pid: number | null };
  traffic: { up: number; down: number; upTotal?: number; downTotal?: number };
  /** The save dialog's answer: a path, or null for a cancel. */
  savePath: string | null;
  exitIp: string | null;
  exitIpDelayMs: number;
  /** How long start_vpn takes, so that the window can be used during a connect. */
  startVpnDelayMs: number;
  /** vpn_dns_status's answer; null: "set" while the core runs, "unset" otherwise. */
  dns: { state: string; reason: string | null } | null;
  /** vpn_dns_check's answer; null: through the tunnel while the core runs, not found otherwise. */
  dnsCheck: { through_tunnel: boolean; reason: string | null } | null;
  /** vpn_dns_health: the upstreams that do not answer, with why; every other one answers. */
  dnsHealthFailures: Record<string, string>;
  /** How long a command's answer takes after it has done its work (a stop's event then comes first). */
  answerDelayMs: Record<string, number>;
  country: string | null;
  apiOrigin: string | null;
  streamEnabled: boolean;
  failures: Record<string, string>;
  /** Runs when the interface switches the log stream on: lines the core writes at that moment. */
  onStreamEnabled: (() => void) | null;
  /** Why the helper cannot make its firewall table: a start asking for the kill switch then starts
   * nothing and fails closed, as the helper does. */
  killSwitchFailure: string | null;
  emit(event: string, payload: unknown): void;
  /** When each event was last handed to the interface (performance.now()). */
  deliveredAt: Record<string, number>;
  /** How often each event has been handled: its listeners have all run. */
  delivered: Record<string, number>;
  log(source: string, level: string, message: string): void;
  coreState(): string;
  credentials(): Record<string, string>;
  /** The core dies on its own: a started kill switch keeps blocking. */
  drop(): void;
}

declare global {
  interface Window {
    __kivoDouble?: DoubleHandle;
  }
}

export function installBridgeDouble(opts: DoubleOptions): void {
  const KEY = "kivoTestBackend";
  interface Persisted {
    credentials: Record<string, string>;
    core: "running" | "stopped";
    /** The helper's kill switch table is in place. */
    guard?: boolean;
    ring: Array<{ timestamp: string; source: string; level: string; message: string }>;
    lastConfig: string | null;
    /** Whether the login autostart entry exists. */
    startAtLogin: boolean;
  }
  let persisted: Persisted = { credentials: {}, core: "stopped", ring: [], lastConfig: null, startAtLogin: false };
  try {
    const raw = localStorage.getItem(KEY);
    if (raw) persisted = { ...persisted, ...(JSON.parse(raw) as Partial<Persisted>) };
  } catch {
    // A fresh backend.
  }
  const save = () => localStorage.setItem(KEY, JSON.stringify(persisted));
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

  const d: DoubleHandle = {
    calls: [],
    platform: opts.platform ?? "linux",
    helper: opts.helper ?? { installed: true, reachable: true, pid: 4242 },
    traffic: { up: 0, down: 0 },
    savePath: null,
    exitIp: opts.exitIp === undefined ? "203.0.113.7" : opts.exitIp,
    exitIpDelayMs: 0,
    startVpnDelayMs: 0,
    dns: null,
    dnsCheck: null,
    dnsHealthFailures: {},
    answerDelayMs: {},
    country: opts.country === undefined ? "DE" : opts.country,
    apiOrigin: opts.apiOrigin ?? null,
    streamEnabled: false,
    failures: {},
    onStreamEnabled: null,
    killSwitchFailure: null,
    emit(event, payload) {
      // Events reach the interface on a later turn of its event loop, as from the shell.
      setTimeout(() => {
        d.deliveredAt[event] = performance.now();
        for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
        d.delivered[event] = (d.delivered[event] ?? 0) + 1;
      }, 0);
    },
    deliveredAt: {},
    delivered: {},
    log(source, level, message) {
      const line = { timestamp: String(Date.now()), source, level, message };
      persisted.ring.push(line);
      if (persisted.ring.length > 2000) persisted.ring.splice(0, persisted.ring.length - 2000);
      save();
      if (d.streamEnabled) d.emit("vpn-log", line);
    },
    coreState: () => persisted.core,
    credentials: () => ({ ...persisted.credentials }),
    drop() {
      teardown();
    },
  };

  function teardown() {
    const was = persisted.core;
    persisted.core = "stopped";
    save();
    if (was === "running") d.log("sing-box", "info", "INFO[0042] sing-box stopped");
    d.log("app", "info", "VPN stopped");
    d.emit("vpn-stopped", null);
  }

  async function run(cmd: string, args: Record<string, unknown> | undefined, record: RecordedCall): Promise<unknown> {
    const failure = d.failures[cmd];
    if (failure !== undefined) throw failure;
    switch (cmd) {
      case "get_platform":
        return d.platform;
      case "vpn_helper_status":
        return { ...d.helper };
      case "vpn_helper_install":
        d.helper = { installed: true, reachable: true, pid: 4343 };
        return null;
      case "credential_get":
        return persisted.credentials[String(args?.key)] ?? null;
      case "credential_set":
        persisted.credentials[String(args?.key)] = String(args?.value);
        save();
        return null;
      case "credential_delete":
        delete persisted.credentials[String(args?.key)];
        save();
        return null;
      case "api_fetch": {
        let url = String(args?.url);
        if (d.apiOrigin) url = d.apiOrigin + url.replace(/^[a-z]+:\/\/[^/]+/i, "");
        const res = await fetch(url, {
          method: String(args?.method ?? "GET"),
          headers: (args?.headers ?? {}) as Record<string, string>,
          body: typeof args?.body === "string" ? args.body : undefined,
        });
        record.status = res.status;
        return { status: res.status, body: await res.text() };
      }
      case "vpn_status":
        return persisted.core;
      case "start_vpn": {
        if (typeof args?.configJson !== "string") throw "invalid args `configJson` for command `start_vpn`: missing required key configJson";
        JSON.parse(args.configJson);
        if (d.startVpnDelayMs > 0) await sleep(d.startVpnDelayMs);
        const guard = args?.killSwitch;
        if (guard !== undefined && guard !== null && (typeof guard !== "object" || typeof (guard as { allowLan?: unknown }).allowLan !== "boolean"))
          throw "invalid args `killSwitch` for command `start_vpn`: missing field `allowLan`";
        // A block left by a drop stays, as after a failed start of the helper.
        if (guard !== undefined && guard !== null && d.killSwitchFailure !== null)
          throw `Kill switch could not be set up: ${d.killSwitchFailure}; not connected`;
        // The backend stops a core still running without announcing it: the start replaces it.
        if (persisted.core === "running") d.log("app", "info", "VPN stopped");
        persisted.core = "running";
        persisted.guard = guard !== undefined && guard !== null;
        persisted.lastConfig = args.configJson;
        save();
        d.log("app", "info", "sing-box started by the helper (pid 31337)");
        d.log("sing-box", "info", "INFO[0000] inbound/tun[tun-in]: started at tun0");
        d.log("sing-box", "info", "INFO[0000] sing-box started (0.20s)");
        return null;
      }
      case "stop_vpn":
        teardown();
        persisted.guard = false;
        save();
        return null;
      case "vpn_kill_switch_status":
        if (!persisted.guard) return { state: "off", reason: null };
        return { state: persisted.core === "running" ? "on" : "blocking", reason: null };
      case "vpn_traffic_stats":
        return { ...d.traffic };
      case "vpn_dns_status":
        if (d.dns) return d.dns;
        return persisted.core === "running" ? { state: "set", reason: null } : { state: "unset", reason: null };
      case "vpn_dns_check":
        if (d.dnsCheck) return d.dnsCheck;
        return persisted.core === "running"
          ? { through_tunnel: true, reason: null }
          : { through_tunnel: false, reason: "the network's own resolver answered: no such name" };
      case "vpn_dns_health": {
        const probes = args?.probes;
        if (!Array.isArray(probes) || probes.length > 8) throw "invalid args `probes` for command `vpn_dns_health`: at most 8 probes";
        for (const p of probes as Array<Record<string, unknown>>) {
          if (typeof p?.upstream !== "string" || p.upstream === "") throw "invalid args `probes` for command `vpn_dns_health`: missing field `upstream`";
          if (typeof p.suffix !== "string" || !/^[a-z0-9-]+(\.[a-z0-9-]+)*$/i.test(p.suffix)) throw "invalid args `probes` for command `vpn_dns_health`: suffix is not a DNS name";
        }
        return {
          probes: (probes as Array<{ upstream: string }>).map((p) => {
            const failure = d.dnsHealthFailures[p.upstream];
            return { upstream: p.upstream, ok: failure === undefined, reason: failure ?? null };
          }),
        };
      }
      case "quit_app":
        // The tray's Quit: the tunnel ends, then the program; here the page stays to be looked at.
        if (persisted.core === "running") teardown();
        persisted.guard = false;
        save();
        return null;
      case "fetch_exit_ip": {
        // The address as it was when asked: a slow answer still names the exit of its own time.
        const address = d.exitIp;
        if (d.exitIpDelayMs > 0) await sleep(d.exitIpDelayMs);
        return address;
      }
      case "detect_country_iso":
        return d.country;
      case "materialize_rule_sets":
        return {
          "geosite-cn": "/home/kivo/.local/share/dev.kivo.desktop/rule-sets/geosite-cn.srs",
          "geoip-cn": "/home/kivo/.local/share/dev.kivo.desktop/rule-sets/geoip-cn.srs",
        };
      case "save_logs":
        return d.savePath;
      case "get_vpn_logs":
        return persisted.ring.map((l) => ({ ...l }));
      case "clear_vpn_logs":
        persisted.ring = [];
        save();
        return null;
      case "open_url":
        // As the shell hands it to the browser: here a new page the test can see.
        window.open(String(args?.url), "_blank", "noopener,noreferrer");
        return null;
      case "get_start_at_login":
        return persisted.startAtLogin;
      case "set_start_at_login":
        if (typeof args?.enabled !== "boolean") throw "invalid args `enabled` for command `set_start_at_login`: missing required key enabled";
        persisted.startAtLogin = args.enabled;
        save();
        return null;
      case "set_log_stream_enabled":
        d.streamEnabled = args?.enabled === true;
        if (d.streamEnabled) d.onStreamEnabled?.();
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  window.__kivoDouble = d;
  window.__KIVO_BRIDGE_DOUBLE__ = {
    async invoke(cmd: string, args?: Record<string, unknown>) {
      const record: RecordedCall = { cmd, args, at: Date.now() };
      d.calls.push(record);
      try {
        const value = await run(cmd, args, record);
        const delay = d.answerDelayMs[cmd] ?? 0;
        if (delay > 0) await sleep(delay);
        return value;
      } finally {
        record.answeredAt = Date.now();
      }
    },
    listen(event: string, handler: (payload: unknown) => void) {
      const set = listeners.get(event) ?? new Set<(payload: unknown) => void>();
      listeners.set(event, set);
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
  };
}
