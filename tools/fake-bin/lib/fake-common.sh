# shellcheck shell=sh
# Shared by the stand-in tools: the call record and the state directory.
# KIVO_FAKE_LOG   file that receives one line per call: the program and its arguments, tab-separated
# KIVO_FAKE_STATE directory holding what the tool reports and what a change writes

if [ -z "${KIVO_FAKE_STATE:-}" ] || [ ! -d "$KIVO_FAKE_STATE" ]; then
  echo "$(basename "$0") (stand-in): KIVO_FAKE_STATE must name a directory" >&2
  exit 70
fi
state="$KIVO_FAKE_STATE"

record() {
  [ -n "${KIVO_FAKE_LOG:-}" ] || return 0
  {
    printf '%s' "$1"
    shift
    for a in "$@"; do printf '\t%s' "$a"; done
    printf '\n'
  } >>"$KIVO_FAKE_LOG"
}

# A file name for an arbitrary key (service names hold blanks and slashes).
key_file() {
  printf '%s/%s/%s' "$state" "$1" "$(printf '%s' "$2" | od -An -tx1 | tr -d ' \n')"
}
