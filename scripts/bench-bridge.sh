#!/usr/bin/env bash
# Benchmark (not a test): the median and 99th percentile of a get_platform round trip through the
# real web-view bridge of kivo-desktop under Xvfb, and the time from process start to the
# interface's first command, with the steps on the way (the app's trace). Goals: round trip
# median under 1 ms; the first command under 300 ms after the process started. For scale, the same
# run then times a bare web-view window (tools/bench-floor, one static page, drawn as Kivo draws)
# from its process start to its page loaded: WebKit's own start-up, which no step of Kivo's removes.
# The page calls get_platform back to back, so the gap between two calls arriving in the backend
# (its microsecond trace) is one whole round trip: request, dispatch, reply, promise, next request.
# The page's own clock (performance.now, whole milliseconds in WebKit) gives the mean as a check.
# Among the steps, "interface drawn" is React's first commit into the page (the page script marks
# it in the trace): a first command sent sooner is no gain if the drawing comes later.
# Usage: scripts/bench-bridge.sh [calls, default 5000] [starts of each, default 5]  (BUILD selects the
# build folder; default build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
calls="${1:-5000}"
rounds="${2:-5}"
bin="$(realpath -m "${BUILD:-$root/build}/app/kivo-desktop")"
floor_bin="$(dirname "$(dirname "$bin")")/tools/bench-floor/bench-floor"
[ -x "$bin" ] || { echo "no $bin: build first (make build)" >&2; exit 1; }

if [ -z "${KIVO_BENCH_INNER:-}" ]; then
  # An empty home directory in a private mount namespace: the run touches nothing real.
  work="$(mktemp -d /tmp/kivo-bench-XXXXXX)"
  # WebKit's helper processes may still be finishing their writes when the program has exited.
  trap 'rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }' EXIT
  mkdir -p "$work/home"
  real_home="$(getent passwd "$(id -u)" | cut -d: -f6)"
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  KIVO_BENCH_INNER="$work" BUILD="$(dirname "$(dirname "$bin")")" unshare --mount --propagation private \
    bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' _ "$work/home" "$real_home" \
    bash "$root/tests/support/xvfb.sh" dbus-run-session -- bash "$0" "$calls" "$rounds"
  exit $?
fi

work="$KIVO_BENCH_INNER"
export HOME XDG_RUNTIME_DIR="$work/run"
HOME="$(getent passwd "$(id -u)" | cut -d: -f6)"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
{ echo "const kivoBench = {calls: $calls};"; cat "$root/scripts/bench-bridge.js"; } > "$work/bench.js"
log="$work/app.log"

# A desktop session has its accessibility bus running before any program starts; here the first
# program to start would launch it and wait for it (GTK asks for its address at start). Started
# first, so that neither Kivo nor the floor pays for it.
gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress > /dev/null ||
  echo "note: no accessibility bus; both programs start without one" >&2

# One start of kivo-desktop; its log in $1. The script makes CALLS round trips, then the app ends.
run_app() {
  local run_log="$1" app_pid
  date +%s%6N > "$run_log.launched"
  KIVO_TRACE=1 KIVO_TEST_SCRIPT="$work/bench.js" "$bin" > "$run_log" 2>&1 &
  app_pid=$!
  for _ in $(seq 1 1200); do
    grep -q "kivo-bench " "$run_log" && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$app_pid" 2>/dev/null || true
  wait "$app_pid" || true
}

# One start of the floor, alone on the display, with the drawing settings kivo-desktop sets for
# itself (app/src/shell/gtk/lean_drawing.cpp); prints its process start to its page loaded, in ms.
run_floor() {
  local floor_log="$work/floor.log" floor_pid launched shown
  launched=$(date +%s%6N)
  GDK_GL=disable WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/null "$floor_bin" > "$floor_log" 2>&1 &
  floor_pid=$!
  for _ in $(seq 1 300); do grep -qs "bench-floor shown" "$floor_log" && break; sleep 0.05; done
  kill -TERM "$floor_pid" 2>/dev/null || true
  wait "$floor_pid" 2>/dev/null || true
  shown="$(grep -m1 -oE "bench-floor shown [0-9]+" "$floor_log" | awk '{print $3}')"
  if [ -n "$shown" ]; then awk -v a="$launched" -v b="$shown" 'BEGIN { printf "%.1f\n", (b - a) / 1000 }'; fi
}

