import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialState, type AppState } from "../app/state";
import { Store } from "../app/store";
import { makeBackend, type Handler } from "../app/testKit";
import type { VpnSession } from "../state";
import { DNS_CHECK_MS, HEALTH_FIRST_MS, HEALTH_MS, HEALTH_RECHECK_MS, NetworkWatch, STATUS_POLL_MS } from "./network";

const SESSION: VpnSession = {
  region: "cn",
  regionName: "China",
  serverIp: "198.51.100.9",
  protocol: "shadowsocks",
  method: "2022-blake3-aes-128-gcm",
  routeMode: "smart",
  smartLocaleId: "cn",
  smartLocaleLabel: "China",
  smartLocalePreference: "auto",
  connectedAt: 0,
  dnsProbes: [
    { server: "dns-proxy", upstream: "tcp://127.0.0.1:5353", suffix: "dns-probe.kivo.dev" },
    { server: "dns-direct", upstream: "223.5.5.5", suffix: "cn" },
  ],
};

function setup(answers: Record<string, Handler | undefined> = {}) {
  const store = new Store<AppState>(
    initialState({ region: "cn", routeMode: "smart", smartLocale: "auto", logLevel: "warn", crashReportingEnabled: false, killSwitch: true }, Date.now()),
  );
  store.set({ email: "a@b.io", platform: "linux" });
  const broken = new Set<string>();
  const backend = makeBackend({
    // The switch's table blocks once the tunnel is gone.
    vpn_kill_switch_status: () => ({ state: store.get().conn === "connected" ? "on" : "blocking", reason: null }),
    vpn_dns_health: (args) => ({ probes: (args!.probes as Array<{ upstream: string }>).map((p) => ({ upstream: p.upstream, ok: !broken.has(p.upstream), reason: broken.has(p.upstream) ? "timed out" : null })) }),
    ...answers,
  });
  const { invoke, listen, log } = backend;
  const stop = new NetworkWatch({ store, invoke, listen, log }).start();
  return {
    ...backend,
    store,
    broken,
    stop,
    connect: (session: VpnSession = SESSION) => store.set({ conn: "connected", session }),
  };
}

// Lets every answer and every timer they arm run.
const settle = () => vi.advanceTimersByTimeAsync(10);

