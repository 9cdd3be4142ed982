import { afterEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../api";
import { SESSION, makeKit } from "../app/testKit";
import { canConnect, connectCardView, helperMissing, killSwitchOffer, reconnectRequired } from "./derived";
import { STOP_ECHO_MS } from "./connection";

afterEach(() => {
  vi.useRealTimers();
});

async function signedIn(kit: ReturnType<typeof makeKit>) {
  await kit.kivo.start();
  kit.calls.length = 0;
  kit.kivo.store.set({ email: "a@b.io", presets: await kit.deps.loadPresets(), platform: "linux" });
}

describe("connect", () => {
  it("does nothing without a region", async () => {
    const kit = makeKit({}, { region: null });
    await kit.kivo.controller.connect();
    expect(kit.calls).toEqual([]);
    expect(kit.kivo.state.conn).toBe("disconnected");
  });

  it("connects with remote rule sets when materialize_rule_sets fails, and the default profile when no country is known", async () => {
    const kit = makeKit({
      materialize_rule_sets: () => {
        throw "copy rule sets: permission denied";
      },
      detect_country_iso: () => {
        throw "no route";
      },
    });
    await signedIn(kit);
    kit.kivo.chooseRouteMode("smart");
    kit.kivo.chooseSmartLocale("auto");
    await kit.kivo.controller.connect();
    const s = kit.kivo.state;
    expect(s.conn).toBe("connected");
    expect(s.error).toBeNull();
    expect(s.session).toMatchObject({ region: "de", regionName: "Germany", smartLocaleId: "standard", smartLocaleLabel: "Standard", routeMode: "smart" });
    const config = JSON.parse(String(kit.calls.find((c) => c.cmd === "start_vpn")!.args!.configJson));
    expect(config.dns.servers[1]).toMatchObject({ tag: "dns-direct", server: "1.1.1.1" });
    expect(kit.storedSession()).toEqual(s.session);
    expect(kit.local.get("region")).toBe("de");
    expect(kit.logs).toEqual([
      ["info", "Connecting to de (smart)"],
      ["info", "Connected to de"],
    ]);
  });

  it.each([
    ["linux", false, false, undefined],
    ["linux", true, false, { allowLan: false }],
    ["linux", true, true, { allowLan: true }],
    ["macos", true, true, undefined],
  ])("on %s with the kill switch %s (local network %s) asks start_vpn for %j", async (platform, on, lan, want) => {
    const kit = makeKit();
    await signedIn(kit);
    kit.kivo.store.set({ platform });
    kit.kivo.setKillSwitch(on);
    kit.kivo.setKillSwitchAllowLan(lan);
    await kit.kivo.controller.connect();
    expect(kit.kivo.state.conn).toBe("connected");
    const args = kit.calls.find((c) => c.cmd === "start_vpn")!.args!;
    expect(args.killSwitch).toEqual(want);
    expect(Object.keys(args)).toEqual(want ? ["configJson", "killSwitch"] : ["configJson"]);
    // sing-box marks its own connections where marks exist, so the kill switch lets them out.
    expect(JSON.parse(String(args.configJson)).route.default_mark).toBe(platform === "linux" ? 0x4b69 : undefined);
  });

  it("ends a block left by a drop when the kill switch is turned off while disconnected, and only then", async () => {
    const kit = makeKit();
    await signedIn(kit);
    kit.kivo.setKillSwitch(true);
    expect(kit.local.get("killSwitch")).toBe("true");
    expect(kit.cmds()).not.toContain("stop_vpn");
    kit.kivo.setKillSwitch(false);
    expect(kit.local.get("killSwitch")).toBe("false");
    await vi.waitFor(() => expect(kit.cmds()).toContain("stop_vpn"));
    await kit.kivo.controller.connect();
    kit.calls.length = 0;
    kit.kivo.setKillSwitch(false);
    expect(kit.cmds()).not.toContain("stop_vpn");
    expect(kit.kivo.state.conn).toBe("connected");
  });

  it("uses the local rule-set copies it is given", async () => {
    const kit = makeKit({ materialize_rule_sets: () => ({ "geosite-cn": "/data/rule-sets/geosite-cn.srs" }), detect_country_iso: () => "CN" });
    await signedIn(kit);
    kit.kivo.chooseRouteMode("smart");
    await kit.kivo.controller.connect();
    const config = JSON.parse(String(kit.calls.find((c) => c.cmd === "start_vpn")!.args!.configJson));
    expect(config.route.rule_set[0]).toEqual({ type: "local", tag: "geosite-cn", format: "binary", path: "/data/rule-sets/geosite-cn.srs" });
  });

  it("on 402 ends disconnected with the message, nothing stored, and fetches the profile again", async () => {
    const kit = makeKit();
    await signedIn(kit);
    kit.setStoredSession(SESSION);
    kit.api.fetchVpnConfig.mockRejectedValueOnce(new ApiError("An active plan is required.", 402));
    await kit.kivo.controller.connect();
    const s = kit.kivo.state;
    expect([s.conn, s.busy, s.error, s.session]).toEqual(["disconnected", false, "An active plan is required.", null]);
    expect(kit.storedSession()).toBeNull();
    expect(kit.api.me).toHaveBeenCalledTimes(1);
    expect(kit.logs.at(-1)).toEqual(["error", "An active plan is required."]);
    expect(kit.cmds()).not.toContain("start_vpn");
  });

  it("stops the tunnel again when a step after start_vpn fails, so nothing runs unseen", async () => {
    const kit = makeKit();
    await signedIn(kit);
    (kit.deps.sessions.save as ReturnType<typeof vi.fn>).mockImplementationOnce(() => {
      throw new Error("QuotaExceededError");
    });
    await kit.kivo.controller.connect();
    expect(kit.kivo.state.conn).toBe("disconnected");
    expect(kit.cmds().slice(-1)).toEqual(["stop_vpn"]);
    expect(kit.kivo.state.error).toBe("QuotaExceededError");
  });

  it("registers the device when none is stored, with the platform asked of the backend", async () => {
    const kit = makeKit();
    await signedIn(kit);
    kit.kivo.store.set({ platform: "unknown" });
    kit.setDevice(null);
    await kit.kivo.controller.connect();
    expect(kit.api.registerDevice).toHaveBeenCalledWith("Linux x86_64", "linux");
    expect(kit.api.fetchVpnConfig).toHaveBeenCalledWith("de", "dev-new", "secret-new");
  });

  it("connects with a locked or missing credential store, registering the device once for the run", async () => {
    for (const failing of ["load", "save"] as const) {
      const kit = makeKit();
      await signedIn(kit);
      kit.setDevice(null);
      const locked = "credential store unavailable: Cannot create an item in a locked collection";
      if (failing === "load") kit.deps.device.load = vi.fn(async () => Promise.reject(locked));
      else kit.deps.device.save = vi.fn(async () => Promise.reject(locked));
      await kit.kivo.controller.connect();
      expect(kit.kivo.state.conn, failing).toBe("connected");
      expect(kit.kivo.state.error, failing).toBeNull();
      await kit.kivo.controller.disconnect();
      await kit.kivo.controller.connect();
      expect(kit.kivo.state.conn, failing).toBe("connected");
      expect(kit.api.registerDevice, failing).toHaveBeenCalledTimes(1);
      expect(kit.api.fetchVpnConfig, failing).toHaveBeenLastCalledWith("de", "dev-new", "secret-new");
    }
  });

  it("keeps routing choices made during a connect; the session keeps what it was started with", async () => {
    const kit = makeKit();
    await signedIn(kit);
    let release!: () => void;
    kit.commands.start_vpn = () => new Promise<null>((r) => (release = () => r(null)));
    const done = kit.kivo.controller.connect();
    await vi.waitFor(() => expect(release).toBeTypeOf("function"));
    kit.kivo.chooseRouteMode("smart");
    kit.kivo.chooseSmartLocale("cn");
    release();
    await done;
    const s = kit.kivo.state;
    expect(s.conn).toBe("connected");
    expect([kit.local.get("routeMode"), kit.local.get("smartLocale")]).toEqual(["smart", "cn"]);
    expect([s.routeMode, s.smartLocale]).toEqual(["smart", "cn"]);
    expect(s.session).toMatchObject({ routeMode: "global", smartLocalePreference: "auto" });
    expect(kit.storedSession()).toEqual(s.session);
    expect(reconnectRequired(s)).toBe(true);
  });

  it("shows connected after a reconnect even when the stop's event arrives during the connect", async () => {
    const kit = makeKit();
    await signedIn(kit);
    await kit.kivo.controller.connect();
    let release!: () => void;
    kit.commands.start_vpn = () => new Promise<null>((r) => (release = () => r(null)));
    const done = kit.kivo.controller.reconnect();
    await vi.waitFor(() => expect(release).toBeTypeOf("function"));
    kit.emit("vpn-stopped", null);
    // The stop's own event: the connect under way goes on, and shows as such.
    expect(kit.kivo.state.conn).toBe("connecting");
    release();
    await done;
    expect(kit.kivo.state.conn).toBe("connected");
    expect(kit.cmds().filter((c) => c === "start_vpn" || c === "stop_vpn")).toEqual(["start_vpn", "stop_vpn", "start_vpn"]);
    // A reconnect the user asked for is no warning.
    expect(kit.logs.filter(([level]) => level !== "info")).toEqual([]);
    expect(kit.logs).toContainEqual(["info", "VPN stopped"]);
  });
});

describe("a connect that fails closed for the kill switch", () => {
  const REFUSAL = "Kill switch could not be set up: cannot resolve the VPN server vpn.example; not connected";
  type Kit = ReturnType<typeof makeKit>;

  /** Signed in with the kill switch on, and a helper that can start only without it. */
  async function refused(kit: Kit, refusal = REFUSAL) {
    kit.commands.start_vpn = (args) => {
      if (args?.killSwitch) throw refusal;
      return null;
    };
    await signedIn(kit);
    kit.kivo.setKillSwitch(true);
    await kit.kivo.controller.connect();
  }

  const startArgs = (kit: Kit) => kit.calls.filter((c) => c.cmd === "start_vpn").map((c) => c.args!.killSwitch ?? null);

  it.each([
    ["the helper's text", REFUSAL, true],
    ["the text with the core's log tail", `Kill switch could not be set up: nft: Error: Could not process rule; not connected: FATAL[0000] start service | exit 1`, true],
    ["another start failure", "sing-box exited immediately after start (check Logs for TUN or config errors)", false],
    ["a text that only begins the same", "Kill switch could not be set up: nft: Operation not permitted", false],
  ])("%s is shown as it came, and offers a connect without the switch: %s", async (_name, refusal, offered) => {
    const kit = makeKit();
    await refused(kit, refusal);
    const s = kit.kivo.state;
    expect([s.conn, s.busy, s.error, s.session]).toEqual(["disconnected", false, refusal, null]);
    expect(killSwitchOffer(s)).toBe(offered);
    expect(startArgs(kit)).toEqual([{ allowLan: false }]);
  });

  it("connects once to the same region and mode without the switch, and later connects ask for it again", async () => {
    const kit = makeKit();
    await refused(kit);
    kit.kivo.chooseRouteMode("smart");
    kit.kivo.chooseRouteMode("global");
    await kit.kivo.controller.connectWithoutKillSwitch();
    const s = kit.kivo.state;
    expect([s.conn, s.error, s.killSwitch, kit.local.get("killSwitch")]).toEqual(["connected", null, true, "true"]);
    expect(s.session).toMatchObject({ region: "de", routeMode: "global" });
    expect(killSwitchOffer(s)).toBe(false);
    const last = kit.calls.filter((c) => c.cmd === "start_vpn").at(-1)!.args!;
    expect(Object.keys(last)).toEqual(["configJson"]);
    expect(kit.logs).toContainEqual(["info", "Connecting to de (global) without the kill switch"]);

    await kit.kivo.controller.disconnect();
    await kit.kivo.controller.connect();
    expect(startArgs(kit)).toEqual([{ allowLan: false }, null, { allowLan: false }]);
    expect([kit.kivo.state.error, killSwitchOffer(kit.kivo.state)]).toEqual([REFUSAL, true]);
  });

  it.each([
    ["another region is chosen", async (kit: Kit) => kit.kivo.chooseRegion("us")],
    ["the routing mode changes", async (kit: Kit) => kit.kivo.chooseRouteMode("smart")],
    ["the kill switch is turned off", async (kit: Kit) => kit.kivo.setKillSwitch(false)],
    ["the user signs out", (kit: Kit) => kit.kivo.account.signOut()],
    [
      "the next connect fails otherwise",
      async (kit: Kit) => {
        kit.commands.start_vpn = () => {
          throw "the helper is busy; try again";
        };
        await kit.kivo.controller.connect();
      },
    ],
  ])("is withdrawn when %s: the action then starts nothing", async (_name, change) => {
    const kit = makeKit();
    await refused(kit);
    expect(killSwitchOffer(kit.kivo.state)).toBe(true);
    await change(kit);
    const starts = startArgs(kit).length;
    expect(killSwitchOffer(kit.kivo.state)).toBe(false);
    await kit.kivo.controller.connectWithoutKillSwitch();
    expect(startArgs(kit)).toHaveLength(starts);
    expect(kit.kivo.state.conn).toBe("disconnected");
  });
});

describe("disconnect and the vpn-stopped event", () => {
  it("a failed stop leaves the connection, its session and the stored record", async () => {
    const kit = makeKit({
      stop_vpn: () => {
        throw "helper stop: connection refused";
      },
    });
    await signedIn(kit);
    await kit.kivo.controller.connect();
    await kit.kivo.controller.disconnect();
    expect(kit.kivo.state.conn).toBe("connected");
    expect(kit.kivo.state.session).not.toBeNull();
    expect(kit.storedSession()).not.toBeNull();
    expect(kit.kivo.state.error).toBe("helper stop: connection refused");
  });

  it("the core's own end clears the session, the figures and the stored record, leaving busy alone", async () => {
    const kit = makeKit();
    await signedIn(kit);
    await kit.kivo.controller.connect();
    kit.kivo.store.set({ receivedBytesPerSec: 5, sentBytesPerSec: 6, exitIp: "203.0.113.1", busy: true });
    kit.emit("vpn-stopped", null);
    const s = kit.kivo.state;
    expect([s.conn, s.session, s.receivedBytesPerSec, s.sentBytesPerSec, s.exitIp, s.busy]).toEqual(["disconnected", null, 0, 0, null, true]);
    expect(kit.storedSession()).toBeNull();
    expect(kit.logs.at(-1)).toEqual(["warn", "VPN stopped (tunnel ended)"]);
  });
});

describe("the backend's \"vpn-stopped\"", () => {
  it("for a stop asked here changes nothing before the stop's answer, whenever it comes, and is no warning", async () => {
    const kit = makeKit();
    await signedIn(kit);
    await kit.kivo.controller.connect();
    let answer!: () => void;
    kit.commands.stop_vpn = () => new Promise<null>((r) => (answer = () => r(null)));
    const done = kit.kivo.controller.disconnect();
    await vi.waitFor(() => expect(answer).toBeTypeOf("function"));
    // The backend tears down, announces it, then answers.
    kit.emit("vpn-stopped", null);
    expect([kit.kivo.state.conn, kit.kivo.state.busy]).toEqual(["connected", true]);
    answer();
    await done;
    expect(kit.kivo.state.conn).toBe("disconnected");
    expect(kit.logs.filter(([level]) => level !== "info")).toEqual([]);
  });

  it("nobody asked for leaves Connected at once; a stop's event that never came is not waited for long", async () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 0, 1) });
    const kit = makeKit();
    await signedIn(kit);
    await kit.kivo.controller.connect();
    kit.emit("vpn-stopped", null);
    expect(kit.kivo.state.conn).toBe("disconnected");
    expect(kit.logs.at(-1)).toEqual(["warn", "VPN stopped (tunnel ended)"]);

    // An older backend that announces nothing for a stop: the drop after it still shows.
    await kit.kivo.controller.connect();
    await kit.kivo.controller.reconnect();
    expect(kit.kivo.state.conn).toBe("connected");
    vi.setSystemTime(Date.now() + STOP_ECHO_MS + 1);
    kit.emit("vpn-stopped", null);
    expect(kit.kivo.state.conn).toBe("disconnected");
  });

  it("for the new core before the start's answer ends that connect disconnected, with why", async () => {
    const kit = makeKit();
    await signedIn(kit);
    let answer!: () => void;
    kit.commands.start_vpn = () => new Promise<null>((r) => (answer = () => r(null)));
    const done = kit.kivo.controller.connect();
    await vi.waitFor(() => expect(answer).toBeTypeOf("function"));
    kit.emit("vpn-stopped", null);
    expect(kit.kivo.state.conn).toBe("connecting");
    answer();
    await done;
    const s = kit.kivo.state;
    expect([s.conn, s.session, s.error]).toEqual(["disconnected", null, "sing-box stopped right after it started (check Logs)"]);
    expect(kit.cmds().slice(-1)).toEqual(["stop_vpn"]);
  });
});

