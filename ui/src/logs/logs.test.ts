import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emitLocal, setBridgeBackend } from "../bridge";
import {
  ALL_LEVELS,
  AppLogger,
  buildDiagnostics,
  filterByLevel,
  findMatches,
  followLiveLogs,
  formatDuration,
  formatLogLine,
  formatLogLineForFile,
  formatRate,
  formatTraffic,
  highlightPieces,
  hydrateFromBackend,
  levelsOf,
  LogStore,
  normalizeTimestamp,
  redactSecrets,
  stripAnsi,
  type LogLine,
} from ".";
import redactionCases from "./redaction-cases.json";

const line = (timestamp: string, source: string, message: string, level = "info"): LogLine => ({ timestamp, source, level, message });

describe("stripAnsi", () => {
  it.each([
    ["\u001b[31mred\u001b[0m plain", "red plain"],
    ["\u001b[1;38;5;196mbold\u001b[m", "bold"],
    ["lone \u001b escape", "lone \u001b escape"],
    ["cut \u001b[12", "cut "],
    ["no codes", "no codes"],
    ["a\u001b[1mb\u001b[0mc\u001b[2Kd", "abcd"],
    ["\u001b\u001b[31mx", "\u001bx"],
  ])("%j becomes %j", (input, expected) => {
    expect(stripAnsi(input)).toBe(expected);
  });
});

describe("redactSecrets", () => {
  // One table for both redactions: the backend's (notifications) is checked against it too.
  it.each(redactionCases.map((c) => [c.name, c.input, c.expected]))("redacts %s", (_name, input, expected) => {
    expect(redactSecrets(input)).toBe(expected);
  });

  it("changes nothing more when applied again", () => {
    const once = redactSecrets('Authorization: x\nBearer abc {"password":"p"} secret=1 bob@example.com eyJa.b.c');
    expect(redactSecrets(once)).toBe(once);
  });
});

describe("normalizeTimestamp and formatLogLine", () => {
  it("turns epoch milliseconds into ISO time, empty into now, and leaves other text", () => {
    vi.useFakeTimers({ now: Date.UTC(2026, 4, 1, 12, 0, 0, 5) });
    expect(normalizeTimestamp("1700000000123")).toBe("2023-11-14T22:13:20.123Z");
    expect(normalizeTimestamp("")).toBe("2026-05-01T12:00:00.005Z");
    expect(normalizeTimestamp("2026-01-01T00:00:00Z")).toBe("2026-01-01T00:00:00Z");
    expect(normalizeTimestamp("99999999999999999999")).toBe("99999999999999999999");
    vi.useRealTimers();
  });

  it("shows every line with the local time of day, the core's with its own level and seconds, the others with source and level", () => {
    const at = new Date(2026, 0, 1, 20, 57, 5, 900).toISOString();
    expect(formatLogLine(line(at, "sing-box", "INFO[0018] router: started"))).toBe("20:57:05 INFO[0018] router: started");
    expect(formatLogLine(line(at, "app", "Connected to de", "warn"))).toBe("20:57:05 [app/warn] Connected to de");
    // Not a time: shown as it came.
    expect(formatLogLine(line("t", "sing-box", "+0000 INFO router: started"))).toBe("t +0000 INFO router: started");
    // Saved and copied text keeps the whole time.
    expect(formatLogLineForFile(line("2026-01-01T00:00:00.000Z", "sing-box", "WARN[0001] dns: slow"))).toBe("2026-01-01T00:00:00.000Z WARN[0001] dns: slow");
    expect(formatLogLineForFile(line("2026-01-01T00:00:00.000Z", "app", "Connected to de", "warn"))).toBe("2026-01-01T00:00:00.000Z [app/warn] Connected to de");
  });
});

