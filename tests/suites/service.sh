#!/usr/bin/env bash
# The VPN-service stand-in's own tests (Node's test runner): endpoints, tokens, persistence,
# the command line, and its Shadowsocks keys against the real sing-box on loopback.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root/tools/service"
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm test