describe("restoreAtStartup", () => {
  const stored = { accessToken: "a", refreshToken: "r", email: "a@b.io" };

  it("core running and sign-in restored: connected with the stored session", async () => {
    const kit = makeKit({ vpn_status: () => "running" });
    kit.setStoredSignIn(stored);
    kit.setStoredSession(SESSION);
    await kit.kivo.controller.restoreAtStartup();
    expect(kit.kivo.state.conn).toBe("connected");
    expect(kit.kivo.state.session?.connectedAt).toBe(SESSION.connectedAt);
    expect(kit.cmds()).not.toContain("stop_vpn");
  });

  it("core running and no valid stored session: connected without details", async () => {
    const kit = makeKit({ vpn_status: () => "running" });
    kit.setStoredSignIn(stored);
    await kit.kivo.controller.restoreAtStartup();
    expect([kit.kivo.state.conn, kit.kivo.state.session]).toEqual(["connected", null]);
  });

  it("core stopped: a stored session is removed", async () => {
    const kit = makeKit();
    kit.setStoredSignIn(stored);
    kit.setStoredSession(SESSION);
    await kit.kivo.controller.restoreAtStartup();
    expect(kit.kivo.state.conn).toBe("disconnected");
    expect(kit.storedSession()).toBeNull();
    expect(kit.kivo.state.email).toBe("a@b.io");
  });

  it("presets failing: reported, and nothing else is asked", async () => {
    const kit = makeKit({ vpn_status: () => "running" });
    (kit.deps.loadPresets as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("Failed to load /route-preset/locales.json?t=1: 404"));
    kit.setStoredSignIn(stored);
    await kit.kivo.controller.restoreAtStartup();
    expect(kit.kivo.state.error).toBe("Failed to load /route-preset/locales.json?t=1: 404");
    expect(kit.kivo.state.presets).toBeNull();
    expect(kit.calls).toEqual([]);
  });
});

