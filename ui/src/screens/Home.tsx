// Home: plan card, helper notice, the connect card, the network card, live tiles and the connection details.
import { Fragment, useEffect, useReducer, useRef } from "react";
import { useAppState, useKivo } from "../app/context";
import { INSTALL_COMMAND } from "../app/constants";
import { capitalise, describeRouteMode, describeSmartRouting, reconnectLine, resolvedProfile } from "../app/describe";
import { dnsLines, killSwitchLines, lookupLines, type StatusLine } from "../app/networkView";
import type { AppState, ReconnectState } from "../app/state";
import { AlertIcon, NetworkIcon } from "../components/Icons";
import { TrafficGraph } from "../components/TrafficGraph";
import { useKeepFocusIn } from "../components/keepFocus";
import { canConnect, connectCardView, helperMissing, helperNeeded, killSwitchOffer, planUnpaid } from "../controller/derived";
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

// Drawn again when the next try's time comes, should the try itself be late.
function useRedrawAt(at: number | null): void {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (at === null) return;
    const timer = setTimeout(redraw, Math.max(0, at - Date.now()) + 20);
    return () => clearTimeout(timer);
  }, [at]);
}

function ReconnectingCard({ s, reconnect }: { s: AppState; reconnect: ReconnectState }) {
  const kivo = useKivo();
  useRedrawAt(reconnect.nextAt);
  return (
    <section className="card connect-card" data-testid="reconnecting">
      <div className="connect-status">
        <span className="status-dot connecting" aria-hidden="true" />
        <div>
          <h2 className="status-label" data-testid="status-label">
            Reconnecting…
          </h2>
          <p className="muted small" data-testid="reconnect-line">
            {reconnectLine(reconnect, Date.now())}
          </p>
        </div>
      </div>
      <button key="disconnect" type="button" className="btn btn-danger btn-large" disabled={s.busy} onClick={() => void kivo.controller.disconnect()}>
        Disconnect
      </button>
    </section>
  );
}

function ConnectCard({ s }: { s: AppState }) {
  const kivo = useKivo();
  if (s.reconnect !== null && s.conn !== "connected") return <ReconnectingCard s={s} reconnect={s.reconnect} />;
  const view = connectCardView(s);
  return (
    <section className="card connect-card">
      <div className="connect-status">
        <span className={`status-dot ${view.dot}`} aria-hidden="true" />
        {/* The card's heading: a screen reader finds the state among the headings. */}
        <h2 className="status-label" data-testid="status-label">
          {view.status}
        </h2>
      </div>
      {/* One element per action: a Connect is never a Disconnect restyled, caught mid-change. */}
      {view.action === "disconnect" ? (
        <button key="disconnect" type="button" className="btn btn-danger btn-large" disabled={view.disabled} onClick={() => void kivo.controller.disconnect()}>
          {view.label}
        </button>
      ) : (
        <button key="connect" type="button" className="btn btn-dark btn-large" disabled={view.disabled} onClick={() => void kivo.controller.connect()}>
          {view.label}
        </button>
      )}
    </section>
  );
}

const LINE_CLASS: Record<StatusLine["tone"], string> = {
  good: "status-line good",
  warn: "status-line warn",
  note: "muted small",
  waiting: "muted",
};

function Lines({ lines }: { lines: StatusLine[] }) {
  return (
    <>
      {lines.map((line) => (
        <p key={line.key} className={LINE_CLASS[line.tone]} data-tone={line.tone} data-testid={`line-${line.key}`}>
          {line.text}
        </p>
      ))}
    </>
  );
}

// Disconnected after a drop with the kill switch: the block stays until the user connects or ends it.
function BlockedNotice({ s }: { s: AppState }) {
  const kivo = useKivo();
  const status = s.platform === "linux" && s.killSwitch ? s.killSwitchStatus : null;
  if (status === null || (status.state !== "blocking" && status.state !== "failed")) return null;
  return (
    <section className="card notice" data-testid="blocked-notice">
      <Lines lines={killSwitchLines(status, false)} />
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

// The facts are kept in the main view's state and refreshed in place, so a visit to Home shows the
// last known ones at once and nothing below them moves.
function NetworkCard({ s }: { s: AppState }) {
  const killSwitch = s.platform === "linux" && s.killSwitch ? s.killSwitchStatus : null;
  return (
    <section className="card network-card" data-testid="network-card">
      <div className="network-head">
        <NetworkIcon size={18} />
        <h2>Network</h2>
        <span className="badge">
          <span className="sr-only">Tunnel mode: </span>Tun
        </span>
      </div>
      <Lines lines={[...dnsLines(s.dnsStatus), ...killSwitchLines(killSwitch, true), ...lookupLines(s.dnsCheck, s.dnsHealth)]} />
    </section>
  );
}

/** An address that never breaks inside a number: IPv4 not at all, IPv6 only after a colon. */
function Address({ value }: { value: string }) {
  if (!value.includes(":")) return <span className="address">{value}</span>;
  const groups = value.split(":");
  return (
    <span className="address address-v6">
      {groups.map((group, i) => (
        <Fragment key={i}>
          {group}
          {i < groups.length - 1 ? (
            <>
              :<wbr />
            </>
          ) : null}
        </Fragment>
      ))}
    </span>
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
  const exit = !connected ? "—" : s.exitIp ? <Address value={s.exitIp} /> : s.exitIpLoading ? "Checking…" : "Unavailable";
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
      <TrafficGraph
        samples={s.trafficHistory}
        now={last ? Math.max(last.at, s.clock) : s.clock}
        down={s.receivedBytesPerSec}
        up={s.sentBytesPerSec}
      />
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
            {session?.serverIp ? <Address value={session.serverIp} /> : "—"}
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
  const connectPart = useRef<HTMLDivElement>(null);
  useKeepFocusIn(connectPart);
  return (
    <div className="column home">
      <h1 className="sr-only">Home</h1>
      {planUnpaid(s) && s.conn !== "connected" ? <PlanCard s={s} /> : null}
      {helperMissing(s) ? <HelperNotice platform={s.platform} refused={s.helperStatus?.refused} /> : null}
      {/* Their buttons give way to each other: the keyboard stays with them. */}
      <div className="connect-part" ref={connectPart}>
        <ConnectCard s={s} />
        {killSwitchOffer(s) ? <KillSwitchOffer s={s} /> : null}
      </div>
      {helperNeeded(s) && s.conn === "connected" ? <NetworkCard s={s} /> : null}
      {s.conn === "disconnected" ? <BlockedNotice s={s} /> : null}
      <Tiles s={s} />
      {s.conn === "connected" ? <TrafficCard s={s} /> : null}
      <ConnectionCard s={s} />
    </div>
  );
}
