#!/usr/bin/env bash
# Benchmark (not a test): the tunnel's throughput against sing-box's own path, and what each TUN
# and route choice of Kivo's costs. In the real-tunnel namespaces (tests/tunnel/run.sh), the real
# sing-box runs directly as root, never through the helper: on its own local proxy inbound
# (`mixed` on loopback, no TUN), on the configuration the interface builds for global mode, and
# on that configuration with one choice changed at a time (stack, MTU, strict_route,
# endpoint_independent_nat, sniffing, route rules). Prints each one's median download rate and
# its share of the configuration as built and of the proxy path.
# Usage: scripts/bench-tunnel.sh (root; BUILD selects the build folder; KIVO_TUNNEL_DOWNLOAD_MB
# sets the download, 256 MB, and KIVO_TUNNEL_ROUNDS the rounds, 3)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec "$root/tests/tunnel/run.sh" "${BUILD:-$root/build}" \
  --gtest_filter=Tunnel.DISABLED_ConfigurationChoicesThroughput --gtest_also_run_disabled_tests
