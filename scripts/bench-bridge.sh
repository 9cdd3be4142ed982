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
# Usage: scripts/bench-bridge.sh [calls]  (BUILD selects the build folder; default build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
calls="${1:-5000}"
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
    bash "$root/tests/support/xvfb.sh" dbus-run-session -- bash "$0" "$calls"
  exit $?
fi

work="$KIVO_BENCH_INNER"
export HOME XDG_RUNTIME_DIR="$work/run"
HOME="$(getent passwd "$(id -u)" | cut -d: -f6)"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
{ echo "const kivoBench = {calls: $calls};"; cat "$root/scripts/bench-bridge.js"; } > "$work/bench.js"
log="$work/app.log"

launched_us=$(date +%s%6N)
KIVO_TRACE=1 KIVO_TEST_SCRIPT="$work/bench.js" "$bin" > "$log" 2>&1 &
pid=$!
for _ in $(seq 1 1200); do
  grep -q "kivo-bench " "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$pid" 2>/dev/null || true
wait "$pid" || true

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
# The steps on the way, from the trace.
echo "from process start to:"
awk -v a="$launched_us" -v f="$first_us" '$1 == "kivo-trace" && $2 < f && $3 != "command" {
    step = $3; for (i = 4; i <= NF; i++) step = step " " $i
    if (!(step in seen)) { seen[step] = 1; printf "  %-28s %7.1f ms\n", step, ($2 - a) / 1000 } }
  END { printf "process start to the interface'"'"'s first command: %.1f ms\n", (f - a) / 1000 }' "$log"

# The floor, alone on the display once the app has ended, with the drawing settings kivo-desktop
# sets for itself (app/src/shell/gtk/lean_drawing.cpp).
if [ -x "$floor_bin" ]; then
  floor_log="$work/floor.log"
  launched_us=$(date +%s%6N)
  GDK_GL=disable WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/null "$floor_bin" > "$floor_log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do grep -qs "bench-floor shown" "$floor_log" && break; sleep 0.05; done
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  shown_us="$(grep -m1 -oE "bench-floor shown [0-9]+" "$floor_log" | awk '{print $3}')"
  if [ -n "$shown_us" ]; then
    awk -v a="$launched_us" -v b="$shown_us" 'BEGIN { printf "the floor (a bare web-view window), process start to its page loaded: %.1f ms\n", (b - a) / 1000 }'
  else
    echo "the floor window did not load its page: $(tail -n 3 "$floor_log")"
  fi
else
  echo "no $floor_bin: the floor is not timed (build the bench-floor target)"
fi
