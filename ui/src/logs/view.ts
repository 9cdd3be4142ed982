// What the Logs screen shows of the buffer: a level filter, a case-insensitive search and its
// highlighted pieces. Pure, so a flood of lines costs one pass per commit.
import { formatLogLine } from "./format";
import type { LogLine } from "./types";

/** sing-box's levels and the backend's, least severe first. */
export const LEVEL_ORDER = ["trace", "debug", "info", "warn", "error", "fatal", "panic"] as const;
export const ALL_LEVELS = "all";

const severity = (level: string) => LEVEL_ORDER.indexOf(level as (typeof LEVEL_ORDER)[number]);

/** The known levels present in `lines`, least severe first: the filter's choices. */
export function levelsOf(lines: readonly LogLine[]): string[] {
  const seen = new Set<string>();
  for (const line of lines) if (severity(line.level) >= 0) seen.add(line.level);
  return LEVEL_ORDER.filter((level) => seen.has(level));
}

/** The lines at `minimum` or more severe; every line for "all". A line of an unknown level shows only under "all". */
export function filterByLevel(lines: LogLine[], minimum: string): LogLine[] {
  if (minimum === ALL_LEVELS) return lines;
  const floor = severity(minimum);
  if (floor < 0) return lines;
  return lines.filter((line) => severity(line.level) >= floor);
}

// Each line's shown text, lower-cased once per line object.
const lowered = new WeakMap<LogLine, string>();
function lowerText(line: LogLine): string {
  let text = lowered.get(line);
  if (text === undefined) {
    text = formatLogLine(line).toLowerCase();
    lowered.set(line, text);
  }
  return text;
}

/** Positions in `lines` of the lines whose shown text holds `query`, ignoring case; none for an empty query. */
export function findMatches(lines: readonly LogLine[], query: string): number[] {
  const needle = query.toLowerCase();
  if (needle === "") return [];
  const found: number[] = [];
  lines.forEach((line, i) => {
    if (lowerText(line).includes(needle)) found.push(i);
  });
  return found;
}

export interface TextPiece {
  text: string;
  match: boolean;
}

/** `text` cut into the pieces that match `query` (ignoring case) and those between. */
export function highlightPieces(text: string, query: string): TextPiece[] {
  if (query === "") return [{ text, match: false }];
  const lower = text.toLowerCase();
  const needle = query.toLowerCase();
  // Lower-casing can change the length of some characters; then the line is marked whole.
  if (lower.length !== text.length) return lower.includes(needle) ? [{ text, match: true }] : [{ text, match: false }];
  const pieces: TextPiece[] = [];
  let from = 0;
  for (let at = lower.indexOf(needle); at >= 0; at = lower.indexOf(needle, at + needle.length)) {
    if (at > from) pieces.push({ text: text.slice(from, at), match: false });
    pieces.push({ text: text.slice(at, at + needle.length), match: true });
    from = at + needle.length;
  }
  if (from < text.length) pieces.push({ text: text.slice(from), match: false });
  return pieces;
}