describe("helper", () => {
  it("a failing status command counts as not installed; installing refreshes and logs", async () => {
    let installed = false;
    const kit = makeKit({
      vpn_helper_status: () => {
        if (!installed) throw "helper: no socket";
        return { installed: true, reachable: true, pid: 7 };
      },
      vpn_helper_install: () => {
        installed = true;
        return null;
      },
    });
    await kit.kivo.controller.detectPlatform();
    expect(kit.kivo.state.helperStatus).toEqual({ installed: false, reachable: false, pid: null });
    expect(helperMissing(kit.kivo.state)).toBe(true);
    await kit.kivo.controller.installHelper();
    expect(kit.kivo.state.helperStatus).toEqual({ installed: true, reachable: true, pid: 7 });
    expect([kit.kivo.state.helperBusy, kit.logs.at(-1)]).toEqual([false, ["info", "VPN helper installed"]]);
  });

  it("a helper that will not serve this user blocks Connect and keeps its reason with the fix", async () => {
    const refused = "ann may not use the VPN helper: not at this machine and not in the group kivo (fix: sudo adduser ann kivo)";
    const kit = makeKit({ vpn_helper_status: () => ({ installed: true, reachable: true, pid: null, refused }) });
    await kit.kivo.controller.detectPlatform();
    expect(kit.kivo.state.helperStatus).toEqual({ installed: true, reachable: true, pid: null, refused });
    expect(helperMissing(kit.kivo.state)).toBe(true);
  });

  it("a cancelled installation is reported and clears the busy flag", async () => {
    const kit = makeKit({
      vpn_helper_install: () => {
        throw "helper install: cancelled";
      },
    });
    await kit.kivo.controller.installHelper();
    expect([kit.kivo.state.error, kit.kivo.state.helperBusy]).toEqual(["helper install: cancelled", false]);
  });
});

