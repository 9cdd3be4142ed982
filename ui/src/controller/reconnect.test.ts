import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import { makeKit } from "../app/testKit";
import { loadShippedPresets } from "../presets/test-fixtures";
import { killSwitchOffer } from "./derived";
import { reconnectPauseMs } from "./reconnect";

beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2026, 11, 16, 1, 0, 0) });
});

afterEach(() => {
  vi.useRealTimers();
});

type Kit = ReturnType<typeof makeKit>;

/** Started, signed in and connected; every promise settles within the fake clock's steps. */
async function connected(kit: Kit): Promise<void> {
  const presets = await loadShippedPresets();
  (kit.deps.loadPresets as Mock).mockResolvedValue(presets);
  await kit.kivo.start();
  kit.kivo.store.set({ email: "a@b.io", presets });
  await kit.kivo.controller.connect();
  expect(kit.kivo.state.conn).toBe("connected");
  kit.calls.length = 0;
  kit.logs.length = 0;
}

/** The backend's announcement of a session nobody asked to end. */
function drop(kit: Kit): void {
  kit.emit("vpn-stopped", null);
  kit.emit("vpn-dropped", { reason: "sing-box stopped unexpectedly" });
}

const starts = (kit: Kit) => kit.cmds().filter((c) => c === "start_vpn").length;

describe("reconnectPauseMs", () => {
  it.each([
    [1, 1000],
    [2, 2000],
    [3, 4000],
    [4, 8000],
    [6, 32_000],
    [7, 60_000],
    [8, 60_000],
    [1000, 60_000],
  ])("before try %i waits %i ms", (attempt, pause) => {
    expect(reconnectPauseMs(attempt)).toBe(pause);
  });
});

