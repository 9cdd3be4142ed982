// Settings of the service stand-in: one table, read from the environment and overridden by flags.
import { isIP } from "node:net";
import { fileURLToPath } from "node:url";
import { KEY_BYTES, isSupportedMethod, keyLengthOk } from "./keys.js";

export interface SeedAccount {
  email: string;
  password: string;
}

export interface Settings {
  port: number;
  dataFile: string;
  demo: SeedAccount;
  unpaid: SeedAccount;
  unverified: SeedAccount;
  /** null: generated once and kept in the data file, so tokens survive restarts. */
  tokenSecret: string | null;
  tokenTtlSeconds: number;
  refreshTtlSeconds: number;
  provisionCount: number;
  provisionRetryMs: number;
  shadowsocks: {
    host: string;
    port: number;
    method: string;
    /** null: the development key derived from the method. */
    serverKey: string | null;
  };
  vpnDns: string[];
  /** null: the stand-in's own page at /dev/billing-portal. */
  portalUrl: string | null;
}

export class SettingsError extends Error {}

type Apply = (s: Settings, raw: string, name: string) => void;

interface SettingDef {
  env: string;
  flag: string;
  defaultText: string;
  help: string;
  apply: Apply;
}

const DEFAULT_DATA_FILE = fileURLToPath(new URL("../../data/service.json", import.meta.url));

function int(min: number, max: number, set: (s: Settings, v: number) => void): Apply {
  return (s, raw, name) => {
    const text = raw.trim();
    const v = /^-?\d+$/.test(text) ? Number(text) : NaN;
    if (!Number.isSafeInteger(v) || v < min || v > max) {
      throw new SettingsError(`${name}: expected a whole number from ${min} to ${max}, got "${raw}"`);
    }
    set(s, v);
  };
}

function email(set: (s: Settings, v: string) => void): Apply {
  return (s, raw, name) => {
    const v = normalizeEmail(raw);
    if (!isValidEmail(v)) throw new SettingsError(`${name}: not an e-mail address: "${raw}"`);
    set(s, v);
  };
}

function password(set: (s: Settings, v: string) => void): Apply {
  return (s, raw, name) => {
    if (raw.length < 8) throw new SettingsError(`${name}: a password needs at least 8 characters`);
    set(s, raw);
  };
}

function text(set: (s: Settings, v: string) => void): Apply {
  return (s, raw, name) => {
    if (raw.trim() === "") throw new SettingsError(`${name}: must not be empty`);
    set(s, raw.trim());
  };
}

const DAY = 24 * 60 * 60;

