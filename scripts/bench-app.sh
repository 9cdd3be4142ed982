#!/usr/bin/env bash
# Benchmark (not a test): kivo-desktop as a user runs it, in each desktop session of the window
# test (tests/desktop/window_session.sh: X11 with a real panel, then headless Wayland with a real
# bar; KIVO_WINDOW_SESSION=x11 or wayland picks one), signed in to the VPN-service stand-in and
# connected through the real helper to the sing-box stand-in (the set-up of the window test,
# tests/desktop/window_env.sh). Prints, for each session:
#   - the floor: the memory of a bare web-view window (tools/bench-floor) measured alone first, then
#     kivo-desktop's against it (PSS, RSS and private dirty size per process, in total and beyond
#     the floor) at the sign-in form, on Home while connected, and at the start and end of the busy
#     Logs screen;
#   - CPU used over 60 s while connected and idle, with the window shown and with it hidden;
#   - the Logs screen while the stand-in writes 5,000 lines per second: lines reaching the page in
#     its first 5 s (target: 600 or more, the live stream keeping up) and per second,
#     the newest shown line's advance per second, the page's frame times, and each process's private
#     dirty size through the run (whether it keeps growing).
# Goals: Kivo's own share (beyond the floor) 15 MB PSS or less, the same after the busy Logs
# screen; hidden idle CPU indistinguishable from zero; the Logs screen never freezes (no frame gap
# near a second).
# Usage: scripts/bench-app.sh [idle seconds, default 60] [busy Logs seconds, default 600]
# (root; BUILD selects the build folder;
# KIVO_WINDOW_APP_ENV adds NAME=VALUE words to the app's environment, for example
# WEBKIT_FORCE_COMPOSITING_MODE=1 to see the figures with WebKit's GL compositing, which the app
# leaves off and which Xvfb can only give through Mesa's software renderer)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Both sessions, one after the other, unless one is named.
if [ -z "${KIVO_WINDOW_STAGE:-}" ] && [ -z "${KIVO_WINDOW_SESSION:-}" ]; then
  status=0
  for session in x11 wayland; do
    echo "=== the $session session"
    KIVO_WINDOW_SESSION="$session" bash "$0" "$@" || status=1
    echo
  done
  exit "$status"
fi
idle="${1:-60}"
# The GUI stage is told the build folder, the Logs time and the flood's rate (its environment is
# the user's, see window_env.sh). KIVO_BENCH_LOG_RATE changes the flood, for example to 1 for the
# frame times of a page at rest.
if [ "${KIVO_WINDOW_STAGE:-}" = gui ]; then
  build="$2" flood_seconds="$4" rate="${5:-5000}"
else
  build="$(realpath -m "${BUILD:-$root/build}")" flood_seconds="${2:-600}" rate="${KIVO_BENCH_LOG_RATE:-5000}"
fi
self="$(realpath "$0")"
bin="$build/app/kivo-desktop"
# The GUI stage runs a staged copy of this script and may not reach the build (window_env.sh).
[ "${KIVO_WINDOW_STAGE:-}" = gui ] ||
  for program in "$bin" "$build/helper/kivo-vpn-helper" "$build/tools/singbox-stub/singbox-stub" \
      "$build/tools/bench-floor/bench-floor"; do
    [ -x "$program" ] || { echo "no $program: build first (make build)" >&2; exit 1; }
  done
# shellcheck source-path=SCRIPTDIR source=../tests/desktop/window_env.sh
. "$root/tests/desktop/window_env.sh"
procs="$root/tests/desktop/window_procs.py"
memory="$root/tests/desktop/window_memory.py"
account="$(python3 -c 'import json, sys; print(json.dumps({"email": sys.argv[1], "password": sys.argv[2]}))' demo@kivo.dev kivo-demo-123)"
kivo_window_enter "$self" "$@"

fail() { echo "benchmark failed: $*" >&2; grep -v "^kivo-trace [0-9]* command " "$KIVO_APP_LOG" | tail -n 40 >&2; exit 1; }

# The bridge commands the interface called between two times (microseconds), by name.
commands_between() {
  awk -v from="$1" -v to="$2" '$1 == "kivo-trace" && $3 == "command" && $2 >= from && $2 < to { n[$4]++; all++ }
    END { if (!all) print "  bridge commands in that time: none"
          else { printf "  bridge commands in that time:"; for (c in n) printf " %s %d", c, n[c]; print "" } }' "$KIVO_APP_LOG"
}

quit_from_tray() {
  kivo_window_tray_choose Quit || fail "the tray's Quit could not be chosen"
  local _
  for _ in $(seq 1 300); do kill -0 "$KIVO_APP_PID" 2>/dev/null || break; sleep 0.1; done
  wait "$KIVO_APP_PID" 2>/dev/null || fail "the app did not quit cleanly"
}

