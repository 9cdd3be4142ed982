// Access tokens (JWT, HS256, real `exp`) and the opaque random secrets used for everything else.
import { createHash, createHmac, randomBytes, timingSafeEqual } from "node:crypto";

export interface AccessClaims {
  sub: string;
  email: string;
  iat: number;
  exp: number;
  jti: string;
}

export type VerifyResult =
  | { ok: true; claims: AccessClaims }
  | { ok: false; reason: "malformed" | "signature" | "expired" };

const HEADER = b64url(Buffer.from(JSON.stringify({ alg: "HS256", typ: "JWT" })));

function b64url(buf: Buffer): string {
  return buf.toString("base64url");
}

function sign(secret: string, signingInput: string): Buffer {
  return createHmac("sha256", secret).update(signingInput).digest();
}

export function signAccessToken(
  secret: string,
  subject: { id: string; email: string },
  ttlSeconds: number,
  nowSeconds = Math.floor(Date.now() / 1000),
): string {
  const claims: AccessClaims = {
    sub: subject.id,
    email: subject.email,
    iat: nowSeconds,
    exp: nowSeconds + ttlSeconds,
    jti: randomToken(9),
  };
  const input = `${HEADER}.${b64url(Buffer.from(JSON.stringify(claims)))}`;
  return `${input}.${b64url(sign(secret, input))}`;
}

/** The signature is checked before the expiry, so only a genuine token is ever called expired. */
export function verifyAccessToken(
  secret: string,
  token: string,
  nowSeconds = Math.floor(Date.now() / 1000),
): VerifyResult {
  const parts = token.split(".");
  if (parts.length !== 3 || parts.some((p) => !/^[A-Za-z0-9_-]+$/.test(p))) return { ok: false, reason: "malformed" };
  const [header, payload, signature] = parts as [string, string, string];
  const expected = sign(secret, `${header}.${payload}`);
  const given = Buffer.from(signature, "base64url");
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) return { ok: false, reason: "signature" };
  let claims: AccessClaims;
  try {
    claims = JSON.parse(Buffer.from(payload, "base64url").toString("utf8")) as AccessClaims;
  } catch {
    return { ok: false, reason: "malformed" };
  }
  if (typeof claims !== "object" || claims === null || typeof claims.exp !== "number" || typeof claims.sub !== "string") {
    return { ok: false, reason: "malformed" };
  }
  if (claims.exp <= nowSeconds) return { ok: false, reason: "expired" };
  return { ok: true, claims };
}

/** Reads the payload of a JWT without checking its signature (the Google stand-in's ID tokens). */
export function decodeUnverified(token: string): Record<string, unknown> | null {
  const parts = token.split(".");
  if (parts.length !== 3 || parts.some((p) => !/^[A-Za-z0-9_-]*$/.test(p)) || parts[0] === "" || parts[1] === "") {
    return null;
  }
  try {
    const header: unknown = JSON.parse(Buffer.from(parts[0]!, "base64url").toString("utf8"));
    const payload: unknown = JSON.parse(Buffer.from(parts[1]!, "base64url").toString("utf8"));
    if (!isObject(header) || !isObject(payload)) return null;
    return payload;
  } catch {
    return null;
  }
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function randomToken(bytes = 32): string {
  return b64url(randomBytes(bytes));
}

/** Secrets handed to clients are kept only as this digest. */
export function digest(secret: string): string {
  return createHash("sha256").update(secret).digest("hex");
}
