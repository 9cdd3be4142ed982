// Settings: account, exit region, routing and Smart locale, and the advanced options.
import { type ReactNode, useEffect, useId, useRef, useState } from "react";
import { useAppState, useKivo } from "../app/context";
import { INSTALL_COMMAND } from "../app/constants";
import { describeRouteMode, describeSmartRouting, devicesLine, planLine, regionDisplay, resolvedProfile } from "../app/describe";
import type { AppState } from "../app/state";
import { Dropdown } from "../components/Dropdown";
import { helperNeeded, reconnectRequired } from "../controller/derived";
import { APP_VERSION, CRASH_REPORT_SETTING, CRASH_REPORT_URL } from "../settings";
import type { LogLevel, RouteMode } from "../state";

const ROUTE_MODES: Array<{ value: RouteMode; label: string }> = [
  { value: "global", label: "Global" },
  { value: "smart", label: "Smart" },
  { value: "selective", label: "Selective" },
];

const LOG_LEVELS: Array<{ value: LogLevel; label: string }> = [
  { value: "info", label: "Info" },
  { value: "debug", label: "Debug" },
  { value: "warn", label: "Warn" },
];

function Pills<T extends string>({ options, value, onChange, label }: { options: Array<{ value: T; label: string }>; value: T; onChange(v: T): void; label: string }) {
  return (
    <div className="pills" role="group" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          className={o.value === value ? "pill active" : "pill"}
          aria-pressed={o.value === value}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

function AccountSection({ s }: { s: AppState }) {
  const kivo = useKivo();
  const profile = s.userProfile;
  const devices = profile ? devicesLine(profile) : null;
  return (
    <section className="card section" aria-labelledby="account-heading">
      <div className="section-head">
        <h2 id="account-heading">Account</h2>
        <span className="version">v{APP_VERSION}</span>
      </div>
      <p className="caption">Signed in as</p>
      <p className="account-email" data-testid="account-email">
        {s.email}
      </p>
      {s.profileLoading ? (
        <p className="muted">Loading…</p>
      ) : profile ? (
        <div className="plan-lines">
          <p data-testid="plan-line">{planLine(profile)}</p>
          {devices ? <p className="muted">{devices}</p> : null}
        </div>
      ) : null}
      {s.profileError ? <p className="text-error">{s.profileError}</p> : null}
      <div className="account-actions">
        {profile?.hasStripeCustomer === true ? (
          <div className="billing">
            <button
              type="button"
              className="btn btn-secondary"
              disabled={s.portalBusy || s.profileLoading}
              onClick={() => void kivo.account.openBillingPortal()}
            >
              {s.portalBusy ? "Opening…" : "Manage billing"}
            </button>
            <p className="muted small">Opens the website to update card or cancel.</p>
          </div>
        ) : null}
        <button type="button" className="btn btn-ghost" onClick={() => void kivo.account.signOut()}>
          Sign out
        </button>
      </div>
    </section>
  );
}

function RegionSection({ s }: { s: AppState }) {
  const kivo = useKivo();
  const labelId = useId();
  const options = s.nodes.map((n) => ({ value: n.region, label: regionDisplay(n.region, s.nodes) }));
  return (
    <section className="card section" aria-labelledby="region-heading">
      <h2 id="region-heading">Region</h2>
      <p className="field-label" id={labelId}>
        Exit region
      </p>
      <Dropdown
        options={options}
        value={s.region}
        valueLabel={s.region ? regionDisplay(s.region, s.nodes) : "—"}
        onChange={(v) => kivo.chooseRegion(v)}
        disabled={s.conn === "connected" || s.busy}
        labelledBy={labelId}
        testId="region-select"
      />
      <p className="muted small">Region can only be changed while disconnected.</p>
    </section>
  );
}

function RoutingSection({ s }: { s: AppState }) {
  const kivo = useKivo();
  const labelId = useId();
  const [detailsOpen, setDetailsOpen] = useState(false);
  const resolved = resolvedProfile(s);
  const smart = s.routeMode === "smart";
  const description = smart && s.presets && resolved ? describeSmartRouting(resolved, s.presets, s.smartLocale) : null;
  const localeOptions = [
    { value: "auto", label: "Auto" },
    ...Object.entries(s.presets?.profiles ?? {}).map(([id, p]) => ({ value: id, label: p.label ?? id })),
  ];
  const paragraph = description ? description.summary : describeRouteMode(s.routeMode, resolved?.tld_suffixes);
  return (
    <section className="card section" aria-labelledby="routing-heading">
      <h2 id="routing-heading">Routing</h2>
      <Pills options={ROUTE_MODES} value={s.routeMode} onChange={(m) => kivo.chooseRouteMode(m)} label="Routing mode" />
      {smart ? (
        <div className="smart-locale">
          <p className="field-label" id={labelId}>
            Smart locale
          </p>
          <Dropdown options={localeOptions} value={s.smartLocale} onChange={(v) => kivo.chooseSmartLocale(v)} labelledBy={labelId} testId="locale-select" />
          {description && description.details.length > 0 ? (
            <div className="how">
              <button type="button" className="toggle" aria-expanded={detailsOpen} onClick={() => setDetailsOpen((o) => !o)}>
                <span aria-hidden="true">{detailsOpen ? "▾" : "▸"}</span> How Smart routing works
              </button>
              {detailsOpen ? (
                <ul className="details">
                  {description.details.map((d) => (
                    <li key={d}>{d}</li>
                  ))}
                </ul>
              ) : null}
            </div>
          ) : null}
        </div>
      ) : null}
      <p className="muted small" data-testid="routing-description">
        {paragraph}
      </p>
      {reconnectRequired(s) ? (
        <div className="notice notice-amber reconnect" data-testid="reconnect-box">
          <p>Routing changed. Reconnect to apply.</p>
          <button type="button" className="btn btn-dark btn-small" disabled={s.busy} onClick={() => void kivo.controller.reconnect()}>
            {s.busy ? "Reconnecting…" : "Reconnect now"}
          </button>
        </div>
      ) : null}
    </section>
  );
}

function helperStatusText(s: AppState): string {
  const st = s.helperStatus;
  if (!st) return "Checking…";
  if (st.reachable && st.refused !== undefined) return "Installed (not allowed for you)";
  if (st.reachable) return "Installed (running)";
  if (st.installed) return "Installed (unreachable)";
  return "Not installed";
}

function SwitchRow(props: {
  id: string;
  title: string;
  note?: string;
  on: boolean;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  children?: ReactNode;
}) {
  return (
    <div className="switch-row">
      <div>
        <p className="switch-title" id={props.id}>
          {props.title}
        </p>
        {props.note ? (
          <p className="muted small" id={`${props.id}-note`}>
            {props.note}
          </p>
        ) : null}
        {props.children}
      </div>
      <button
        type="button"
        role="switch"
        aria-checked={props.on}
        aria-labelledby={props.id}
        aria-describedby={props.note ? `${props.id}-note` : undefined}
        className={props.on ? "switch on" : "switch"}
        disabled={props.disabled === true}
        onClick={() => props.onChange(!props.on)}
      >
        <span className="knob" />
      </button>
    </div>
  );
}

// Linux only: the helper's firewall table that keeps traffic in when the tunnel dies.
function KillSwitchSetting({ s, focus }: { s: AppState; focus: boolean }) {
  const kivo = useKivo();
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!focus) return;
    ref.current?.scrollIntoView?.({ block: "center" });
    ref.current?.querySelector<HTMLElement>("[role=switch]")?.focus({ preventScroll: true });
  }, [focus]);
  if (s.platform !== "linux") return null;
  return (
    <div className="advanced-block" data-testid="kill-switch-setting" ref={ref}>
      <SwitchRow id="kill-switch-title" title="Block traffic when the VPN is down unexpectedly" on={s.killSwitch} onChange={(v) => kivo.setKillSwitch(v)}>
        <p className="muted small">From the next connect on. After a drop, traffic stays blocked, even across a restart of the computer, until you connect again, disconnect or turn this off.</p>
      </SwitchRow>
      {s.killSwitch ? (
        <SwitchRow id="kill-switch-lan-title" title="Allow local network" on={s.killSwitchAllowLan} onChange={(v) => kivo.setKillSwitchAllowLan(v)} />
      ) : null}
    </div>
  );
}

