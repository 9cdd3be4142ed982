#!/usr/bin/env bash
# Unpacks systemd-resolved (the Debian package of the installed systemd's version) into a cache
# folder, for tests that run it inside their own namespaces. It is never installed: its package
# scripts would take over this machine's /etc/resolv.conf. Prints the unpacked root.
#
#   scripts/fetch-resolved.sh      → ~/.cache/kivo/resolved/<version>/root
set -euo pipefail
version="$(dpkg-query -W -f='${Version}' systemd)"
cache="${KIVO_CACHE:-$HOME/.cache/kivo}/resolved/$version"
root="$cache/root"
if [ ! -x "$root/lib/systemd/systemd-resolved" ]; then
  mkdir -p "$cache"
  rm -rf "$root" "$cache"/*.deb
  # In a folder the download user may write, then moved into the cache.
  tmp="$(mktemp -d)"
  chmod 0755 "$tmp"
  (cd "$tmp" && apt-get download -q "systemd-resolved=$version" >&2)
  mv "$tmp"/systemd-resolved_*.deb "$cache/"
  rmdir "$tmp"
  dpkg-deb -x "$cache"/systemd-resolved_*.deb "$root"
fi
echo "$root"
