// The desktop's preferences and sizes: the smallest window at the usual and at 1.5× zoom keeps
// every control reachable and every text whole; reduced motion stops the animations; the dark
// style follows the preference; the focus ring shows on every background; a screen reader hears
// each change of the connection once, not at every poll.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, connect, dropWhileFailingStarts, goTo, launch, openApp, signIn } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

/** What the page as it stands loses: controls that cannot be brought into the window or lie under
 * something else, and texts cut by their box or by the window's edge. */
function lostInLayout(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const problems: string[] = [];
    const shown = (el: Element) => {
      if (el.closest(".sr-only, [aria-hidden='true'], .log-probe")) return false;
      const style = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      return style.visibility !== "hidden" && style.display !== "none" && r.width > 0 && r.height > 0;
    };
    const name = (el: Element) => (el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 40) || el.tagName;
    const controls = [...document.querySelectorAll("button, input, a[href], [tabindex='0']")].filter(shown);
    for (const el of controls) {
      el.scrollIntoView({ block: "nearest", inline: "nearest" });
      const r = el.getBoundingClientRect();
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
        problems.push(`control "${name(el)}" cannot be brought into the window (${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)})`);
        continue;
      }
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !(hit === el || el.contains(hit))) problems.push(`control "${name(el)}" lies under ${hit?.className || hit?.tagName}`);
    }
    for (const el of document.querySelectorAll("body *")) {
      const text = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent!.trim() !== "");
      if (!text || !shown(el)) continue;
      const style = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      const clips = style.overflowX !== "visible" || style.textOverflow === "ellipsis";
      if (clips && style.overflowX !== "auto" && style.overflowX !== "scroll" && el.scrollWidth > el.clientWidth + 1) problems.push(`text "${name(el)}" is cut by its box`);
      if (r.left < -0.5 || r.right > innerWidth + 0.5) problems.push(`text "${name(el)}" runs past the window's edge`);
    }
    return [...new Set(problems)];
  });
}

describe("the smallest window, at the usual size and at 1.5× zoom", () => {
  // Zooming the page by z leaves it the window's size divided by z in CSS pixels.
  it.each([1, 1.5])("loses no control and cuts no text at zoom %s", async (zoom) => {
    const viewport = { width: Math.floor(800 / zoom), height: Math.floor(560 / zoom) };
    const { page, context } = await openApp(browser, { exitIp: "2001:db8:85a3:1234:5678:8a2e:370:7334" }, viewport, { deviceScaleFactor: zoom });
    await page.getByRole("button", { name: "Continue with Google" }).waitFor();
    expect(await lostInLayout(page), "sign-in form").toEqual([]);

    await signIn(page);
    await page.evaluate(() => {
      window.__kivoDouble!.traffic = { up: 48_300, down: 1_734_000 };
    });
    await connect(page);
    await page.getByTestId("traffic-graph").waitFor();
    await expect.poll(() => page.getByTestId("tile-exit-ip").textContent()).toContain("2001:");
    expect(await lostInLayout(page), "Home, connected").toEqual([]);

    await goTo(page, "Settings");
    await page.getByRole("button", { name: "Smart", exact: true }).click();
    await page.getByRole("button", { name: /How Smart routing works/ }).click();
    await page.getByRole("button", { name: /Advanced/ }).click();
    await page.getByTestId("reconnect-box").waitFor();
    expect(await lostInLayout(page), "Settings, everything open").toEqual([]);

    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      for (let i = 0; i < 30; i++) d.log("sing-box", "info", `INFO[${String(i).padStart(4, "0")}] outbound/shadowsocks[proxy]: outbound connection to 203.0.113.${i}:443`);
    });
    await goTo(page, "Logs");
    await page.getByRole("searchbox", { name: "Search logs" }).fill("203.0.113");
    await page.getByTestId("match-count").waitFor();
    await page.getByRole("button", { name: "Pause" }).click();
    await page.getByTestId("held-back").waitFor();
    expect(await lostInLayout(page), "Logs, searched and paused").toEqual([]);
    await context.close();
  });
});

describe("reduced motion", () => {
  // The connecting dot pulses and the buttons fade; with the preference, nothing runs.
  it.each([
    { reducedMotion: "no-preference" as const, animated: true },
    { reducedMotion: "reduce" as const, animated: false },
  ])("$reducedMotion: animations run = $animated", async ({ reducedMotion, animated }) => {
    const { page, context } = await openApp(browser, {}, undefined, { reducedMotion });
    await signIn(page);
    await page.evaluate(() => {
      window.__kivoDouble!.startVpnDelayMs = 3000;
    });
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Connecting…");
    const running = await page.evaluate(() => document.getAnimations().length);
    const transitions = await page.locator(".switch, .btn, .chevron").evaluateAll((els) =>
      els.filter((el) => getComputedStyle(el).transitionDuration.split(",").some((d) => parseFloat(d) > 0)).length,
    );
    expect(running > 0).toBe(animated);
    expect(transitions > 0).toBe(animated);
    await context.close();
  });
});

