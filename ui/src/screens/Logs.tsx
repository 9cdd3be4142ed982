// The Logs screen: the interface's log buffer, streamed live while shown, with search, a level
// filter, pause, Save…, Copy and Clear.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../bridge";
import { useAppState } from "../app/context";
import { writeClipboard } from "../app/clipboard";
import { Dropdown } from "../components/Dropdown";
import {
  ALL_LEVELS,
  buildDiagnostics,
  filterByLevel,
  findMatches,
  formatLogLine,
  highlightPieces,
  hydrateFromBackend,
  levelsOf,
  logStore,
  rowOffsets,
  visibleRange,
  type LogLine,
  type PaneMetrics,
} from "../logs";
import { APP_VERSION } from "../settings";

/** Follow mode stays on while the pane's end is at most this far below what is visible. */
export const FOLLOW_SLACK_PX = 48;
// Lines drawn beyond either edge of the view, so a scroll shows drawn lines before the next render.
const OVERSCAN_PX = 480;
// What the probe measures a column with: one row of the pane's face.
const PROBE_TEXT = "0".repeat(32);
// Until the pane is measured (or where nothing is laid out): the face's usual sizes.
const FALLBACK_METRICS: PaneMetrics = { columns: 120, rowHeight: 19 };

interface Viewport {
  metrics: PaneMetrics;
  /** The view's height and where it is scrolled to, both inside the pane's padding. */
  height: number;
  top: number;
  padTop: number;
}

// The pane's size in columns and rows of its monospace face, from the probe beside it.
function measure(pane: HTMLElement, probe: HTMLElement | null): Viewport {
  const style = getComputedStyle(pane);
  const padTop = parseFloat(style.paddingTop) || 0;
  const padX = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
  const box = probe?.getBoundingClientRect();
  const column = box && box.width > 0 ? box.width / PROBE_TEXT.length : 0;
  const metrics =
    column > 0 && box && box.height > 0
      ? { columns: Math.max(1, Math.floor((pane.clientWidth - padX) / column)), rowHeight: box.height }
      : FALLBACK_METRICS;
  return { metrics, height: pane.clientHeight, top: Math.max(0, pane.scrollTop - padTop), padTop };
}

