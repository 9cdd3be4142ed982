// The Logs screen: live lines while shown, follow mode, Copy and Clear.
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, connect, goTo, launch, logText, openApp, signIn } from "./harness";

let browser: Browser;
beforeAll(async () => {
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
});

describe("Logs screen", () => {
  it("streams while shown, copies the diagnostics and clears after confirming", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await connect(page);
    await goTo(page, "Logs");
    await expect.poll(() => logText(page)).toContain("sing-box started (0.20s)");
    // Every line has its time of day, sing-box's with its own level and seconds after it.
    expect(await logText(page)).toMatch(/\d\d:\d\d:\d\d INFO\[0000\] sing-box started \(0\.20s\)/);
    expect(await logText(page)).toMatch(/\d\d:\d\d:\d\d \[app\/info\] Connected to us/);
    const toggles = async () => (await calls(page, "set_log_stream_enabled")).map((c) => c.args?.enabled);
    expect(await toggles()).toEqual([true]);
    // The backend snapshot came after streaming was switched on.
    const order = (await calls(page)).map((c) => c.cmd);
    expect(order.lastIndexOf("get_vpn_logs")).toBeGreaterThan(order.indexOf("set_log_stream_enabled"));

    // Live lines appear, coloured codes stripped and secrets redacted.
    await page.evaluate(() => window.__kivoDouble!.log("sing-box", "warn", "\u001b[33mWARN\u001b[0m[0007] dns: Authorization: Bearer abc.def"));
    await expect.poll(() => logText(page)).toContain("WARN[0007] dns: Authorization: [REDACTED]");

    await page.getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => page.getByRole("status").textContent()).toBe("Copied to clipboard");
    const clip = await page.evaluate(() => navigator.clipboard.readText());
    expect(clip.split("\n").slice(0, 7)).toEqual([
      "Kivo diagnostics",
      "version=0.1.0",
      "routeMode=global",
      "logLevel=warn",
      "tunnelRegion=us",
      "",
      "--- app log buffer ---",
    ]);
    expect(clip).toContain("Connected to us");
    expect(clip).toContain("d***@kivo.dev");
    expect(clip).not.toContain("demo@kivo.dev");
    const token = await page.evaluate(() => window.__kivoDouble!.credentials()["kivo.accessToken"]);
    expect(clip).not.toContain(token);

    await page.getByRole("button", { name: "Clear", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Clear logs?" });
    await dialog.waitFor();
    expect(await dialog.getByText("This clears the in-app log buffer. You cannot undo this.").count()).toBe(1);
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(await page.getByRole("dialog").count()).toBe(0);
    expect(await logText(page)).toContain("Connected to us");
    expect(await calls(page, "clear_vpn_logs")).toEqual([]);

    await page.getByRole("button", { name: "Clear", exact: true }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Clear" }).click();
    await expect.poll(() => logText(page)).toBe("(no log lines yet)");
    expect(await page.getByRole("status").textContent()).toBe("Logs cleared");
    expect(await calls(page, "clear_vpn_logs")).toHaveLength(1);

    // Leaving the screen switches streaming off; lines from then on wait for the next visit.
    await goTo(page, "Home");
    await expect.poll(toggles).toEqual([true, false]);
    await page.evaluate(() => window.__kivoDouble!.log("sing-box", "info", "INFO[0100] while away"));
    await goTo(page, "Logs");
    await expect.poll(() => logText(page)).toContain("INFO[0100] while away");
    await context.close();
  });

  it("shows lines the core writes as the screen opens once, though the snapshot and the stream both bring them", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      d.onStreamEnabled = () => {
        d.log("sing-box", "info", "INFO[0000] inbound/tun[tun-in]: started at tun0");
        d.log("sing-box", "info", "INFO[0000] sing-box started (0.31s)");
      };
    });
    await goTo(page, "Logs");
    await expect.poll(() => logText(page)).toContain("sing-box started (0.31s)");
    // The stream's copies arrive after the snapshot. Its lines come in order, so a line written
    // now shows only after the copies have been taken in.
    await page.evaluate(() => window.__kivoDouble!.log("sing-box", "info", "INFO[0001] after the copies"));
    await expect.poll(() => logText(page)).toContain("INFO[0001] after the copies");
    const text = await logText(page);
    expect(text.split("sing-box started (0.31s)").length - 1).toBe(1);
    expect(text.split("inbound/tun[tun-in]: started at tun0").length - 1).toBe(1);
    await context.close();
  });

  it("says \"Copy failed\" when no clipboard takes the text", async () => {
    const { page, context } = await openApp(browser);
    await page.addInitScript(() => {
      Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) } });
      document.execCommand = () => false;
    });
    await page.reload();
    await signIn(page);
    await goTo(page, "Logs");
    await page.getByRole("button", { name: "Copy" }).click();
    await expect.poll(() => page.getByRole("status").textContent()).toBe("Copy failed");
    await context.close();
  });

  it("follows new lines only while the pane is scrolled to its end", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await page.evaluate(() => {
      for (let i = 0; i < 200; i++) window.__kivoDouble!.log("sing-box", "info", `INFO[${i}] line ${i}`);
    });
    await goTo(page, "Logs");
    const pane = page.getByTestId("log-pane");
    await expect.poll(() => logText(page)).toContain("line 199");
    const atEnd = () => pane.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    await expect.poll(atEnd).toBeLessThanOrEqual(1);

    await page.evaluate(() => window.__kivoDouble!.log("sing-box", "info", "INFO[200] line 200"));
    await expect.poll(() => logText(page)).toContain("line 200");
    await expect.poll(atEnd).toBeLessThanOrEqual(1);

    // Scrolled up by more than 48 px: new lines no longer move the view. (Only the lines in view
    // are drawn, so the new line shows as the pane growing by a row.)
    await pane.evaluate((el) => {
      el.scrollTop = 0;
      el.dispatchEvent(new Event("scroll"));
    });
    const height = await pane.evaluate((el) => el.scrollHeight);
    await page.evaluate(() => window.__kivoDouble!.log("sing-box", "info", "INFO[201] line 201"));
    await expect.poll(() => pane.evaluate((el) => el.scrollHeight)).toBeGreaterThan(height);
    expect(await pane.evaluate((el) => el.scrollTop)).toBe(0);

    // Back within 48 px of the end: following again.
    await pane.evaluate((el) => {
      el.scrollTop = el.scrollHeight - el.clientHeight - 40;
      el.dispatchEvent(new Event("scroll"));
    });
    await page.evaluate(() => window.__kivoDouble!.log("sing-box", "info", "INFO[202] line 202"));
    await expect.poll(() => logText(page)).toContain("line 202");
    await expect.poll(atEnd).toBeLessThanOrEqual(1);
    await context.close();
  });

  it("draws only the lines in view, wrapped, wherever the pane is scrolled, and jumps to a match out of view", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    // Lines of many lengths, some wrapping over several rows, one with wide characters.
    await page.evaluate(() => {
      for (let i = 0; i < 950; i++) {
        const tail = i % 7 === 0 ? " " + "x".repeat(40 + (i % 5) * 97) : i % 11 === 0 ? " 漢字".repeat(30) : "";
        window.__kivoDouble!.log("sing-box", "info", `INFO[${i}] row ${i}${tail}`);
      }
    });
    await goTo(page, "Logs");
    const pane = page.getByTestId("log-pane");
    await expect.poll(() => logText(page)).toContain("row 949");
    // What is drawn: how many rows, and whether they cover the view with no gap or overlap.
    const drawn = () =>
      pane.evaluate((el) => {
        const view = el.getBoundingClientRect();
        const rows = [...el.querySelectorAll<HTMLElement>(".log-line")];
        const boxes = rows.map((r) => r.getBoundingClientRect());
        const gaps = boxes.slice(1).filter((b, i) => Math.abs(b.top - boxes[i].bottom) > 0.5).length;
        const inner = el.clientTop + view.top;
        return {
          count: rows.length,
          covers: boxes[0].top <= inner + 12.5 && boxes[boxes.length - 1].bottom >= inner + el.clientHeight - 12.5,
          gaps,
          // What stands for the lines above the first drawn one.
          above: el.querySelector<HTMLElement>(".log-rows")!.style.paddingTop,
          last: /row (\d+)/.exec(rows[rows.length - 1].textContent ?? "")?.[1],
          lastBottom: boxes[boxes.length - 1].bottom - inner - el.clientHeight,
        };
      });
    const atEnd = await drawn();
    expect(atEnd.count).toBeLessThan(200);
    expect(atEnd.last).toBe("949");
    // The newest line lies at the end of the view, whole (the pane's padding below it).
    expect(Math.abs(atEnd.lastBottom + 12)).toBeLessThanOrEqual(1);
    expect(atEnd.gaps).toBe(0);

    for (const fraction of [0.5, 0.13, 0]) {
      await pane.evaluate((el, f) => {
        el.scrollTop = (el.scrollHeight - el.clientHeight) * f;
        el.dispatchEvent(new Event("scroll"));
      }, fraction);
      await expect.poll(async () => (await drawn()).covers).toBe(true);
      expect((await drawn()).gaps).toBe(0);
    }
    expect((await drawn()).above).toBe("0px");

    // A match far above the view is brought to its middle.
    await pane.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
      el.dispatchEvent(new Event("scroll"));
    });
    const search = page.getByRole("searchbox", { name: "Search logs" });
    await search.fill("row 42 ");
    await expect.poll(() => page.getByTestId("match-count").textContent()).toBe("1 of 1");
    await search.press("Enter");
    const current = page.locator(".log-line.current-match");
    await expect.poll(() => current.count()).toBe(1);
    const place = await current.evaluate((row) => {
      const pane = row.closest<HTMLElement>(".log-pane")!.getBoundingClientRect();
      const box = row.getBoundingClientRect();
      return { inView: box.top >= pane.top && box.bottom <= pane.bottom, text: row.textContent };
    });
    expect(place.text).toContain("INFO[42] row 42 ");
    expect(place.inView).toBe(true);
    await context.close();
  });

  it("searches without case, steps through the matches, filters by level and pauses with a count of what waits", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await page.evaluate(() => {
      const d = window.__kivoDouble!;
      d.log("sing-box", "info", "INFO[1] dns: lookup Example.com");
      d.log("sing-box", "warn", "WARN[2] dns: example.com timed out");
      d.log("sing-box", "error", "ERROR[3] outbound: connection refused");
      d.log("sing-box", "debug", "DEBUG[4] router: match example.org");
    });
    await goTo(page, "Logs");
    await expect.poll(() => logText(page)).toContain("DEBUG[4]");

    const search = page.getByRole("searchbox", { name: "Search logs" });
    await search.fill("EXAMPLE");
    const count = page.getByTestId("match-count");
    await expect.poll(() => count.textContent()).toBe("1 of 3");
    const marks = () => page.locator(".log-pane mark").allTextContents();
    expect(await marks()).toEqual(["Example", "example", "example"]);
    const current = () => page.locator(".log-line.current-match").textContent();
    expect(await current()).toContain("INFO[1]");
    await search.press("Enter");
    await expect.poll(current).toContain("WARN[2]");
    await search.press("Shift+Enter");
    await search.press("Shift+Enter");
    await expect.poll(current).toContain("DEBUG[4]");
    await expect.poll(() => count.textContent()).toBe("3 of 3");
    await page.getByRole("button", { name: "Next match" }).click();
    await expect.poll(() => count.textContent()).toBe("1 of 3");

    // Warn and above: the info and debug lines go, and with them two of the matches.
    await page.getByTestId("level-select").click();
    expect(await page.getByRole("option").allTextContents()).toEqual([
      "All levels",
      "Debug and above",
      "Info and above",
      "Warn and above",
      "Error and above",
    ]);
    await page.getByRole("option", { name: "Warn and above" }).click();
    await expect.poll(() => logText(page)).not.toContain("INFO[1]");
    expect(await logText(page)).toContain("ERROR[3]");
    expect(await logText(page)).not.toContain("DEBUG[4]");
    await expect.poll(() => count.textContent()).toBe("1 of 1");
    await search.fill("nothing like it");
    await expect.poll(() => count.textContent()).toBe("No matches");
    await search.fill("");

    // Paused: new lines wait and are counted; Resume shows them.
    await page.getByRole("button", { name: "Pause" }).click();
    await page.evaluate(() => {
      for (let i = 0; i < 3; i++) window.__kivoDouble!.log("sing-box", "error", `ERROR[${10 + i}] later ${i}`);
    });
    await expect.poll(() => page.getByTestId("held-back").textContent()).toBe("Paused · 3 new lines held back");
    expect(await logText(page)).not.toContain("later");
    await page.getByRole("button", { name: "Resume" }).click();
    await expect.poll(() => logText(page)).toContain("ERROR[12] later 2");
    expect(await page.getByTestId("held-back").count()).toBe(0);
    await context.close();
  });

  it("saves the redacted log where the user chose, and says so; a cancel says nothing", async () => {
    const { page, context } = await openApp(browser);
    await signIn(page);
    await page.evaluate(() => window.__kivoDouble!.log("sing-box", "warn", "WARN[5] Authorization: Bearer abc.def"));
    await goTo(page, "Logs");
    await expect.poll(() => logText(page)).toContain("WARN[5]");

    await page.getByRole("button", { name: "Save…" }).click();
    await expect.poll(async () => (await calls(page, "save_logs")).length).toBe(1);
    expect(await page.getByRole("status").count()).toBe(0);

    await page.evaluate(() => (window.__kivoDouble!.savePath = "/home/kivo/Documents/kivo-logs.txt"));
    await page.getByRole("button", { name: "Save…" }).click();
    await expect.poll(() => page.getByRole("status").textContent()).toBe("Saved to /home/kivo/Documents/kivo-logs.txt");
    const text = String((await calls(page, "save_logs"))[1].args?.text);
    expect(text).toContain("WARN[5] Authorization: [REDACTED]");
    expect(text).not.toContain("abc.def");

    await page.evaluate(() => (window.__kivoDouble!.failures.save_logs = "save logs: /x: Permission denied"));
    await page.getByRole("button", { name: "Save…" }).click();
    await expect.poll(() => page.getByRole("status").textContent()).toBe("Could not save the logs: save logs: /x: Permission denied");
    await context.close();
  });
});
