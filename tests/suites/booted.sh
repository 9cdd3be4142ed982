#!/usr/bin/env bash
# Kivo on a booted Debian with systemd as PID 1 (tests/booted/run.sh): the package installed with
# apt, its helper as systemd and logind run it, a real tunnel, an upgrade, reboots and a removal
# while connected. Needs root and, once, the Debian mirror (the root is cached in ~/.cache/kivo).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ "$(id -u)" -ne 0 ]; then
  echo "booted: FAIL: boots Debian under systemd-nspawn and builds network namespaces: run as root"
  exit 1
fi

# The root's first layer is made while the package builds; the suite waits for it either way.
bash "$root/tests/booted/debian-root.sh" --base &
base_maker=$!
if ! deb="$("$root/scripts/package-deb.sh" --no-lintian | tail -n 1)" || [ ! -f "$deb" ]; then
  echo "booted: FAIL: building the package failed"
  wait "$base_maker"
  exit 1
fi
wait "$base_maker" || echo "booted: making the root's first layer failed; trying again"
if ! tarball="$(bash "$root/tests/booted/debian-root.sh" "$(dpkg-deb --field "$deb" Depends)")"; then
  echo "booted: FAIL: no Debian root to boot"
  exit 1
fi
run="${KIVO_RUN_ID:-$$}"
[[ "$run" =~ ^[a-z0-9]{1,12}$ ]] || run=$$
work="$(mktemp -d "/tmp/kivo-run-$run-$$-upgrade.XXXXXX")"
trap 'rm -rf "$work"' EXIT
upgrade="$(bash "$root/tests/booted/upgrade-deb.sh" "$deb" "$work")" || { echo "booted: FAIL: making the upgrade package failed"; exit 1; }
bash "$root/tests/booted/run.sh" "$deb" "$upgrade" "$tarball"
