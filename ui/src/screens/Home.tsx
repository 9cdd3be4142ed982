// Home: plan card, helper notice, the connect card, the network card, live tiles and the connection details.
import { useCallback, useEffect, useState } from "react";
import { useAppState, useKivo } from "../app/context";
import { INSTALL_COMMAND } from "../app/constants";
import { capitalise, describeRouteMode, describeSmartRouting, resolvedProfile, statusLabel } from "../app/describe";
import type { DnsCheck, DnsStatus, KillSwitchStatus } from "../app/kivo";
import type { AppState, ReconnectState } from "../app/state";
import { AlertIcon, NetworkIcon } from "../components/Icons";
import { TrafficGraph } from "../components/TrafficGraph";
import { canConnect, helperMissing, helperNeeded, killSwitchOffer, planUnpaid } from "../controller/derived";
import { formatBytes, formatDuration, formatRate, formatTraffic } from "../logs";
import { resolveProfile } from "../presets";
import { WEB_SITE_DOMAIN } from "../settings";

function PlanCard({ s }: { s: AppState }) {
  const kivo = useKivo();
  if (s.userProfile?.hasStripeCustomer === true) {
    return (
      <section className="card plan-card" data-testid="plan-card">
        <p className="plan-title">Your plan has expired.</p>
        <p className="muted">Renew on the website to connect again.</p>
        <button type="button" className="btn btn-primary btn-block" disabled={s.portalBusy} onClick={() => void kivo.account.openBillingPortal()}>
          {s.portalBusy ? "Opening…" : "Manage billing"}
        </button>
      </section>
    );
  }
  return (
    <section className="card plan-card" data-testid="plan-card">
      <p className="plan-title">Subscribe on {WEB_SITE_DOMAIN} with this email, then return here to connect.</p>
      <button type="button" className="btn btn-primary" disabled={s.portalBusy} onClick={() => void kivo.account.openPricingPage()}>
        Open website
      </button>
    </section>
  );
}

function HelperNotice({ platform, refused }: { platform: string; refused?: string }) {
  const kivo = useKivo();
  const toSettings = () => kivo.setView("settings");
  return (
    <div className="notice notice-amber" data-testid="helper-notice">
      <AlertIcon size={18} />
      {refused !== undefined ? (
        <p>{refused}</p>
      ) : platform === "macos" ? (
        <p>
          VPN helper is required on macOS.{" "}
          <button type="button" className="link" onClick={toSettings}>
            Install in Settings
          </button>{" "}
          or run <code>{INSTALL_COMMAND}</code>.
        </p>
      ) : (
        <p>
          VPN helper is not running. Install the Kivo package, or{" "}
          <button type="button" className="link" onClick={toSettings}>
            install in Settings
          </button>{" "}
          / run <code>{INSTALL_COMMAND}</code>.
        </p>
      )}
    </div>
  );
}

/** The try under way, or when the next one starts (local time, to the second). */
export function reconnectLine(reconnect: ReconnectState): string {
  if (reconnect.nextAt === null) return `Attempt ${reconnect.attempt} · trying now`;
  const at = new Date(reconnect.nextAt).toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  return `Attempt ${reconnect.attempt} · next try at ${at}`;
}

function ReconnectingCard({ s, reconnect }: { s: AppState; reconnect: ReconnectState }) {
  const kivo = useKivo();
  return (
    <section className="card connect-card" data-testid="reconnecting">
      <div className="connect-status">
        <span className="status-dot connecting" aria-hidden="true" />
        <div>
          <span className="status-label" data-testid="status-label">
            Reconnecting…
          </span>
          <p className="muted small" data-testid="reconnect-line">
            {reconnectLine(reconnect)}
          </p>
        </div>
      </div>
      <button type="button" className="btn btn-danger btn-large" disabled={s.busy} onClick={() => void kivo.controller.disconnect()}>
        Disconnect
      </button>
    </section>
  );
}

