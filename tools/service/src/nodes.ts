// The exit regions the stand-in offers. Every region's configuration points at the one
// Shadowsocks server of the settings; only the names differ.
export interface ExitNode {
  region: string;
  name: string;
  country: string;
  city: string;
}

export const NODES: readonly ExitNode[] = [
  { region: "us", name: "United States", country: "US", city: "New York" },
  { region: "ca", name: "Canada", country: "CA", city: "Toronto" },
  { region: "br", name: "Brazil", country: "BR", city: "São Paulo" },
  { region: "gb", name: "United Kingdom", country: "GB", city: "London" },
  { region: "de", name: "Germany", country: "DE", city: "Frankfurt" },
  { region: "nl", name: "Netherlands", country: "NL", city: "Amsterdam" },
  { region: "fr", name: "France", country: "FR", city: "Paris" },
  { region: "se", name: "Sweden", country: "SE", city: "Stockholm" },
  { region: "ch", name: "Switzerland", country: "CH", city: "Zurich" },
  { region: "jp", name: "Japan", country: "JP", city: "Tokyo" },
  { region: "kr", name: "South Korea", country: "KR", city: "Seoul" },
  { region: "hk", name: "Hong Kong", country: "HK", city: "Hong Kong" },
  { region: "tw", name: "Taiwan", country: "TW", city: "Taipei" },
  { region: "sg", name: "Singapore", country: "SG", city: "Singapore" },
  { region: "in", name: "India", country: "IN", city: "Mumbai" },
  { region: "au", name: "Australia", country: "AU", city: "Sydney" },
];

export function nodeByRegion(region: string): ExitNode | undefined {
  return NODES.find((n) => n.region === region);
}
