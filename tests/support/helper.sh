# shellcheck shell=bash
# Shell fixtures for scripts that run the real kivo-vpn-helper or kivo-desktop (source this file;
# needs root). The same ideas as helper_fixture.h: a test user of this run, root-owned copies of
# programs, the helper on a socket of its own, and commands run as the test user. Names come from
# test-run.sh.

KIVO_SUPPORT_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
KIVO_TEST_USER=

# kivo_ensure_test_user [HOME]: creates this script's own test user (once; in group "kivo", its
# home HOME when given, else a fresh one) and sets KIVO_TEST_USER. kivo_remove_test_user removes
# it again: call it from the script's exit trap.
kivo_ensure_test_user() {
  [ -n "$KIVO_TEST_USER" ] && return 0
  KIVO_TEST_USER="$("$KIVO_SUPPORT_DIR/test-run.sh" user-add "$$" "" "${1:-}")"
  [ -n "$KIVO_TEST_USER" ]
}

kivo_remove_test_user() {
  [ -n "$KIVO_TEST_USER" ] || return 0
  "$KIVO_SUPPORT_DIR/test-run.sh" user-del "$KIVO_TEST_USER"
  KIVO_TEST_USER=
}

# kivo_run_dir [WHAT]: prints a fresh root-owned folder (mode 0755) under /tmp that every user can
# reach, named by this run and script (a later run sweeps it if this one dies).
kivo_run_dir() {
  local run="${KIVO_RUN_ID:-$$}" dir
  [[ "$run" =~ ^[a-z0-9]{1,12}$ ]] || run=$$
  dir="$(mktemp -d "/tmp/kivo-run-$run-$$-${1:-work}.XXXXXX")"
  chmod 0755 "$dir"
  echo "$dir"
}

kivo_trusted_dir() { kivo_run_dir trusted; }

# kivo_install_trusted PROGRAM DIR [NAME] [FOLDER]: copies PROGRAM to DIR/FOLDER/NAME (default
# "binaries/sing-box"), root-owned, mode 0755, and prints the path. A NAME starting with
# "sing-box" gets the network file capabilities the helper requires.
kivo_install_trusted() {
  local program="$1" dir="$2" name="${3:-sing-box}" folder="${4:-binaries}"
  install -d -m 0755 -o root -g root "$dir/$folder"
  install -m 0755 -o root -g root "$program" "$dir/$folder/$name"
  case "$name" in
    sing-box*) setcap cap_net_admin,cap_net_raw,cap_net_bind_service+ei "$dir/$folder/$name" ;;
  esac
  echo "$dir/$folder/$name"
}

# kivo_stub_knobs STAND_IN [KIVO_STUB_NAME=VALUE…]: the stand-in's knobs, in the root-owned file
# beside it (the helper gives sing-box no environment of its own); none empties it.
kivo_stub_knobs() {
  local stand_in="$1"; shift
  printf '%s\n' "$@" | grep '^KIVO_STUB_' >"$stand_in.knobs" || true
  chmod 0644 "$stand_in.knobs"
}

# kivo_start_helper HELPER [NAME=VALUE…]: starts the helper as root on a fresh socket with the
# extra environment, waits until it listens, and sets KIVO_HELPER_SOCKET, KIVO_HELPER_PID and
# KIVO_HELPER_DIR (its standard error is in $KIVO_HELPER_DIR/stderr).
kivo_start_helper() {
  local helper="$1"; shift
  KIVO_HELPER_DIR="$(kivo_run_dir helper)"
  KIVO_HELPER_SOCKET="$KIVO_HELPER_DIR/helper.sock"
  # The system DNS it could change stays in its folder unless the caller names other places.
  env KIVO_HELPER_SOCKET="$KIVO_HELPER_SOCKET" KIVO_HELPER_RESOLV_CONF="$KIVO_HELPER_DIR/resolv.conf" \
    KIVO_HELPER_STATE_DIR="$KIVO_HELPER_DIR/state" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$KIVO_HELPER_DIR/no-bus" \
    "$@" "$helper" </dev/null >/dev/null 2>"$KIVO_HELPER_DIR/stderr" &
  KIVO_HELPER_PID=$!
  local _
  for _ in $(seq 1 200); do
    grep -q "listening on" "$KIVO_HELPER_DIR/stderr" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "kivo-vpn-helper did not start: $(cat "$KIVO_HELPER_DIR/stderr")" >&2
  return 1
}

kivo_stop_helper() {
  [ -n "${KIVO_HELPER_PID:-}" ] || return 0
  kill "$KIVO_HELPER_PID" 2>/dev/null || true
  wait "$KIVO_HELPER_PID" 2>/dev/null || true
  rm -rf "$KIVO_HELPER_DIR"
  KIVO_HELPER_PID=
}

# kivo_as_test_user COMMAND…: runs the command as the test user, with its HOME.
kivo_as_test_user() {
  local home
  home="$(getent passwd "$KIVO_TEST_USER" | cut -d: -f6)"
  setpriv --reuid="$KIVO_TEST_USER" --regid="$KIVO_TEST_USER" --init-groups \
    env HOME="$home" USER="$KIVO_TEST_USER" LOGNAME="$KIVO_TEST_USER" "$@"
}

# kivo_desktop_session WHAT SCRIPT [ARG…], called first thing by a desktop test: the desktop
# shell takes the home from the user database, so SCRIPT ARG… is run again in a private mount
# namespace with an empty folder mounted over that home (nothing of the real one is read or
# written), under Xvfb and on a session bus of its own, and the script exits with its status (77
# where no private mount namespace can be made). In that second run it returns: HOME is the empty
# home, XDG_RUNTIME_DIR private, and KIVO_DESKTOP_WORK the run's folder (WHAT in its name).
kivo_desktop_session() {
  local what="$1" script="$2" real_home status=0
  shift 2
  if [ -z "${KIVO_DESKTOP_WORK:-}" ]; then
    if ! unshare --mount --propagation private true 2>/dev/null; then
      echo "$what: needs a private mount namespace for an empty home (run as root)"
      exit 77
    fi
    kivo_desktop_dir="$(kivo_run_dir "$what")"
    # WebKit's helper processes may still be finishing their writes when the program has exited.
    trap 'rm -rf "$kivo_desktop_dir" 2>/dev/null || { sleep 1; rm -rf "$kivo_desktop_dir"; }' EXIT
    mkdir -p "$kivo_desktop_dir/home"
    real_home="$(getent passwd "$(id -u)" | cut -d: -f6)"
    # shellcheck disable=SC2016  # the inner shell expands its own arguments
    KIVO_DESKTOP_WORK="$kivo_desktop_dir" unshare --mount --propagation private \
      bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' _ "$kivo_desktop_dir/home" "$real_home" \
      "$KIVO_SUPPORT_DIR/xvfb.sh" dbus-run-session -- bash "$script" "$@" || status=$?
    exit "$status"
  fi
  export HOME XDG_RUNTIME_DIR
  HOME="$(getent passwd "$(id -u)" | cut -d: -f6)"
  unset XDG_DATA_HOME XDG_CACHE_HOME XDG_CONFIG_HOME KIVO_DEV
  XDG_RUNTIME_DIR="$KIVO_DESKTOP_WORK/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  [ -z "$(ls -A "$HOME")" ] || { echo "FAIL: the home directory is not the empty test folder"; exit 1; }
}
