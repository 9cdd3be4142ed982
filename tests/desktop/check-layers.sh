#!/usr/bin/env bash
# The floors of the house: core/ stands alone, protocol/ and helper/ build on core/ only (never on the
# desktop app), and the app's modules never reach up into a platform shell.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
inc='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]'
src=(--include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp')
app_dirs="$(cd app/src && find . -mindepth 1 -maxdepth 1 -type d -printf '%f|' | sed 's/|$//')"
fail=0
report() { echo "$1"; echo "$2"; fail=1; }

# A header of the app reached by its path under app/src, or through app/ itself. The app's are
# quoted includes; a system header in angle brackets may share a folder name (<net/if.h>).
quoted='^[[:space:]]*#[[:space:]]*include[[:space:]]*"'
hits="$(grep -rnE "${src[@]}" "${quoted}(app/|(${app_dirs})/)" core protocol helper || true)"
[ -z "$hits" ] || report "core/, protocol/ or helper/ include the desktop app:" "$hits"

hits="$(grep -nE 'app/|kivo_core\b' core/CMakeLists.txt protocol/CMakeLists.txt helper/CMakeLists.txt || true)"
[ -z "$hits" ] || report "core/, protocol/ or helper/ build against the desktop app:" "$hits"

hits="$(grep -rnE "${src[@]}" "${inc}(kivo/protocol|unix_main|user_ops)" core || true)"
[ -z "$hits" ] || report "core/ includes the programs built on it:" "$hits"

hits="$(grep -rnE "${src[@]}" "${inc}shell/" app/src | grep -v '^app/src/shell/' || true)"
[ -z "$hits" ] || report "app modules include a platform shell (its interface is app/shell.h):" "$hits"

[ "$fail" -eq 0 ] && echo "layers hold: core alone, protocol and helper on core only, shells above the modules"
exit "$fail"
