#!/usr/bin/env bash
# The real window end to end, in a real desktop session (KIVO_WINDOW_SESSION, window_session.sh):
# x11 (Xvfb, openbox, xfce4-panel's tray, dunst) or wayland (headless sway, waybar's tray, mako;
# Kivo a native Wayland client). kivo-desktop runs as the test user, signs in against the
# VPN-service stand-in by filling its form (the form, drawn, is kept as a screenshot), and connects
# through the real helper (root) running the sing-box stand-in, whose numbered log lines the Logs
# screen streams in order with none lost. A drop (sing-box killed) stays silent where no
# notification daemon runs, and is a notice the real daemon lists where one does; the app connects
# again each time. Closing the window minimises it (X11) or hides it (Wayland, where no compositor
# says whether it minimised) while no tray host is on the session bus, and hides it while the panel
# hosts its item (the panel comes and goes; a hidden window is minimised on X11 when it goes); the
# process and the session stay. Starting Kivo again brings the window back, on Wayland through a
# launcher's activation token and with the focus, and that start ends at once; so does the tray's
# "Show Kivo". Every way to quit, connected, sends "vpn-stopped", stops the stand-in, has the
# helper give the system DNS back, and ends the process with status 0: the tray's "Quit", Ctrl+Q
# on the window, the application's "quit" action over D-Bus, the interface's quit_app command,
# SIGINT (a terminal's Ctrl-C) and SIGTERM (a logout). The tray, as the real host's watcher lists
# it and as the panel draws it, shows the state (icon, title, menu), and its Disconnect and Connect
# work. The window cannot be made smaller than 800x560, and on X11 carries its icon at every size
# of the embedded icon set. Started with --hidden (as at login), the window stays hidden while the
# interface runs in it where a tray host is, and is shown where none is. At scale 2 the page draws
# at twice the pixels (kept as a screenshot). With the Secret Service locked or missing, the
# sign-in still works for the session and says it will not be remembered, and a stored sign-in in
# the locked keyring survives. (Environment: window_env.sh.)
# Usage: window_test.sh <kivo-desktop> <kivo-vpn-helper> <singbox-stub> <source dir> <its ui dist>
# (KIVO_WINDOW_SESSION=x11|wayland; KIVO_SHOTS_DIR keeps the screenshots)
set -uo pipefail
self="$(realpath "$0")"
# The GUI stage runs a staged copy and may not reach the paths given (window_env.sh).
if [ "${KIVO_WINDOW_STAGE:-}" != gui ]; then
  set -- "$(realpath "$1")" "$(realpath "$2")" "$(realpath "$3")" "$(realpath "$4")" "$(realpath "$5")"
fi
bin="$1" helper="$2" stub="$3" src="$4" dist="$5"
# shellcheck source-path=SCRIPTDIR source=window_env.sh
. "$(dirname "$self")/window_env.sh"
# The X11 screen holds the window at scale 2 too.
export KIVO_XVFB_SCREEN=2560x1600x24
kivo_window_enter "$self" "$@"

work="$KIVO_WINDOW_WORK"
session="$KIVO_WINDOW_SESSION"
shots="$work/gui/shots"
lines_per_sec=400
password=kivo-demo-123
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What the user sees of a closed window where no tray host can bring it back: minimised on X11;
# hidden on Wayland, where a compositor may ignore minimising (sway does) and none says whether it
# did, and a second start from the launcher brings it back.
case "$session" in
  x11) without_tray=minimised ;;
  wayland) without_tray=hidden ;;
esac

account() {
  python3 -c 'import json, sys
print(json.dumps({"email": sys.argv[1], "password": sys.argv[2], **json.loads(sys.argv[3])}))' \
    demo@kivo.dev "$password" "${1:-"{}"}"
}

# kivo_window_close STATE: closes the window as a user does; the app announces it invisible and
# the window ends up STATE.
kivo_window_close() {
  local before
  before="$(kivo_window_count "event main-window-visible false")"
  kivo_window_close_request || fail "no window titled Kivo to close"
  kivo_window_wait_count "event main-window-visible false" $((before + 1)) 10 || fail "closing did not send main-window-visible false"
  kivo_window_wait_state "$1" 5 || fail "the closed window is $(kivo_window_state), not $1"
}