describe("derived values", () => {
  const base = {
    platform: "linux",
    helperStatus: { installed: true, reachable: true, pid: 1 },
    email: "a@b.io",
    userProfile: { email: "a@b.io", paymentCompleted: true },
    region: "de",
    presets: {} as never,
    conn: "disconnected" as const,
    session: null,
    routeMode: "global" as const,
    smartLocale: "auto",
  };

  it.each([
    ["everything ready", {}, true],
    ["no region", { region: "" }, false],
    ["no presets", { presets: null }, false],
    ["helper unreachable on Linux", { helperStatus: { installed: true, reachable: false, pid: null } }, false],
    ["helper refuses this user", { helperStatus: { installed: true, reachable: true, pid: null, refused: "no (fix: …)" } }, false],
    ["helper status not known yet on macOS", { platform: "macos", helperStatus: null }, false],
    ["unknown platform needs no helper", { platform: "unknown", helperStatus: null }, true],
    ["plan unpaid", { userProfile: { email: "a@b.io", paymentCompleted: false } }, false],
    ["payment state not given", { userProfile: { email: "a@b.io" } }, true],
    ["plan unpaid while connected", { userProfile: { email: "a@b.io", paymentCompleted: false }, conn: "connected" }, true],
  ])("canConnect: %s", (_name, patch, expected) => {
    expect(canConnect({ ...base, ...patch } as never)).toBe(expected);
  });

  // The button names the connection's own state; a sign-in or a stop under way only greys it.
  it.each([
    ["signed in, ready", {}, ["Not connected", "Connect", false]],
    ["a sign-in still completing", { busy: true }, ["Not connected", "Connect", true]],
    ["connecting", { conn: "connecting", busy: true }, ["Connecting…", "Connecting…", true]],
    ["connected", { conn: "connected" }, ["Connected", "Disconnect", false]],
    ["a disconnect under way", { conn: "connected", busy: true }, ["Connected", "Disconnect", true]],
    ["helper missing", { helperStatus: null }, ["Not connected", "Connect", true]],
  ])("connectCardView: %s", (_name, patch, [status, label, disabled]) => {
    const view = connectCardView({ ...base, busy: false, ...patch } as never);
    expect([view.status, view.label, view.disabled]).toEqual([status, label, disabled]);
    expect(view.action).toBe(label === "Disconnect" ? "disconnect" : "connect");
  });

  it.each([
    ["same settings", {}, false],
    ["route mode changed", { routeMode: "smart" }, true],
    ["Smart locale changed in Smart mode", { routeMode: "smart", smartLocale: "gb", sessionMode: "smart" }, true],
    ["Smart locale changed in Global mode", { smartLocale: "gb" }, false],
    ["not connected", { routeMode: "smart", conn: "disconnected" }, false],
  ])("reconnectRequired: %s", (_name, patch, expected) => {
    const p = patch as Record<string, string>;
    const session = { ...SESSION, routeMode: p.sessionMode ?? "global", smartLocalePreference: "auto" };
    expect(reconnectRequired({ conn: (p.conn ?? "connected") as never, session, routeMode: (p.routeMode ?? "global") as never, smartLocale: p.smartLocale ?? "auto" })).toBe(expected);
  });
});
