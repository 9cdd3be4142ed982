# shellcheck shell=bash
# The desktop session the GUI stage runs in (sourced by window_env.sh), one of two, named by
# KIVO_WINDOW_SESSION:
#
#   x11      Xvfb, openbox, xfce4-panel whose tray hosts StatusNotifier items, dunst
#   wayland  sway on a headless output (pixman), waybar's tray, mako; Kivo a native Wayland
#            client (GDK_BACKEND=wayland, no XWayland), second starts through a launcher that
#            hands over an xdg-activation token
#
# Both on a session bus of the run's own whose only activatable services are the system's
# minus those the test starts itself (notifications, Secret Service, tray watcher), so "no
# notification service" and "no Secret Service" are what the test made them. Every program here
# is started by these functions and ended by kivo_window_desktop_stop.

KIVO_WINDOW_SESSION="${KIVO_WINDOW_SESSION:-x11}"
# Wayland's app id is GLib's program name.
kivo_window_app_id=kivo-desktop
# Named by D-Bus activation files that the session bus must not start on its own.
kivo_window_own_services='org.freedesktop.Notifications org.freedesktop.secrets org.gnome.keyring org.gnome.keyring.SystemPrompter org.gnome.keyring.PrivatePrompter org.freedesktop.impl.portal.Secret org.kde.StatusNotifierWatcher'

kivo_window_session_tools() {
  echo dbus-run-session gdbus gnome-keyring-daemon node setpriv /usr/bin/python3 /usr/bin/convert
  case "$KIVO_WINDOW_SESSION" in
    x11) echo Xvfb openbox wmctrl xprop xwininfo xdotool xfce4-panel dunst dunstctl /usr/bin/import ;;
    wayland) echo sway swaymsg waybar mako makoctl grim wtype ;;
  esac
}

# kivo_window_bus_config DIR: writes DIR/session-bus.conf, a session bus whose activatable
# services (DIR/services) are the system's but for kivo_window_own_services.
kivo_window_bus_config() {
  local dir="$1" file name
  install -d -m 0755 "$dir/services"
  for file in /usr/share/dbus-1/services/*.service; do
    [ -e "$file" ] || continue
    name="$(sed -n 's/^Name=//p' "$file" | head -n1)"
    [[ " $kivo_window_own_services " == *" $name "* ]] && continue
    cp "$file" "$dir/services/"
  done
  cat > "$dir/session-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  chmod -R a+rX "$dir"
}

# kivo_window_session_run COMMAND…: runs COMMAND (the GUI stage) in the session's display server
# with the run's session bus; the Wayland compositor is started by the GUI stage itself, as the
# test user (sway refuses root).
kivo_window_session_run() {
  local conf="$KIVO_WINDOW_WORK/stage/bus/session-bus.conf"
  case "$KIVO_WINDOW_SESSION" in
    x11) "$KIVO_WINDOW_WORK/stage/tests/support/xvfb.sh" dbus-run-session --config-file="$conf" -- "$@" ;;
    wayland) dbus-run-session --config-file="$conf" -- "$@" ;;
  esac
}

# kivo_window_bus_wait NAME [SECONDS]: waits until NAME has an owner on the session bus.
kivo_window_bus_wait() {
  local tenths=$((${2:-10} * 10)) _
  for _ in $(seq 1 "$tenths"); do
    kivo_window_bus_has "$1" && return 0
    sleep 0.1
  done
  return 1
}

kivo_window_bus_has() {
  gdbus call --session --dest org.freedesktop.DBus --object-path / --method org.freedesktop.DBus.NameHasOwner \
    "$1" 2>/dev/null | grep -q true
}

# The display server and window manager (GUI stage); sets KIVO_WINDOW_DISPLAY_PIDS.
kivo_window_session_start() {
  local gui="$KIVO_WINDOW_WORK/gui" _
  KIVO_WINDOW_DISPLAY_PIDS=()
  case "$KIVO_WINDOW_SESSION" in
    x11)
      openbox --sm-disable > "$gui/openbox.log" 2>&1 &
      KIVO_WINDOW_DISPLAY_PIDS+=($!)
      ;;
    wayland)
      export SWAYSOCK="$XDG_RUNTIME_DIR/sway.sock"
      sed "s/^output HEADLESS-1 .*/output HEADLESS-1 $(kivo_window_output_mode "${KIVO_WINDOW_SCALE:-1}")/" \
        "$KIVO_WINDOW_HERE/session/sway.conf" > "$gui/sway.conf"
      WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 sway -c "$gui/sway.conf" > "$gui/sway.log" 2>&1 &
      KIVO_WINDOW_DISPLAY_PIDS+=($!)
      for _ in $(seq 1 100); do
        swaymsg -t get_version > /dev/null 2>&1 && break
        kill -0 "${KIVO_WINDOW_DISPLAY_PIDS[0]}" 2>/dev/null || break
        sleep 0.1
      done
      swaymsg -t get_version > /dev/null 2>&1 || { echo "sway did not start: $(tail -n 5 "$gui/sway.log")"; return 1; }
      # The run's own runtime folder holds the compositor's one socket.
      WAYLAND_DISPLAY="$(find "$XDG_RUNTIME_DIR" -maxdepth 1 -type s -name 'wayland-*' -printf '%f\n' | head -n1)"
      [ -n "$WAYLAND_DISPLAY" ] || { echo "sway made no Wayland socket"; return 1; }
      export WAYLAND_DISPLAY
      unset DISPLAY
      ;;
  esac
}

