# The booted container of a run, for the booted-system suite (sourced): a fresh copy of the
# cached Debian root, booted under systemd-nspawn with systemd as PID 1, in cgroups, a mount
# namespace and a folder of the run's own, its uplink a veth on a bridge in a network namespace the
# run made. Everything is taken down by booted_down, from the exit trap, and by a reaper of its own
# session should the run be killed outright.
#
#   booted_setup TARBALL NETNS          the root's copy, names, cgroups and the reaper (once per run)
#   booted_boot                         starts nspawn and waits until the system is running
#   booted_wait_reboot                  after a reboot inside: the new PID 1, the system running
#   C CMD…                              runs CMD in the container as root with a clean environment
#   booted_poweroff / booted_down
#
# This host's PID 1 is not systemd: nspawn boots only with --register=no --keep-unit, a tmpfs of
# its own on /run/systemd/nspawn, and the run's own cgroups in the named systemd and the unified
# hierarchies (tests/README.md).
# shellcheck shell=bash

booted_run="${KIVO_RUN_ID:-$$}"
[[ "$booted_run" =~ ^[a-z0-9]{1,12}$ ]] || booted_run=$$
booted_id="kivo-run-$booted_run-$$-booted"
booted_dir="/tmp/$booted_id"
booted_machine="kivo-$$"
booted_cgroups=(/sys/fs/cgroup/systemd/"$booted_id" /sys/fs/cgroup/unified/"$booted_id")
booted_nspawn=
booted_leader=
booted_netns=
# The run's namespace internet lives in $booted_dir/net.
booted_net_script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/netns-internet.sh"

say() { echo "booted: $*"; }

# Ends every process in a cgroup tree, then removes it leaf first.
booted_cgroup_remove() {
  local cg="$1" pid _
  [ -d "$cg" ] || return 0
  for _ in $(seq 1 50); do
    local any=0
    while read -r pid; do any=1; kill -KILL "$pid" 2>/dev/null; done < <(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)
    [ "$any" = 0 ] && break
    sleep 0.1
  done
  find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
  [ ! -d "$cg" ]
}

# What runs that died left: their containers (by cgroup), folders and network namespaces.
booted_sweep() {
  local cg owner
  for cg in /sys/fs/cgroup/systemd/kivo-run-*-booted /sys/fs/cgroup/unified/kivo-run-*-booted; do
    [[ -d "$cg" && "$(basename "$cg")" =~ ^kivo-run-[0-9a-z]+-([0-9]+)-booted$ ]] || continue
    owner="${BASH_REMATCH[1]}"
    [ -e "/proc/$owner" ] || booted_cgroup_remove "$cg"
  done
}

booted_setup() {
  local tarball="$1"
  booted_netns="$2"
  booted_sweep
  rm -rf --one-file-system "$booted_dir"
  install -d -m 0755 "$booted_dir" "$booted_dir/share" "$booted_dir/root"
  # A copy, not an overlay: on an overlay the container's D-Bus cannot watch its configuration
  # ("Cannot setup inotify … Permission denied") and never comes up.
  tar -C "$booted_dir/root" --zstd -xf "$tarball" || return 1
  local cg
  for cg in "${booted_cgroups[@]}"; do mkdir -p "$cg" || return 1; done
  # A reaper in a session of its own: when this run is gone, however it ended, so are its
  # container, its namespace internet (kept in its folder) and the folder.
  # shellcheck disable=SC2016  # expanded by the reaper's shell
  setsid bash -c '
    owner="$1" dir="$2" net_script="$3"; shift 3
    while [ -e "/proc/$owner" ]; do sleep 1; done
    for cg in "$@"; do
      for _ in $(seq 1 50); do
        pids="$(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)"
        [ -n "$pids" ] || break
        kill -KILL $pids 2>/dev/null; sleep 0.1
      done
      find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
    done
    [ ! -f "$dir/net/env" ] || "$net_script" down "$dir/net"
    rm -rf --one-file-system "$dir"' booted-reaper "$$" "$booted_dir" "$booted_net_script" "${booted_cgroups[@]}" \
    </dev/null >/dev/null 2>&1 &
}

