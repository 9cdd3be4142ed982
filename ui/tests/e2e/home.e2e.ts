// Home tells the truth at once and stays put: a drop shows within moments, a badge looks good only
// for what works, failing name look-ups are said, the connection card's button names the
// connection's own state, and a visit to Home neither opens scrolled nor moves its cards.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, connect, goTo, launch, openApp, signIn } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

/** Settings read at start: stored, then the interface restarted (the double keeps the sign-in). */
async function restartWith(page: Page, settings: Record<string, string>): Promise<void> {
  await page.evaluate((values) => {
    for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
  }, settings);
  await page.reload();
  await page.getByTestId("status-label").waitFor();
}

/** The badges of the Network card and the blocked notice: the lines drawn on a colour of their own. */
const badges = (page: Page) =>
  page
    .locator('[data-testid="network-card"] p, [data-testid="blocked-notice"] p')
    .evaluateAll((lines) =>
      lines.map((l) => [l.textContent, getComputedStyle(l).backgroundColor]).filter(([, background]) => background !== "rgba(0, 0, 0, 0)"),
    );

// The badges' colours: "good" (--success-soft) and a warning (--amber-soft).
const GOOD = "rgb(228, 246, 237)";
const WARN = "rgb(255, 247, 230)";

interface CardSample {
  at: number;
  status: string | null;
  label: string | null;
  disabled: boolean | null;
  opacity: string | null;
  background: string | null;
}

/** Records the connection card at every change of the page and every frame, until collected. */
async function watchConnectCard(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { __cardSamples: unknown[]; __cardStop?: () => void };
    w.__cardSamples = [];
    const sample = () => {
      const status = document.querySelector('[data-testid="status-label"]');
      const button = status?.closest("section")?.querySelector("button") ?? null;
      const style = button ? getComputedStyle(button) : null;
      w.__cardSamples.push({
        at: performance.now(),
        status: status?.textContent ?? null,
        label: button?.textContent ?? null,
        disabled: button ? button.disabled : null,
        opacity: style?.opacity ?? null,
        background: style?.backgroundColor ?? null,
      });
    };
    const observer = new MutationObserver(sample);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    let frames = true;
    const frame = () => {
      if (!frames) return;
      sample();
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    w.__cardStop = () => {
      frames = false;
      observer.disconnect();
    };
  });
}

async function collectCardSamples(page: Page): Promise<CardSample[]> {
  return page.evaluate(() => {
    const w = window as unknown as { __cardSamples: CardSample[]; __cardStop?: () => void };
    w.__cardStop?.();
    return w.__cardSamples;
  });
}

/** Whether the backend has answered every call of `cmd` after its first `from`, and there was one. */
async function answeredSince(page: Page, cmd: string, from: number): Promise<boolean> {
  const since = (await calls(page, cmd)).slice(from);
  return since.length > 0 && since.every((c) => c.answeredAt !== undefined);
}

/** Resolves once a frame has been drawn after everything done so far. */
const nextFrame = (page: Page) => page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));

/** Waits until the connection card's button is in no transition, and a frame has been drawn since:
 * the card can change no more until something else happens. */
async function cardAtRest(page: Page): Promise<void> {
  await page.waitForFunction(() => {
    const button = document.querySelector('[data-testid="status-label"]')?.closest("section")?.querySelector("button");
    return !!button && button.getAnimations().length === 0;
  });
  await nextFrame(page);
}

/** The button's colour family: the dark Connect or the red Disconnect, with their hover shades;
 * anything else is one caught half-way from the other. */
function family(background: string | null): "dark" | "red" | "between" {
  const [r, g, b] = (background?.match(/\d+/g) ?? []).map(Number);
  if (r <= 45 && g <= 55 && b <= 70) return "dark";
  if (r >= 185 && g <= 75 && b <= 75) return "red";
  return "between";
}

/** What no sample of the card may show: a button naming another state than the one beside it, or
 * one restyled half-way from the other button, or an enabled one still greyed. */
function contradictions(samples: CardSample[]): CardSample[] {
  return samples.filter((s) => {
    if (s.status === null || s.status === "Reconnecting…") return false;
    if (s.disabled === false && s.opacity !== "1") return true;
    if (s.status === "Connected") return s.label !== "Disconnect" || family(s.background) !== "red";
    if (s.status === "Connecting…") return s.label !== "Connecting…" || family(s.background) !== "dark";
    return s.label !== "Connect" || family(s.background) !== "dark";
  });
}

