#!/usr/bin/env bash
# Writes the seeds of the helper's configuration fuzzers (helper/fuzz/seeds/): every configuration
# the interface's builder makes (tests/singbox-check/generate.mts), with the local rule sets moved
# into the fuzzers' fixed data folder so that the check accepts them as they are.
# Run again when the builder changes: helper/fuzz/make-seeds.sh (needs ui/node_modules: make ui-deps).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# The data folder the fuzzers give the check (helper/fuzz/fuzz_config.h).
data_dir="/home/kivo-fuzz/.local/share/dev.kivo.desktop"
seeds="$root/helper/fuzz/seeds"
tmp="$(mktemp -d /tmp/kivo-fuzz-seeds.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
(cd "$root/ui" && npx --no-install tsx ../tests/singbox-check/generate.mts "$tmp" >/dev/null)
rm -f "$seeds"/builder-*.json
mkdir -p "$seeds"
count=0
for f in "$tmp"/*.json; do
  sed "s#$tmp/#$data_dir/#g" "$f" >"$seeds/builder-$(basename "$f")"
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "make-seeds: the builder wrote no configuration" >&2; exit 1; }
echo "make-seeds: $count configurations in $seeds" >&2