floor="${KIVO_WINDOW_WORK:-}/gui/floor.json"
plain_floor="${KIVO_WINDOW_WORK:-}/gui/floor-plain.json"
# What kivo-desktop sets before GTK starts so that its own process loads no GL driver
# (app/src/shell/gtk/lean_drawing.cpp); the floor is measured with and without it.
lean_drawing="GDK_GL=disable WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_WEB_RENDER_DEVICE_FILE=/dev/null"

# measure_floor FILE ENV…: the floor, alone on the display (its processes would share libraries
# with the app's, which lowers everybody's PSS): started, measured once its page shows and has
# settled, its figures kept in FILE, ended.
measure_floor() {
  local file="$1" log="$KIVO_WINDOW_WORK/gui/floor.log" pid _
  shift
  local session_env=()
  [ "$KIVO_WINDOW_SESSION" = x11 ] || session_env=(GDK_BACKEND=wayland)
  # shellcheck disable=SC2086  # KIVO_WINDOW_APP_ENV is a list of NAME=VALUE words
  env "${session_env[@]}" ${KIVO_WINDOW_APP_ENV:-} "$@" "$KIVO_WINDOW_WORK/stage/bench-floor" > "$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 300); do grep -qs "bench-floor shown" "$log" && break; sleep 0.1; done
  grep -qs "bench-floor shown" "$log" || fail "the floor window did not show its page: $(tail -n 5 "$log")"
  sleep 5
  python3 "$memory" save "$pid" "$file"
  kill "$pid"
  wait "$pid" 2>/dev/null
  # Its web processes end when they lose the program.
  for _ in $(seq 1 50); do pgrep -u "$(id -u)" WebKit > /dev/null || break; sleep 0.1; done
  echo
}

measure_floors() {
  echo "The plain floor: a bare web-view window with one static page, drawn as kivo-desktop draws:"
  measure_floor "$plain_floor"
  if [[ " ${KIVO_WINDOW_APP_ENV:-} " == *" WEBKIT_FORCE_COMPOSITING_MODE="* ]]; then
    cp "$plain_floor" "$floor"
  else
    echo "The floor: the same, set up as kivo-desktop sets up its drawing (no GL driver in the program):"
    # shellcheck disable=SC2086  # a list of NAME=VALUE words
    measure_floor "$floor" $lean_drawing
  fi
}

# kivo-desktop's memory against the floor.
memory_against_floor() { python3 "$memory" against "$floor" "$KIVO_APP_PID" "$plain_floor"; }

# Signed in, connected, idle: memory, then CPU with the window shown and hidden.
gui_idle() {
  kivo_window_desktop || exit 1
  measure_floors
  kivo_window_start_app idle "${account%\}}, \"holdAtSignInMs\": 8000, \"holdAtHomeMs\": 10000}"
  # A desktop with a tray, so that closing hides the window.
  kivo_window_start_tray_host || fail "the app did not notice the tray host"
  kivo_window_wait_line "kivo-window sign-in" 60 || fail "the sign-in form did not show"
  sleep 5
  echo "Memory at the sign-in form:"
  memory_against_floor
  kivo_window_wait_line "kivo-window home" 60 || fail "the sign-in did not reach Home"
  kivo_window_wait_line "kivo-window connected" 90 || fail "Connect did not reach \"Connected\""
  sleep 5
  echo
  echo "Memory on Home while connected:"
  memory_against_floor
  echo "  where the resident memory lies:"
  python3 "$procs" memory "$KIVO_APP_PID"
  echo
  echo "Idle CPU while connected, window shown, over $idle s:"
  local from
  from="$(date +%s%6N)"
  python3 "$procs" cpu "$KIVO_APP_PID" "$idle"
  commands_between "$from" "$(date +%s%6N)"
  kivo_window_close_request || fail "no window titled Kivo to close"
  kivo_window_wait_line "kivo-window event main-window-visible false" 10 || fail "the window did not hide"
  sleep 5
  echo
  echo "Idle CPU while connected, window hidden, over $idle s:"
  from="$(date +%s%6N)"
  python3 "$procs" cpu "$KIVO_APP_PID" "$idle"
  commands_between "$from" "$(date +%s%6N)"
  quit_from_tray
}

