#!/usr/bin/env bash
# The interface's browser tests: the built interface in the Debian Chromium with a bridge double
# for the backend and the VPN-service stand-in for the API (both started on free loopback ports
# by the tests' own set-up).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
chromium="${KIVO_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "ui-e2e: $chromium is missing (scripts/install-deps.sh installs the chromium package)" >&2
  exit 1
fi
for dir in "$root/ui" "$root/tools/service"; do
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
done
if [ ! -f "$root/tools/service/dist/src/main.js" ]; then
  (cd "$root/tools/service" && npm run build)
fi
cd "$root/ui"
exec npx vitest run --config tests/e2e/vitest.config.ts
