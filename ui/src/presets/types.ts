// Shapes of the routing preset data as loaded from "/route-preset".

/** A sing-box rule-set definition as it stands in "rule-sets.json" (or a localised copy). */
export type RuleSetDef = Record<string, unknown> & { tag?: string; type?: string };

/** One Smart profile as stored in "locales.json"; every field may be missing there. */
export interface ProfileData {
  label?: string;
  tld_suffixes?: string[];
  domain_lists_direct?: string[];
  rule_sets?: string[];
  dns_direct?: string;
}

export interface SelectiveProxy {
  domain_lists: string[];
  rule_sets: string[];
}

/** The five domain lists the loader knows. */
export const DOMAIN_LIST_NAMES = ["ai-dev", "apple", "google", "meta", "linkedin"] as const;
export type DomainListName = (typeof DOMAIN_LIST_NAMES)[number];

export interface RoutePresets {
  default_locale: string;
  auto_map: Record<string, string>;
  smart_direct_domain_lists: string[];
  intl_proxy_dns_domain_lists: string[];
  smart_force_proxy_domain_lists: string[];
  selective_proxy: SelectiveProxy;
  profiles: Record<string, ProfileData>;
  domainLists: Record<string, string[]>;
  ruleSetDefs: Record<string, RuleSetDef>;
}

/** A resolved Smart profile. */
export interface LocaleProfile {
  id: string;
  label: string;
  tld_suffixes: string[];
  domain_lists_direct: string[];
  rule_sets: string[];
  dns_direct: string;
}
