// Kivo with the keyboard alone: the whole story from signing in to signing out, the sign-in's
// other steps, the notices' actions, and the Tab order of each screen. At every step the test
// checks which control has the focus and that its ring shows.
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DEMO, calls, connect, launch, openApp, signIn, uniqueEmail } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

interface Focused {
  role: string;
  name: string;
}

/** The control with the focus: its role and accessible name as a screen reader gets them. */
async function focused(page: Page): Promise<Focused & { ring: boolean }> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return { role: "none", name: "", ring: false };
    const labelled = el.getAttribute("aria-labelledby");
    const name =
      el.getAttribute("aria-label") ??
      (labelled ? labelled.split(" ").map((id) => document.getElementById(id)?.textContent?.trim() ?? "").join(" ") : null) ??
      (el.closest("label")?.querySelector(".field-label")?.textContent ?? null) ??
      el.textContent?.trim() ??
      "";
    const input = el instanceof HTMLInputElement ? (el.type === "search" ? "searchbox" : "textbox") : null;
    const role = el.getAttribute("role") ?? input ?? ({ BUTTON: "button", H2: "heading" } as Record<string, string>)[el.tagName] ?? el.tagName.toLowerCase();
    // The ring is the control's own, or its box's where the control fills one (the log search).
    const drawn = (box: Element) => {
      const style = getComputedStyle(box);
      return style.outlineStyle !== "none" || style.boxShadow !== "none";
    };
    const ring = el.matches(":focus-visible") && (drawn(el) || (el.parentElement !== null && el.parentElement.matches(".log-search") && drawn(el.parentElement)));
    return { role, name, ring };
  });
}

/** The focus is on that control, and shows. */
async function expectFocus(page: Page, want: Focused): Promise<void> {
  await expect.poll(async () => {
    const { role, name } = await focused(page);
    return { role, name };
  }).toEqual(want);
  expect((await focused(page)).ring, `the ring on ${want.name}`).toBe(true);
}

/** Presses `key` until the control named `name` has the focus; fails after `most` presses. */
async function pressUntil(page: Page, key: "Tab" | "Shift+Tab", want: Focused, most = 30): Promise<void> {
  const passed: string[] = [];
  for (let i = 0; i < most; i++) {
    await page.keyboard.press(key);
    const now = await focused(page);
    if (now.role === want.role && now.name === want.name) return expectFocus(page, want);
    passed.push(`${now.role} "${now.name}"`);
  }
  throw new Error(`${key} never reached ${want.role} "${want.name}"; it passed ${passed.join(", ")}`);
}

const nav = (name: string): Focused => ({ role: "button", name });
const button = (name: string): Focused => ({ role: "button", name });

