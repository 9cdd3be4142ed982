#!/usr/bin/env bash
# Benchmark (not a test): the cost of one vpn_traffic_stats call against the sing-box stand-in
# (median and 99th percentile), and the descriptors and threads of the process before and after
# 1,000 calls, which must not grow. Runs in a network namespace of its own, because the Clash
# API address 127.0.0.1:9090 is fixed (needs root).
# Usage: scripts/bench-traffic.sh  (BUILD selects the build folder; default build/)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${BUILD:-$root/build}")"
bench="$build/tests/net/bench_traffic"
stub="$build/tools/singbox-stub/singbox-stub"
for f in "$bench" "$stub"; do
  [ -x "$f" ] || { echo "no $f: build first (make build, or ninja -C $build bench_traffic singbox-stub)" >&2; exit 1; }
done
exec unshare --net -- sh -c 'ip link set lo up && exec "$0" "$1"' "$bench" "$stub"
