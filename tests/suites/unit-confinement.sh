#!/usr/bin/env bash
# The helper's systemd unit confines it as tightly as its job allows: systemd-analyze's exposure
# of the shipped unit at most 3.0 (what the booted-system suite shows systemd applying).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if bash "$root/scripts/unit-exposure.sh"; then
  echo "unit-confinement: PASS"
else
  echo "unit-confinement: FAIL"
  exit 1
fi