function ClearDialog({ onCancel, onClear }: { onCancel(): void; onClear(): void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  useEffect(() => {
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCancel();
      // A modal dialog: Tab goes round its two buttons until it is answered.
      if (e.key === "Tab" && dialog.current) {
        const buttons = [...dialog.current.querySelectorAll<HTMLElement>("button")];
        const at = buttons.indexOf(document.activeElement as HTMLElement);
        e.preventDefault();
        buttons[(at + (e.shiftKey ? buttons.length - 1 : 1)) % buttons.length]?.focus();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onCancel]);
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="clear-title" aria-describedby="clear-text" ref={dialog}>
        <h2 id="clear-title">Clear logs?</h2>
        <p id="clear-text" className="muted">
          This clears the in-app log buffer. You cannot undo this.
        </p>
        <div className="dialog-actions">
          <button ref={cancel} type="button" className="btn btn-ghost" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn btn-danger" onClick={onClear}>
            Clear
          </button>
        </div>
      </div>
    </div>
  );
}

// The buffer keeps each line's object from commit to commit, so a key per object lets React
// move the surviving rows when old lines drop off instead of rewriting every row.
const lineIds = new WeakMap<LogLine, number>();
let nextLineId = 0;
function lineKey(line: LogLine): number {
  let id = lineIds.get(line);
  if (id === undefined) {
    id = nextLineId++;
    lineIds.set(line, id);
  }
  return id;
}

// Only matching rows get the query, so typing re-renders those rows and no others.
const LogRow = memo(function LogRow({ line, text, query, current }: { line: LogLine; text: string; query: string; current: boolean }) {
  return (
    <div className={`log-line ${line.level}${current ? " current-match" : ""}`} data-current={current || undefined}>
      {query === ""
        ? text
        : highlightPieces(text, query).map((piece, i) => (piece.match ? <mark key={i}>{piece.text}</mark> : piece.text))}
    </div>
  );
});

const capitalise = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

function heldBackText(count: number): string {
  return count === 1 ? "Paused · 1 new line held back" : `Paused · ${count} new lines held back`;
}

export function Logs() {
  const s = useAppState();
  const [lines, setLines] = useState<LogLine[]>(() => logStore.getLines());
  const [status, setStatus] = useState<string | null>(null);
  const [copying, setCopying] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [query, setQuery] = useState("");
  const [level, setLevel] = useState<string>(ALL_LEVELS);
  const [paused, setPaused] = useState<{ lines: LogLine[]; appended: number } | null>(null);
  const [current, setCurrent] = useState(0);
  const [saving, setSaving] = useState(false);
  const pane = useRef<HTMLDivElement>(null);
  const probe = useRef<HTMLSpanElement>(null);
  const follow = useRef(true);
  const jumped = useRef(false);
  // Counts the steps between matches: a step to the match already current still brings it into view.
  const [steps, setSteps] = useState(0);
  const [view, setView] = useState<Viewport>({ metrics: FALLBACK_METRICS, height: 0, top: 0, padTop: 0 });

  const source = paused ? paused.lines : lines;
  const shown = useMemo(() => filterByLevel(source, level), [source, level]);
  const matches = useMemo(() => findMatches(shown, query), [shown, query]);
  const matchSet = useMemo(() => new Set(matches), [matches]);
  const levels = useMemo(() => {
    const present = levelsOf(source);
    return level === ALL_LEVELS || present.includes(level) ? present : [...present, level];
  }, [source, level]);
  const currentIndex = matches.length === 0 ? -1 : matches[Math.min(current, matches.length - 1)];
  const texts = useMemo(() => shown.map(formatLogLine), [shown]);
  const offsets = useMemo(() => rowOffsets(texts, view.metrics), [texts, view.metrics]);
  const total = offsets[offsets.length - 1];
  // Following, the view is the pane's end, wherever the last scroll left it.
  const top = follow.current ? Math.max(0, total - view.height) : view.top;
  const [first, end] = visibleRange(offsets, top, view.height, OVERSCAN_PX);

  useLayoutEffect(() => {
    const el = pane.current;
    if (!el) return;
    const update = () =>
      setView((prev) => {
        const next = measure(el, probe.current);
        const sameMetrics = next.metrics.columns === prev.metrics.columns && next.metrics.rowHeight === prev.metrics.rowHeight;
        if (sameMetrics && next.height === prev.height && next.top === prev.top && next.padTop === prev.padTop) return prev;
        return sameMetrics ? { ...next, metrics: prev.metrics } : next;
      });
    update();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(update);
    observer?.observe(el);
    // The monospace face may arrive after the first measure and be wider or narrower.
    void document.fonts?.ready.then(update);
    return () => observer?.disconnect();
  }, []);

  useEffect(() => {
    let shown = true;
    let unsubscribe: (() => void) | null = null;
    void (async () => {
      await invoke("set_log_stream_enabled", { enabled: true }).catch(() => undefined);
      if (!shown) return;
      await hydrateFromBackend(logStore, () => shown);
      if (!shown) return;
      unsubscribe = logStore.subscribe(setLines);
    })();
    return () => {
      shown = false;
      unsubscribe?.();
      void invoke("set_log_stream_enabled", { enabled: false }).catch(() => undefined);
    };
  }, []);

  useLayoutEffect(() => {
    const el = pane.current;
    if (!el) return;
    if (jumped.current) {
      jumped.current = false;
      if (currentIndex < 0) return;
      // The match is centred by its place in the stack: it may not be drawn yet.
      const at = Math.max(0, (offsets[currentIndex] + offsets[currentIndex + 1]) / 2 - view.height / 2);
      el.scrollTop = at + view.padTop;
      setView((v) => (v.top === at ? v : { ...v, top: at }));
      return;
    }
    if (follow.current) el.scrollTop = el.scrollHeight;
  }, [shown, currentIndex, steps, offsets, view.height, view.padTop]);

  const step = (by: number) => {
    if (matches.length === 0) return;
    const from = Math.min(current, matches.length - 1);
    setCurrent((from + by + matches.length) % matches.length);
    follow.current = false;
    jumped.current = true;
    setSteps((n) => n + 1);
  };

  const onSearchKey = (e: React.KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      step(e.shiftKey ? -1 : 1);
    } else if (e.key === "Escape") {
      setQuery("");
    }
  };

  const togglePause = () => {
    setPaused((p) => (p ? null : { lines, appended: logStore.appendedCount }));
  };

  const save = async () => {
    setSaving(true);
    try {
      const path = await invoke<string | null>("save_logs", { text: logStore.snapshot() });
      if (path) setStatus(`Saved to ${path}`);
    } catch (e) {
      setStatus(`Could not save the logs: ${String(e)}`);
    } finally {
      setSaving(false);
    }
  };

  const onScroll = () => {
    const el = pane.current;
    if (!el) return;
    follow.current = el.scrollHeight - el.scrollTop - el.clientHeight <= FOLLOW_SLACK_PX;
    const at = Math.max(0, el.scrollTop - view.padTop);
    setView((v) => (v.top === at ? v : { ...v, top: at }));
  };

  const copy = async () => {
    setCopying(true);
    try {
      const region = s.session?.region || s.region || null;
      await writeClipboard(buildDiagnostics(APP_VERSION, s.routeMode, s.logLevel, region));
      setStatus("Copied to clipboard");
    } catch {
      setStatus("Copy failed");
    } finally {
      setCopying(false);
    }
  };

  // The answered dialog gives the focus back to the button that opened it.
  const clearButton = useRef<HTMLButtonElement>(null);
  const cancelClear = useCallback(() => {
    setConfirming(false);
    clearButton.current?.focus();
  }, []);

  const clear = () => {
    logStore.clear();
    void invoke("clear_vpn_logs").catch(() => undefined);
    setConfirming(false);
    setStatus("Logs cleared");
    clearButton.current?.focus();
  };

  return (
    <div className="logs">
      <div className="logs-head">
        <h1 className="screen-title">Logs</h1>
        <div className="logs-actions">
          <button type="button" className="btn btn-secondary btn-small" aria-pressed={paused !== null} onClick={togglePause}>
            {paused ? "Resume" : "Pause"}
          </button>
          <button type="button" className="btn btn-secondary btn-small" disabled={saving} onClick={() => void save()}>
            Save…
          </button>
          <button type="button" className="btn btn-secondary btn-small" disabled={copying} onClick={() => void copy()}>
            Copy
          </button>
          <button ref={clearButton} type="button" className="btn btn-secondary btn-small" onClick={() => setConfirming(true)}>
            Clear
          </button>
        </div>
      </div>
      <div className="logs-tools">
        <div className="log-search">
          <input
            type="search"
            placeholder="Search logs"
            aria-label="Search logs"
            value={query}
            onChange={(e) => {
              setQuery(e.target.value);
              setCurrent(0);
            }}
            onKeyDown={onSearchKey}
          />
          {query !== "" ? (
            <span className="match-count muted small" data-testid="match-count" aria-live="polite">
              {matches.length === 0 ? "No matches" : `${Math.min(current, matches.length - 1) + 1} of ${matches.length}`}
            </span>
          ) : null}
          <button type="button" className="btn btn-ghost btn-small" aria-label="Previous match" disabled={matches.length === 0} onClick={() => step(-1)}>
            ↑
          </button>
          <button type="button" className="btn btn-ghost btn-small" aria-label="Next match" disabled={matches.length === 0} onClick={() => step(1)}>
            ↓
          </button>
        </div>
        <span className="sr-only" id="log-level-label">
          Level
        </span>
        <div className="log-level">
          <Dropdown
            options={[{ value: ALL_LEVELS, label: "All levels" }, ...levels.map((l) => ({ value: l, label: `${capitalise(l)} and above` }))]}
            value={level}
            onChange={setLevel}
            labelledBy="log-level-label"
            testId="level-select"
          />
        </div>
      </div>
      {status ? (
        <p className="logs-status" role="status">
          {status}
        </p>
      ) : null}
      {paused ? (
        <p className="logs-status logs-paused" data-testid="held-back">
          {heldBackText(logStore.appendedCount - paused.appended)}
        </p>
      ) : null}
      <span className="log-probe" ref={probe} aria-hidden="true">
        {PROBE_TEXT}
      </span>
      <div className="log-pane" ref={pane} onScroll={onScroll} data-testid="log-pane" tabIndex={0} role="region" aria-label="Log lines">
        {source.length === 0 ? (
          <p className="log-empty">(no log lines yet)</p>
        ) : shown.length === 0 ? (
          <p className="log-empty">(no lines at this level)</p>
        ) : (
          // Only the lines in view are drawn; the padding stands for those above and below.
          <div className="log-rows" style={{ paddingTop: offsets[first], paddingBottom: total - offsets[end] }}>
            {shown.slice(first, end).map((line, k) => {
              const i = first + k;
              return <LogRow key={lineKey(line)} line={line} text={texts[i]} query={matchSet.has(i) ? query : ""} current={i === currentIndex} />;
            })}
          </div>
        )}
      </div>
      {confirming ? <ClearDialog onCancel={cancelClear} onClear={clear} /> : null}
    </div>
  );
}
