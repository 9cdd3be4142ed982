// The window's visibility: polling and the clock stop while hidden; the exit address is fetched
// again when the window comes back without one; the profile after a visit to the web site, and the
// address to open by hand when the browser cannot be started.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { CLOCK_INTERVAL_MS, EXIT_IP_RETRY_MS, TRAFFIC_INTERVAL_MS } from "../../src/controller/live";
import { DEMO, calls, connect, goTo, launch, makeAccount, openApp, signIn } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => window.__kivoDouble!.emit(e as string, p), [event, payload] as const);

/** Emits the event and resolves once the interface has handled it. */
async function emitHandled(page: Page, event: string, payload: unknown): Promise<void> {
  const handled = () => page.evaluate((e) => window.__kivoDouble!.delivered[e] ?? 0, event);
  const before = await handled();
  await emit(page, event, payload);
  await expect.poll(handled).toBe(before + 1);
}

describe("window visibility", () => {
  it("stops traffic calls and the clock while hidden and resumes them when shown", async () => {
    const { page, context } = await openApp(browser, { exitIp: null });
    // The page's clock is the test's: the hidden time is run through rather than waited for.
    await page.clock.install();
    await page.reload();
    await signIn(page);
    await connect(page);
    await expect.poll(() => page.getByTestId("tile-exit-ip").textContent()).toBe("Exit IPUnavailable");
    await expect.poll(async () => (await calls(page, "vpn_traffic_stats")).length).toBeGreaterThanOrEqual(1);

    await emitHandled(page, "main-window-visible", false);
    const trafficCalls = (await calls(page, "vpn_traffic_stats")).length;
    const duration = await page.getByTestId("tile-duration").textContent();
    await page.evaluate(() => {
      window.__kivoDouble!.exitIp = "198.51.100.24";
    });
    // Hidden for several rounds of traffic, clock and the exit address's retry.
    await page.clock.runFor(3 * Math.max(TRAFFIC_INTERVAL_MS, CLOCK_INTERVAL_MS, EXIT_IP_RETRY_MS));
    expect((await calls(page, "vpn_traffic_stats")).length).toBe(trafficCalls);
    expect(await page.getByTestId("tile-duration").textContent()).toBe(duration);
    // The connect's try and its one retry.
    expect(await calls(page, "fetch_exit_ip")).toHaveLength(2);

    await emit(page, "main-window-visible", true);
    await expect.poll(async () => (await calls(page, "vpn_traffic_stats")).length).toBe(trafficCalls + 1);
    await expect.poll(() => page.getByTestId("tile-duration").textContent()).not.toBe(duration);
    // Shown again without an address: fetched once more.
    await expect.poll(() => page.getByTestId("tile-exit-ip").textContent()).toBe("Exit IP198.51.100.24");
    expect(await calls(page, "fetch_exit_ip")).toHaveLength(3);
    await context.close();
  });

  it("drops an exit address that arrives after the connection ended", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await page.evaluate(() => {
      window.__kivoDouble!.exitIpDelayMs = 3000;
    });
    await connect(page);
    expect(await page.getByTestId("tile-exit-ip").textContent()).toBe("Exit IPChecking…");
    await page.getByRole("button", { name: "Disconnect" }).click();
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Not connected");
    // Connected again, through another exit, before the first connection's address comes back.
    await page.evaluate(() => {
      window.__kivoDouble!.exitIp = "198.51.100.20";
      window.__kivoDouble!.exitIpDelayMs = 0;
    });
    await connect(page);
    await expect.poll(() => page.getByTestId("tile-exit-ip").textContent()).toBe("Exit IP198.51.100.20");
    // The late address has come back; the tile is looked at once it has been handled.
    await expect.poll(async () => (await calls(page, "fetch_exit_ip")).every((c) => c.answeredAt !== undefined)).toBe(true);
    expect((await calls(page, "fetch_exit_ip")).length).toBeGreaterThanOrEqual(2);
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await page.getByTestId("tile-exit-ip").textContent()).toBe("Exit IP198.51.100.20");
    await context.close();
  });

  it("shows the core's own end as a stop, with the session removed", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await connect(page);
    await page.evaluate(() => window.__kivoDouble!.emit("vpn-stopped", null));
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Not connected");
    expect(await page.evaluate(() => localStorage.getItem("kivo.vpnSession"))).toBeNull();
    expect(await page.getByTestId("tile-exit-ip").textContent()).toBe("Exit IP—");
    await context.close();
  });

  it("fetches the profile again when the window comes back after the web site was opened", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await goTo(page, "Settings");
    await page.getByRole("button", { name: "Manage billing" }).waitFor();
    const popup = context.waitForEvent("page");
    await page.getByRole("button", { name: "Manage billing" }).click();
    const opened = await popup;
    expect(opened.url()).toMatch(/\/dev\/billing-portal\?locale=en$/);
    expect((await calls(page, "open_url")).map((c) => c.args?.url)).toEqual([opened.url()]);
    await opened.close();
    const meCalls = async () => (await calls(page, "api_fetch")).filter((c) => String(c.args?.url).endsWith("/api/auth/me")).length;
    const before = await meCalls();
    await emit(page, "main-window-focused", null);
    await expect.poll(meCalls).toBe(before + 1);
    // Only once per visit.
    await emitHandled(page, "main-window-focused", null);
    expect(await meCalls()).toBe(before + 1);
    await context.close();
  });

  it("shows the page it could not hand to the browser, with its address to copy", async () => {
    const unpaid = await makeAccount(inject("serviceUrl"), "unpaid", { paymentCompleted: false, hasStripeCustomer: false });
    const cases = [
      { account: DEMO, screen: "Settings" as const, button: "Manage billing", url: /\/dev\/billing-portal\?locale=en$/ },
      { account: unpaid, screen: "Home" as const, button: "Open website", url: /\/en\/pricing$/ },
    ];
    for (const c of cases) {
      const { page, context } = await openApp(browser);
      await signIn(page, c.account);
      await page.evaluate(() => {
        window.__kivoDouble!.failures.open_url = "open browser: Operation not supported";
      });
      await goTo(page, c.screen);
      await page.getByRole("button", { name: c.button }).click();
      const notice = page.getByTestId("browser-failure");
      await notice.waitFor();
      expect(await page.getByTestId("browser-failure-message").textContent()).toBe("open browser: Operation not supported");
      const url = (await page.getByTestId("browser-failure-url").textContent()) ?? "";
      expect(url).toMatch(c.url);
      expect((await calls(page, "open_url")).map((call) => call.args?.url)).toEqual([url]);
      await notice.getByRole("button", { name: "Copy address" }).click();
      await expect.poll(() => notice.getByRole("button", { name: "Copied" }).count()).toBe(1);
      expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(url);
      // No visit to the web site began, so coming back fetches nothing.
      const meCalls = async () => (await calls(page, "api_fetch")).filter((call) => String(call.args?.url).endsWith("/api/auth/me")).length;
      const before = await meCalls();
      await emitHandled(page, "main-window-focused", null);
      expect(await meCalls()).toBe(before);
      await notice.getByRole("button", { name: "Dismiss" }).click();
      await expect.poll(() => page.getByTestId("browser-failure").count()).toBe(0);
      await context.close();
    }
  });
});