describe("LogStore", () => {
  beforeEach(() => vi.useFakeTimers({ now: Date.UTC(2026, 0, 1) }));
  afterEach(() => vi.useRealTimers());

  it("commits 1200 lines appended within 300 ms in one notification, keeping the newest 1000", () => {
    const store = new LogStore();
    const seen: LogLine[][] = [];
    store.subscribe((lines) => seen.push(lines));
    for (let i = 0; i < 1200; i++) store.append("app", "info", `line ${i}`);
    vi.advanceTimersByTime(299);
    expect(seen).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(seen).toHaveLength(2);
    const committed = seen[1];
    expect(committed).toHaveLength(1000);
    expect(committed[0].message).toBe("line 200");
    expect(committed[999].message).toBe("line 1199");
  });

  it.each([
    { committed: 0, flood: 5500 },
    { committed: 500, flood: 600 },
    { committed: 990, flood: 2001 },
  ])("keeps the newest 1000 of $committed committed and $flood pending lines, in order, sanitised", ({ committed, flood }) => {
    const store = new LogStore();
    for (let i = 0; i < committed; i++) store.append("app", "info", `old ${i}`);
    store.flush();
    for (let i = 0; i < flood; i++) store.append("sing-box", "INFO", `\u001b[32mnew ${i}\u001b[0m password=p${i}`);
    const lines = store.getLines();
    const expected = [
      ...Array.from({ length: committed }, (_, i) => ["app", "info", `old ${i}`]),
      ...Array.from({ length: flood }, (_, i) => ["sing-box", "info", `new ${i} password=[REDACTED]`]),
    ].slice(-1000);
    expect(lines.map((l) => [l.source, l.level, l.message])).toEqual(expected);
  });

  it("commits a steady stream every 300 ms instead of postponing it", () => {
    const store = new LogStore();
    const commits: number[] = [];
    store.subscribe((lines) => commits.push(lines.length));
    for (let i = 0; i < 6; i++) {
      store.append("sing-box", "info", `tick ${i}`);
      vi.advanceTimersByTime(100);
    }
    expect(commits).toEqual([0, 3, 6]);
  });

  it("sanitises messages and lower-cases levels on append", () => {
    const store = new LogStore();
    store.append("sing-box", "WARN", "\u001b[33mpassword=abc\u001b[0m", "2026-01-01T00:00:00.000Z");
    expect(store.getLines()).toEqual([line("2026-01-01T00:00:00.000Z", "sing-box", "password=[REDACTED]", "warn")]);
  });

  it("commits before snapshot and getLines, and hands out copies", () => {
    const store = new LogStore();
    new AppLogger(store).error("Connect failed for bob@example.com");
    expect(store.snapshot()).toBe("2026-01-01T00:00:00.000Z [app/error] Connect failed for b***@example.com");
    const copy = store.getLines();
    copy.pop();
    expect(store.getLines()).toHaveLength(1);
  });

  it("logs each level with source app", () => {
    const store = new LogStore();
    const log = new AppLogger(store);
    log.debug("d");
    log.info("i");
    log.warn("w");
    log.error("e");
    expect(store.getLines().map((l) => `${l.source}/${l.level}/${l.message}`)).toEqual(["app/debug/d", "app/info/i", "app/warn/w", "app/error/e"]);
  });

  it("hydrates: replaces sing-box lines, keeps app lines, sorts by time and sanitises", () => {
    const store = new LogStore();
    store.append("app", "info", "ui started", "2026-01-01T00:00:02.000Z");
    store.append("sing-box", "info", "old core line", "2026-01-01T00:00:01.000Z");
    store.hydrate([
      line("2026-01-01T00:00:03.000Z", "sing-box", "\u001b[32mcore up\u001b[0m", "INFO"),
      line("2026-01-01T00:00:01.000Z", "app", "backend token=abc secret=1"),
      line("garbage", "sing-box", "no time"),
    ]);
    expect(store.getLines()).toEqual([
      line("garbage", "sing-box", "no time"),
      line("2026-01-01T00:00:01.000Z", "app", "backend token=abc secret=[REDACTED]"),
      line("2026-01-01T00:00:02.000Z", "app", "ui started"),
      line("2026-01-01T00:00:03.000Z", "sing-box", "core up"),
    ]);
  });

  it("merges a second snapshot without repeating the backend's own lines", () => {
    const store = new LogStore();
    const snapshot = [line("2026-01-01T00:00:01.000Z", "app", "Helper reachable"), line("2026-01-01T00:00:02.000Z", "sing-box", "started")];
    store.append("app", "info", "Connecting to de (smart)", "2026-01-01T00:00:00.500Z");
    store.hydrate(snapshot);
    store.hydrate([...snapshot, line("2026-01-01T00:00:03.000Z", "sing-box", "more")]);
    expect(store.getLines().map((l) => l.message)).toEqual(["Connecting to de (smart)", "Helper reachable", "started", "more"]);
  });

  it("shows a line streamed while the snapshot was taken once, however late its event comes", () => {
    const store = new LogStore();
    // The start-up block: kept (and streamed) just before the snapshot, delivered just after it.
    const block = [
      { timestamp: "1767225600000", source: "sing-box", level: "info", message: "INFO[0000] inbound/tun[tun-in]: started" },
      { timestamp: "1767225600000", source: "sing-box", level: "info", message: "INFO[0000] inbound/tun[tun-in]: started" },
      { timestamp: "1767225600001", source: "app", level: "info", message: "sing-box started by the helper" },
    ];
    store.hydrate(block.map((l) => line(normalizeTimestamp(l.timestamp), l.source, l.message, l.level)));
    for (const l of block) store.appendFromBackend(l.source, l.level, l.message, l.timestamp);
    // A line of its own, identical to one before but read later, is new.
    store.appendFromBackend("sing-box", "info", "INFO[0000] inbound/tun[tun-in]: started", "1767225600002");
    store.flush();
    expect(store.getLines().map((l) => `${l.timestamp} ${l.message}`)).toEqual([
      "2026-01-01T00:00:00.000Z INFO[0000] inbound/tun[tun-in]: started",
      "2026-01-01T00:00:00.000Z INFO[0000] inbound/tun[tun-in]: started",
      "2026-01-01T00:00:00.001Z sing-box started by the helper",
      "2026-01-01T00:00:00.002Z INFO[0000] inbound/tun[tun-in]: started",
    ]);
    // Once a later line came, the same text and time again is a line of its own.
    store.appendFromBackend("sing-box", "info", "INFO[0000] inbound/tun[tun-in]: started", "1767225600000");
    store.flush();
    expect(store.getLines()).toHaveLength(5);
  });

  it("keeps the newest 1000 after a merge", () => {
    const store = new LogStore();
    const incoming = Array.from({ length: 1100 }, (_, i) => line(new Date(Date.UTC(2026, 0, 1) + i).toISOString(), "sing-box", `core ${i}`));
    store.hydrate(incoming);
    const lines = store.getLines();
    expect(lines).toHaveLength(1000);
    expect(lines[0].message).toBe("core 100");
  });

  it("clears pending and committed lines and tells the subscribers", () => {
    const store = new LogStore();
    const seen: number[] = [];
    store.append("app", "info", "committed");
    store.flush();
    store.append("app", "info", "pending");
    const stop = store.subscribe((lines) => seen.push(lines.length));
    store.clear();
    vi.advanceTimersByTime(1000);
    expect(seen).toEqual([1, 0]);
    stop();
    store.append("app", "info", "after");
    store.flush();
    expect(seen).toEqual([1, 0]);
    expect(store.getLines()).toHaveLength(1);
  });
});