# The output's mode and scale for a scale factor: the same 1280x800 logical pixels at each.
kivo_window_output_mode() { echo "mode $((1280 * $1))x$((800 * $1)) position 0 0 scale $1"; }

# kivo_window_set_scale N (Wayland): the output's scale changed as a user does in the settings.
kivo_window_set_scale() { swaymsg output HEADLESS-1 "$(kivo_window_output_mode "$1")" > /dev/null; }

# kivo_window_start_tray_host_only: the session's panel with its tray, waited for until it says
# a host is registered; sets KIVO_WINDOW_HOST_PID.
kivo_window_start_tray_host_only() {
  local gui="$KIVO_WINDOW_WORK/gui" _
  case "$KIVO_WINDOW_SESSION" in
    x11)
      install -d "$HOME/.config/xfce4/xfconf/xfce-perchannel-xml"
      cp "$KIVO_WINDOW_HERE/session/xfce4-panel.xml" "$HOME/.config/xfce4/xfconf/xfce-perchannel-xml/"
      # shellcheck disable=SC2086  # a list of NAME=VALUE words
      env ${KIVO_WINDOW_HOST_ENV:-} xfce4-panel --disable-wm-check --sm-client-disable >> "$gui/host.log" 2>&1 &
      ;;
    wayland)
      waybar -c "$KIVO_WINDOW_HERE/session/waybar.json" -s "$KIVO_WINDOW_HERE/session/waybar.css" >> "$gui/host.log" 2>&1 &
      ;;
  esac
  KIVO_WINDOW_HOST_PID=$!
  for _ in $(seq 1 150); do
    gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
        --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered \
        2>/dev/null | grep -q true && return 0
    kill -0 "$KIVO_WINDOW_HOST_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the tray host did not register: $(tail -n 5 "$gui/host.log")" >&2
  return 1
}

# Ends the panel and waits until its watcher's name is gone.
kivo_window_stop_tray_host_only() {
  local _
  [ -n "${KIVO_WINDOW_HOST_PID:-}" ] || return 0
  kill "$KIVO_WINDOW_HOST_PID" 2>/dev/null
  wait "$KIVO_WINDOW_HOST_PID" 2>/dev/null
  KIVO_WINDOW_HOST_PID=
  for _ in $(seq 1 50); do kivo_window_bus_has org.kde.StatusNotifierWatcher || return 0; sleep 0.1; done
  return 1
}