function AdvancedSection({ s, focusKillSwitch }: { s: AppState; focusKillSwitch: boolean }) {
  const kivo = useKivo();
  const [open, setOpen] = useState(focusKillSwitch);
  const crashConfigured = CRASH_REPORT_URL !== "";
  const crashOn = crashConfigured && s.crashReportingEnabled;
  return (
    <section className="card section" aria-labelledby="advanced-heading">
      <h2 id="advanced-heading">
        <button type="button" className="toggle section-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          <span aria-hidden="true">{open ? "▾" : "▸"}</span> Advanced
        </button>
      </h2>
      {open ? (
        <div className="advanced">
          <div className="advanced-block">
            <p className="field-label">Log level</p>
            <Pills options={LOG_LEVELS} value={s.logLevel} onChange={(l) => kivo.chooseLogLevel(l)} label="Log level" />
            <p className="muted small">Warn shows only sing-box's warnings and errors in Logs; Info and Debug show more.</p>
            <p className="muted small">Applies the next time you connect.</p>
          </div>
          <button type="button" className="link" onClick={() => kivo.setView("logs")}>
            View logs
          </button>
          <KillSwitchSetting s={s} focus={focusKillSwitch} />
          {helperNeeded(s) ? (
            <div className="helper-box" data-testid="helper-box">
              <p className="helper-title">VPN helper</p>
              <p className="muted small">
                {s.platform === "macos"
                  ? "Required once so Connect does not ask for your password every time."
                  : "Package installs enable this automatically. For unpackaged/dev builds, install once so Connect does not need sudo every time."}
              </p>
              <p>
                Status: <span data-testid="helper-status">{helperStatusText(s)}</span>
              </p>
              {s.helperStatus?.refused !== undefined ? <p data-testid="helper-refused">{s.helperStatus.refused}</p> : null}
              {s.helperStatus && !s.helperStatus.reachable ? (
                <button type="button" className="btn btn-secondary btn-small" disabled={s.helperBusy} onClick={() => void kivo.controller.installHelper()}>
                  {s.helperBusy ? "Installing…" : "Install VPN helper"}
                </button>
              ) : null}
              <p className="muted small">
                Or from a terminal: <code>{INSTALL_COMMAND}</code>
              </p>
            </div>
          ) : null}
          <SwitchRow
            id="crash-title"
            title="Send crash reports"
            note={crashConfigured ? "Optional diagnostics if the app crashes." : `Not configured (set ${CRASH_REPORT_SETTING}).`}
            on={crashOn}
            disabled={!crashConfigured}
            onChange={() => kivo.setCrashReporting(!s.crashReportingEnabled)}
          />
        </div>
      ) : null}
    </section>
  );
}