describe("quitting", () => {
  it("quits through the backend from the side bar, and on Ctrl+Q wherever the key reaches the page", async () => {
    const { page, context } = await openApp(browser);
    // Before the sign-in, too: the form has its own way out.
    await page.getByLabel("Email").waitFor();
    await page.keyboard.press("Control+q");
    await expect.poll(async () => (await calls(page, "quit_app")).length).toBe(1);
    expect((await calls(page, "quit_app"))[0].args).toBeUndefined();
    await page.getByRole("button", { name: "Quit Kivo" }).click();
    await expect.poll(async () => (await calls(page, "quit_app")).length).toBe(2);

    await signIn(page);
    await connect(page);
    await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Settings" }).focus();
    await page.keyboard.press("Control+q");
    await expect.poll(async () => (await calls(page, "quit_app")).length).toBe(3);
    // Ctrl with another key, or Ctrl+Shift+Q, is not Quit.
    await page.keyboard.press("Control+e");
    await page.keyboard.press("Control+Shift+q");
    await page.getByRole("button", { name: "Quit Kivo" }).click();
    await expect.poll(async () => (await calls(page, "quit_app")).length).toBe(4);
    // The tray's path: the tunnel ends with the program.
    expect(await page.evaluate(() => window.__kivoDouble!.coreState())).toBe("stopped");
    await context.close();
  });
});
