// The interface's own log lines (source "app"), through the same sanitising as every line.
import type { LogStore } from "./logStore";

export class AppLogger {
  constructor(private readonly store: LogStore) {}

  debug(message: string): void {
    this.store.append("app", "debug", message);
  }

  info(message: string): void {
    this.store.append("app", "info", message);
  }

  warn(message: string): void {
    this.store.append("app", "warn", message);
  }

  error(message: string): void {
    this.store.append("app", "error", message);
  }
}
