#!/usr/bin/env bash
# The real kivo-desktop over the real tunnel: the namespace demo (scripts/run-netns-demo.sh) under
# Xvfb, driven by the window test's page script (tests/desktop/window_drive.js) as a user would
# (sign in, Connect in the default global mode). Checks the exit
# address the window shows and that it shows the rate of a download, prints the memory of
# kivo-desktop (and its WebKit processes) and of sing-box while connected, then ends the app as a
# logout would (SIGTERM) and checks that sing-box went with it. Before that, a drop: sing-box
# killed while connected must bring a desktop notification (a notification service stand-in on the
# app's session bus records it), "Reconnecting…" on Home, a new connection within the backoff, and
# traffic through the tunnel again. The app runs with its kill switch on: between the drop and the
# reconnect a request must fail without reaching the web server, and once the app has ended its
# session the table must be gone and requests go out directly. KIVO_SHOTS_DIR=DIR keeps a
# screenshot of "Reconnecting…" there.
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
  echo 'const kivoWindow = {"email": "demo@kivo.dev", "password": "kivo-demo-123", "tiles": true, "reconnect": true,
    "storage": {"kivo.killSwitch": "true"}};'
  cat "$root/tests/desktop/window_drive.js"
} >"$work/drive.js"
chmod 0644 "$work/drive.js"
notes="$work/notifications.log"
install -m 0600 -o "$KIVO_TEST_USER" /dev/null "$notes"
start_demo KIVO_TEST_SCRIPT="$work/drive.js" KIVO_TEST_NOTIFICATIONS="$notes" KIVO_DEMO_HOLD=1
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

if wait_line connected 180; then
  ns="$(user_ns)"
  net="$(sed -n 's/^Logs of the namespace servers: \(.*\)\/\*\.log$/\1/p' "$out" | head -n1)"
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
    # With the kill switch on, nothing leaves in the clear between the drop and the reconnect:
    # the request fails and the web server never hears of it.
    probe="/kill-switch-probe-$RANDOM$RANDOM"
    if ip netns exec "$ns" curl -s -o /dev/null --max-time 2 "http://192.0.2.80$probe"; then
      fail "with the kill switch on, a request after the drop went through"
    fi
    # A request from the servers' side, sent after the probe gave up: once the web server has
    # logged it, it would have logged the probe too.
    marker="$probe-after"
    ip netns exec "$(sed -n 's/^KIVO_NET_SS_NS=//p' "$net/env")" curl -s -o /dev/null --max-time 5 "http://192.0.2.80$marker"
    for _ in $(seq 1 50); do grep -q "\"path\":\"$marker\"" "$net"/hosts.jsonl && break; sleep 0.1; done
    if ! grep -q "\"path\":\"$marker\"" "$net"/hosts.jsonl; then
      fail "the web server never logged a request from the servers' side, so the probe's absence proves nothing"
    elif grep -q "\"path\":\"$probe\"" "$net"/hosts.jsonl; then
      fail "with the kill switch on, the web server heard a request after the drop"
    else
      echo "app-check: after the drop, the kill switch kept a request in (the web server never saw it)"
    fi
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
    # Ending the session ends the kill switch: traffic goes out directly again (the demo holds the
    # namespaces until released).
    for _ in $(seq 1 100); do grep -q "holding the namespaces" "$out" && break; sleep 0.1; done
    if ip netns exec "$ns" nft list table inet kivo_guard >/dev/null 2>&1; then
      fail "the kill switch's table outlived the session"
    fi
    ip netns exec "$ns" curl -s -o /dev/null --max-time 5 "http://192.0.2.80/after-the-session" ||
      fail "after the session ended, a direct request did not go through"
    [ "$failed" -ne 0 ] || echo "app-check: after the session, its kill switch table is gone and requests go out directly"
    touch "$(dirname "$net")/release"
  fi
else
  fail "the app did not connect: $(reported failed)"
fi

# Whatever happened, the app ends and the demo takes everything down.
[ -z "${net:-}" ] || touch "$(dirname "$net")/release"
end_demo
exit "$failed"
