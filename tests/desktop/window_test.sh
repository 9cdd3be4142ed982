#!/usr/bin/env bash
# The real window end to end: kivo-desktop runs as the test user under Xvfb, signs in against the
# VPN-service stand-in by filling its form, and connects through the real helper (root) running
# the sing-box stand-in, whose numbered log lines the Logs screen streams in order with none lost.
# Closing the window minimises it while no tray host is on the session bus, and hides it while one
# is (a StatusNotifier watcher stand-in comes and goes; a hidden window is minimised when it goes);
# the process and the session stay. Starting Kivo again brings the window back and that start ends
# at once; so does the tray's "Show Kivo". Every way to quit, connected, sends "vpn-stopped", stops
# the stand-in, has the helper give the system DNS back, and ends the process with status 0: the
# tray's "Quit", Ctrl+Q on the window, the application's "quit" action over D-Bus, the interface's
# quit_app command and SIGINT (a terminal's Ctrl-C). The tray, as a host reads it over D-Bus, shows
# the state (icon, title, menu), and its Disconnect and Connect work. The window cannot be made
# smaller than 800x560, and carries its icon at every size of the embedded icon set.
# Started with --hidden (as at login), the window stays hidden while the interface runs in it where
# a tray host is, and is shown where none is. (Environment: window_env.sh.)
# Usage: window_test.sh <kivo-desktop> <kivo-vpn-helper> <singbox-stub> <source dir> <its ui dist>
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
lines_per_sec=400
# Over 5 s on the Logs screen, with a tail pass every 2 s.
live_lines_at_least=600
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# kivo_window_close N STATE: closes the window as a user does; the app announces it invisible (the
# Nth time) and the window ends up STATE.
kivo_window_close() {
  wmctrl -c Kivo || fail "no window titled Kivo to close"
  kivo_window_wait_count "event main-window-visible false" "$1" 10 || fail "closing did not send main-window-visible false"
  kivo_window_wait_state "$2" 5 || fail "the closed window is $(kivo_window_state), not $2"
}

# kivo_window_second_start N: starts Kivo again; it must end with status 0 and bring the window
# back, announced visible (the Nth time) and still connected.
kivo_window_second_start() {
  local code=0
  kivo_window_start_again "$KIVO_WINDOW_APP" || code=$?
  [ "$code" = 0 ] || fail "starting Kivo again ended with status $code"
  kivo_window_wait_count "event main-window-visible true" "$1" 10 || fail "starting Kivo again did not send main-window-visible true"
  kivo_window_wait_state normal 5 || fail "starting Kivo again left the window $(kivo_window_state)"
  kivo_window_wait_count "kivo-window status Connected" "$1" 10 || fail "the window came back without the connection"
}

# hidden_start NAME STATE: starts the app with --hidden and a page script that stays on Home, and
# checks the window is in STATE once the interface has reached Home.
hidden_start() {
  local hold
  hold="$(python3 -c 'import json, sys
print(json.dumps({"email": sys.argv[1], "password": sys.argv[2], "holdAtHomeMs": 600000}))' demo@kivo.dev kivo-demo-123)"
  kivo_window_start_app "$1" "$hold" --hidden
  kivo_window_wait_line "kivo-window home" 60 || fail "$1: the interface of a hidden start did not reach Home"
  kivo_window_wait_line "hidden start" 5 || fail "$1: --hidden was not taken"
  sleep 1
  [ "$(kivo_window_state)" = "$2" ] || fail "$1: the window is $(kivo_window_state), not $2"
  grep -E "(Gtk|GLib|GLib-GObject|Gdk)-(CRITICAL|WARNING)" "$KIVO_APP_LOG" && fail "$1: the toolkit reported a misuse"
}

# Ends the app as a logout would, and waits for it (killed when it does not end within 30 s).
end_app() {
  kill -TERM "$KIVO_APP_PID" 2>/dev/null
  for _ in $(seq 1 300); do kill -0 "$KIVO_APP_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$KIVO_APP_PID" 2>/dev/null
  wait "$KIVO_APP_PID" 2>/dev/null || true
}

