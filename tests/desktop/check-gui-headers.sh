#!/usr/bin/env bash
# GTK, GDK, WebKit, JavaScriptCore and AppIndicator headers belong to the Linux shell folder only:
# the rest of the backend, the helper and the tests stay free of any GUI toolkit. The one other
# place is the app benchmark's bare window (tools/bench-floor), a program of its own that links
# nothing of Kivo's.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](gtk/|gdk/|gdk-pixbuf/|webkit2?/|jsc/|libayatana-appindicator/|libappindicator/)'
cd "$root"
hits="$(grep -rnE --include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp' \
  "$pattern" app helper protocol tools tests 2>/dev/null | grep -v -e '^app/src/shell/gtk/' -e '^tools/bench-floor/' || true)"
if [ -n "$hits" ]; then
  echo "GUI headers outside app/src/shell/gtk/:"
  echo "$hits"
  exit 1
fi
echo "GUI headers only in app/src/shell/gtk/"