# The container's uplink: networkd gives host0 its address and the namespace's DNS server, as a
# network manager would. Written into the root before the first boot.
booted_uplink() {  # ADDRESS/PREFIX GATEWAY DNS
  cat >"$booted_dir/root/etc/systemd/network/50-uplink.network" <<EOF
[Match]
Name=host0

[Network]
Address=$1
Gateway=$2
DNS=$3
LinkLocalAddressing=no
IPv6AcceptRA=no
EOF
}

booted_boot() {
  : >"$booted_dir/console.log"
  (
    local cg
    for cg in "${booted_cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
    # shellcheck disable=SC2016  # expanded by the inner shell
    exec nsenter --net="/run/netns/$booted_netns" unshare --mount --propagation private sh -c '
      mkdir -p /run/systemd/nspawn && mount -t tmpfs -o mode=0755 tmpfs /run/systemd/nspawn &&
      exec "$@"' sh \
      systemd-nspawn --quiet --boot --directory="$booted_dir/root" --machine="$booted_machine" \
        --register=no --keep-unit --console=read-only --resolv-conf=off --timezone=off --link-journal=no \
        --network-bridge=kivobr0 --bind-ro="$booted_dir/share:/srv/kivo"
  ) </dev/null >>"$booted_dir/console.log" 2>&1 &
  booted_nspawn=$!
  booted_wait_running
}

booted_find_leader() {
  local _ pid
  for _ in $(seq 1 300); do
    pid="$(pgrep -P "$booted_nspawn" -x systemd | head -n 1)"
    if [ -n "$pid" ]; then booted_leader="$pid"; return 0; fi
    kill -0 "$booted_nspawn" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

C() {
  nsenter -t "$booted_leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

booted_wait_running() {
  local _ state=
  booted_find_leader || { say "no container came up: $(tail -n 20 "$booted_dir/console.log")"; return 1; }
  for _ in $(seq 1 600); do
    state="$(C systemctl is-system-running 2>/dev/null)"
    case "$state" in running | degraded) break ;; esac
    sleep 0.1
  done
  case "$state" in
    running) return 0 ;;
    degraded) say "the system is degraded: $(C systemctl --failed --no-legend --plain | tr '\n' ';')"; return 0 ;;
  esac
  say "the container did not finish booting ($state): $(tail -n 20 "$booted_dir/console.log")"
  return 1
}

# nspawn ends with 133 when the system inside reboots (its unit restarts it on that status): the
# same root is booted again, with fresh namespaces, as after a real reboot.
booted_wait_reboot() {
  local _ status
  for _ in $(seq 1 300); do kill -0 "$booted_nspawn" 2>/dev/null || break; sleep 0.1; done
  wait "$booted_nspawn"
  status=$?
  booted_nspawn=
  [ "$status" = 133 ] || { say "nspawn ended with $status, not 133 (a reboot): $(tail -n 5 "$booted_dir/console.log")"; return 1; }
  booted_boot
}

booted_poweroff() {
  [ -n "$booted_nspawn" ] && kill -0 "$booted_nspawn" 2>/dev/null || return 0
  C systemctl poweroff >/dev/null 2>&1
  local _
  for _ in $(seq 1 150); do kill -0 "$booted_nspawn" 2>/dev/null || break; sleep 0.1; done
  wait "$booted_nspawn" 2>/dev/null
}

booted_down() {
  if [ -n "$booted_nspawn" ] && kill -0 "$booted_nspawn" 2>/dev/null; then
    kill -TERM "$booted_nspawn" 2>/dev/null
    local _
    for _ in $(seq 1 100); do kill -0 "$booted_nspawn" 2>/dev/null || break; sleep 0.1; done
  fi
  local cg
  for cg in "${booted_cgroups[@]}"; do booted_cgroup_remove "$cg"; done
  [ -z "$booted_nspawn" ] || wait "$booted_nspawn" 2>/dev/null
  booted_nspawn=
}
