import { describe, expect, it } from "vitest";
import { dnsLines, killSwitchLines, lookupLines, type StatusLine } from "./networkView";

const shown = (lines: StatusLine[]) => lines.map((l) => [l.text, l.tone]);

describe("the Network card's lines", () => {
  it.each([
    [null, [["Checking system DNS…", "waiting"]]],
    [{ state: "set", reason: null }, [["System DNS overridden", "good"], ["Restored automatically when you disconnect.", "note"]]],
    [{ state: "pending", reason: null }, [["Setting system DNS…", "waiting"]]],
    [{ state: "unset", reason: null }, [["System DNS not overridden", "warn"]]],
    [{ state: "failed", reason: "SetLinkDNS: Access denied" }, [["System DNS not overridden", "warn"], ["SetLinkDNS: Access denied", "note"]]],
  ])("DNS %j", (status, want) => {
    expect(shown(dnsLines(status as never))).toEqual(want);
  });

  it.each([
    [null, true, []],
    [{ state: "off", reason: null }, true, [["Kill switch off for this connection.", "note"]]],
    [{ state: "off", reason: null }, false, []],
    [{ state: "on", reason: null }, true, [["Traffic is blocked if the VPN goes down unexpectedly.", "note"]]],
    [{ state: "blocking", reason: null }, false, [["Traffic blocked while the VPN is down", "warn"]]],
    [{ state: "failed", reason: "the tunnel's link did not come up" }, true, [["Kill switch failed: the tunnel's link did not come up", "warn"]]],
  ])("kill switch %j (in the card: %s)", (status, inCard, want) => {
    expect(shown(killSwitchLines(status as never, inCard))).toEqual(want);
  });

  const failing = { failures: [{ server: "dns-direct", upstream: "223.5.5.5", reason: "timed out" }] };
  it.each([
    ["not checked yet", null, null, [["Checking DNS…", "waiting"]]],
    ["through the tunnel", { through_tunnel: true, reason: null }, { failures: [] }, [["DNS through the tunnel", "good"]]],
    [
      "not through the tunnel",
      { through_tunnel: false, reason: "answered by the network's own resolver" },
      null,
      [["DNS not through the tunnel", "warn"], ["answered by the network's own resolver", "note"]],
    ],
    // The check's marker is answered by sing-box itself: lookups may fail all the same.
    [
      "through the tunnel, but a resolver fails",
      { through_tunnel: true, reason: null },
      failing,
      [["Name lookups are failing: the direct resolver 223.5.5.5 does not answer (timed out)", "warn"]],
    ],
    [
      "two resolvers fail, one without a reason",
      null,
      { failures: [...failing.failures, { server: "dns-proxy", upstream: "tcp://1.1.1.1", reason: null }] },
      [["Name lookups are failing: the direct resolver 223.5.5.5 does not answer (timed out); the VPN's resolver 1.1.1.1 does not answer", "warn"]],
    ],
  ])("look-ups: %s", (_name, check, health, want) => {
    expect(shown(lookupLines(check as never, health as never))).toEqual(want);
  });
});
