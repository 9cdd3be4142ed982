// The signed-in frame: the side bar with navigation and live rates, the active screen, a page the
// browser could not be given, the error line.
import { useEffect } from "react";
import { useAppState, useKivo } from "../app/context";
import type { ActiveView } from "../app/state";
import { BrowserFailureNotice } from "../components/BrowserFailureNotice";
import { ArrowDownIcon, ArrowUpIcon, GearIcon, HouseIcon, ScrollIcon } from "../components/Icons";
import { formatRate } from "../logs";
import { Home } from "./Home";
import { Logs } from "./Logs";
import { Settings } from "./Settings";

const NAV: Array<{ view: ActiveView; label: string; Icon: typeof HouseIcon }> = [
  { view: "home", label: "Home", Icon: HouseIcon },
  { view: "settings", label: "Settings", Icon: GearIcon },
  { view: "logs", label: "Logs", Icon: ScrollIcon },
];

export function Frame() {
  const kivo = useKivo();
  const s = useAppState();
  const connected = s.conn === "connected";

  useEffect(() => {
    kivo.frameShown();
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
      </aside>
      <div className="main">
        <div className="screen">
          {s.activeView === "home" ? <Home /> : s.activeView === "settings" ? <Settings /> : <Logs />}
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
