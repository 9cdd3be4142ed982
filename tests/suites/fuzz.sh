#!/usr/bin/env bash
# Every fuzzer of scripts/fuzz.sh (the protocol's request and response readers, the helper's
# configuration check, the kill switch's table) for a short fixed time over its committed seeds,
# which hold the inputs of faults once found, and the corpus grown by earlier runs: a fault found
# again, or a new one, fails the run. Builds the fuzzers first when their sources changed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
exec "$root/scripts/fuzz.sh" "${KIVO_FUZZ_SECONDS:-30}"
