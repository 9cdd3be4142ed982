#!/usr/bin/env bash
# The Debian package: `scripts/package-deb.sh` builds it (release interface, lintian without
# errors), then tests/package/install-test.sh installs it into a fresh Debian root, uses it as a
# user would, removes and purges it. Needs root and the Debian mirror (once: the root is cached).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "package: cannot run: it installs into a Debian root, which needs root (run the suite as root)"
  exit 1
fi

# The Debian root's first layer is made meanwhile (once; it needs the network more than the CPU);
# the suite waits for it either way, so nothing it started outlives it.
bash "$root/tests/package/debian-root.sh" --base &
base_maker=$!

if ! deb="$("$root/scripts/package-deb.sh" | tail -n 1)" || [ ! -f "$deb" ]; then
  echo "package: FAIL: building the package failed"
  wait "$base_maker"
  exit 1
fi
wait "$base_maker" || echo "package: making the Debian root's first layer failed; trying again"
bash "$root/tests/package/install-test.sh" "$deb"
