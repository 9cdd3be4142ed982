// Runs inside the interface's page for the window test, the app benchmark and the real-tunnel app
// check (KIVO_TEST_SCRIPT): signs in and connects as a user would, by filling the form and
// clicking. The harness prepends
//   const kivoWindow = {email, password, logLevel?, storage?, holdAtSignInMs?, holdAtHomeMs?, liveLinesMs?, logsSeconds?, tiles?, reconnect?, quitWhenClosed?, expectNotice?, cycles?, bridgeCalls?};
// and reads the "kivo-window" lines that the shell copies from the page's console to its output:
//   "scale <devicePixelRatio> <width> <height>" as the page starts; "sign-in <layout>" at the
//   sign-in form (with holdAtSignInMs; the viewport and the form's fields as JSON); "home <status>"
//   signed in; "notice <text>" (with expectNotice); "connected";
//   "event <name> <payload>" every backend event but the log lines; "status <label>" after the
//   window came back; "logs <json>" the Logs figures; "measuring" when the Logs figures start;
//   "failed <reason>".
// logLevel sets the sing-box log level first and storage other settings (local storage keys and
// values; the page reloads once); holdAtSignInMs waits at the sign-in form before filling it;
// holdAtHomeMs waits on Home before connecting; once connected, liveLinesMs shows the Logs screen
// that long and checks the stand-in's numbered lines that streamed in ("live-lines <count>
// <first> <last>"), logsSeconds opens the Logs screen and measures it, and tiles reports what
// Home's tiles show: "exit-ip <text>" once the Exit IP tile names an address, then "traffic
// <text>" once the traffic tile shows a download rate (the harness downloads meanwhile).
// reconnect (after the tiles) waits for the harness to end sing-box: "reconnecting <line>" once
// Home shows "Reconnecting…" (with the attempt line), then "reconnected" when it is connected again.
// expectNotice: a regular expression; once on Home, the page waits for the error line to match it.
// quitWhenClosed: once the window is closed (main-window-visible false) the page calls quit_app, as
// the interface's "Quit Kivo" does ("quit-app <reply>"); the harness closes it when it has checked
// the connection.
// cycles (the soak, scripts/soak-app.sh): once connected, the Logs screen opens and stays open
// while the harness disconnects and connects that many times from the tray; the page times each
// step ("disconnected <n> <ms>", then "cycle <n> <ms> <lines>" once the n-th connect shows, with
// about how many lines the Logs screen then holds) and the bridge's round trips before the first
// cycle and after the last ("bridge start|end <calls> <mean ms>", bridgeCalls get_platform calls
// back to back, 1000 unless given), then says "soak-ready" and "soak-done".
(async () => {
  const say = (...parts) => console.log(["kivo-window", ...parts].join(" "));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const $ = (selector) => document.querySelector(selector);
  const text = (selector) => ($(selector)?.textContent ?? "").trim();
  const button = (label, within = document) =>
    [...within.querySelectorAll("button")].find((b) => b.textContent.trim() === label) ?? null;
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

  // Events from the backend, as the interface's listeners receive them (see tests/desktop/probe.js).
  const heard = { logLines: 0, logMs: 0, numbers: null, lastAt: -Infinity };
  let deliver = window.__kivoEvent;
  const onEvent = (name, payload) => {
    if (name === "tray-connect" || name === "tray-disconnect") heard.tray = { name, at: performance.now() };
    if (name === "vpn-log") {
      heard.logLines++;
      heard.lastAt = performance.now();
      const n = /stand-in: line (\d+)/.exec(payload?.message ?? "");
      if (n && heard.numbers) heard.numbers.push(Number(n[1]));
      const start = performance.now();
      if (typeof deliver === "function") deliver(name, payload);
      heard.logMs += performance.now() - start;
      return;
    }
    say("event", name, JSON.stringify(payload));
    if (typeof deliver === "function") deliver(name, payload);
    // Once the interface has taken the event in, what the window shows on coming back.
    if (name === "main-window-visible" && payload === true) setTimeout(() => say("status", text('[data-testid="status-label"]')), 500);
    if (name === "main-window-visible" && payload === false && kivoWindow.quitWhenClosed) {
      // The page goes with the program: an answer that never comes is no failure.
      window.webkit.messageHandlers.kivo.postMessage({ cmd: "quit_app" }).then(
        (reply) => say("quit-app", JSON.stringify(reply)),
        (e) => say("quit-app-error", String(e)),
      );
    }
  };
  Object.defineProperty(window, "__kivoEvent", { configurable: true, get: () => onEvent, set: (f) => (deliver = f) });

  say("scale", window.devicePixelRatio, window.innerWidth, window.innerHeight);
  try {
    // Settings are read at start-up only: set them, then start the interface again.
    const stored = { ...(kivoWindow.storage || {}), ...(kivoWindow.logLevel ? { "kivo.logLevel": kivoWindow.logLevel } : {}) };
    const differing = Object.entries(stored).filter(([key, value]) => localStorage.getItem(key) !== value);
    if (differing.length) {
      for (const [key, value] of differing) localStorage.setItem(key, value);
      location.reload();
      return;
    }

    const first = await until("sign-in form", () => $('input[name="email"]') || $('[data-testid="status-label"]'), 60000);
    if (first.matches("input")) {
      if (kivoWindow.holdAtSignInMs) {
        const box = (selector) => {
          const r = $(selector)?.getBoundingClientRect();
          return r ? [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)] : null;
        };
        say("sign-in", JSON.stringify({
          viewport: [window.innerWidth, window.innerHeight],
          email: box('input[name="email"]'),
          password: box('input[name="password"]'),
          submit: box('form.auth-form button[type="submit"]'),
        }));
        await sleep(kivoWindow.holdAtSignInMs);
      }
      type($('input[name="email"]'), kivoWindow.email);
      type($('input[name="password"]'), kivoWindow.password);
      await sleep(100);
      $('form.auth-form button[type="submit"]').click();
    }
    await until("Home after signing in", () => $('[data-testid="status-label"]') || text(".form-error"), 30000);
    if (!$('[data-testid="status-label"]')) throw new Error(`sign-in failed: ${problem()}`);
    say("home", text('[data-testid="status-label"]'));
    if (kivoWindow.expectNotice) {
      const wanted = new RegExp(kivoWindow.expectNotice);
      say("notice", await until(`a notice matching ${wanted}`, () => (wanted.test(problem()) ? problem() : null), 20000));
    }
    if (kivoWindow.holdAtHomeMs) await sleep(kivoWindow.holdAtHomeMs);

    const connect = await until("enabled Connect button", () => {
      const b = button("Connect");
      return b && !b.disabled ? b : null;
    }, 30000);
    // A notice already shown (a sign-in that will not be remembered) is no failure of Connect.
    const shownBefore = problem();
    connect.click();
    await until("connection", () => text('[data-testid="status-label"]') === "Connected" || (problem() && problem() !== shownBefore), 60000);
    if (text('[data-testid="status-label"]') !== "Connected") throw new Error(`connect failed: ${problem()}`);
    say("connected");

    if (kivoWindow.tiles) await reportTiles();
    if (kivoWindow.reconnect) await followReconnect();
    if (kivoWindow.liveLinesMs) await checkLiveLines(kivoWindow.liveLinesMs);
    if (kivoWindow.logsSeconds) say("logs", JSON.stringify(await measureLogs(kivoWindow.logsSeconds)));
    if (kivoWindow.cycles) await soak(kivoWindow.cycles, kivoWindow.bridgeCalls || 1000);
  } catch (e) {
    say("failed", String(e && e.message ? e.message : e));
  }

  async function reportTiles() {
    const exit = await until("exit address", () => {
      const shown = text('[data-testid="tile-exit-ip"]').replace(/^Exit IP/i, "").trim();
      return /\d+\.\d+\.\d+\.\d+/.test(shown) || shown === "Unavailable" ? shown : null;
    }, 20000);
    say("exit-ip", exit);
    const traffic = await until("a download rate", () => {
      const shown = text('[data-testid="tile-traffic"]');
      return /↓\s*[1-9]/.test(shown) ? shown : null;
    }, 30000);
    say("traffic", traffic.replace(/\s+/g, " "));
  }

  async function followReconnect() {
    await until("Reconnecting…", () => text('[data-testid="status-label"]') === "Reconnecting…", 60000);
    say("reconnecting", text('[data-testid="reconnect-line"]'));
    await until("the connection back", () => text('[data-testid="status-label"]') === "Connected", 120000);
    say("reconnected");
  }

  // The Logs screen streams the stand-in's lines as they come: every one, in order, none twice.
  // Then back to Home.
  async function checkLiveLines(ms) {
    heard.numbers = [];
    button("Logs", $('nav[aria-label="Main"]')).click();
    await sleep(ms);
    const numbers = heard.numbers;
    heard.numbers = null;
    const gap = numbers.findIndex((n, i) => i > 0 && n !== numbers[i - 1] + 1);
    if (numbers.length === 0) throw new Error("no live log lines reached the Logs screen");
    if (gap !== -1) throw new Error(`live log lines out of order or lost: ${numbers[gap - 1]} then ${numbers[gap]}`);
    say("live-lines", numbers.length, numbers[0], numbers[numbers.length - 1]);
    button("Home", $('nav[aria-label="Main"]')).click();
    await until("Home", () => $('[data-testid="status-label"]'), 10000);
  }

  // The user keeps Logs in view and connects from the tray's menu: Home's button is not on screen,
  // and the tray sends the interface the same "tray-connect" and "tray-disconnect" as its click
  // would, so the backend's tray and D-Bus menu take part in every cycle too. A step is done when
  // the interface's own line for it ("Connected to …", "Disconnected") shows on the Logs screen,
  // timed from the tray's request reaching the page.
  async function soak(cycles, calls) {
    button("Logs", $('nav[aria-label="Main"]')).click();
    const pane = await until("log pane", () => $('[data-testid="log-pane"]'), 10000);
    await until("lines on the Logs screen", () => pane.querySelector(".log-line"), 10000);
    // The lines the Logs screen holds, from the pane's height: its memory grows until they reach
    // the store's limit, which is no leak.
    const held = () => Math.round(pane.scrollHeight / (pane.querySelector(".log-line")?.offsetHeight || 1));
    const steps = [
      { ask: "tray-disconnect", line: /\[app\/info\] Disconnected$/, say: (n, ms) => say("disconnected", n, ms) },
      { ask: "tray-connect", line: /\[app\/info\] Connected to /, say: (n, ms) => say("cycle", n, ms, held()) },
    ];
    let n = 0;
    let step = 0;
    let done;
    const finished = new Promise((resolve) => (done = resolve));
    // Rows are keyed by their line: following the newest, a row is added when its line comes in.
    // The line must come after the tray's request, which also keeps a row drawn again (the pane
    // scrolled back, say) from counting twice.
    const seen = new WeakSet();
    const rows = new MutationObserver((records) => {
      const want = steps[step];
      if (n >= cycles || heard.tray?.name !== want.ask) return;
      for (const record of records)
        for (const node of record.addedNodes) {
          if (node.nodeType !== 1 || seen.has(node) || !want.line.test(node.textContent.trim())) continue;
          seen.add(node);
          if (step === 1) n++;
          want.say(n + (step === 0 ? 1 : 0), Math.round(performance.now() - heard.tray.at));
          heard.tray = null;
          step = 1 - step;
          if (n === cycles) done();
          return;
        }
    });
    rows.observe(pane, { childList: true, subtree: true });
    say("bridge start", ...(await roundTrips(calls)));
    say("soak-ready");
    await finished;
    rows.disconnect();
    say("bridge end", ...(await roundTrips(calls)));
    say("soak-done");
  }

  // get_platform back to back, the cheapest command: the backend's trace times each round trip to
  // the microsecond (the page's clock counts whole milliseconds); the page gives the mean.
  async function roundTrips(calls) {
    const post = () => window.webkit.messageHandlers.kivo.postMessage({ cmd: "get_platform" });
    const started = performance.now();
    for (let i = 0; i < calls; i++) {
      const reply = await post();
      if (!reply.ok) throw new Error("get_platform failed");
    }
    return [calls, ((performance.now() - started) / calls).toFixed(3)];
  }

  // The Logs screen under the stand-in's flood: how far the newest shown line advances each
  // second, how many lines reach the page, and the time between frames.
  async function measureLogs(seconds) {
    button("Logs", $('nav[aria-label="Main"]')).click();
    const pane = await until("log pane", () => $('[data-testid="log-pane"]'), 10000);
    // The stand-in numbers its lines: "stand-in: line N …". The pane draws only what is in view;
    // following, its last drawn line is the newest.
    const newest = () => Number(/stand-in: line (\d+)/.exec(pane.querySelector(".log-line:last-child")?.textContent ?? "")?.[1] ?? 0);
    await until("stand-in lines on the Logs screen", () => newest() > 0, 20000);
    const frames = [];
    let last = performance.now();
    let running = true;
    // Frames that missed a refresh, apart by what happened meanwhile: log lines reached the page,
    // the pane changed (a commit), or neither, which shows what the machine's own load costs.
    const missed = { whileArriving: [], whileChanging: [], otherwise: [] };
    let changedAt = -Infinity;
    const changes = new MutationObserver(() => (changedAt = performance.now()));
    changes.observe(pane, { childList: true, subtree: true, characterData: true });
    const onFrame = (t) => {
      if (t - last > 20)
        (heard.lastAt >= last ? missed.whileArriving : changedAt >= last ? missed.whileChanging : missed.otherwise).push(t - last);
      frames.push(t - last);
      last = t;
      if (running) requestAnimationFrame(onFrame);
    };
    requestAnimationFrame(onFrame);
    say("measuring");
    const shown = [];
    const received = [];
    const handling = [];
    let previousShown = newest();
    let previousReceived = heard.logLines;
    let previousMs = heard.logMs;
    for (let s = 0; s < seconds; s++) {
      await sleep(1000);
      const now = newest();
      shown.push(now - previousShown);
      received.push(heard.logLines - previousReceived);
      handling.push(Math.round(heard.logMs - previousMs));
      previousShown = now;
      previousReceived = heard.logLines;
      previousMs = heard.logMs;
    }
    running = false;
    changes.disconnect();
    const sorted = [...frames].sort((a, b) => a - b);
    const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * q))] ?? 0;
    return {
      shownPerSecond: shown,
      receivedPerSecond: received,
      handlingMsPerSecond: handling,
      frames: frames.length,
      p50: pick(0.5),
      p95: pick(0.95),
      max: sorted[sorted.length - 1] ?? 0,
      over100: frames.filter((f) => f > 100).length,
      // Longer than a refresh at 60 Hz, with room for the page's whole-millisecond timer.
      over20: frames.filter((f) => f > 20).length,
      over20WhileArriving: missed.whileArriving.length,
      worstWhileArriving: Math.max(0, ...missed.whileArriving),
      over20WhileChanging: missed.whileChanging.length,
      worstWhileChanging: Math.max(0, ...missed.whileChanging),
      over20Otherwise: missed.otherwise.length,
      worstOtherwise: Math.max(0, ...missed.otherwise),
      linesInPane: pane.querySelectorAll(".log-line").length,
    };
  }
})();
