// Settings and the helper: notices per platform, installation, routing texts, the advanced
// section, startup and reconnect, and where the drop-down lists open.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { RECONNECT_LONGEST_PAUSE_MS } from "../../src/controller/reconnect";
import { calls, connect, dropWhileFailingStarts, goTo, launch, openApp, signIn } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const connectButton = (page: Page) => page.getByRole("button", { name: "Connect", exact: true });
const openAdvanced = (page: Page) => page.getByRole("button", { name: /Advanced/ }).click();

describe("the helper on each platform", () => {
  it("on Linux without a running helper: the notice, then installing from Settings", async () => {
    const { page, context } = await openApp(browser, { platform: "linux", helper: { installed: false, reachable: false, pid: null } });
    await signIn(page);
    const notice = page.getByTestId("helper-notice");
    expect((await notice.textContent())?.replace(/\s+/g, " ")).toBe(
      "VPN helper is not running. Install the Kivo package, or install in Settings / run make install-helper.",
    );
    expect(await connectButton(page).isDisabled()).toBe(true);

    await notice.getByRole("button", { name: "install in Settings" }).click();
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await openAdvanced(page);
    const box = page.getByTestId("helper-box");
    expect(await box.getByText("Package installs enable this automatically. For unpackaged/dev builds, install once so Connect does not need sudo every time.").count()).toBe(1);
    expect(await page.getByTestId("helper-status").textContent()).toBe("Not installed");
    expect(await box.getByText("make install-helper").count()).toBe(1);
    await box.getByRole("button", { name: "Install VPN helper" }).click();
    await expect.poll(() => page.getByTestId("helper-status").textContent()).toBe("Installed (running)");
    expect(await box.getByRole("button", { name: "Install VPN helper" }).count()).toBe(0);
    expect(await calls(page, "vpn_helper_install")).toHaveLength(1);

    await goTo(page, "Home");
    expect(await page.getByTestId("helper-notice").count()).toBe(0);
    expect(await connectButton(page).isDisabled()).toBe(false);
    await context.close();
  });

  it("on macOS: its own notice and helper texts, and an installed but unreachable helper", async () => {
    const { page, context } = await openApp(browser, { platform: "macos", helper: { installed: true, reachable: false, pid: null } });
    await signIn(page);
    expect((await page.getByTestId("helper-notice").textContent())?.replace(/\s+/g, " ")).toBe(
      "VPN helper is required on macOS. Install in Settings or run make install-helper.",
    );
    await page.getByRole("button", { name: "Install in Settings" }).click();
    await openAdvanced(page);
    expect(await page.getByText("Required once so Connect does not ask for your password every time.").count()).toBe(1);
    expect(await page.getByTestId("helper-status").textContent()).toBe("Installed (unreachable)");
    // Opening Settings asked the helper again.
    expect((await calls(page, "vpn_helper_status")).length).toBeGreaterThanOrEqual(2);
    await context.close();
  });

  it("with an unknown platform: no helper is needed, no notice, no helper box", async () => {
    const { page, context } = await openApp(browser, { platform: "linux" });
    // Runs after the double's own script, before the interface asks.
    await page.addInitScript(() => {
      window.__kivoDouble!.failures.get_platform = "no platform";
    });
    await page.reload();
    await signIn(page);
    expect(await page.getByTestId("helper-notice").count()).toBe(0);
    expect(await connectButton(page).isDisabled()).toBe(false);
    await goTo(page, "Settings");
    await openAdvanced(page);
    expect(await page.getByTestId("helper-box").count()).toBe(0);
    await context.close();
  });
});

