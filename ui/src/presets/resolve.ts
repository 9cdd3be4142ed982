// Which Smart profile applies: from the stored preference or the detected country.
import type { LocaleProfile, RoutePresets } from "./types";

const hasOwn = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

export function resolveLocaleId(
  preference: string | null | undefined,
  countryIso: string | null | undefined,
  presets: RoutePresets,
): string {
  const pref = preference ?? "";
  if (pref !== "auto" && pref.trim() !== "") {
    return hasOwn(presets.profiles, pref) ? pref : presets.default_locale;
  }
  const code = (countryIso ?? "").trim().toUpperCase();
  if (code === "") return presets.default_locale;
  return hasOwn(presets.auto_map, code) ? presets.auto_map[code] : presets.default_locale;
}

export function resolveProfile(presets: RoutePresets, id: string): LocaleProfile {
  const found = hasOwn(presets.profiles, id)
    ? presets.profiles[id]
    : hasOwn(presets.profiles, presets.default_locale)
      ? presets.profiles[presets.default_locale]
      : undefined;
  if (!found) {
    return { id: "standard", label: "Standard", tld_suffixes: [], domain_lists_direct: [], rule_sets: [], dns_direct: "1.1.1.1" };
  }
  return {
    id,
    label: found.label ?? id,
    tld_suffixes: found.tld_suffixes ?? [],
    domain_lists_direct: found.domain_lists_direct ?? [],
    rule_sets: found.rule_sets ?? [],
    dns_direct: found.dns_direct ?? "1.1.1.1",
  };
}

/** A profile that keeps mainland-China sites direct; the builder and the summaries treat it specially. */
export function isChinaProfile(profile: Pick<LocaleProfile, "rule_sets">): boolean {
  return profile.rule_sets.includes("geosite-cn") || profile.rule_sets.includes("geoip-cn");
}
