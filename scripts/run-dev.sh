#!/usr/bin/env bash
# Runs Kivo from the build tree on the development defaults.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Kivo opens a window and needs a display, but neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "Run it from a desktop session, or on a virtual display: xvfb-run -a make run" >&2
  exit 1
fi
exec "$build/app/kivo-desktop" "$@"
