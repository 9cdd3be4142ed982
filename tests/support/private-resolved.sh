#!/usr/bin/env bash
# A real systemd-resolved on a private system bus, in the caller's own network and mount
# namespaces (never the machine's): the real-tunnel test and the namespace demo use it.
#
#   private-resolved.sh up WORK [LINK SERVER]   start it; LINK gets SERVER (and the domain home.lan)
#                                               as a network manager would set them
#   private-resolved.sh down WORK               stop it and undo every mount
#
# `up` puts copies of /etc/passwd and /etc/group naming resolved's user, and a resolv.conf naming
# its stub (WORK/stub-resolv.conf), over the real ones, and a private /run (its bus socket, its
# state) over /run; nothing outside this mount namespace sees them. KIVO_RESOLVED_ROOT names the
# unpacked package (scripts/fetch-resolved.sh): it is never installed. Needs root.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '5,6p' "$0" | sed 's/^# *//' >&2; exit 2; }
cmd="$1"
work="$2"
shift 2
resolved_root="${KIVO_RESOLVED_ROOT:-}"

down() {
  local pid m
  for pid in "$work/resolved.pid" "$work/bus.pid"; do
    if [ -f "$pid" ]; then kill "$(cat "$pid")" 2>/dev/null || true; fi
  done
  sleep 0.1
  # Undone in the reverse order of `up`.
  if [ -f "$work/mounts" ]; then
    tac "$work/mounts" | while read -r m; do umount -l "$m" 2>/dev/null || true; done
  fi
  rm -rf "$work"
}

if [ "$cmd" = down ]; then
  down
  exit 0
fi
[ "$cmd" = up ] || { echo "private-resolved: unknown command $cmd" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "private-resolved: needs root" >&2; exit 1; }
# The machine's own resolver, links and files stay untouched.
for ns in net mnt; do
  if [ "$(readlink /proc/1/ns/$ns)" = "$(readlink /proc/self/ns/$ns)" ]; then
    echo "private-resolved: refusing to run in the machine's own $ns namespace" >&2
    exit 1
  fi
done
[ -x "$resolved_root/lib/systemd/systemd-resolved" ] ||
  { echo "private-resolved: no unpacked systemd-resolved at [$resolved_root] (scripts/fetch-resolved.sh)" >&2; exit 1; }

trap 'down' ERR
mkdir -p "$work"
: >"$work/mounts"
bind() { mount --bind "$1" "$2" && echo "$2" >>"$work/mounts"; }

# resolved drops to its own user, known only to these copies.
cp /etc/passwd "$work/passwd"
cp /etc/group "$work/group"
echo "systemd-resolve:x:64953:64953::/:/usr/sbin/nologin" >>"$work/passwd"
echo "systemd-resolve:x:64953:" >>"$work/group"
bind "$work/passwd" /etc/passwd
bind "$work/group" /etc/group
printf 'nameserver 127.0.0.53\noptions edns0 trust-ad\n' >"$work/stub-resolv.conf"
bind "$work/stub-resolv.conf" /etc/resolv.conf
mount -t tmpfs -o mode=0755 kivo-run /run && echo /run >>"$work/mounts"
mkdir -p /run/dbus /run/systemd

cat >"$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_type="signal"/><allow send_type="method_return"/><allow send_type="error"/>
<allow receive_type="method_call"/><allow receive_type="signal"/><allow receive_type="method_return"/>
<allow receive_type="error"/></policy></busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --fork --print-pid >"$work/bus.pid" 2>"$work/bus.log"
setsid "$resolved_root/lib/systemd/systemd-resolved" </dev/null >"$work/resolved.log" 2>&1 &
echo $! >"$work/resolved.pid"
# Whether resolved owns its name (`busctl status` would also want the cgroup file system, which
# `ip netns exec` leaves out of its /sys). A machine busy with other test runs has been seen to
# take more than 8 s here.
on_bus() {
  busctl --system call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s \
    org.freedesktop.resolve1 2>/dev/null | grep -q 'true'
}
for _ in $(seq 1 300); do
  on_bus && break
  sleep 0.1
done
if ! on_bus; then
  echo "private-resolved: resolved never reached the bus: $(cat "$work/resolved.log")" >&2
  echo "the bus: $(cat "$work/bus.log")" >&2
  down
  exit 1
fi
if [ $# -ge 2 ]; then
  "$resolved_root/usr/bin/resolvectl" dns "$1" "$2"
  "$resolved_root/usr/bin/resolvectl" domain "$1" home.lan
fi
trap - ERR
