// Screenshots of every screen at the window's own size and at a narrow width, for looking at
// (KIVO_SCREENSHOTS=1 npx vitest run --config tests/e2e/vitest.config.ts shots).
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { UNVERIFIED, connect, dropWhileFailingStarts, goTo, launch, makeAccount, openApp, signIn } from "./harness";

const OUT = process.env.KIVO_SCREENSHOT_DIR ?? join(import.meta.dirname, "screenshots");
const SIZES = [
  { name: "wide", width: 1020, height: 720 },
  { name: "narrow", width: 560, height: 720 },
];

let browser: Browser;
beforeAll(async () => {
  mkdirSync(OUT, { recursive: true });
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

async function shot(page: Page, name: string, size: string): Promise<void> {
  await page.waitForTimeout(350);
  await page.screenshot({ path: join(OUT, `${name}-${size}.png`) });
}

describe.each(SIZES)("screens at $name", ({ name: size, width, height }) => {
  const viewport = { width, height };

  it("signed out", async () => {
    const { page, context } = await openApp(browser, {}, viewport);
    await page.getByRole("button", { name: "Continue with Google" }).waitFor();
    await shot(page, "01-sign-in", size);
    await page.getByLabel("Email").fill(UNVERIFIED.email);
    await page.getByLabel("Password", { exact: true }).fill(UNVERIFIED.password);
    await page.getByRole("button", { name: "Sign in", exact: true }).last().click();
    await page.getByRole("button", { name: "Resend verification email" }).waitFor();
    await shot(page, "02-sign-in-unverified", size);
    await page.getByRole("tab", { name: "Register" }).click();
    await page.getByLabel("Email").fill(`new-${Date.now()}-${size}@example.com`);
    await page.getByLabel("Password", { exact: true }).fill("a-good-password");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByRole("heading", { name: "Check your email" }).waitFor();
    await shot(page, "03-check-email", size);
    await context.close();
  });

  it("home", async () => {
    const { page, context } = await openApp(browser, { platform: "linux", helper: { installed: false, reachable: false, pid: null } }, viewport);
    await signIn(page);
    await shot(page, "04-home-helper-missing", size);
    await page.evaluate(() => {
      window.__kivoDouble!.helper = { installed: true, reachable: true, pid: 4242 };
    });
    await goTo(page, "Settings");
    await goTo(page, "Home");
    await expect.poll(() => page.getByTestId("helper-notice").count()).toBe(0);
    await shot(page, "05-home-disconnected", size);
    await page.evaluate(() => {
      window.__kivoDouble!.traffic = { up: 48_300, down: 1_734_000 };
    });
    await connect(page);
    await expect.poll(() => page.getByTestId("tile-traffic").textContent()).toContain("MB/s");
    await page.waitForTimeout(1200);
    await shot(page, "06-home-connected", size);
    await page.evaluate(() => {
      window.__kivoDouble!.failures.stop_vpn = "helper stop: the helper did not answer (connection refused)";
    });
    await page.getByRole("button", { name: "Disconnect" }).click();
    await page.getByTestId("error-line").waitFor();
    await shot(page, "07-home-error-line", size);
    await context.close();
  });

  it("home reconnecting after a drop", async () => {
    const { page, context } = await openApp(browser, {}, viewport);
    await signIn(page);
    await connect(page);
    await dropWhileFailingStarts(page, "sing-box exited immediately after start (check Logs for TUN or config errors)");
    await page.getByTestId("reconnect-line").filter({ hasText: "Attempt 2" }).waitFor();
    await shot(page, "07b-home-reconnecting", size);
    await context.close();
  });

  it("home with a kill switch that could not be set up", async () => {
    const { page, context } = await openApp(browser, {}, viewport);
    await signIn(page);
    // The setting is read at start; the double starts afresh with the page.
    await page.evaluate(() => localStorage.setItem("kivo.killSwitch", "true"));
    await page.reload();
    await page.evaluate(() => {
      window.__kivoDouble!.killSwitchFailure = "nft: Error: Could not process rule: Operation not permitted";
    });
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByTestId("kill-switch-offer").waitFor();
    await shot(page, "07c-home-kill-switch-refused", size);
    await context.close();
  });

  it("plan card", async () => {
    const account = await makeAccount(inject("serviceUrl"), "shot", { planId: "starter", paymentCompleted: false, hasStripeCustomer: false });
    const { page, context } = await openApp(browser, {}, viewport);
    await signIn(page, account);
    await page.getByTestId("plan-card").waitFor();
    await shot(page, "08-home-plan-card", size);
    await page.evaluate(() => {
      window.__kivoDouble!.failures.open_url = "open browser: Operation not supported";
    });
    await page.getByRole("button", { name: "Open website" }).click();
    await page.getByTestId("browser-failure").waitFor();
    await shot(page, "08b-home-browser-failure", size);
    await context.close();
  });

  it("settings", async () => {
    const { page, context } = await openApp(browser, { country: "GB" }, viewport);
    await signIn(page);
    await goTo(page, "Settings");
    await page.getByTestId("plan-line").waitFor();
    await shot(page, "09-settings", size);
    await page.getByRole("button", { name: "Smart", exact: true }).click();
    await page.getByRole("button", { name: /How Smart routing works/ }).click();
    await page.getByRole("button", { name: /Advanced/ }).click();
    await shot(page, "10-settings-smart-advanced", size);
    await page.locator(".screen").evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await shot(page, "11-settings-advanced-scrolled", size);
    await page.getByTestId("region-select").scrollIntoViewIfNeeded();
    await page.getByTestId("region-select").click();
    await shot(page, "12-settings-region-list", size);
    await context.close();
  });

  it("settings while connected with changed routing", async () => {
    const { page, context } = await openApp(browser, {}, viewport);
    await signIn(page);
    await connect(page);
    await goTo(page, "Settings");
    await page.getByRole("button", { name: "Selective", exact: true }).click();
    await page.getByTestId("reconnect-box").scrollIntoViewIfNeeded();
    await shot(page, "13-settings-reconnect", size);
    await context.close();
  });

  it("logs", async () => {
    const { page, context } = await openApp(browser, {}, viewport);
    await signIn(page);
    await connect(page);
    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      for (let i = 0; i < 40; i++) d.log("sing-box", i % 9 === 0 ? "warn" : "info", `${i % 9 === 0 ? "WARN" : "INFO"}[${String(i).padStart(4, "0")}] [${1000 + i} ${i * 7}ms] outbound/shadowsocks[proxy]: outbound connection to 203.0.113.${i}:443`);
      d.log("sing-box", "error", "ERROR[0041] dns: exchange failed for example.org. IN A: context deadline exceeded");
    });
    await goTo(page, "Logs");
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("status").waitFor();
    await shot(page, "14-logs", size);
    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await shot(page, "15-logs-clear-dialog", size);
    await context.close();
  });
});

