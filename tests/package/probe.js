// Runs inside the installed kivo-desktop's page (KIVO_TEST_SCRIPT) during the package test and
// writes "kivo-probe" lines that the test reads from the program's standard output: the helper
// and the rule sets as the application finds them, a sing-box started and stopped through the
// packaged helper, and which service API the embedded interface was built for.
(async () => {
  // The interface's own start-up stops a core that runs without a sign-in; the probe starts its
  // own only after that start-up has asked for the core's state twice (before and after the
  // stored sign-in), seen by wrapping the bridge, or after 15 s if it was over before.
  const handler = window.webkit.messageHandlers.kivo;
  const shellPost = handler.postMessage.bind(handler);
  let statusAnswers = 0;
  handler.postMessage = async (message) => {
    const reply = await shellPost(message);
    if (message && message.cmd === "vpn_status") statusAnswers += 1;
    return reply;
  };
  const say = (...parts) => console.log(["kivo-probe", ...parts].join(" "));
  const call = async (cmd, args) => {
    const reply = await shellPost(args ? { cmd, args } : { cmd });
    if (!reply.ok) throw new Error(`${cmd}: ${reply.error}`);
    return reply.value;
  };
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const sorted = (value) => JSON.stringify(value, Object.keys(value).sort());

  try {
    for (let waited = 0; statusAnswers < 2 && waited < 15000; waited += 100) await sleep(100);
    say("interface-started", statusAnswers >= 2);

    // The embedded interface: the production build talks to the public API, not the stand-in.
    const page = await (await fetch("/")).text();
    const scripts = [...page.matchAll(/<script[^>]+src="([^"]+)"/g)].map((m) => m[1]);
    let code = "";
    for (const src of scripts) code += await (await fetch(src)).text();
    say("interface-scripts", scripts.length);
    say("interface-public-api", code.includes("https://api.kivo.dev"));
    say("interface-dev-api", code.includes("127.0.0.1:8787"));

    say("status-before", sorted(await call("vpn_helper_status")));
    say("rule-sets", JSON.stringify(await call("materialize_rule_sets")));

    // A configuration without a TUN: the packaged sing-box idles, nothing is routed.
    const config = { log: { level: "info" }, outbounds: [{ type: "direct", tag: "direct" }] };
    say("started", JSON.stringify(await call("start_vpn", { configJson: JSON.stringify(config) })));
    say("status-running", sorted(await call("vpn_helper_status")));
    // The test looks at the running process meanwhile.
    await sleep(3000);
    say("stopped", JSON.stringify(await call("stop_vpn")));
    say("status-after", sorted(await call("vpn_helper_status")));
    say("done");
  } catch (e) {
    say("failed", String(e && e.message ? e.message : e));
  }
})();
