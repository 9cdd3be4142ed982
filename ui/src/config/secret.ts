// The per-connect secret of sing-box's Clash API.

/** 16 random bytes from the platform's secure source as 32 lower-case hex digits. */
export function generateClashApiSecret(): string {
  const bytes = new Uint8Array(16);
  globalThis.crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
