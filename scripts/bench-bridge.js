// Page side of scripts/bench-bridge.sh: times get_platform round trips through the real bridge.
// The script prepends `const kivoBench = {calls}`; results go to the console, which the shell
// copies to standard output for harness runs.
// The interface's first drawing (React's first commit into #root) goes into the app's trace as a
// command of its own: the bridge refuses the name, the trace keeps its time.
(() => {
  const root = document.getElementById("root");
  if (!root) return;
  const drawn = () => window.webkit.messageHandlers.kivo.postMessage({ cmd: "bench_interface_drawn" });
  if (root.firstElementChild) return void drawn();
  const watch = new MutationObserver(() => {
    if (!root.firstElementChild) return;
    watch.disconnect();
    drawn();
  });
  watch.observe(root, { childList: true });
})();
(async () => {
  const post = () => window.webkit.messageHandlers.kivo.postMessage({ cmd: "get_platform" });
  // Let the interface finish its own start-up calls first.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  for (let i = 0; i < 200; i++) await post();
  const times = [];
  const started = performance.now();
  for (let i = 0; i < kivoBench.calls; i++) {
    const t0 = performance.now();
    const reply = await post();
    times.push(performance.now() - t0);
    if (!reply.ok) throw new Error("get_platform failed");
  }
  const total = performance.now() - started;
  times.sort((a, b) => a - b);
  const pick = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  const steps = times.filter((t, i) => i > 0 && t !== times[i - 1]).length;
  console.log(
    `kivo-bench calls=${times.length} median_ms=${pick(0.5).toFixed(3)} p99_ms=${pick(0.99).toFixed(3)} ` +
      `mean_ms=${(total / times.length).toFixed(3)} min_ms=${times[0].toFixed(3)} max_ms=${times[times.length - 1].toFixed(3)} distinct=${steps + 1}`,
  );
})().catch((e) => console.log(`kivo-bench failed ${e}`));
