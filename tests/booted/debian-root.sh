#!/usr/bin/env bash
# The Debian 12 the booted-system suite boots: systemd as PID 1, logind, resolved, networkd, D-Bus,
# nft, the tools the cases drive it with, the users "kivouser" (at the seat, outside the group kivo)
# and "kivomember" (joins kivo once the package made it), and whatever the package's Depends line
# asks for, so that `apt-get install ./kivo_….deb` needs no mirror inside the container.
#
#   debian-root.sh --base      makes only the first layer (while the package builds)
#   debian-root.sh "DEPENDS"   prints the tarball of the root to boot (each run unpacks a copy)
#
# Both layers are tarballs in ~/.cache/kivo/booted, keyed by what goes into them. A maker holds a
# lock, so a run beside it waits and finds the layers made. KIVO_DEBIAN_MIRROR / KIVO_DEBIAN_SECURITY_MIRROR choose the mirrors; needs root.
set -euo pipefail

depends="${1:?usage: debian-root.sh --base | DEPENDS}"
cache="${KIVO_CACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/kivo}/booted"
mirror="${KIVO_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
security="${KIVO_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}"
suite=bookworm
layout=1  # bump when what this script puts into a root changes
base_packages=(
  systemd systemd-sysv systemd-resolved libpam-systemd dbus dbus-user-session
  iproute2 nftables libcap2-bin procps socat curl ca-certificates
)
# For the packaged application under a virtual display, with a Secret Service for its sign-in;
# NetworkManager for the case that has it manage the uplink (off until then).
test_packages=(xvfb gnome-keyring network-manager)

say() { echo "booted-root: $*" >&2; }

base_key="$(printf '%s\n' "$layout" "$suite" "${base_packages[*]}" | sha256sum | cut -c1-16)"
base="$cache/base-$base_key.tar.zst"
key="$(printf '%s\n' "$base_key" "$depends" "${test_packages[*]}" | sha256sum | cut -c1-16)"
ready="$cache/root-$key.tar.zst"
# shellcheck source-path=SCRIPTDIR source=../support/debian-root.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/debian-root.sh"
kivo_root_begin "$cache" .lock "$base" "$ready" "$depends"

if [ ! -f "$base" ]; then
  say "mmdebstrap $suite with its updates and security suites; once"
  include="$(IFS=,; echo "${base_packages[*]}")"
  if ! mmdebstrap --mode=root --variant=minbase --include="$include" "$suite" "$target" \
      "deb $mirror $suite main" "deb $mirror $suite-updates main" "deb $security $suite-security main" \
      >"$work/mmdebstrap.log" 2>&1; then
    tail -n 30 "$work/mmdebstrap.log" >&2
    exit 1
  fi
  in_root useradd --create-home --shell /bin/bash kivouser
  in_root useradd --create-home --shell /bin/bash kivomember
  # The uplink is configured by networkd, as a network manager would (the run writes its file).
  in_root systemctl enable systemd-networkd.service >/dev/null 2>&1
  # udev makes /dev/net/tun 0666 on a Debian desktop; a container has no udev.
  echo 'z /dev/net/tun 0666 root root - -' >"$target/etc/tmpfiles.d/kivo-test-tun.conf"
  # Nothing but the console: no getty waiting for a terminal nspawn does not give.
  in_root systemctl mask console-getty.service getty@tty1.service >/dev/null 2>&1 || true
  kivo_root_pack "$base" 'base-*.tar.zst'
  rm -rf --one-file-system "$target"
fi
[ "$depends" != --base ] || exit 0

mkdir -p "$target"
tar -C "$target" --zstd -xf "$base"
say "installing the package's dependencies into the root"
printf 'nameserver %s\n' "$(awk '/^nameserver/ { print $2; exit }' /etc/resolv.conf)" >"$work/resolv.conf"
resolv="$(readlink "$target/etc/resolv.conf" || true)"
rm -f "$target/etc/resolv.conf"
cp "$work/resolv.conf" "$target/etc/resolv.conf"
kivo_root_install "$depends" "${test_packages[@]}"
in_root systemctl disable NetworkManager.service NetworkManager-wait-online.service >/dev/null 2>&1
rm -f "$target/etc/resolv.conf"
# The system's resolver is resolved's stub, as its package set it.
ln -s "${resolv:-../run/systemd/resolve/stub-resolv.conf}" "$target/etc/resolv.conf"
kivo_root_pack "$ready" 'root-*.tar.zst'
echo "$ready"
