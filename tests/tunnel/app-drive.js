// Runs inside kivo-desktop's page for tests/tunnel/app-check.sh (KIVO_TEST_SCRIPT): signs in
// with the demo account and connects in global mode as a user would, by filling the form and
// clicking, then reports what the window shows. Lines for the harness start with "kivo-tunnel":
//   "connected" once Home says so; "exit-ip <text>" once the Exit IP tile names an address;
//   "traffic <text>" the traffic tile while the harness downloads; "failed <reason>".
(async () => {
  const say = (...parts) => console.log(["kivo-tunnel", ...parts].join(" "));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const $ = (selector) => document.querySelector(selector);
  const text = (selector) => ($(selector)?.textContent ?? "").trim();
  const button = (label) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === label) ?? null;
  const problem = () => text('[data-testid="error-line"]') || text(".form-error");
  const until = async (what, test, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const value = test();
      if (value) return value;
      if (Date.now() > end) throw new Error(`no ${what} after ${ms} ms${problem() ? `; the window says: ${problem()}` : ""}`);
      await sleep(100);
    }
  };
  // React reads what the user typed from the input event, through the element's own value setter.
  const type = (input, value) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };

  try {
    const first = await until("sign-in form", () => $('input[name="email"]') || $('[data-testid="status-label"]'), 60000);
    if (first.matches("input")) {
      type($('input[name="email"]'), "demo@kivo.dev");
      type($('input[name="password"]'), "kivo-demo-123");
      await sleep(100);
      $('form.auth-form button[type="submit"]').click();
    }
    await until("Home after signing in", () => $('[data-testid="status-label"]') || text(".form-error"), 30000);
    if (!$('[data-testid="status-label"]')) throw new Error(`sign-in failed: ${problem()}`);
    const connect = await until("enabled Connect button", () => {
      const b = button("Connect");
      return b && !b.disabled ? b : null;
    }, 30000);
    connect.click();
    await until("connection", () => text('[data-testid="status-label"]') === "Connected" || problem(), 60000);
    if (text('[data-testid="status-label"]') !== "Connected") throw new Error(`connect failed: ${problem()}`);
    say("connected");
    const exit = await until("exit address", () => {
      const shown = text('[data-testid="tile-exit-ip"]').replace(/^Exit IP/i, "").trim();
      return /\d+\.\d+\.\d+\.\d+/.test(shown) || shown === "Unavailable" ? shown : null;
    }, 20000);
    say("exit-ip", exit);
    // The harness downloads meanwhile; the tile shows the rate the app polled from sing-box.
    const traffic = await until("a download rate", () => {
      const shown = text('[data-testid="tile-traffic"]');
      return /↓\s*[1-9]/.test(shown) ? shown : null;
    }, 30000);
    say("traffic", traffic.replace(/\s+/g, " "));
  } catch (e) {
    say("failed", String(e && e.message ? e.message : e));
  }
})();
