// Shadowsocks 2022 keys: the server key and a per-account user key derived from it.
import { createHash, createHmac } from "node:crypto";

/** Multi-user (identity header) capable methods and their key lengths in bytes. */
export const KEY_BYTES = {
  "2022-blake3-aes-128-gcm": 16,
  "2022-blake3-aes-256-gcm": 32,
} as const;

export type Method = keyof typeof KEY_BYTES;

export function isSupportedMethod(method: string): method is Method {
  return Object.hasOwn(KEY_BYTES, method);
}

export function keyLengthOk(method: string, keyBase64: string): boolean {
  if (!isSupportedMethod(method)) return false;
  if (!/^[A-Za-z0-9+/]+={0,2}$/.test(keyBase64) || keyBase64.length % 4 !== 0) return false;
  return Buffer.from(keyBase64, "base64").length === KEY_BYTES[method];
}

/** A fixed development key, so a test server can be configured without asking the service. */
export function developmentServerKey(method: Method): string {
  const digest = createHash("sha256").update("kivo development shadowsocks server key").digest();
  return digest.subarray(0, KEY_BYTES[method]).toString("base64");
}

/**
 * The account's user key: HMAC-SHA256 keyed by the server key over the normalised e-mail,
 * cut to the method's key length. Deterministic, so a matching server needs no shared state.
 */
export function userKey(method: Method, serverKeyBase64: string, email: string): string {
  const mac = createHmac("sha256", Buffer.from(serverKeyBase64, "base64"))
    .update(`kivo-user:${email.trim().toLowerCase()}`)
    .digest();
  return mac.subarray(0, KEY_BYTES[method]).toString("base64");
}

export interface ShadowsocksTarget {
  host: string;
  port: number;
  method: Method;
  serverKey: string;
}

/** What a test needs to run a matching server: the keys and a ready sing-box inbound. */
export function keysReport(target: ShadowsocksTarget, emails: string[]) {
  const users = emails.map((email) => ({ name: email, password: userKey(target.method, target.serverKey, email) }));
  return {
    server: target.host,
    port: target.port,
    method: target.method,
    serverKey: target.serverKey,
    users: users.map((u) => ({ email: u.name, userKey: u.password, password: `${target.serverKey}:${u.password}` })),
    singBoxInbound: {
      type: "shadowsocks",
      tag: "ss-in",
      listen: target.host,
      listen_port: target.port,
      method: target.method,
      password: target.serverKey,
      users,
    },
  };
}
