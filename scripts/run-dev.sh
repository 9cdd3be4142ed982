#!/usr/bin/env bash
# Runs Kivo from the build tree on the development defaults: the VPN-service stand-in on
# 127.0.0.1:8787 (unless something already answers there), then the app.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Kivo opens a window and needs a display, but neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
  echo "Run it from a desktop session, or on a virtual display: xvfb-run -a make run" >&2
  exit 1
fi

service_pid=""
if ! curl -fsS -o /dev/null --max-time 2 http://127.0.0.1:8787/dev/health 2>/dev/null; then
  node "$root/tools/service/dist/src/main.js" &
  service_pid=$!
  trap 'kill "$service_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 50); do
    curl -fsS -o /dev/null --max-time 1 http://127.0.0.1:8787/dev/health 2>/dev/null && break
    sleep 0.1
  done
fi

"$build/app/kivo-desktop" "$@"
