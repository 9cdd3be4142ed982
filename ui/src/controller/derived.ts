// Values derived from the main view's state: whether Connect may run and what it waits for.
import type { AppState } from "../app/state";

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
