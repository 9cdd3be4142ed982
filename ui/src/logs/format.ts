// How log lines, traffic rates and the connection time are written for the screens.
import type { LogLine } from "./types";

export function formatLogLine(line: LogLine): string {
  // The core's lines carry their own time and level.
  if (line.source === "sing-box") return line.message;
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