describe("feeding the buffer from the backend", () => {
  afterEach(() => setBridgeBackend(undefined));

  it("hydrates get_vpn_logs with normalised timestamps and ignores a failure", async () => {
    const store = new LogStore();
    setBridgeBackend({
      invoke: async () => [{ timestamp: "1700000000000", source: "sing-box", level: "INFO", message: "up" }],
      listen: () => () => undefined,
    });
    await expect(hydrateFromBackend(store)).resolves.toBe(true);
    expect(store.getLines()).toEqual([line("2023-11-14T22:13:20.000Z", "sing-box", "up")]);
    setBridgeBackend({ invoke: async () => Promise.reject("boom"), listen: () => () => undefined });
    await expect(hydrateFromBackend(store)).resolves.toBe(false);
    expect(store.getLines()).toHaveLength(1);
  });

  it("skips the merge when the caller no longer wants it", async () => {
    const store = new LogStore();
    setBridgeBackend({ invoke: async () => [{ timestamp: "1", source: "sing-box", level: "info", message: "x" }], listen: () => () => undefined });
    await expect(hydrateFromBackend(store, () => false)).resolves.toBe(false);
    expect(store.getLines()).toEqual([]);
  });

  it("appends vpn-log events with defaults for an empty source and level", () => {
    setBridgeBackend(undefined);
    const store = new LogStore();
    const stop = followLiveLogs(store);
    emitLocal("vpn-log", { timestamp: "1700000000000", source: "", level: "", message: "hello" });
    emitLocal("vpn-log", { timestamp: "1700000000001", source: "app", level: "WARN", message: "helper slow" });
    emitLocal("vpn-log", { timestamp: "2026-01-01T00:00:00Z", source: "app", level: "info", message: "already a date" });
    stop();
    emitLocal("vpn-log", { timestamp: "1700000000002", source: "app", level: "info", message: "ignored" });
    expect(store.getLines()).toEqual([
      line("2023-11-14T22:13:20.000Z", "sing-box", "hello", "info"),
      line("2023-11-14T22:13:20.001Z", "app", "helper slow", "warn"),
      line("2026-01-01T00:00:00Z", "app", "already a date", "info"),
    ]);
  });
});

