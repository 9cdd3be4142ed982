#!/usr/bin/env bash
# The real tunnel end to end in network namespaces: the real helper, sing-box and backend against
# two Shadowsocks servers (tests/tunnel/run.sh), then the real kivo-desktop connecting through
# them (tests/tunnel/app-check.sh), and killed outright while connected and started again with a
# real systemd-resolved as the resolver (tests/tunnel/app-restart-check.sh); each prints its figures.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
status=0
bash "$root/tests/tunnel/run.sh" "${BUILD:-build}" || status=1
echo
bash "$root/tests/tunnel/app-check.sh" "${BUILD:-build}" || status=1
echo
bash "$root/tests/tunnel/app-restart-check.sh" "${BUILD:-build}" || status=1
exit "$status"