describe("settings", () => {
  it("routing texts, the Smart locale list and its details, advanced options", async () => {
    const { page, context } = await openApp(browser, { country: "GB" });
    await signIn(page);
    await goTo(page, "Settings");
    expect(await page.getByTestId("routing-description").textContent()).toBe("All traffic uses the VPN (except LAN and the VPN server).");
    await page.getByRole("button", { name: "Selective", exact: true }).click();
    expect(await page.getByTestId("routing-description").textContent()).toBe("Only AI and developer sites use the VPN. Everything else stays direct.");
    expect(await page.evaluate(() => localStorage.getItem("kivo.routeMode"))).toBe("selective");

    await page.getByRole("button", { name: "Smart", exact: true }).click();
    // Auto with GB detected for this user.
    await expect
      .poll(() => page.getByTestId("routing-description").textContent())
      .toBe("Auto → United Kingdom · .uk / .gb sites use direct. Other traffic uses the VPN.");
    await page.getByRole("button", { name: /How Smart routing works/ }).click();
    expect(await page.locator(".details li").allTextContents()).toEqual([
      ".uk / .gb sites stay direct.",
      "Google always uses the VPN.",
      "LinkedIn always uses the VPN.",
    ]);
    expect(await page.getByRole("button", { name: /How Smart routing works/ }).textContent()).toBe("▾ How Smart routing works");

    await page.getByTestId("locale-select").click();
    const options = page.getByRole("option");
    expect(await options.count()).toBe(55);
    expect(await options.first().textContent()).toBe("Auto");
    await page.getByRole("option", { name: "China" }).click();
    expect(await page.evaluate(() => localStorage.getItem("kivo.smartLocale"))).toBe("cn");
    expect(await page.getByTestId("routing-description").textContent()).toBe(".cn sites use direct. Other traffic uses the VPN.");
    expect(await page.locator(".details li").allTextContents()).toEqual([
      ".cn sites stay direct.",
      "CN sites and China IP ranges stay direct. Apple services stay direct.",
      "Google always uses the VPN.",
    ]);

    // Advanced: closed whenever Settings opens.
    await openAdvanced(page);
    expect(await page.getByRole("button", { name: /Advanced/ }).textContent()).toBe("▾ Advanced");
    await page.getByRole("button", { name: "Debug", exact: true }).click();
    expect(await page.evaluate(() => localStorage.getItem("kivo.logLevel"))).toBe("debug");
    expect(await page.getByText("Applies the next time you connect.").count()).toBe(1);
    const crash = page.getByRole("switch", { name: "Send crash reports" });
    expect(await crash.isDisabled()).toBe(true);
    expect(await crash.getAttribute("aria-checked")).toBe("false");
    expect(await page.getByText("Not configured (set VITE_CRASH_REPORT_URL).").count()).toBe(1);
    await page.getByRole("button", { name: "View logs" }).click();
    await page.getByRole("heading", { name: "Logs" }).waitFor();
    await goTo(page, "Settings");
    expect(await page.getByRole("button", { name: /Advanced/ }).textContent()).toBe("▸ Advanced");
    expect(await page.getByRole("button", { name: "Debug", exact: true }).count()).toBe(0);
    await context.close();
  });
});

describe("startup and reconnect", () => {
  it("the switches show and store their settings, Start at login through the backend", async () => {
    const { page, context } = await openApp(browser, { platform: "linux" });
    await signIn(page);
    await goTo(page, "Settings");
    const login = page.getByRole("switch", { name: "Start at login" });
    const onStart = page.getByRole("switch", { name: "Connect on start" });
    const reconnect = page.getByRole("switch", { name: "Reconnect after a drop" });
    expect([await login.getAttribute("aria-checked"), await onStart.getAttribute("aria-checked"), await reconnect.getAttribute("aria-checked")]).toEqual([
      "false",
      "false",
      "true",
    ]);

    await login.click();
    await expect.poll(() => login.getAttribute("aria-checked")).toBe("true");
    expect((await calls(page, "set_start_at_login")).map((c) => c.args)).toEqual([{ enabled: true }]);
    await onStart.click();
    await reconnect.click();
    expect(await page.evaluate(() => [localStorage.getItem("kivo.connectOnStart"), localStorage.getItem("kivo.reconnectOnDrop")])).toEqual(["true", "false"]);

    // A start reads them back: the entry from the backend, the others from storage.
    await page.reload();
    await page.getByTestId("status-label").waitFor();
    await goTo(page, "Settings");
    await expect.poll(() => login.getAttribute("aria-checked")).toBe("true");
    expect([await onStart.getAttribute("aria-checked"), await reconnect.getAttribute("aria-checked")]).toEqual(["true", "false"]);

    // A failure of the backend is shown, and the switch shows what is there.
    await page.evaluate(() => {
      window.__kivoDouble!.failures.set_start_at_login = "write /home/u/.config/autostart/dev.kivo.desktop.desktop: Permission denied";
    });
    await login.click();
    await expect.poll(() => page.getByTestId("error-line").textContent()).toContain("Permission denied");
    expect(await login.getAttribute("aria-checked")).toBe("true");
    await context.close();
  });

  it("Start at login is offered only on Linux", async () => {
    const { page, context } = await openApp(browser, { platform: "macos" });
    await signIn(page);
    await goTo(page, "Settings");
    await page.getByRole("switch", { name: "Connect on start" }).waitFor();
    expect(await page.getByRole("switch", { name: "Start at login" }).count()).toBe(0);
    await context.close();
  });

  it("after a drop Home shows Reconnecting… with the attempt, and Disconnect stops the tries", async () => {
    const { page, context } = await openApp(browser, { platform: "linux" });
    // The page's clock is the test's, so that the time after the Disconnect can be run through
    // rather than waited for.
    await page.clock.install();
    await page.reload();
    await signIn(page);
    await connect(page);
    await dropWhileFailingStarts(page, "sing-box exited immediately after start (check Logs for TUN or config errors)");
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Reconnecting…");
    expect(await page.getByTestId("reconnect-line").textContent()).toMatch(/^Attempt 1 · next try at \d\d:\d\d:\d\d$/);
    // The first try fails; the second waits 2 s.
    await expect.poll(() => page.getByTestId("reconnect-line").textContent(), { timeout: 5000 }).toMatch(/^Attempt 2 · next try at /);
    expect(await page.getByTestId("error-line").textContent()).toContain("sing-box exited immediately");

    await page.getByRole("button", { name: "Disconnect" }).click();
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Not connected");
    const tries = (await calls(page, "start_vpn")).length;
    // Past the longest pause there can be between tries: a try still armed has run by now, and
    // would have shown itself at once as Reconnecting….
    await page.clock.runFor(RECONNECT_LONGEST_PAUSE_MS + 5000);
    expect(await page.getByTestId("status-label").textContent()).toBe("Not connected");
    expect((await calls(page, "start_vpn")).length).toBe(tries);
    await context.close();
  });
});

