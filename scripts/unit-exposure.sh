#!/usr/bin/env bash
# Prints how exposed the helper's systemd unit leaves the machine (systemd-analyze security, offline:
# the unit file as shipped, no running service needed), the directives it leaves open, and fails when
# the exposure is above the goal (3.0, the level of systemd-networkd, which also manages links).
#
#   scripts/unit-exposure.sh [UNIT_FILE]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
unit="${1:-$root/packaging/linux/kivo-vpn-helper.service}"
goal=3.0

report="$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1)" || {
  echo "$report" >&2
  echo "unit-exposure: systemd-analyze could not read $unit" >&2
  exit 1
}
echo "open directives (each with its share of the exposure):"
grep '✗' <<<"$report" | sed -E 's/^✗ +//; s/ {2,}/ | /g; s/^/  /'
level="$(sed -nE 's/.*Overall exposure level for [^:]+: ([0-9.]+).*/\1/p' <<<"$report")"
[ -n "$level" ] || { echo "$report" >&2; echo "unit-exposure: no overall level in the report" >&2; exit 1; }
echo "figure: unit exposure = $level (goal at most $goal)"
awk -v l="$level" -v g="$goal" 'BEGIN { exit !(l <= g) }' || {
  echo "unit-exposure: $level is above $goal" >&2
  exit 1
}
