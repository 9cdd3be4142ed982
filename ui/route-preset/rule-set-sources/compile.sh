#!/usr/bin/env bash
# Compiles the small rule-set sources beside this script into ../rule-sets/*.srs with the
# fetched sing-box. Run it after editing a source; the compiled files are committed.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
singbox="${SING_BOX:-$repo/app/binaries/sing-box-x86_64-unknown-linux-gnu}"
[ -x "$singbox" ] || { echo "sing-box not found at $singbox (run make sing-box)" >&2; exit 1; }
out="$here/../rule-sets"
mkdir -p "$out"
for src in "$here"/*.json; do
  name="$(basename "$src" .json)"
  "$singbox" rule-set compile --output "$out/$name.srs" "$src"
done
ls -l "$out"
