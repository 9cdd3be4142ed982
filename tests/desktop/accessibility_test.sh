#!/usr/bin/env bash
# The real window as a screen reader meets it: kivo-desktop runs as the test user in the session
# of window_env.sh, signs in against the VPN-service stand-in and waits on Home; atspi_walk.py
# walks its accessible tree on the session's AT-SPI bus (started by D-Bus activation, as on a
# desktop), finds the side bar, the connection's state, Connect, the region picker and a switch by
# role and name, and presses Connect through AT-SPI's action interface; the connection then runs
# through the real helper. The page follows GTK's dark preference: started again with
# gtk-application-prefer-dark-theme in the user's GTK settings, it is given prefers-color-scheme
# dark (and light without it).
# Usage: accessibility_test.sh <kivo-desktop> <kivo-vpn-helper> <singbox-stub> <source dir> <its ui dist>
set -uo pipefail
self="$(realpath "$0")"
# The GUI stage runs a staged copy and may not reach the paths given (window_env.sh).
if [ "${KIVO_WINDOW_STAGE:-}" != gui ]; then
  set -- "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")" "$(realpath "$4")" "$(realpath "$5")"
fi
bin="$1" helper="$2" stub="$3" src="$4" dist="$5"
# shellcheck source-path=SCRIPTDIR source=window_env.sh
. "$(dirname "$self")/window_env.sh"
kivo_window_enter "$self" "$@"

work="$KIVO_WINDOW_WORK"
here="$(dirname "$self")"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

account() {
  python3 -c 'import json, sys
print(json.dumps({"email": "demo@kivo.dev", "password": "kivo-demo-123", **json.loads(sys.argv[1])}))' "${1:-"{}"}"
}

# start_app NAME JSON: kivo_window_start_app, the page also saying which colour scheme it was given
# ("kivo-window scheme light|dark") as it starts. The settings are written into the page script as
# a JavaScript expression (const kivoWindow = …;), so the line goes in as one ahead of them.
start_app() {
  kivo_window_start_app "$1" "(console.log(\"kivo-window scheme \" + (matchMedia(\"(prefers-color-scheme: dark)\").matches ? \"dark\" : \"light\")), $2)"
}

end_app() {
  kill -TERM "$KIVO_APP_PID" 2>/dev/null
  for _ in $(seq 1 300); do kill -0 "$KIVO_APP_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$KIVO_APP_PID" 2>/dev/null
  wait "$KIVO_APP_PID" 2>/dev/null || true
}

gui_stage() {
  kivo_window_desktop || exit 1
  start_app a11y "$(account '{"holdAtHomeMs": 600000}')"
  kivo_window_wait_line "kivo-window home" 60 || fail "the sign-in did not reach Home"
  grep -q "kivo-window scheme light" "$KIVO_APP_LOG" || fail "without a dark preference the page was not given the light scheme: $(grep -o "kivo-window scheme .*" "$KIVO_APP_LOG")"
  if /usr/bin/python3 "$here/atspi_walk.py" 60 > "$work/gui/atspi.log" 2>&1; then
    [ -n "$(kivo_window_singbox_pid)" ] || fail "Connect pressed through AT-SPI: the helper runs no sing-box"
  else
    fail "the accessible tree: $(grep "atspi failed" "$work/gui/atspi.log" || tail -n 5 "$work/gui/atspi.log")"
  fi
  sed 's/^/  /' "$work/gui/atspi.log"
  end_app

  # GTK's dark preference, as a desktop's style setting writes it. WebKitGTK 2.50 gives a page no
  # dark appearance at all while WEBKIT_WEB_RENDER_DEVICE_FILE is /dev/null, which the shell sets
  # unless the user has set it (lean_drawing): this start sets it empty, WebKit's default look-up.
  install -d "$HOME/.config/gtk-3.0"
  printf '[Settings]\ngtk-application-prefer-dark-theme=1\n' > "$HOME/.config/gtk-3.0/settings.ini"
  KIVO_WINDOW_APP_ENV="WEBKIT_WEB_RENDER_DEVICE_FILE=" start_app dark "$(account '{"holdAtHomeMs": 600000}')"
  kivo_window_wait_line "kivo-window home" 60 || fail "with the dark preference: the app did not reach Home"
  grep -q "kivo-window scheme dark" "$KIVO_APP_LOG" ||
    fail "with gtk-application-prefer-dark-theme the page was not given the dark scheme: $(grep -o "kivo-window scheme .*" "$KIVO_APP_LOG")"
  end_app
  rm -f "$HOME/.config/gtk-3.0/settings.ini"
  exit $((failures > 0))
}

root_stage() {
  trap kivo_window_cleanup EXIT
  local status=0
  kivo_window_prepare "$src" "$stub" "$dist" || status=$?
  [ "$status" = 0 ] || exit "$status"
  kivo_window_stage "$src" "$self" "$bin" || exit 1
  kivo_start_helper "$helper" KIVO_HELPER_RESOLV_CONF="$work/resolv.conf" KIVO_HELPER_STATE_DIR="$work/helper-state" || exit 1
  local gui_status=0
  kivo_window_gui "$@" || gui_status=$?
  [ "$gui_status" = 0 ] || fail "the GUI stage failed (status $gui_status)"
  local left
  left="$(kivo_window_leftovers)"
  [ -z "$left" ] || fail "the session left behind: $left"
  if [ "$failures" -ne 0 ]; then
    echo "--- helper"; tail -n 20 "$KIVO_HELPER_DIR/stderr"
    exit 1
  fi
  echo "desktop accessibility: the real window's accessible tree names the side bar, the state, Connect, the region picker (collapsed, then open with its region selected) and a switch with its state; Connect pressed through AT-SPI connected through the helper; the page follows GTK's dark preference"
}

case "$KIVO_WINDOW_STAGE" in
  root) root_stage "$@" ;;
  gui) gui_stage "$@" ;;
esac