# kivo_window_second_start: starts Kivo again from the session's launcher; it must end with
# status 0 and bring the window back, announced visible and still connected, and on Wayland
# focused (the launcher's window had the focus: only the handed-over token takes it).
kivo_window_second_start() {
  local code=0 visible connected
  visible="$(kivo_window_count "event main-window-visible true")"
  connected="$(kivo_window_count "kivo-window status Connected")"
  kivo_window_start_again "$KIVO_WINDOW_APP" || code=$?
  [ "$code" = 0 ] || fail "starting Kivo again ended with status $code"
  kivo_window_wait_count "event main-window-visible true" $((visible + 1)) 10 || fail "starting Kivo again did not send main-window-visible true"
  kivo_window_wait_state normal 5 || fail "starting Kivo again left the window $(kivo_window_state)"
  if [ "$session" = wayland ]; then
    local _
    for _ in $(seq 1 50); do kivo_window_focused && break; sleep 0.1; done
    kivo_window_focused || fail "starting Kivo again did not give the window the focus: $(kivo_window_node)"
    kivo_window_launcher_end
  fi
  kivo_window_wait_count "kivo-window status Connected" $((connected + 1)) 10 || fail "the window came back without the connection"
}

# hidden_start NAME STATE: starts the app with --hidden and a page script that stays on Home, and
# checks the window is in STATE once the interface has reached Home and the tray host watch has
# answered.
hidden_start() {
  kivo_window_start_app "$1" "$(account '{"holdAtHomeMs": 600000}')" --hidden
  kivo_window_wait_line "kivo-window home" 60 || fail "$1: the interface of a hidden start did not reach Home"
  kivo_window_wait_line "hidden start" 5 || fail "$1: --hidden was not taken"
  kivo_window_wait_line "tray host" 5 || fail "$1: the tray host watch never answered"
  kivo_window_wait_state "$2" 5 || fail "$1: the window is $(kivo_window_state), not $2"
  grep -E "(Gtk|GLib|GLib-GObject|Gdk)-(CRITICAL|WARNING)" "$KIVO_APP_LOG" && fail "$1: the toolkit reported a misuse"
}

# Ends the app as a logout would, and waits for it (killed when it does not end within 30 s).
end_app() {
  kill -TERM "$KIVO_APP_PID" 2>/dev/null
  for _ in $(seq 1 300); do kill -0 "$KIVO_APP_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$KIVO_APP_PID" 2>/dev/null
  wait "$KIVO_APP_PID" 2>/dev/null || true
}

# Types Ctrl+Q into the focused window.
# shellcheck disable=SC2016  # the check runs later, by eval
ctrl_q() {
  case "$session" in
    x11) xdotool windowactivate --sync "$(kivo_window_node)" && xdotool key --clearmodifiers ctrl+q ;;
    wayland)
      swaymsg "[app_id=\"$kivo_window_app_id\"] focus" > /dev/null &&
        kivo_window_type_until '! kill -0 "$KIVO_APP_PID" 2>/dev/null' -M ctrl -k q -m ctrl ;;
  esac
}

# quit_by HOW: asks the running app to quit, HOW being one of
#   tray     the tray's "Quit"
#   ctrl-q   Ctrl+Q typed into the focused window (the web view has the focus)
#   action   the application's "quit" action, over D-Bus as the desktop activates it
#   command  the interface's quit_app: the page script sends it once the window is closed
#            (quitWhenClosed), so closing it is the harness's part
#   sigint   SIGINT, as Ctrl-C in the terminal it was started from
#   sigterm  SIGTERM, as a logout ends the session's programs
quit_by() {
  case "$1" in
    tray) kivo_window_tray_choose Quit ;;
    ctrl-q) ctrl_q ;;
    action)
      gdbus call --session --dest dev.kivo.desktop --object-path /dev/kivo/desktop \
        --method org.gtk.Actions.Activate quit '[]' '{}' > /dev/null ;;
    command) kivo_window_close_request ;;
    sigint) kill -INT "$KIVO_APP_PID" ;;
    sigterm) kill -TERM "$KIVO_APP_PID" ;;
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
  kivo_window_start_app "$1" "$(account "${2:-}")"
  if ! kivo_window_wait_line "kivo-window connected" 90; then
    fail "$1: Connect did not reach \"Connected\""
    end_app
    return 1
  fi
  [ -n "$(kivo_window_singbox_pid)" ] || fail "$1: the helper runs no sing-box"
  [ "$(kivo_window_link_dns)" = 172.19.0.2 ] || fail "$1: the system DNS is not the tunnel while connected"
}

