// The Logs screen: the interface's log buffer, streamed live while shown, with Copy and Clear.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { invoke } from "../bridge";
import { useAppState } from "../app/context";
import { writeClipboard } from "../app/clipboard";
import { buildDiagnostics, formatLogLine, hydrateFromBackend, logStore, type LogLine } from "../logs";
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

const LogRow = memo(function LogRow({ line }: { line: LogLine }) {
  return <div className={`log-line ${line.level}`}>{formatLogLine(line)}</div>;
});

export function Logs() {
  const s = useAppState();
  const [lines, setLines] = useState<LogLine[]>(() => logStore.getLines());
  const [status, setStatus] = useState<string | null>(null);
  const [copying, setCopying] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const pane = useRef<HTMLDivElement>(null);
  const follow = useRef(true);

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
    if (el && follow.current) el.scrollTop = el.scrollHeight;
  }, [lines]);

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
          <button type="button" className="btn btn-secondary btn-small" disabled={copying} onClick={() => void copy()}>
            Copy
          </button>
          <button type="button" className="btn btn-secondary btn-small" onClick={() => setConfirming(true)}>
            Clear
          </button>
        </div>
      </div>
      {status ? (
        <p className="logs-status" role="status">
          {status}
        </p>
      ) : null}
      <div className="log-pane" ref={pane} onScroll={onScroll} data-testid="log-pane" tabIndex={0} aria-label="Log lines">
        {lines.length === 0 ? (
          <p className="log-empty">(no log lines yet)</p>
        ) : (
          lines.map((line) => <LogRow key={lineKey(line)} line={line} />)
        )}
      </div>
      {confirming ? <ClearDialog onCancel={cancelClear} onClear={clear} /> : null}
    </div>
  );
}