describe("drop-down lists", () => {
  const box = async (page: Page, selector: string) => (await page.locator(selector).boundingBox())!;

  it("open below the button, as wide as it, 4 px away and at most 288 px high", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await goTo(page, "Settings");
    await page.getByTestId("region-select").click();
    const button = await box(page, '[data-testid="region-select"]');
    const list = await box(page, '[role="listbox"]');
    expect(await page.getByRole("listbox").getAttribute("data-placement")).toBe("below");
    expect(Math.round(list.y - (button.y + button.height))).toBe(4);
    expect(Math.round(list.x)).toBe(Math.round(button.x));
    expect(Math.round(list.width)).toBe(Math.round(button.width));
    expect(list.height).toBeLessThanOrEqual(288);
    // The keyboard works too: the chosen item has the focus, arrows move, Enter chooses.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    expect(await page.getByRole("listbox").count()).toBe(0);
    expect(await page.getByTestId("region-select").textContent()).toBe("Canada (ca)");
    await page.getByTestId("region-select").click();
    // A click elsewhere closes it.
    await page.getByRole("heading", { name: "Settings" }).click();
    expect(await page.getByRole("listbox").count()).toBe(0);
    await context.close();
  });

  it("flips above when little room is left below, and follows resizing and scrolling", async () => {
    const { page, context } = await openApp(browser, {}, { width: 700, height: 560 });
    await signIn(page);
    await goTo(page, "Settings");
    // One column at this width: the region section sits low; scroll it near the window's bottom.
    const button = page.getByTestId("region-select");
    await button.evaluate((el) => {
      const screen = el.closest(".screen")!;
      const r = el.getBoundingClientRect();
      screen.scrollTop += r.bottom - (window.innerHeight - 100);
    });
    const before = (await button.boundingBox())!;
    expect(560 - (before.y + before.height)).toBeLessThan(160);
    await button.click();
    const list = page.getByRole("listbox");
    expect(await list.getAttribute("data-placement")).toBe("above");
    const above = (await list.boundingBox())!;
    expect(Math.round(before.y - (above.y + above.height))).toBe(4);
    expect(above.height).toBeGreaterThanOrEqual(120);

    // Taller window: room below again, and the list moves with it.
    await page.setViewportSize({ width: 700, height: 900 });
    await expect.poll(() => list.getAttribute("data-placement")).toBe("below");
    // Scrolling the column moves the button; the list follows.
    await page.locator(".screen").evaluate((el) => {
      el.scrollTop = Math.max(0, el.scrollTop - 60);
    });
    await expect
      .poll(async () => {
        const b = (await button.boundingBox())!;
        const l = (await list.boundingBox())!;
        return Math.round(l.y - (b.y + b.height));
      })
      .toBe(4);
    await context.close();
  });

  it("do not open while disabled", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Connected");
    await goTo(page, "Settings");
    await page.getByTestId("region-select").click({ force: true });
    expect(await page.getByRole("listbox").count()).toBe(0);
    await context.close();
  });
});

