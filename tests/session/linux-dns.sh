#!/usr/bin/env bash
# The session tests of the Linux DNS path: the sing-box stand-in makes a real TUN, so they run in a
# network and mount namespace of their own, with a /dev/net/tun the test user may open (Debian's
# own mode; the machine may keep its own root-only).
#   linux-dns.sh SESSION_TESTS [gtest options…]
set -euo pipefail
bin="$1"; shift
[ "$(id -u)" -eq 0 ] || { echo "linux-dns: runs the helper as root (run as root)"; exit 1; }
exec unshare --mount --net --propagation private bash -c '
  set -euo pipefail
  ip link set lo up
  if [ "$(stat -c %a /dev/net/tun 2>/dev/null)" != 666 ]; then
    mount -t tmpfs -o mode=0755,size=64k kivo-session-net /dev/net
    mknod -m 0666 /dev/net/tun c 10 200
  fi
  bin="$1"; shift
  KIVO_SESSION_PRIVATE_NET=1 exec "$bin" --gtest_filter="LinuxSession.*" "$@"
' linux-dns "$bin" "$@"
