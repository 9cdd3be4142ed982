// Choosing a region, connecting, the live tiles, disconnecting, a 402 and the reconnect prompt.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";
import { apiCalls, calls, connect, dev, goTo, launch, logText, makeAccount, openApp, signIn } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

describe("connecting", () => {
  it("connects to the chosen region, shows the live figures, and disconnects", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    // Not connected: nothing live is shown.
    expect(await page.getByTestId("tile-traffic").textContent()).toBe("Traffic—");
    expect(await page.getByTestId("rate-up").textContent()).toContain("0B/s");
    expect(await page.getByTestId("row-server").textContent()).toBe("—");
    expect(await page.getByTestId("row-protocol").textContent()).toBe("Shadowsocks");

    await goTo(page, "Settings");
    await page.getByTestId("region-select").click();
    await page.getByRole("option", { name: "Germany (de)" }).click();
    expect(await page.getByRole("listbox").count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem("kivo.region"))).toBe("de");
    await goTo(page, "Home");
    expect(await page.getByTestId("row-region").textContent()).toBe("Germany (de)");

    await connect(page);
    const start = await calls(page, "start_vpn");
    expect(start).toHaveLength(1);
    const config = JSON.parse(String(start[0].args?.configJson));
    expect(config.outbounds[1]).toMatchObject({ type: "shadowsocks", server: "127.0.0.1", method: "2022-blake3-aes-128-gcm" });
    expect(config.route.final).toBe("proxy");
    expect(config.experimental.clash_api.secret).toMatch(/^[0-9a-f]{32}$/);
    // The provisioning answer (202) was waited out.
    expect((await apiCalls(page, "/api/vpn/config")).map((c) => c.status)).toEqual([202, 200]);

    expect(await page.getByTestId("row-server").textContent()).toBe("127.0.0.1");
    expect(await page.getByTestId("row-protocol").textContent()).toBe("Shadowsocks · 2022-blake3-aes-128-gcm");
    expect(await page.getByTestId("row-routing").textContent()).toBe("Global");
    await expect.poll(() => page.getByTestId("tile-exit-ip").textContent()).toBe("Exit IP203.0.113.7");
    expect(await page.getByTestId("network-card").isVisible()).toBe(true);
    await expect.poll(() => page.getByText("System DNS overridden").count()).toBe(1);
    await expect.poll(() => page.getByText("DNS through the tunnel").count()).toBe(1);
    // The card follows what the backend finds: a DNS the helper could not set is said, with why,
    // and so is a check that the network's resolver answered.
    await page.evaluate(() => {
      window.__kivoDouble!.dns = { state: "failed", reason: "SetLinkDNS: Access denied" };
      window.__kivoDouble!.dnsCheck = { through_tunnel: false, reason: "answered by the network's own resolver" };
    });
    await expect.poll(() => page.getByTestId("network-card").textContent(), { timeout: 8000 }).toContain(
      "System DNS not overriddenSetLinkDNS: Access deniedDNS not through the tunnelanswered by the network's own resolver",
    );
    await page.evaluate(() => {
      window.__kivoDouble!.dns = null;
      window.__kivoDouble!.dnsCheck = null;
    });
    await expect.poll(() => page.getByText("System DNS overridden").count(), { timeout: 8000 }).toBe(1);
    await expect.poll(() => page.getByText("DNS through the tunnel").count(), { timeout: 8000 }).toBe(1);
    await expect.poll(() => page.getByTestId("tile-duration").textContent()).toMatch(/^DurationConnected for [1-9]\d*s$/);

    // The tiles follow the traffic answers.
    await page.evaluate(() => {
      window.__kivoDouble!.traffic = { up: 2048, down: 1536 * 1024 };
    });
    await expect.poll(() => page.getByTestId("tile-traffic").textContent(), { timeout: 8000 }).toBe("Traffic↓ 1.5MB/s · ↑ 2.0KB/s");
    expect(await page.getByTestId("rate-up").textContent()).toContain("2.0KB/s");
    expect(await page.getByTestId("rate-down").textContent()).toContain("1.5MB/s");

    // The traffic card draws the readings of the last minute, with the session's totals once sing-box gives them.
    expect(await page.getByTestId("traffic-totals").textContent()).toBe("This session: —");
    await page.evaluate(() => {
      window.__kivoDouble!.traffic = { up: 2048, down: 1536 * 1024, upTotal: 3 * 1024 * 1024, downTotal: 250 * 1024 * 1024 };
    });
    await expect.poll(() => page.getByTestId("traffic-totals").textContent(), { timeout: 8000 }).toBe("This session: ↓ 250MB · ↑ 3.0MB");
    expect(await page.getByTestId("traffic-down").textContent()).toBe("↓ 1.5MB/s");
    expect(await page.getByTestId("graph-scale").textContent()).toBe("2.0MB/s");
    const downPath = await page.getByTestId("graph-down").getAttribute("d");
    // Two or more readings at 1.5 MB/s against a 2 MB/s scale: the line runs at a quarter of the height from the top.
    expect(downPath).toMatch(/L[\d.]+,16 L[\d.]+,16/);
    const session = JSON.parse((await page.evaluate(() => localStorage.getItem("kivo.vpnSession")))!);
    expect(session).toMatchObject({ region: "de", regionName: "Germany", serverIp: "127.0.0.1", protocol: "shadowsocks", routeMode: "global", smartLocaleId: "de", smartLocaleLabel: "Germany", smartLocalePreference: "auto" });

    // The region cannot change while connected.
    await goTo(page, "Settings");
    expect(await page.getByTestId("region-select").isDisabled()).toBe(true);

    await goTo(page, "Home");
    await page.getByRole("button", { name: "Disconnect" }).click();
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Not connected");
    expect(await page.getByTestId("tile-traffic").textContent()).toBe("Traffic—");
    expect(await page.getByTestId("traffic-card").count()).toBe(0);
    expect(await page.getByTestId("rate-down").textContent()).toContain("0B/s");
    expect(await page.evaluate(() => localStorage.getItem("kivo.vpnSession"))).toBeNull();
    await goTo(page, "Logs");
    await expect.poll(() => logText(page)).toMatch(/\[app\/info\] Disconnected/);
    // A stop the user asked for is no warning.
    expect(await logText(page)).toMatch(/\[app\/info\] VPN stopped/);
    expect(await logText(page)).not.toMatch(/tunnel ended/);
    expect(await logText(page)).toMatch(/\[app\/info\] Connected to de/);
    await context.close();
  });

  it("on 402 shows the plan card and fetches the profile again", async () => {
    const serviceUrl = inject("serviceUrl");
    const account = await makeAccount(serviceUrl, "lapsed");
    const { page, context } = await openApp(browser);
    await signIn(page, account);
    expect(await page.getByTestId("plan-card").count()).toBe(0);
    const meBefore = (await apiCalls(page, "/api/auth/me")).length;

    // The plan lapses on the service while the window shows a paid account.
    await dev(serviceUrl, "/dev/plan", { email: account.email, paymentCompleted: false });
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await expect.poll(() => page.getByTestId("error-line").textContent()).toBe("An active plan is required.");
    expect(await page.getByTestId("status-label").textContent()).toBe("Not connected");
    expect((await apiCalls(page, "/api/auth/me")).length).toBe(meBefore + 1);
    await page.getByTestId("plan-card").waitFor();
    expect(await page.getByText("Your plan has expired.").count()).toBe(1);
    expect(await page.getByRole("button", { name: "Manage billing" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Connect", exact: true }).isDisabled()).toBe(true);
    expect(await calls(page, "start_vpn")).toEqual([]);
    await context.close();
  });

  it("asks for a reconnect when the routing changes while connected, and reconnects", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await connect(page);
    await goTo(page, "Settings");
    expect(await page.getByTestId("reconnect-box").count()).toBe(0);

    await page.getByRole("button", { name: "Smart", exact: true }).click();
    await page.getByText("Routing changed. Reconnect to apply.").waitFor();
    // Changing it back takes the prompt away.
    await page.getByRole("button", { name: "Global", exact: true }).click();
    expect(await page.getByTestId("reconnect-box").count()).toBe(0);
    await page.getByRole("button", { name: "Smart", exact: true }).click();
    await page.getByTestId("reconnect-box").waitFor();
    // The session's mode still shows until the reconnect.
    await goTo(page, "Home");
    expect(await page.getByTestId("row-routing").textContent()).toBe("Global");
    await goTo(page, "Settings");

    await page.getByRole("button", { name: "Reconnect now" }).click();
    await expect.poll(async () => (await calls(page, "start_vpn")).length, { timeout: 20_000 }).toBe(2);
    await expect.poll(() => page.getByTestId("reconnect-box").count()).toBe(0);
    const sequence = (await calls(page)).map((c) => c.cmd).filter((c) => c === "start_vpn" || c === "stop_vpn");
    expect(sequence).toEqual(["start_vpn", "stop_vpn", "start_vpn"]);
    const second = JSON.parse(String((await calls(page, "start_vpn"))[1].args?.configJson));
    expect(second.dns.rules.length).toBeGreaterThan(0);
    await goTo(page, "Home");
    expect(await page.getByTestId("status-label").textContent()).toBe("Connected");
    // Country DE with Smart locale "auto" resolves to the Germany profile.
    expect(await page.getByTestId("row-routing").textContent()).toBe("Smart · Germany");
    expect(await page.getByTestId("routing-note").textContent()).toBe("Auto → Germany · .de sites use direct. Other traffic uses the VPN.");
    // The stop of a reconnect the user asked for is no warning.
    await goTo(page, "Logs");
    await expect.poll(() => logText(page)).toMatch(/\[app\/info\] VPN stopped/);
    expect(await logText(page)).not.toMatch(/tunnel ended/);
    await context.close();
  });

  it("keeps a routing choice made during a connect, and asks for a reconnect once connected", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await page.evaluate(() => {
      window.__kivoDouble!.startVpnDelayMs = 2000;
    });
    await page.getByRole("button", { name: "Connect", exact: true }).click();
    await expect.poll(() => calls(page, "start_vpn").then((c) => c.length)).toBe(1);
    await goTo(page, "Settings");
    await page.getByRole("button", { name: "Smart", exact: true }).click();
    await goTo(page, "Home");
    await expect.poll(() => page.getByTestId("status-label").textContent(), { timeout: 20_000 }).toBe("Connected");
    // The session runs as it was started; the choice stays, stored, and asks for a reconnect.
    expect(await page.getByTestId("row-routing").textContent()).toBe("Global");
    expect(await page.evaluate(() => localStorage.getItem("kivo.routeMode"))).toBe("smart");
    await goTo(page, "Settings");
    await page.getByTestId("reconnect-box").waitFor();
    // And it is what a restart of the interface starts with.
    await page.reload();
    await goTo(page, "Settings");
    expect(await page.getByRole("button", { name: "Smart", exact: true }).getAttribute("aria-pressed")).toBe("true");
    await context.close();
  });

  it("keeps the connection when the stop fails, and says why", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await connect(page);
    await page.evaluate(() => {
      window.__kivoDouble!.failures.stop_vpn = "helper stop: connection refused";
    });
    await page.getByRole("button", { name: "Disconnect" }).click();
    await expect.poll(() => page.getByTestId("error-line").textContent()).toBe("helper stop: connection refused");
    expect(await page.getByTestId("status-label").textContent()).toBe("Connected");
    expect(await page.evaluate(() => localStorage.getItem("kivo.vpnSession"))).not.toBeNull();
    await context.close();
  });
});
