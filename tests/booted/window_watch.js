// Runs in the interface's page after tests/desktop/window_drive.js (the booted system's window
// case appends it): once the window says Connected, reports every later change of the status
// line ("kivo-booted status <label>") and the Network card once its DNS check has answered
// ("kivo-booted network <card text>"), so the harness can tell that an upgrade never showed
// anything but Connected.
(async () => {
  const say = (...parts) => console.log(["kivo-booted", ...parts].join(" "));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const label = () => (document.querySelector('[data-testid="status-label"]')?.textContent ?? "").trim();
  while (label() !== "Connected") await sleep(100);
  let shown = label();
  say("status", shown);
  let card = null;
  for (;;) {
    if (label() !== shown) {
      shown = label();
      say("status", shown);
    }
    const text = (document.querySelector('[data-testid="network-card"]')?.innerText ?? "").replace(/\s+/g, " ").trim();
    if (card === null && /DNS (not )?through the tunnel/.test(text)) {
      card = text;
      say("network", card);
    }
    await sleep(50);
  }
})();
