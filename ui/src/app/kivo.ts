// The main view's model: one state, the connection controller, the account flows, the live
// figures and the window events, wired together. The screens read the state and call these.
import { AccountFlows, type AccountSettings } from "../account/account";
import type { ApiClient } from "../api";
import { ConnectionController, type ControllerDeps, type Invoke, type Logger } from "../controller/connection";
import { canConnect } from "../controller/derived";
import { LiveFigures } from "../controller/live";
import { NetworkWatch } from "../controller/network";
import { Reconnector } from "../controller/reconnect";
import { RemoteCommands, type RemoteAnswer, type RemoteRequest } from "../controller/remote";
import { TraySync, trayReport } from "../controller/tray";
import type { RoutePresets } from "../presets";
import type { LogLevel, RouteMode, StoredDevice, StoredSignIn, VpnSession } from "../state";
import { initialState, type ActiveView, type AppState } from "./state";
import { Store } from "./store";

type Listen = <T = unknown>(event: string, handler: (payload: T) => void) => () => void;

export interface SettingsAccess {
  getRegion(): string | null;
  setRegion(region: string): void;
  getRouteMode(): RouteMode;
  setRouteMode(mode: RouteMode): void;
  getSmartLocale(): string;
  setSmartLocale(locale: string): void;
  getLogLevel(): LogLevel;
  setLogLevel(level: LogLevel): void;
  getCrashReportingEnabled(): boolean;
  setCrashReportingEnabled(enabled: boolean): void;
  getKillSwitch(): boolean;
  setKillSwitch(enabled: boolean): void;
  getKillSwitchAllowLan(): boolean;
  setKillSwitchAllowLan(enabled: boolean): void;
  getReconnectOnDrop(): boolean;
  setReconnectOnDrop(enabled: boolean): void;
  getConnectOnStart(): boolean;
  setConnectOnStart(enabled: boolean): void;
}

export type { DnsCheck, DnsStatus, KillSwitchStatus } from "./state";

export interface KivoDeps {
  api: ApiClient;
  invoke: Invoke;
  listen: Listen;
  log: Logger;
  settings: SettingsAccess;
  sessions: { save(session: VpnSession): void; load(): VpnSession | null; clear(): void };
  device: { save(deviceId: string, deviceSecret: string): Promise<void>; load(): Promise<StoredDevice | null> };
  signIn: {
    save(accessToken: string, refreshToken: string, email: string): Promise<void>;
    load(): Promise<StoredSignIn | null>;
    clear(): Promise<void>;
  };
  loadPresets(): Promise<RoutePresets>;
  secret(): string;
  now(): number;
  deviceName(): string;
  openUrl(url: string): Promise<void>;
  account: AccountSettings;
  /** The web view's own window and document, for focus and visibility; absent in unit tests. */
  window?: Window;
}

export class Kivo {
  readonly store: Store<AppState>;
  readonly controller: ConnectionController;
  readonly account: AccountFlows;
  private readonly live: LiveFigures;
  private readonly tray: TraySync;
  private readonly network: NetworkWatch;
  readonly reconnector: Reconnector;
  private readonly remote: RemoteCommands;
  /** "Connect on start" waits for the sign-in and the helper, once per start. */
  private connectOnStartPending = false;
  private readonly cleanups: Array<() => void> = [];
  private detectedFor: string | null = null;

