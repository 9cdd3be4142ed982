// The service session over time: an expiring access token, a refresh that fails, restarts of the
// interface with a stored sign-in while the core runs, and a credential store that refuses.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { DEMO, apiCalls, calls, connect, dev, goTo, launch, openApp, signIn } from "./harness";
import { SHORT_TOKEN_TTL_SECONDS } from "./setup";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

/** Waits until the service turns the page's access token away as expired: the service keeps the
 * time that counts here, so it is asked rather than the page's clock run on. */
async function afterExpiry(page: Page, serviceUrl: string): Promise<void> {
  const token = await page.evaluate(() => window.__kivoDouble!.credentials()["kivo.accessToken"]);
  const answer = async () => {
    const res = await fetch(serviceUrl + "/api/auth/me", { headers: { Authorization: `Bearer ${token}` } });
    return { status: res.status, body: await res.json() };
  };
  await expect
    .poll(answer, { timeout: SHORT_TOKEN_TTL_SECONDS * 1000 + 10_000, interval: 250 })
    .toEqual({ status: 401, body: { error: { description: "Token expired." } } });
}

describe("service session", () => {
  it("refreshes an access token that expired mid-session once and repeats the request", async () => {
    const shortUrl = inject("shortServiceUrl");
    const { page, context } = await openApp(browser, { apiOrigin: shortUrl });
    await signIn(page);
    const tokenBefore = await page.evaluate(() => window.__kivoDouble!.credentials()["kivo.accessToken"]);
    const meBefore = (await apiCalls(page, "/api/auth/me")).length;
    await afterExpiry(page, shortUrl);

    await goTo(page, "Settings");
    await expect.poll(async () => (await apiCalls(page, "/api/auth/me")).slice(meBefore).map((c) => c.status)).toEqual([401, 200]);
    expect((await apiCalls(page, "/api/auth/refresh")).map((c) => c.status)).toEqual([200]);
    // The repeated request carries the new token, which is stored.
    const [expired, repeated] = (await apiCalls(page, "/api/auth/me")).slice(meBefore);
    const bearer = (c: { args?: Record<string, unknown> }) => (c.args?.headers as Record<string, string>).Authorization;
    expect(bearer(repeated)).not.toBe(bearer(expired));
    const tokenAfter = await page.evaluate(() => window.__kivoDouble!.credentials()["kivo.accessToken"]);
    expect(tokenAfter).not.toBe(tokenBefore);
    expect(bearer(repeated)).toBe(`Bearer ${tokenAfter}`);
    await expect.poll(() => page.getByTestId("plan-line").textContent()).toMatch(/^Pro · /);
    expect(await page.getByTestId("account-email").textContent()).toBe(DEMO.email);
    await context.close();
  });

  it("returns to the sign-in form and stops the tunnel when the refresh fails", async () => {
    const shortUrl = inject("shortServiceUrl");
    const { page, context } = await openApp(browser, { apiOrigin: shortUrl });
    await signIn(page);
    await connect(page);
    await dev(shortUrl, "/dev/revoke-sessions", { email: DEMO.email });
    await afterExpiry(page, shortUrl);

    await goTo(page, "Settings");
    await page.getByRole("button", { name: "Sign in", exact: true }).last().waitFor();
    expect((await apiCalls(page, "/api/auth/refresh")).at(-1)?.status).toBe(401);
    await expect.poll(() => page.evaluate(() => window.__kivoDouble!.coreState())).toBe("stopped");
    expect((await calls(page, "stop_vpn")).length).toBeGreaterThanOrEqual(1);
    const creds = await page.evaluate(() => window.__kivoDouble!.credentials());
    expect(creds["kivo.accessToken"]).toBeUndefined();
    expect(creds["kivo.refreshToken"]).toBeUndefined();
    expect(await page.evaluate(() => [localStorage.getItem("kivo.email"), localStorage.getItem("kivo.vpnSession")])).toEqual([null, null]);
    // The device credentials outlive the sign-in.
    expect(creds["kivo.deviceSecret"]).toBeTruthy();
    await context.close();
  });

  it("after a restart with a stored sign-in and a running core shows the connection with its first connect time", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await connect(page);
    // The connection began 1 h 2 min 5 s ago, as far as the stored record says.
    await page.evaluate(() => {
      const s = JSON.parse(localStorage.getItem("kivo.vpnSession")!);
      s.connectedAt = Date.now() - 3725_000;
      localStorage.setItem("kivo.vpnSession", JSON.stringify(s));
    });
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("kivo.vpnSession")!).connectedAt as number);

    await page.reload();
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Connected");
    await expect.poll(() => page.getByTestId("tile-duration").textContent()).toMatch(/^DurationConnected for 1h 2m \d+s$/);
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem("kivo.vpnSession")!).connectedAt)).toBe(stored);
    expect(await page.getByTestId("row-server").textContent()).toBe("127.0.0.1");
    expect(await calls(page, "start_vpn")).toEqual([]);
    expect(await calls(page, "stop_vpn")).toEqual([]);
    await expect.poll(() => page.getByTestId("tile-exit-ip").textContent()).toBe("Exit IP203.0.113.7");
    await context.close();
  });

  it("after a restart with a running core but no stored sign-in stops the core and shows the sign-in form", async () => {
    const { page, context } = await openApp(browser);
    await page.evaluate(() => localStorage.setItem("kivoTestBackend", JSON.stringify({ core: "running" })));
    await page.reload();
    await page.getByRole("button", { name: "Sign in", exact: true }).last().waitFor();
    await expect.poll(async () => (await calls(page, "stop_vpn")).length).toBe(1);
    expect(await page.evaluate(() => window.__kivoDouble!.coreState())).toBe("stopped");
    await context.close();
  });

  it("signs out: the tunnel stops, the sign-in form returns, the device stays registered", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await connect(page);
    await goTo(page, "Settings");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in", exact: true }).last().waitFor();
    expect(await page.evaluate(() => window.__kivoDouble!.coreState())).toBe("stopped");
    expect((await apiCalls(page, "/api/auth/logout")).map((c) => c.status)).toEqual([204]);
    const deviceCalls = (await apiCalls(page, "/api/devices")).length;

    // Signing in again reuses the stored device and opens on Home.
    await signIn(page);
    expect((await apiCalls(page, "/api/devices")).length).toBe(deviceCalls);
    expect(await page.getByTestId("status-label").textContent()).toBe("Not connected");
    await context.close();
  });

  it("says so when the credential store refuses to keep the sign-in or to remove it", async () => {
    const { page, context } = await openApp(browser);
    const refusal = "credential store: the keyring is locked";
    // Signed in and out once, so that the device is stored already and the next sign-in stores only itself.
    await signIn(page);
    await goTo(page, "Settings");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in", exact: true }).last().waitFor();
    await page.evaluate((r) => {
      window.__kivoDouble!.failures.credential_set = r;
    }, refusal);
    await signIn(page);
    // The sign-in stands for this run, and the window says it will not be remembered.
    await expect.poll(() => page.getByTestId("error-line").textContent()).toBe(
      `The sign-in could not be stored, so it will not be remembered: ${refusal}`,
    );
    expect(await page.getByTestId("status-label").textContent()).toBe("Not connected");

    await page.evaluate((r) => {
      delete window.__kivoDouble!.failures.credential_set;
      window.__kivoDouble!.failures.credential_delete = r;
    }, refusal);
    await goTo(page, "Settings");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in", exact: true }).last().waitFor();
    expect(await page.getByRole("alert").textContent()).toBe(`The stored sign-in could not be removed: ${refusal}`);
    await context.close();
  });
});
