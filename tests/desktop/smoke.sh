#!/usr/bin/env bash
# Desktop smoke test: runs kivo-desktop under Xvfb twice with an empty home directory, checks that
# the embedded interface loads and calls get_platform through the real bridge, that every built
# file is served through the interface's scheme, that local storage survives a restart, that other
# origins are kept out, that open_url hands only web addresses to the browser and answers its
# failure, that the close button only hides the window where a tray host is (the
# interface hears it), that the tray's menu (reached over D-Bus as a tray host would) shows the
# window again and quits, and that SIGTERM and the tray's Quit end the program through its
# final-exit hook with status 0.
# Usage: smoke.sh <kivo-desktop> <ui/dist>
set -euo pipefail
bin="$(realpath "$1")"
dist="$(realpath "$2")"
here="$(cd "$(dirname "$0")" && pwd)"

# shellcheck source-path=SCRIPTDIR source=../support/helper.sh
. "$here/../support/helper.sh"
kivo_desktop_session smoke "$0" "$@"
work="$KIVO_DESKTOP_WORK"

# A stand-in for the default browser that records the addresses handed to it.
# shellcheck disable=SC2016  # "$1" belongs to the stand-in
printf '#!/bin/sh\necho "$1" >> "%s/opened-urls"\n' "$work" > "$work/browser"
chmod +x "$work/browser"
mkdir -p "$HOME/.local/share/applications" "$HOME/.config"
cat > "$HOME/.local/share/applications/kivo-test-browser.desktop" <<EOF
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$work/browser %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;
NoDisplay=true
EOF
printf '[Default Applications]\n%s\n' x-scheme-handler/{http,https,mailto}=kivo-test-browser.desktop > "$HOME/.config/mimeapps.list"

# A window manager, so that the window can be asked to close as a user would, and a tray host's
# watcher (the system's Python, which has GObject), so that closing hides as on a desktop with a tray.
openbox --sm-disable > "$work/openbox.log" 2>&1 &
wm=$!
/usr/bin/python3 "$here/tray_watcher.py" > "$work/watcher.log" 2>&1 &
watcher=$!
trap 'kill "$wm" "$watcher" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do grep -qs watching "$work/watcher.log" && break; sleep 0.1; done
grep -qs watching "$work/watcher.log" || { echo "FAIL: the watcher stand-in did not start: $(cat "$work/watcher.log")"; exit 1; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mapfile -t files < <(cd "$dist" && find . -type f | sed 's|^\./||' | sort)
files_json="$(printf '%s\n' "${files[@]}" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read().split()))')"
token="probe-$RANDOM$RANDOM"

item=/org/ayatana/NotificationItem/dev_kivo_desktop

# The session-bus name under which the program (pid) exports its tray item.
tray_name() {
  local n
  for n in $(gdbus call --session --dest org.freedesktop.DBus --object-path / \
      --method org.freedesktop.DBus.ListNames | grep -oE ":1\.[0-9]+"); do
    [ "$(gdbus call --session --dest org.freedesktop.DBus --object-path / \
      --method org.freedesktop.DBus.GetConnectionUnixProcessID "$n" 2>/dev/null)" = "(uint32 $1,)" ] || continue
    gdbus introspect --session --dest "$n" --object-path "$item" > /dev/null 2>&1 && { echo "$n"; return; }
  done
}

tray_property() {  # bus name, property
  gdbus call --session --dest "$1" --object-path "$item" --method org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem "$2"
}

# Chooses the tray menu item with that label, as a tray host does when the user clicks it.
tray_choose() {  # bus name, label
  local id
  id="$(gdbus call --session --dest "$1" --object-path "$item/Menu" --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' |
    python3 -c 'import re, sys
m = re.search(r"\((\d+), \{[^{}]*.label.: <.%s.>" % re.escape(sys.argv[1]), sys.stdin.read())
print(m.group(1) if m else "")' "$2")" || true
  [ -n "$id" ] || { fail "tray menu has no item \"$2\""; return; }
  gdbus call --session --dest "$1" --object-path "$item/Menu" --method com.canonical.dbusmenu.Event \
    "$id" clicked '<int32 0>' 0 > /dev/null || fail "tray menu item \"$2\" could not be chosen"
}

wait_for_line() {  # log, fixed text, count
  for _ in $(seq 1 100); do
    [ "$(grep -cF -- "$2" "$1")" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}

# The tray: its tooltip, its menu, and "Show Kivo" by menu and by middle click after a close.
tray_shows() {
  local pid="$1" log="$2" bus
  bus="$(tray_name "$pid")"
  [ -n "$bus" ] || { fail "no tray item on the session bus"; return; }
  # "Kivo" until the interface has said how the connection stands, then "Kivo: …".
  case "$(tray_property "$bus" Title)" in
    "(<'Kivo'>,)" | "(<'Kivo: "*"'>,)") ;;
    *) fail "tray tooltip is not Kivo's: $(tray_property "$bus" Title)" ;;
  esac
  [ "$(tray_property "$bus" Status)" = "(<'Active'>,)" ] || fail "tray item is not active"
  gdbus call --session --dest "$bus" --object-path "$item" --method org.kde.StatusNotifierItem.SecondaryActivate 0 0 \
    > /dev/null || fail "middle click on the tray failed"
  wait_for_line "$log" "kivo-probe event main-window-visible true" 1 || fail "middle click did not show the window"
  local shown=0
  for _ in $(seq 1 50); do
    if wmctrl -l | grep -q " Kivo$"; then shown=1; break; fi
    sleep 0.1
  done
  [ "$shown" = 1 ] || fail "the window is not shown again"
  tray_choose "$bus" "Show Kivo"
  wait_for_line "$log" "kivo-probe event main-window-visible true" 2 || fail "Show Kivo did not announce the window"
  # Shown again, the window takes the focus, and the interface hears that too.
  wait_for_line "$log" "kivo-probe event main-window-focused null" 1 || fail "focus on the window was not announced"
}

