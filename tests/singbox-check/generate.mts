// Writes one sing-box configuration per case of the matrix below, made by the interface's
// builder from the shipped presets, into the folder given as the only argument.
// Run from ui/: npx tsx ../tests/singbox-check/generate.mts OUT_DIR
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { SING_BOX_ROUTING_MARK, buildSingBoxConfig, type VpnConfig } from "../../ui/src/config";
import { loadRoutePresets, type PresetFetch } from "../../ui/src/presets";

const presetDir = fileURLToPath(new URL("../../ui/route-preset", import.meta.url));
const out = resolve(process.argv[2] ?? "");
if (!process.argv[2]) {
  console.error("usage: generate.mts OUT_DIR");
  process.exit(2);
}
mkdirSync(join(out, "rule-sets"), { recursive: true });

// The presets are read from disk the way the interface fetches them from its origin.
const readPreset: PresetFetch = async (url) => {
  const path = join(presetDir, url.replace(/^\/route-preset\//, "").replace(/\?.*$/, ""));
  return { ok: true, status: 200, text: async () => readFileSync(path, "utf8") };
};
const presets = await loadRoutePresets("/route-preset", readPreset);

// The local copies as the backend makes them: "<tag>.srs" in a folder of the data directory.
const localPaths: Record<string, string> = {};
for (const [tag, def] of Object.entries(presets.ruleSetDefs)) {
  const file = String(def.url ?? "").split("/").pop() ?? "";
  const dest = join(out, "rule-sets", `${tag}.srs`);
  copyFileSync(join(presetDir, "rule-sets", file), dest);
  localPaths[tag] = dest;
}

const key = (byte: number) => Buffer.alloc(16, byte).toString("base64");
const vpn = (dns: string[], method = "2022-blake3-aes-128-gcm", serverPassword = key(1), userPassword = key(2)): VpnConfig => ({
  name: "Test region",
  shadowsocks: { server: "203.0.113.10", port: 8388, method, serverPassword, userPassword },
  wireguard: { dns },
});

interface Case {
  name: string;
  routeMode: string;
  locale: string;
  local: boolean;
  config?: VpnConfig;
  secret?: string;
  logLevel?: string;
  routingMark?: number;
}

const cases: Case[] = [];
for (const routeMode of ["global", "smart", "selective"])
  for (const locale of ["standard", "cn", "gb"])
    for (const local of [false, true]) cases.push({ name: `${routeMode}-${locale}-${local ? "local" : "remote"}`, routeMode, locale, local });

// Every upstream form the builder turns into the tunnelled resolver, and the optional parts.
const upstreams: Record<string, string> = {
  "udp-scheme": "udp://9.9.9.9",
  "host-port": "9.9.9.9:5353",
  tls: "tls://1.1.1.1",
  https: "https://1.1.1.1/dns-query",
  tcp: "tcp://8.8.8.8:53",
};
for (const [name, dns] of Object.entries(upstreams))
  cases.push({ name: `upstream-${name}`, routeMode: "smart", locale: "standard", local: true, config: vpn([dns]) });
cases.push({ name: "no-clash-secret", routeMode: "global", locale: "standard", local: false, secret: "" });
cases.push({ name: "linux-routing-mark", routeMode: "selective", locale: "standard", local: true, routingMark: SING_BOX_ROUTING_MARK });
cases.push({ name: "debug-log-aes-gcm", routeMode: "smart", locale: "de", local: true, logLevel: "debug", config: vpn([], "aes-256-gcm", "server-key", "user-key") });

for (const c of cases) {
  const text = buildSingBoxConfig({
    config: c.config ?? vpn(["10.64.0.1"]),
    routeMode: c.routeMode,
    smartLocaleId: c.locale,
    preset: presets,
    localRuleSetPaths: c.local ? localPaths : {},
    clashApiSecret: c.secret ?? "0123456789abcdef0123456789abcdef",
    logLevel: c.logLevel ?? "warn",
    routingMark: c.routingMark ?? null,
  });
  writeFileSync(join(out, `${c.name}.json`), text);
}
console.log(`wrote ${cases.length} configurations to ${out}`);
