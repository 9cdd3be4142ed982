// How log lines, traffic rates and the connection time are written for the screens.
import type { LogLine } from "./types";

const two = (n: number) => String(n).padStart(2, "0");

/** A line's time as the Logs pane shows it: the local time of day, HH:MM:SS. A timestamp that is
 * not a time is shown as it came. */
export function timeOfDay(timestamp: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return timestamp;
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

/** A line in the Logs pane: the time the backend read it, then the core's own text (its level and
 * its seconds since start), or source and level for the others. */
export function formatLogLine(line: LogLine): string {
  let text = shown.get(line);
  if (text === undefined) {
    const time = timeOfDay(line.timestamp);
    text = line.source === "sing-box" ? `${time} ${line.message}` : `${time} [${line.source}/${line.level}] ${line.message}`;
    shown.set(line, text);
  }
  return text;
}

// The buffer keeps a committed line's object unchanged: its text is worked out once.
const shown = new WeakMap<LogLine, string>();

/** A line in a saved or copied log: the full time, so that lines of different days stay apart. */
export function formatLogLineForFile(line: LogLine): string {
  if (line.source === "sing-box") return `${line.timestamp} ${line.message}`;
  return `${line.timestamp} [${line.source}/${line.level}] ${line.message}`;
}

/** A byte count in B, KB, MB or GB (1024 steps), as the rates are written. */
export function formatBytes(bytes: number): string {
  if (!(bytes >= 1024)) return `${bytes}B`;
  let value = bytes / 1024;
  let unit = "KB";
  for (const next of ["MB", "GB"]) {
    if (value < 1024) break;
    value /= 1024;
    unit = next;
  }
  const shown = value >= 100 ? String(Math.floor(value)) : (Math.floor(value * 10) / 10).toFixed(1);
  return `${shown}${unit}`;
}

export function formatRate(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

export interface TrafficRates {
  receivedBytesPerSec: number;
  sentBytesPerSec: number;
}

export function formatTraffic(rates: TrafficRates): string {
  return `↓ ${formatRate(rates.receivedBytesPerSec)} · ↑ ${formatRate(rates.sentBytesPerSec)}`;
}

export function formatDuration(connectedAt: number, now: number): string {
  const total = Math.max(0, Math.floor((now - connectedAt) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `Connected for ${h}h ${m}m ${s}s`;
  if (m > 0) return `Connected for ${m}m ${s}s`;
  return `Connected for ${s}s`;
}
