// Texts the screens compute from the state: status, routing summaries, plan and region lines.
import type { NodeInfo, Profile } from "../api";
import { domainListLabel, isChinaProfile, resolveLocaleId, resolveProfile, type LocaleProfile, type RoutePresets } from "../presets";
import type { AppState, ConnectionState, ReconnectState } from "./state";

export function statusLabel(conn: ConnectionState): string {
  if (conn === "connected") return "Connected";
  if (conn === "connecting") return "Connecting…";
  return "Not connected";
}

/** What a screen reader is told of the connection: only its state, so that it changes (and is
 * read out) when the state does, never at a poll. */
export function connectionAnnouncement(s: Pick<AppState, "conn" | "reconnect" | "session">): string {
  if (s.reconnect !== null && s.conn !== "connected") return "Reconnecting…";
  if (s.conn === "connected") return s.session?.regionName ? `Connected to ${s.session.regionName}` : "Connected";
  return statusLabel(s.conn);
}

const timeOfDay = (at: number) => new Date(at).toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit", second: "2-digit" });

/** The try under way, or when the next one starts: local time to the second, rounded up so that
 * it is never earlier than the try. A time that has passed reads as the try under way. */
export function reconnectLine(reconnect: ReconnectState, now: number): string {
  if (reconnect.nextAt === null || reconnect.nextAt <= now) return `Attempt ${reconnect.attempt} · trying now`;
  return `Attempt ${reconnect.attempt} · next try at ${timeOfDay(Math.ceil(reconnect.nextAt / 1000) * 1000)}`;
}

const dotted = (suffixes: readonly string[]) => suffixes.map((s) => `.${s}`).join(" / ");

export function describeRouteMode(mode: string, suffixes: readonly string[] | null | undefined): string {
  if (mode === "global") return "All traffic uses the VPN (except LAN and the VPN server).";
  if (mode === "selective") return "Only AI and developer sites use the VPN. Everything else stays direct.";
  if (!suffixes || suffixes.length === 0) return "LAN and the VPN server stay direct. Everything else uses the VPN.";
  return `${dotted(suffixes)} sites use direct. Other traffic uses the VPN.`;
}

export interface SmartDescription {
  summary: string;
  details: string[];
}

export function describeSmartRouting(profile: LocaleProfile, presets: RoutePresets, preference: string): SmartDescription {
  const base = describeRouteMode("smart", profile.tld_suffixes);
  const summary = preference === "auto" ? `Auto → ${profile.label} · ${base}` : base;
  const details: string[] = [];
  const china = isChinaProfile(profile);
  if (profile.tld_suffixes.length > 0) details.push(`${dotted(profile.tld_suffixes)} sites stay direct.`);
  if (china) {
    details.push(
      profile.rule_sets.includes("geosite-apple")
        ? "CN sites and China IP ranges stay direct. Apple services stay direct."
        : "CN sites and China IP ranges stay direct.",
    );
  }
  for (const name of presets.smart_force_proxy_domain_lists) details.push(`${domainListLabel(name)} always uses the VPN.`);
  if (!china) for (const name of presets.smart_direct_domain_lists) details.push(`${domainListLabel(name)} stays direct.`);
  if (details.length === 0) details.push("LAN and the VPN server stay direct. Everything else uses the VPN.");
  return { summary, details: details.slice(0, 3) };
}

/** The profile the current settings resolve to, with the country detected for this user. */
export function resolvedProfile(s: Pick<AppState, "presets" | "smartLocale" | "detectedCountry">): LocaleProfile | null {
  if (!s.presets) return null;
  return resolveProfile(s.presets, resolveLocaleId(s.smartLocale, s.detectedCountry, s.presets));
}

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function accessDate(accessUntil: string): string {
  const date = new Date(accessUntil);
  if (Number.isNaN(date.getTime())) return accessUntil.slice(0, 10);
  return `${MONTHS[date.getUTCMonth()]} ${date.getUTCDate()}, ${date.getUTCFullYear()}`;
}

export function planName(planId: string): string {
  const lower = planId.toLowerCase();
  if (lower === "starter") return "Starter";
  if (lower === "pro") return "Pro";
  return planId.charAt(0).toUpperCase() + planId.slice(1);
}

export function planLine(profile: Profile): string {
  const planId = typeof profile.planId === "string" ? profile.planId : "";
  if (planId === "") return "No paid plan";
  const plan = planName(planId);
  const until = typeof profile.accessUntil === "string" && profile.accessUntil !== "" ? profile.accessUntil : null;
  if (profile.paymentCompleted === true && until) return `${plan} · Access until ${accessDate(until)}`;
  if (profile.paymentCompleted === true) return `${plan} · Active`;
  return `${plan} · Expired`;
}

export function devicesLine(profile: Profile): string | null {
  const n = profile.maxDevices;
  return typeof n === "number" && n > 0 ? `Up to ${n} devices` : null;
}

export function regionDisplay(code: string, nodes: readonly NodeInfo[]): string {
  const node = nodes.find((n) => n.region === code);
  return node ? `${node.name} (${code})` : code;
}

export function capitalise(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}
