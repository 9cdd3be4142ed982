// Domain-suffix sets and rule-set selections derived from the presets.
import { isChinaProfile } from "./resolve";
import type { LocaleProfile, RoutePresets, RuleSetDef } from "./types";

const hasOwn = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

function unique<T>(items: Iterable<T>): T[] {
  return [...new Set(items)];
}

export function expandDomainLists(names: readonly string[], domainLists: Record<string, string[]>): string[] {
  const out: string[] = [];
  for (const name of names) if (hasOwn(domainLists, name)) out.push(...domainLists[name]);
  return unique(out);
}

export function smartDirectDomains(profile: LocaleProfile, presets: RoutePresets): string[] {
  const shared = isChinaProfile(profile) ? [] : presets.smart_direct_domain_lists;
  return expandDomainLists(unique([...shared, ...profile.domain_lists_direct]), presets.domainLists);
}

export function intlProxyDnsDomains(presets: RoutePresets): string[] {
  return expandDomainLists(presets.intl_proxy_dns_domain_lists, presets.domainLists);
}

export function smartForceProxyDomains(presets: RoutePresets): string[] {
  return expandDomainLists(presets.smart_force_proxy_domain_lists, presets.domainLists);
}

export function selectiveProxyDomains(presets: RoutePresets): string[] {
  return expandDomainLists(presets.selective_proxy.domain_lists, presets.domainLists);
}

export interface PickedRuleSets {
  tags: string[];
  defs: RuleSetDef[];
}

/**
 * Keeps, in order, the tags that have a definition (others are dropped silently). A tag named
 * twice is kept once: sing-box refuses two rule sets with one tag.
 */
export function pickRuleSets(tags: readonly string[], ruleSetDefs: Record<string, RuleSetDef>): PickedRuleSets {
  const kept = unique(tags).filter((tag) => hasOwn(ruleSetDefs, tag));
  return { tags: kept, defs: kept.map((tag) => JSON.parse(JSON.stringify(ruleSetDefs[tag])) as RuleSetDef) };
}

const LABELS: Record<string, string> = {
  google: "Google",
  meta: "Meta",
  linkedin: "LinkedIn",
  apple: "Apple",
  "ai-dev": "AI and developer sites",
};

export function domainListLabel(name: string): string {
  return hasOwn(LABELS, name) ? LABELS[name] : name;
}