describe("buildDiagnostics", () => {
  it("lists the settings and the buffer, redacting the whole text once more", () => {
    const store = new LogStore();
    store.append("app", "info", "Connected to de", "2026-01-01T00:00:00.000Z");
    const text = buildDiagnostics("0.1.0", "smart", "info", "de password=x", store);
    expect(text).toBe(
      [
        "Kivo diagnostics",
        "version=0.1.0",
        "routeMode=smart",
        "logLevel=info",
        "tunnelRegion=de password=[REDACTED]",
        "",
        "--- app log buffer ---",
        "2026-01-01T00:00:00.000Z [app/info] Connected to de",
      ].join("\n"),
    );
  });

  it("shows (none) without a region and (empty) without lines", () => {
    expect(buildDiagnostics("0.1.0", "global", "warn", null, new LogStore()).split("\n").slice(4)).toEqual([
      "tunnelRegion=(none)",
      "",
      "--- app log buffer ---",
      "(empty)",
    ]);
  });
});

describe("formatting of live figures", () => {
  it.each([
    [0, "0B/s"],
    [1023, "1023B/s"],
    [1024, "1.0KB/s"],
    [1536, "1.5KB/s"],
    [102399, "99.9KB/s"],
    [102400, "100KB/s"],
    [204800, "200KB/s"],
    [1048575, "1023KB/s"],
    [1048576, "1.0MB/s"],
    [5 * 1024 ** 3, "5.0GB/s"],
    [2048 * 1024 ** 3, "2048GB/s"],
  ])("formatRate(%d) is %s", (n, expected) => {
    expect(formatRate(n)).toBe(expected);
  });

  it("shows both rates with arrows", () => {
    expect(formatTraffic({ receivedBytesPerSec: 1536, sentBytesPerSec: 12 })).toBe("↓ 1.5KB/s · ↑ 12B/s");
  });

  it.each([
    [3725_000, "Connected for 1h 2m 5s"],
    [3600_000, "Connected for 1h 0m 0s"],
    [61_999, "Connected for 1m 1s"],
    [59_999, "Connected for 59s"],
    [-5_000, "Connected for 0s"],
  ])("formatDuration after %d ms is %s", (elapsed, expected) => {
    expect(formatDuration(1_000_000, 1_000_000 + elapsed)).toBe(expected);
  });
});

describe("the Logs screen's view of the buffer", () => {
  const lines = [
    line("1", "sing-box", "TRACE a", "trace"),
    line("2", "app", "b", "info"),
    line("3", "sing-box", "WARN c", "warn"),
    line("4", "sing-box", "odd d", "notice"),
    line("5", "app", "e", "error"),
  ];

  it.each([
    [ALL_LEVELS, ["1", "2", "3", "4", "5"]],
    ["info", ["2", "3", "5"]],
    ["error", ["5"]],
    ["no such level", ["1", "2", "3", "4", "5"]],
  ])("level %s keeps %j", (minimum, kept) => {
    expect(filterByLevel(lines, minimum).map((l) => l.timestamp)).toEqual(kept);
  });

  it("offers the known levels present, least severe first", () => {
    expect(levelsOf(lines)).toEqual(["trace", "info", "warn", "error"]);
  });

  it("finds and marks a query whatever its case, in the text the screen shows", () => {
    const shown = [line("t", "app", "Connected to DE", "info"), line("t", "sing-box", "dns: de.example", "info"), line("t", "app", "none", "info")];
    expect(findMatches(shown, "De")).toEqual([0, 1]);
    // The app line's shown text starts with its time and source, which are searched too.
    expect(findMatches(shown, "[APP/")).toEqual([0, 2]);
    expect(findMatches(shown, "")).toEqual([]);
    expect(highlightPieces("aXa xa", "xA")).toEqual([
      { text: "a", match: false },
      { text: "Xa", match: true },
      { text: " ", match: false },
      { text: "xa", match: true },
    ]);
    expect(highlightPieces("abc", "")).toEqual([{ text: "abc", match: false }]);
    // Upper-case İ lower-cases to two characters: the line is marked whole rather than cut wrongly.
    expect(highlightPieces("İstanbul", "stan")).toEqual([{ text: "İstanbul", match: true }]);
  });

  it("counts every appended line, those a flood drops unseen included", () => {
    const store = new LogStore();
    for (let i = 0; i < 2500; i++) store.append("sing-box", "info", `l${i}`);
    expect(store.appendedCount).toBe(2500);
    expect(store.getLines()).toHaveLength(1000);
  });
});
