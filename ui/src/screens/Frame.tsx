// The signed-in frame: the side bar with navigation and live rates, the active screen, a page the
// browser could not be given, the error line, and what a screen reader is told as it changes.
import { lazy, Suspense, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useAppState, useKivo } from "../app/context";
import { connectionAnnouncement } from "../app/describe";
import type { ActiveView } from "../app/state";
import { BrowserFailureNotice } from "../components/BrowserFailureNotice";
import { ArrowDownIcon, ArrowUpIcon, GearIcon, HouseIcon, PowerIcon, ScrollIcon } from "../components/Icons";
import { formatRate } from "../logs";
import { Home } from "./Home";

// Not shown at start: kept out of the start bundle, and fetched once the frame is up so that the
// first visit finds them ready.
const loadSettings = () => import("./Settings");
const loadLogs = () => import("./Logs");
const Settings = lazy(() => loadSettings().then((m) => ({ default: m.Settings })));
const Logs = lazy(() => loadLogs().then((m) => ({ default: m.Logs })));

const NAV: Array<{ view: ActiveView; label: string; Icon: typeof HouseIcon }> = [
  { view: "home", label: "Home", Icon: HouseIcon },
  { view: "settings", label: "Settings", Icon: GearIcon },
  { view: "logs", label: "Logs", Icon: ScrollIcon },
];

// A drop is two steps (the session ends, then the drop is said) and a connect may take a moment:
// a screen reader is told the state once it has held this long, so it hears "Reconnecting…" and
// not a "Not connected" on the way.
const ANNOUNCE_SETTLE_MS = 500;

function useSettled(value: string, ms: number): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    if (value === settled) return;
    const timer = setTimeout(() => setSettled(value), ms);
    return () => clearTimeout(timer);
  }, [value, settled, ms]);
  return settled;
}

export function Frame() {
  const kivo = useKivo();
  const s = useAppState();
  const connected = s.conn === "connected";
  const screen = useRef<HTMLDivElement>(null);
  const nav = useRef<HTMLElement>(null);
  const announced = useSettled(connectionAnnouncement(s), ANNOUNCE_SETTLE_MS);

  // The screens share one scrolling pane: each opens at its top, not where the last one was left.
  // A keyboard whose control went with the last screen (or with the sign-in form) goes on from the
  // side bar's current item.
  useLayoutEffect(() => {
    if (screen.current) screen.current.scrollTop = 0;
    const focused = document.activeElement;
    if (focused === null || focused === document.body || !focused.isConnected) {
      nav.current?.querySelector<HTMLElement>('[aria-current="page"]')?.focus({ preventScroll: true });
    }
  }, [s.activeView]);

  useEffect(() => {
    kivo.frameShown();
    void loadSettings();
    void loadLogs();
  }, [kivo]);

  return (
    <div className="frame">
      <aside className="sidebar">
        <div className="brand">
          <img className="brand-icon" src="/icon-64.png" alt="" width={30} height={30} />
          <span className="brand-name">Kivo</span>
        </div>
        <nav className="nav" aria-label="Main" ref={nav}>
          {NAV.map(({ view, label, Icon }) => (
            <button
              key={view}
              type="button"
              className={s.activeView === view ? "nav-item active" : "nav-item"}
              aria-current={s.activeView === view ? "page" : undefined}
              onClick={() => kivo.setView(view)}
            >
              <Icon />
              <span>{label}</span>
            </button>
          ))}
        </nav>
        <div className="rates" role="group" aria-label="Live rates">
          <div className="rate" data-testid="rate-up">
            <ArrowUpIcon size={14} />
            <span className="sr-only">Sent </span>
            <span className="rate-value">{formatRate(connected ? s.sentBytesPerSec : 0)}</span>
          </div>
          <div className="rate" data-testid="rate-down">
            <ArrowDownIcon size={14} />
            <span className="sr-only">Received </span>
            <span className="rate-value">{formatRate(connected ? s.receivedBytesPerSec : 0)}</span>
          </div>
        </div>
        {/* Where no tray shows Kivo's menu, this is the way out besides Ctrl+Q. */}
        <button type="button" className="nav-item quit" onClick={() => void kivo.quit()}>
          <PowerIcon />
          <span>Quit Kivo</span>
        </button>
      </aside>
      <main className="main">
        <div className="screen" ref={screen}>
          <Suspense fallback={null}>
            {s.activeView === "home" ? <Home /> : s.activeView === "settings" ? <Settings /> : <Logs />}
          </Suspense>
        </div>
        {s.browserFailure ? <BrowserFailureNotice key={s.browserFailure.url} failure={s.browserFailure} /> : null}
        {/* Polite and always there, so that each error is read once, as it appears. */}
        <div className="error-slot" aria-live="polite">
          {s.error ? (
            <p className="error-line" data-testid="error-line">
              {s.error}
            </p>
          ) : null}
        </div>
        <p className="sr-only" aria-live="polite" aria-atomic="true" data-testid="announcer">
          {announced}
        </p>
      </main>
    </div>
  );
}
