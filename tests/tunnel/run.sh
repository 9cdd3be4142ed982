#!/usr/bin/env bash
# The real-tunnel test: builds the namespace "internet" (scripts/netns-internet.sh), runs the test
# program (tests/tunnel/tunnel_test.cpp) in its user namespace, and takes it all down again, also
# when something fails. Needs root, the build, the fetched sing-box and the service stand-in.
#
#   tests/tunnel/run.sh [BUILD_DIR] [gtest options…]
#
# KIVO_TUNNEL_DOWNLOAD_MB sets the size of the throughput downloads (256).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${BUILD:-build}}"
shift || true
case "$build" in /*) ;; *) build="$root/$build" ;; esac
driver="$build/tests/tunnel/tunnel_tests"

missing() { echo "tunnel: $1" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || missing "needs root (network namespaces and the helper)"
[ -x "$driver" ] || missing "$driver is missing (build first: make build)"
[ -x "$root/app/binaries/sing-box-x86_64-unknown-linux-gnu" ] || missing "sing-box is missing (make sing-box)"
[ -f "$root/tools/service/dist/src/main.js" ] || missing "the service stand-in is not built (make service)"
[ -x "$root/ui/node_modules/.bin/esbuild" ] || missing "the interface's packages are missing (make ui-deps)"
# The real systemd-resolved one test runs in the namespaces, unpacked once into the cache.
KIVO_RESOLVED_ROOT="$("$root/scripts/fetch-resolved.sh")" || missing "systemd-resolved could not be unpacked (scripts/fetch-resolved.sh)"
export KIVO_RESOLVED_ROOT

# What a run that died here left (namespaces, users, folders) goes first.
"$root/tests/support/test-run.sh" sweep
# shellcheck source-path=SCRIPTDIR source=../support/helper.sh
. "$root/tests/support/helper.sh"
state="$(kivo_run_dir tunnel)"
# The test user reads the servers' logs in there.
chmod 0711 "$state"
net="$state/net"
# shellcheck disable=SC2317
cleanup() {
  "$root/scripts/netns-internet.sh" down "$net"
  rm -rf "$state"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if ! KIVO_NET_OWNER=$$ "$root/scripts/netns-internet.sh" up "$net" --service; then
  for f in "$net"/*.log; do [ -f "$f" ] && { echo "---- $(basename "$f")"; tail -n 20 "$f"; }; done
  exit 1
fi
set -a
# shellcheck disable=SC1091
. "$net/env"
set +a

"$root/scripts/netns-internet.sh" exec "$net" "$driver" "$@"
rc=$?
if [ "$rc" -ne 0 ]; then
  echo "---- the namespace servers' own output"
  for f in "$net"/*.log; do echo "-- $(basename "$f")"; tail -n 15 "$f"; done
fi
exit "$rc"
