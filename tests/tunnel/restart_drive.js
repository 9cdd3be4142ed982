// Runs inside the interface's page when kivo-desktop starts again after it was killed while
// connected (tests/tunnel/app-restart-check.sh): reports what the window restored, what the
// Network card says, then disconnects as a user would. Lines on the console, which the shell
// copies to its output: "kivo-window restored <status>", "kivo-window network <card text>",
// "kivo-window disconnected <status>", or "kivo-window failed <reason>".
(async () => {
  const say = (...parts) => console.log(["kivo-window", ...parts].join(" "));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const $ = (selector) => document.querySelector(selector);
  const text = (selector) => ($(selector)?.textContent ?? "").trim();
  const until = async (what, test, ms) => {
    const end = Date.now() + ms;
    for (;;) {
      const value = test();
      if (value) return value;
      if (Date.now() > end) throw new Error(`no ${what} after ${ms} ms`);
      await sleep(100);
    }
  };
  try {
    // The restoration settles on Connected, or on Not connected when it found no session.
    await until("restored connection", () => text('[data-testid="status-label"]') === "Connected", 30000).catch(() => null);
    say("restored", text('[data-testid="status-label"]'));
    // Both lines of the Network card once the DNS check has answered.
    const card = await until(
      "Network card with the DNS check's answer",
      () => {
        const t = $('[data-testid="network-card"]')?.innerText ?? "";
        return /DNS (not )?through the tunnel/.test(t) ? t : null;
      },
      20000,
    );
    say("network", card.replace(/\s+/g, " ").trim());
    // The harness looks at the running session meanwhile.
    await sleep(3000);
    const disconnect = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === "Disconnect");
    if (!disconnect) throw new Error("no Disconnect button");
    disconnect.click();
    await until("disconnection", () => text('[data-testid="status-label"]') === "Not connected", 30000);
    say("disconnected", text('[data-testid="status-label"]'));
  } catch (e) {
    say("failed", String(e && e.message ? e.message : e));
  }
})();
