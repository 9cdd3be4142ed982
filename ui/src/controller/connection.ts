// The connection controller: connect, disconnect, reconnect, the helper, the "vpn-stopped"
// event and the restoration of a running connection when the interface starts.
import { ApiError, errorMessage, type ApiClient } from "../api";
import type { AppState, HelperStatus } from "../app/state";
import type { Store } from "../app/store";
import { SING_BOX_ROUTING_MARK, buildSingBoxConfig, dnsHealthProbes, type DnsSection } from "../config";
import { resolveLocaleId, resolveProfile, type RoutePresets } from "../presets";
import type { StoredDevice, StoredSignIn, VpnSession } from "../state";
import { isKillSwitchRefusal, killSwitchOffer } from "./derived";

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface Logger {
  info(message: string): void;
  warn(message: string): void;
  error(message: string): void;
}

/** The account side, as far as the controller needs it. */
export interface AccountHooks {
  restoreSignIn(stored: StoredSignIn, coreRunning: boolean): Promise<boolean>;
  loadProfile(): Promise<void>;
}

export interface ControllerDeps {
  store: Store<AppState>;
  api: ApiClient;
  invoke: Invoke;
  log: Logger;
  settings: {
    setRegion(region: string): void;
    setRouteMode(mode: AppState["routeMode"]): void;
    setSmartLocale(locale: string): void;
  };
  sessions: { save(session: VpnSession): void; load(): VpnSession | null; clear(): void };
  device: { save(deviceId: string, deviceSecret: string): Promise<void>; load(): Promise<StoredDevice | null> };
  signIn: { load(): Promise<StoredSignIn | null> };
  loadPresets(): Promise<RoutePresets>;
  secret(): string;
  now(): number;
  /** The web view's platform identification text. */
  deviceName(): string;
}

function toHelperStatus(value: unknown): HelperStatus {
  const v = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const status: HelperStatus = {
    installed: v.installed === true,
    reachable: v.reachable === true,
    pid: typeof v.pid === "number" ? v.pid : null,
  };
  if (typeof v.refused === "string" && v.refused !== "") status.refused = v.refused;
  return status;
}

/**
 * The backend sends "vpn-stopped" for every stop it is asked for, before or after its answer.
 * That one is expected for this long after the answer; a "vpn-stopped" nobody is owed is the
 * tunnel ending on its own.
 */
export const STOP_ECHO_MS = 5000;

export class ConnectionController {
  private account: AccountHooks | null = null;
  private readonly userStops: Array<() => void> = [];
  /** "vpn-stopped" events owed to stops this interface asked for. */
  private owedStopEvents = 0;
  private stopsUnderWay = 0;
  private stopEventsDueUntil = 0;
  /** Counts the ends nobody asked for, so that a connect can tell that its core ended meanwhile. */
  private unaskedStops = 0;

  constructor(private readonly deps: ControllerDeps) {}

  bindAccount(account: AccountHooks): void {
    this.account = account;
  }

  /** `fn` runs whenever the user disconnects or the sign-in ends: whatever would bring the
   * connection back on its own stops there. */
  onUserStop(fn: () => void): void {
    this.userStops.push(fn);
  }

  private userStopped(): void {
    for (const fn of this.userStops) fn();
  }

  private get state(): AppState {
    return this.deps.store.get();
  }

  private set(patch: Partial<AppState>): void {
    this.deps.store.set(patch);
  }

  clearSessionState(): void {
    this.deps.sessions.clear();
    this.set({ session: null, receivedBytesPerSec: 0, sentBytesPerSec: 0, trafficHistory: [], trafficTotals: null, exitIp: null, exitIpLoading: false });
  }

  reportError(error: unknown): void {
    const message = errorMessage(error, this.deps.api.baseUrl);
    this.set({ error: message });
    this.deps.log.error(message);
  }

  /** The device of this run, once known: a credential store that is locked or missing must not
   * stop Connect, nor register a new device at every connect. */
  private device: StoredDevice | null = null;