describe("reconnecting after a drop", () => {
  it("tries with a growing pause, shows the try and the next time, and starts over after a success", async () => {
    let failures = 0;
    const kit = makeKit({
      start_vpn: () => {
        if (failures-- > 0) throw "sing-box exited immediately after start (check Logs for TUN or config errors)";
        return null;
      },
    });
    await connected(kit);
    failures = 2;
    const t0 = Date.now();
    drop(kit);
    expect(kit.kivo.state.conn).toBe("disconnected");
    expect(kit.kivo.state.reconnect).toEqual({ attempt: 1, nextAt: t0 + 1000 });

    await vi.advanceTimersByTimeAsync(999);
    expect(starts(kit)).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(starts(kit)).toBe(1);
    expect(kit.kivo.state.reconnect).toEqual({ attempt: 2, nextAt: t0 + 1000 + 2000 });
    expect(kit.kivo.state.error).toContain("sing-box exited immediately");

    await vi.advanceTimersByTimeAsync(2000);
    expect(starts(kit)).toBe(2);
    expect(kit.kivo.state.reconnect).toEqual({ attempt: 3, nextAt: t0 + 3000 + 4000 });

    await vi.advanceTimersByTimeAsync(4000);
    expect(starts(kit)).toBe(3);
    expect(kit.kivo.state.conn).toBe("connected");
    expect(kit.kivo.state.reconnect).toBeNull();
    expect(kit.logs).toContainEqual(["info", "Reconnecting: try 1"]);
    expect(kit.logs).toContainEqual(["info", "Reconnecting: try 3"]);
    expect(kit.logs).toContainEqual(["info", "Reconnected after 3 tries"]);

    // The next drop begins again with the shortest pause.
    drop(kit);
    expect(kit.kivo.state.reconnect).toEqual({ attempt: 1, nextAt: Date.now() + 1000 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(starts(kit)).toBe(4);
    expect(kit.kivo.state.conn).toBe("connected");
  });

  it.each([
    ["the user disconnects", (kit: Kit) => kit.kivo.controller.disconnect()],
    ["the user chooses the tray's Disconnect", async (kit: Kit) => kit.emit("tray-disconnect", null)],
    ["the user signs out", (kit: Kit) => kit.kivo.account.signOut()],
    ["the service session expires", async (kit: Kit) => kit.kivo.account.onSessionExpired()],
    ["the setting is turned off", async (kit: Kit) => kit.kivo.setReconnectOnDrop(false)],
  ])("stops when %s", async (_name, stop) => {
    let failing = false;
    const kit = makeKit({
      start_vpn: () => {
        if (failing) throw "helper busy";
        return null;
      },
    });
    await connected(kit);
    failing = true;
    drop(kit);
    await vi.advanceTimersByTimeAsync(1000);
    expect(starts(kit)).toBe(1);
    await stop(kit);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(starts(kit)).toBe(1);
    expect(kit.kivo.state.reconnect).toBeNull();
    expect(kit.kivo.state.conn).toBe("disconnected");
  });

  it("ends a try that succeeds after the user signed out during it", async () => {
    let hang = false;
    let finishStart: (value: null) => void = () => undefined;
    const kit = makeKit({ start_vpn: () => (hang ? new Promise((resolve) => (finishStart = resolve)) : null) });
    await connected(kit);
    hang = true;
    drop(kit);
    await vi.advanceTimersByTimeAsync(1000);
    expect(kit.kivo.state.reconnect).toEqual({ attempt: 1, nextAt: null });
    const signOut = kit.kivo.account.signOut();
    await vi.advanceTimersByTimeAsync(0);
    finishStart(null);
    await signOut;
    await vi.advanceTimersByTimeAsync(0);
    expect(kit.kivo.state.conn).toBe("disconnected");
    expect(kit.cmds().filter((c) => c === "stop_vpn").length).toBeGreaterThanOrEqual(2);
    expect(kit.cmds().at(-1)).toBe("stop_vpn");
  });

  it("with a kill switch that cannot be set up keeps failing closed; only the user's action connects without it", async () => {
    const refusal = "Kill switch could not be set up: nft: Error: Could not process rule: No such file or directory; not connected";
    let failing = false;
    // As the helper: only a start that asks for the kill switch fails.
    const kit = makeKit({
      start_vpn: (args) => {
        if (failing && args?.killSwitch) throw refusal;
        return null;
      },
    });
    kit.kivo.setKillSwitch(true);
    await connected(kit);
    failing = true;
    drop(kit);
    await vi.advanceTimersByTimeAsync(1000 + 2000 + 4000);
    const tries = kit.calls.filter((c) => c.cmd === "start_vpn").map((c) => c.args!.killSwitch);
    expect(tries).toEqual([{ allowLan: false }, { allowLan: false }, { allowLan: false }]);
    const s = kit.kivo.state;
    expect([s.conn, s.error, s.reconnect?.attempt]).toEqual(["disconnected", refusal, 4]);
    expect(killSwitchOffer(s)).toBe(true);

    await kit.kivo.controller.connectWithoutKillSwitch();
    expect(kit.kivo.state.conn).toBe("connected");
    expect(kit.calls.filter((c) => c.cmd === "start_vpn").at(-1)!.args).not.toHaveProperty("killSwitch");
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(starts(kit)).toBe(4);
    expect([kit.kivo.state.reconnect, kit.kivo.state.killSwitch, kit.local.get("killSwitch")]).toEqual([null, true, "true"]);
  });

  it.each([
    ["the setting is off", { reconnectOnDrop: false }, (kit: Kit) => drop(kit)],
    ["the end was the user's own (no drop announced)", {}, (kit: Kit) => kit.emit("vpn-stopped", null)],
  ])("does nothing when %s", async (_name, initial, end) => {
    const kit = makeKit({}, initial);
    await connected(kit);
    end(kit);
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(starts(kit)).toBe(0);
    expect(kit.kivo.state.reconnect).toBeNull();
  });
});

describe("connect on start", () => {
  const stored = { accessToken: "a", refreshToken: "r", email: "a@b.io" };

  async function start(kit: Kit): Promise<void> {
    (kit.deps.loadPresets as Mock).mockResolvedValue(await loadShippedPresets());
    kit.setStoredSignIn(stored);
    await kit.kivo.start();
    await vi.advanceTimersByTimeAsync(0);
  }

  it("connects to the last region and mode once signed in with the helper answering, and says so", async () => {
    const kit = makeKit({}, { connectOnStart: true });
    await start(kit);
    expect(kit.kivo.state.conn).toBe("connected");
    expect(starts(kit)).toBe(1);
    expect(kit.logs).toContainEqual(["info", "Connect on start: connecting to de (global)"]);
  });

  it("waits for the helper to answer", async () => {
    let reachable = false;
    const kit = makeKit({ vpn_helper_status: () => ({ installed: true, reachable, pid: null }) }, { connectOnStart: true });
    await start(kit);
    expect(starts(kit)).toBe(0);
    reachable = true;
    await kit.kivo.controller.refreshHelperStatus();
    await vi.advanceTimersByTimeAsync(0);
    expect(starts(kit)).toBe(1);
    // Once per start: a later disconnect is not undone.
    await kit.kivo.controller.disconnect();
    await kit.kivo.controller.refreshHelperStatus();
    await vi.advanceTimersByTimeAsync(0);
    expect(starts(kit)).toBe(1);
  });

  it.each([
    ["the setting is off", {}, {}],
    ["the tunnel already runs", { connectOnStart: true }, { vpn_status: () => "running" }],
  ])("does not connect when %s", async (_name, initial, handlers) => {
    const kit = makeKit(handlers, initial);
    await start(kit);
    expect(starts(kit)).toBe(0);
  });
});
