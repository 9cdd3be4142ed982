# shellcheck shell=bash
# Shell fixtures for scripts that run the real kivo-vpn-helper (source this file; needs root).
# The same ideas as helper_fixture.h: a test user of this run, root-owned copies of programs, the
# helper on a socket of its own, and commands run as the test user. Names come from test-run.sh.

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
