// What the tray shows, kept in step with the connection: the state, the region's name and, while
// they are measured, the rates go to the backend when one of them changed, at most once a second,
// so that an idle Kivo sends nothing.
import type { AppState } from "../app/state";
import type { Store } from "../app/store";
import type { Invoke } from "./connection";
import { canConnect } from "./derived";
import { isVisible } from "./live";

export const TRAY_INTERVAL_MS = 1000;

export type TrayConnection = "disconnected" | "connecting" | "reconnecting" | "connected" | "error";

export interface TrayReport {
  state: TrayConnection;
  region: string;
  /** Whether Connect would run now, as Home's button would. */
  canConnect: boolean;
  down: number | null;
  up: number | null;
}

type Inputs = Pick<
  AppState,
  | "conn"
  | "busy"
  | "email"
  | "region"
  | "nodes"
  | "session"
  | "receivedBytesPerSec"
  | "sentBytesPerSec"
  | "windowVisible"
  | "documentVisible"
  | "platform"
  | "helperStatus"
  | "userProfile"
  | "presets"
  | "routeMode"
  | "smartLocale"
  | "reconnect"
>;

/** The region by the name the user knows, once signed in (before that, Connect cannot run). */
function regionName(s: Inputs): string {
  if (s.session && s.conn === "connected") return s.session.regionName || s.session.region;
  if (s.email === null || s.region === "") return "";
  return s.nodes.find((n) => n.region === s.region)?.name || s.region;
}

export function trayReport(s: Inputs, failed: boolean): TrayReport {
  // Rates are measured only while the window shows; a stale figure would mislead.
  const measured = s.conn === "connected" && isVisible(s);
  // Between the tries after a drop the connection is on its way back, not given up.
  const state: TrayConnection = s.reconnect !== null && s.conn !== "connected" ? "reconnecting" : s.conn === "disconnected" && failed ? "error" : s.conn;
  return {
    state,
    region: regionName(s),
    canConnect: s.email !== null && !s.busy && canConnect(s),
    down: measured ? s.receivedBytesPerSec : null,
    up: measured ? s.sentBytesPerSec : null,
  };
}

const same = (a: TrayReport, b: TrayReport) =>
  a.state === b.state && a.region === b.region && a.canConnect === b.canConnect && a.down === b.down && a.up === b.up;

export class TraySync {
  private sent: TrayReport | null = null;
  private sentAt = -Infinity;
  private timer: ReturnType<typeof setTimeout> | null = null;
  /** A connect is under way; when it ends disconnected with an error, the tray shows the failure. */
  private attempt = false;
  private failed = false;

  constructor(
    private readonly store: Store<AppState>,
    private readonly invoke: Invoke,
    private readonly now: () => number,
  ) {}

  start(): () => void {
    const unsubscribe = this.store.subscribe(() => this.update());
    this.update();
    return () => {
      unsubscribe();
      if (this.timer !== null) clearTimeout(this.timer);
      this.timer = null;
    };
  }

  private update(): void {
    const s = this.store.get();
    if (s.conn === "connecting") {
      this.attempt = true;
      this.failed = false;
    } else if (s.conn === "connected") {
      this.attempt = false;
      this.failed = false;
    } else if (this.attempt && !s.busy) {
      // The connect's error is set after its state: it is read once the connect has finished.
      this.attempt = false;
      this.failed = s.error !== null;
    } else if (s.error === null) {
      this.failed = false;
    }
    this.schedule();
  }

  private schedule(): void {
    if (this.timer !== null) return; // the pending send takes the newest state
    const report = trayReport(this.store.get(), this.failed);
    if (this.sent && same(report, this.sent)) return;
    // Bounded, so that a wall clock set back cannot hold the tray.
    const wait = Math.min(this.sentAt + TRAY_INTERVAL_MS - this.now(), TRAY_INTERVAL_MS);
    if (wait <= 0) {
      this.send(report);
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.schedule();
    }, wait);
  }

  private send(report: TrayReport): void {
    this.sent = report;
    this.sentAt = this.now();
    // Without a tray (none on this desktop, or not created) the report has nowhere to go.
    this.invoke("set_tray_state", { ...report }).catch(() => undefined);
  }
}