# The window manager's id of the window titled Kivo.
window_id() { wmctrl -l | awk '/ Kivo$/ {print $1; exit}'; }

# quit_by HOW: asks the running app to quit, HOW being one of
#   tray     the tray's "Quit"
#   ctrl-q   Ctrl+Q typed into the focused window (the web view has the focus)
#   action   the application's "quit" action, over D-Bus as the desktop activates it
#   command  the interface's quit_app: the page script sends it once the window is closed
#            (quitWhenClosed), so closing it is the harness's part
#   sigint   SIGINT, as Ctrl-C in the terminal it was started from
quit_by() {
  case "$1" in
    tray) kivo_window_tray_choose Quit ;;
    ctrl-q) xdotool windowactivate --sync "$(window_id)" && xdotool key --clearmodifiers ctrl+q ;;
    action)
      gdbus call --session --dest dev.kivo.desktop --object-path /dev/kivo/desktop \
        --method org.gtk.Actions.Activate quit '[]' '{}' > /dev/null ;;
    command) wmctrl -c Kivo ;;
    sigint) kill -INT "$KIVO_APP_PID" ;;
    *) echo "no way to quit called $1" >&2; return 1 ;;
  esac
}

# quit_check HOW: quits the connected app by HOW (quit_by); the session ends ("vpn-stopped", no
# sing-box, the link's own DNS back) and the program with status 0 after its final-exit hook.
quit_check() {
  local how="$1" stopped_before status=0 _
  stopped_before="$(kivo_window_count "event vpn-stopped")"
  quit_by "$how" || fail "$how: quitting could not be asked for"
  for _ in $(seq 1 300); do kill -0 "$KIVO_APP_PID" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$KIVO_APP_PID" 2>/dev/null; then
    fail "$how did not end the program"
    end_app
  else
    wait "$KIVO_APP_PID" || status=$?
    [ "$status" = 0 ] || fail "$how: the program ended with status $status"
  fi
  [ "$(kivo_window_count "event vpn-stopped")" -gt "$stopped_before" ] || fail "$how sent no vpn-stopped"
  grep -qE "kivo-trace [0-9]+ exit 0" "$KIVO_APP_LOG" || fail "$how: the final-exit hook did not run"
  for _ in $(seq 1 50); do [ -z "$(kivo_window_singbox_pid)" ] && break; sleep 0.1; done
  [ -z "$(kivo_window_singbox_pid)" ] || fail "$how: sing-box still runs after quitting"
  [ "$(kivo_window_link_dns)" = "$KIVO_WINDOW_DNS" ] || fail "$how: the DNS was not given back: $(kivo_window_link_dns)"
  grep -F "kivo-window failed" "$KIVO_APP_LOG" && fail "$how: the page script failed"
  grep -E "(Gtk|GLib|GLib-GObject|Gdk)-(CRITICAL|WARNING)" "$KIVO_APP_LOG" && fail "$how: the toolkit reported a misuse"
}

# connected_start NAME [JSON]: starts the app (signed in by the last run) with the page script
# told JSON's members too, and lets it connect; checks that the session runs: sing-box and the
# tunnel's DNS. An app that did not connect is ended.
connected_start() {
  local more="${2:-}"
  kivo_window_start_app "$1" "$(python3 -c 'import json, sys
print(json.dumps({"email": sys.argv[1], "password": sys.argv[2], **json.loads(sys.argv[3])}))' \
    demo@kivo.dev kivo-demo-123 "${more:-"{}"}")"
  if ! kivo_window_wait_line "kivo-window connected" 90; then
    fail "$1: Connect did not reach \"Connected\""
    end_app
    return 1
  fi
  [ -n "$(kivo_window_singbox_pid)" ] || fail "$1: the helper runs no sing-box"
  [ "$(kivo_window_link_dns)" = 172.19.0.2 ] || fail "$1: the system DNS is not the tunnel while connected"
}

