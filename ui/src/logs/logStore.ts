// The interface's log buffer: the newest 1000 lines, appended in 300 ms batches, merged with
// the backend's snapshot, watched by the Logs screen.
import { formatLogLineForFile } from "./format";
import { sanitizeMessage } from "./sanitize";
import type { LogLine, LogListener } from "./types";

export const MAX_LINES = 1000;
export const FLUSH_DELAY_MS = 300;

/** Backend timestamps are epoch milliseconds as digits; the buffer keeps ISO times. */
export function normalizeTimestamp(timestamp: string): string {
  if (timestamp === "") return new Date().toISOString();
  if (/^\d+$/.test(timestamp)) {
    const date = new Date(Number(timestamp));
    // Out of the date range: left as it came rather than failing the whole line.
    return Number.isNaN(date.getTime()) ? timestamp : date.toISOString();
  }
  return timestamp;
}

function timeOf(line: LogLine): number {
  const t = Date.parse(line.timestamp);
  return Number.isNaN(t) ? 0 : t;
}

const sameLine = (a: LogLine, b: LogLine) =>
  a.timestamp === b.timestamp && a.source === b.source && a.level === b.level && a.message === b.message;

// A line as appended; `backendTime` marks a backend timestamp that is normalised only if the line
// is committed.
type PendingLine = LogLine & { backendTime?: boolean };

const echoKey = (line: LogLine) => `${line.timestamp}\u0000${line.source}\u0000${line.level.toLowerCase()}\u0000${line.message}`;

export class LogStore {
  private lines: LogLine[] = [];
  // As appended: level, message and a backend timestamp are made fit to show when committed.
  private pending: PendingLine[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly listeners = new Set<LogListener>();
  private appended = 0;
  /**
   * The backend's lines of the last snapshot, counted, that may still arrive live: the backend
   * streams a line as it keeps it, so one kept just before the snapshot was taken can be delivered
   * after it. Lines arrive in order, so one later than the snapshot's last ends the watch.
   */
  private echoes: { counts: Map<string, number>; until: number } | null = null;

  /** How many lines were ever appended, those dropped unseen in a flood included. */
  get appendedCount(): number {
    return this.appended;
  }

  append(source: string, level: string, message: string, timestamp?: string): void {
    this.push({ timestamp: timestamp ?? new Date().toISOString(), source, level, message });
  }

  /**
   * `append` for a line from the backend, whose timestamp `normalizeTimestamp` turns into the
   * buffer's: a flood drops most lines unseen, and those never pay for the date.
   */
  appendFromBackend(source: string, level: string, message: string, timestamp: string): void {
    // "Now" is the line's arrival, not its commit.
    if (timestamp === "") this.push({ timestamp: new Date().toISOString(), source, level, message });
    else this.push({ timestamp, source, level, message, backendTime: true });
  }

  private push(line: PendingLine): void {
    this.appended++;
    this.pending.push(line);
    // A commit keeps only the newest MAX_LINES, so older pending lines can never be shown: a flood
    // of lines then costs neither memory nor sanitising.
    if (this.pending.length >= 2 * MAX_LINES) this.pending.splice(0, this.pending.length - MAX_LINES);
    if (this.timer === null) this.timer = setTimeout(() => this.flush(), FLUSH_DELAY_MS);
  }

  /** Commits the pending lines now. */
  flush(): void {
    this.cancelTimer();
    if (this.pending.length === 0) return;
    // Sanitised here, once, and only for the lines that stay.
    const fresh: LogLine[] = [];
    for (const line of this.pending.slice(-MAX_LINES)) {
      const timestamp = line.backendTime ? normalizeTimestamp(line.timestamp) : line.timestamp;
      if (line.backendTime && this.echoes !== null && this.isEcho({ ...line, timestamp })) continue;
      fresh.push({ timestamp, source: line.source, level: line.level.toLowerCase(), message: sanitizeMessage(line.message) });
    }
    this.lines = this.lines.concat(fresh).slice(-MAX_LINES);
    this.pending = [];
    this.notify();
  }

  /**
   * Merges a snapshot of the backend's lines: its sing-box lines replace the buffer's, lines of
   * other sources stay. A backend line already in the buffer (the backend keeps its own "app"
   * lines, which also came live) is not added a second time.
   */
  hydrate(incoming: LogLine[]): void {
    this.flush();
    const counts = new Map<string, number>();
    let until = -Infinity;
    for (const line of incoming) {
      const key = echoKey(line);
      counts.set(key, (counts.get(key) ?? 0) + 1);
      until = Math.max(until, timeOf(line));
    }
    this.echoes = counts.size > 0 ? { counts, until } : null;
    const kept = this.lines.filter((line) => line.source !== "sing-box");
    const fresh = incoming
      .map((line) => ({ ...line, level: String(line.level ?? "").toLowerCase(), message: sanitizeMessage(String(line.message ?? "")) }))
      .filter((line) => !kept.some((k) => sameLine(k, line)));
    const merged = kept.concat(fresh);
    const stamped = merged.map((line, index) => ({ line, index, time: timeOf(line) }));
    stamped.sort((a, b) => a.time - b.time || a.index - b.index);
    this.lines = stamped.map((s) => s.line).slice(-MAX_LINES);
    this.notify();
  }

  /** Whether a live line is one the last snapshot already brought (each counted once). */
  private isEcho(line: LogLine): boolean {
    const echoes = this.echoes;
    if (echoes === null) return false;
    if (timeOf(line) > echoes.until) {
      this.echoes = null;
      return false;
    }
    const key = echoKey(line);
    const left = echoes.counts.get(key) ?? 0;
    if (left === 0) return false;
    echoes.counts.set(key, left - 1);
    return true;
  }

  snapshot(): string {
    this.flush();
    return this.lines.map(formatLogLineForFile).join("\n");
  }

  getLines(): LogLine[] {
    this.flush();
    return this.lines.slice();
  }

  clear(): void {
    this.pending = [];
    this.echoes = null;
    this.cancelTimer();
    this.lines = [];
    this.notify();
  }

  subscribe(listener: LogListener): () => void {
    this.listeners.add(listener);
    listener(this.lines.slice());
    return () => {
      this.listeners.delete(listener);
    };
  }

  private cancelTimer(): void {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
  }

  private notify(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener(this.lines.slice());
      } catch (e) {
        console.error("log listener failed", e);
      }
    }
  }
}
