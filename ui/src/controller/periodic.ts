// A task that runs again after the pause its own result asks for, only while enabled; switched
// off and on again it runs once the old pause is over, so that a screen shown again does not
// repeat a check that has just run (unless it is cheap and asked to run afresh).

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class Periodic {
  private enabled = false;
  private timer: unknown = null;
  private running = false;
  private dueAt = 0;
  /** Asked for while a run was under way: the next run is due no later than this. */
  private soonAt: number | null = null;
  private generation = 0;

  /** `task` resolves to the pause before its next run, in milliseconds; it must not reject.
   * `runWhenEnabled`: switched on, it runs at once (a cheap question worth asking afresh). */
  constructor(
    private readonly task: () => Promise<number>,
    private readonly clock: Clock = realClock,
    private readonly runWhenEnabled = false,
  ) {}

  setEnabled(on: boolean): void {
    if (on === this.enabled) return;
    this.enabled = on;
    if (on && this.runWhenEnabled) this.dueAt = Math.min(this.dueAt, this.clock.now());
    if (on) this.arm();
    else this.disarm();
  }

  /** Starts the schedule over: the next run is due at `at`; a run under way no longer counts. */
  reset(at: number): void {
    this.generation++;
    this.running = false;
    this.soonAt = null;
    this.dueAt = at;
    this.disarm();
    if (this.enabled) this.arm();
  }

  /** Brings the next run forward to `delay` from now, when it was due later. */
  runWithin(delay: number): void {
    const at = this.clock.now() + delay;
    if (this.running) {
      this.soonAt = Math.min(this.soonAt ?? Infinity, at);
      return;
    }
    if (at >= this.dueAt) return;
    this.dueAt = at;
    this.disarm();
    if (this.enabled) this.arm();
  }

  stop(): void {
    this.enabled = false;
    this.generation++;
    this.disarm();
  }

  private arm(): void {
    if (this.timer !== null || this.running) return;
    const wait = Math.max(0, this.dueAt - this.clock.now());
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      void this.fire();
    }, wait);
  }

  private disarm(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  private async fire(): Promise<void> {
    if (!this.enabled || this.running) return;
    const generation = this.generation;
    this.running = true;
    const pause = await this.task();
    if (generation !== this.generation) return;
    this.running = false;
    this.dueAt = Math.min(this.clock.now() + pause, this.soonAt ?? Infinity);
    this.soonAt = null;
    if (this.enabled) this.arm();
  }
}
