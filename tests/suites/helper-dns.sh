#!/usr/bin/env bash
# The helper's system DNS against a real systemd-resolved in namespaces of the test's own
# (tests/helper/helper_dns_test.cpp): unpacks resolved into the cache first (scripts/fetch-resolved.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
[ "$(id -u)" -eq 0 ] || { echo "helper-dns: needs root" >&2; exit 1; }
[ -x "$build/tests/helper/helper_dns_tests" ] || { echo "helper-dns: build first (make build)" >&2; exit 1; }
KIVO_RESOLVED_ROOT="$("$root/scripts/fetch-resolved.sh")"
export KIVO_RESOLVED_ROOT
exec "$build/tests/helper/helper_dns_tests" "$@"
