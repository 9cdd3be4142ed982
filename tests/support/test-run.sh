#!/usr/bin/env bash
# What a test run makes on the machine, named by the run so that runs side by side never meet:
# users "kt-RUN-OWNER[-TAG]", folders "/tmp/kivo-run-RUN-OWNER…" and network namespaces
# "kivo-run-RUN-OWNER-…", where RUN is $KIVO_RUN_ID (scripts/run-tests.sh sets it; letters and
# digits; the owner's own process id when ctest or a script runs alone) and OWNER the process that removes the thing
# again. Whatever an interrupted run left is swept by a later one once its owner is gone.
#
#   test-run.sh user-add OWNER [TAG [HOME]]   creates the user (in group "kivo"), prints its name
#   test-run.sh user-del NAME                 ends its processes and removes it with its home
#   test-run.sh sweep                         removes users, folders, namespaces and cgroups of dead owners
#
# Needs root.
set -uo pipefail

run_id() {
  if [[ "${KIVO_RUN_ID:-}" =~ ^[a-z0-9]{1,12}$ ]]; then echo "$KIVO_RUN_ID"; else echo "$1"; fi
}

owner_gone() { [ ! -e "/proc/$1" ]; }

# useradd and userdel take the user database's lock: runs side by side wait for each other.
user_add() {
  local owner="$1" tag="${2:-}" home="${3:-}" name _
  [[ "$owner" =~ ^[0-9]+$ ]] || { echo "test-run: bad owner [$owner]" >&2; return 2; }
  name="kt-$(run_id "$owner")-$owner${tag:+-$tag}"
  sweep_users
  getent group kivo >/dev/null || groupadd --system kivo 2>/dev/null || getent group kivo >/dev/null || return 1
  local where=(--create-home)
  [ -z "$home" ] || where=(--no-create-home --home-dir "$home")
  for _ in $(seq 1 50); do
    getent passwd "$name" >/dev/null && { echo "$name"; return 0; }
    useradd "${where[@]}" --shell /bin/sh --groups kivo --comment "kivo-test owner $owner" "$name" 2>/dev/null ||
      sleep 0.1
  done
  echo "test-run: useradd $name failed" >&2
  return 1
}

user_del() {
  local name="$1" uid _
  uid="$(id -u "$name" 2>/dev/null)" || return 0
  # Nothing of the user may outlive it: a later user given the same id would inherit it.
  pkill -KILL -U "$uid" 2>/dev/null
  for _ in $(seq 1 20); do pgrep -U "$uid" >/dev/null || break; sleep 0.05; done
  for _ in $(seq 1 50); do
    userdel --remove "$name" 2>/dev/null
    getent passwd "$name" >/dev/null || return 0
    sleep 0.1
  done
  echo "test-run: could not remove $name" >&2
  return 1
}

sweep_users() {
  local name comment owner
  while IFS=: read -r name _ _ _ comment _; do
    [[ "$name" == kt-* && "$comment" =~ ^kivo-test\ owner\ ([0-9]+)$ ]] || continue
    owner="${BASH_REMATCH[1]}"
    owner_gone "$owner" && user_del "$name" >/dev/null 2>&1
  done < <(getent passwd)
  return 0
}

sweep() {
  sweep_users
  local path base ns pid
  for path in /tmp/kivo-run-*; do
    base="$(basename "$path")"
    [[ -d "$path" && "$base" =~ ^kivo-run-[0-9a-z]+-([0-9]+)($|[.-]) ]] || continue
    owner_gone "${BASH_REMATCH[1]}" && rm -rf --one-file-system "$path"
  done
  for ns in $(ip netns list 2>/dev/null | cut -d' ' -f1); do
    [[ "$ns" =~ ^kivo-run-[0-9a-z]+-([0-9]+)-[a-z]+$ ]] || continue
    owner_gone "${BASH_REMATCH[1]}" || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns delete "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  # The pids cgroups of the helper limits test (kivo-<its run folder>), in either hierarchy: what
  # still runs there belongs to the dead run.
  for path in /sys/fs/cgroup/pids/kivo-kivo-run-* /sys/fs/cgroup/kivo-kivo-run-*; do
    base="$(basename "$path")"
    [[ -d "$path" && "$base" =~ ^kivo-kivo-run-[0-9a-z]+-([0-9]+)($|[.-]) ]] || continue
    owner_gone "${BASH_REMATCH[1]}" || continue
    while read -r pid; do kill -KILL "$pid" 2>/dev/null; done < "$path/cgroup.procs"
    for _ in $(seq 1 50); do rmdir "$path" 2>/dev/null && break; sleep 0.1; done
  done
  return 0
}

case "${1:-}" in
  user-add) shift; user_add "$@" ;;
  user-del) shift; user_del "$@" ;;
  sweep) sweep ;;
  *) sed -n '8,10p' "$0" | sed 's/^# *//' >&2; exit 2 ;;
esac