function ConnectCard({ s }: { s: AppState }) {
  const kivo = useKivo();
  const connected = s.conn === "connected";
  const connecting = s.busy || s.conn === "connecting";
  if (s.reconnect !== null && !connected) return <ReconnectingCard s={s} reconnect={s.reconnect} />;
  return (
    <section className="card connect-card">
      <div className="connect-status">
        <span className={`status-dot ${s.conn}`} aria-hidden="true" />
        <span className="status-label" data-testid="status-label">
          {statusLabel(s.conn)}
        </span>
      </div>
      {connected ? (
        <button type="button" className="btn btn-danger btn-large" disabled={s.busy} onClick={() => void kivo.controller.disconnect()}>
          Disconnect
        </button>
      ) : (
        <button
          type="button"
          className="btn btn-dark btn-large"
          disabled={s.busy || s.conn === "connecting" || !canConnect(s)}
          onClick={() => void kivo.controller.connect()}
        >
          {connecting ? "Connecting…" : "Connect"}
        </button>
      )}
    </section>
  );
}

// How often the card asks again while shown: the helper re-applies DNS within a few seconds.
const DNS_POLL_MS = 5000;

function DnsLines({ dns }: { dns: DnsStatus | null }) {
  if (dns === null) return <p className="muted">Checking system DNS…</p>;
  if (dns.state === "set")
    return (
      <>
        <p className="highlight-line">System DNS overridden</p>
        <p className="muted small">Restored automatically when you disconnect.</p>
      </>
    );
  if (dns.state === "pending") return <p className="muted">Setting system DNS…</p>;
  return (
    <>
      <p className="highlight-line">System DNS not overridden</p>
      {dns.reason ? <p className="muted small">{dns.reason}</p> : null}
    </>
  );
}