# The session's notification daemon, waited for until it owns its name; sets KIVO_WINDOW_NOTIFIER_PID.
kivo_window_start_notifier() {
  local gui="$KIVO_WINDOW_WORK/gui"
  case "$KIVO_WINDOW_SESSION" in
    x11) dunst -conf "$KIVO_WINDOW_HERE/session/dunstrc" > "$gui/notifier.log" 2>&1 & ;;
    wayland) mako --default-timeout 0 > "$gui/notifier.log" 2>&1 & ;;
  esac
  # shellcheck disable=SC2034  # ended by kivo_window_desktop_stop (window_env.sh)
  KIVO_WINDOW_NOTIFIER_PID=$!
  kivo_window_bus_wait org.freedesktop.Notifications 10 ||
    { echo "the notification daemon did not start: $(tail -n 5 "$gui/notifier.log")" >&2; return 1; }
}

# The notices the daemon holds, as it lists them: "summary<TAB>body" a line. dunst lists only
# closed ones: those shown are closed first.
kivo_window_notices() {
  local listed
  case "$KIVO_WINDOW_SESSION" in
    x11) dunstctl close-all && listed="$(dunstctl history)" ;;
    wayland) listed="$(makoctl list)" ;;
  esac
  printf '%s' "$listed" | /usr/bin/python3 -c 'import json, sys
for n in (json.load(sys.stdin).get("data") or [[]])[0]:
    print("%s\t%s" % (n["summary"]["data"], n["body"]["data"].replace("\n", " ")))'
}

# The window titled Kivo: the X11 window manager's id, or the Wayland compositor's node as
# "id focused x y width height shell" (logical pixels), empty when there is none.
kivo_window_node() {
  case "$KIVO_WINDOW_SESSION" in
    x11) wmctrl -l | awk '/ Kivo$/ {print $1; exit}' ;;
    wayland) kivo_window_sway_node "$kivo_window_app_id" ;;
  esac
}

kivo_window_sway_node() {
  swaymsg -t get_tree -r 2>/dev/null | /usr/bin/python3 -c 'import json, sys
def walk(n):
    yield n
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        yield from walk(c)
for n in walk(json.load(sys.stdin)):
    if n.get("app_id") == sys.argv[1]:
        g = n.get("geometry") or {}
        print(n["id"], str(n["focused"]).lower(), n["rect"]["x"], n["rect"]["y"], g.get("width", 0), g.get("height", 0), n.get("shell"))
        break' "$1"
}

# Asks the window to close as a user does with its close button (or the compositor's binding).
kivo_window_close_request() {
  case "$KIVO_WINDOW_SESSION" in
    x11) wmctrl -c Kivo ;;
    wayland) swaymsg "[app_id=\"$kivo_window_app_id\"] kill" > /dev/null ;;
  esac
}

# The window as the user sees it: "normal", "minimised" (X11 only) or "hidden".
kivo_window_state() {
  local id
  id="$(kivo_window_node)"
  if [ -z "$id" ]; then echo hidden; return; fi
  [ "$KIVO_WINDOW_SESSION" = x11 ] || { echo normal; return; }
  case "$(xprop -id "$id" WM_STATE 2>/dev/null)" in
    *"window state: Iconic"*) echo minimised ;;
    *) echo normal ;;
  esac
}

# Whether the compositor gives the window the keyboard focus (Wayland).
kivo_window_focused() { [ "$(kivo_window_node | cut -d' ' -f2)" = true ]; }

# kivo_window_type_until CHECK KEYS…: wtype's arguments, typed into the focused window. The seat's
# keyboard exists only while wtype runs; a client binds it on the first key, which may be lost:
# the keys are typed again until CHECK (a command) holds, at most three times.
kivo_window_type_until() {
  local check="$1" _
  shift
  for _ in 1 2 3; do
    # The pauses let the client take the new keyboard before the keys, and keep the keyboard (and
    # so the focus a token is checked against) while the client acts on them.
    wtype -s 300 "$@" -s 1500 2>/dev/null
    for _ in $(seq 1 20); do eval "$check" && return 0; sleep 0.1; done
  done
  return 1
}

# kivo_window_shot FILE: the whole screen, as the display server draws it.
kivo_window_shot() {
  case "$KIVO_WINDOW_SESSION" in
    x11) /usr/bin/import -window root "$1" ;;
    wayland) grim "$1" ;;
  esac
}