gui_stage() {
  kivo_window_desktop || exit 1
  kivo_window_start_app test "$(python3 -c 'import json, sys
print(json.dumps({"email": sys.argv[1], "password": sys.argv[2], "logLevel": "info", "liveLinesMs": 5000}))' \
    demo@kivo.dev kivo-demo-123)"
  local log="$KIVO_APP_LOG"

  kivo_window_wait_line "kivo-window home" 60 || fail "the sign-in did not reach Home"
  kivo_window_wait_line "kivo-window connected" 90 || fail "Connect did not reach \"Connected\""
  # Two passes of the log tail at least, each several deliveries of events to the page.
  kivo_window_wait_line "kivo-window live-lines" 30 || fail "the Logs screen did not stream the stand-in's lines"
  local live
  live="$(grep -o "kivo-window live-lines [0-9]*" "$log" | awk '{print $3}')"
  [ "${live:-0}" -ge "$live_lines_at_least" ] || fail "only ${live:-0} live lines reached the Logs screen"
  local singbox
  singbox="$(kivo_window_singbox_pid)"
  if [ -z "$singbox" ]; then
    fail "the helper runs no sing-box"
  else
    [ "$(ps -o uid= -p "$singbox" | tr -d ' ')" = "$(id -u)" ] || fail "sing-box does not run as the test user"
    # Only the stand-in lies in either place in this run's mount namespace (window_env.sh): the
    # checkout's folder where the user reaches it, else the staged one on PATH.
    case "$(ps -o args= -p "$singbox" | cut -d' ' -f1)" in
      "$src/app/binaries/sing-box" | "$work/trusted/binaries/sing-box") ;;
      *) fail "the helper runs something other than the stand-in: $(ps -o args= -p "$singbox")" ;;
    esac
  fi
  [ "$(kivo_window_link_dns)" = 172.19.0.2 ] || fail "the system DNS is not the tunnel while connected: $(kivo_window_link_dns)"

  # The window keeps its least size: a resize below it is refused.
  local id width height
  id="$(window_id)"
  xdotool windowsize "$id" 400 300
  sleep 1
  read -r width height < <(xwininfo -id "$id" | awk '/^ *Width:/ {w = $2} /^ *Height:/ {h = $2} END {print w, h}')
  { [ "${width:-0}" -ge 800 ] && [ "${height:-0}" -ge 560 ]; } ||
    fail "the window could be made ${width}x${height}, below its least size 800x560"
  # Its icon at every size of the embedded set, so that switchers and docks need not scale up
  # a small one. (xprop reads only the first 100 kB of a property unless told more.)
  local icon_sizes
  icon_sizes="$(xprop -len 16777216 -id "$id" _NET_WM_ICON | sed -n 's/.*Icon (\([0-9]*\) x [0-9]*).*/\1/p' |
    sort -n | tr '\n' ' ')"
  [ "$icon_sizes" = "$(tr '\n' ' ' < "$work/stage/icon-sizes")" ] ||
    fail "the window's icon comes at sizes [$icon_sizes], not those of the icon set [$(tr '\n' ' ' < "$work/stage/icon-sizes")]"

  # No tray host on the bus (a desktop without a tray): closing minimises, since a hidden window
  # could not be brought back.
  local second="$KIVO_WINDOW_WORK/gui/second.log" status _
  kivo_window_close 1 minimised
  kill -0 "$KIVO_APP_PID" 2>/dev/null || fail "closing the window ended the program"
  # Starting Kivo again brings the running window to the front, and that start ends at once.
  kivo_window_second_start 1

  # With a tray host the close button hides the window; the process and the session stay.
  kivo_window_start_tray_host || fail "the app did not notice the tray host coming"

  # The tray shows the connection, as a host reads the item the watcher stand-in registered: the
  # icon, the title with the region and (the window showing) the rates, and the menu. Its
  # Disconnect and Connect run the interface's own, and the tray follows.
  local region_menu='[^|]+ \(off\)' stopped_before
  kivo_window_tray_wait kivo-connected "Kivo: Connected · .+ · ↓ [0-9.]+[KMG]?B/s ↑ [0-9.]+[KMG]?B/s" \
    "$region_menu \| Disconnect \| Show Kivo \| Quit" 10 || fail "the tray does not show the connection"
  stopped_before="$(kivo_window_count "event vpn-stopped")"
  kivo_window_tray_choose Disconnect || fail "the tray's Disconnect could not be chosen"
  kivo_window_wait_count "event vpn-stopped" $((stopped_before + 1)) 20 || fail "the tray's Disconnect did not stop the session"
  kivo_window_tray_wait kivo-disconnected "Kivo: Disconnected · .+" "$region_menu \| Connect \| Show Kivo \| Quit" 10 ||
    fail "the tray does not show the disconnection"
  for _ in $(seq 1 50); do [ -z "$(kivo_window_singbox_pid)" ] && break; sleep 0.1; done
  [ -z "$(kivo_window_singbox_pid)" ] || fail "sing-box still runs after the tray's Disconnect"
  [ "$(kivo_window_link_dns)" = "$KIVO_WINDOW_DNS" ] || fail "the tray's Disconnect did not give the DNS back"
  kivo_window_tray_choose Connect || fail "the tray's Connect could not be chosen"
  kivo_window_tray_wait kivo-connected "Kivo: Connected · .+" "$region_menu \| Disconnect \| Show Kivo \| Quit" 60 ||
    fail "the tray's Connect did not connect"
  singbox="$(kivo_window_singbox_pid)"
  [ -n "$singbox" ] || fail "the tray's Connect started no sing-box"
  [ "$(kivo_window_link_dns)" = 172.19.0.2 ] || fail "the link's DNS is not the tunnel after the tray's Connect"
  kivo_window_close 2 hidden
  sleep 2
  kill -0 "$KIVO_APP_PID" 2>/dev/null || fail "closing the window ended the program"
  [ -n "$singbox" ] && ! kill -0 "$singbox" 2>/dev/null && fail "closing the window stopped sing-box"
  [ "$(kivo_window_link_dns)" = 172.19.0.2 ] || fail "closing the window gave the DNS back"

  # The tray's "Show Kivo" brings it back, still connected; so does starting Kivo again.
  kivo_window_tray_choose "Show Kivo" || fail "the tray's Show Kivo could not be chosen"
  kivo_window_wait_count "event main-window-visible true" 2 10 || fail "Show Kivo did not send main-window-visible true"
  kivo_window_wait_state normal 5 || fail "Show Kivo left the window $(kivo_window_state)"
  kivo_window_wait_count "kivo-window status Connected" 2 10 || fail "the window came back without the connection"
  kivo_window_close 3 hidden
  kivo_window_second_start 3

  # The tray host going away is noticed: the hidden window is minimised, and closing minimises again.
  kivo_window_close 4 hidden
  kivo_window_stop_tray_host || fail "the app did not notice the tray host going"
  kivo_window_wait_state minimised 5 || fail "the hidden window is $(kivo_window_state), not minimised, once the tray host went"
  kivo_window_second_start 4
  kivo_window_close 5 minimised
  [ "$(grep -c "kivo-trace [0-9]* handed over 0" "$second")" = 3 ] || fail "a second start did not hand over: $(cat "$second")"
  grep -q "kivo-trace [0-9]* setup" "$second" && fail "a second start set up a backend of its own"

  # Quitting, connected, stops the session and ends the program with status 0, however it is
  # asked for: the tray's Quit here, then each other way in a start of its own.
  quit_check tray
  local how
  for how in ctrl-q action command sigint; do
    if [ "$how" = command ]; then
      connected_start "quit-$how" '{"quitWhenClosed": true}' || continue
    else
      connected_start "quit-$how" || continue
    fi
    quit_check "$how"
  done

  # Started at login ("--hidden"): with a tray host the window stays hidden while the interface
  # runs in it (the stored sign-in reaches Home), and the tray shows it; without one it is shown.
  # The watcher stand-in first, with no app to notice it.
  /usr/bin/python3 "$KIVO_WINDOW_HERE/tray_watcher.py" > "$work/gui/watcher-hidden.log" 2>&1 &
  KIVO_WINDOW_WATCHER_PID=$!
  for _ in $(seq 1 100); do grep -qs watching "$work/gui/watcher-hidden.log" && break; sleep 0.1; done
  hidden_start hidden-tray hidden
  kivo_window_tray_choose "Show Kivo" || fail "the tray's Show Kivo could not be chosen after a hidden start"
  kivo_window_wait_state normal 5 || fail "Show Kivo left the hidden-started window $(kivo_window_state)"
  end_app
  kill "$KIVO_WINDOW_WATCHER_PID" 2>/dev/null
  wait "$KIVO_WINDOW_WATCHER_PID" 2>/dev/null
  KIVO_WINDOW_WATCHER_PID=
  hidden_start hidden-no-tray normal
  end_app

  if [ "$failures" -ne 0 ]; then
    local each
    for each in "$work"/gui/app-*.log; do
      echo "--- $(basename "$each")"
      grep -v "^kivo-trace [0-9]* command " "$each" | tail -n 40
    done
    exit 1
  fi
  echo "the Logs screen streamed $live of the stand-in's lines, in order"
}

