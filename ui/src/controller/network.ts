// The Network card's facts, kept in the main view's state so that Home shows the last known ones
// at once when it is shown again, and refreshes them in place: the system DNS override and the
// kill switch as the backend reports them (every few seconds while Home shows), the check that
// questions reach the tunnel's DNS, and the health of the resolvers behind it (while connected,
// and at once when sing-box reports a failed DNS exchange).
import type { AppState, DnsCheck, DnsHealth, DnsStatus, KillSwitchStatus } from "../app/state";
import type { Store } from "../app/store";
import type { DnsProbe } from "../config/probes";
import type { Invoke, Logger } from "./connection";
import { helperNeeded } from "./derived";
import { isVisible } from "./live";
import { Periodic, realClock, type Clock } from "./periodic";

/** The helper sets DNS again within a few seconds of its loss: asked this often while Home shows. */
export const STATUS_POLL_MS = 5000;
// The check asks the system resolver: once the override has settled, whenever its state changes,
// and now and then; a failed check sooner, as DNS may still be settling.
export const DNS_CHECK_MS = 30_000;
export const DNS_RECHECK_MS = 5000;
// The resolvers' health: shortly after connecting, then now and then; while a resolver fails,
// sooner, so that the line goes as soon as lookups work again.
export const HEALTH_FIRST_MS = 2000;
export const HEALTH_MS = 30_000;
export const HEALTH_RECHECK_MS = 10_000;
/** sing-box's DNS errors come in bursts: one check for a burst. */
export const HEALTH_DEBOUNCE_MS = 500;

type Listen = <T = unknown>(event: string, handler: (payload: T) => void) => () => void;

export interface NetworkDeps {
  store: Store<AppState>;
  invoke: Invoke;
  listen: Listen;
  log: Logger;
  clock?: Clock;
}

/** A {state, reason} answer; a failed or odd one reads as the state "failed" with why. */
async function askState<T extends { state: string; reason: string | null }>(invoke: Invoke, cmd: string): Promise<T> {
  try {
    const answer = await invoke<T>(cmd);
    if (answer && typeof answer.state === "string") return { state: answer.state, reason: typeof answer.reason === "string" ? answer.reason : null } as T;
    return { state: "failed", reason: "unexpected answer" } as T;
  } catch (e) {
    return { state: "failed", reason: String(e) } as T;
  }
}

/** Asks the system resolver for a fresh check name (the backend gives up after 3 s). */
async function askDnsCheck(invoke: Invoke): Promise<DnsCheck> {
  try {
    const answer = await invoke<DnsCheck>("vpn_dns_check");
    if (answer && typeof answer.through_tunnel === "boolean") return { through_tunnel: answer.through_tunnel, reason: answer.reason ?? null };
    return { through_tunnel: false, reason: "unexpected answer" };
  } catch (e) {
    return { through_tunnel: false, reason: String(e) };
  }
}

/** The resolvers that did not answer; null when the backend could not run the check (an older
 * backend has no such command), which the card then does not mention. */
async function askHealth(invoke: Invoke, probes: DnsProbe[]): Promise<DnsHealth | null> {
  let answer: { probes?: unknown } | null;
  try {
    answer = await invoke<{ probes?: unknown }>("vpn_dns_health", { probes: probes.map(({ upstream, suffix }) => ({ upstream, suffix })) });
  } catch {
    return null;
  }
  const results = answer && Array.isArray(answer.probes) ? (answer.probes as Array<Record<string, unknown> | null>) : null;
  if (!results || results.length !== probes.length) return null;
  const failures = probes.flatMap((probe, i) => {
    const result = results[i];
    if (result?.ok === true) return [];
    const reason = typeof result?.reason === "string" && result.reason !== "" ? result.reason : null;
    return [{ server: probe.server, upstream: probe.upstream, reason }];
  });
  return { failures };
}

const sameState = (a: { state: string; reason: string | null } | null, b: { state: string; reason: string | null }) =>
  a !== null && a.state === b.state && a.reason === b.reason;
const sameCheck = (a: DnsCheck | null, b: DnsCheck) => a !== null && a.through_tunnel === b.through_tunnel && a.reason === b.reason;
const sameHealth = (a: DnsHealth | null, b: DnsHealth | null) => JSON.stringify(a) === JSON.stringify(b);

