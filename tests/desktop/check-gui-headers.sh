#!/usr/bin/env bash
# GTK, GDK, WebKit, JavaScriptCore and AppIndicator headers belong to the Linux shell folder only:
# the rest of the backend, the helper and the tests stay free of any GUI toolkit.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](gtk/|gdk/|gdk-pixbuf/|webkit2?/|jsc/|libayatana-appindicator/|libappindicator/)'
cd "$root"
hits="$(grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp' \
  "$pattern" app helper protocol tools tests 2>/dev/null | grep -v '^app/src/shell/gtk/' || true)"
if [ -n "$hits" ]; then
  echo "GUI headers outside app/src/shell/gtk/:"
  echo "$hits"
  exit 1
fi
echo "GUI headers only in app/src/shell/gtk/"
