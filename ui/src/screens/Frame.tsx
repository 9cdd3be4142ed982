// The signed-in frame: the side bar with navigation and live rates, the active screen, a page the
// browser could not be given, the error line.
import { lazy, Suspense, useEffect, useLayoutEffect, useRef } from "react";
import { useAppState, useKivo } from "../app/context";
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

export function Frame() {
  const kivo = useKivo();
  const s = useAppState();
  const connected = s.conn === "connected";
  const screen = useRef<HTMLDivElement>(null);

  // The screens share one scrolling pane: each opens at its top, not where the last one was left.
  useLayoutEffect(() => {
    if (screen.current) screen.current.scrollTop = 0;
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
        <nav className="nav" aria-label="Main">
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
        <div className="rates" aria-label="Live rates">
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
      <div className="main">
        <div className="screen" ref={screen}>
          <Suspense fallback={null}>
            {s.activeView === "home" ? <Home /> : s.activeView === "settings" ? <Settings /> : <Logs />}
          </Suspense>
        </div>
        {s.browserFailure ? <BrowserFailureNotice key={s.browserFailure.url} failure={s.browserFailure} /> : null}
        {s.error ? (
          <p className="error-line" role="alert" data-testid="error-line">
            {s.error}
          </p>
        ) : null}
      </div>
    </div>
  );
}
