// Trying again after a drop: a growing pause between tries, until one succeeds or the user (or the
// sign-out) ends the connection.
import type { AppState } from "../app/state";
import type { Store } from "../app/store";
import type { Logger } from "./connection";

export const RECONNECT_FIRST_PAUSE_MS = 1000;
export const RECONNECT_LONGEST_PAUSE_MS = 60_000;

/** The pause before try `attempt` (1, 2, …): 1 s, doubled each time, never above a minute. */
export function reconnectPauseMs(attempt: number): number {
  const doublings = Math.max(0, Math.min(attempt - 1, 16));
  return Math.min(RECONNECT_FIRST_PAUSE_MS * 2 ** doublings, RECONNECT_LONGEST_PAUSE_MS);
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface ReconnectDeps {
  store: Store<AppState>;
  connect(): Promise<void>;
  stopQuietly(): Promise<void>;
  log: Logger;
  now(): number;
  timers?: Timers;
}

export class Reconnector {
  private timer: unknown = null;
  /** Bumped by every cancel, so a try that was running then knows it is no longer wanted. */
  private generation = 0;
  private readonly timers: Timers;

  constructor(private readonly deps: ReconnectDeps) {
    this.timers = deps.timers ?? {
      setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
      clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
    };
  }

  private get state(): AppState {
    return this.deps.store.get();
  }

  /** The backend ended a session nobody asked to end. */
  onDrop(): void {
    const s = this.state;
    // A disconnect that is running is the user's end of the connection, whatever came first.
    if (!s.reconnectOnDrop || s.email === null || s.busy || s.reconnect !== null) return;
    this.schedule(1);
  }

  /** The user disconnected or signed out: no more tries. */
  cancel(): void {
    this.generation++;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    if (this.state.reconnect !== null) {
      this.deps.store.set({ reconnect: null });
      this.deps.log.info("Reconnecting stopped");
    }
  }

  private schedule(attempt: number): void {
    const pause = reconnectPauseMs(attempt);
    const nextAt = this.deps.now() + pause;
    this.deps.store.set({ reconnect: { attempt, nextAt } });
    this.deps.log.info(`Reconnecting: try ${attempt} in ${Math.round(pause / 1000)} s`);
    const generation = this.generation;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      if (generation === this.generation) void this.tryNow(attempt);
    }, pause);
  }

  private async tryNow(attempt: number): Promise<void> {
    const generation = this.generation;
    const s = this.state;
    if (s.conn === "connected") {
      this.deps.store.set({ reconnect: null });
      return;
    }
    // Something else runs (a connect from the tray, a sign-in action): this try waits its turn.
    if (s.busy || s.conn === "connecting") {
      this.schedule(attempt);
      return;
    }
    this.deps.store.set({ reconnect: { attempt, nextAt: null } });
    this.deps.log.info(`Reconnecting: try ${attempt}`);
    await this.deps.connect();
    if (generation !== this.generation) {
      // Cancelled while the try ran: a tunnel that came up now would outlive the user's stop.
      if (this.state.conn === "connected") await this.deps.stopQuietly();
      return;
    }
    if (this.state.conn === "connected") {
      this.deps.store.set({ reconnect: null });
      this.deps.log.info(`Reconnected after ${attempt} ${attempt === 1 ? "try" : "tries"}`);
      return;
    }
    this.schedule(attempt + 1);
  }
}