export const SETTINGS: SettingDef[] = [
  { env: "KIVO_SERVICE_PORT", flag: "--port", defaultText: "8787", help: "TCP port on 127.0.0.1 (0 picks a free one)",
    apply: int(0, 65535, (s, v) => { s.port = v; }) },
  { env: "KIVO_SERVICE_DATA_FILE", flag: "--data-file", defaultText: "tools/service/data/service.json",
    help: "JSON file holding accounts, sessions and devices",
    apply: text((s, v) => { s.dataFile = v; }) },
  { env: "KIVO_SERVICE_DEMO_EMAIL", flag: "--demo-email", defaultText: "demo@kivo.dev",
    help: "demo account: verified, paid plan", apply: email((s, v) => { s.demo.email = v; }) },
  { env: "KIVO_SERVICE_DEMO_PASSWORD", flag: "--demo-password", defaultText: "kivo-demo-123",
    help: "demo account's password", apply: password((s, v) => { s.demo.password = v; }) },
  { env: "KIVO_SERVICE_UNPAID_EMAIL", flag: "--unpaid-email", defaultText: "unpaid@kivo.dev",
    help: "verified account whose plan has expired (402 on vpn config)", apply: email((s, v) => { s.unpaid.email = v; }) },
  { env: "KIVO_SERVICE_UNPAID_PASSWORD", flag: "--unpaid-password", defaultText: "kivo-unpaid-123",
    help: "its password", apply: password((s, v) => { s.unpaid.password = v; }) },
  { env: "KIVO_SERVICE_UNVERIFIED_EMAIL", flag: "--unverified-email", defaultText: "unverified@kivo.dev",
    help: "account whose e-mail is not verified (403 on login)", apply: email((s, v) => { s.unverified.email = v; }) },
  { env: "KIVO_SERVICE_UNVERIFIED_PASSWORD", flag: "--unverified-password", defaultText: "kivo-unverified-123",
    help: "its password", apply: password((s, v) => { s.unverified.password = v; }) },
  { env: "KIVO_SERVICE_TOKEN_SECRET", flag: "--token-secret", defaultText: "generated, kept in the data file",
    help: "HMAC-SHA256 key signing access tokens", apply: text((s, v) => { s.tokenSecret = v; }) },
  { env: "KIVO_SERVICE_TOKEN_TTL_SECONDS", flag: "--token-ttl-seconds", defaultText: "900",
    help: "access token lifetime", apply: int(1, 365 * DAY, (s, v) => { s.tokenTtlSeconds = v; }) },
  { env: "KIVO_SERVICE_REFRESH_TTL_SECONDS", flag: "--refresh-ttl-seconds", defaultText: String(30 * DAY),
    help: "refresh token lifetime", apply: int(1, 10 * 365 * DAY, (s, v) => { s.refreshTtlSeconds = v; }) },
  { env: "KIVO_SERVICE_PROVISION_COUNT", flag: "--provision-count", defaultText: "1",
    help: "vpn config requests answered 202 per device and region before the 200",
    apply: int(0, 1000, (s, v) => { s.provisionCount = v; }) },
  { env: "KIVO_SERVICE_PROVISION_RETRY_MS", flag: "--provision-retry-ms", defaultText: "500",
    help: "retryAfterMs of a 202 answer", apply: int(0, 600_000, (s, v) => { s.provisionRetryMs = v; }) },
  { env: "KIVO_SERVICE_SS_HOST", flag: "--ss-host", defaultText: "127.0.0.1",
    help: "Shadowsocks server address in vpn configs (IPv4)",
    apply: (s, raw, name) => {
      const v = raw.trim();
      if (isIP(v) !== 4) throw new SettingsError(`${name}: expected an IPv4 address, got "${raw}"`);
      s.shadowsocks.host = v;
    } },
  { env: "KIVO_SERVICE_SS_PORT", flag: "--ss-port", defaultText: "8388",
    help: "Shadowsocks server port", apply: int(1, 65535, (s, v) => { s.shadowsocks.port = v; }) },
  { env: "KIVO_SERVICE_SS_METHOD", flag: "--ss-method", defaultText: "2022-blake3-aes-128-gcm",
    help: `Shadowsocks 2022 multi-user method: ${Object.keys(KEY_BYTES).join(" or ")}`,
    apply: (s, raw, name) => {
      const v = raw.trim();
      if (!isSupportedMethod(v)) {
        throw new SettingsError(`${name}: expected ${Object.keys(KEY_BYTES).join(" or ")}, got "${raw}"`);
      }
      s.shadowsocks.method = v;
    } },
  { env: "KIVO_SERVICE_SS_SERVER_KEY", flag: "--ss-server-key", defaultText: "derived development key",
    help: "Shadowsocks server key, base64 of the method's key length",
    apply: text((s, v) => { s.shadowsocks.serverKey = v; }) },
  { env: "KIVO_SERVICE_VPN_DNS", flag: "--vpn-dns", defaultText: "1.1.1.1",
    help: "comma-separated DNS servers in vpn configs (wireguard.dns)",
    apply: (s, raw) => { s.vpnDns = raw.split(",").map((x) => x.trim()).filter((x) => x !== ""); } },
  { env: "KIVO_SERVICE_PORTAL_URL", flag: "--portal-url", defaultText: "http://127.0.0.1:{port}/dev/billing-portal",
    help: "billing portal address handed out by /api/payment/portal",
    apply: (s, raw, name) => {
      const v = raw.trim();
      if (!URL.canParse(v)) throw new SettingsError(`${name}: not an absolute URL: "${raw}"`);
      s.portalUrl = v;
    } },
];

