// The interface's log buffer, its logger, sanitising, formatting and diagnostics. One buffer
// and one logger serve the whole interface.
import { AppLogger } from "./appLogger";
import { buildDiagnostics as buildDiagnosticsOf } from "./diagnostics";
import { LogStore } from "./logStore";

export type { LogLine, LogListener } from "./types";
export { LogStore, MAX_LINES, FLUSH_DELAY_MS, normalizeTimestamp } from "./logStore";
export { AppLogger } from "./appLogger";
export { stripAnsi, redactSecrets, sanitizeMessage } from "./sanitize";
export { formatLogLine, formatLogLineForFile, timeOfDay, formatBytes, formatRate, formatTraffic, formatDuration, type TrafficRates } from "./format";
export { hydrateFromBackend, followLiveLogs } from "./backend";
export { rowOffsets, visibleRange, wrappedRows, type PaneMetrics } from "./layout";
export { ALL_LEVELS, LEVEL_ORDER, filterByLevel, findMatches, highlightPieces, levelsOf, type TextPiece } from "./view";

export const logStore = new LogStore();
export const appLogger = new AppLogger(logStore);

/** The diagnostics text over the interface's buffer (or the given one). */
export function buildDiagnostics(
  version: string,
  routeMode: string,
  logLevel: string,
  region: string | null | undefined,
  store: LogStore = logStore,
): string {
  return buildDiagnosticsOf(version, routeMode, logLevel, region, store);
}
