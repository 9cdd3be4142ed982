#!/usr/bin/env bash
# Runs a command on a virtual X display of its own (1280x800x24, or KIVO_XVFB_SCREEN), like `xvfb-run -a`, but
# the server takes the first free display number itself (-displayfd), so runs side by side never
# race for the same one. The server is stopped when the command ends; its status is the command's.
#
#   xvfb.sh COMMAND…
set -uo pipefail
[ $# -ge 1 ] || { echo "usage: xvfb.sh COMMAND…" >&2; exit 2; }
command -v Xvfb >/dev/null || { echo "xvfb.sh: Xvfb is missing (scripts/install-deps.sh)" >&2; exit 1; }
note="$(mktemp "${TMPDIR:-/tmp}/kivo-xvfb.XXXXXX")"
Xvfb -displayfd 3 -screen 0 "${KIVO_XVFB_SCREEN:-1280x800x24}" -nolisten tcp 3>"$note" >"$note.log" 2>&1 &
server=$!
# shellcheck disable=SC2317  # the exit trap runs it
stop() {
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  rm -f "$note" "$note.log"
}
trap stop EXIT
for _ in $(seq 1 100); do
  grep -q '^[0-9]' "$note" && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
display="$(head -n1 "$note")"
if [ -z "$display" ]; then
  echo "xvfb.sh: Xvfb did not start: $(cat "$note.log")" >&2
  exit 1
fi
# In the background, so that a TERM or INT sent here reaches the command at once.
DISPLAY=":$display" "$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null' TERM INT
status=0
wait "$child" || status=$?
while kill -0 "$child" 2>/dev/null; do
  status=0
  wait "$child" || status=$?
done
exit "$status"
