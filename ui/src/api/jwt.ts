// Whether a JSON Web Token's expiry has passed (or will within the margin). The signature is not checked.

function decodeBase64Url(part: string): string {
  const base64 = part.replace(/-/g, "+").replace(/_/g, "/");
  const padded = base64 + "=".repeat((4 - (base64.length % 4)) % 4);
  const binary = atob(padded);
  return new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0)));
}

export function isJwtExpired(token: string, marginSeconds = 30, nowMs: number = Date.now()): boolean {
  const parts = token.split(".");
  if (parts.length < 2) return true;
  try {
    const payload: unknown = JSON.parse(decodeBase64Url(parts[1]));
    const exp = typeof payload === "object" && payload !== null ? (payload as { exp?: unknown }).exp : undefined;
    if (typeof exp !== "number") return true;
    return exp <= nowMs / 1000 + marginSeconds;
  } catch {
    return true;
  }
}
