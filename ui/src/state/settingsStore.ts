// The user's choices: region, routing, logging, crash reports, the kill switch, what happens at
// start and after a drop.
import type { RouteMode } from "../config/types";
import { KEYS } from "./keys";
import { LocalValues } from "./local";

export type { RouteMode };
export type LogLevel = "debug" | "info" | "warn";

const ROUTE_MODES: readonly string[] = ["global", "smart", "selective"];
const LOG_LEVELS: readonly string[] = ["debug", "info", "warn"];

export class SettingsStore {
  private readonly local: LocalValues;

  constructor(storage?: Storage) {
    this.local = new LocalValues(storage);
  }

  getRegion(): string | null {
    return this.local.get(KEYS.region);
  }

  setRegion(region: string): void {
    this.local.set(KEYS.region, region);
  }

  getRouteMode(): RouteMode {
    const v = this.local.get(KEYS.routeMode);
    return v !== null && ROUTE_MODES.includes(v) ? (v as RouteMode) : "global";
  }

  setRouteMode(mode: RouteMode): void {
    this.local.set(KEYS.routeMode, mode);
  }

  /** "auto" or a profile id, not validated here: locale resolution falls back to the default. */
  getSmartLocale(): string {
    return this.local.get(KEYS.smartLocale) ?? "auto";
  }

  setSmartLocale(locale: string): void {
    this.local.set(KEYS.smartLocale, locale);
  }

  getLogLevel(): LogLevel {
    const v = this.local.get(KEYS.logLevel);
    return v !== null && LOG_LEVELS.includes(v) ? (v as LogLevel) : "warn";
  }

  setLogLevel(level: LogLevel): void {
    this.local.set(KEYS.logLevel, level);
  }

  getCrashReportingEnabled(): boolean {
    return this.local.getFlag(KEYS.crashReportingEnabled, false);
  }

  setCrashReportingEnabled(enabled: boolean): void {
    this.local.setFlag(KEYS.crashReportingEnabled, enabled);
  }

  /** Block traffic when the VPN is down unexpectedly (Linux); off unless chosen. */
  getKillSwitch(): boolean {
    return this.local.getFlag(KEYS.killSwitch, false);
  }

  setKillSwitch(enabled: boolean): void {
    this.local.setFlag(KEYS.killSwitch, enabled);
  }

  /** With the kill switch, the local network stays reachable; off unless chosen. */
  getKillSwitchAllowLan(): boolean {
    return this.local.getFlag(KEYS.killSwitchAllowLan, false);
  }

  setKillSwitchAllowLan(enabled: boolean): void {
    this.local.setFlag(KEYS.killSwitchAllowLan, enabled);
  }

  /** On unless turned off: a drop is tried again. */
  getReconnectOnDrop(): boolean {
    return this.local.getFlag(KEYS.reconnectOnDrop, true);
  }

  setReconnectOnDrop(enabled: boolean): void {
    this.local.setFlag(KEYS.reconnectOnDrop, enabled);
  }

  getConnectOnStart(): boolean {
    return this.local.getFlag(KEYS.connectOnStart, false);
  }

  setConnectOnStart(enabled: boolean): void {
    this.local.setFlag(KEYS.connectOnStart, enabled);
  }
}
