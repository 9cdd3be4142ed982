#!/usr/bin/env bash
# Benchmarks kivo-vpn-helper: median and 99th percentile of a ping exchange (connect, request,
# answer) over 1000 exchanges by an ordinary user, the helper's resident memory when idle, and the
# median time its check takes on a typical configuration of about 100 KB.
# Goals: median under 200 µs, idle memory under 4 MB, check under 1 ms. Needs root; builds nothing
# (make build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
count="${1:-1000}"
# shellcheck source=tests/support/helper.sh
source "$root/tests/support/helper.sh"

[ "$(id -u)" -eq 0 ] || { echo "bench-helper.sh runs the helper as root: run it as root" >&2; exit 1; }
for f in "$build/helper/kivo-vpn-helper" "$build/tests/helper/helper_ping_bench" "$build/tests/helper/helper_check_bench"; do
  [ -x "$f" ] || { echo "missing $f: build first (make build)" >&2; exit 1; }
done

kivo_ensure_test_user
trusted="$(kivo_trusted_dir)"
trap 'kivo_stop_helper; rm -rf "$trusted"; kivo_remove_test_user' EXIT
# The client runs as the test user, who may not reach the build folder.
bench="$(kivo_install_trusted "$build/tests/helper/helper_ping_bench" "$trusted" helper_ping_bench bin)"
kivo_start_helper "$build/helper/kivo-vpn-helper"

rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$KIVO_HELPER_PID/status"; }
sleep 0.5
idle_before="$(rss_kb)"
kivo_as_test_user "$bench" "$KIVO_HELPER_SOCKET" "$count"
sleep 0.5
idle_after="$(rss_kb)"

echo "helper idle resident memory: ${idle_before} kB at start, ${idle_after} kB after the exchanges"
echo "goals: median < 200 us, idle resident memory < 4096 kB"
"$build/tests/helper/helper_check_bench" "$count"
echo "goal: configuration check median < 1000 us"
