#!/usr/bin/env bash
# Runs every benchmark and prints its figures. Needs root (the helper runs as root) and a build.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export BUILD="${BUILD:-$root/build}"
status=0
run() {
  echo "=== $1"
  shift
  "$@" || status=1
  echo
}
run "log ring" "$BUILD/tests/bench/log_ring_bench"
run "session start and log tail" "$BUILD/tests/bench/session_bench"
run "helper ping" "$root/scripts/bench-helper.sh"
run "traffic statistics" "$root/scripts/bench-traffic.sh"
run "bridge round trip" "$root/scripts/bench-bridge.sh"
[ -x "$root/scripts/bench-app.sh" ] && run "desktop app" "$root/scripts/bench-app.sh"
run "tunnel against sing-box's own path" "$root/scripts/bench-tunnel.sh"
exit $status
