#!/usr/bin/env bash
# Runs Kivo from the build tree on the development defaults.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
exec "$build/app/kivo-desktop" "$@"
