#!/usr/bin/env bash
# The real kivo-desktop over the real tunnel: the namespace demo (scripts/run-netns-demo.sh) under
# Xvfb, driven by the window test's page script (tests/desktop/window_drive.js) as a user would
# (sign in, Connect in the default global mode). Checks the exit
# address the window shows and that it shows the rate of a download, prints the memory of
# kivo-desktop (and its WebKit processes) and of sing-box while connected, then ends the app as a
# logout would (SIGTERM) and checks that sing-box went with it. Before that, a drop: sing-box
# killed while connected must bring a desktop notification (a notification service stand-in on the
# app's session bus records it), "Reconnecting…" on Home, a new connection within the backoff, and
# traffic through the tunnel again. KIVO_SHOTS_DIR=DIR keeps a screenshot of "Reconnecting…" there.
#
#   tests/tunnel/app-check.sh [BUILD_DIR]
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-${BUILD:-build}}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ ! -x "$build/app/kivo-desktop" ]; then
  echo "app-check: $build has no kivo-desktop (configured without the desktop shell); the app check needs it" >&2
  exit 1
fi

# A test user of this run (its home is replaced by an empty one for the run), and the page
# script where that user reaches it.
# shellcheck source-path=SCRIPTDIR source=../support/helper.sh
. "$root/tests/support/helper.sh"
# shellcheck source-path=SCRIPTDIR source=demo-harness.sh
. "$root/tests/tunnel/demo-harness.sh"
check="app-check"
kivo_ensure_test_user || exit 1
work="$(kivo_run_dir app-check)"
out="$work/demo.log"
{
  echo 'const kivoWindow = {"email": "demo@kivo.dev", "password": "kivo-demo-123", "tiles": true, "reconnect": true};'
  cat "$root/tests/desktop/window_drive.js"
} >"$work/drive.js"
chmod 0644 "$work/drive.js"
notes="$work/notifications.log"
install -m 0600 -o "$KIVO_TEST_USER" /dev/null "$notes"
start_demo KIVO_TEST_SCRIPT="$work/drive.js" KIVO_TEST_NOTIFICATIONS="$notes"
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

if wait_line connected 180; then
  ns="$(user_ns)"
  wait_line exit-ip 30 || fail "no exit address shown"
  [ "$(reported exit-ip)" = 203.0.113.1 ] || fail "the window's exit address is [$(reported exit-ip)], not the server's 203.0.113.1"

  # A download of about 3 MB/s for a while, through the tunnel, for the traffic tile.
  ip netns exec "$ns" curl -s -o /dev/null --max-time 20 http://web.kivo.test/pace/12 &
  download=$!
  wait_line traffic 30 || fail "the window never showed a download rate"

  app="$(in_ns kivo-desktop)" singbox="$(in_ns sing-box)" webkit=0
  for pid in $(pgrep -P "${app:-0}"); do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in WebKit*) webkit=$((webkit + $(rss_kb "$pid"))) ;; esac
  done
  { [ -n "$app" ] && [ -n "$singbox" ]; } || fail "kivo-desktop (${app:-none}) or sing-box (${singbox:-none}) not found in $ns"
  echo "app-check: connected; the window shows exit address $(reported exit-ip) and traffic \"$(reported traffic)\""
  echo "figure: app.kivo_desktop_rss_MB = $(mb "$(rss_kb "${app:-0}")")"
  echo "figure: app.kivo_desktop_webkit_processes_rss_MB = $(mb "$webkit")"
  echo "figure: app.singbox_rss_MB = $(mb "$(rss_kb "${singbox:-0}")")"
  kill "$download" 2>/dev/null
  wait "$download" 2>/dev/null

  # A drop: sing-box killed under the app. The log tail notices within about 10 s.
  if [ -n "$singbox" ]; then
    dropped_at=$(date +%s)
    kill -KILL "$singbox"
    wait_line "event vpn-dropped" 30 || fail "no vpn-dropped after sing-box was killed"
    for _ in $(seq 1 50); do grep -q '"summary": "VPN connection lost"' "$notes" && break; sleep 0.1; done
    note="$(grep '"summary": "VPN connection lost"' "$notes" | head -n1)"
    case "$note" in
      *'"app": "Kivo"'*'"body": "sing-box stopped unexpectedly'*) echo "app-check: the drop was notified: $note" ;;
      *) fail "no notification of the drop was recorded (the service saw: $(tr '\n' ' ' <"$notes"))" ;;
    esac
    if wait_line reconnecting 30; then
      echo "app-check: Home shows Reconnecting… ($(reported reconnecting))"
      if [ -n "${KIVO_SHOTS_DIR:-}" ]; then
        mkdir -p "$KIVO_SHOTS_DIR"
        import -display "$(sed -n 's/^display //p' "$out" | head -n1)" -window root "$KIVO_SHOTS_DIR/reconnecting.png" &&
          echo "app-check: screenshot $KIVO_SHOTS_DIR/reconnecting.png"
      fi
    else
      fail "Home never showed Reconnecting…"
    fi
    # The tail's notice, then the first pause (1 s) and the start: well within a minute.
    if wait_line reconnected 60; then
      echo "figure: app.drop_to_reconnected_s = $(($(date +%s) - dropped_at))"
      exit_now="$(ip netns exec "$ns" curl -s --max-time 10 http://echo.kivo.test/)"
      [ "$exit_now" = 203.0.113.1 ] || fail "after the reconnect the address echo sees [$exit_now], not the server's 203.0.113.1"
      singbox="$(in_ns sing-box)"
      [ -n "$singbox" ] || fail "no sing-box after the reconnect"
    else
      fail "the app did not connect again after the drop: $(reported failed)"
    fi
  fi

  # Ending the app ends its session: sing-box is stopped before the program is gone.
  if [ -n "$app" ]; then
    kill -TERM "$app"
    for _ in $(seq 1 150); do [ -e "/proc/$app" ] || break; sleep 0.1; done
    [ ! -e "/proc/$app" ] || fail "kivo-desktop did not end on SIGTERM"
    [ -z "$singbox" ] || [ ! -e "/proc/$singbox" ] || fail "sing-box $singbox outlived kivo-desktop"
  fi
else
  fail "the app did not connect: $(reported failed)"
fi

# Whatever happened, the app ends and the demo takes everything down.
end_demo
exit "$failed"