/** What the Network card says of a resolver that failed the health check. */
export function describeDnsFailure(failure: { server: string; upstream: string; reason: string | null }): string {
  const who = failure.server === "dns-direct" ? "the direct resolver" : failure.server === "dns-proxy" ? "the VPN's resolver" : "the resolver";
  // Plain and TCP servers by their address; encrypted ones keep their scheme.
  const address = failure.upstream.replace(/^(udp|tcp):\/\//, "");
  return `${who} ${address} does not answer${failure.reason ? ` (${failure.reason})` : ""}`;
}

export function dnsHealthText(health: DnsHealth): string {
  return health.failures.map(describeDnsFailure).join("; ");
}

export class NetworkWatch {
  private readonly clock: Clock;
  private readonly dnsStatus: Periodic;
  private readonly check: Periodic;
  private readonly health: Periodic;
  private readonly killSwitch: Periodic;
  /** Bumped whenever a connection begins or ends: answers about another one are dropped. */
  private generation = 0;
  private connected = false;
  private busy = false;
  private healthRunning = false;

  constructor(private readonly deps: NetworkDeps) {
    this.clock = deps.clock ?? realClock;
    // The backend's word on the override and the switch is asked afresh on every visit to Home.
    this.dnsStatus = new Periodic(() => this.askDnsStatus(), this.clock, true);
    this.check = new Periodic(() => this.runCheck(), this.clock);
    this.health = new Periodic(() => this.runHealth(), this.clock);
    this.killSwitch = new Periodic(() => this.askKillSwitch(), this.clock, true);
  }

  private get state(): AppState {
    return this.deps.store.get();
  }

  start(): () => void {
    const unsubscribe = this.deps.store.subscribe(() => this.update());
    const unlisten = this.deps.listen("vpn-dns-error", () => this.onDnsError());
    this.update();
    return () => {
      unsubscribe();
      unlisten();
      for (const task of [this.dnsStatus, this.check, this.health, this.killSwitch]) task.stop();
    };
  }

  private update(): void {
    let s = this.state;
    const connected = s.conn === "connected";
    if (connected !== this.connected) {
      // What was known belongs to the connection that was: the new one starts unknown.
      this.connected = connected;
      this.generation++;
      this.healthRunning = false;
      const now = this.clock.now();
      this.dnsStatus.reset(now);
      this.check.reset(now);
      this.health.reset(now + HEALTH_FIRST_MS);
      this.killSwitch.reset(now);
      this.deps.store.set({ dnsStatus: null, dnsCheck: null, dnsHealth: null, killSwitchStatus: null });
      s = this.state;
    }
    // A connect or disconnect that ended may have put the kill switch's block in place or lifted it.
    if (this.busy && !s.busy) this.killSwitch.reset(this.clock.now());
    this.busy = s.busy;
    const shown = isVisible(s) && s.email !== null;
    const onHome = shown && s.activeView === "home";
    const network = connected && helperNeeded(s);
    const guarded = s.platform === "linux" && s.killSwitch;
    this.dnsStatus.setEnabled(network && onHome);
    this.check.setEnabled(network && onHome && s.dnsStatus !== null && s.dnsStatus.state !== "pending");
    this.health.setEnabled(network && shown && (s.session?.dnsProbes?.length ?? 0) > 0);
    this.killSwitch.setEnabled(guarded && onHome);
    if (!guarded && s.killSwitchStatus !== null) this.deps.store.set({ killSwitchStatus: null });
  }

  private async askDnsStatus(): Promise<number> {
    const generation = this.generation;
    const answer = await askState<DnsStatus>(this.deps.invoke, "vpn_dns_status");
    if (generation !== this.generation) return STATUS_POLL_MS;
    const was = this.state.dnsStatus;
    if (was?.state !== answer.state) this.check.reset(this.clock.now());
    if (!sameState(was, answer)) this.deps.store.set({ dnsStatus: answer });
    return STATUS_POLL_MS;
  }

  private async runCheck(): Promise<number> {
    const generation = this.generation;
    const answer = await askDnsCheck(this.deps.invoke);
    if (generation === this.generation && !sameCheck(this.state.dnsCheck, answer)) this.deps.store.set({ dnsCheck: answer });
    return answer.through_tunnel ? DNS_CHECK_MS : DNS_RECHECK_MS;
  }

  private async runHealth(): Promise<number> {
    const probes = this.state.session?.dnsProbes ?? [];
    if (probes.length === 0) return HEALTH_MS;
    const generation = this.generation;
    this.healthRunning = true;
    // The probes ask the system resolver: they test the tunnel's resolvers only once the system's
    // DNS leads there. Before (the override pending, or a kill switch blocking the network's own
    // resolver) a failure would blame the wrong resolver.
    const dns = await askState<DnsStatus>(this.deps.invoke, "vpn_dns_status");
    if (generation !== this.generation) return HEALTH_MS;
    if (dns.state !== "set" || this.state.dnsCheck?.through_tunnel === false) {
      this.healthRunning = false;
      if (this.state.dnsHealth !== null) this.deps.store.set({ dnsHealth: null });
      return dns.state === "pending" ? HEALTH_FIRST_MS : HEALTH_RECHECK_MS;
    }
    const health = await askHealth(this.deps.invoke, probes);
    if (generation !== this.generation) return HEALTH_MS;
    this.healthRunning = false;
    const was = this.state.dnsHealth;
    if (!sameHealth(was, health)) {
      const failing = health !== null && health.failures.length > 0;
      if (failing) this.deps.log.warn(`Name lookups are failing: ${dnsHealthText(health)}`);
      else if (was !== null && was.failures.length > 0) this.deps.log.info("Name lookups work again");
      this.deps.store.set({ dnsHealth: health });
    }
    return health !== null && health.failures.length > 0 ? HEALTH_RECHECK_MS : HEALTH_MS;
  }

  private async askKillSwitch(): Promise<number> {
    const generation = this.generation;
    const answer = await askState<KillSwitchStatus>(this.deps.invoke, "vpn_kill_switch_status");
    const s = this.state;
    if (generation === this.generation && s.platform === "linux" && s.killSwitch && !sameState(s.killSwitchStatus, answer)) {
      this.deps.store.set({ killSwitchStatus: answer });
    }
    return STATUS_POLL_MS;
  }

  /** sing-box logged a failed DNS exchange: the resolvers are checked at once. */
  private onDnsError(): void {
    const s = this.state;
    // The check's own failing look-ups are logged too: while one runs, or while a resolver is known
    // to fail, the scheduled recheck is soon enough.
    if (s.conn !== "connected" || this.healthRunning || (s.dnsHealth?.failures.length ?? 0) > 0) return;
    this.health.runWithin(HEALTH_DEBOUNCE_MS);
  }
}
