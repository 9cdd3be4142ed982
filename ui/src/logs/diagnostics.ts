// The text that "Copy" on the Logs screen puts on the clipboard.
import type { LogStore } from "./logStore";
import { redactSecrets } from "./sanitize";

export function buildDiagnostics(
  version: string,
  routeMode: string,
  logLevel: string,
  region: string | null | undefined,
  store: LogStore,
): string {
  const buffer = store.snapshot();
  const text = [
    "Kivo diagnostics",
    `version=${version}`,
    `routeMode=${routeMode}`,
    `logLevel=${logLevel}`,
    `tunnelRegion=${region || "(none)"}`,
    "",
    "--- app log buffer ---",
    buffer === "" ? "(empty)" : buffer,
  ].join("\n");
  // A second pass: anything the per-line redaction could not see, such as a secret split
  // across the fields of one line, is caught here.
  return redactSecrets(text);
}
