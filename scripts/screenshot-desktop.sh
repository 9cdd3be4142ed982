#!/usr/bin/env bash
# Takes a screenshot of kivo-desktop under Xvfb, with an empty home directory so that nothing of
# the real one is touched. Usage: scripts/screenshot-desktop.sh [out.png]  (BUILD selects the build;
# SHOT_DELAY, seconds after the interface's first command, lets its first screen settle: default 3).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(realpath -m "${1:-$root/out/kivo-desktop.png}")"
bin="${BUILD:-$root/build}/app/kivo-desktop"
[ -x "$bin" ] || { echo "no $bin: build first (make build)" >&2; exit 1; }

if [ -z "${KIVO_SHOT_INNER:-}" ]; then
  work="$(mktemp -d /tmp/kivo-shot-XXXXXX)"
  # WebKit's helper processes may still be finishing their writes when the program has exited.
  trap 'rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }' EXIT
  mkdir -p "$work/home" "$(dirname "$out")"
  real_home="$(getent passwd "$(id -u)" | cut -d: -f6)"
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  KIVO_SHOT_INNER="$work" unshare --mount --propagation private \
    bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' _ "$work/home" "$real_home" \
    env KIVO_XVFB_SCREEN=1100x800x24 bash "$root/tests/support/xvfb.sh" dbus-run-session -- bash "$0" "$out"
  exit $?
fi

export HOME XDG_RUNTIME_DIR="$KIVO_SHOT_INNER/run"
HOME="$(getent passwd "$(id -u)" | cut -d: -f6)"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
log="$KIVO_SHOT_INNER/app.log"
KIVO_TRACE=1 "$bin" > "$log" 2>&1 &
pid=$!
for _ in $(seq 1 300); do
  grep -q "command get_platform" "$log" && break
  sleep 0.1
done
sleep "${SHOT_DELAY:-3}"
import -window root "$out"
kill -TERM "$pid"
wait "$pid"
echo "screenshot: $out"