# wait_painted SECONDS: waits until the window's part of the screen is drawn (not one flat
# colour), keeping the last screenshot in $shots/now.png; its "mean stddev" on standard output.
wait_painted() {
  local tenths=$(($1 * 10)) box figures _ x y w h
  for _ in $(seq 1 "$((tenths / 3))"); do
    box="$(kivo_window_box)" || { sleep 0.3; continue; }
    read -r x y w h <<< "$box"
    kivo_window_shot "$shots/now.png" 2>/dev/null || { sleep 0.3; continue; }
    figures="$(kivo_window_image_figures "$shots/now.png" "${w}x${h}+${x}+${y}")"
    awk -v f="$figures" 'BEGIN { split(f, v, " "); exit !(v[2] > 0.05) }' && { echo "$figures"; return 0; }
    sleep 0.3
  done
  echo "$figures"
  return 1
}

# The bar's part of the screen (the panel's tray is in it), cut from a screenshot.
bar_crop() {
  local scale="${KIVO_WINDOW_SCALE_NOW:-1}"
  /usr/bin/convert "$1" -crop "$(/usr/bin/identify -format %w "$1")x$((30 * scale))+0+0" +repage "$2"
}

# drop_check WITH_DAEMON: kills the session's sing-box as a crash would; the app says so
# ("vpn-dropped") and connects again. Without a notification daemon its notice goes nowhere,
# quietly (the call fails, nothing waits on it); with one, the daemon lists it with the drop's texts.
drop_check() {
  local dropped singbox _
  dropped="$(kivo_window_count "event vpn-dropped")"
  singbox="$(kivo_window_singbox_pid)"
  [ -n "$singbox" ] || { fail "no sing-box to drop"; return; }
  kill -KILL "$singbox"
  kivo_window_wait_count "event vpn-dropped" $((dropped + 1)) 20 || { fail "killing sing-box sent no vpn-dropped"; return; }
  if [ "$1" = without ]; then
    kivo_window_wait_line "notification not shown" 10 || fail "the drop's notice did not fail quietly without a notification service"
  else
    local notices=""
    for _ in $(seq 1 50); do
      notices="$(kivo_window_notices 2>/dev/null)"
      grep -qF "VPN connection lost" <<< "$notices" && break
      sleep 0.2
    done
    printf '%s\n' "$notices" | grep -qE "^VPN connection lost	sing-box stopped unexpectedly" ||
      fail "the notification daemon lists no drop notice: [$notices]"
  fi
  # The interface connects again by itself: a new sing-box with the tunnel's DNS.
  for _ in $(seq 1 300); do
    local now
    now="$(kivo_window_singbox_pid)"
    [ -n "$now" ] && [ "$now" != "$singbox" ] && [ "$(kivo_window_link_dns)" = 172.19.0.2 ] && break
    sleep 0.1
  done
  [ -n "$(kivo_window_singbox_pid)" ] || fail "the app did not connect again after the drop ($1 a notification daemon)"
  kill -0 "$KIVO_APP_PID" 2>/dev/null || fail "the drop ended the app"
  grep -E "(Gtk|GLib|GLib-GObject|Gdk)-(CRITICAL|WARNING)" "$KIVO_APP_LOG" && fail "the drop ($1 a daemon): the toolkit reported a misuse"
}

