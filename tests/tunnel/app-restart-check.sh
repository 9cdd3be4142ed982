#!/usr/bin/env bash
# The real kivo-desktop killed outright while connected, then started again: the namespace demo
# (scripts/run-netns-demo.sh) with a real systemd-resolved as the namespace's resolver, under Xvfb.
# The window test's page script signs in and connects; the app is killed (SIGKILL); the session
# the helper runs must live on with the tunnel's link still set and the physical link untouched;
# the next start (tests/tunnel/restart_drive.js) must restore the connection and show the DNS
# state, and its Disconnect must leave DNS clean.
#
#   tests/tunnel/app-restart-check.sh [BUILD_DIR]
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${BUILD:-build}}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ ! -x "$build/app/kivo-desktop" ]; then
  echo "app-restart-check: $build has no kivo-desktop (configured without the desktop shell); the check needs it" >&2
  exit 1
fi
resolved_root="$("$root/scripts/fetch-resolved.sh")" || { echo "app-restart-check: systemd-resolved could not be unpacked" >&2; exit 1; }

# shellcheck source-path=SCRIPTDIR source=../support/helper.sh
. "$root/tests/support/helper.sh"
# shellcheck source-path=SCRIPTDIR source=demo-harness.sh
. "$root/tests/tunnel/demo-harness.sh"
check="app-restart-check"
kivo_ensure_test_user || exit 1
work="$(kivo_run_dir app-restart)"
out="$work/demo.log"
{
  echo 'const kivoWindow = {"email": "demo@kivo.dev", "password": "kivo-demo-123", "holdAtHomeMs": 3000};'
  cat "$root/tests/desktop/window_drive.js"
} >"$work/drive.js"
cp "$root/tests/tunnel/restart_drive.js" "$work/restart.js"
chmod 0644 "$work/drive.js" "$work/restart.js"
start_demo KIVO_TEST_SCRIPT="$work/drive.js" KIVO_DEMO_RESOLVED=1 KIVO_DEMO_RESTART_SCRIPT="$work/restart.js"
# A process that runs (a zombie its parent has not reaped yet does not).
alive() {
  local stat
  stat="$(ps -o stat= -p "$1" 2>/dev/null)"
  [ -n "$stat" ] && [ "${stat#Z}" = "$stat" ]
}
demo_state() { sed -n 's/.*state in \(.*\)\/net)$/\1/p' "$out" | head -n1; }
# resolvectl in the demo's namespaces (its resolved, its private /run), through its helper.
resolvectl_there() { nsenter -t "$(in_ns kivo-vpn-helper)" -m -n -- "$resolved_root/usr/bin/resolvectl" --no-pager "$@" 2>&1; }
physical_link() {
  local what
  for what in dns domain default-route llmnr mdns dnssec dnsovertls; do resolvectl_there "$what" eth0; done
}
tunnel_link_set() {
  local status
  status="$(resolvectl_there status tun0)"
  for line in "DNS Servers: 172.19.0.2" "DNS Domain: ~." "+DefaultRoute"; do
    grep -qF -- "$line" <<<"$status" || { echo "resolvectl status tun0 lacks \"$line\": $status"; return 1; }
  done
}

if wait_line home 120; then
  before="$(physical_link)"
  grep -q 192.0.2.53 <<<"$before" || fail "the physical link lacks the network's DNS server before the connect: $before"
  if wait_line connected 90; then
    app="$(in_ns kivo-desktop)" singbox="$(in_ns sing-box)"
    for _ in $(seq 1 50); do tunnel_link_set >/dev/null && break; sleep 0.2; done
    why="$(tunnel_link_set)" || fail "connected: $why"

    # The app's own processes (its WebKit ones) end with it: once all are gone, nothing of the
    # app is left to act, and what the session shows then is what the kill left.
    children="$(pgrep -P "$app" | tr '\n' ' ')"
    kill -KILL "$app"
    for _ in $(seq 1 100); do [ -e "/proc/$app" ] || break; sleep 0.1; done
    [ ! -e "/proc/$app" ] || fail "kivo-desktop $app outlived SIGKILL"
    for _ in $(seq 1 100); do
      left=""
      for pid in $children; do alive "$pid" && left="$left $pid"; done
      [ -z "$left" ] && break
      sleep 0.1
    done
    [ -z "$left" ] || fail "processes of the killed kivo-desktop outlived it:$left"
    # The helper's session lives on: sing-box, the tunnel's link and its DNS; eth0 untouched.
    alive "$singbox" || fail "sing-box $singbox ended with the killed app"
    why="$(tunnel_link_set)" || fail "after the kill: $why"
    [ "$(physical_link)" = "$before" ] || fail "the physical link changed after the kill: $(physical_link)"
    # Now the next start (the demo waits for this).
    touch "$(demo_state)/restart-now"

    if wait_line restored 90; then
      [ "$(reported restored)" = Connected ] || fail "the next start shows [$(reported restored)], not Connected"
      if wait_line network 30; then
        # Restored, not connected anew: the session is the one that lived on (the page waits
        # 3 s before its Disconnect).
        [ "$(in_ns sing-box)" = "$singbox" ] || fail "the restarted app runs sing-box [$(in_ns sing-box)], not the session's $singbox"
        card="$(reported network)"
        grep -qF "System DNS overridden" <<<"$card" || fail "the Network card after the restart: [$card]"
        grep -qF "DNS through the tunnel" <<<"$card" || fail "the Network card's DNS check after the restart: [$card]"
        echo "app-restart-check: the restarted window's Network card: $card"
      else
        fail "the restarted window never showed the DNS check: $(reported failed)"
      fi
      if wait_line disconnected 40; then
        for _ in $(seq 1 50); do alive "$singbox" || break; sleep 0.1; done
        ! alive "$singbox" || fail "sing-box $singbox outlived the Disconnect"
        # tun0 is gone with sing-box, so its own status proves nothing: resolved's whole view (global
        # and every link left) must have let go of the tunnel's server.
        left="$(resolvectl_there dns)"
        [ -n "$left" ] || fail "resolvectl dns answered nothing after the Disconnect"
        grep -qF 172.19.0.2 <<<"$left" && fail "the tunnel's DNS outlived the Disconnect: $left"
        [ "$(physical_link)" = "$before" ] || fail "the physical link after the Disconnect: $(physical_link) (before: $before)"
      else
        fail "the restarted window did not disconnect: $(reported failed)"
      fi
    else
      fail "the app was not started again, or its window reported nothing: $(reported failed)"
    fi
  else
    fail "the app did not connect: $(reported failed)"
  fi
else
  fail "the app never reached Home: $(reported failed)"
fi

# The demo's helper log goes with the demo: kept for the report.
cp "$(demo_state)/helper.log" "$work/helper.log" 2>/dev/null
end_demo
if [ "$failed" -ne 0 ]; then
  echo "---- the demo's helper"
  tail -n 30 "$work/helper.log"
else
  echo "app-restart-check: killed while connected, the session lived on with its DNS; the next start restored it and disconnected cleanly"
fi
exit "$failed"
