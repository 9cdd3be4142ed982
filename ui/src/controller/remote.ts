// Commands of `kivo-desktop --status/--connect/--disconnect` from a terminal, a script or the
// launcher. They act here, as a click on Home would (the same region, mode and connect), and are
// answered with what the window would show: the command line is not a second client.
import type { AppState } from "../app/state";
import type { Store } from "../app/store";
import { formatRate } from "../logs/format";
import type { RouteMode } from "../state";
import { canConnect, helperMissing } from "./derived";

export interface RemoteRequest {
  id: number;
  command: "status" | "connect" | "disconnect";
  region?: string | null;
  mode?: RouteMode | null;
  timeoutMs: number;
}

/** The object of `kivo-desktop --status --json`; its members are documented in the manual page. */
export interface RemoteStatus {
  state: "signed-out" | "disconnected" | "connecting" | "connected" | "reconnecting";
  region: { code: string; name: string } | null;
  mode: RouteMode | null;
  since: string | null;
  exitIp: string | null;
  rates: { downBytesPerSec: number; upBytesPerSec: number } | null;
  dns: string | null;
  killSwitch: string | null;
  lastError: string | null;
}

export interface RemoteAnswer {
  ok: boolean;
  code?: "failed" | "not-signed-in" | "helper-missing" | "unknown-region";
  error?: string;
  line?: string;
  status?: RemoteStatus;
  regions?: string[];
}

export interface RemoteDeps {
  store: Store<AppState>;
  connect(): Promise<void>;
  disconnect(): Promise<void>;
  chooseRegion(region: string): void;
  chooseRouteMode(mode: RouteMode): void;
  now(): number;
}

const MODE_LABEL: Record<string, string> = { global: "Global", smart: "Smart", selective: "Selective" };

export const NOT_SIGNED_IN = "Not signed in: open Kivo and sign in first";
export const HELPER_MISSING =
  "VPN helper is not installed or not running. Open Settings → Advanced and install the VPN helper.";

function clockText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(Math.floor(total / 3600))}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

function regionName(s: AppState, code: string): string {
  return s.nodes.find((n) => n.region === code)?.name ?? code;
}

export function remoteStatus(s: AppState): RemoteStatus {
  const connected = s.conn === "connected" && s.session !== null;
  let state: RemoteStatus["state"] = s.conn;
  if (s.email === null) state = "signed-out";
  else if (s.conn !== "connected" && s.reconnect !== null) state = "reconnecting";
  const code = connected ? s.session!.region : s.region;
  return {
    state,
    region: code ? { code, name: connected ? s.session!.regionName : regionName(s, code) } : null,
    mode: connected ? (s.session!.routeMode as RouteMode) : s.routeMode,
    since: connected ? new Date(s.session!.connectedAt).toISOString() : null,
    exitIp: connected ? s.exitIp : null,
    rates: connected ? { downBytesPerSec: s.receivedBytesPerSec, upBytesPerSec: s.sentBytesPerSec } : null,
    dns: s.dnsStatus?.state ?? null,
    killSwitch: s.killSwitchStatus?.state ?? null,
    lastError: s.error,
  };
}

/** One line for people: "Connected · Germany · Smart · 00:12:41 · ↓ 1.2MB/s ↑ 80KB/s". */
export function statusLine(st: RemoteStatus, now: number): string {
  const where = [st.region?.name, st.mode ? MODE_LABEL[st.mode] : undefined].filter(Boolean) as string[];
  switch (st.state) {
    case "signed-out":
      return "Not signed in";
    case "disconnected":
      return ["Not connected", ...where].join(" · ") + (st.lastError ? ` · last error: ${st.lastError}` : "");
    case "connecting":
      return ["Connecting…", ...where].join(" · ");
    case "reconnecting":
      return ["Reconnecting…", ...where].join(" · ");
    case "connected": {
      const parts = ["Connected", ...where];
      if (st.since) parts.push(clockText(now - Date.parse(st.since)));
      if (st.rates) parts.push(`↓ ${formatRate(st.rates.downBytesPerSec)} ↑ ${formatRate(st.rates.upBytesPerSec)}`);
      return parts.join(" · ");
    }
  }
}