root_stage() {
  trap kivo_window_cleanup EXIT
  local status=0
  kivo_window_prepare "$src" "$stub" "$dist" || status=$?
  [ "$status" = 0 ] || exit "$status"
  kivo_window_stage "$src" "$self" "$bin" || exit 1
  # The sizes of the window icon the app embeds, for the GUI stage to find on the window.
  sed -n 's|.*<file>kivo-\([0-9]*\)\.png</file>.*|\1|p' "$src/app/src/shell/gtk/icons.gresource.xml" | sort -n \
    > "$work/stage/icon-sizes"
  [ "$(grep -c . "$work/stage/icon-sizes")" -gt 1 ] || { echo "the embedded icon set lists fewer than two sizes"; exit 1; }
  # The stand-in's numbered lines, for the Logs screen's live stream.
  kivo_stub_knobs "$KIVO_WINDOW_WORK/trusted/binaries/sing-box" KIVO_STUB_MAKE_TUN=tun0 KIVO_STUB_LINES_PER_SEC="$lines_per_sec"
  kivo_start_helper "$helper" KIVO_HELPER_RESOLV_CONF="$work/resolv.conf" KIVO_HELPER_STATE_DIR="$work/helper-state" || exit 1
  local gui_status=0
  kivo_window_gui "$@" || gui_status=$?
  [ "$gui_status" = 0 ] || fail "the GUI stage failed (status $gui_status)"

  # After the last Quit: no sing-box left, the link's own DNS back, the pin gone.
  for _ in $(seq 1 20); do [ -z "$(pgrep -P "$KIVO_HELPER_PID")" ] && break; sleep 0.1; done
  [ -z "$(pgrep -P "$KIVO_HELPER_PID")" ] || fail "sing-box still runs after Quit"
  [ "$(kivo_window_link_dns)" = "$KIVO_WINDOW_DNS" ] || fail "the system DNS was not restored: $(kivo_window_link_dns)"
  ! grep -q "^resolvectl" "$work/dns/calls.log" 2>/dev/null || fail "kivo-desktop ran resolvectl: $(grep "^resolvectl" "$work/dns/calls.log")"
  [ ! -e "$work/home/.local/share/dev.kivo.desktop/dns-service.txt" ] || fail "the DNS pin outlived the session"

  if [ "$failures" -ne 0 ]; then
    echo "--- helper"; tail -n 20 "$KIVO_HELPER_DIR/stderr"
    echo "--- DNS tools"; cat "$work/dns/calls.log" 2>/dev/null
    exit 1
  fi
  echo "desktop window: signed in, connected through the helper, kept its least size and its icon sizes, disconnected and connected again from the tray as its state showed, minimised without a tray host and hidden with one, shown by a second start and by the tray with the session kept, quit with the DNS restored from the tray, by Ctrl+Q, the quit action, the interface's command and SIGINT, started hidden (at login) with and without a tray host"
}

case "$KIVO_WINDOW_STAGE" in
  root) root_stage "$@" ;;
  gui) gui_stage "$@" ;;
esac
