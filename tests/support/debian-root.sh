# shellcheck shell=bash
# What the package test's and the booted system's root makers share (source it): one maker at a
# time per cache, a scratch folder of its own, commands inside the root, the package's dependencies
# installed from its Depends line, and the finished tarball put in place of older ones.

# kivo_root_begin CACHE LOCK BASE READY DEPENDS: takes the lock on CACHE/LOCK (a second caller
# waits, then finds the tarballs made) and ends the script when what DEPENDS asks for is there
# (`--base`: BASE; else READY, printed). Else sets `work` (removed at exit) and `target`.
kivo_root_begin() {
  local cache="$1" lock="$2" base="$3" ready="$4" depends="$5"
  mkdir -p "$cache"
  exec 9>"$cache/$lock"
  flock 9
  if [ "$depends" = --base ] && [ -f "$base" ]; then exit 0; fi
  if [ "$depends" != --base ] && [ -f "$ready" ]; then
    echo "$ready"
    exit 0
  fi
  work="$(mktemp -d "$cache/make-XXXXXX")"
  # shellcheck disable=SC2064  # the folder is known now
  trap "rm -rf --one-file-system '$work'" EXIT
  target="$work/root"
}

# in_root CMD…: runs CMD inside the root with /proc, in namespaces of its own: whatever a
# package's scripts start there ends with it.
in_root() {
  # shellcheck disable=SC2016  # expanded by the inner shell
  unshare --mount --pid --fork --propagation private \
    bash -c 'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' _ "$target" "$target" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}

# kivo_root_install DEPENDS PACKAGE…: what the Depends line asks for, installed by apt from that
# very line, and the test's own packages; no service of theirs is started while the root is made.
# The root needs a resolv.conf that reaches the mirror.
kivo_root_install() {
  local depends="$1"
  shift
  printf '#!/bin/sh\nexit 101\n' >"$target/usr/sbin/policy-rc.d"
  chmod 0755 "$target/usr/sbin/policy-rc.d"
  # shellcheck disable=SC2016  # expanded by the shell inside the root
  if ! in_root sh -c 'depends="$1"; shift; apt-get update -qq &&
      apt-get satisfy -y -qq --no-install-recommends "$depends" &&
      apt-get install -y -qq --no-install-recommends "$@" && apt-get clean' _ "$depends" "$@" \
      >"$work/apt.log" 2>&1; then
    tail -n 30 "$work/apt.log" >&2
    exit 1
  fi
  rm -f "$target/usr/sbin/policy-rc.d"
  rm -rf "$target"/var/lib/apt/lists/*
}

# kivo_root_pack TARBALL [OLDER_GLOB]: the root as TARBALL (in place at once), and tarballs of the
# same cache matching OLDER_GLOB dropped.
kivo_root_pack() {
  local tarball="$1" older="${2:-}"
  tar -C "$target" -I 'zstd -T0' -cf "$tarball.tmp" .
  mv "$tarball.tmp" "$tarball"
  [ -z "$older" ] || find "$(dirname "$tarball")" -maxdepth 1 -name "$older" ! -path "$tarball" -delete
}
