#!/usr/bin/env bash
# The command line against the real kivo-desktop under Xvfb, on a session bus of its own, with an
# empty home: --help and --version with an empty environment; with no instance, the commands say
# "Kivo is not running" (status 5) and start nothing; against a running instance (not signed in),
# --status answers as a line and as its JSON object, --connect is refused as not signed in (3), a
# bad option is a usage error (2), --show brings the window, and the desktop entry's Quit action,
# launched as a desktop launches it, ends the instance with status 0, after which the commands
# find nothing running again.
# Usage: command_line.sh <kivo-desktop> <desktop entry>
set -euo pipefail
bin="$(realpath "$1")"
entry="$(realpath "$2")"
here="$(cd "$(dirname "$0")" && pwd)"

# shellcheck source-path=SCRIPTDIR source=../support/helper.sh
. "$here/../support/helper.sh"
kivo_desktop_session cli "$0" "$@"
work="$KIVO_DESKTOP_WORK"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run_cli WANT_STATUS NAME ARGS…: runs the command line, checks its status; its output is in
# $out and $err.
run_cli() {
  local want="$1" name="$2" code=0
  shift 2
  out="$("$bin" "$@" 2>"$work/err")" || code=$?
  err="$(cat "$work/err")"
  [ "$code" = "$want" ] || fail "$name: status $code, not $want (out: $out; err: $err)"
}

# Neither a display nor a session bus for these.
for option in --help --version; do
  code=0
  text="$(env -i "$bin" "$option" 2>&1)" || code=$?
  [ "$code" = 0 ] || fail "$option with an empty environment: status $code: $text"
done
[[ "$(env -i "$bin" --help)" == "Usage: kivo-desktop"* ]] || fail "--help does not print the usage"
[[ "$(env -i "$bin" --version)" == *"sing-box "* ]] || fail "--version does not name the sing-box it ships"

for command in --status --disconnect --show --quit; do
  run_cli 5 "$command with no instance" "$command"
  [ "$err" = "Kivo is not running" ] || fail "$command with no instance said: $err"
done
run_cli 2 "an unknown option" --status --frobnicate
run_cli 2 "a wrong mode" --connect de --mode fast
pgrep -f "^$bin" >/dev/null && fail "a command started Kivo although it was not asked to"

"$bin" >"$work/app.log" 2>&1 &
app=$!
# Up once its instance answers: its interface is loaded and listening.
for _ in $(seq 1 300); do
  code=0
  "$bin" --status --timeout 2 >/dev/null 2>&1 || code=$?
  [ "$code" = 0 ] && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
[ "$code" = 0 ] || { fail "the running Kivo never answered --status (last status $code)"; cat "$work/app.log"; }

run_cli 0 "--status" --status
[ "$out" = "Not signed in" ] || fail "--status said: $out"
run_cli 0 "--status --json" --status --json
state="$(python3 -c 'import json, sys; o = json.loads(sys.argv[1]); print(o["state"], sorted(o))' "$out" 2>&1)" ||
  fail "--status --json is not a JSON object: $out"
[ "$state" = "signed-out ['dns', 'exitIp', 'killSwitch', 'lastError', 'mode', 'rates', 'region', 'since', 'state']" ] ||
  fail "--status --json: $state"
run_cli 3 "--connect while signed out" --connect de --mode smart
[ "$err" = "Not signed in: open Kivo and sign in first" ] || fail "--connect while signed out said: $err"
run_cli 0 "--show" --show

# The launcher's Quit, as a desktop runs an entry's action (the program found on PATH).
mkdir -p "$work/bin"
ln -s "$bin" "$work/bin/kivo-desktop"
PATH="$work/bin:$PATH" python3 - "$entry" <<'EOF' || fail "the desktop entry's quit action could not be launched"
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
assert info is not None, "the desktop entry does not load"
assert set(info.list_actions()) >= {"connect", "disconnect", "quit"}, info.list_actions()
info.launch_action("quit", None)
EOF
code=0
for _ in $(seq 1 300); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$app" 2>/dev/null; then
  fail "the launcher's Quit did not end Kivo"
  kill -KILL "$app"
fi
wait "$app" || code=$?
[ "$code" = 0 ] || fail "Kivo ended with status $code after the launcher's Quit"
run_cli 5 "--status after the quit" --status

if [ "$failures" -gt 0 ]; then
  echo "---- kivo-desktop's output"
  tail -n 30 "$work/app.log"
  exit 1
fi
echo "command line: all cases passed"
