// axe-core on every screen and state, in the light and the dark style: no finding of impact
// serious or critical (contrast included, which is why both styles are checked).
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { expectNoSeriousFindings } from "./axe";
import { UNVERIFIED, connect, dropWhileFailingStarts, goTo, launch, makeAccount, openApp, signIn, uniqueEmail } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

const SCHEMES = ["light", "dark"] as const;

async function open(scheme: (typeof SCHEMES)[number], opts: Parameters<typeof openApp>[1] = {}): Promise<{ page: Page; close(): Promise<void> }> {
  const { page, context } = await openApp(browser, opts, undefined, { colorScheme: scheme });
  return { page, close: () => context.close() };
}

describe.each(SCHEMES)("axe finds nothing serious (%s style)", (scheme) => {
  it("signed out: each step of signing in and registering", async () => {
    const { page, close } = await open(scheme);
    await page.getByRole("button", { name: "Continue with Google" }).waitFor();
    await expectNoSeriousFindings(page, "sign-in form");
    await page.getByRole("button", { name: "Continue with Google" }).click();
    await page.getByRole("alert").waitFor();
    await expectNoSeriousFindings(page, "Google sign-in not configured");
    await page.getByLabel("Email").fill(UNVERIFIED.email);
    await page.getByLabel("Password", { exact: true }).fill(UNVERIFIED.password);
    await page.getByRole("button", { name: "Sign in", exact: true }).last().click();
    await page.getByRole("button", { name: "Resend verification email" }).waitFor();
    await expectNoSeriousFindings(page, "unverified address");
    await page.getByRole("tab", { name: "Register" }).click();
    await expectNoSeriousFindings(page, "register form");
    await page.getByLabel("Email").fill(uniqueEmail("axe"));
    await page.getByLabel("Password", { exact: true }).fill("a-good-password");
    await page.getByRole("button", { name: "Create account" }).click();
    await page.getByRole("heading", { name: "Check your email" }).waitFor();
    await expectNoSeriousFindings(page, "Check your email");
    await close();
  });

  it("Home: helper missing, disconnected, connecting, connected, the error line", async () => {
    const { page, close } = await open(scheme, { helper: { installed: false, reachable: false, pid: null } });
    await signIn(page);
    await page.getByTestId("helper-notice").waitFor();
    await expectNoSeriousFindings(page, "Home, helper missing");
    await page.evaluate(() => {
      window.__kivoDouble!.helper = { installed: true, reachable: true, pid: 4242 };
    });
    await goTo(page, "Settings");
    await goTo(page, "Home");
    await expect.poll(() => page.getByTestId("helper-notice").count()).toBe(0);
    await expectNoSeriousFindings(page, "Home, disconnected");

    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      d.startVpnDelayMs = 3000;
      d.traffic = { up: 48_300, down: 1_734_000 };
    });
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Connecting…");
    await expectNoSeriousFindings(page, "Home, connecting");
    await expect.poll(() => page.getByTestId("status-label").textContent(), { timeout: 20_000 }).toBe("Connected");
    await page.getByTestId("traffic-graph").waitFor();
    await expectNoSeriousFindings(page, "Home, connected");

    await page.evaluate(() => {
      window.__kivoDouble!.failures.stop_vpn = "helper stop: the helper did not answer (connection refused)";
    });
    await page.getByRole("button", { name: "Disconnect" }).click();
    await page.getByTestId("error-line").waitFor();
    await expectNoSeriousFindings(page, "Home, error line");
    await close();
  });

  it("Home: reconnecting after a drop", async () => {
    const { page, close } = await open(scheme);
    await signIn(page);
    await connect(page);
    await dropWhileFailingStarts(page, "sing-box exited immediately after start (check Logs for TUN or config errors)");
    await page.getByTestId("reconnecting").waitFor();
    await expectNoSeriousFindings(page, "Home, reconnecting");
    await close();
  });

  it("Home: the kill switch's offer and its block after a drop", async () => {
    const { page, close } = await open(scheme);
    await signIn(page);
    await page.evaluate(() => localStorage.setItem("kivo.killSwitch", "true"));
    await page.reload();
    await page.evaluate(() => {
      window.__kivoDouble!.killSwitchFailure = "nft: Error: Could not process rule: Operation not permitted";
    });
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await page.getByTestId("kill-switch-offer").waitFor();
    await expectNoSeriousFindings(page, "Home, kill switch offer");

    await page.evaluate(() => {
      window.__kivoDouble!.killSwitchFailure = null;
    });
    await connect(page);
    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      d.failures.start_vpn = "sing-box exited immediately after start (check Logs for TUN or config errors)";
      d.drop();
      d.emit("vpn-dropped", { reason: null });
    });
    await page.getByTestId("blocked-notice").waitFor({ timeout: 10_000 });
    await expectNoSeriousFindings(page, "Home, blocked after a drop");
    await close();
  });

  it("Home: the plan card and a page the browser could not be given", async () => {
    const account = await makeAccount(inject("serviceUrl"), "axe", { planId: "starter", paymentCompleted: false, hasStripeCustomer: false });
    const { page, close } = await open(scheme);
    await signIn(page, account);
    await page.getByTestId("plan-card").waitFor();
    await expectNoSeriousFindings(page, "Home, plan card");
    await page.evaluate(() => {
      window.__kivoDouble!.failures.open_url = "open browser: Operation not supported";
    });
    await page.getByRole("button", { name: "Open website" }).click();
    await page.getByTestId("browser-failure").waitFor();
    await expectNoSeriousFindings(page, "Home, browser failure");
    await close();
  });

  it("Settings: as it opens, Smart with its details, Advanced, the region list, Reconnect now", async () => {
    const { page, close } = await open(scheme);
    await signIn(page);
    await goTo(page, "Settings");
    await page.getByTestId("plan-line").waitFor();
    await expectNoSeriousFindings(page, "Settings");
    await page.getByRole("button", { name: "Smart", exact: true }).click();
    await page.getByRole("button", { name: /How Smart routing works/ }).click();
    await page.getByRole("button", { name: /Advanced/ }).click();
    await page.getByTestId("helper-box").waitFor();
    await expectNoSeriousFindings(page, "Settings, Smart and Advanced open");
    await page.getByTestId("region-select").click();
    await page.getByRole("listbox").waitFor();
    await expectNoSeriousFindings(page, "Settings, region list open");
    await page.keyboard.press("Escape");

    await goTo(page, "Home");
    await connect(page);
    await goTo(page, "Settings");
    await page.getByRole("button", { name: "Selective", exact: true }).click();
    await page.getByTestId("reconnect-box").waitFor();
    await expectNoSeriousFindings(page, "Settings, reconnect to apply");
    await close();
  });

  it("Logs: lines of every level, a search, paused, the level list, the Clear dialog", async () => {
    const { page, close } = await open(scheme);
    await signIn(page);
    await connect(page);
    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      for (let i = 0; i < 30; i++) d.log("sing-box", i % 7 === 0 ? "warn" : "info", `INFO[${String(i).padStart(4, "0")}] outbound/shadowsocks[proxy]: outbound connection to 203.0.113.${i}:443`);
      d.log("sing-box", "debug", "DEBUG[0031] dns: cached example.org. IN A");
      d.log("sing-box", "error", "ERROR[0041] dns: exchange failed for example.org. IN A: context deadline exceeded");
    });
    await goTo(page, "Logs");
    await expect.poll(() => page.getByTestId("log-pane").textContent()).toContain("ERROR[0041]");
    await expectNoSeriousFindings(page, "Logs");
    await page.getByRole("searchbox", { name: "Search logs" }).fill("203.0.113");
    await page.getByTestId("match-count").waitFor();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Pause" }).click();
    await page.evaluate(() => window.__kivoDouble!.log("sing-box", "info", "INFO[0050] held back"));
    await page.getByTestId("held-back").waitFor();
    await expectNoSeriousFindings(page, "Logs, searched and paused");
    await page.getByTestId("level-select").click();
    await page.getByRole("listbox").waitFor();
    await expectNoSeriousFindings(page, "Logs, level list open");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("status").filter({ hasText: "Copied to clipboard" }).waitFor();
    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByRole("dialog").waitFor();
    await expectNoSeriousFindings(page, "Logs, Clear dialog");
    await close();
  });
});