# The least size: a resize below it is refused. Prints the smallest size the window took within
# 2 s of the request (a refused resize changes nothing, so there is no event to wait for).
resize_small() {
  local id size least="99999 99999" _
  id="$(kivo_window_node | cut -d' ' -f1)"
  case "$session" in
    x11) xdotool windowsize "$id" 400 300 ;;
    wayland) swaymsg "[app_id=\"$kivo_window_app_id\"] resize set width 400 px height 300 px" > /dev/null ;;
  esac
  for _ in $(seq 1 20); do
    case "$session" in
      x11) size="$(xwininfo -id "$id" | awk '/^ *Width:/ {w = $2} /^ *Height:/ {h = $2} END {print w, h}')" ;;
      wayland) size="$(kivo_window_node | awk '{print $5, $6}')" ;;
    esac
    least="$(printf '%s\n%s\n' "$least" "$size" | sort -n | head -n1)"
    [ "${least%% *}" -lt 800 ] && break
    sleep 0.1
  done
  echo "$least"
}

# keyring_case NAME: the Secret Service locked (its login keyring, holding the stored sign-in,
# left locked with no prompter to unlock it) or missing. The stored sign-in cannot be read, so the
# form asks; signing in works for the session and says it will not be remembered, showing no
# secret. After a locked one, the keyring unlocked again still holds the
# sign-in stored before.
keyring_case() {
  kivo_window_stop_keyring || fail "$1: the Secret Service did not go"
  [ "$1" = missing ] || kivo_window_start_keyring locked || { fail "$1: no locked Secret Service"; return; }
  kivo_window_start_app "keyring-$1" "$(account '{"expectNotice": "will not be remembered", "holdAtHomeMs": 600000}')"
  if kivo_window_wait_line "kivo-window notice" 60; then
    local notice
    notice="$(grep -o "kivo-window notice .*" "$KIVO_APP_LOG" | head -n1)"
    grep -qF -- "$password" <<< "$notice" && fail "$1: the notice shows the password"
    grep -qiE "eyJ|bearer|token=" <<< "$notice" && fail "$1: the notice shows a token: $notice"
  else
    fail "$1: the sign-in did not reach Home saying it will not be remembered"
  fi
  end_app
  kivo_window_stop_keyring || fail "$1: the locked Secret Service did not end"
  if [ "$1" = locked ]; then
    kivo_window_start_keyring unlocked || { fail "the keyring could not be unlocked again"; return; }
    # The stored sign-in is there as before: Home without the form.
    kivo_window_start_app keyring-kept "$(account '{"holdAtSignInMs": 1, "holdAtHomeMs": 600000}')"
    kivo_window_wait_line "kivo-window home" 60 || fail "after the locked keyring the stored sign-in did not reach Home"
    grep -q "kivo-window sign-in" "$KIVO_APP_LOG" && fail "the locked keyring lost the stored sign-in (the form asked again)"
    end_app
    kivo_window_stop_keyring
  fi
}