# The Logs screen while the stand-in writes $rate lines per second at level info.
gui_logs() {
  kivo_window_desktop || exit 1
  # The panel too: the run ends by the tray's Quit.
  kivo_window_start_tray_host_only || fail "no tray host"
  kivo_window_start_app logs "${account%\}}, \"logLevel\": \"info\", \"logsSeconds\": $flood_seconds}"
  kivo_window_wait_line "kivo-window connected" 120 || fail "Connect did not reach \"Connected\""
  echo
  echo "CPU while the Logs screen shows $rate sing-box lines per second:"
  kivo_window_wait_line "kivo-window measuring" 60 || fail "no stand-in lines on the Logs screen"
  echo "  memory at the start:"
  memory_against_floor
  # The dirty sizes meanwhile, 20 samples over the run: growth that goes on is a leak, a saw tooth
  # is the collector at work.
  python3 "$procs" cpu "$KIVO_APP_PID" "$((flood_seconds - 1))" "$(( (flood_seconds + 19) / 20 ))"
  kivo_window_wait_line "kivo-window logs" 60 || fail "the Logs screen could not be measured"
  grep -o "kivo-window logs .*" "$KIVO_APP_LOG" | head -n1 | cut -d' ' -f3- | python3 -c '
import json, sys
r = json.load(sys.stdin)
mean = lambda v: sum(v) / len(v)
print("")
print("The Logs screen under %s sing-box lines per second, over %d s:" % (sys.argv[1], len(r["shownPerSecond"])))
print("  lines reaching the page in the first 5 s: %d (target: 600 or more)" % sum(r["receivedPerSecond"][:5]))
print("  lines reaching the page per second: %s (mean %d)" % (", ".join(map(str, r["receivedPerSecond"])), mean(r["receivedPerSecond"])))
print("  time spent in the log handler of the interface per second: %s ms" % ", ".join(map(str, r["handlingMsPerSecond"])))
print("  newest shown line advanced per second: %s (mean %d)" % (", ".join(map(str, r["shownPerSecond"])), mean(r["shownPerSecond"])))
print("  frames: %d; frame time p50 %.1f ms, p95 %.1f ms, max %.1f ms; frames over 20 ms (a refresh missed): %d; over 100 ms: %d"
      % (r["frames"], r["p50"], r["p95"], r["max"], r["over20"], r["over100"]))
print("  (the page times frames in whole milliseconds: at 60 Hz every frame reads 16 or 17 ms)")
print("  of those over 20 ms: %d while lines were reaching the page (worst %.1f ms), %d while the pane changed (worst %.1f ms),"
      % (r["over20WhileArriving"], r["worstWhileArriving"], r["over20WhileChanging"], r["worstWhileChanging"]))
print("  %d at other times, the load of the machine itself (worst %.1f ms)" % (r["over20Otherwise"], r["worstOtherwise"]))
print("  lines drawn in the pane at the end (only those in view are): %d" % r["linesInPane"])' "$rate"
  echo
  echo "Memory after $flood_seconds s of the busy Logs screen:"
  memory_against_floor
  quit_from_tray
}

root_stage() {
  trap kivo_window_cleanup EXIT
  local dist
  dist="$(sed -nE 's/^KIVO_UI_DIST:PATH=(.*)$/\1/p' "$build/CMakeCache.txt")"
  kivo_window_prepare "$root" "$build/tools/singbox-stub/singbox-stub" "${dist:-$root/ui/dist}" || exit 1
  kivo_window_stage "$root" "$self" "$bin" || exit 1
  install -m 0755 "$build/tools/bench-floor/bench-floor" "$KIVO_WINDOW_WORK/stage/bench-floor"
  local where="Xvfb (1280x800) with xfce4-panel"
  [ "$KIVO_WINDOW_SESSION" = x11 ] || where="headless sway (1280x800, pixman) with waybar, a native Wayland client"
  echo "kivo-desktop under $where, as the user $KIVO_TEST_USER; app environment: ${KIVO_WINDOW_APP_ENV:-as is}"
  echo
  kivo_start_helper "$build/helper/kivo-vpn-helper" || exit 1
  kivo_window_gui "$idle" "$build" idle "$flood_seconds" || exit 1
  # The stand-in reads its knobs at start: a second helper and stand-in for the flood.
  pkill -KILL -P "$KIVO_HELPER_PID" 2>/dev/null || true
  kivo_stop_helper
  kivo_stub_knobs "$KIVO_WINDOW_WORK/trusted/binaries/sing-box" KIVO_STUB_MAKE_TUN=tun0 KIVO_STUB_LINES_PER_SEC="$rate"
  kivo_start_helper "$build/helper/kivo-vpn-helper" || exit 1
  kivo_window_gui "$idle" "$build" logs "$flood_seconds" "$rate" || exit 1
}

case "$KIVO_WINDOW_STAGE" in
  root) root_stage "$@" ;;
  gui) if [ "$3" = idle ]; then gui_idle; else gui_logs; fi ;;
esac
