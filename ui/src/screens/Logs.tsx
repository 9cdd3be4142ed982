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
  type LogLine,
} from "../logs";
import { APP_VERSION } from "../settings";

/** Follow mode stays on while the pane's end is at most this far below what is visible. */
export const FOLLOW_SLACK_PX = 48;

function ClearDialog({ onCancel, onClear }: { onCancel(): void; onClear(): void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onCancel();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onCancel]);
  return (
    <div className="overlay" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="clear-title" aria-describedby="clear-text">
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
const LogRow = memo(function LogRow({ line, query, current }: { line: LogLine; query: string; current: boolean }) {
  const text = formatLogLine(line);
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
  const follow = useRef(true);
  const jumped = useRef(false);

  const source = paused ? paused.lines : lines;
  const shown = useMemo(() => filterByLevel(source, level), [source, level]);
  const matches = useMemo(() => findMatches(shown, query), [shown, query]);
  const matchSet = useMemo(() => new Set(matches), [matches]);
  const levels = useMemo(() => {
    const present = levelsOf(source);
    return level === ALL_LEVELS || present.includes(level) ? present : [...present, level];
  }, [source, level]);
  const currentIndex = matches.length === 0 ? -1 : matches[Math.min(current, matches.length - 1)];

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
      el.querySelector("[data-current]")?.scrollIntoView({ block: "center" });
      return;
    }
    if (follow.current) el.scrollTop = el.scrollHeight;
  }, [shown, currentIndex]);

  const step = (by: number) => {
    if (matches.length === 0) return;
    const from = Math.min(current, matches.length - 1);
    setCurrent((from + by + matches.length) % matches.length);
    follow.current = false;
    jumped.current = true;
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

  const cancelClear = useCallback(() => setConfirming(false), []);

  const clear = () => {
    logStore.clear();
    void invoke("clear_vpn_logs").catch(() => undefined);
    setConfirming(false);
    setStatus("Logs cleared");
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
          <button type="button" className="btn btn-secondary btn-small" onClick={() => setConfirming(true)}>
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
      <div className="log-pane" ref={pane} onScroll={onScroll} data-testid="log-pane" tabIndex={0} aria-label="Log lines">
        {source.length === 0 ? (
          <p className="log-empty">(no log lines yet)</p>
        ) : shown.length === 0 ? (
          <p className="log-empty">(no lines at this level)</p>
        ) : (
          shown.map((line, i) => (
            <LogRow key={lineKey(line)} line={line} query={matchSet.has(i) ? query : ""} current={i === currentIndex} />
          ))
        )}
      </div>
      {confirming ? <ClearDialog onCancel={cancelClear} onClear={clear} /> : null}
    </div>
  );
}
