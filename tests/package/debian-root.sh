#!/usr/bin/env bash
# A fresh Debian root for the package test, as a tarball in the cache (outside the checkout, kept
# across runs and clones): the minimal system debootstrap makes, an ordinary user "kivouser", and
# the packages that the given Depends line asks for (installed by apt from that very line), plus
# the X server the test runs the application on. Nothing of Kivo is in it.
#
#   debian-root.sh "DEPENDS"      prints the tarball's path
#   debian-root.sh --base         makes only the debootstrap layer (while the package builds)
#
# Two layers are cached: the debootstrap root of this Debian release, made once, and the root with
# the dependencies, made again only when the Depends line changes (the older one is dropped).
# KIVO_DEBIAN_MIRROR / KIVO_DEBIAN_SECURITY_MIRROR choose the mirrors; needs root.
set -euo pipefail

depends="${1:?usage: debian-root.sh DEPENDS | --base}"
cache="${KIVO_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/kivo}"
mirror="${KIVO_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
security="${KIVO_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}"
# shellcheck disable=SC1091
suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
# Inside the root the test runs an X server for the application; it is not a dependency of Kivo.
test_packages=(xvfb)
layout=1  # bump when what this script puts into a root changes

say() { echo "debian-root: $*" >&2; }

base="$cache/debian-$suite-minbase-v$layout.tar.zst"
key="$(printf '%s\n' "$layout" "$suite" "$depends" "${test_packages[*]}" | sha256sum | cut -c1-16)"
ready="$cache/debian-$suite-kivo-deps-$key.tar.zst"
# shellcheck source-path=SCRIPTDIR source=../support/debian-root.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/debian-root.sh"
kivo_root_begin "$cache" .debian-root.lock "$base" "$ready" "$depends"

if [ -f "$base" ]; then
  mkdir -p "$target"
  tar -C "$target" --zstd -xf "$base"
else
  say "debootstrap $suite (minbase) from $mirror; once"
  debootstrap --variant=minbase "$suite" "$target" "$mirror" >"$work/debootstrap.log" 2>&1 || {
    tail -n 20 "$work/debootstrap.log" >&2
    exit 1
  }
  # The release with its updates, as a user's system has it.
  cat >"$target/etc/apt/sources.list" <<EOF
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security $suite-security main
EOF
  in_root useradd --create-home --shell /bin/bash kivouser
  in_root apt-get clean
  kivo_root_pack "$base"
fi
[ "$depends" != --base ] || exit 0

say "installing the package's dependencies into the root"
cp /etc/resolv.conf "$target/etc/resolv.conf"
kivo_root_install "$depends" "${test_packages[@]}"
kivo_root_pack "$ready" "debian-$suite-kivo-deps-*.tar.zst"
echo "$ready"
