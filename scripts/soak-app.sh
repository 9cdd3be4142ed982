#!/usr/bin/env bash
# Benchmark (not a test): kivo-desktop as a user runs it, in the X11 session of the window test
# (tests/desktop/window_session.sh: Xvfb with a real panel; KIVO_WINDOW_SESSION=wayland runs the
# headless Wayland one instead), signed in to the VPN-service stand-in and connected through the
# real helper to the sing-box stand-in (the set-up of the window test, tests/desktop/window_env.sh),
# so that what is measured is the window and its backend. With the Logs screen open, it disconnects
# and connects CYCLES times from the tray's menu (tests/desktop/window_drive.js says why the tray)
# and prints:
#   - every 20 cycles, the private dirty size of kivo-desktop and of its web and network processes,
#     kivo-desktop's threads and open descriptors (3 s after the cycle's connect showed, so that
#     the connect's own work has settled), and the lines the Logs screen holds;
#   - the bridge's round trip (get_platform from the page, back to back, timed by the backend's
#     trace), median and p95, before the first cycle and after the last;
#   - connect and disconnect times (the tray's request to the interface's line on the Logs screen),
#     p50, p95 and max.
# Targets: memory flat within the collectors' saw tooth, no growth of kivo-desktop's threads or
# descriptors; how they are judged is written in tests/desktop/window_soak.py and printed with the
# verdicts. Exits non-zero when a target is missed.
# Usage: scripts/soak-app.sh [cycles, default 200]  (root; BUILD selects the build folder;
# KIVO_WINDOW_APP_ENV adds NAME=VALUE words to the app's environment; KIVO_SOAK_APP_LOG=FILE keeps
# the app's log there)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export KIVO_WINDOW_SESSION="${KIVO_WINDOW_SESSION:-x11}"
cycles="${1:-200}"
[[ "$cycles" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [cycles, a positive number]" >&2; exit 2; }
every=20
settle=3
# get_platform round trips at each end.
calls=1000
# Lines the sing-box stand-in writes at each start besides its own few, as a real one writes for the
# connections it carries: the Logs screen's store (1,000 lines) fills within the first 40 cycles,
# and the cycles after show the screen at its limit, where its memory must stay.
burst=20
self="$(realpath "$0")"
if [ "${KIVO_WINDOW_STAGE:-}" != gui ]; then
  build="$(realpath -m "${BUILD:-$root/build}")"
  bin="$build/app/kivo-desktop"
  # The GUI stage runs a staged copy of this script and may not reach the build (window_env.sh).
  for program in "$bin" "$build/helper/kivo-vpn-helper" "$build/tools/singbox-stub/singbox-stub"; do
    [ -x "$program" ] || { echo "no $program: build first (make build)" >&2; exit 1; }
  done
fi
# shellcheck source-path=SCRIPTDIR source=../tests/desktop/window_env.sh
. "$root/tests/desktop/window_env.sh"
soak="$root/tests/desktop/window_soak.py"
account="$(python3 -c 'import json, sys; print(json.dumps({"email": sys.argv[1], "password": sys.argv[2]}))' demo@kivo.dev kivo-demo-123)"
kivo_window_enter "$self" "$@"

fail() { echo "benchmark failed: $*" >&2; grep -v "^kivo-trace [0-9]* command " "$KIVO_APP_LOG" | tail -n 40 >&2; exit 1; }

# sample CYCLE [LINES]
sample() {
  sleep "$settle"
  python3 "$soak" sample "$KIVO_APP_PID" "$1" "$KIVO_WINDOW_WORK/gui/samples.jsonl" ${2:+"$2"} || fail "no figures of the app"
}

# The connect times of cycles FROM to TO, as the page wrote them.
connect_times() {
  grep -oE "kivo-window cycle [0-9]+ [0-9]+" "$KIVO_APP_LOG" |
    awk -v from="$1" -v to="$2" '$3 >= from && $3 <= to { printf "%s%s", sep, $4; sep = " " } END { print "" }'
}

gui_soak() {
  kivo_window_desktop || exit 1
  # The panel first: the tray is how the cycles are driven, and the run ends by its Quit.
  kivo_window_start_tray_host_only || fail "no tray host"
  # sing-box at level info, as one looks into a connection with the Logs screen open.
  kivo_window_start_app soak "${account%\}}, \"logLevel\": \"info\", \"cycles\": $cycles, \"bridgeCalls\": $calls}"
  kivo_window_wait_line "kivo-window connected" 120 || fail "Connect did not reach \"Connected\""
  kivo_window_wait_line "kivo-window soak-ready" 60 || fail "the Logs screen did not open"
  echo "Connected, the Logs screen open; $cycles disconnect and connect cycles from the tray's menu."
  echo "Every $every cycles ($settle s after the connect showed):"
  sample 0
  local i last=0
  for i in $(seq 1 "$cycles"); do
    kivo_window_tray_wait kivo-connected '.*' '.*Disconnect \| .*' 30 || fail "cycle $i: the tray offers no Disconnect"
    kivo_window_tray_choose Disconnect || fail "cycle $i: the tray's Disconnect could not be chosen"
    kivo_window_wait_line "kivo-window disconnected $i " 60 || fail "cycle $i: no \"Disconnected\" on the Logs screen"
    kivo_window_tray_wait kivo-disconnected '.*' '.*Connect \| .*' 30 || fail "cycle $i: the tray offers no Connect"
    kivo_window_tray_choose Connect || fail "cycle $i: the tray's Connect could not be chosen"
    kivo_window_wait_line "kivo-window cycle $i " 120 || fail "cycle $i: no \"Connected to\" on the Logs screen"
    if [ $((i % every)) = 0 ] || [ "$i" = "$cycles" ]; then
      # The last figures after the page's last round trips, as the first came after its first.
      [ "$i" != "$cycles" ] || kivo_window_wait_line "kivo-window soak-done" 120 || fail "no round trips at the end"
      echo "  connect ms, cycles $((last + 1))-$i: $(connect_times $((last + 1)) "$i")"
      sample "$i" "$(grep -oE "kivo-window cycle $i [0-9]+ [0-9]+" "$KIVO_APP_LOG" | awk '{print $5}')"
      last=$i
    fi
  done
  echo
  echo "The bridge's round trip (page to backend to page):"
  python3 "$soak" bridge "$KIVO_APP_LOG" start || fail "no round trips of the bridge at the start"
  python3 "$soak" bridge "$KIVO_APP_LOG" end || fail "no round trips of the bridge at the end"
  echo
  echo "Connect and disconnect times:"
  python3 "$soak" connects "$KIVO_APP_LOG"
  echo
  local status=0
  python3 "$soak" verdict "$KIVO_WINDOW_WORK/gui/samples.jsonl" || status=1
  kivo_window_tray_choose Quit || fail "the tray's Quit could not be chosen"
  local _
  for _ in $(seq 1 300); do kill -0 "$KIVO_APP_PID" 2>/dev/null || break; sleep 0.1; done
  wait "$KIVO_APP_PID" 2>/dev/null || fail "the app did not quit cleanly"
  exit "$status"
}

root_stage() {
  trap kivo_window_cleanup EXIT
  local dist
  dist="$(sed -nE 's/^KIVO_UI_DIST:PATH=(.*)$/\1/p' "$build/CMakeCache.txt")"
  kivo_window_prepare "$root" "$build/tools/singbox-stub/singbox-stub" "${dist:-$root/ui/dist}" || exit 1
  kivo_window_stage "$root" "$self" "$bin" || exit 1
  kivo_stub_knobs "$KIVO_WINDOW_WORK/trusted/binaries/sing-box" KIVO_STUB_MAKE_TUN=tun0 KIVO_STUB_BURST_LINES="$burst"
  local where="Xvfb (1280x800) with xfce4-panel"
  [ "$KIVO_WINDOW_SESSION" = x11 ] || where="headless sway (1280x800, pixman) with waybar, a native Wayland client"
  echo "kivo-desktop under $where, as the user $KIVO_TEST_USER; app environment: ${KIVO_WINDOW_APP_ENV:-as is}"
  echo
  kivo_start_helper "$build/helper/kivo-vpn-helper" || exit 1
  local status=0
  kivo_window_gui "$cycles" || status=1
  # The app's log holds the page's line for each cycle and the backend's trace.
  [ -z "${KIVO_SOAK_APP_LOG:-}" ] || cp "$KIVO_WINDOW_WORK/gui/app-soak.log" "$KIVO_SOAK_APP_LOG" || status=1
  exit "$status"
}

case "$KIVO_WINDOW_STAGE" in
  root) root_stage ;;
  gui) gui_soak ;;
esac