  constructor(private readonly deps: KivoDeps) {
    const s = deps.settings;
    this.store = new Store(
      initialState(
        {
          region: s.getRegion(),
          routeMode: s.getRouteMode(),
          smartLocale: s.getSmartLocale(),
          logLevel: s.getLogLevel(),
          crashReportingEnabled: s.getCrashReportingEnabled(),
          killSwitch: s.getKillSwitch(),
          killSwitchAllowLan: s.getKillSwitchAllowLan(),
          reconnectOnDrop: s.getReconnectOnDrop(),
          connectOnStart: s.getConnectOnStart(),
        },
        deps.now(),
      ),
    );
    const controllerDeps: ControllerDeps = { ...deps, store: this.store };
    this.controller = new ConnectionController(controllerDeps);
    this.account = new AccountFlows({ ...deps, store: this.store, controller: this.controller, config: deps.account });
    this.controller.bindAccount(this.account);
    this.live = new LiveFigures(this.store, deps.invoke, deps.now);
    this.tray = new TraySync(this.store, deps.invoke, deps.now);
    this.network = new NetworkWatch({
      store: this.store,
      invoke: deps.invoke,
      listen: deps.listen,
      log: deps.log,
      clock: { now: deps.now, setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
    });
    this.reconnector = new Reconnector({
      store: this.store,
      connect: () => this.controller.connect(),
      stopQuietly: () => this.controller.stopQuietly(),
      log: deps.log,
      now: deps.now,
    });
    this.controller.onUserStop(() => this.reconnector.cancel());
    this.remote = new RemoteCommands({
      store: this.store,
      connect: () => this.controller.connect(),
      disconnect: () => this.controller.disconnect(),
      chooseRegion: (region) => this.chooseRegion(region),
      chooseRouteMode: (mode) => this.chooseRouteMode(mode),
      now: deps.now,
    });
  }

  /** A command of `kivo-desktop --status/--connect/--disconnect`, answered once. */
  private async runRemote(req: RemoteRequest): Promise<void> {
    if (!this.remote.claim(req.id)) return;
    let answer: RemoteAnswer;
    try {
      answer = await this.remote.handle(req);
    } catch (error) {
      answer = { ok: false, code: "failed", error: error instanceof Error ? error.message : String(error) };
    }
    await this.deps.invoke("remote_command_reply", { id: req.id, answer }).catch(() => undefined);
  }

  get state(): AppState {
    return this.store.get();
  }

  /** Starts listening and restores the previous connection; resolves when the first screen can show. */
  async start(): Promise<void> {
    const { listen } = this.deps;
    this.cleanups.push(this.account.attach());
    this.cleanups.push(listen("vpn-stopped", () => this.controller.onVpnStopped()));
    // Sent by the backend after "vpn-stopped" when nobody asked for the stop.
    this.cleanups.push(listen("vpn-dropped", () => this.reconnector.onDrop()));
    this.cleanups.push(
      listen<boolean>("main-window-visible", (visible) => {
        const was = this.state.windowVisible;
        this.store.set({ windowVisible: visible === true });
        if (!was && visible === true) this.windowCameBack();
      }),
    );
    this.cleanups.push(listen("main-window-focused", () => this.windowCameBack()));
    this.watchDocument();
    this.cleanups.push(this.live.start());
    this.cleanups.push(this.tray.start());
    this.cleanups.push(this.network.start());
    this.cleanups.push(listen("tray-connect", () => this.connectFromTray()));
    this.cleanups.push(listen("tray-disconnect", () => this.disconnectFromTray()));
    this.cleanups.push(listen<RemoteRequest>("remote-command", (req) => void this.runRemote(req)));
    // The regions for the shell's completion of `kivo-desktop --connect REGION`, kept by the backend.
    let cachedNodes: AppState["nodes"] | null = null;
    this.cleanups.push(
      this.store.subscribe(() => {
        const nodes = this.state.nodes;
        if (nodes === cachedNodes || nodes.length === 0) return;
        cachedNodes = nodes;
        const regions = nodes.filter((n) => /^[A-Za-z0-9_-]{1,32}$/.test(n.region)).map((n) => ({ code: n.region, name: n.name }));
        void this.deps.invoke("cache_regions", { regions }).catch(() => undefined);
      }),
    );
    // Commands that came before this page listened: a start by `kivo-desktop --connect`.
    void this.deps
      .invoke<RemoteRequest[]>("remote_commands_pending")
      .then((list) => (Array.isArray(list) ? list.forEach((req) => void this.runRemote(req)) : undefined))
      .catch(() => undefined);
    this.cleanups.push(listen("sign-in-browser-not-opened", (p) => this.account.onSignInBrowserNotOpened(p)));
    this.cleanups.push(this.store.subscribe(() => this.followSignIn()));
    this.cleanups.push(this.store.subscribe(() => this.connectOnStartWhenReady()));
    void this.loadStartAtLogin();

    try {
      const platform = this.controller.detectPlatform();
      await this.controller.restoreAtStartup();
      await platform;
    } finally {
      this.connectOnStartPending = this.state.connectOnStart && this.state.conn === "disconnected";
      this.store.set({ started: true });
    }
  }

  /** With "Connect on start": the first moment this run is signed in, the helper answers and
   * nothing else runs, the last region and mode are connected. A connection the user made or
   * ended first settles it. */
  private connectOnStartWhenReady(): void {
    if (!this.connectOnStartPending) return;
    const s = this.state;
    if (s.conn !== "disconnected") {
      this.connectOnStartPending = false;
      return;
    }
    if (s.email === null || s.busy || s.reconnect !== null || !canConnect(s)) return;
    this.connectOnStartPending = false;
    this.deps.log.info(`Connect on start: connecting to ${s.region} (${s.routeMode})`);
    void this.controller.connect();
  }

  dispose(): void {
    for (const cleanup of this.cleanups.splice(0)) cleanup();
  }

  private watchDocument(): void {
    const win = this.deps.window;
    if (!win) return;
    const doc = win.document;
    let blurred = false;
    const onVisibility = () => {
      const visible = doc.visibilityState !== "hidden";
      const was = this.state.documentVisible;
      this.store.set({ documentVisible: visible });
      if (visible && !was) this.windowCameBack();
    };
    const onBlur = () => {
      blurred = true;
    };
    const onFocus = () => {
      if (!blurred) return;
      blurred = false;
      this.windowCameBack();
    };
    // The window quits on Ctrl+Q itself; where the web view keeps the key from it, it comes here.
    // The letter as the layout gives it, or the Q key's place where the layout has no Latin letters.
    const onKey = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.altKey || e.metaKey || e.shiftKey || e.repeat) return;
      if (e.key.toLowerCase() !== "q" && !(e.code === "KeyQ" && !/^[a-z]$/i.test(e.key))) return;
      e.preventDefault();
      void this.quit();
    };
    this.store.set({ documentVisible: doc.visibilityState !== "hidden" });
    doc.addEventListener("visibilitychange", onVisibility);
    win.addEventListener("blur", onBlur);
    win.addEventListener("focus", onFocus);
    doc.addEventListener("keydown", onKey);
    this.cleanups.push(() => {
      doc.removeEventListener("visibilitychange", onVisibility);
      win.removeEventListener("blur", onBlur);
      win.removeEventListener("focus", onFocus);
      doc.removeEventListener("keydown", onKey);
    });
  }

  /** The tray's Connect: the last region and mode, as Home's button would; the window stays as it is. */
  private connectFromTray(): void {
    const s = this.state;
    if (s.conn !== "disconnected" || !trayReport(s, false).canConnect) return;
    void this.controller.connect();
  }

  private disconnectFromTray(): void {
    const s = this.state;
    // Connected, or between the tries after a drop (the tray offers Disconnect for both, as Home does).
    if ((s.conn !== "connected" && s.reconnect === null) || s.busy) return;
    void this.controller.disconnect();
  }

  /** Whether Kivo starts at login; the autostart entry itself is the record. */
  private async loadStartAtLogin(): Promise<void> {
    try {
      const answer = await this.deps.invoke<boolean>("get_start_at_login");
      this.store.set({ startAtLogin: answer === true });
    } catch {
      this.store.set({ startAtLogin: null });
    }
  }

  /** After a visit to the web site the profile is fetched again, so a purchase unlocks Connect. */
  private windowCameBack(): void {
    const s = this.state;
    if (!s.awaitingWebsiteReturn || s.email === null) return;
    this.store.set({ awaitingWebsiteReturn: false });
    void this.account.loadProfile();
  }

  /** Whenever a user becomes signed in, the country is detected for the Settings screen. */
  private followSignIn(): void {
    const email = this.state.email;
    // Tries after a drop belong to the sign-in they started under.
    if (email === null && this.state.reconnect !== null) this.reconnector.cancel();
    if (email === this.detectedFor) return;
    this.detectedFor = email;
    if (email === null) {
      this.store.set({ detectedCountry: null });
      return;
    }
    this.store.set({ detectedCountry: null });
    void this.deps
      .invoke<string | null>("detect_country_iso")
      .catch(() => null)
      .then((country) => {
        if (this.detectedFor !== email) return;
        this.store.set({ detectedCountry: typeof country === "string" && country !== "" ? country : null });
      });
  }

  /** Quits Kivo the way the tray's Quit does: the tunnel ends, DNS is given back, the program exits. */
  async quit(): Promise<void> {
    this.deps.log.info("Quitting");
    try {
      await this.deps.invoke("quit_app");
    } catch (error) {
      this.controller.reportError(error);
    }
  }

  // --- screen actions ---

  setView(view: ActiveView): void {
    const s = this.state;
    if (s.activeView === view) return;
    this.store.set({ activeView: view });
    if (view === "home" || view === "settings") {
      if (s.platform === "macos" || s.platform === "linux") void this.controller.refreshHelperStatus();
    }
    if (view === "settings" && s.email !== null) void this.account.loadProfile();
  }

  /** Settings, opened at the kill switch (its section unfolded). */
  showKillSwitchSetting(): void {
    this.store.set({ settingsFocus: "kill-switch" });
    this.setView("settings");
  }

  /** Settings has opened at its focus; the next visit opens as usual. */
  settingsFocused(): void {
    if (this.state.settingsFocus !== null) this.store.set({ settingsFocus: null });
  }

  /** The screen the signed-in frame opens with also counts as opened. */
  frameShown(): void {
    const s = this.state;
    if (s.platform === "macos" || s.platform === "linux") void this.controller.refreshHelperStatus();
    if (s.activeView === "settings" && s.email !== null) void this.account.loadProfile();
  }

  chooseRegion(region: string): void {
    const s = this.state;
    if (s.conn === "connected" || s.busy) return;
    this.store.set({ region });
    this.deps.settings.setRegion(region);
  }

  chooseRouteMode(mode: RouteMode): void {
    this.store.set({ routeMode: mode });
    this.deps.settings.setRouteMode(mode);
  }

  chooseSmartLocale(locale: string): void {
    this.store.set({ smartLocale: locale });
    this.deps.settings.setSmartLocale(locale);
  }

  chooseLogLevel(level: LogLevel): void {
    this.store.set({ logLevel: level });
    this.deps.settings.setLogLevel(level);
  }

  setCrashReporting(enabled: boolean): void {
    this.store.set({ crashReportingEnabled: enabled });
    this.deps.settings.setCrashReportingEnabled(enabled);
  }

  /** Applies at the next connect; turned off while not connected, a block left by a drop ends. */
  setKillSwitch(enabled: boolean): void {
    this.store.set({ killSwitch: enabled });
    this.deps.settings.setKillSwitch(enabled);
    if (!enabled && this.state.conn === "disconnected" && !this.state.busy) void this.controller.stopQuietly();
  }

  setKillSwitchAllowLan(enabled: boolean): void {
    this.store.set({ killSwitchAllowLan: enabled });
    this.deps.settings.setKillSwitchAllowLan(enabled);
  }

  setReconnectOnDrop(enabled: boolean): void {
    this.store.set({ reconnectOnDrop: enabled });
    this.deps.settings.setReconnectOnDrop(enabled);
    if (!enabled) this.reconnector.cancel();
  }

  setConnectOnStart(enabled: boolean): void {
    this.store.set({ connectOnStart: enabled });
    this.deps.settings.setConnectOnStart(enabled);
  }

  /** Writes or removes the login autostart entry; the switch shows what the backend then reports. */
  async setStartAtLogin(enabled: boolean): Promise<void> {
    try {
      await this.deps.invoke("set_start_at_login", { enabled });
      this.deps.log.info(enabled ? "Kivo starts at login" : "Kivo no longer starts at login");
    } catch (error) {
      this.controller.reportError(error);
    }
    await this.loadStartAtLogin();
  }

  setForm(patch: Partial<Pick<AppState, "formEmail" | "formPassword">>): void {
    this.store.set(patch);
  }
}
