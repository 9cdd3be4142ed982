#!/usr/bin/env bash
# The real window as a screen reader meets it: kivo-desktop runs as the test user in the session
# of window_env.sh, signs in against the VPN-service stand-in and waits on Home; atspi_walk.py
# walks its accessible tree on the session's AT-SPI bus (started by D-Bus activation, as on a
# desktop), finds the side bar, the connection's state, Connect, the region picker and a switch by
# role and name, and presses Connect through AT-SPI's action interface; the connection then runs
# through the real helper. The page follows the desktop's style, animations and text scaling:
# started again with gtk-application-prefer-dark-theme and gtk-enable-animations off in the user's
# GTK settings it is dark with reduced motion (and light with full motion without them); with a settings portal on the session bus the portal's colour scheme wins and a change of it
# reaches the page at once; with GTK's font resolution scaled 1.5 times the page is zoomed as much.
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

# start_app NAME JSON: kivo_window_start_app, the page also saying which colour scheme the shell
# gave it, the page's background colour and the motion asked for, as it starts and whenever the
# scheme changes ("kivo-window scheme light|dark rgb(…) motion full|reduce"). The settings are written into the page script as a
# JavaScript expression (const kivoWindow = …;), so the lines go in as one ahead of them.
start_app() {
  # Said once the page's style sheet applies (a change before then is said then).
  local say='() => { const line = () => console.log("kivo-window scheme " + document.documentElement.dataset.colorScheme + " " + getComputedStyle(document.body).backgroundColor + " motion " + document.documentElement.dataset.motion); document.readyState === "complete" ? line() : addEventListener("load", line, { once: true }); }'
  kivo_window_start_app "$1" "(($say)(), new MutationObserver($say).observe(document.documentElement, {attributes: true, attributeFilter: [\"data-color-scheme\"]}), $2)"
}

# The width of the page's viewport in CSS pixels as the page started.
page_width() { grep -o "kivo-window scale .*" "$KIVO_APP_LOG" | head -n1 | cut -d' ' -f4; }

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
  grep -q "kivo-window scheme light rgb(243, 245, 248) motion full" "$KIVO_APP_LOG" ||
    fail "without a dark preference or reduced motion the page was not given the light scheme and full motion: $(grep -o "kivo-window scheme .*" "$KIVO_APP_LOG")"
  local usual_width
  usual_width="$(page_width)"
  if /usr/bin/python3 "$here/atspi_walk.py" 60 > "$work/gui/atspi.log" 2>&1; then
    [ -n "$(kivo_window_singbox_pid)" ] || fail "Connect pressed through AT-SPI: the helper runs no sing-box"
  else
    fail "the accessible tree: $(grep "atspi failed" "$work/gui/atspi.log" || tail -n 5 "$work/gui/atspi.log")"
  fi
  sed 's/^/  /' "$work/gui/atspi.log"
  end_app

  # GTK's dark preference and animations off, as a desktop's settings write them.
  install -d "$HOME/.config/gtk-3.0"
  printf '[Settings]\ngtk-application-prefer-dark-theme=1\ngtk-enable-animations=0\n' > "$HOME/.config/gtk-3.0/settings.ini"
  start_app gtk-dark "$(account '{"holdAtHomeMs": 600000}')"
  kivo_window_wait_line "kivo-window home" 60 || fail "with GTK's dark preference: the app did not reach Home"
  grep -q "kivo-window scheme dark rgb(15, 20, 27) motion reduce" "$KIVO_APP_LOG" ||
    fail "with gtk-application-prefer-dark-theme and gtk-enable-animations off the page was not given the dark scheme and reduced motion: $(grep -o "kivo-window scheme .*" "$KIVO_APP_LOG")"
  end_app

  # The portal's colour scheme wins over GTK's (light here, against GTK's dark), and the page
  # follows it when the user changes the desktop's style.
  /usr/bin/python3 "$here/portal_settings_standin.py" 2 > "$work/gui/portal.log" 2>&1 &
  local portal=$!
  local _
  for _ in $(seq 1 50); do grep -qx ready "$work/gui/portal.log" && break; sleep 0.1; done
  grep -qx ready "$work/gui/portal.log" || fail "the portal stand-in did not start: $(cat "$work/gui/portal.log")"
  start_app portal "$(account '{"holdAtHomeMs": 600000}')"
  kivo_window_wait_line "kivo-window home" 60 || fail "with a portal: the app did not reach Home"
  # The shell asks the portal after the page has started: the light scheme may come second.
  kivo_window_wait_line "kivo-window scheme light rgb(243, 245, 248)" 10 ||
    fail "the portal's light preference did not win over GTK's dark one: $(grep -o "kivo-window scheme .*" "$KIVO_APP_LOG")"
  kill -USR1 "$portal"
  kivo_window_wait_count "kivo-window scheme dark rgb(15, 20, 27)" "$(($(kivo_window_count "kivo-window scheme dark rgb(15, 20, 27)") + 1))" 10 ||
    fail "the page did not follow the portal's change to dark: $(grep -o "kivo-window scheme .*" "$KIVO_APP_LOG")"
  end_app
  kill -TERM "$portal"
  wait "$portal" 2>/dev/null
  rm -f "$HOME/.config/gtk-3.0/settings.ini"

  # The desktop's text scaling (GTK's font resolution, here scaled by half again): the page zooms
  # by it, so its viewport is two thirds as wide in CSS pixels.
  KIVO_WINDOW_APP_ENV="GDK_DPI_SCALE=1.5" start_app large-text "$(account '{"holdAtHomeMs": 600000}')"
  kivo_window_wait_line "kivo-window home" 60 || fail "with large text: the app did not reach Home"
  local large_width
  large_width="$(page_width)"
  [ -n "$usual_width" ] && [ -n "$large_width" ] && [ $((large_width * 3)) -ge $((usual_width * 2 - 3)) ] &&
    [ $((large_width * 3)) -le $((usual_width * 2 + 3)) ] ||
    fail "with text scaled 1.5 times the page is $large_width CSS pixels wide, at the usual size $usual_width"
  end_app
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
  echo "desktop accessibility: the real window's accessible tree names the side bar, the state, Connect, the region picker (collapsed, then open with its region selected) and a switch with its state; Connect pressed through AT-SPI connected through the helper; the page follows GTK's dark preference and animations setting, the portal's colour scheme and its change, and the desktop's text scaling"
}

case "$KIVO_WINDOW_STAGE" in
  root) root_stage "$@" ;;
  gui) gui_stage "$@" ;;
esac