describe("the light and the dark style", () => {
  const colours = (page: Page) =>
    page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      return { page: style("body").backgroundColor, card: style(".card").backgroundColor, text: style(".status-label").color, scheme: style(":root").colorScheme };
    });

  it("follow the desktop's preference as it changes, without a reload", async () => {
    const { page, context } = await openApp(browser, {}, undefined, { colorScheme: "light" });
    await signIn(page);
    const light = await colours(page);
    expect(light).toEqual({ page: "rgb(243, 245, 248)", card: "rgb(255, 255, 255)", text: "rgb(23, 32, 43)", scheme: "light" });
    // The page hears the change at its next frame.
    await page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => colours(page)).toEqual({ page: "rgb(15, 20, 27)", card: "rgb(22, 29, 38)", text: "rgb(230, 235, 241)", scheme: "dark" });
    await page.emulateMedia({ colorScheme: "light" });
    await expect.poll(() => colours(page)).toEqual(light);
    await context.close();
  });

  it("in the window, come from the shell's setting, which the browser's preference does not override", async () => {
    const { page, context } = await openApp(browser, {}, undefined, { colorScheme: "light" });
    // What the shell does as every document starts, from the desktop's style (the browser runs
    // this before the document has its root element).
    await page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (!document.documentElement) return;
        document.documentElement.dataset.colorScheme = "dark";
        observer.disconnect();
      }).observe(document, { childList: true });
    });
    await page.reload();
    await signIn(page);
    expect((await colours(page)).page).toBe("rgb(15, 20, 27)");
    // A change of the browser's preference is heard at the next frame: one later, still dark.
    await page.emulateMedia({ colorScheme: "dark" });
    await page.emulateMedia({ colorScheme: "light" });
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect((await colours(page)).scheme).toBe("dark");
    // The desktop's style changed: the shell sets it again in the page.
    await page.evaluate(() => (document.documentElement.dataset.colorScheme = "light"));
    expect((await colours(page)).page).toBe("rgb(243, 245, 248)");
    await context.close();
  });
});

describe("the focus ring", () => {
  // The ring against what lies around it: 3:1 at least for a part of the interface.
  const ringContrast = (page: Page) =>
    page.evaluate(() => {
      const rgb = (c: string) => (c.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number);
      const lum = (c: string) => {
        const [r, g, b] = rgb(c).map((v) => {
          const s = v / 255;
          return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      };
      const el = document.activeElement as HTMLElement;
      const style = getComputedStyle(el);
      // The first box around the control with a background of its own.
      let around: Element | null = el.parentElement;
      while (around && getComputedStyle(around).backgroundColor === "rgba(0, 0, 0, 0)") around = around.parentElement;
      const bg = around ? getComputedStyle(around).backgroundColor : "rgb(255, 255, 255)";
      const [a, b] = [lum(style.outlineColor), lum(bg)].sort((x, y) => y - x);
      return { control: el.getAttribute("aria-label") ?? el.textContent?.trim(), width: parseFloat(style.outlineWidth), style: style.outlineStyle, contrast: (a + 0.05) / (b + 0.05) };
    });

  it.each(["light", "dark"] as const)("shows on the side bar, the cards and the log pane (%s)", async (colorScheme) => {
    const { page, context } = await openApp(browser, {}, undefined, { colorScheme });
    await signIn(page);
    await connect(page);
    const seen: Array<Awaited<ReturnType<typeof ringContrast>>> = [];
    // Tab from the side bar's Home into Home's Disconnect, then the log pane.
    await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Home" }).focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    seen.push(await ringContrast(page));
    await page.getByRole("button", { name: "Disconnect" }).focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    seen.push(await ringContrast(page));
    await goTo(page, "Logs");
    await page.getByTestId("log-pane").focus();
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Tab");
    seen.push(await ringContrast(page));
    expect(seen.map((s) => s.control)).toEqual(["Home", "Disconnect", "Log lines"]);
    for (const s of seen) {
      expect(s.style, `${s.control}`).toBe("solid");
      expect(s.width, `${s.control}`).toBeGreaterThanOrEqual(2);
      expect(s.contrast, `${s.control}`).toBeGreaterThanOrEqual(3);
    }
    await context.close();
  });
});

describe("what a screen reader is told", () => {
  it("hears each change of the connection once, not the polls in between, and the errors politely", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    const announcer = page.getByTestId("announcer");
    expect(await announcer.getAttribute("aria-live")).toBe("polite");
    expect(await announcer.textContent()).toBe("Not connected");
    // Every change of the live region's text, as a screen reader would be told of it.
    await announcer.evaluate((el) => {
      const w = window as unknown as { __told: string[] };
      w.__told = [];
      new MutationObserver(() => w.__told.push(el.textContent ?? "")).observe(el, { subtree: true, childList: true, characterData: true });
    });
    const told = () => page.evaluate(() => (window as unknown as { __told: string[] }).__told);
    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      d.traffic = { up: 1000, down: 2000 };
      // Long enough for "Connecting…" to be told.
      d.startVpnDelayMs = 1500;
    });
    await connect(page);
    await expect.poll(told).toEqual(["Connecting…", "Connected to United States"]);
    // Several polls of the rates while connected, each changing what Home shows.
    const polls = (await calls(page, "vpn_traffic_stats")).length;
    for (let i = 1; i <= 3; i++) {
      await page.evaluate((n) => {
        window.__kivoDouble!.traffic = { up: 1000 * n, down: 5000 * n };
      }, i + 1);
      await expect.poll(async () => (await calls(page, "vpn_traffic_stats")).length).toBeGreaterThan(polls + i);
    }
    expect(await told()).toEqual(["Connecting…", "Connected to United States"]);

    await dropWhileFailingStarts(page, "sing-box exited immediately after start (check Logs for TUN or config errors)");
    await page.getByTestId("reconnect-line").filter({ hasText: "Attempt 2" }).waitFor();
    // Not a "Not connected" between the session's end and the drop's word.
    await expect.poll(told).toEqual(["Connecting…", "Connected to United States", "Reconnecting…"]);
    // The error shows in a polite live region that was there before it.
    const slot = page.getByTestId("error-line").locator("xpath=..");
    expect(await slot.getAttribute("aria-live")).toBe("polite");
    await page.getByRole("button", { name: "Disconnect" }).click();
    await expect.poll(told).toEqual(["Connecting…", "Connected to United States", "Reconnecting…", "Not connected"]);
    await context.close();
  });
});
