import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SESSION, makeKit } from "../app/testKit";
import { initialState, type AppState } from "../app/state";
import { Store } from "../app/store";
import { TRAY_INTERVAL_MS, TraySync, trayReport } from "./tray";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

function setup() {
  const store = new Store<AppState>(
    initialState({ region: "de", routeMode: "global", smartLocale: "auto", logLevel: "warn", crashReportingEnabled: false }, Date.now()),
  );
  store.set({ email: "a@b.io", nodes: [{ region: "de", name: "Germany" }] as AppState["nodes"] });
  const sent: unknown[] = [];
  const invoke = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    if (cmd !== "set_tray_state") throw `unexpected ${cmd}`;
    sent.push(args);
    return null;
  }) as never;
  const stop = new TraySync(store, invoke, () => Date.now()).start();
  return { store, sent, stop };
}

const report = (state: string, region: string, down: number | null = null, up: number | null = null, canConnect = false) => ({
  state,
  region,
  canConnect,
  down,
  up,
});

describe("the tray's state", () => {
  it("goes to the backend at once, then at most once a second with the newest state, and only when it changed", async () => {
    const { store, sent, stop } = setup();
    expect(sent).toEqual([report("disconnected", "Germany")]);

    // Within the second: held back, and only the newest state goes when it is over.
    store.set({ conn: "connecting" });
    store.set({ conn: "connected", session: SESSION, receivedBytesPerSec: 2048, sentBytesPerSec: 10 });
    store.set({ receivedBytesPerSec: 4096 });
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(TRAY_INTERVAL_MS - 1);
    expect(sent).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(sent.at(-1)).toEqual(report("connected", "Germany", 4096, 10));

    // Idle: the clock ticking and unrelated changes send nothing.
    for (let i = 0; i < 10; i++) {
      store.set({ clock: Date.now(), logLevel: i % 2 ? "info" : "warn" });
      await vi.advanceTimersByTimeAsync(TRAY_INTERVAL_MS);
    }
    expect(sent).toHaveLength(2);

    // A change after a quiet second goes at once; the window hidden stops the rates being shown.
    store.set({ windowVisible: false });
    expect(sent.at(-1)).toEqual(report("connected", "Germany"));
    expect(sent).toHaveLength(3);

    stop();
    store.set({ conn: "disconnected", session: null });
    await vi.advanceTimersByTimeAsync(5 * TRAY_INTERVAL_MS);
    expect(sent).toHaveLength(3);
  });

  it("shows a failed connect as an error until the next attempt or until the error is cleared", () => {
    const base = initialState({ region: "de", routeMode: "global", smartLocale: "auto", logLevel: "warn", crashReportingEnabled: false }, 0);
    const ready: Partial<AppState> = {
      email: "a@b.io",
      presets: {} as AppState["presets"],
      platform: "linux",
      helperStatus: { installed: true, reachable: true, pid: 1 },
    };
    const cases: Array<{ name: string; s: Partial<AppState>; failed: boolean; want: ReturnType<typeof report> }> = [
      { name: "ready to connect", s: ready, failed: false, want: report("disconnected", "de", null, null, true) },
      {
        name: "the helper not answering: Connect cannot run",
        s: { ...ready, helperStatus: { installed: true, reachable: false, pid: null } },
        failed: false,
        want: report("disconnected", "de"),
      },
      { name: "busy: Connect waits", s: { ...ready, busy: true }, failed: false, want: report("disconnected", "de") },
      { name: "signed out", s: { ...ready, email: null }, failed: false, want: report("disconnected", "") },
      { name: "not signed in: no region to connect to", s: { email: null }, failed: false, want: report("disconnected", "") },
      { name: "a region without its name yet", s: { email: "a@b.io" }, failed: false, want: report("disconnected", "de") },
      { name: "failed", s: { email: "a@b.io", error: "no route" }, failed: true, want: report("error", "de") },
      {
        name: "reconnecting after a drop, a try having failed: on its way back, not failed",
        s: { ...ready, error: "no route", reconnect: { attempt: 2, nextAt: 5000 } },
        failed: true,
        want: report("reconnecting", "de", null, null, true),
      },
      {
        name: "connected, hidden: the session's region, no stale rates",
        s: { email: "a@b.io", conn: "connected", session: { ...SESSION, regionName: "Deutschland" }, windowVisible: false, receivedBytesPerSec: 9 },
        failed: false,
        want: report("connected", "Deutschland"),
      },
    ];
    for (const c of cases) expect(trayReport({ ...base, ...c.s }, c.failed), c.name).toEqual(c.want);
  });

  it("follows a connect that fails, and the next one", async () => {
    const kit = makeKit();
    kit.api.fetchVpnConfig.mockRejectedValueOnce(new Error("no route to the service"));
    await kit.kivo.start();
    kit.kivo.store.set({ email: "a@b.io", presets: await kit.deps.loadPresets(), platform: "linux" });
    const trayStates = () => kit.calls.filter((c) => c.cmd === "set_tray_state").map((c) => c.args?.state);
    await kit.kivo.controller.connect();
    await vi.advanceTimersByTimeAsync(TRAY_INTERVAL_MS);
    expect(trayStates().at(-1)).toBe("error");
    await kit.kivo.controller.connect();
    await vi.advanceTimersByTimeAsync(TRAY_INTERVAL_MS);
    expect(trayStates().at(-1)).toBe("connected");
  });
});

describe("the tray's Connect and Disconnect", () => {
  async function signedIn(kit: ReturnType<typeof makeKit>) {
    await kit.kivo.start();
    kit.kivo.store.set({ email: "a@b.io", presets: await kit.deps.loadPresets(), platform: "linux" });
    kit.calls.length = 0;
  }
  const vpnCalls = (kit: ReturnType<typeof makeKit>) => kit.cmds().filter((c) => c === "start_vpn" || c === "stop_vpn");

  it("connect to the last region and disconnect, with the window left as it is", async () => {
    const kit = makeKit();
    await signedIn(kit);
    kit.kivo.store.set({ windowVisible: false });
    kit.emit("tray-connect", null);
    await vi.waitFor(() => expect(kit.kivo.state.conn).toBe("connected"));
    expect(kit.kivo.state.session).toMatchObject({ region: "de", routeMode: "global" });
    kit.emit("tray-disconnect", null);
    await vi.waitFor(() => expect(kit.kivo.state.conn).toBe("disconnected"));
    expect(vpnCalls(kit)).toEqual(["start_vpn", "stop_vpn"]);
    expect(kit.kivo.state.windowVisible).toBe(false);
  });

  it("are ignored where the window's buttons could not be used", async () => {
    const cases: Array<{ name: string; event: string; s: Partial<AppState> }> = [
      { name: "connect while connected", event: "tray-connect", s: { conn: "connected", session: SESSION } },
      { name: "connect while busy", event: "tray-connect", s: { busy: true } },
      { name: "connect signed out", event: "tray-connect", s: { email: null } },
      { name: "connect without the helper", event: "tray-connect", s: { helperStatus: { installed: false, reachable: false, pid: null } } },
      { name: "disconnect while disconnected", event: "tray-disconnect", s: {} },
      { name: "disconnect while connecting", event: "tray-disconnect", s: { conn: "connecting", busy: true } },
    ];
    for (const c of cases) {
      const kit = makeKit();
      await signedIn(kit);
      kit.kivo.store.set(c.s);
      kit.emit(c.event, null);
      await vi.advanceTimersByTimeAsync(10);
      expect(vpnCalls(kit), c.name).toEqual([]);
    }
  });
});
