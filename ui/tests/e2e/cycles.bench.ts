// The interface's own share of the window soak (make soak-app): the built interface in Chromium,
// the Logs screen open, connected and disconnected from the tray (the backend's "tray-connect" and
// "tray-disconnect" events) CYCLES times (KIVO_BENCH_CYCLES, 230 by default) against the bridge
// double, which streams LINES sing-box lines (KIVO_BENCH_LINES, 25) after each connect, as the
// window soak's stand-in does. Prints the script heap after two full collections, after a warm-up of 30 cycles and
// every 50 cycles after: a leak of the interface's own objects grows with the cycles, a store
// filling up levels off. The double's record of calls is emptied every cycle, so it is not counted;
// its own log ring fills up to its 2,000 lines, and the engine's compiled code grows for a while.
// KIVO_BENCH_SNAPSHOTS=DIR also writes a heap snapshot at each step (heap-<cycles>.heapsnapshot,
// for the browser's memory tools), to tell what grew.
// (KIVO_BENCH=1 npx vitest run --config tests/e2e/vitest.config.ts cycles)
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { goTo, launch, openApp, signIn } from "./harness";

const CYCLES = Number(process.env.KIVO_BENCH_CYCLES ?? 230);
const WARM_UP = 30;
const STEP = 50;
const LINES = Number(process.env.KIVO_BENCH_LINES ?? 25);
const SNAPSHOTS = process.env.KIVO_BENCH_SNAPSHOTS;

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

it(`the script heap over ${CYCLES} connect and disconnect cycles with the Logs screen open`, async () => {
  const { page, context } = await openApp(browser);
  await signIn(page);
  await goTo(page, "Logs");
  const cdp = await context.newCDPSession(page);
  await cdp.send("HeapProfiler.enable");
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    await cdp.send("HeapProfiler.collectGarbage");
    return (await cdp.send("Runtime.getHeapUsage")).usedSize;
  };
  // The tray's choice is ignored until the interface could act on it (as the tray's own Connect
  // and Disconnect are): it is made again until the double hears the command it leads to.
  const choose = (event: string, cmd: string) =>
    expect
      .poll(() =>
        page.evaluate(
          async ({ event, cmd }) => {
            const d = window.__kivoDouble!;
            d.emit(event, null);
            await new Promise((r) => setTimeout(r, 20));
            return d.calls.some((c) => c.cmd === cmd && c.answeredAt !== undefined);
          },
          { event, cmd },
        ),
      )
      .toBe(true);
  const cycle = async () => {
    await choose("tray-connect", "start_vpn");
    await page.evaluate((lines) => {
      const d = window.__kivoDouble!;
      for (let i = 0; i < lines; i++) d.log("sing-box", "info", `INFO[0001] stand-in: line ${Date.now()}-${i} inbound/tun[tun-in]: started at tun0`);
    }, LINES);
    await choose("tray-disconnect", "stop_vpn");
    await page.evaluate(() => {
      window.__kivoDouble!.calls.length = 0;
    });
  };
  for (let i = 0; i < WARM_UP; i++) await cycle();
  const base = await heap();
  const rows = [`  after ${WARM_UP} cycles (the base): ${(base / 1024).toFixed(0)} KB`];
  let last = base;
  for (let done = WARM_UP; done < CYCLES; ) {
    const n = Math.min(STEP, CYCLES - done);
    for (let i = 0; i < n; i++) await cycle();
    done += n;
    const now = await heap();
    if (SNAPSHOTS) {
      const chunks: string[] = [];
      const onChunk = (e: { chunk: string }) => chunks.push(e.chunk);
      cdp.on("HeapProfiler.addHeapSnapshotChunk", onChunk);
      await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
      cdp.off("HeapProfiler.addHeapSnapshotChunk", onChunk);
      writeFileSync(join(SNAPSHOTS, `heap-${done}.heapsnapshot`), chunks.join(""));
    }
    rows.push(`  after ${done} cycles: ${(now / 1024).toFixed(0)} KB, ${((now - base) / 1024).toFixed(0)} KB over the base, ${((now - last) / 1024 / n).toFixed(2)} KB a cycle since the last`);
    last = now;
  }
  console.log(`The interface's script heap, connected and disconnected from the tray with the Logs screen open:\n${rows.join("\n")}`);
  await context.close();
}, 30 * 60_000);
