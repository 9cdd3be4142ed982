// Makes a log message fit to show and to copy: no terminal colour codes, no secrets.

const CSI = "\u001b[";

/** Drops every ESC "[" … sequence up to its final byte (64-126); a lone ESC stays. */
export function stripAnsi(text: string): string {
  // Most lines carry no colour at all; those cost one search.
  let at = text.indexOf(CSI);
  if (at < 0) return text;
  let out = "";
  let from = 0;
  while (at >= 0) {
    out += text.slice(from, at);
    let j = at + CSI.length;
    while (j < text.length) {
      const code = text.charCodeAt(j);
      j++;
      if (code >= 64 && code <= 126) break;
    }
    from = j;
    at = text.indexOf(CSI, from);
  }
  return out + text.slice(from);
}

// Named secrets in both forms. Besides the names the rules were written for, the two tokens of a
// sign-in and the Clash API secret: they are secrets too and would otherwise pass as they are.
const SECRET_NAMES = [
  "password",
  "serverPassword",
  "userPassword",
  "clientPrivateKey",
  "deviceSecret",
  "idToken",
  "private_key",
  "accessToken",
  "refreshToken",
  "secret",
];
const JSON_SECRET_NAMES = [...SECRET_NAMES, "token"];
const ASSIGNED_SECRET_NAMES = [...SECRET_NAMES, "deviceToken"];

const HEADER = /(Authorization|X-Device-Token)[ \t]*:[ \t]*.*/gi;
const BEARER = /\bBearer\s+[A-Za-z0-9\-._~+/]+=*/gi;
const JWT = /\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+/g;
const JSON_MEMBER = new RegExp(`("(?:${JSON_SECRET_NAMES.join("|")})"[ \\t]*:[ \\t]*")((?:[^"\\\\]|\\\\.)*)(")`, "gi");
const ASSIGNMENT = new RegExp(`\\b(${ASSIGNED_SECRET_NAMES.join("|")})[ \\t]*=[ \\t]*\\S+`, "gi");
const EMAIL = /([A-Za-z0-9._%+-]+)@([A-Za-z0-9.-]+\.[A-Za-z]{2,})/g;

/** The six replacements, in this order; applying it twice changes nothing more. */
export function redactSecrets(text: string): string {
  // A rule runs only where the text holds what every match of it must hold; no replacement adds
  // what another rule looks for, so a flood of ordinary lines skips the expressions.
  const lower = text.toLowerCase();
  let out = text;
  if (lower.includes("authorization") || lower.includes("x-device-token")) out = out.replace(HEADER, (_m, name: string) => `${name}: [REDACTED]`);
  if (lower.includes("bearer")) out = out.replace(BEARER, "Bearer [REDACTED]");
  if (text.includes("eyJ")) out = out.replace(JWT, "[REDACTED_JWT]");
  if (text.includes('"')) out = out.replace(JSON_MEMBER, (_m, open: string, _value: string, close: string) => `${open}[REDACTED]${close}`);
  if (text.includes("=")) out = out.replace(ASSIGNMENT, (_m, name: string) => `${name}=[REDACTED]`);
  if (text.includes("@")) out = out.replace(EMAIL, (_m, local: string, domain: string) => `${local.length === 1 ? "*" : `${local[0]}***`}@${domain}`);
  return out;
}

export function sanitizeMessage(text: string): string {
  return redactSecrets(stripAnsi(text));
}