  async ensureDevice(): Promise<StoredDevice> {
    if (this.device) return this.device;
    const stored = await this.deps.device.load().catch((error: unknown) => {
      this.deps.log.warn(`The stored device could not be read: ${String(error)}`);
      return null;
    });
    if (stored) return (this.device = stored);
    let platform = this.state.platform;
    if (platform === "unknown") {
      platform = await this.deps.invoke<string>("get_platform").catch(() => "unknown");
    }
    const name = this.deps.deviceName() || platform;
    const registered = await this.deps.api.registerDevice(name, platform);
    this.device = { deviceId: registered.deviceId, deviceSecret: registered.deviceSecret };
    try {
      await this.deps.device.save(registered.deviceId, registered.deviceSecret);
    } catch (error) {
      // Kept for this run only; the next start registers the device again.
      this.deps.log.warn(`This device will not be remembered: ${String(error)}`);
    }
    return this.device;
  }

  /** `withoutKillSwitch`: this connect only, on the user's word; the setting stays as it is. */
  async connect({ withoutKillSwitch = false }: { withoutKillSwitch?: boolean } = {}): Promise<void> {
    const start = this.state;
    const region = start.region;
    if (!region) return;
    // The choices of the moment Connect was pressed; a later change raises the reconnect prompt.
    const { routeMode, smartLocale, logLevel } = start;
    // The kill switch exists on Linux only, where the helper owns the firewall.
    const killSwitch = start.platform === "linux" && start.killSwitch && !withoutKillSwitch ? { allowLan: start.killSwitchAllowLan } : null;
    this.set({ busy: true, error: null, killSwitchRefused: null, conn: "connecting" });
    this.clearSessionState();
    this.deps.log.info(`Connecting to ${region} (${routeMode})${withoutKillSwitch ? " without the kill switch" : ""}`);
    let coreStarted = false;
    try {
      const presets = await this.deps.loadPresets();
      this.set({ presets });
      const device = await this.ensureDevice();
      const config = await this.deps.api.fetchVpnConfig(region, device.deviceId, device.deviceSecret);
      const country = await this.deps.invoke<string | null>("detect_country_iso").catch(() => null);
      const localeId = resolveLocaleId(smartLocale, typeof country === "string" ? country : null, presets);
      const profile = resolveProfile(presets, localeId);
      const paths = await this.deps.invoke<Record<string, string> | null>("materialize_rule_sets").catch(() => null);
      const configJson = buildSingBoxConfig({
        config,
        routeMode,
        smartLocaleId: localeId,
        preset: presets,
        localRuleSetPaths: paths && typeof paths === "object" ? paths : {},
        clashApiSecret: this.deps.secret(),
        logLevel,
        routingMark: start.platform === "linux" ? SING_BOX_ROUTING_MARK : null,
      });
      const dnsProbes = dnsHealthProbes((JSON.parse(configJson) as { dns: DnsSection }).dns);
      const stopsBefore = this.unaskedStops;
      await this.deps.invoke("start_vpn", killSwitch ? { configJson, killSwitch } : { configJson });
      coreStarted = true;
      // The backend announced the new core's end before its answer to the start came.
      if (this.unaskedStops !== stopsBefore) throw new Error("sing-box stopped right after it started (check Logs)");
      const connectedAt = this.deps.now();
      // Route mode and Smart locale were stored when chosen, perhaps again during this connect;
      // the session keeps what it was started with. The region cannot change while connecting,
      // and one chosen in memory at a restoration is stored here.
      this.deps.settings.setRegion(region);
      const node = this.state.nodes.find((n) => n.region === region);
      const session: VpnSession = {
        region,
        regionName: node?.name ?? (typeof config.name === "string" ? config.name : ""),
        serverIp: config.shadowsocks?.server ?? "",
        protocol: "shadowsocks",
        method: config.shadowsocks?.method ?? "",
        routeMode,
        smartLocaleId: localeId,
        smartLocaleLabel: profile.label,
        smartLocalePreference: smartLocale,
        connectedAt,
        dnsProbes,
      };
      this.deps.sessions.save(session);
      this.set({ session, clock: connectedAt, conn: "connected" });
      this.deps.log.info(`Connected to ${region}`);
    } catch (error) {
      // A tunnel that is up while the screen says "disconnected" would be worse than none.
      if (coreStarted) await this.stopCore().catch(() => undefined);
      this.clearSessionState();
      this.set({ conn: "disconnected" });
      this.reportError(error);
      if (killSwitch && this.state.error !== null && isKillSwitchRefusal(this.state.error)) {
        this.set({ killSwitchRefused: { region, routeMode } });
      }
      if (error instanceof ApiError && error.status === 402) await this.account?.loadProfile();
    } finally {
      this.set({ busy: false });
    }
  }