describe("Home", () => {
  it("leaves Connected within 100 ms of the core's end, and shows no state but a working one as good", async () => {
    const { page, context } = await openApp(browser, { platform: "linux" });
    await signIn(page);
    await restartWith(page, { "kivo.killSwitch": "true" });
    await connect(page);
    await expect.poll(() => badges(page)).toEqual([
      ["System DNS overridden", GOOD],
      ["DNS through the tunnel", GOOD],
    ]);
    // The helper could not set DNS: said as a warning, not in the good look.
    await page.evaluate(() => {
      window.__kivoDouble!.dns = { state: "failed", reason: "SetLinkDNS: Access denied" };
    });
    await expect.poll(() => badges(page), { timeout: 8000 }).toContainEqual(["System DNS not overridden", WARN]);

    // sing-box dies; tries to come back fail, so that the window stays on the drop.
    const leftAfter = await page.evaluate(
      () =>
        new Promise<number>((resolve) => {
          const d = window.__kivoDouble!;
          d.dns = null;
          d.failures.start_vpn = "sing-box exited immediately after start (check Logs for TUN or config errors)";
          const observer = new MutationObserver(() => {
            if (document.querySelector('[data-testid="status-label"]')?.textContent === "Connected") return;
            observer.disconnect();
            resolve(performance.now() - d.deliveredAt["vpn-stopped"]);
          });
          observer.observe(document.body, { subtree: true, childList: true, characterData: true });
          d.drop();
          d.emit("vpn-dropped", { reason: null });
        }),
    );
    expect(leftAfter).toBeLessThan(100);
    await expect.poll(() => page.getByTestId("blocked-notice").count(), { timeout: 8000 }).toBe(1);
    // Blocking traffic is the switch at work, but nothing gets through: a warning, and no line anywhere looks good.
    expect(await badges(page)).toEqual([["Traffic blocked while the VPN is down", WARN]]);
    expect(await page.getByTestId("network-card").count()).toBe(0);
    await context.close();
  });

  it("says which resolver fails when name look-ups fail, at once on sing-box's DNS error, and returns to normal when they work", async () => {
    const { page, context } = await openApp(browser, { platform: "linux" });
    await signIn(page);
    await restartWith(page, { "kivo.routeMode": "smart", "kivo.smartLocale": "cn" });
    await page.evaluate(() => {
      window.__kivoDouble!.dnsHealthFailures = { "223.5.5.5": "timed out" };
    });
    await connect(page);
    const failing = "Name lookups are failing: the direct resolver 223.5.5.5 does not answer (timed out)";
    const lookups = page.getByTestId("line-lookups");
    await expect.poll(() => lookups.count(), { timeout: 8000 }).toBe(1);
    expect(await lookups.textContent()).toBe(failing);
    expect(await lookups.getAttribute("data-tone")).toBe("warn");
    // The marker check passes all the same (sing-box answers it itself); it is not shown as good then.
    expect(await page.getByText("DNS through the tunnel").count()).toBe(0);
    const health = await calls(page, "vpn_dns_health");
    expect(health[0].args).toEqual({
      probes: [
        { upstream: "tcp://127.0.0.1:5353", suffix: "dns-probe.kivo.dev" },
        { upstream: "223.5.5.5", suffix: "cn" },
      ],
    });

    await page.evaluate(() => {
      window.__kivoDouble!.dnsHealthFailures = {};
    });
    await expect.poll(() => lookups.count(), { timeout: 20_000 }).toBe(0);
    expect(await page.getByTestId("line-leak").textContent()).toBe("DNS through the tunnel");

    // sing-box reports a failed exchange: checked at once, not at the next round half a minute on.
    const before = (await calls(page, "vpn_dns_health")).length;
    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      d.dnsHealthFailures = { "223.5.5.5": "timed out" };
      d.emit("vpn-dns-error", { message: "ERROR[0031] dns: exchange failed for example.cn. IN A: context deadline exceeded" });
    });
    await expect.poll(() => lookups.textContent(), { timeout: 3000 }).toBe(failing);
    expect((await calls(page, "vpn_dns_health")).length).toBe(before + 1);
    await context.close();
  });

  it("opens at its top and keeps the network lines in place while they are asked again", async () => {
    const { page, context } = await openApp(browser, { platform: "linux" }, { width: 1020, height: 600 });
    await signIn(page);
    await restartWith(page, { "kivo.killSwitch": "true" });
    await page.evaluate(() => {
      // Answers that take a moment, as the helper's do.
      window.__kivoDouble!.answerDelayMs = { vpn_dns_status: 400, vpn_dns_check: 400, vpn_kill_switch_status: 400 };
    });
    await connect(page);
    await expect.poll(() => page.getByText("DNS through the tunnel").count(), { timeout: 8000 }).toBe(1);
    await expect.poll(() => page.getByText("Traffic is blocked if the VPN goes down unexpectedly.").count(), { timeout: 8000 }).toBe(1);
    const tileTop = () => page.getByTestId("tile-traffic").evaluate((el) => el.getBoundingClientRect().top);
    const top = await tileTop();

    await goTo(page, "Settings");
    await page.getByRole("button", { name: /Advanced/ }).click();
    await page.locator(".screen").evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    expect(await page.locator(".screen").evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
    await page.evaluate(() => {
      const w = window as unknown as { __seen: Array<{ text: string; top: number | null }>; __stopSeen: () => void };
      w.__seen = [];
      const sample = () => {
        const tile = document.querySelector('[data-testid="tile-traffic"]');
        w.__seen.push({ text: document.querySelector(".screen")?.textContent ?? "", top: tile ? tile.getBoundingClientRect().top : null });
      };
      const observer = new MutationObserver(sample);
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
      let on = true;
      const frame = () => {
        if (!on) return;
        sample();
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      w.__stopSeen = () => {
        on = false;
        observer.disconnect();
      };
    });
    const asked = { dns: (await calls(page, "vpn_dns_status")).length, guard: (await calls(page, "vpn_kill_switch_status")).length };
    await goTo(page, "Home");
    // The visit asks the override and the switch afresh: the moment to look back on has come once
    // both answers are in and drawn.
    await expect
      .poll(async () => (await answeredSince(page, "vpn_dns_status", asked.dns)) && (await answeredSince(page, "vpn_kill_switch_status", asked.guard)))
      .toBe(true);
    await nextFrame(page);
    const seen = await page.evaluate(() => {
      const w = window as unknown as { __seen: Array<{ text: string; top: number | null }>; __stopSeen: () => void };
      w.__stopSeen();
      return w.__seen.filter((s) => s.top !== null);
    });
    expect(seen.length).toBeGreaterThan(0);
    expect(seen.filter((s) => s.text.includes("Checking"))).toEqual([]);
    expect([...new Set(seen.map((s) => s.top))]).toEqual([top]);
    expect(await page.locator(".screen").evaluate((el) => el.scrollTop)).toBe(0);
    // The refreshes did happen, in place.
    expect((await calls(page, "vpn_dns_status")).length).toBeGreaterThan(1);
    await context.close();
  });

  it("names on its button only the state the connection is in: after the sign-in, while connecting and after a disconnect", async () => {
    const { page, context } = await openApp(browser);
    await page.evaluate(() => {
      // A sign-in that takes a moment to complete after the window has changed to Home.
      window.__kivoDouble!.answerDelayMs = { api_fetch: 150 };
    });
    await watchConnectCard(page);
    await signIn(page);
    const afterSignIn = await collectCardSamples(page);
    expect(afterSignIn.some((s) => s.status === "Not connected")).toBe(true);
    expect(contradictions(afterSignIn)).toEqual([]);

    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      d.answerDelayMs = {};
      d.startVpnDelayMs = 400;
    });
    await watchConnectCard(page);
    await connect(page);
    await cardAtRest(page);
    const connecting = await collectCardSamples(page);
    expect(connecting.some((s) => s.status === "Connecting…")).toBe(true);
    expect(contradictions(connecting)).toEqual([]);
    // Disconnect can be pressed from the moment "Connected" shows.
    const firstConnected = connecting.find((s) => s.status === "Connected");
    expect(firstConnected).toMatchObject({ label: "Disconnect", disabled: false, opacity: "1" });

    // The backend announces the end of the tunnel before it answers the stop.
    await page.evaluate(() => {
      window.__kivoDouble!.answerDelayMs = { stop_vpn: 300 };
    });
    await watchConnectCard(page);
    await page.getByRole("button", { name: "Disconnect" }).click();
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Not connected");
    // The card is looked back on once the stop's answer is in and what it changed is drawn.
    await expect.poll(async () => answeredSince(page, "stop_vpn", 0)).toBe(true);
    await cardAtRest(page);
    const disconnecting = await collectCardSamples(page);
    expect(contradictions(disconnecting)).toEqual([]);
    expect(disconnecting.at(-1)).toMatchObject({ status: "Not connected", label: "Connect", disabled: false, opacity: "1" });
    await context.close();
  });

  it.each([
    { width: 640, height: 480 },
    { width: 800, height: 560 },
  ])("holds its layout at $width×$height: no address broken, nothing wider than the window", async (viewport) => {
    const { page, context } = await openApp(browser, { exitIp: "203.0.113.254" }, viewport);
    await signIn(page);
    await connect(page);
    await expect.poll(() => page.getByTestId("tile-exit-ip").textContent()).toBe("Exit IP203.0.113.254");
    // The lines the address's text is laid out on.
    const lines = (selector: string) =>
      page.locator(selector).evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
      });
    expect(await lines('[data-testid="tile-exit-ip"] .tile-value')).toBe(1);
    expect(await lines('[data-testid="row-server"]')).toBe(1);
    const overflow = await page.evaluate(() =>
      [document.documentElement, ...document.querySelectorAll(".screen, .sidebar, .tile, .card")].filter((el) => el.scrollWidth > el.clientWidth + 1).map((el) => el.className || el.tagName),
    );
    expect(overflow).toEqual([]);
    // The way out is on screen.
    const quit = await page.getByRole("button", { name: "Quit Kivo" }).boundingBox();
    expect(quit!.y + quit!.height).toBeLessThanOrEqual(viewport.height);
    await context.close();
  });
});
