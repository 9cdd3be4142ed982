// Runs inside the interface's page during the desktop smoke test (added through KIVO_TEST_SCRIPT).
// The test prepends `const kivoProbe = {phase, token, files}` and reads the "kivo-probe" lines
// that the shell writes from the page's console to its standard output.
(async () => {
  const say = (...parts) => console.log(["kivo-probe", ...parts].join(" "));
  const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, "0")).join("");
  const post = (message) => window.webkit.messageHandlers.kivo.postMessage(message);
  const sorted = (value) => JSON.stringify(value, Object.keys(value).sort());

  // Events from the backend, as the interface's listeners receive them.
  let deliver = window.__kivoEvent;
  const heard = (name, payload) => {
    say("event", name, JSON.stringify(payload));
    if (typeof deliver === "function") deliver(name, payload);
  };
  Object.defineProperty(window, "__kivoEvent", { get: () => heard, set: (f) => (deliver = f) });

  try {
    // Local storage of the interface's origin, across two runs.
    const key = "kivo.smokeProbe";
    if (kivoProbe.phase === "write") {
      localStorage.setItem(key, kivoProbe.token);
      say("stored", kivoProbe.token);
    } else {
      say("storage", localStorage.getItem(key) ?? "(none)");
    }

    // Every file of the production build, fetched through the interface's own scheme.
    for (const file of kivoProbe.files) {
      const response = await fetch("/" + file);
      const digest = hex(await crypto.subtle.digest("SHA-256", await response.arrayBuffer()));
      say("asset", file, response.status, digest, (response.headers.get("content-type") ?? "").replace(/ /g, ""));
    }
    const missing = await fetch("/no-such-file.js");
    say("missing", missing.status);

    // The real bridge: the envelope for a success, an argument error and an unknown command.
    // get_platform is left to the interface itself: the test waits for its call.
    say("reply", sorted(await post({ cmd: "get_vpn_logs" })));
    say("reply", sorted(await post({ cmd: "set_log_stream_enabled", args: { enabled: "yes" } })));
    say("reply", sorted(await post({ cmd: "no_such_command" })));
    // The browser through the command that answers: a web address is handed over (in the read
    // run the test has taken the browser away), anything else is refused.
    say("open-reply", sorted(await post({ cmd: "open_url", args: { url: `https://example.invalid/${kivoProbe.phase}` } })));
    say("open-reply", sorted(await post({ cmd: "open_url", args: { url: "file:///etc/passwd" } })));

    // A frame of another origin must never load, let alone reach the bridge.
    const frame = document.createElement("iframe");
    frame.src = "data:text/html,<script>window.webkit.messageHandlers.kivo.postMessage({cmd:'clear_vpn_logs'})</script>";
    document.body.appendChild(frame);
    // Nor may the page itself be taken elsewhere; new windows go to the default browser instead.
    location.href = "https://example.invalid/";
    window.open("https://example.invalid/popup");
    const link = document.createElement("a");
    link.href = "https://example.invalid/blank";
    link.target = "_blank";
    document.body.appendChild(link);
    link.click();
    await new Promise((resolve) => setTimeout(resolve, 1000));
    say("still-at", location.href);
    say("done");
  } catch (e) {
    say("failed", String(e));
  }
})();