# Starts one run and waits for the probe; leaves the log in $work/<phase>.log.
# The write run ends with SIGTERM, the read run with the tray's Quit.
run_once() {
  local phase="$1" log="$work/$1.log"
  { echo "const kivoProbe = {phase: \"$phase\", token: \"$token\", files: $files_json};"; cat "$here/probe.js"; } > "$work/probe-$phase.js"
  KIVO_TRACE=1 KIVO_TEST_SCRIPT="$work/probe-$phase.js" "$bin" > "$log" 2>&1 &
  local pid=$! ok=0
  for _ in $(seq 1 600); do
    if grep -q "kivo-probe done" "$log" && grep -q "kivo-trace [0-9]* command get_platform" "$log" &&
       grep -q "kivo-trace [0-9]* setup" "$log"; then ok=1; break; fi
    grep -q "kivo-probe failed" "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$ok" = 1 ] || fail "$phase: the interface did not load and call get_platform"
  if [ "$phase" = write ]; then
    close_hides "$pid" "$log"
    tray_shows "$pid" "$log"
    kill -TERM "$pid" 2>/dev/null || true
  else
    local bus
    bus="$(tray_name "$pid")"
    if [ -n "$bus" ]; then tray_choose "$bus" Quit; else fail "no tray item to quit with"; fi
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && { fail "Quit did not end the program"; kill -TERM "$pid"; }
  fi
  local status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "$phase: exit status $status"
  grep -q "kivo-trace [0-9]* exit 0" "$log" || fail "$phase: the final-exit hook did not run"
}

# The close button hides the window and tells the interface; the program keeps running.
close_hides() {
  local pid="$1" log="$2" heard=0
  wmctrl -c Kivo || fail "no window titled Kivo to close"
  for _ in $(seq 1 100); do
    grep -qF "kivo-probe event main-window-visible false" "$log" && { heard=1; break; }
    sleep 0.1
  done
  [ "$heard" = 1 ] || fail "closing the window did not send main-window-visible false"
  kill -0 "$pid" 2>/dev/null || fail "closing the window ended the program"
  local hidden=0
  for _ in $(seq 1 50); do
    if ! wmctrl -l | grep -q " Kivo$"; then hidden=1; break; fi
    sleep 0.1
  done
  [ "$hidden" = 1 ] || fail "the closed window is still shown"
}

expect_line() {  # phase, fixed text of a whole probe line
  grep -qF -- "kivo-probe $2" "$work/$1.log" || fail "$1: missing line: kivo-probe $2"
}

run_once write
expect_line write "stored $token"
for f in "${files[@]}"; do
  sum="$(sha256sum "$dist/$f" | cut -d' ' -f1)"
  grep -qE -- "kivo-probe asset $f 200 $sum " "$work/write.log" || fail "asset $f not served intact"
done
grep -qE -- "kivo-probe asset index.html 200 [0-9a-f]+ text/html" "$work/write.log" || fail "index.html is not text/html"
grep -qE -- "kivo-probe asset assets/[^ ]+\.js 200 [0-9a-f]+ text/javascript" "$work/write.log" || fail "scripts are not text/javascript"
expect_line write "missing 404"
expect_line write 'reply {"ok":true,"value":[]}'
# shellcheck disable=SC2016  # the backquotes are part of the error text
expect_line write 'reply {"error":"invalid args `enabled` for command `set_log_stream_enabled`: invalid type: string \"yes\", expected a boolean","ok":false}'
expect_line write 'reply {"error":"Command no_such_command not found","ok":false}'
expect_line write "still-at kivo://app/"
if grep -q "command clear_vpn_logs" "$work/write.log"; then fail "a frame of another origin reached the bridge"; fi
expect_line write 'open-reply {"ok":true,"value":null}'
expect_line write 'open-reply {"error":"open browser: not a web address: file:///etc/passwd","ok":false}'
for _ in $(seq 1 50); do [ "$(sort -u "$work/opened-urls" 2>/dev/null | wc -l)" -ge 3 ] && break; sleep 0.1; done
[ "$(sort "$work/opened-urls" 2>/dev/null | tr '\n' ' ')" = "https://example.invalid/blank https://example.invalid/popup https://example.invalid/write " ] ||
  fail "new windows and open_url did not go to the browser exactly once each: $(tr '\n' ' ' < "$work/opened-urls" 2>/dev/null)"

# Without its browser, open_url answers why, once prefixed.
rm "$work/browser"
run_once read
expect_line read "storage $token"
expect_line read 'open-reply {"error":"open browser: not a web address: file:///etc/passwd","ok":false}'
grep -qE 'kivo-probe open-reply \{"error":"open browser: [^"]+","ok":false\}$' "$work/read.log" ||
  fail "open_url without a browser did not answer its error: $(grep "open-reply" "$work/read.log" | head -n1)"
grep -q '"open browser: open' "$work/read.log" && fail "the error of open_url repeats its prefix"

if [ "$failures" -ne 0 ]; then
  for phase in write read; do echo "--- $phase.log"; tail -n 60 "$work/$phase.log" || true; done
  exit 1
fi
echo "desktop smoke: ${#files[@]} assets served, bridge answered, storage kept, window and tray behave, clean exits"
