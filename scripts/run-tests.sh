#!/usr/bin/env bash
# Runs every test suite: the C++ and cross-program tests through ctest, then the interface's.
# Prints one closing line "N passed, N failed" over the suites.
#
# Everything the tests make on the machine (users, folders, namespaces, displays) is named by the
# run (KIVO_RUN_ID, this script's process id unless given) and owned by one of its processes, so
# runs from other checkouts at the same time never meet it; tests/support/test-run.sh first
# sweeps what runs that died left behind.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
export KIVO_RUN_ID="${KIVO_RUN_ID:-$$}"
[ "$(id -u)" -ne 0 ] || "$root/tests/support/test-run.sh" sweep
passed=0
failed=0
failures=()

suite() {
  local name="$1"; shift
  echo "=== $name"
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$name"); fi
}

ctest_suite() {
  local log status=0
  log="$(mktemp)"
  # A build without tests must fail here, not pass having run nothing.
  (cd "$build" && ctest --output-on-failure --no-tests=error --timeout 600) 2>&1 | tee "$log" || status=1
  # As root nothing stands in the window's way: a window test that was skipped, or never ran, fails.
  if [ "$(id -u)" -eq 0 ]; then
    for t in desktop_smoke desktop_window_x11 desktop_window_wayland; do
      if ! grep -qE "Test +#[0-9]+: $t \.* +Passed" "$log"; then
        echo "the $t test did not run and pass although this run is root (its reason: ctest -R $t -V)"
        status=1
      fi
    done
  fi
  rm -f "$log"
  return "$status"
}
suite "C++ and integration tests (ctest)" ctest_suite
suite "interface unit tests (vitest)" bash -c "cd '$root/ui' && npx vitest run"
for t in "$root"/tests/suites/*.sh; do
  [ -e "$t" ] || continue
  suite "$(basename "$t" .sh)" bash "$t"
done

echo
[ ${#failures[@]} -eq 0 ] || printf 'failed suite: %s\n' "${failures[@]}"
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
