// Everything the main view holds in memory: connection, account, settings, live figures, screen.
import type { NodeInfo, Profile } from "../api";
import type { RoutePresets } from "../presets";
import type { LogLevel, RouteMode, VpnSession } from "../state";
import type { TrafficSample, TrafficTotals } from "../controller/trafficHistory";

export type ConnectionState = "disconnected" | "connecting" | "connected";
export type AuthMode = "login" | "register" | "pending";
export type ActiveView = "home" | "settings" | "logs";

export interface HelperStatus {
  installed: boolean;
  reachable: boolean;
  pid: number | null;
  /** Why the running helper will not serve this user, with the fix; absent when it will. */
  refused?: string;
}

export interface BrowserFailure {
  message: string;
  url: string;
}

/** Trying again after a drop: the try under way (`nextAt` null) or the next one's time. */
export interface ReconnectState {
  attempt: number;
  nextAt: number | null;
}

/** The choices of a connect the helper refused because its kill switch could not be set up. */
export interface KillSwitchRefusal {
  region: string;
  routeMode: RouteMode;
}

/** `vpn_dns_status`'s answer: the system DNS override as the backend finds it. */
export interface DnsStatus {
  state: "set" | "pending" | "unset" | "failed";
  reason: string | null;
}

/** `vpn_dns_check`'s answer: whether a fresh name asked through the system resolver reached the tunnel's DNS. */
export interface DnsCheck {
  through_tunnel: boolean;
  reason: string | null;
}

/** `vpn_kill_switch_status`'s answer: "blocking" is on while no tunnel runs. */
export interface KillSwitchStatus {
  state: "off" | "on" | "blocking" | "failed";
  reason: string | null;
}

/** An upstream resolver that did not answer the last health check. */
export interface DnsHealthFailure {
  /** Its tag in the configuration ("dns-direct", "dns-proxy"). */
  server: string;
  upstream: string;
  reason: string | null;
}

/** The last health check of the resolvers the configuration sends names to. */
export interface DnsHealth {
  failures: DnsHealthFailure[];
}

export const HELPER_UNKNOWN: HelperStatus = { installed: false, reachable: false, pid: null };

export interface AppState {
  // connection
  conn: ConnectionState;
  busy: boolean;
  error: string | null;
  session: VpnSession | null;
  presets: RoutePresets | null;
  nodes: NodeInfo[];
  region: string;
  routeMode: RouteMode;
  smartLocale: string;
  logLevel: LogLevel;
  crashReportingEnabled: boolean;
  killSwitch: boolean;
  killSwitchAllowLan: boolean;
  reconnectOnDrop: boolean;
  connectOnStart: boolean;
  /** Whether the login autostart entry exists; null until known, or where there is none. */
  startAtLogin: boolean | null;
  reconnect: ReconnectState | null;
  /** The last connect failed closed for the kill switch; Home offers one connect without it. */
  killSwitchRefused: KillSwitchRefusal | null;
  platform: string;
  helperStatus: HelperStatus | null;
  helperBusy: boolean;
  detectedCountry: string | null;
  // live figures
  receivedBytesPerSec: number;
  sentBytesPerSec: number;
  /** The readings of the last minute while shown, oldest first. */
  trafficHistory: TrafficSample[];
  /** Bytes moved by this session, when sing-box reports them. */
  trafficTotals: TrafficTotals | null;
  clock: number;
  exitIp: string | null;
  exitIpLoading: boolean;
  // the Network card's facts, kept between visits to Home
  dnsStatus: DnsStatus | null;
  dnsCheck: DnsCheck | null;
  dnsHealth: DnsHealth | null;
  /** Asked while the kill switch setting is on (Linux). */
  killSwitchStatus: KillSwitchStatus | null;
  /** From "main-window-visible"; the document's own visibility is read separately. */
  windowVisible: boolean;
  documentVisible: boolean;
  // account
  email: string | null;
  authMode: AuthMode;
  formEmail: string;
  formPassword: string;
  status: string | null;
  showResend: boolean;
  userProfile: Profile | null;
  profileLoading: boolean;
  profileError: string | null;
  portalBusy: boolean;
  awaitingWebsiteReturn: boolean;
  /** A web page the default browser could not be given: the reason and the address to open by hand. */
  browserFailure: BrowserFailure | null;
  // screens
  activeView: ActiveView;
  /** What Settings opens at when shown next (once). */
  settingsFocus: "kill-switch" | null;
  /** The start-up restoration has finished (the first screen shows only then). */
  started: boolean;
}

export interface InitialSettings {
  region: string | null;
  routeMode: RouteMode;
  smartLocale: string;
  logLevel: LogLevel;
  crashReportingEnabled: boolean;
  /** Off when not given. */
  killSwitch?: boolean;
  killSwitchAllowLan?: boolean;
  /** On when not given, as stored settings read. */
  reconnectOnDrop?: boolean;
  connectOnStart?: boolean;
}

export function initialState(settings: InitialSettings, now: number): AppState {
  return {
    conn: "disconnected",
    busy: false,
    error: null,
    session: null,
    presets: null,
    nodes: [],
    region: settings.region ?? "",
    routeMode: settings.routeMode,
    smartLocale: settings.smartLocale,
    logLevel: settings.logLevel,
    crashReportingEnabled: settings.crashReportingEnabled,
    killSwitch: settings.killSwitch ?? false,
    killSwitchAllowLan: settings.killSwitchAllowLan ?? false,
    reconnectOnDrop: settings.reconnectOnDrop ?? true,
    connectOnStart: settings.connectOnStart ?? false,
    startAtLogin: null,
    reconnect: null,
    killSwitchRefused: null,
    platform: "unknown",
    helperStatus: null,
    helperBusy: false,
    detectedCountry: null,
    receivedBytesPerSec: 0,
    sentBytesPerSec: 0,
    trafficHistory: [],
    trafficTotals: null,
    clock: now,
    exitIp: null,
    exitIpLoading: false,
    dnsStatus: null,
    dnsCheck: null,
    dnsHealth: null,
    killSwitchStatus: null,
    windowVisible: true,
    documentVisible: true,
    email: null,
    authMode: "login",
    formEmail: "",
    formPassword: "",
    status: null,
    showResend: false,
    userProfile: null,
    profileLoading: false,
    profileError: null,
    portalBusy: false,
    awaitingWebsiteReturn: false,
    browserFailure: null,
    activeView: "home",
    settingsFocus: null,
    started: false,
  };
}
