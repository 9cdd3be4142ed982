#!/usr/bin/env bash
# Runs the credential store's Secret Service tests: once against gnome-keyring in a private
# D-Bus session with a fresh login keyring unlocked by a known password, once with no bus.
# Usage: secret-service.sh <kivo_core_tests>
set -euo pipefail
tests_bin="$1"
for tool in dbus-daemon gnome-keyring-daemon dbus-send; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 1; }
done

tmp="$(mktemp -d)"
# A home of its own, so the keyring files and the bus never touch the real user's.
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL

run_case() {  # <case> <test name>
  local out="$tmp/$1.log" rc=0
  KIVO_TEST_SECRET_SERVICE="$1" "$tests_bin" --gtest_filter="$2" >"$out" 2>&1 || rc=$?
  cat "$out"
  if grep -q "SKIPPED" "$out"; then echo "$2 was skipped"; return 1; fi
  grep -q "1 test from 1 test suite ran" "$out" || { echo "$2 did not run"; return 1; }
  return "$rc"
}
echo "--- a fresh login keyring in a private session"
# The bus and the keyring daemon stay children of this script, so both are stopped and
# reaped here (dbus-run-session leaves its bus unreaped).
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$tmp/bus-address" 2>"$tmp/bus.log" &
bus=$!
keyring=
stop() {
  [ -n "$keyring" ] && { kill "$keyring" 2>/dev/null; wait "$keyring" 2>/dev/null; }
  kill "$bus" 2>/dev/null; wait "$bus" 2>/dev/null
  rm -rf "$tmp"
}
trap stop EXIT
for _ in $(seq 100); do [ -s "$tmp/bus-address" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$tmp/bus-address")"
export DBUS_SESSION_BUS_ADDRESS
# --unlock reads the password of the login keyring from standard input and creates it.
printf "%s" "kivo-test-password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$tmp/keyring.log" 2>&1 &
keyring=$!
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
  sleep 0.1
done
run_case reachable SecretService.CommandsSetGetAndDeleteRealItems
unset DBUS_SESSION_BUS_ADDRESS

echo "--- no session bus at all"
DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-such-bus" \
  run_case unreachable SecretService.AnUnreachableStoreIsAClearErrorWithoutTheValue