export function defaultSettings(): Settings {
  return {
    port: 8787,
    dataFile: DEFAULT_DATA_FILE,
    demo: { email: "demo@kivo.dev", password: "kivo-demo-123" },
    unpaid: { email: "unpaid@kivo.dev", password: "kivo-unpaid-123" },
    unverified: { email: "unverified@kivo.dev", password: "kivo-unverified-123" },
    tokenSecret: null,
    tokenTtlSeconds: 900,
    refreshTtlSeconds: 30 * DAY,
    provisionCount: 1,
    provisionRetryMs: 500,
    shadowsocks: { host: "127.0.0.1", port: 8388, method: "2022-blake3-aes-128-gcm", serverKey: null },
    vpnDns: ["1.1.1.1"],
    portalUrl: null,
  };
}

/**
 * Reads the settings from `env`, then from `flags` ("--name value" or "--name=value").
 * Unknown flags are an error; `extra` lists flags that the caller handles itself.
 */
export function readSettings(
  env: NodeJS.ProcessEnv,
  flags: string[],
  extra: Set<string> = new Set(),
): { settings: Settings; rest: Array<[string, string]> } {
  const s = defaultSettings();
  for (const def of SETTINGS) {
    const raw = env[def.env];
    if (raw !== undefined && raw !== "") def.apply(s, raw, def.env);
  }
  const rest: Array<[string, string]> = [];
  for (let i = 0; i < flags.length; i++) {
    const arg = flags[i]!;
    const eq = arg.indexOf("=");
    const name = eq > 0 ? arg.slice(0, eq) : arg;
    const def = SETTINGS.find((d) => d.flag === name);
    if (!def && !extra.has(name)) throw new SettingsError(`unknown option: ${name}`);
    let value: string;
    if (eq > 0) {
      value = arg.slice(eq + 1);
    } else {
      if (i + 1 >= flags.length) throw new SettingsError(`${name}: missing value`);
      value = flags[++i]!;
    }
    if (def) def.apply(s, value, name);
    else rest.push([name, value]);
  }
  checkCombined(s);
  return { settings: s, rest };
}

function checkCombined(s: Settings): void {
  const emails = [s.demo.email, s.unpaid.email, s.unverified.email];
  if (new Set(emails).size !== emails.length) {
    throw new SettingsError("the demo, unpaid and unverified accounts need three different e-mail addresses");
  }
  const key = s.shadowsocks.serverKey;
  if (key !== null && !keyLengthOk(s.shadowsocks.method, key)) {
    const bytes = KEY_BYTES[s.shadowsocks.method as keyof typeof KEY_BYTES];
    throw new SettingsError(
      `KIVO_SERVICE_SS_SERVER_KEY: ${s.shadowsocks.method} needs the base64 text of exactly ${bytes} bytes`,
    );
  }
}

export function normalizeEmail(raw: string): string {
  return raw.trim().toLowerCase();
}

export function isValidEmail(email: string): boolean {
  return email.length <= 254 && /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/.test(email);
}

export function usage(): string {
  const rows = SETTINGS.map((d) => `  ${d.flag.padEnd(24)} ${d.env.padEnd(34)} ${d.help} [${d.defaultText}]`);
  return [
    "usage: node dist/src/main.js [serve] [options]",
    "       node dist/src/main.js keys [--email ADDRESS]... [options]",
    "",
    "options (flag, environment variable, meaning [default]):",
    ...rows,
  ].join("\n");
}
