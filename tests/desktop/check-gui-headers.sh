#!/usr/bin/env bash
# GTK, GDK, WebKit, JavaScriptCore and AppIndicator headers and libraries belong to the Linux shell
# folder only, in every source tree (core/ included). The one other place is the app benchmark's
# bare window (tools/bench-floor), a program of its own that links nothing of Kivo's.
set -euo pipefail
exec python3 "$(dirname "$0")/layers.py" --only gui "$(cd "$(dirname "$0")/../.." && pwd)"
