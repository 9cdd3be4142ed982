// Feeds the buffer from the backend: its stored lines and its live "vpn-log" events.
import { invoke, listen, type Unlisten } from "../bridge";
import { normalizeTimestamp, type LogStore } from "./logStore";
import type { LogLine } from "./types";

interface BackendLogLine {
  timestamp?: string;
  source?: string;
  level?: string;
  message?: string;
}

/** Merges `get_vpn_logs` into the buffer; a failure is ignored. Resolves to whether it merged. */
export async function hydrateFromBackend(store: LogStore, stillWanted: () => boolean = () => true): Promise<boolean> {
  let lines: BackendLogLine[];
  try {
    lines = (await invoke<BackendLogLine[]>("get_vpn_logs")) ?? [];
  } catch {
    return false;
  }
  if (!stillWanted() || !Array.isArray(lines)) return false;
  store.hydrate(
    lines.map(
      (line): LogLine => ({
        timestamp: normalizeTimestamp(String(line.timestamp ?? "")),
        source: String(line.source ?? ""),
        level: String(line.level ?? ""),
        message: String(line.message ?? ""),
      }),
    ),
  );
  return true;
}

/** Appends every "vpn-log" event to the buffer until the returned function is called. */
export function followLiveLogs(store: LogStore): Unlisten {
  return listen<BackendLogLine>("vpn-log", (line) => {
    store.appendFromBackend(line?.source || "sing-box", line?.level || "info", String(line?.message ?? ""), String(line?.timestamp ?? ""));
  });
}
