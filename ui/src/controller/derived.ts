// Values derived from the main view's state: whether Connect may run and what it waits for.
import { statusLabel } from "../app/describe";
import type { AppState, ConnectionState } from "../app/state";

type Inputs = Pick<
  AppState,
  "platform" | "helperStatus" | "email" | "userProfile" | "region" | "presets" | "conn" | "session" | "routeMode" | "smartLocale"
>;

export function helperNeeded(s: Pick<AppState, "platform">): boolean {
  return s.platform === "macos" || s.platform === "linux";
}

export function helperReady(s: Pick<AppState, "platform" | "helperStatus">): boolean {
  return !helperNeeded(s) || (s.helperStatus?.reachable === true && s.helperStatus.refused === undefined);
}

export function planUnpaid(s: Pick<AppState, "email" | "userProfile">): boolean {
  return s.email !== null && s.userProfile?.paymentCompleted === false;
}

export function canConnect(s: Inputs): boolean {
  return s.region !== "" && s.presets !== null && helperReady(s) && !(planUnpaid(s) && s.conn !== "connected");
}

export function helperMissing(s: Pick<AppState, "platform" | "helperStatus">): boolean {
  return helperNeeded(s) && !helperReady(s);
}

export function reconnectRequired(s: Pick<AppState, "conn" | "session" | "routeMode" | "smartLocale">): boolean {
  if (s.conn !== "connected" || !s.session) return false;
  if (s.routeMode !== s.session.routeMode) return true;
  return s.routeMode === "smart" && s.smartLocale !== s.session.smartLocalePreference;
}

// The helper's answer to a start whose kill switch it could not set up; it started nothing. The
// backend may append ": " and the core's log tail.
const KILL_SWITCH_REFUSAL = /^Kill switch could not be set up: [\s\S]*; not connected(?::|$)/;

export function isKillSwitchRefusal(message: string): boolean {
  return KILL_SWITCH_REFUSAL.test(message);
}

/** Whether Home offers one connect without the kill switch: the last connect failed closed for it,
 * its message still shows, and the switch, region and mode are as they were. */
export function killSwitchOffer(s: Pick<AppState, "killSwitchRefused" | "killSwitch" | "conn" | "error" | "region" | "routeMode">): boolean {
  const r = s.killSwitchRefused;
  return (
    r !== null &&
    s.killSwitch &&
    s.conn === "disconnected" &&
    s.error !== null &&
    isKillSwitchRefusal(s.error) &&
    r.region === s.region &&
    r.routeMode === s.routeMode
  );
}

/** Home's connection card: the state beside the one button, both from the connection alone, so
 * that the button never names a state the connection is not in (a sign-in or a stop under way
 * only greys it). */
export interface ConnectCardView {
  status: string;
  dot: ConnectionState;
  action: "connect" | "disconnect";
  label: "Connect" | "Connecting…" | "Disconnect";
  disabled: boolean;
}

export function connectCardView(s: Inputs & Pick<AppState, "busy">): ConnectCardView {
  const status = statusLabel(s.conn);
  if (s.conn === "connected") return { status, dot: "connected", action: "disconnect", label: "Disconnect", disabled: s.busy };
  if (s.conn === "connecting") return { status, dot: "connecting", action: "connect", label: "Connecting…", disabled: true };
  return { status, dot: "disconnected", action: "connect", label: "Connect", disabled: s.busy || !canConnect(s) };
}
