// Makes a log message fit to show and to copy: no terminal colour codes, no secrets.

const ESC = 27;

/** Drops every ESC "[" … sequence up to its final byte (64-126); a lone ESC stays. */
export function stripAnsi(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    if (text.charCodeAt(i) === ESC && text[i + 1] === "[") {
      let j = i + 2;
      while (j < text.length) {
        const code = text.charCodeAt(j);
        j++;
        if (code >= 64 && code <= 126) break;
      }
      i = j - 1;
      continue;
    }
    out += text[i];
  }
  return out;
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
  return text
    .replace(HEADER, (_m, name: string) => `${name}: [REDACTED]`)
    .replace(BEARER, "Bearer [REDACTED]")
    .replace(JWT, "[REDACTED_JWT]")
    .replace(JSON_MEMBER, (_m, open: string, _value: string, close: string) => `${open}[REDACTED]${close}`)
    .replace(ASSIGNMENT, (_m, name: string) => `${name}=[REDACTED]`)
    .replace(EMAIL, (_m, local: string, domain: string) => `${local.length === 1 ? "*" : `${local[0]}***`}@${domain}`);
}

export function sanitizeMessage(text: string): string {
  return redactSecrets(stripAnsi(text));
}
