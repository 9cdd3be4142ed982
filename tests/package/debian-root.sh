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
mkdir -p "$cache"
# One maker at a time; a second caller waits and then finds the tarball made.
exec 9>"$cache/.debian-root.lock"
flock 9
if [ "$depends" = --base ] && [ -f "$base" ]; then exit 0; fi
if [ "$depends" != --base ] && [ -f "$ready" ]; then
  echo "$ready"
  exit 0
fi

work="$(mktemp -d "$cache/root-XXXXXX")"
trap 'rm -rf --one-file-system "$work"' EXIT
target="$work/root"

# Runs a command inside the root with /proc, in namespaces of its own: whatever a package's
# scripts start there ends with it.
in_root() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --pid --fork --propagation private \
    bash -c 'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' _ "$target" "$target" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}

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
  tar -C "$target" -I 'zstd -T0' -cf "$base.tmp" .
  mv "$base.tmp" "$base"
fi
[ "$depends" != --base ] || exit 0

say "installing the package's dependencies into the root"
cp /etc/resolv.conf "$target/etc/resolv.conf"
# No service of a dependency is started in the root while it is made.
printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
chmod 0755 "$target/usr/sbin/policy-rc.d"
# shellcheck disable=SC2016  # expanded by the shell inside the root
if ! in_root sh -c 'depends="$1"; shift; apt-get update -qq &&
    apt-get satisfy -y -qq --no-install-recommends "$depends" &&
    apt-get install -y -qq --no-install-recommends "$@" && apt-get clean' _ "$depends" "${test_packages[@]}" \
    >"$work/apt.log" 2>&1; then
  tail -n 30 "$work/apt.log" >&2
  exit 1
fi
rm -f "$target/usr/sbin/policy-rc.d"
rm -rf "$target"/var/lib/apt/lists/*
tar -C "$target" -I 'zstd -T0' -cf "$ready.tmp" .
mv "$ready.tmp" "$ready"
find "$cache" -maxdepth 1 -name "debian-$suite-kivo-deps-*.tar.zst" ! -path "$ready" -delete
echo "$ready"
