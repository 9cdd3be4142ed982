// How the Logs screen keeps up with a flood of sing-box lines: 5,000 "vpn-log" events per second
// for 10 seconds into the built interface in Chromium, as it comes and with a level filter and a
// search active. Prints lines shown per second and frame times
// (KIVO_BENCH=1 npx vitest run --config tests/e2e/vitest.config.ts bench).
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { goTo, launch, openApp, signIn } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

// How the lines arrive: `every` ms, `lines` of them, handed over `slice` to a task. The shell
// hands over what one pass of the log tail read (every 2 s) in slices of 250 events.
const STEADY = { every: 10, lines: 50, slice: 50 };
const AS_THE_SHELL_DELIVERS = { every: 2000, lines: 10000, slice: 250 };

// One line in ten is a warning, so a "warn and above" filter keeps a tenth of the flood.
async function flood(page: Page, label: string, pattern = STEADY) {
  const result = await page.evaluate(
    async ({ seconds, pattern }) => {
      const d = window.__kivoDouble!;
      const frames: number[] = [];
      let last = performance.now();
      let running = true;
      const onFrame = (t: number) => {
        frames.push(t - last);
        last = t;
        if (running) requestAnimationFrame(onFrame);
      };
      requestAnimationFrame(onFrame);
      // Work that held the page's thread for 50 ms or more, where the browser reports it.
      const longTasks: number[] = [];
      const observer = PerformanceObserver.supportedEntryTypes?.includes("longtask")
        ? new PerformanceObserver((list) => list.getEntries().forEach((e) => longTasks.push(e.duration)))
        : null;
      observer?.observe({ type: "longtask" });
      let seq = 0;
      const handOver = (count: number) => {
        for (let i = 0; i < count; i++) {
          seq++;
          const level = seq % 10 === 0 ? "warn" : "info";
          d.emit("vpn-log", { timestamp: String(Date.now()), source: "sing-box", level, message: `${level.toUpperCase()}[${seq}] seq=${seq} outbound/shadowsocks[proxy]: outbound connection to 203.0.113.7:443` });
        }
      };
      const timer = setInterval(() => {
        for (let sent = 0; sent < pattern.lines; sent += pattern.slice) setTimeout(() => handOver(Math.min(pattern.slice, pattern.lines - sent)), 0);
      }, pattern.every);
      const pane = document.querySelector('[data-testid="log-pane"]')!;
      const shown: number[] = [];
      let previous = 0;
      for (let s = 0; s < seconds; s++) {
        await new Promise((r) => setTimeout(r, 1000));
        // The pane draws only what is in view; following, its last drawn line is the newest.
        const lastLine = pane.querySelector(".log-line:last-child")?.textContent ?? "";
        const m = /seq=(\d+)/.exec(lastLine);
        const newest = m ? Number(m[1]) : 0;
        shown.push(newest - previous);
        previous = newest;
      }
      clearInterval(timer);
      running = false;
      observer?.disconnect();
      const sorted = [...frames].sort((a, b) => a - b);
      return {
        sent: seq,
        shownPerSecond: shown,
        frames: frames.length,
        p50: sorted[Math.floor(sorted.length * 0.5)],
        p95: sorted[Math.floor(sorted.length * 0.95)],
        max: sorted[sorted.length - 1],
        // Longer than a refresh at 60 Hz, with room for timer rounding: a frame missed.
        missed: frames.filter((f) => f > 20).length,
        lines: pane.querySelectorAll(".log-line").length,
        longTasks: observer ? `${longTasks.length}, longest ${Math.round(Math.max(0, ...longTasks))} ms` : "not reported",
      };
    },
    { seconds: 10, pattern },
  );
  const avg = result.shownPerSecond.reduce((a, b) => a + b, 0) / result.shownPerSecond.length;
  console.log(
    [
      `--- ${label}`,
      `events sent: ${result.sent} in 10 s`,
      `lines shown per second (newest line advanced by): ${result.shownPerSecond.join(", ")} (mean ${Math.round(avg)})`,
      `frames: ${result.frames}; frame time p50 ${result.p50.toFixed(1)} ms, p95 ${result.p95.toFixed(1)} ms, max ${result.max.toFixed(1)} ms; over 20 ms: ${result.missed}`,
      `tasks of 50 ms or more: ${result.longTasks}`,
      `lines drawn in the pane at the end: ${result.lines}`,
    ].join("\n"),
  );
  expect(result.lines).toBeLessThanOrEqual(1000);
}

it("Logs screen under 5,000 lines per second", async () => {
  const { page, context } = await openApp(browser);
  await signIn(page);
  await goTo(page, "Logs");
  await page.getByTestId("log-pane").waitFor();
  await flood(page, "as the lines come");
  await context.close();
});

it("Logs screen under 5,000 lines per second, handed over as the shell does", async () => {
  const { page, context } = await openApp(browser);
  await signIn(page);
  await goTo(page, "Logs");
  await page.getByTestId("log-pane").waitFor();
  await flood(page, "10,000 lines every 2 s, one pass of the log tail", AS_THE_SHELL_DELIVERS);
  await context.close();
});

it("Logs screen under 5,000 lines per second, filtered to warnings and searched", async () => {
  const { page, context } = await openApp(browser);
  await signIn(page);
  await page.evaluate(() => window.__kivoDouble!.log("sing-box", "warn", "WARN[0] seq=0 the filter's level"));
  await goTo(page, "Logs");
  await page.getByTestId("level-select").click();
  await page.getByRole("option", { name: "Warn and above" }).click();
  await page.getByRole("searchbox", { name: "Search logs" }).fill("Connection TO 203");
  await flood(page, "warn and above, searching \"Connection TO 203\"");
  await context.close();
});
