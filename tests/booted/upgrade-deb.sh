#!/usr/bin/env bash
# The package again with a higher version (VERSION+test1), for the upgrade case: the same files
# and maintainer scripts, so that apt upgrades in place and the postinst restarts the helper.
#
#   upgrade-deb.sh PACKAGE.deb FOLDER    prints the new package's path
set -euo pipefail
deb="${1:?usage: upgrade-deb.sh PACKAGE.deb FOLDER}"
out="${2:?usage: upgrade-deb.sh PACKAGE.deb FOLDER}"
version="$(dpkg-deb --field "$deb" Version)+test1"
tree="$(mktemp -d "$out/tree.XXXXXX")"
trap 'rm -rf "$tree"' EXIT
dpkg-deb -R "$deb" "$tree"
sed -i "s/^Version: .*/Version: $version/" "$tree/DEBIAN/control"
new="$out/kivo_${version}_$(dpkg-deb --field "$deb" Architecture).deb"
dpkg-deb --root-owner-group -Zxz --build "$tree" "$new" >/dev/null
echo "$new"