// Home, Settings and Logs in each style the desktop may ask for (the light set is the one above).
describe.each(["light", "dark"] as const)("the %s style", (colorScheme) => {
  it("Home, Settings and Logs", async () => {
    const { page, context } = await openApp(browser, {}, { width: 1020, height: 720 }, { colorScheme });
    await signIn(page);
    await page.evaluate(() => {
      window.__kivoDouble!.traffic = { up: 48_300, down: 1_734_000 };
    });
    await connect(page);
    await expect.poll(() => page.getByTestId("tile-traffic").textContent()).toContain("MB/s");
    await shot(page, "20-home-connected", colorScheme);
    await goTo(page, "Settings");
    await page.getByTestId("plan-line").waitFor();
    await page.getByRole("button", { name: /Advanced/ }).click();
    await shot(page, "21-settings", colorScheme);
    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      for (let i = 0; i < 30; i++) d.log("sing-box", i % 9 === 0 ? "warn" : "info", `${i % 9 === 0 ? "WARN" : "INFO"}[${String(i).padStart(4, "0")}] outbound/shadowsocks[proxy]: outbound connection to 203.0.113.${i}:443`);
      d.log("sing-box", "error", "ERROR[0041] dns: exchange failed for example.org. IN A: context deadline exceeded");
    });
    await goTo(page, "Logs");
    await page.getByRole("searchbox", { name: "Search logs" }).fill("203.0.113.1");
    await page.getByTestId("match-count").waitFor();
    await shot(page, "22-logs", colorScheme);
    await context.close();
  });
});

describe("states of Home that must tell the truth", () => {
  it("name look-ups failing, and a drop with the kill switch on", async () => {
    const { page, context } = await openApp(browser, { platform: "linux" }, { width: 1020, height: 720 });
    await signIn(page);
    await page.evaluate(() => {
      localStorage.setItem("kivo.killSwitch", "true");
      localStorage.setItem("kivo.routeMode", "smart");
      localStorage.setItem("kivo.smartLocale", "cn");
    });
    await page.reload();
    await page.getByTestId("status-label").waitFor();
    await page.evaluate(() => {
      window.__kivoDouble!.dnsHealthFailures = { "223.5.5.5": "timed out" };
    });
    await connect(page);
    await page.getByTestId("line-lookups").waitFor({ timeout: 10_000 });
    await shot(page, "16-home-lookups-failing", "wide");
    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      d.failures.start_vpn = "sing-box exited immediately after start (check Logs for TUN or config errors)";
      d.drop();
      d.emit("vpn-dropped", { reason: null });
    });
    await page.getByTestId("blocked-notice").waitFor({ timeout: 10_000 });
    await shot(page, "17-home-dropped-blocking", "wide");
    await context.close();
  });

  it.each([
    { name: "small", width: 640, height: 480 },
    { name: "minimum", width: 800, height: 560 },
  ])("connected at $width×$height", async ({ name, width, height }) => {
    const { page, context } = await openApp(browser, { platform: "linux", exitIp: "203.0.113.254" }, { width, height });
    await signIn(page);
    await connect(page);
    await expect.poll(() => page.getByTestId("tile-exit-ip").textContent()).toBe("Exit IP203.0.113.254");
    await page.getByText("DNS through the tunnel").waitFor({ timeout: 10_000 });
    await shot(page, "18-home-connected", name);
    await context.close();
  });
});