# The window's place on the screenshot (physical pixels): "x y width height" of its content.
kivo_window_box() {
  local node
  node="$(kivo_window_node)"
  [ -n "$node" ] || return 1
  case "$KIVO_WINDOW_SESSION" in
    x11)
      xwininfo -id "$node" | awk '/Absolute upper-left X/ {x = $4} /Absolute upper-left Y/ {y = $4}
        /^ *Width:/ {w = $2} /^ *Height:/ {h = $2} END {print x, y, w, h}' ;;
    wayland)
      # The content lies at the bottom of the node's rectangle, below the title bar.
      swaymsg -t get_tree -r | /usr/bin/python3 -c 'import json, sys
def walk(n):
    yield n
    for c in n.get("nodes", []) + n.get("floating_nodes", []):
        yield from walk(c)
s = int(sys.argv[2])
for n in walk(json.load(sys.stdin)):
    if n.get("app_id") == sys.argv[1]:
        r, w = n["rect"], n["window_rect"]
        print((r["x"] + w["x"]) * s, (r["y"] + w["y"]) * s, w["width"] * s, w["height"] * s)
        break' "$kivo_window_app_id" "${KIVO_WINDOW_SCALE_NOW:-1}" ;;
  esac
}

# kivo_window_image_figures FILE [GEOMETRY]: "mean stddev" of the picture's grey levels (0-1), of
# the GEOMETRY (WxH+X+Y) part if given.
kivo_window_image_figures() {
  local crop=()
  [ -z "${2:-}" ] || crop=(-crop "$2" +repage)
  /usr/bin/convert "$1" "${crop[@]}" -colorspace Gray -format '%[fx:mean] %[fx:standard_deviation]' info:
}

# The second start as the session's launcher makes it, its output appended to FILE: on Wayland
# through launcher.py, which hands Kivo the activation token of a key press in it (and keeps its
# window, which took the focus, until kivo_window_launcher_end). Its status, or 124 when it did
# not end within 20 s.
kivo_window_launch() {
  local app="$1" log="$2" out="$KIVO_WINDOW_WORK/gui/launcher.log" pid _
  if [ "$KIVO_WINDOW_SESSION" = x11 ]; then
    KIVO_TRACE=1 "$app" >> "$log" 2>&1 &
    pid=$!
    for _ in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      kill -KILL "$pid"; wait "$pid" 2>/dev/null
      return 124
    fi
    wait "$pid"
    return
  fi
  : > "$out"
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  GDK_BACKEND=wayland /usr/bin/python3 "$KIVO_WINDOW_HERE/session/launcher.py" \
    bash -c 'exec env KIVO_TRACE=1 "$1" >> "$2" 2>&1' launch "$app" "$log" >> "$out" 2>&1 &
  KIVO_WINDOW_LAUNCHER_PID=$!
  for _ in $(seq 1 100); do grep -qs mapped "$out" && break; sleep 0.1; done
  for _ in $(seq 1 20); do kivo_window_focused_app launcher.py && break; sleep 0.1; done
  # shellcheck disable=SC2016  # the check runs later, by eval
  kivo_window_type_until 'grep -qs "^launched" "$out"' -k Return ||
    { echo "the launcher did not start Kivo: $(cat "$out")" >&2; return 1; }
  for _ in $(seq 1 200); do grep -qs "^status" "$out" && break; sleep 0.1; done
  grep -qs "^status" "$out" || return 124
  return "$(sed -n 's/^status //p' "$out" | head -n1)"
}

kivo_window_focused_app() { [ "$(kivo_window_sway_node "$1" | cut -d' ' -f2)" = true ]; }

kivo_window_launcher_end() {
  [ -n "${KIVO_WINDOW_LAUNCHER_PID:-}" ] || return 0
  kill "$KIVO_WINDOW_LAUNCHER_PID" 2>/dev/null
  wait "$KIVO_WINDOW_LAUNCHER_PID" 2>/dev/null
  KIVO_WINDOW_LAUNCHER_PID=
}