/** A region by its code or by its name as the picker shows it, in any case. */
export function findRegion(s: AppState, asked: string): string | null {
  const want = asked.trim().toLowerCase();
  const hit = s.nodes.find((n) => n.region.toLowerCase() === want || n.name.toLowerCase() === want);
  return hit ? hit.region : null;
}

export class RemoteCommands {
  private readonly handled = new Set<number>();

  constructor(private readonly deps: RemoteDeps) {}

  private get s(): AppState {
    return this.deps.store.get();
  }

  /** Resolves once `ready` holds or the time is up (false). */
  private waitFor(ready: (s: AppState) => boolean, ms: number): Promise<boolean> {
    if (ready(this.s)) return Promise.resolve(true);
    return new Promise((resolve) => {
      const stop = this.deps.store.subscribe(() => {
        if (!ready(this.s)) return;
        finish(true);
      });
      const timer = setTimeout(() => finish(ready(this.s)), ms);
      const finish = (ok: boolean) => {
        stop();
        clearTimeout(timer);
        resolve(ok);
      };
    });
  }

  private answer(ok = true): RemoteAnswer {
    const status = remoteStatus(this.s);
    return { ok, status, line: statusLine(status, this.deps.now()) };
  }

  /** Each command once, though it may come both as an event and in the pending list. */
  claim(id: number): boolean {
    if (this.handled.has(id)) return false;
    this.handled.add(id);
    return true;
  }

  async handle(req: RemoteRequest): Promise<RemoteAnswer> {
    // A start by `--connect` is still restoring its sign-in and regions.
    const budget = Math.max(1000, req.timeoutMs - 1000);
    await this.waitFor((s) => s.started, budget);
    if (req.command === "status") return this.answer();
    if (this.s.email === null) return { ok: false, code: "not-signed-in", error: NOT_SIGNED_IN };
    if (req.command === "disconnect") return this.disconnect(budget);
    return this.connect(req, budget);
  }

  private async disconnect(budget: number): Promise<RemoteAnswer> {
    await this.waitFor((s) => !s.busy, budget);
    if (this.s.conn !== "disconnected" || this.s.reconnect !== null) await this.deps.disconnect();
    if (this.s.conn !== "disconnected") return { ok: false, code: "failed", error: this.s.error ?? "Disconnect did not finish" };
    return this.answer();
  }

  private async connect(req: RemoteRequest, budget: number): Promise<RemoteAnswer> {
    await this.waitFor((s) => s.nodes.length > 0 && s.presets !== null && s.helperStatus !== null, budget);
    let region = this.s.region;
    if (req.region) {
      const found = findRegion(this.s, req.region);
      if (!found) {
        return {
          ok: false,
          code: "unknown-region",
          error: `No region "${req.region}"`,
          regions: this.s.nodes.map((n) => `${n.region} · ${n.name}`),
        };
      }
      region = found;
    }
    if (helperMissing(this.s)) return { ok: false, code: "helper-missing", error: this.s.helperStatus?.refused ?? HELPER_MISSING };
    await this.waitFor((s) => !s.busy, budget);
    const mode = req.mode ?? this.s.routeMode;
    const s = this.s;
    const same = s.conn === "connected" && s.session !== null && s.session.region === region && s.session.routeMode === mode;
    if (same) return this.answer();
    // A new choice while connected is a reconnect, as Home offers it.
    if (s.conn !== "disconnected" || s.reconnect !== null) await this.deps.disconnect();
    if (region !== this.s.region) this.deps.chooseRegion(region);
    if (mode !== this.s.routeMode) this.deps.chooseRouteMode(mode);
    if (!canConnect(this.s)) return { ok: false, code: "failed", error: this.s.error ?? "Kivo cannot connect now (open its window for why)" };
    await this.deps.connect();
    if (this.s.conn !== "connected") return { ok: false, code: "failed", error: this.s.error ?? "Connect did not finish" };
    return this.answer();
  }
}
