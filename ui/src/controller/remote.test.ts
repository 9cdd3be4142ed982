import { describe, expect, it } from "vitest";
import { SESSION } from "../app/testKit";
import { initialState, type AppState } from "../app/state";
import { Store } from "../app/store";
import { HELPER_MISSING, NOT_SIGNED_IN, RemoteCommands, remoteStatus, statusLine, type RemoteRequest } from "./remote";

const NOW = 1_700_000_761_000; // 12 min 41 s after SESSION.connectedAt

function setup(patch: Partial<AppState> = {}, connectFails: string | null = null) {
  const store = new Store<AppState>(
    initialState({ region: "de", routeMode: "global", smartLocale: "auto", logLevel: "warn", crashReportingEnabled: false }, NOW),
  );
  store.set({
    started: true,
    email: "a@b.io",
    nodes: [
      { region: "de", name: "Germany" },
      { region: "jp", name: "Japan (Tokyo)" },
    ] as AppState["nodes"],
    presets: {} as AppState["presets"],
    platform: "linux",
    helperStatus: { installed: true, reachable: true, pid: 1 },
    ...patch,
  });
  const calls: string[] = [];
  const remote = new RemoteCommands({
    store,
    connect: async () => {
      calls.push(`connect ${store.get().region} ${store.get().routeMode}`);
      if (connectFails) store.set({ error: connectFails });
      else {
        const s = store.get();
        store.set({ conn: "connected", session: { ...SESSION, region: s.region, regionName: "x", routeMode: s.routeMode } });
      }
    },
    disconnect: async () => {
      calls.push("disconnect");
      store.set({ conn: "disconnected", session: null, reconnect: null });
    },
    chooseRegion: (region) => store.set({ region }),
    chooseRouteMode: (mode) => store.set({ routeMode: mode }),
    now: () => NOW,
  });
  return { store, remote, calls };
}

const req = (command: RemoteRequest["command"], more: Partial<RemoteRequest> = {}): RemoteRequest => ({
  id: 1,
  command,
  timeoutMs: 2000,
  ...more,
});

describe("commands from the command line", () => {
  it("says the state as the window would, in one line and as the stable object", () => {
    const cases: Array<[Partial<AppState>, string]> = [
      [{ email: null }, "Not signed in"],
      [{}, "Not connected · Germany · Global"],
      [{ error: "sing-box exited" }, "Not connected · Germany · Global · last error: sing-box exited"],
      [{ conn: "connecting" }, "Connecting… · Germany · Global"],
      [{ reconnect: { attempt: 1, nextAt: null } as AppState["reconnect"] }, "Reconnecting… · Germany · Global"],
      [
        { conn: "connected", session: { ...SESSION, routeMode: "smart" }, receivedBytesPerSec: 1258292, sentBytesPerSec: 81920 },
        "Connected · Germany · Smart · 00:12:41 · ↓ 1.2MB/s ↑ 80.0KB/s",
      ],
    ];
    for (const [patch, line] of cases) {
      const { store } = setup(patch);
      expect(statusLine(remoteStatus(store.get()), NOW)).toBe(line);
    }
    const { store } = setup({ conn: "connected", session: SESSION, exitIp: "203.0.113.1", dnsStatus: { state: "set", reason: null } });
    expect(remoteStatus(store.get())).toEqual({
      state: "connected",
      region: { code: "de", name: "Germany" },
      mode: "global",
      since: new Date(SESSION.connectedAt).toISOString(),
      exitIp: "203.0.113.1",
      rates: { downBytesPerSec: 0, upBytesPerSec: 0 },
      dns: "set",
      killSwitch: null,
      lastError: null,
    });
  });

  it("connects to a region named by code or by name in any case, and reconnects for a new choice", async () => {
    const { remote, calls, store } = setup();
    const first = await remote.handle(req("connect", { region: "JAPAN (tokyo)", mode: "smart" }));
    expect(first.ok).toBe(true);
    expect(calls).toEqual(["connect jp smart"]);
    expect(first.status?.state).toBe("connected");
    // The same choice again: nothing to do.
    expect((await remote.handle(req("connect", { region: "jp" }))).ok).toBe(true);
    expect(calls).toEqual(["connect jp smart"]);
    // Another region while connected: a reconnect.
    expect((await remote.handle(req("connect", { region: "de", mode: "selective" }))).ok).toBe(true);
    expect(calls).toEqual(["connect jp smart", "disconnect", "connect de selective"]);
    expect((await remote.handle(req("disconnect"))).status?.state).toBe("disconnected");
    expect(store.get().conn).toBe("disconnected");
  });

  it("refuses with the reason and the code the command line turns into its exit status", async () => {
    const unknown = await setup().remote.handle(req("connect", { region: "atlantis" }));
    expect(unknown).toEqual({
      ok: false,
      code: "unknown-region",
      error: 'No region "atlantis"',
      regions: ["de · Germany", "jp · Japan (Tokyo)"],
    });
    expect(await setup({ email: null }).remote.handle(req("connect"))).toEqual({ ok: false, code: "not-signed-in", error: NOT_SIGNED_IN });
    expect(await setup({ helperStatus: { installed: false, reachable: false, pid: null } }).remote.handle(req("connect"))).toEqual({
      ok: false,
      code: "helper-missing",
      error: HELPER_MISSING,
    });
    const failed = await setup({}, "sing-box exited immediately after start").remote.handle(req("connect"));
    expect(failed).toEqual({ ok: false, code: "failed", error: "sing-box exited immediately after start" });
  });

  it("answers each command once, however often it is delivered", () => {
    const { remote } = setup();
    expect(remote.claim(7)).toBe(true);
    expect(remote.claim(7)).toBe(false);
  });
});