describe("the kill switch", () => {
  const killSwitch = (page: Page) => page.getByRole("switch", { name: "Block traffic when the VPN is down unexpectedly" });
  const allowLan = (page: Page) => page.getByRole("switch", { name: "Allow local network" });

  it("on Linux: off by default, stored, passed at connect, and a drop blocks until the user lifts it", async () => {
    const { page, context } = await openApp(browser, { platform: "linux" });
    await signIn(page);
    await goTo(page, "Settings");
    await openAdvanced(page);
    expect(await killSwitch(page).getAttribute("aria-checked")).toBe("false");
    expect(await allowLan(page).count()).toBe(0);
    await killSwitch(page).click();
    await allowLan(page).click();
    expect(await allowLan(page).getAttribute("aria-checked")).toBe("true");
    expect(await page.evaluate(() => [localStorage.getItem("kivo.killSwitch"), localStorage.getItem("kivo.killSwitchAllowLan")])).toEqual([
      "true",
      "true",
    ]);

    await goTo(page, "Home");
    await connect(page);
    expect((await calls(page, "start_vpn"))[0].args?.killSwitch).toEqual({ allowLan: true });
    await expect.poll(() => page.getByTestId("network-card").textContent(), { timeout: 8000 }).toContain(
      "Traffic is blocked if the VPN goes down unexpectedly.",
    );

    await page.evaluate(() => window.__kivoDouble!.drop());
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Not connected");
    const notice = page.getByTestId("blocked-notice");
    await expect.poll(() => notice.textContent(), { timeout: 8000 }).toContain("Traffic blocked while the VPN is down");
    await notice.getByRole("button", { name: "Allow traffic without the VPN" }).click();
    await expect.poll(() => page.getByTestId("blocked-notice").count(), { timeout: 8000 }).toBe(0);
    expect(await calls(page, "stop_vpn")).toHaveLength(1);
    await context.close();
  });

  it("that cannot be set up fails closed: the reason, one connect without it on the user's word, and tries after a drop stay closed", async () => {
    const refusal = "Kill switch could not be set up: cannot resolve the VPN server vpn.example; not connected";
    const { page, context } = await openApp(browser, { platform: "linux" });
    await signIn(page);
    await goTo(page, "Settings");
    await openAdvanced(page);
    await killSwitch(page).click();
    await goTo(page, "Home");
    await page.evaluate(() => {
      window.__kivoDouble!.killSwitchFailure = "cannot resolve the VPN server vpn.example";
    });
    await connectButton(page).click();
    await expect.poll(() => page.getByTestId("error-line").textContent()).toBe(refusal);
    expect(await page.getByTestId("status-label").textContent()).toBe("Not connected");
    const offer = page.getByTestId("kill-switch-offer");
    expect(await offer.textContent()).toBe(
      "The kill switch could not be set up.You can connect without it this time. The setting stays on for later connects.Connect without kill switchChange in Settings",
    );

    // The way to the setting opens at it.
    await offer.getByRole("button", { name: "Change in Settings" }).click();
    await killSwitch(page).waitFor();
    expect(await killSwitch(page).evaluate((el) => el === document.activeElement)).toBe(true);
    await goTo(page, "Home");

    await offer.getByRole("button", { name: "Connect without kill switch" }).click();
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Connected");
    expect(await offer.count()).toBe(0);
    expect((await calls(page, "start_vpn")).map((c) => c.args?.killSwitch ?? null)).toEqual([{ allowLan: false }, null]);
    expect(await page.evaluate(() => localStorage.getItem("kivo.killSwitch"))).toBe("true");
    await expect.poll(() => page.getByTestId("network-card").textContent(), { timeout: 8000 }).toContain("Kill switch off for this connection.");

    // After a drop every try asks for the switch again and fails closed with the same words.
    await page.evaluate(() => {
      window.__kivoDouble!.drop();
      window.__kivoDouble!.emit("vpn-dropped", { reason: null });
    });
    await page.getByTestId("reconnect-line").filter({ hasText: "Attempt 2" }).waitFor();
    expect(await page.getByTestId("error-line").textContent()).toBe(refusal);
    await offer.waitFor();
    const tries = (await calls(page, "start_vpn")).slice(2).map((c) => c.args?.killSwitch);
    expect(tries.length).toBeGreaterThan(0);
    expect(tries.every((k) => JSON.stringify(k) === JSON.stringify({ allowLan: false }))).toBe(true);
    expect(await page.evaluate(() => window.__kivoDouble!.coreState())).toBe("stopped");
    await page.getByRole("button", { name: "Disconnect" }).click();
    await expect.poll(() => page.getByTestId("reconnecting").count()).toBe(0);
    expect(await offer.count()).toBe(0);
    await context.close();
  });

  it("is not offered where the platform is not Linux", async () => {
    const { page, context } = await openApp(browser, { platform: "macos" });
    await signIn(page);
    await goTo(page, "Settings");
    await openAdvanced(page);
    await page.getByRole("button", { name: "View logs" }).waitFor();
    expect(await page.getByTestId("kill-switch-setting").count()).toBe(0);
    await goTo(page, "Home");
    await connect(page);
    expect((await calls(page, "start_vpn"))[0].args).not.toHaveProperty("killSwitch");
    await context.close();
  });
});
