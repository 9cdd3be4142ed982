// The interface's half of a connect, for the real-tunnel test: signs in to the VPN-service
// stand-in with the interface's own API client, registers a device, fetches the region's VPN
// configuration and builds the sing-box configurations of the test's cases with the interface's
// builder. Prints one JSON object {vpnConfig, configs: {case: text}} on standard output.
//
//   tsx make-configs.mts PRESET_DIR RULE_SET_MAP_FILE   (the test runs it bundled by esbuild)
//
// PRESET_DIR holds the test's route presets; RULE_SET_MAP_FILE is what materialize_rule_sets
// answered. The rest comes from the namespace "internet" (KIVO_NET_* variables of
// scripts/netns-internet.sh). The one address the builder fixes itself, the bootstrap resolver,
// is pointed at the test DNS server, so nothing outside the namespaces is ever named.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { ApiClient } from "../../ui/src/api/client";
import { SING_BOX_ROUTING_MARK, buildSingBoxConfig, generateClashApiSecret, type VpnConfig } from "../../ui/src/config";
import { loadRoutePresets, type PresetFetch } from "../../ui/src/presets";

const [presetDir, mapFile] = process.argv.slice(2);
if (!presetDir || !mapFile) {
  console.error("usage: make-configs.mts PRESET_DIR RULE_SET_MAP_FILE");
  process.exit(2);
}
const env = (name: string): string => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

const readPreset: PresetFetch = async (url) => {
  const path = join(presetDir, url.replace(/^\/route-preset\//, "").replace(/\?.*$/, ""));
  return { ok: true, status: 200, text: async () => readFileSync(path, "utf8") };
};
const presets = await loadRoutePresets("/route-preset", readPreset);
const localRuleSetPaths = JSON.parse(readFileSync(mapFile, "utf8")) as Record<string, string>;

const api = new ApiClient(env("KIVO_NET_SERVICE_URL"));
const signIn = await api.login(process.env.KIVO_DEMO_EMAIL ?? "demo@kivo.dev", process.env.KIVO_DEMO_PASSWORD ?? "kivo-demo-123");
api.setSession(signIn.accessToken, signIn.refreshToken);
const device = await api.registerDevice("real-tunnel test", "linux");
const vpnConfig = await api.fetchVpnConfig("us", device.deviceId, device.deviceSecret);

// The second peer speaks a classic AEAD method: the same answer with its server in it.
const libevConfig: VpnConfig = {
  ...vpnConfig,
  name: "shadowsocks-libev",
  shadowsocks: {
    server: env("KIVO_NET_LIBEV_ADDR"),
    port: Number(env("KIVO_NET_LIBEV_PORT")),
    method: env("KIVO_NET_LIBEV_METHOD"),
    serverPassword: env("KIVO_NET_LIBEV_SERVER_PASSWORD"),
    userPassword: env("KIVO_NET_LIBEV_USER_PASSWORD"),
  },
};

const cases: Record<string, { config: VpnConfig; routeMode: string; locale: string }> = {
  global: { config: vpnConfig, routeMode: "global", locale: "standard" },
  "global-libev": { config: libevConfig, routeMode: "global", locale: "standard" },
  smart: { config: vpnConfig, routeMode: "smart", locale: "home" },
  selective: { config: vpnConfig, routeMode: "selective", locale: "standard" },
};

const configs: Record<string, string> = {};
for (const [name, c] of Object.entries(cases)) {
  const text = buildSingBoxConfig({
    config: c.config,
    routeMode: c.routeMode,
    smartLocaleId: c.locale,
    preset: presets,
    localRuleSetPaths,
    clashApiSecret: generateClashApiSecret(),
    logLevel: "info",
    routingMark: SING_BOX_ROUTING_MARK,
  });
  const parsed = JSON.parse(text);
  for (const server of parsed.dns.servers) if (server.tag === "dns-bootstrap") server.server = env("KIVO_NET_DNS_ADDR");
  configs[name] = JSON.stringify(parsed, null, 2);
}

process.stdout.write(JSON.stringify({ vpnConfig, configs }));
