import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Store } from "../app/store";
import { initialState, type AppState } from "../app/state";
import { LiveFigures } from "./live";

let now = 1_000_000;

function setup(answers: Record<string, (() => unknown) | undefined> = {}) {
  const store = new Store<AppState>(
    initialState({ region: "de", routeMode: "global", smartLocale: "auto", logLevel: "warn", crashReportingEnabled: false }, now),
  );
  const calls: string[] = [];
  const invoke = vi.fn(async (cmd: string) => {
    calls.push(cmd);
    const answer = answers[cmd];
    if (answer) return answer();
    if (cmd === "vpn_traffic_stats") return { up: 10, down: 20 };
    if (cmd === "fetch_exit_ip") return "203.0.113.5";
    throw `unexpected ${cmd}`;
  }) as never;
  const live = new LiveFigures(store, invoke, () => now);
  const stop = live.start();
  const count = (cmd: string) => calls.filter((c) => c === cmd).length;
  return { store, stop, count };
}

const tick = async (ms: number) => {
  now += ms;
  await vi.advanceTimersByTimeAsync(ms);
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("live figures", () => {
  it("poll traffic every 3 s and tick the clock every second only while connected and visible", async () => {
    const { store, count, stop } = setup();
    await tick(5000);
    expect(count("vpn_traffic_stats")).toBe(0);

    store.set({ conn: "connected" });
    await tick(0);
    expect(count("vpn_traffic_stats")).toBe(1);
    expect(store.get().receivedBytesPerSec).toBe(20);
    expect(store.get().sentBytesPerSec).toBe(10);
    await tick(6000);
    expect(count("vpn_traffic_stats")).toBe(3);
    expect(store.get().clock).toBe(now);

    store.set({ windowVisible: false });
    const clock = store.get().clock;
    await tick(10_000);
    expect(count("vpn_traffic_stats")).toBe(3);
    expect(store.get().clock).toBe(clock);

    // The document's own visibility counts as well.
    store.set({ windowVisible: true, documentVisible: false });
    await tick(4000);
    expect(count("vpn_traffic_stats")).toBe(3);
    store.set({ documentVisible: true });
    await tick(0);
    expect(count("vpn_traffic_stats")).toBe(4);

    store.set({ conn: "disconnected" });
    await tick(10_000);
    expect(count("vpn_traffic_stats")).toBe(4);
    stop();
  });

  it("drop a traffic answer that arrives after polling stopped, and keep the rates when a call fails", async () => {
    let release: ((v: unknown) => void) | null = null;
    let fail = false;
    const { store, stop } = setup({
      vpn_traffic_stats: () => {
        if (fail) throw "clash api: connection refused";
        return new Promise((r) => (release = r));
      },
    });
    store.set({ conn: "connected" });
    await tick(0);
    store.set({ windowVisible: false });
    release!({ up: 999, down: 999 });
    await tick(0);
    expect(store.get().receivedBytesPerSec).toBe(0);

    store.set({ windowVisible: true });
    release!({ up: 7, down: 8 });
    await tick(0);
    release!({ up: 7, down: 8 });
    await tick(0);
    expect(store.get().receivedBytesPerSec).toBe(8);
    fail = true;
    await tick(3000);
    expect(store.get().receivedBytesPerSec).toBe(8);
    stop();
  });

  it("fetch the exit address on connect (once more 2 s later when the first try fails), again when shown without one", async () => {
    let answer: string | null = null;
    const { store, count, stop } = setup({ fetch_exit_ip: () => answer });
    store.set({ conn: "connected" });
    await tick(0);
    expect([store.get().exitIp, store.get().exitIpLoading, count("fetch_exit_ip")]).toEqual([null, true, 1]);
    await tick(2000);
    expect([store.get().exitIp, store.get().exitIpLoading, count("fetch_exit_ip")]).toEqual([null, false, 2]);

    store.set({ windowVisible: false });
    answer = "198.51.100.1";
    store.set({ windowVisible: true });
    await tick(0);
    expect([store.get().exitIp, count("fetch_exit_ip")]).toEqual(["198.51.100.1", 3]);
    // With an address held, coming back fetches nothing.
    store.set({ windowVisible: false });
    store.set({ windowVisible: true });
    await tick(0);
    expect(count("fetch_exit_ip")).toBe(3);
    stop();
  });

  it("take the address the second try brings, and drop the second try when the connection ended", async () => {
    const answers: Array<string | null> = [null, "203.0.113.1"];
    const { store, count, stop } = setup({ fetch_exit_ip: () => answers.shift() ?? null });
    store.set({ conn: "connected" });
    await tick(2000);
    expect([store.get().exitIp, count("fetch_exit_ip")]).toEqual(["203.0.113.1", 2]);

    answers.push(null, "198.51.100.9");
    store.set({ conn: "disconnected", exitIp: null, exitIpLoading: false });
    store.set({ conn: "connected" });
    await tick(0);
    store.set({ conn: "disconnected", exitIp: null, exitIpLoading: false });
    await tick(2000);
    expect([store.get().exitIp, count("fetch_exit_ip")]).toEqual([null, 3]);
    stop();
  });

  it("drop an exit address that arrives after the connection ended", async () => {
    let release: ((v: unknown) => void) | null = null;
    const { store, stop } = setup({ fetch_exit_ip: () => new Promise((r) => (release = r)) });
    store.set({ conn: "connected" });
    await tick(0);
    expect(store.get().exitIpLoading).toBe(true);
    store.set({ conn: "disconnected", exitIp: null, exitIpLoading: false });
    release!("203.0.113.99");
    await tick(0);
    expect([store.get().exitIp, store.get().exitIpLoading]).toEqual([null, false]);
    stop();
  });

  it("record each reading for the graph, keep the last totals sing-box gave, and start afresh on the next connection", async () => {
    let stats: Record<string, unknown> = { up: 1, down: 2, upTotal: 100, downTotal: 200 };
    const { store, stop } = setup({ vpn_traffic_stats: () => stats });
    store.set({ conn: "connected" });
    await tick(0);
    await tick(3000);
    stats = { up: 3, down: 4 }; // the snapshot could not be read this time
    await tick(3000);
    expect(store.get().trafficHistory.map((x) => [x.down, x.up])).toEqual([
      [2, 1],
      [2, 1],
      [4, 3],
    ]);
    expect(store.get().trafficTotals).toEqual({ up: 100, down: 200 });

    store.set({ conn: "disconnected" });
    store.set({ conn: "connected" });
    expect([store.get().trafficHistory, store.get().trafficTotals]).toEqual([[], null]);
    stop();
  });
});