/** What Kivo does without being asked: at login, at its start, after a drop. */
function StartupSection({ s }: { s: AppState }) {
  const kivo = useKivo();
  return (
    <section className="card section" aria-labelledby="startup-heading">
      <h2 id="startup-heading">Startup and reconnect</h2>
      {s.platform === "linux" && s.startAtLogin !== null ? (
        <SwitchRow
          id="start-at-login-title"
          title="Start at login"
          note="Starts in the tray when you log in."
          on={s.startAtLogin}
          onChange={(on) => void kivo.setStartAtLogin(on)}
        />
      ) : null}
      <SwitchRow
        id="connect-on-start-title"
        title="Connect on start"
        note="Connects to the last region when Kivo starts."
        on={s.connectOnStart}
        onChange={(on) => kivo.setConnectOnStart(on)}
      />
      <SwitchRow
        id="reconnect-title"
        title="Reconnect after a drop"
        note="Tries again after 1 s, then waits longer each time, up to a minute."
        on={s.reconnectOnDrop}
        onChange={(on) => kivo.setReconnectOnDrop(on)}
      />
    </section>
  );
}

export function Settings() {
  const kivo = useKivo();
  const s = useAppState();
  // Where this visit opens, read once; the next visit opens as usual.
  const [focus] = useState(s.settingsFocus);
  useEffect(() => kivo.settingsFocused(), [kivo]);
  return (
    <div className="settings">
      <h1 className="screen-title">Settings</h1>
      <div className="settings-grid">
        <div className="settings-col">
          <AccountSection s={s} />
          <RegionSection s={s} />
          <StartupSection s={s} />
        </div>
        <div className="settings-col">
          <RoutingSection s={s} />
          <AdvancedSection s={s} focusKillSwitch={focus === "kill-switch"} />
        </div>
      </div>
    </div>
  );
}
