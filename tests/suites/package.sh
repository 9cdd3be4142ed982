#!/usr/bin/env bash
# The Debian package: `scripts/package-deb.sh` builds it (release interface, lintian without
# errors), then tests/package/install-test.sh installs it into a fresh Debian root, uses it as a
# user would, removes and purges it. Needs root and the Debian mirror (once: the root is cached).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "package: SKIP (installs into a Debian root: run as root)"
  exit 0
fi

if ! deb="$("$root/scripts/package-deb.sh" | tail -n 1)" || [ ! -f "$deb" ]; then
  echo "package: FAIL: building the package failed"
  exit 1
fi
bash "$root/tests/package/install-test.sh" "$deb"
