#!/usr/bin/env bash
# The real sing-box must accept every configuration the interface's builder makes: each routing
# mode with the profiles standard, cn and gb, with local and with remote rule sets, and the
# other forms the builder produces. `sing-box check` runs in a network namespace without links,
# so nothing can be contacted.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
singbox="$root/app/binaries/sing-box-x86_64-unknown-linux-gnu"
if [ ! -x "$singbox" ]; then
  echo "singbox-check: $singbox is missing (run make sing-box)" >&2
  exit 1
fi

if unshare -n true 2>/dev/null; then
  isolate=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  isolate=(unshare -rn)
else
  echo "singbox-check: cannot create a network namespace (unshare -n)" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if ! (cd "$root/ui" && npx --no-install tsx "$root/tests/singbox-check/generate.mts" "$work"); then
  echo "singbox-check: generating the configurations failed" >&2
  exit 1
fi

accepted=0
rejected=0
for config in "$work"/*.json; do
  name="$(basename "$config" .json)"
  if output="$("${isolate[@]}" "$singbox" check -c "$config" 2>&1)"; then
    accepted=$((accepted + 1))
    echo "ok       $name"
  else
    rejected=$((rejected + 1))
    echo "REJECTED $name"
    printf '%s\n' "$output" | sed 's/^/    sing-box: /'
  fi
done

[ "$accepted" -gt 0 ] || { echo "singbox-check: no configuration was generated" >&2; exit 1; }
echo "singbox-check: $accepted configurations accepted, $rejected rejected"
[ "$rejected" -eq 0 ]
