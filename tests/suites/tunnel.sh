#!/usr/bin/env bash
# The real tunnel end to end in network namespaces (tests/tunnel/run.sh): the real helper,
# sing-box and backend, two Shadowsocks servers, and the figures of the connection.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
exec bash "$root/tests/tunnel/run.sh" "${BUILD:-build}"