gui_stage() {
  install -d "$shots"
  kivo_window_desktop || exit 1
  kivo_window_start_app test "$(account '{"logLevel": "info", "liveLinesMs": 5000, "holdAtSignInMs": 4000}')"
  local log="$KIVO_APP_LOG" figures

  # The sign-in form, drawn: the same layout in both sessions, no blank or black surface.
  kivo_window_wait_line "kivo-window sign-in" 60 || fail "the sign-in form did not show"
  if figures="$(wait_painted 10)"; then
    cp "$shots/now.png" "$shots/sign-in-$session.png"
    awk -v f="$figures" 'BEGIN { split(f, v, " "); exit !(v[1] > 0.1) }' || fail "the sign-in form is nearly black: $figures"
  else
    fail "the window stayed one flat colour (mean, spread: $figures)"
  fi
  local layout
  layout="$(grep -o "kivo-window sign-in .*" "$log" | head -n1 | cut -d' ' -f3-)"
  python3 -c 'import json, sys
l = json.loads(sys.argv[1])
assert l["viewport"] == [1020, 720], l
for f in ("email", "password", "submit"):
    x, y, w, h = l[f]
    assert w > 0 and h > 0 and 0 <= x and x + w <= 1020 and 0 <= y and y + h <= 720, (f, l[f])' "$layout" ||
    fail "the sign-in form is not laid out in the 1020x720 page: $layout"
  [ "$session" = x11 ] || [ "$(kivo_window_node | awk '{print $7}')" = xdg_shell ] ||
    fail "Kivo is not a native Wayland client: $(kivo_window_node)"

  kivo_window_wait_line "kivo-window home" 60 || fail "the sign-in did not reach Home"
  kivo_window_wait_line "kivo-window connected" 90 || fail "Connect did not reach \"Connected\""
  # The Logs screen streams the stand-in's lines, every one in order (window_drive.js); how many
  # arrive a second is the app benchmark's figure.
  kivo_window_wait_line "kivo-window live-lines" 30 || fail "the Logs screen did not stream the stand-in's lines"
  local live singbox
  live="$(grep -o "kivo-window live-lines [0-9]*" "$log" | awk '{print $3}')"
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
  local width height
  read -r width height < <(resize_small)
  { [ "${width:-0}" -ge 800 ] && [ "${height:-0}" -ge 560 ]; } ||
    fail "the window could be made ${width}x${height}, below its least size 800x560"
  if [ "$session" = x11 ]; then
    # Its icon at every size of the embedded set, so that switchers and docks need not scale up
    # a small one. (xprop reads only the first 100 kB of a property unless told more.) Wayland
    # has no window icons: a compositor takes them from the desktop entry of the app id.
    local icon_sizes
    icon_sizes="$(xprop -len 16777216 -id "$(kivo_window_node)" _NET_WM_ICON | sed -n 's/.*Icon (\([0-9]*\) x [0-9]*).*/\1/p' |
      sort -n | tr '\n' ' ')"
    [ "$icon_sizes" = "$(tr '\n' ' ' < "$work/stage/icon-sizes")" ] ||
      fail "the window's icon comes at sizes [$icon_sizes], not those of the icon set [$(tr '\n' ' ' < "$work/stage/icon-sizes")]"
  fi

  # A second start brings the shown window to the front (on Wayland from behind the launcher).
  local second="$KIVO_WINDOW_WORK/gui/second.log"
  kivo_window_second_start

  # A drop with no notification service: nothing shows, nothing hangs; then with the session's
  # daemon: its list has the notice.
  drop_check without
  kivo_window_start_notifier || fail "no notification daemon"
  drop_check with

  # No tray host on the bus (a desktop without a tray): closing minimises (X11) or hides (Wayland).
  kivo_window_close "$without_tray"
  kill -0 "$KIVO_APP_PID" 2>/dev/null || fail "closing the window ended the program"
  # Starting Kivo again brings the running window to the front, and that start ends at once.
  kivo_window_second_start

  # With the panel's tray the close button hides the window; the process and the session stay.
  kivo_window_start_tray_host || fail "the app did not notice the tray host coming"

  # The tray shows the connection, as the host's watcher lists the item and as the panel draws
  # it: the icon, the title with the region and (the window showing) the rates, and the menu. Its
  # Disconnect and Connect run the interface's own, and the tray follows, drawn anew.
  local region_menu='[^|]+ \(off\)' stopped_before
  kivo_window_tray_wait kivo-connected "Kivo: Connected · .+ · ↓ [0-9.]+[KMG]?B/s ↑ [0-9.]+[KMG]?B/s" \
    "$region_menu \| Disconnect \| Show Kivo \| Quit" 10 || fail "the tray does not show the connection"
  kivo_window_shot "$shots/tray-connected-$session.png" && bar_crop "$shots/tray-connected-$session.png" "$shots/bar-connected.png"
  stopped_before="$(kivo_window_count "event vpn-stopped")"
  kivo_window_tray_choose Disconnect || fail "the tray's Disconnect could not be chosen"
  kivo_window_wait_count "event vpn-stopped" $((stopped_before + 1)) 20 || fail "the tray's Disconnect did not stop the session"
  kivo_window_tray_wait kivo-disconnected "Kivo: Disconnected · .+" "$region_menu \| Connect \| Show Kivo \| Quit" 10 ||
    fail "the tray does not show the disconnection"
  for _ in $(seq 1 50); do [ -z "$(kivo_window_singbox_pid)" ] && break; sleep 0.1; done
  [ -z "$(kivo_window_singbox_pid)" ] || fail "sing-box still runs after the tray's Disconnect"
  [ "$(kivo_window_link_dns)" = "$KIVO_WINDOW_DNS" ] || fail "the tray's Disconnect did not give the DNS back"
  # The panel draws the other state's icon (it takes a moment to fetch it).
  local drawn=""
  for _ in $(seq 1 25); do
    kivo_window_shot "$shots/tray-disconnected-$session.png" && bar_crop "$shots/tray-disconnected-$session.png" "$shots/bar-disconnected.png"
    drawn="$(/usr/bin/compare -metric AE "$shots/bar-connected.png" "$shots/bar-disconnected.png" null: 2>&1)"
    [ "${drawn%% *}" != 0 ] && break
    sleep 0.2
  done
  { [ -n "$drawn" ] && [ "${drawn%% *}" != 0 ]; } || fail "the panel draws the same tray for Connected and Disconnected ($drawn pixels differ)"
  kivo_window_tray_choose Connect || fail "the tray's Connect could not be chosen"
  kivo_window_tray_wait kivo-connected "Kivo: Connected · .+" "$region_menu \| Disconnect \| Show Kivo \| Quit" 60 ||
    fail "the tray's Connect did not connect"
  singbox="$(kivo_window_singbox_pid)"
  [ -n "$singbox" ] || fail "the tray's Connect started no sing-box"
  [ "$(kivo_window_link_dns)" = 172.19.0.2 ] || fail "the link's DNS is not the tunnel after the tray's Connect"

  # The command line drives the same window: the state as a line and as its object (checked
  # against what the tray shows), --disconnect, then --connect to the region by its name (in
  # other letters) in Smart mode, each waited for by the command itself.
  local line json region_name status
  line="$("$KIVO_WINDOW_APP" --status)" || fail "kivo-desktop --status failed: $line"
  [[ "$line" == "Connected · "* ]] || fail "kivo-desktop --status said: $line"
  json="$("$KIVO_WINDOW_APP" --status --json)" || fail "kivo-desktop --status --json failed: $json"
  region_name="$(python3 -c 'import json, sys; o = json.loads(sys.argv[1]); assert o["state"] == "connected" and o["since"] and o["rates"] is not None, o; print(o["region"]["name"])' "$json")" ||
    fail "kivo-desktop --status --json: $json"
  kivo_window_tray_wait kivo-connected "Kivo: Connected · ${region_name//[()]/.} · .+" "$region_menu \| Disconnect \| Show Kivo \| Quit" 10 ||
    fail "the tray and --status --json name different regions ($region_name)"
  stopped_before="$(kivo_window_count "event vpn-stopped")"
  status=0
  line="$("$KIVO_WINDOW_APP" --disconnect 2>&1)" || status=$?
  { [ "$status" = 0 ] && [[ "$line" == "Not connected"* ]]; } || fail "kivo-desktop --disconnect: status $status: $line"
  [ "$(kivo_window_count "event vpn-stopped")" -gt "$stopped_before" ] || fail "--disconnect answered before the session stopped"
  [ -z "$(kivo_window_singbox_pid)" ] || fail "sing-box still runs after --disconnect answered"
  status=0
  line="$("$KIVO_WINDOW_APP" --connect "${region_name^^}" --mode smart 2>&1)" || status=$?
  { [ "$status" = 0 ] && [[ "$line" == "Connected · $region_name · Smart"* ]]; } || fail "kivo-desktop --connect: status $status: $line"
  [ -n "$(kivo_window_singbox_pid)" ] || fail "--connect answered without a sing-box running"
  kivo_window_tray_wait kivo-connected "Kivo: Connected · .+" "$region_menu \| Disconnect \| Show Kivo \| Quit" 10 ||
    fail "the tray does not show the connection --connect made"
  json="$("$KIVO_WINDOW_APP" --status --json)"
  python3 -c 'import json, sys; o = json.loads(sys.argv[1]); assert o["state"] == "connected" and o["mode"] == "smart", o' "$json" ||
    fail "after --connect, --status --json says: $json"
  status=0
  line="$("$KIVO_WINDOW_APP" --connect no-such-region 2>&1)" || status=$?
  { [ "$status" = 2 ] && [[ "$line" == *"Known regions:"* ]]; } || fail "an unknown region: status $status: $line"
  for _ in $(seq 1 50); do [ "$(kivo_window_link_dns)" = 172.19.0.2 ] && break; sleep 0.1; done
  [ "$(kivo_window_link_dns)" = 172.19.0.2 ] || fail "the link's DNS is not the tunnel after --connect"
  singbox="$(kivo_window_singbox_pid)"
  kivo_window_close hidden
  kill -0 "$KIVO_APP_PID" 2>/dev/null || fail "closing the window ended the program"
  [ -n "$singbox" ] && ! kill -0 "$singbox" 2>/dev/null && fail "closing the window stopped sing-box"
  [ "$(kivo_window_link_dns)" = 172.19.0.2 ] || fail "closing the window gave the DNS back"

  # The tray's "Show Kivo" brings it back, still connected; so does starting Kivo again.
  local visible connected
  visible="$(kivo_window_count "event main-window-visible true")"
  connected="$(kivo_window_count "kivo-window status Connected")"
  kivo_window_tray_choose "Show Kivo" || fail "the tray's Show Kivo could not be chosen"
  kivo_window_wait_count "event main-window-visible true" $((visible + 1)) 10 || fail "Show Kivo did not send main-window-visible true"
  kivo_window_wait_state normal 5 || fail "Show Kivo left the window $(kivo_window_state)"
  kivo_window_wait_count "kivo-window status Connected" $((connected + 1)) 10 || fail "the window came back without the connection"
  kivo_window_close hidden
  kivo_window_second_start

  # The tray host going away is noticed: the hidden window is minimised (X11; stays hidden on
  # Wayland), and closing does so again.
  kivo_window_close hidden
  kivo_window_stop_tray_host || fail "the app did not notice the tray host going"
  kivo_window_wait_state "$without_tray" 5 || fail "the hidden window is $(kivo_window_state), not $without_tray, once the tray host went"
  kivo_window_second_start
  kivo_window_close "$without_tray"
  [ "$(grep -c "kivo-trace [0-9]* handed over 0" "$second")" = 4 ] || fail "a second start did not hand over: $(cat "$second")"
  grep -q "kivo-trace [0-9]* setup" "$second" && fail "a second start set up a backend of its own"
  if [ "$session" = wayland ]; then
    [ "$(grep -c "second start with an activation token" "$log")" = 4 ] ||
      fail "a second start came without the launcher's activation token: $(grep "second start" "$log")"
  fi

  # Quitting, connected, stops the session and ends the program with status 0, however it is
  # asked for: the tray's Quit here (the panel back), then each other way in a start of its own.
  kivo_window_start_tray_host || fail "the app did not notice the tray host coming back"
  quit_check tray
  local how
  for how in ctrl-q action command sigint sigterm; do
    if [ "$how" = command ]; then
      connected_start "quit-$how" '{"quitWhenClosed": true}' || continue
    else
      connected_start "quit-$how" || continue
    fi
    quit_check "$how"
  done

  # Started at login ("--hidden"): with a tray host the window stays hidden while the interface
  # runs in it (the stored sign-in reaches Home), and the tray shows it; without one it is shown.
  hidden_start hidden-tray hidden
  kivo_window_tray_choose "Show Kivo" || fail "the tray's Show Kivo could not be chosen after a hidden start"
  kivo_window_wait_state normal 5 || fail "Show Kivo left the hidden-started window $(kivo_window_state)"
  end_app
  kivo_window_stop_tray_host_only || fail "the tray host did not end"
  hidden_start hidden-no-tray normal
  end_app

  # Scale 2 (an output scale on Wayland, GDK_SCALE on X11, where the panel follows it too): the
  # page draws at twice the pixels, and the window, the page and the tray's icon are kept as a
  # screenshot to look at.
  export KIVO_WINDOW_SCALE_NOW=2
  if [ "$session" = wayland ]; then
    kivo_window_set_scale 2
  else
    KIVO_WINDOW_APP_ENV="${KIVO_WINDOW_APP_ENV:-} GDK_SCALE=2" KIVO_WINDOW_HOST_ENV=GDK_SCALE=2
  fi
  kivo_window_start_tray_host_only || fail "no tray host at scale 2"
  kivo_window_start_app hidpi "$(account '{"holdAtHomeMs": 600000}')"
  kivo_window_wait_line "kivo-window home" 60 || fail "scale 2: the interface did not reach Home"
  grep -q "kivo-window scale 2 " "$KIVO_APP_LOG" || fail "scale 2: the page draws at $(grep -o "kivo-window scale .*" "$KIVO_APP_LOG")"
  kivo_window_tray_wait kivo-disconnected "Kivo: Disconnected · .+" ".+" 10 || fail "scale 2: the tray host lists no item"
  if wait_painted 10 > /dev/null; then
    cp "$shots/now.png" "$shots/hidpi-$session.png"
    local box
    box="$(kivo_window_box)"
    [ "$(echo "$box" | awk '{print $3}')" -ge 2040 ] || fail "scale 2: the window is not twice as many pixels wide: $box"
  else
    fail "scale 2: the window stayed one flat colour"
  fi
  end_app
  kivo_window_stop_tray_host_only
  unset KIVO_WINDOW_SCALE_NOW KIVO_WINDOW_HOST_ENV
  [ "$session" = x11 ] && KIVO_WINDOW_APP_ENV="${KIVO_WINDOW_APP_ENV% GDK_SCALE=2}"
  [ "$session" = wayland ] && kivo_window_set_scale 1

  # The Secret Service refusing: locked, then missing.
  keyring_case locked
  keyring_case missing

  rm -f "$shots/now.png"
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
  if [ -n "${KIVO_SHOTS_DIR:-}" ]; then
    mkdir -p "$KIVO_SHOTS_DIR" && cp "$work"/gui/shots/*-"$session".png "$KIVO_SHOTS_DIR/" 2>/dev/null &&
      echo "screenshots: $(find "$KIVO_SHOTS_DIR" -name "*-$session.png" | sort | tr '\n' ' ')"
  fi

  # The session left nothing behind: no process of the test user, no socket in its runtime folder.
  local left
  left="$(kivo_window_leftovers)"
  [ -z "$left" ] || fail "the $session session left behind: $left"

  # After the last Quit: no sing-box left, the link's own DNS back, the pin gone.
  for _ in $(seq 1 20); do [ -z "$(pgrep -P "$KIVO_HELPER_PID")" ] && break; sleep 0.1; done
  [ -z "$(pgrep -P "$KIVO_HELPER_PID")" ] || fail "sing-box still runs after Quit"
  [ "$(kivo_window_link_dns)" = "$KIVO_WINDOW_DNS" ] || fail "the system DNS was not restored: $(kivo_window_link_dns)"
  ! grep -q "^resolvectl" "$work/dns/calls.log" 2>/dev/null || fail "kivo-desktop ran resolvectl: $(grep "^resolvectl" "$work/dns/calls.log")"
  [ ! -e "$work/home/.local/share/dev.kivo.desktop/dns-service.txt" ] || fail "the DNS pin outlived the session"
  # The password was never written down in the clear, whatever the keyring did (the page scripts
  # that typed it are the harness's own).
  local clear
  clear="$(grep -rlF -- "$password" "$work/home" "$work/gui" 2>/dev/null | grep -v "/gui/drive-")"
  [ -z "$clear" ] || fail "the password lies in the clear in: $clear"

  if [ "$failures" -ne 0 ]; then
    echo "--- helper"; tail -n 20 "$KIVO_HELPER_DIR/stderr"
    echo "--- DNS tools"; cat "$work/dns/calls.log" 2>/dev/null
    exit 1
  fi
  echo "desktop window ($session): signed in (the form drawn as on the other session), connected through the helper, kept its least size, came to the front by a second start, stayed quiet on a drop without a notification daemon and was listed by the real one with one, minimised or hid without a tray host and hid with the real panel's, whose tray drew and drove its state, shown by a second start and by the tray with the session kept, quit with the DNS restored from the tray, by Ctrl+Q, the quit action, the interface's command, SIGINT and SIGTERM, started hidden (at login) with and without a tray host, drew at scale 2, signed in for the session with the keyring locked and missing, and left no process or socket"
}

case "$KIVO_WINDOW_STAGE" in
  root) root_stage "$@" ;;
  gui) gui_stage "$@" ;;
esac
