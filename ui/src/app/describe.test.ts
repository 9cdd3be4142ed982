import { describe, expect, it } from "vitest";
import { loadShippedPresets } from "../presets/test-fixtures";
import { resolveProfile } from "../presets";
import { connectionAnnouncement, describeRouteMode, describeSmartRouting, devicesLine, planLine, reconnectLine, regionDisplay, statusLabel } from "./describe";
import type { AppState } from "./state";

describe("texts", () => {
  it.each([
    [{ planId: "PRO", paymentCompleted: true, accessUntil: "2027-03-05T23:30:00Z" }, "Pro · Access until Mar 5, 2027"],
    [{ planId: "starter", paymentCompleted: true }, "Starter · Active"],
    [{ planId: "family", paymentCompleted: false }, "Family · Expired"],
    [{ planId: "pro", paymentCompleted: true, accessUntil: "2027-13-99-later" }, "Pro · Access until 2027-13-99"],
    [{ planId: "", paymentCompleted: true }, "No paid plan"],
    [{}, "No paid plan"],
  ])("planLine(%o) = %s", (profile, line) => {
    expect(planLine({ email: "a@b.io", ...profile })).toBe(line);
  });

  it("devices, region and status lines", () => {
    expect(devicesLine({ email: "a", maxDevices: 3 })).toBe("Up to 3 devices");
    expect(devicesLine({ email: "a", maxDevices: 0 })).toBeNull();
    expect(regionDisplay("de", [{ region: "de", name: "Germany" }])).toBe("Germany (de)");
    expect(regionDisplay("zz", [{ region: "de", name: "Germany" }])).toBe("zz");
    expect(["connected", "connecting", "disconnected"].map((c) => statusLabel(c as never))).toEqual(["Connected", "Connecting…", "Not connected"]);
  });

  const session = { regionName: "Germany" } as AppState["session"];
  it.each([
    { conn: "disconnected", reconnect: null, session: null, said: "Not connected" },
    { conn: "connecting", reconnect: null, session: null, said: "Connecting…" },
    { conn: "connected", reconnect: null, session, said: "Connected to Germany" },
    { conn: "connected", reconnect: null, session: { ...session!, regionName: "" }, said: "Connected" },
    // Every try after a drop reads the same, whatever the connection does in between.
    { conn: "connecting", reconnect: { attempt: 2, nextAt: null }, session: null, said: "Reconnecting…" },
    { conn: "disconnected", reconnect: { attempt: 3, nextAt: 5 }, session: null, said: "Reconnecting…" },
    { conn: "connected", reconnect: { attempt: 3, nextAt: null }, session, said: "Connected to Germany" },
  ] as const)("tells a screen reader $said for $conn", ({ conn, reconnect, session, said }) => {
    expect(connectionAnnouncement({ conn, reconnect, session })).toBe(said);
  });

  it("gives the next try's time rounded up to the second, and never one that has passed", () => {
    const at = (s: number, ms: number) => new Date(2026, 11, 16, 20, 57, s, ms).getTime();
    expect(reconnectLine({ attempt: 1, nextAt: at(44, 100) }, at(43, 200))).toBe("Attempt 1 · next try at 20:57:45");
    expect(reconnectLine({ attempt: 3, nextAt: at(45, 0) }, at(44, 0))).toBe("Attempt 3 · next try at 20:57:45");
    // The try is due but has not begun (a late timer): it is on its way, not in the past.
    expect(reconnectLine({ attempt: 1, nextAt: at(45, 0) }, at(46, 0))).toBe("Attempt 1 · trying now");
    expect(reconnectLine({ attempt: 2, nextAt: null }, at(46, 0))).toBe("Attempt 2 · trying now");
  });

  it("route-mode descriptions", () => {
    expect(describeRouteMode("global", ["de"])).toBe("All traffic uses the VPN (except LAN and the VPN server).");
    expect(describeRouteMode("selective", null)).toBe("Only AI and developer sites use the VPN. Everything else stays direct.");
    expect(describeRouteMode("smart", [])).toBe("LAN and the VPN server stay direct. Everything else uses the VPN.");
    expect(describeRouteMode("smart", ["uk", "gb"])).toBe(".uk / .gb sites use direct. Other traffic uses the VPN.");
  });

  it("Smart descriptions with the shipped presets", async () => {
    const presets = await loadShippedPresets();
    expect(describeSmartRouting(resolveProfile(presets, "cn"), presets, "cn")).toEqual({
      summary: ".cn sites use direct. Other traffic uses the VPN.",
      details: [".cn sites stay direct.", "CN sites and China IP ranges stay direct. Apple services stay direct.", "Google always uses the VPN."],
    });
    expect(describeSmartRouting(resolveProfile(presets, "standard"), presets, "auto")).toEqual({
      summary: "Auto → Standard · LAN and the VPN server stay direct. Everything else uses the VPN.",
      details: ["Google always uses the VPN.", "LinkedIn always uses the VPN."],
    });
    const bare = { ...presets, smart_force_proxy_domain_lists: [], smart_direct_domain_lists: ["apple"] };
    expect(describeSmartRouting(resolveProfile(presets, "standard"), bare, "standard").details).toEqual(["Apple stays direct."]);
    const none = { ...presets, smart_force_proxy_domain_lists: [], smart_direct_domain_lists: [] };
    expect(describeSmartRouting(resolveProfile(presets, "standard"), none, "standard").details).toEqual([
      "LAN and the VPN server stay direct. Everything else uses the VPN.",
    ]);
  });
});
