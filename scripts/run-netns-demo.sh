#!/usr/bin/env bash
# `make demo` (or `make run NETNS=1`): Kivo with a real tunnel that never touches this machine's
# network. Builds the namespace "internet" of scripts/netns-internet.sh (two Shadowsocks servers,
# web, echo and DNS servers, the VPN-service stand-in on the namespace's 127.0.0.1:8787) and runs
# kivo-desktop in its user namespace, as an ordinary user, with a kivo-vpn-helper of its own (root,
# in the same namespace, on a socket of its own) that runs the real sing-box there.
#
# Run as root with a display (sudo keeps DISPLAY and XAUTHORITY): the app runs as $SUDO_USER, or
# as the local user "kivodemo" (created once) when started by root itself. Its home is an empty
# folder mounted over the real one for the run, so nothing of the real home is read or written,
# and the sign-in lands in a throwaway login keyring. The helper keeps DNS in a resolv.conf of the run's own.
# Everything is taken down when the app ends (its Quit) or on Ctrl-C, which quits the app as its
# Quit does (a second Ctrl-C ends everything at once); the demo then says "Demo ended." and exits
# with the app's status, 0 after a Quit. The helper is already there: Settings → Advanced shows it
# running (an installation from there would set up the machine's own helper, which this app,
# talking to the demo's socket, does not use).
#
#   BUILD            the build folder (default: build)
#   KIVO_DEMO_USER   the user the app runs as instead
#   KIVO_TRACE, KIVO_TEST_SCRIPT and KIVO_DEV reach the app (see README.md)
#   KIVO_DEMO_RESOLVED=1    a real systemd-resolved is the namespace's resolver (unpacked by
#                           scripts/fetch-resolved.sh, run by tests/support/private-resolved.sh),
#                           the helper setting DNS on the tunnel's link through it
#   KIVO_DEMO_RESTART_SCRIPT  when the app is killed (SIGKILL), it is started once more with this
#                           page script, as soon as the file "restart-now" appears in the demo's
#                           state folder (tests/tunnel/app-restart-check.sh checks what the kill
#                           left first)
#   KIVO_DEMO_HOLD=1  once the app has ended, the namespaces stay until the file "release" appears
#                           in the demo's state folder (at most 60 s), for checks of what it left
#   KIVO_TEST_NOTIFICATIONS  a file the app's user may write: a notification service stand-in
#                    (tests/desktop/notification_recorder.py) on the app's session bus records there
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
stage="${KIVO_DEMO_STAGE:-outer}"
keyring_password=kivo-demo

# --- outer: root, the machine's own namespace --------------------------------------------------
if [ "$stage" = outer ]; then
  [ "$(id -u)" -eq 0 ] || { echo "The namespace demo builds network namespaces: run it as root (sudo make demo)." >&2; exit 1; }
  if [ -z "${DISPLAY:-}" ]; then
    echo "Kivo opens a window and needs an X display (DISPLAY is not set)." >&2
    echo "Run it from a desktop session, or on a virtual display: xvfb-run -a make demo" >&2
    exit 1
  fi
  for f in "$build/app/kivo-desktop" "$build/helper/kivo-vpn-helper"; do
    [ -x "$f" ] || { echo "$f is missing: build first (make build)" >&2; exit 1; }
  done
  for tool in setpriv dbus-run-session gnome-keyring-daemon xauth; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)" >&2; exit 1; }
  done
  user="${KIVO_DEMO_USER:-${SUDO_USER:-}}"
  if [ -z "$user" ] || [ "$user" = root ]; then
    user=kivodemo
    id -u "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$user"
  fi
  id -u "$user" >/dev/null 2>&1 || { echo "no user $user" >&2; exit 1; }
  # The app reaches the helper from inside the namespaces, outside any seat session: the user
  # may use it as a member of the group kivo, as after `make install-helper`.
  getent group kivo >/dev/null || groupadd --system kivo
  usermod -a -G kivo "$user"

  # Named by the run, so that a later one can sweep it should this one die (tests/support/test-run.sh).
  run="${KIVO_RUN_ID:-$$}"
  [[ "$run" =~ ^[a-z0-9]{1,12}$ ]] || run=$$
  state="$(mktemp -d "/tmp/kivo-run-$run-$$-demo.XXXXXX")"
  chmod 0711 "$state"
  # The app's user may not reach the checkout (a private home, /root): what it runs as that
  # user is copied where it can.
  install -d -m 0755 "$state/stage"
  install -m 0755 "$0" "$state/stage/run-netns-demo.sh"
  install -m 0755 "$build/app/kivo-desktop" "$state/stage/kivo-desktop"
  install -m 0644 "$root/tests/desktop/notification_recorder.py" "$root/tests/desktop/session_bus_standin.py" "$state/stage/"
  # shellcheck disable=SC2317
  cleanup() {
    # A Ctrl-C now would cut the teardown short and leave the namespaces behind.
    trap '' INT TERM HUP
    "$root/scripts/netns-internet.sh" down "$state/net"
    rm -rf "$state" 2>/dev/null || { sleep 1; rm -rf "$state"; }
    echo "Demo ended."
  }
  trap cleanup EXIT
  # The inner stages run in a session of their own (below), out of reach of the terminal's
  # signals: a Ctrl-C there would end the session bus and the helper under the app, and bring
  # their complaints. It reaches this script alone, which hands the first to the app as its Quit
  # (the tunnel stopped, the DNS given back, status 0); another, or one while no app runs, ends
  # the inner stages. Before they run, the set-up is simply abandoned. The trap only counts: a
  # command substitution inside it would inherit the pending interrupt and end the script.
  inner="" signals=0 handled=0
  # shellcheck disable=SC2317
  on_signal() {
    [ -n "$inner" ] || exit 130
    signals=$((signals + 1))
  }
  trap on_signal INT TERM HUP
  # The app's process in the user namespace, if it runs.
  app_pid() {
    local ns pid
    ns="$(sed -n 's/^KIVO_NET_USER_NS=//p' "$state/net/env")"
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != kivo-desktop ] || { echo "$pid"; return 0; }
    done
  }
  KIVO_NET_OWNER=$$ "$root/scripts/netns-internet.sh" up "$state/net" --service

  # The app's user may use the display: its cookie, in a file of its own (the real home is
  # out of sight during the run).
  xauth_file="${XAUTHORITY:-$(getent passwd "$user" | cut -d: -f6)/.Xauthority}"
  if [ -r "$xauth_file" ]; then
    xauth -f "$xauth_file" nextract - "$DISPLAY" | xauth -f "$state/xauthority" nmerge - 2>/dev/null || true
  fi
  touch "$state/xauthority"
  chown "$user" "$state/xauthority"
  if [ "${KIVO_DEMO_RESOLVED:-}" = 1 ]; then
    KIVO_RESOLVED_ROOT="$("$root/scripts/fetch-resolved.sh")"
    export KIVO_RESOLVED_ROOT
  fi

  cat <<EOF

