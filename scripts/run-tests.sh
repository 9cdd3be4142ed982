#!/usr/bin/env bash
# Runs every test suite: the C++ and cross-program tests through ctest, then the interface's.
# Prints one closing line "N passed, N failed" over the suites.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
passed=0
failed=0
failures=()

suite() {
  local name="$1"; shift
  echo "=== $name"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$name"); fi
}

suite "C++ and integration tests (ctest)" bash -c "cd '$build' && ctest --output-on-failure --timeout 600"
suite "interface unit tests (vitest)" bash -c "cd '$root/ui' && npx vitest run"
for t in "$root"/tests/suites/*.sh; do
  [ -e "$t" ] || continue
  suite "$(basename "$t" .sh)" bash "$t"
done

echo
[ ${#failures[@]} -eq 0 ] || printf 'failed suite: %s\n' "${failures[@]}"
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