/** Where the controls of one round of Tab lie: sidebar first, then the screen top to bottom. */
async function tabRound(page: Page): Promise<Array<{ name: string; x: number; y: number; sidebar: boolean }>> {
  await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Home" }).focus();
  const seen: Array<{ name: string; x: number; y: number; sidebar: boolean }> = [];
  for (let i = 0; i < 60; i++) {
    const at = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      const r = el.getBoundingClientRect();
      const screen = el.closest(".screen");
      // Middles, in the screen's own scrolled page, so that scrolling does not reorder them.
      return {
        name: el.getAttribute("aria-label") ?? el.textContent?.trim() ?? el.tagName,
        x: Math.round(r.left),
        y: Math.round(r.top + r.height / 2 + (screen?.scrollTop ?? 0)),
        sidebar: el.closest(".sidebar") !== null,
        body: el === document.body,
      };
    });
    if (seen.length > 0 && seen[0].name === at.name && !at.body) return seen;
    if (!at.body) seen.push(at);
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab did not come round to the start: ${seen.map((s) => s.name).join(", ")}`);
}

describe("the keyboard alone", () => {
  it("signs in, picks a region and Smart, connects, searches and filters Logs, turns a switch, disconnects and signs out", async () => {
    const { page, context } = await openApp(browser);
    await page.evaluate(() => {
      window.__kivoDouble!.savePath = "/home/kivo/Documents/kivo-logs.txt";
    });

    // 1. Sign in. The form opens with the focus in Email; Google and the tabs are before it.
    await expectFocus(page, { role: "textbox", name: "Email" });
    await page.keyboard.press("Shift+Tab");
    await expectFocus(page, button("Continue with Google"));
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("alert").textContent()).toMatch(/^Google sign-in is not configured/);
    await expectFocus(page, button("Continue with Google"));
    await page.keyboard.press("Shift+Tab");
    await expectFocus(page, { role: "tab", name: "Sign in" });
    await page.keyboard.press("ArrowRight");
    await expectFocus(page, { role: "tab", name: "Register" });
    expect(await page.getByRole("button", { name: "Create account" }).count()).toBe(1);
    await page.keyboard.press("ArrowLeft");
    await expectFocus(page, { role: "tab", name: "Sign in" });
    await pressUntil(page, "Tab", { role: "textbox", name: "Email" });
    await page.keyboard.type(DEMO.email);
    await page.keyboard.press("Tab");
    await expectFocus(page, { role: "textbox", name: "Password" });
    await page.keyboard.type(DEMO.password);
    await page.keyboard.press("Tab");
    await expectFocus(page, button("Show password"));
    await page.keyboard.press("Space");
    expect(await page.getByLabel("Password", { exact: true }).getAttribute("type")).toBe("text");
    await expectFocus(page, button("Hide password"));
    await page.keyboard.press("Tab");
    await expectFocus(page, button("Sign in"));
    await page.keyboard.press("Enter");
    await page.getByTestId("status-label").waitFor();
    // The form is gone: the keyboard goes on from the side bar's current item.
    await expectFocus(page, nav("Home"));

    // 2. A region and the Smart mode, in Settings.
    await page.keyboard.press("Tab");
    await expectFocus(page, nav("Settings"));
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await expectFocus(page, nav("Settings"));
    const region = { role: "combobox", name: "Exit region" };
    await pressUntil(page, "Tab", region);
    const picker = page.getByTestId("region-select");
    expect(await picker.getAttribute("aria-expanded")).toBe("false");
    await page.keyboard.press("ArrowDown");
    await expect.poll(() => picker.getAttribute("aria-expanded")).toBe("true");
    const active = () => picker.evaluate((el) => document.getElementById(el.getAttribute("aria-activedescendant") ?? "")?.textContent ?? null);
    expect(await active()).toBe("United States (us)");
    // Type-ahead, then Escape: closed, nothing chosen, the focus on the picker.
    await page.keyboard.type("ge");
    expect(await active()).toBe("Germany (de)");
    await page.keyboard.press("Escape");
    expect(await picker.getAttribute("aria-expanded")).toBe("false");
    expect(await picker.textContent()).toBe("United States (us)");
    await expectFocus(page, region);
    // Open, End and Home, the arrows, then Enter chooses.
    await page.keyboard.press("Enter");
    await page.keyboard.press("End");
    const last = await page.getByRole("option").last().textContent();
    expect(await active()).toBe(last);
    await page.keyboard.press("Home");
    expect(await active()).toBe(await page.getByRole("option").first().textContent());
    await page.keyboard.type("g");
    await page.keyboard.press("Enter");
    expect(await page.getByRole("listbox").count()).toBe(0);
    expect(await picker.textContent()).toBe("Germany (de)");
    expect(await page.getByRole("option", { selected: true }).count()).toBe(0);
    await expectFocus(page, region);
    await pressUntil(page, "Tab", button("Smart"));
    await page.keyboard.press("Space");
    await expect.poll(() => page.getByRole("button", { name: "Smart", exact: true }).getAttribute("aria-pressed")).toBe("true");
    await expectFocus(page, button("Smart"));
    // The Smart locale's picker appears below the modes, next in the Tab order after them.
    await page.keyboard.press("Tab");
    await expectFocus(page, button("Selective"));
    await page.keyboard.press("Tab");
    await expectFocus(page, { role: "combobox", name: "Smart locale" });

    // 3. Connect, from Home; the focus goes on to Disconnect.
    await pressUntil(page, "Shift+Tab", nav("Home"));
    await page.keyboard.press("Enter");
    await pressUntil(page, "Tab", button("Connect"));
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByTestId("status-label").textContent(), { timeout: 20_000 }).toBe("Connected");
    await expectFocus(page, button("Disconnect"));
    expect(await page.getByTestId("row-region").textContent()).toBe("Germany (de)");
    expect(await page.getByTestId("row-routing").textContent()).toMatch(/^Smart/);

    // 4. Logs: search, the level filter, Pause, Save…, and the Clear dialog answered by keys.
    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      d.log("sing-box", "warn", "WARN[0010] dns: upstream slow");
      d.log("sing-box", "error", "ERROR[0011] dns: exchange failed");
    });
    await pressUntil(page, "Shift+Tab", nav("Logs"));
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByTestId("log-pane").textContent()).toContain("ERROR[0011]");
    await pressUntil(page, "Tab", { role: "searchbox", name: "Search logs" });
    await page.keyboard.type("dns");
    await expect.poll(() => page.getByTestId("match-count").textContent()).toBe("1 of 2");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByTestId("match-count").textContent()).toBe("2 of 2");
    const level = { role: "combobox", name: "Level" };
    await pressUntil(page, "Tab", level);
    await page.keyboard.press("Enter");
    await page.keyboard.type("w");
    await page.keyboard.press("Enter");
    expect(await page.getByTestId("level-select").textContent()).toBe("Warn and above");
    await expectFocus(page, level);
    await expect.poll(() => page.getByTestId("log-pane").textContent()).not.toContain("Connected to de");
    await pressUntil(page, "Shift+Tab", button("Pause"));
    await page.keyboard.press("Enter");
    await expectFocus(page, button("Resume"));
    await page.keyboard.press("Tab");
    await expectFocus(page, button("Save…"));
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("status").textContent()).toBe("Saved to /home/kivo/Documents/kivo-logs.txt");
    await pressUntil(page, "Tab", button("Clear"));
    await page.keyboard.press("Enter");
    await expectFocus(page, button("Cancel"));
    // The dialog keeps the focus among its buttons; Escape answers it and gives the focus back.
    await page.keyboard.press("Tab");
    await expectFocus(page, button("Clear"));
    expect(await page.getByRole("dialog").count()).toBe(1);
    await page.keyboard.press("Tab");
    await expectFocus(page, button("Cancel"));
    await page.keyboard.press("Escape");
    expect(await page.getByRole("dialog").count()).toBe(0);
    await expectFocus(page, button("Clear"));
    expect(await calls(page, "clear_vpn_logs")).toEqual([]);

    // 5. A Settings switch.
    await pressUntil(page, "Shift+Tab", nav("Settings"));
    await page.keyboard.press("Enter");
    const reconnect = { role: "switch", name: "Reconnect after a drop" };
    await pressUntil(page, "Tab", reconnect);
    const toggle = page.getByRole("switch", { name: "Reconnect after a drop" });
    expect(await toggle.getAttribute("aria-checked")).toBe("true");
    await page.keyboard.press("Space");
    await expect.poll(() => toggle.getAttribute("aria-checked")).toBe("false");
    await expectFocus(page, reconnect);
    expect(await page.evaluate(() => localStorage.getItem("kivo.reconnectOnDrop"))).toBe("false");

    // 6. Disconnect; the focus goes on to Connect.
    await pressUntil(page, "Shift+Tab", nav("Home"));
    await page.keyboard.press("Enter");
    await pressUntil(page, "Tab", button("Disconnect"));
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByTestId("status-label").textContent()).toBe("Not connected");
    await expectFocus(page, button("Connect"));

    // 7. Sign out; the sign-in form takes the focus, and Quit Kivo is reached from it.
    await pressUntil(page, "Shift+Tab", nav("Settings"));
    await page.keyboard.press("Enter");
    await pressUntil(page, "Tab", button("Sign out"));
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Continue with Google" }).waitFor();
    await expectFocus(page, { role: "textbox", name: "Email" });
    await pressUntil(page, "Tab", button("Quit Kivo"));
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await calls(page, "quit_app")).length).toBe(1);
    await context.close();
  });

  it("registers and goes back from \"Check your email\"", async () => {
    const { page, context } = await openApp(browser);
    await expectFocus(page, { role: "textbox", name: "Email" });
    await pressUntil(page, "Shift+Tab", { role: "tab", name: "Sign in" });
    await page.keyboard.press("ArrowRight");
    await expectFocus(page, { role: "tab", name: "Register" });
    await pressUntil(page, "Tab", { role: "textbox", name: "Email" });
    const email = uniqueEmail("keys");
    await page.keyboard.type(email);
    await page.keyboard.press("Tab");
    await page.keyboard.type("a-good-password");
    await pressUntil(page, "Tab", button("Create account"));
    await page.keyboard.press("Enter");
    // The button went with the form: the focus is on the new step's heading.
    await expectFocus(page, { role: "heading", name: "Check your email" });
    await page.keyboard.press("Tab");
    await expectFocus(page, button("Resend verification email"));
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByRole("status").textContent()).toBe(`We sent a new confirmation link to ${email}.`);
    await pressUntil(page, "Tab", button("Back to sign in"));
    await page.keyboard.press("Enter");
    await expectFocus(page, { role: "textbox", name: "Email" });
    await context.close();
  });

  it("works the notices' actions: the kill switch's offer, and a copy of the address the browser was not given", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await page.evaluate(() => localStorage.setItem("kivo.killSwitch", "true"));
    await page.reload();
    await page.evaluate(() => {
      window.__kivoDouble!.killSwitchFailure = "nft: Error: Could not process rule: Operation not permitted";
    });
    await expectFocus(page, nav("Home"));
    await pressUntil(page, "Tab", button("Connect"));
    await page.keyboard.press("Enter");
    await page.getByTestId("kill-switch-offer").waitFor();
    await pressUntil(page, "Tab", button("Change in Settings"));
    await page.keyboard.press("Enter");
    // Settings opens on the kill switch's own control.
    await expectFocus(page, { role: "switch", name: "Block traffic when the VPN is down unexpectedly" });
    await pressUntil(page, "Shift+Tab", nav("Home"));
    await page.keyboard.press("Enter");
    await pressUntil(page, "Tab", button("Connect without kill switch"));
    await page.keyboard.press("Enter");
    await expect.poll(() => page.getByTestId("status-label").textContent(), { timeout: 20_000 }).toBe("Connected");
    await expectFocus(page, button("Disconnect"));
    await context.close();
  });

  it("copies the address of a page the browser could not be given", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await page.evaluate(() => {
      window.__kivoDouble!.failures.open_url = "open browser: Operation not supported";
    });
    await goToSettingsByKeys(page);
    await pressUntil(page, "Tab", button("Manage billing"));
    await page.keyboard.press("Enter");
    await page.getByTestId("browser-failure").waitFor();
    await pressUntil(page, "Tab", button("Copy address"));
    await page.keyboard.press("Enter");
    await expectFocus(page, button("Copied"));
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(await page.getByTestId("browser-failure-url").textContent());
    await page.keyboard.press("Tab");
    await expectFocus(page, button("Dismiss"));
    await page.keyboard.press("Enter");
    expect(await page.getByTestId("browser-failure").count()).toBe(0);
    await context.close();
  });

  it.each([
    { screen: "Home", connected: true },
    { screen: "Settings", connected: false },
    { screen: "Logs", connected: true },
  ])("goes round $screen in the order the screen reads, and out again", async ({ screen, connected }) => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    if (connected) await connect(page);
    await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: screen }).click();
    await page.getByRole("heading", { name: screen, level: 1 }).waitFor();
    if (screen === "Settings") await page.getByRole("button", { name: /Advanced/ }).click();
    const round = await tabRound(page);
    const inSidebar = round.filter((c) => c.sidebar).map((c) => c.name);
    expect(inSidebar).toEqual(["Home", "Settings", "Logs", "Quit Kivo"]);
    // The side bar first, then the screen: each control below the last, or beside it on its right.
    const main = round.filter((c) => !c.sidebar);
    expect(round.findIndex((c) => !c.sidebar)).toBe(inSidebar.length);
    expect(main.length).toBeGreaterThan(0);
    for (let i = 1; i < main.length; i++) {
      const [a, b] = [main[i - 1], main[i]];
      const reads = b.y > a.y + 8 || (Math.abs(b.y - a.y) <= 8 && b.x > a.x);
      expect(reads, `${a.name} (${a.x},${a.y}) then ${b.name} (${b.x},${b.y})`).toBe(true);
    }
    await context.close();
  });
});

async function goToSettingsByKeys(page: Page): Promise<void> {
  await page.getByRole("navigation", { name: "Main" }).getByRole("button", { name: "Home" }).focus();
  await page.keyboard.press("Tab");
  await expectFocus(page, nav("Settings"));
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Settings" }).waitFor();
}