// An answer asked at once and again every few seconds while `asking`; null before the first.
function usePolled<T>(ask: () => Promise<T>, asking: boolean): T | null {
  const [value, setValue] = useState<T | null>(null);
  useEffect(() => {
    if (!asking) {
      setValue(null);
      return;
    }
    let live = true;
    const once = () => void ask().then((v) => live && setValue(v));
    once();
    const timer = setInterval(once, DNS_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [ask, asking]);
  return value;
}

// The kill switch's state as the helper reports it, asked again while shown.
function useKillSwitchStatus(asking: boolean): KillSwitchStatus | null {
  const kivo = useKivo();
  const ask = useCallback(() => kivo.killSwitchStatus(), [kivo]);
  return usePolled(ask, asking);
}

function KillSwitchLines({ status }: { status: KillSwitchStatus | null }) {
  if (status === null || status.state === "off") return null;
  if (status.state === "on") return <p className="muted small">Traffic is blocked if the VPN goes down unexpectedly.</p>;
  if (status.state === "blocking") return <p className="highlight-line">Traffic blocked while the VPN is down</p>;
  return <p className="muted small">Kill switch failed: {status.reason}</p>;
}

// Disconnected after a drop with the kill switch: the block stays until the user connects or ends it.
function BlockedNotice({ s }: { s: AppState }) {
  const kivo = useKivo();
  const status = useKillSwitchStatus(s.platform === "linux" && s.killSwitch && s.conn === "disconnected");
  if (status === null || (status.state !== "blocking" && status.state !== "failed")) return null;
  return (
    <section className="card notice" data-testid="blocked-notice">
      <KillSwitchLines status={status} />
      <button type="button" className="btn btn-secondary btn-small" disabled={s.busy} onClick={() => void kivo.controller.disconnect()}>
        Allow traffic without the VPN
      </button>
    </section>
  );
}

// The helper started nothing because the kill switch could not be set up (the reason is on the
// error line). Only the user's word connects without it, and only this once.
function KillSwitchOffer({ s }: { s: AppState }) {
  const kivo = useKivo();
  return (
    <div className="notice notice-amber" data-testid="kill-switch-offer">
      <AlertIcon size={18} />
      <div className="notice-body">
        <p>The kill switch could not be set up.</p>
        <p>You can connect without it this time. The setting stays on for later connects.</p>
        <div className="notice-actions">
          <button
            type="button"
            className="btn btn-dark btn-small"
            disabled={s.busy || !canConnect(s)}
            onClick={() => void kivo.controller.connectWithoutKillSwitch()}
          >
            Connect without kill switch
          </button>
          <button type="button" className="link" onClick={() => kivo.showKillSwitchSetting()}>
            Change in Settings
          </button>
        </div>
      </div>
    </div>
  );
}

// The check asks the system resolver, so it waits until the override is settled, runs again
// whenever the override's state changes, and repeats now and then; a failed check sooner, as
// DNS may still be settling.
const DNS_CHECK_MS = 30000;
const DNS_RECHECK_MS = 5000;

function LeakLine({ check }: { check: DnsCheck | null }) {
  if (check === null) return <p className="muted">Checking DNS…</p>;
  if (check.through_tunnel) return <p className="highlight-line">DNS through the tunnel</p>;
  return (
    <>
      <p className="highlight-line">DNS not through the tunnel</p>
      {check.reason ? <p className="muted small">{check.reason}</p> : null}
    </>
  );
}

function NetworkCard({ s }: { s: AppState }) {
  const kivo = useKivo();
  const askDns = useCallback(() => kivo.dnsStatus(), [kivo]);
  const dns = usePolled<DnsStatus>(askDns, true);
  const [check, setCheck] = useState<DnsCheck | null>(null);
  const killSwitch = useKillSwitchStatus(s.platform === "linux" && s.killSwitch);
  const dnsState = dns?.state ?? null;
  useEffect(() => {
    if (dnsState === null || dnsState === "pending") return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = () =>
      void kivo.dnsCheck().then((c) => {
        if (!live) return;
        setCheck(c);
        timer = setTimeout(run, c.through_tunnel ? DNS_CHECK_MS : DNS_RECHECK_MS);
      });
    run();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [kivo, dnsState]);
  return (
    <section className="card network-card" data-testid="network-card">
      <div className="network-head">
        <NetworkIcon size={18} />
        <h2>Network</h2>
        <span className="badge" aria-label="Tunnel mode">
          Tun
        </span>
      </div>
      <DnsLines dns={dns} />
      {killSwitch?.state === "off" ? (
        // The setting is on, but this connection was made without it (or before it was turned on).
        <p className="muted small">Kill switch off for this connection.</p>
      ) : (
        <KillSwitchLines status={killSwitch} />
      )}
      <LeakLine check={check} />
    </section>
  );
}

function Tiles({ s }: { s: AppState }) {
  const connected = s.conn === "connected";
  // Written as formatTraffic gives it, in two pieces that wrap only at the middle dot.
  const [down, up] = formatTraffic(s).split(" · ");
  const traffic = connected ? (
    <>
      <span className="nowrap">{down}</span> · <span className="nowrap">{up}</span>
    </>
  ) : (
    "—"
  );
  const duration = connected && s.session && typeof s.session.connectedAt === "number" ? formatDuration(s.session.connectedAt, s.clock) : "—";
  const exit = !connected ? "—" : s.exitIp ? s.exitIp : s.exitIpLoading ? "Checking…" : "Unavailable";
  return (
    <div className="tiles">
      <div className="tile" data-testid="tile-traffic">
        <span className="tile-label">Traffic</span>
        <span className="tile-value">{traffic}</span>
      </div>
      <div className="tile" data-testid="tile-duration">
        <span className="tile-label">Duration</span>
        <span className="tile-value">{duration}</span>
      </div>
      <div className="tile" data-testid="tile-exit-ip">
        <span className="tile-label">Exit IP</span>
        <span className={connected && s.exitIp ? "tile-value mono" : "tile-value"}>{exit}</span>
      </div>
    </div>
  );
}

function TrafficCard({ s }: { s: AppState }) {
  const totals = s.trafficTotals;
  const last = s.trafficHistory[s.trafficHistory.length - 1];
  return (
    <section className="card traffic-card" data-testid="traffic-card">
      <div className="traffic-head">
        <h2>Traffic</h2>
        <span className="traffic-rates">
          <span className="legend legend-down" aria-hidden="true" />
          <span className="nowrap" data-testid="traffic-down">↓ {formatRate(s.receivedBytesPerSec)}</span>
          <span className="legend legend-up" aria-hidden="true" />
          <span className="nowrap" data-testid="traffic-up">↑ {formatRate(s.sentBytesPerSec)}</span>
        </span>
      </div>
      <TrafficGraph samples={s.trafficHistory} now={last ? Math.max(last.at, s.clock) : s.clock} />
      <p className="muted small" data-testid="traffic-totals">
        {totals ? `This session: ↓ ${formatBytes(totals.down)} · ↑ ${formatBytes(totals.up)}` : "This session: —"}
      </p>
    </section>
  );
}

function ConnectionCard({ s }: { s: AppState }) {
  const session = s.session;
  const resolved = resolvedProfile(s);
  let regionText: string;
  if (session) {
    regionText = `${session.regionName || "—"}${session.region ? ` (${session.region})` : ""}`;
  } else {
    const node = s.nodes.find((n) => n.region === s.region);
    const name = node?.name ?? s.region;
    regionText = `${name || "—"}${s.region ? ` (${s.region})` : ""}`;
  }
  const mode = session?.routeMode ?? s.routeMode;
  const routing = mode === "smart" ? `Smart · ${session?.smartLocaleLabel || resolved?.label || "Auto"}` : capitalise(mode);
  const sessionProfile = session && s.presets ? resolveProfile(s.presets, session.smartLocaleId) : null;
  let note: string;
  if (s.routeMode === "smart" && s.presets) {
    const profile = sessionProfile ?? resolved ?? resolveProfile(s.presets, "standard");
    note = describeSmartRouting(profile, s.presets, s.smartLocale).summary;
  } else {
    note = describeRouteMode(mode, session ? sessionProfile?.tld_suffixes : resolved?.tld_suffixes);
  }
  return (
    <section className="card connection-card">
      <h2>Connection</h2>
      <dl className="rows">
        <div className="row">
          <dt>Region</dt>
          <dd data-testid="row-region">{regionText}</dd>
        </div>
        <div className="row">
          <dt>Server IP</dt>
          <dd className={session ? "mono" : undefined} data-testid="row-server">
            {session?.serverIp || "—"}
          </dd>
        </div>
        <div className="row">
          <dt>Protocol</dt>
          <dd data-testid="row-protocol">{session ? `Shadowsocks · ${session.method}` : "Shadowsocks"}</dd>
        </div>
        <div className="row">
          <dt>Routing</dt>
          <dd data-testid="row-routing">{routing}</dd>
        </div>
      </dl>
      <p className="muted small routing-note" data-testid="routing-note">
        {note}
      </p>
    </section>
  );
}

export function Home() {
  const s = useAppState();
  return (
    <div className="column home">
      {planUnpaid(s) && s.conn !== "connected" ? <PlanCard s={s} /> : null}
      {helperMissing(s) ? <HelperNotice platform={s.platform} refused={s.helperStatus?.refused} /> : null}
      <ConnectCard s={s} />
      {killSwitchOffer(s) ? <KillSwitchOffer s={s} /> : null}
      {helperNeeded(s) && s.conn === "connected" ? <NetworkCard s={s} /> : null}
      {s.conn === "disconnected" ? <BlockedNotice s={s} /> : null}
      <Tiles s={s} />
      {s.conn === "connected" ? <TrafficCard s={s} /> : null}
      <ConnectionCard s={s} />
    </div>
  );
}