run_app "$log"
result="$(grep -o "kivo-bench .*" "$log" | head -1)"
first_us="$(grep -m1 -oE "kivo-trace [0-9]+ command " "$log" | awk '{print $2}')"
if [ -z "$result" ] || [ -z "$first_us" ] || [[ "$result" == *failed* ]]; then
  echo "benchmark failed; log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
grep -oE "kivo-trace [0-9]+ command get_platform" "$log" | awk '{print $2}' | tail -n "$calls" |
  python3 -c '
import statistics, sys
t = [int(x) for x in sys.stdin.read().split()]
gaps = sorted((b - a) / 1000 for a, b in zip(t, t[1:]))
pick = lambda q: gaps[min(len(gaps) - 1, int(q * len(gaps)))]
print("get_platform round trip through the web-view bridge, %d calls: median %.3f ms, p99 %.3f ms, max %.3f ms"
      % (len(gaps), statistics.median(gaps), pick(0.99), gaps[-1]))'
echo "page clock (1 ms resolution): ${result#kivo-bench }"
# Start-up varies by tens of milliseconds from one start to the next on a busy machine: further
# starts of each, taking turns, and the medians.
{ echo "const kivoBench = {calls: 20};"; cat "$root/scripts/bench-bridge.js"; } > "$work/bench.js"
floors=()
[ -x "$floor_bin" ] || echo "no $floor_bin: the floor is not timed (build the bench-floor target)"
for round in $(seq 1 "$rounds"); do
  if [ "$round" -gt 1 ]; then run_app "$work/app-$round.log"; fi
  if [ -x "$floor_bin" ]; then floors+=("$(run_floor)"); fi
done
# The steps on the way, from the trace (medians over the starts).
echo "from process start to (median of $rounds starts):"
for run_log in "$log" "$work"/app-*.log; do
  [ -f "$run_log" ] || continue
  awk -v a="$(cat "$run_log.launched")" '$1 == "kivo-trace" {
      if ($3 == "command" && $4 == "bench_interface_drawn") step = "interface drawn (first render)"
      else if ($3 == "command") { if (!commanded) printf "first command\t%.1f\n", ($2 - a) / 1000; commanded = 1; next }
      else if (commanded) next
      else { step = $3; for (i = 4; i <= NF; i++) step = step " " $i }
      if (!(step in seen)) { seen[step] = 1; printf "%s\t%.1f\n", step, ($2 - a) / 1000 } }' "$run_log"
done | python3 -c '
import statistics, sys
steps, order = {}, []
for line in sys.stdin:
    step, ms = line.rstrip("\n").split("\t")
    if step not in steps:
        steps[step] = []
        order.append(step)
    steps[step].append(float(ms))
order.sort(key=lambda s: statistics.median(steps[s]))
for step in order:
    if step != "first command":
        print("  %-28s %7.1f ms" % (step, statistics.median(steps[step])))
first = steps["first command"]
print("process start to the interface'"'"'s first command: median %.1f ms (each start: %s)"
      % (statistics.median(first), ", ".join("%.0f" % x for x in first)))'
if [ "${#floors[@]}" -gt 0 ]; then
  printf '%s\n' "${floors[@]}" | python3 -c '
import statistics, sys
t = [float(x) for x in sys.stdin.read().split()]
if t:
    print("the floor (a bare web-view window), process start to its page loaded: median %.1f ms (each start: %s)"
          % (statistics.median(t), ", ".join("%.0f" % x for x in t)))
else:
    print("the floor window did not load its page")'
fi