beforeEach(() => {
  vi.useFakeTimers({ now: Date.UTC(2026, 0, 1) });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("the Network card's facts", () => {
  it("stay in the state between visits to Home, asked again in place, the check only when due", async () => {
    const t = setup();
    // Without probes: the resolvers' check asks the override's state too, on its own schedule.
    t.connect({ ...SESSION, dnsProbes: [] });
    await settle();
    expect(t.store.get().dnsStatus).toEqual({ state: "set", reason: null });
    expect(t.store.get().dnsCheck).toEqual({ through_tunnel: true, reason: null });
    expect(t.store.get().killSwitchStatus).toEqual({ state: "on", reason: null });
    const checks = t.count("vpn_dns_check");

    const asked = t.count("vpn_dns_status");
    t.store.set({ activeView: "settings" });
    // Away from Home nothing is asked, and nothing known is forgotten.
    await vi.advanceTimersByTimeAsync(2 * STATUS_POLL_MS);
    expect(t.count("vpn_dns_status")).toBe(asked);
    t.store.set({ activeView: "home" });
    expect(t.store.get().dnsStatus).toEqual({ state: "set", reason: null });
    expect(t.store.get().dnsCheck).toEqual({ through_tunnel: true, reason: null });
    await settle();
    expect(t.count("vpn_dns_status")).toBe(asked + 1);
    expect(t.count("vpn_dns_check")).toBe(checks);
    await vi.advanceTimersByTimeAsync(DNS_CHECK_MS - 2 * STATUS_POLL_MS);
    expect(t.count("vpn_dns_check")).toBe(checks + 1);
  });

  it("start over with a new connection, and ask for the kill switch at once when the tunnel ends", async () => {
    const t = setup();
    t.connect();
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.get().killSwitchStatus?.state).toBe("on");
    t.store.set({ conn: "disconnected", session: null });
    const s = t.store.get();
    expect([s.dnsStatus, s.dnsCheck, s.dnsHealth]).toEqual([null, null, null]);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.get().killSwitchStatus?.state).toBe("blocking");
    // The setting turned off: nothing is said of the switch.
    t.store.set({ killSwitch: false });
    expect(t.store.get().killSwitchStatus).toBeNull();
  });

  it("checks the resolvers shortly after connecting and then now and then, sooner while one fails, and says when they work again", async () => {
    const t = setup();
    t.broken.add("223.5.5.5");
    t.connect();
    await vi.advanceTimersByTimeAsync(HEALTH_FIRST_MS - 1);
    expect(t.count("vpn_dns_health")).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.calls.find((c) => c.cmd === "vpn_dns_health")?.args).toEqual({
      probes: [
        { upstream: "tcp://127.0.0.1:5353", suffix: "dns-probe.kivo.dev" },
        { upstream: "223.5.5.5", suffix: "cn" },
      ],
    });
    expect(t.store.get().dnsHealth).toEqual({ failures: [{ server: "dns-direct", upstream: "223.5.5.5", reason: "timed out" }] });
    expect(t.logs).toEqual([["warn", "Name lookups are failing: the direct resolver 223.5.5.5 does not answer (timed out)"]]);

    t.broken.clear();
    await vi.advanceTimersByTimeAsync(HEALTH_RECHECK_MS);
    expect(t.count("vpn_dns_health")).toBe(2);
    expect(t.store.get().dnsHealth).toEqual({ failures: [] });
    expect(t.logs.at(-1)).toEqual(["info", "Name lookups work again"]);
    await vi.advanceTimersByTimeAsync(HEALTH_MS - 1);
    expect(t.count("vpn_dns_health")).toBe(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.count("vpn_dns_health")).toBe(3);
  });

  it("checks the resolvers once for a burst of sing-box's DNS errors, but not for the errors of a check that failed", async () => {
    const t = setup();
    t.connect();
    await vi.advanceTimersByTimeAsync(HEALTH_FIRST_MS);
    expect(t.count("vpn_dns_health")).toBe(1);
    t.broken.add("223.5.5.5");
    t.emit("vpn-dns-error", null);
    await vi.advanceTimersByTimeAsync(100);
    t.emit("vpn-dns-error", null);
    await vi.advanceTimersByTimeAsync(500);
    expect(t.count("vpn_dns_health")).toBe(2);
    expect(t.store.get().dnsHealth?.failures).toHaveLength(1);
    // The failing check's own look-ups are logged as errors too: no loop of checks.
    t.emit("vpn-dns-error", null);
    await vi.advanceTimersByTimeAsync(HEALTH_RECHECK_MS - 200);
    expect(t.count("vpn_dns_health")).toBe(2);
    await vi.advanceTimersByTimeAsync(200);
    expect(t.count("vpn_dns_health")).toBe(3);
  });

  it("probe the resolvers only once the system's DNS leads to the tunnel", async () => {
    let dns = "pending";
    const t = setup({ vpn_dns_status: () => ({ state: dns, reason: null }) });
    t.broken.add("223.5.5.5");
    t.connect();
    await vi.advanceTimersByTimeAsync(3 * HEALTH_FIRST_MS);
    expect(t.count("vpn_dns_health")).toBe(0);
    expect(t.store.get().dnsHealth).toBeNull();
    dns = "set";
    await vi.advanceTimersByTimeAsync(HEALTH_FIRST_MS);
    expect(t.count("vpn_dns_health")).toBe(1);
    expect(t.store.get().dnsHealth?.failures).toHaveLength(1);
    // Questions no longer reach the tunnel's DNS: what the probes would say is not about its resolvers.
    dns = "failed";
    await vi.advanceTimersByTimeAsync(HEALTH_RECHECK_MS);
    expect(t.count("vpn_dns_health")).toBe(1);
    expect(t.store.get().dnsHealth).toBeNull();
  });

  it("say nothing of the resolvers where the backend cannot check them, and drop an answer about a connection that ended", async () => {
    const old = setup({ vpn_dns_health: undefined });
    old.connect();
    await vi.advanceTimersByTimeAsync(HEALTH_FIRST_MS);
    expect(old.count("vpn_dns_health")).toBe(1);
    expect(old.store.get().dnsHealth).toBeNull();

    let answer!: (v: unknown) => void;
    const t = setup({ vpn_dns_status: () => new Promise((r) => (answer = r)) });
    t.connect();
    await vi.advanceTimersByTimeAsync(0);
    t.store.set({ conn: "disconnected", session: null });
    answer({ state: "set", reason: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.store.get().dnsStatus).toBeNull();
  });
});
