// The live figures of a running connection: traffic every 3 s and the clock every second while
// connected and visible, and the exit address once per connection (again when the window comes
// back without one). Answers that arrive after their trigger changed are dropped.
import type { AppState } from "../app/state";
import type { Store } from "../app/store";
import type { Invoke } from "./connection";
import { addSample } from "./trafficHistory";

export const TRAFFIC_INTERVAL_MS = 3000;
export const CLOCK_INTERVAL_MS = 1000;
export const EXIT_IP_RETRY_MS = 2000;

export function isVisible(s: Pick<AppState, "windowVisible" | "documentVisible">): boolean {
  return s.windowVisible && s.documentVisible;
}

interface TrafficStats {
  up?: unknown;
  down?: unknown;
  upTotal?: unknown;
  downTotal?: unknown;
}

const rate = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);
const total = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : null);

export class LiveFigures {
  private connected = false;
  private visible = true;
  private trafficTimer: ReturnType<typeof setInterval> | null = null;
  private clockTimer: ReturnType<typeof setInterval> | null = null;
  /** Bumped whenever polling stops: a traffic answer of an older generation is dropped. */
  private pollGeneration = 0;
  /** Bumped whenever the connection ends: an exit address of an older one is dropped. */
  private exitGeneration = 0;
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly store: Store<AppState>,
    private readonly invoke: Invoke,
    private readonly now: () => number,
  ) {}

  start(): () => void {
    const s = this.store.get();
    this.visible = isVisible(s);
    this.unsubscribe = this.store.subscribe(() => this.update());
    this.update();
    return () => this.stop();
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.stopPolling();
    this.exitGeneration++;
  }

  private update(): void {
    const s = this.store.get();
    const connected = s.conn === "connected";
    const visible = isVisible(s);
    const wasConnected = this.connected;
    const wasVisible = this.visible;
    this.connected = connected;
    this.visible = visible;

    if (connected && !wasConnected) {
      this.store.set({ trafficHistory: [], trafficTotals: null });
      void this.fetchExitIp();
    } else if (!connected && wasConnected) this.exitGeneration++;
    else if (connected && visible && !wasVisible && s.exitIp === null && !s.exitIpLoading) void this.fetchExitIp();

    const poll = connected && visible;
    if (poll && this.trafficTimer === null) this.startPolling();
    else if (!poll && this.trafficTimer !== null) this.stopPolling();
  }

  private async fetchExitIp(): Promise<void> {
    const generation = ++this.exitGeneration;
    this.store.set({ exitIpLoading: true });
    let address = await this.askExitIp();
    // The first request through a tunnel that has just come up now and then fails: one more
    // try, a moment later, before the tile says "Unavailable".
    if (address === null && generation === this.exitGeneration) {
      await new Promise((resolve) => setTimeout(resolve, EXIT_IP_RETRY_MS));
      if (generation === this.exitGeneration) address = await this.askExitIp();
    }
    if (generation !== this.exitGeneration) return;
    this.store.set({ exitIp: address, exitIpLoading: false });
  }

  private async askExitIp(): Promise<string | null> {
    try {
      const answer = await this.invoke<string | null>("fetch_exit_ip");
      return typeof answer === "string" && answer.trim() !== "" ? answer.trim() : null;
    } catch {
      return null;
    }
  }

  private startPolling(): void {
    const generation = ++this.pollGeneration;
    const tick = async () => {
      let stats: TrafficStats | null;
      try {
        stats = await this.invoke<TrafficStats>("vpn_traffic_stats");
      } catch {
        return; // the rates stay as they are
      }
      if (generation !== this.pollGeneration || !stats) return;
      const down = rate(stats.down);
      const up = rate(stats.up);
      const upTotal = total(stats.upTotal);
      const downTotal = total(stats.downTotal);
      const s = this.store.get();
      this.store.set({
        receivedBytesPerSec: down,
        sentBytesPerSec: up,
        trafficHistory: addSample(s.trafficHistory, { at: this.now(), down, up }),
        trafficTotals: upTotal !== null && downTotal !== null ? { up: upTotal, down: downTotal } : s.trafficTotals,
      });
    };
    void tick();
    this.trafficTimer = setInterval(() => void tick(), TRAFFIC_INTERVAL_MS);
    this.store.set({ clock: this.now() });
    this.clockTimer = setInterval(() => this.store.set({ clock: this.now() }), CLOCK_INTERVAL_MS);
  }

  private stopPolling(): void {
    this.pollGeneration++;
    if (this.trafficTimer !== null) clearInterval(this.trafficTimer);
    if (this.clockTimer !== null) clearInterval(this.clockTimer);
    this.trafficTimer = null;
    this.clockTimer = null;
  }
}
