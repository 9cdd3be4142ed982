#!/usr/bin/env bash
# The floors of the house (layers.py holds the one table): core/ stands alone, protocol/ and helper/
# build on core/ only (never on the desktop app), the app's modules never reach up into a platform
# shell, and no tree but the shell includes or links a GUI toolkit.
set -euo pipefail
exec python3 "$(dirname "$0")/layers.py" "$(cd "$(dirname "$0")/../.." && pwd)"