  /** Home's answer to a connect that failed closed: the same region and mode once without the
   * kill switch. Automatic tries never come here, so they stay closed. */
  async connectWithoutKillSwitch(): Promise<void> {
    if (!killSwitchOffer(this.state)) return;
    await this.connect({ withoutKillSwitch: true });
  }

  async disconnect(): Promise<void> {
    this.userStopped();
    this.set({ busy: true, error: null, killSwitchRefused: null });
    try {
      await this.stopCore();
      this.clearSessionState();
      this.set({ conn: "disconnected" });
      this.deps.log.info("Disconnected");
    } catch (error) {
      this.reportError(error);
    } finally {
      this.set({ busy: false });
    }
  }

  async reconnect(): Promise<void> {
    await this.disconnect();
    await this.connect();
  }

  /** Stops the core ignoring errors; the tunnel never outlives the sign-in. */
  async stopQuietly(): Promise<void> {
    this.userStopped();
    await this.stopCore().catch(() => undefined);
    this.clearSessionState();
    this.set({ conn: "disconnected", killSwitchRefused: null });
  }

  /** Every stop of the core goes through here, so that its "vpn-stopped" is known for an echo. */
  private async stopCore(): Promise<void> {
    this.owedStopEvents++;
    this.stopsUnderWay++;
    try {
      await this.deps.invoke("stop_vpn");
    } catch (error) {
      // A refused stop changed nothing and announces nothing.
      this.owedStopEvents = Math.max(0, this.owedStopEvents - 1);
      throw error;
    } finally {
      this.stopsUnderWay--;
      this.stopEventsDueUntil = this.deps.now() + STOP_ECHO_MS;
    }
  }

  /** The backend ended a session: a stop asked for here (whose caller shows the outcome), or the
   * core's own end, which shows at once. */
  onVpnStopped(): void {
    if (this.owedStopEvents > 0 && (this.stopsUnderWay > 0 || this.deps.now() <= this.stopEventsDueUntil)) {
      this.owedStopEvents--;
      this.deps.log.info("VPN stopped");
      return;
    }
    this.owedStopEvents = 0;
    this.unaskedStops++;
    this.deps.log.warn("VPN stopped (tunnel ended)");
    // A connect under way ends on it when the start answers.
    if (this.state.conn === "connecting") return;
    this.clearSessionState();
    this.set({ conn: "disconnected" });
  }

  async refreshHelperStatus(): Promise<void> {
    let status: HelperStatus;
    try {
      status = toHelperStatus(await this.deps.invoke("vpn_helper_status"));
    } catch {
      status = { installed: false, reachable: false, pid: null };
    }
    this.set({ helperStatus: status });
  }

  async installHelper(): Promise<void> {
    this.set({ helperBusy: true, error: null });
    try {
      await this.deps.invoke("vpn_helper_install");
      await this.refreshHelperStatus();
      this.deps.log.info("VPN helper installed");
    } catch (error) {
      this.reportError(error);
    } finally {
      this.set({ helperBusy: false });
    }
  }

  /** Asked once at start; the helper's status follows on the platforms that need it. */
  async detectPlatform(): Promise<void> {
    let platform = "unknown";
    try {
      const answer = await this.deps.invoke<string>("get_platform");
      if (typeof answer === "string" && answer !== "") platform = answer;
    } catch {
      // "unknown": no helper is required.
    }
    this.set({ platform });
    if (platform === "macos" || platform === "linux") await this.refreshHelperStatus();
  }

  private async coreRunning(): Promise<boolean> {
    try {
      return (await this.deps.invoke<string>("vpn_status")) === "running";
    } catch {
      return false;
    }
  }

  async restoreAtStartup(): Promise<void> {
    try {
      const presets = await this.deps.loadPresets();
      this.set({ presets });
      const running = await this.coreRunning();
      const stored = await this.deps.signIn.load();
      let restored = false;
      if (!stored) {
        if (running) await this.stopQuietly();
      } else if (this.account) {
        restored = await this.account.restoreSignIn(stored, running);
      }
      const runningNow = await this.coreRunning();
      if (restored && runningNow) {
        const session = this.deps.sessions.load();
        this.set(session ? { conn: "connected", session, clock: this.deps.now() } : { conn: "connected" });
      } else {
        this.deps.sessions.clear();
      }
    } catch (error) {
      this.reportError(error);
    }
  }
}
