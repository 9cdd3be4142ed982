# shellcheck shell=bash
# Shell fixtures for scripts that run the real kivo-vpn-helper (source this file; needs root).
# The same ideas as helper_fixture.h: the test user, root-owned copies of programs, the helper on
# a socket of its own, and commands run as the test user.

KIVO_TEST_USER=kivotest

# Creates the ordinary test user once, a member of the group "kivo" (which may use the helper;
# tests have no seat session).
kivo_ensure_test_user() {
  id -u "$KIVO_TEST_USER" >/dev/null 2>&1 || useradd --create-home --shell /bin/sh "$KIVO_TEST_USER"
  kivo_join_access_group "$KIVO_TEST_USER"
}

# kivo_join_access_group USER: makes USER a member of the group "kivo" (created when missing).
kivo_join_access_group() {
  getent group kivo >/dev/null || groupadd --system kivo
  usermod -a -G kivo "$1"
}

# Prints a fresh root-owned folder under /tmp (mode 0755) that every user can reach.
kivo_trusted_dir() {
  local dir
  dir="$(mktemp -d /tmp/kivo-trusted.XXXXXX)"
  chmod 0755 "$dir"
  echo "$dir"
}

# kivo_install_trusted PROGRAM DIR [NAME] [FOLDER]: copies PROGRAM to DIR/FOLDER/NAME (default
# "binaries/sing-box"), root-owned, mode 0755, and prints the path. A NAME starting with
# "sing-box" gets the network file capabilities the helper requires.
kivo_install_trusted() {
  local program="$1" dir="$2" name="${3:-sing-box}" folder="${4:-binaries}"
  install -d -m 0755 -o root -g root "$dir/$folder"
  install -m 0755 -o root -g root "$program" "$dir/$folder/$name"
  case "$name" in
    sing-box*) setcap cap_net_admin,cap_net_raw,cap_net_bind_service+ep "$dir/$folder/$name" ;;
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
  KIVO_HELPER_DIR="$(mktemp -d /tmp/kivo-helper-test.XXXXXX)"
  chmod 0755 "$KIVO_HELPER_DIR"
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