Kivo runs in the network namespace $(sed -n 's/^KIVO_NET_USER_NS=//p' "$state/net/env") as the user $user.
  Sign in:     demo@kivo.dev / kivo-demo-123 (the VPN-service stand-in)
  Connect:     any region, Global mode: the Shadowsocks 2022 server at 203.0.113.1 (real sing-box)
  Exit IP:     203.0.113.1, as the namespace's address echo sees it
  Try:         the tunnel carries http://web.kivo.test/hello (nothing outside the namespaces is reachable)
  Quit:        Ctrl+Q in the window, the tray's Quit, or Ctrl-C here
Logs of the namespace servers: $state/net/*.log

EOF
  # In the background, so not a process group leader: setsid makes the session without forking,
  # and its id is that of the inner stages' process group.
  KIVO_DEMO_STAGE=inner KIVO_DEMO_STATE="$state" KIVO_DEMO_USER="$user" BUILD="$build" \
    setsid "$root/scripts/netns-internet.sh" exec "$state/net" bash "$0" &
  inner=$!
  # A signal's trap interrupts the wait; the inner stages' status comes once they have ended.
  while kill -0 "$inner" 2>/dev/null; do
    wait "$inner" || true
    [ "$signals" -gt "$handled" ] || continue
    app=""
    [ "$handled" != 0 ] || app="$(app_pid)"
    handled=$signals
    if [ -n "$app" ]; then
      echo "Quitting Kivo (Ctrl-C again ends the demo at once)…"
      kill -INT "$app" 2>/dev/null || true
    else
      kill -TERM -- "-$inner" 2>/dev/null || true
    fi
  done
  status=0
  wait "$inner" || status=$?
  exit "$status"
fi

state="$KIVO_DEMO_STATE"
user="$KIVO_DEMO_USER"

# --- inner: root, in the user namespace and a private mount namespace ---------------------------
if [ "$stage" = inner ]; then
  home="$(getent passwd "$user" | cut -d: -f6)"
  install -d -o "$user" -g "$(id -g "$user")" -m 0700 "$state/home" "$state/run"
  mount --bind "$state/home" "$home"

  # The helper runs only a sing-box no ordinary user can replace. Unless one is installed
  # (/usr/lib/kivo, where the app looks first), a root-owned copy is offered on PATH and the
  # checkout's copy (which may belong to a user) is hidden.
  if [ ! -x /usr/lib/kivo/sing-box ]; then
    install -d -m 0755 "$state/binaries" "$state/empty"
    install -m 0755 "$root/app/binaries/sing-box-$(uname -m)-unknown-linux-gnu" "$state/binaries/sing-box"
    # Its network capabilities are the file's own, as the package sets them.
    setcap cap_net_admin,cap_net_raw,cap_net_bind_service+ei "$state/binaries/sing-box"
    mount --bind "$state/empty" "$root/app/binaries"
  fi

  # DNS: the demo's helper keeps a resolv.conf of this run's own and reaches no system bus (a
  # resolved outside would take the namespace's link numbers for its own links), or uses the
  # namespace's own resolved.
  echo "nameserver 192.0.2.53" >"$state/resolv.conf"
  resolv_conf="$state/resolv.conf" bus="unix:path=$state/no-bus"
  if [ "${KIVO_DEMO_RESOLVED:-}" = 1 ]; then
    "$root/tests/support/private-resolved.sh" up "$state/resolved" eth0 192.0.2.53
    resolv_conf="$state/resolved/stub-resolv.conf" bus="unix:path=/run/dbus/system_bus_socket"
  fi

  KIVO_HELPER_SOCKET="$state/helper.sock" KIVO_HELPER_RESOLV_CONF="$resolv_conf" \
    KIVO_HELPER_STATE_DIR="$state/helper-state" DBUS_SYSTEM_BUS_ADDRESS="$bus" \
    "$build/helper/kivo-vpn-helper" </dev/null 2>"$state/helper.log" &
  helper=$!
  # shellcheck disable=SC2317
  stop_helper() {
    kill "$helper" 2>/dev/null || true
    wait "$helper" 2>/dev/null || true
    [ "${KIVO_DEMO_RESOLVED:-}" != 1 ] || "$root/tests/support/private-resolved.sh" down "$state/resolved"
  }
  trap stop_helper EXIT
  for _ in $(seq 1 100); do [ -S "$state/helper.sock" ] && break; sleep 0.05; done
  [ -S "$state/helper.sock" ] || { echo "kivo-vpn-helper did not start: $(cat "$state/helper.log")" >&2; exit 1; }

  setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups env -i \
    HOME="$home" USER="$user" LOGNAME="$user" LANG="${LANG:-C.UTF-8}" \
    DISPLAY="$DISPLAY" XAUTHORITY="$state/xauthority" GDK_BACKEND=x11 \
    PATH="$state/binaries:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin" \
    XDG_RUNTIME_DIR="$state/run" KIVO_HELPER_SOCKET="$state/helper.sock" \
    KIVO_EXIT_IP_URL="http://echo.kivo.test/" \
    KIVO_DEMO_STAGE=gui KIVO_DEMO_STATE="$state" KIVO_DEMO_USER="$user" BUILD="$build" \
    ${KIVO_TRACE:+KIVO_TRACE="$KIVO_TRACE"} ${KIVO_TEST_SCRIPT:+KIVO_TEST_SCRIPT="$KIVO_TEST_SCRIPT"} \
    ${KIVO_DEV:+KIVO_DEV="$KIVO_DEV"} ${KIVO_DEMO_RESTART_SCRIPT:+KIVO_DEMO_RESTART_SCRIPT="$KIVO_DEMO_RESTART_SCRIPT"} \
    ${KIVO_TEST_NOTIFICATIONS:+KIVO_TEST_NOTIFICATIONS="$KIVO_TEST_NOTIFICATIONS"} \
    ${KIVO_DEMO_HOLD:+KIVO_DEMO_HOLD="$KIVO_DEMO_HOLD"} \
    dbus-run-session -- bash "$state/stage/run-netns-demo.sh"
  exit $?
fi

# --- gui: the app's user, with a session bus of its own ----------------------------------------
printf '%s' "$keyring_password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$state/run/keyring.log" 2>&1 &
keyring=$!
# shellcheck disable=SC2317
stop_keyring() { kill "$keyring" 2>/dev/null || true; wait "$keyring" 2>/dev/null || true; }
trap stop_keyring EXIT
if [ -n "${KIVO_TEST_NOTIFICATIONS:-}" ]; then
  /usr/bin/python3 "$state/stage/notification_recorder.py" >"$KIVO_TEST_NOTIFICATIONS" 2>&1 &
  recorder=$!
  # shellcheck disable=SC2317
  trap 'stop_keyring; kill "$recorder" 2>/dev/null; wait "$recorder" 2>/dev/null' EXIT
  for _ in $(seq 1 100); do grep -q '^listening' "$KIVO_TEST_NOTIFICATIONS" && break; sleep 0.05; done
fi
status=0
"$state/stage/kivo-desktop" "$@" || status=$?
# Killed outright (137): the next start, which finds the session the helper kept running.
if [ "$status" -eq 137 ] && [ -n "${KIVO_DEMO_RESTART_SCRIPT:-}" ]; then
  for _ in $(seq 1 600); do
    [ -e "$state/restart-now" ] && break
    sleep 0.1
  done
  echo "run-netns-demo: kivo-desktop was killed; starting it again"
  status=0
  KIVO_TEST_SCRIPT="$KIVO_DEMO_RESTART_SCRIPT" "$state/stage/kivo-desktop" "$@" || status=$?
fi
if [ "${KIVO_DEMO_HOLD:-}" = 1 ]; then
  echo "run-netns-demo: kivo-desktop has ended; holding the namespaces"
  for _ in $(seq 1 600); do
    [ -e "$state/release" ] && break
    sleep 0.1
  done
fi
exit "$status"
