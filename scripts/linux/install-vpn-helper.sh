#!/usr/bin/env bash
# Installs kivo-vpn-helper as a root service that starts at boot, together with the fetched
# sing-box in a root-owned place (the helper runs only a sing-box that no ordinary user can
# replace); --uninstall stops it and removes everything this script installed.
#
# Runs as root: `make install-helper` / `make uninstall-helper`, or Kivo's Settings through pkexec.
#
#   install-vpn-helper.sh [--helper FILE] [--sing-box FILE] [--prefix DIR]
#   install-vpn-helper.sh --shipped [--prefix DIR]
#   install-vpn-helper.sh --uninstall [--prefix DIR]
#
# --helper    the built helper (default: build/helper/kivo-vpn-helper of this checkout)
# --sing-box  the sing-box to install (default: app/binaries/sing-box-<arch>-unknown-linux-gnu)
# --prefix    installs below DIR instead of / and never uses systemd (for tests)
# --shipped   an installed Kivo (this script ships in /usr/lib/kivo): the package's own helper,
#             sing-box and unit stay where the package put them; they are only enabled and started
#
# Installed: /usr/lib/kivo/kivo-vpn-helper, /usr/lib/kivo/sing-box (the first place the app
# looks for sing-box) and, where systemd runs, /etc/systemd/system/kivo-vpn-helper.service.
# Without systemd (containers) the helper is started in the background, its output going to
# /var/log/kivo-vpn-helper.log and its process id to /run/kivo-vpn-helper.pid; nothing starts
# it again after a restart there.
set -euo pipefail

checkout="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
case "$(uname -m)" in
  x86_64) arch=x86_64 ;;
  aarch64 | arm64) arch=aarch64 ;;
  *) arch="$(uname -m)" ;;
esac

mode=install
shipped=0
prefix=
helper_src="$checkout/build/helper/kivo-vpn-helper"
singbox_src="$checkout/app/binaries/sing-box-$arch-unknown-linux-gnu"
while [ $# -gt 0 ]; do
  case "$1" in
    --uninstall) mode=uninstall ;;
    --shipped) shipped=1 ;;
    --helper) helper_src="${2:?--helper needs a file}"; shift ;;
    --sing-box) singbox_src="${2:?--sing-box needs a file}"; shift ;;
    --prefix) prefix="${2:?--prefix needs a directory}"; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

unit_name=kivo-vpn-helper.service
lib_dir="$prefix/usr/lib/kivo"
helper_dst="$lib_dir/kivo-vpn-helper"
singbox_dst="$lib_dir/sing-box"
unit_file="$prefix/etc/systemd/system/$unit_name"
shipped_unit="$prefix/usr/lib/systemd/system/$unit_name"
log_file="$prefix/var/log/kivo-vpn-helper.log"
pid_file="$prefix/run/kivo-vpn-helper.pid"
# KIVO_HELPER_SOCKET moves the helper's socket (tests do); the same variable tells this script
# which socket to wait for and to remove. pkexec and sudo clear it in real use.
socket="${KIVO_HELPER_SOCKET:-/var/run/dev.kivo.desktop.helper.sock}"

say() { echo "kivo-vpn-helper: $*"; }
fail() { echo "kivo-vpn-helper: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "this script must run as root (try: make install-helper)"

use_systemd() { [ -z "$prefix" ] && [ -d /run/systemd/system ]; }

# Stops a helper this script started in the background, judged by its pid file and its
# executable, so that an unrelated process that reused the id is left alone.
stop_background() {
  [ -f "$pid_file" ] || return 0
  local pid
  pid="$(cat "$pid_file" 2>/dev/null || true)"
  rm -f "$pid_file"
  case "$pid" in '' | *[!0-9]*) return 0 ;; esac
  local exe
  exe="$(readlink "/proc/$pid/exe" 2>/dev/null || true)"
  case "$exe" in "$helper_dst" | "$helper_dst (deleted)") ;; *) return 0 ;; esac
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 20); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

stop_helper() {
  if use_systemd && systemctl cat "$unit_name" >/dev/null 2>&1; then
    systemctl stop "$unit_name" || true
  fi
  stop_background
}

remove_socket() {
  if [ -S "$socket" ]; then rm -f "$socket"; fi
}

uninstall() {
  # Every session ends first through the running helper: sing-box stopped, DNS given back, the
  # kill switch's block lifted. A plain stop of the helper would leave them (a restart keeps them).
  if [ -x "$helper_dst" ] && [ -S "$socket" ]; then
    KIVO_HELPER_SOCKET="$socket" "$helper_dst" --stop || true
  fi
  stop_helper
  # The kill switch's table outlives a helper that was killed; without the helper it only blocks.
  if [ -z "$prefix" ] && command -v nft >/dev/null 2>&1; then
    nft delete table inet kivo_guard >/dev/null 2>&1 || true
  fi
  rm -f "$prefix/var/lib/kivo/kill-switch.json" "$prefix/var/lib/kivo/session.json" "$socket.lock"
  if use_systemd; then
    systemctl disable "$unit_name" >/dev/null 2>&1 || true
  fi
  rm -f "$unit_file"
  if use_systemd; then systemctl daemon-reload || true; fi
  rm -f "$helper_dst" "$singbox_dst" "$log_file"
  rmdir "$lib_dir" 2>/dev/null || true  # kept when something else lives there
  remove_socket
  say "uninstalled"
}

# Copies with a rename at the end, so a running old copy is never overwritten in place.
install_file() {
  local src="$1" dst="$2"
  install -o root -g root -m 0755 "$src" "$dst.new"
  mv -f "$dst.new" "$dst"
}

# Members of the group "kivo" may use the helper from any session (the user at the machine may
# anyway); the one who ran this script (through sudo or pkexec) joins it.
allow_invoking_user() {
  getent group kivo >/dev/null || groupadd --system kivo
  local user="${SUDO_USER:-}"
  [ -n "$user" ] || [ -z "${PKEXEC_UID:-}" ] || user="$(getent passwd "$PKEXEC_UID" | cut -d: -f1)"
  if [ -n "$user" ] && [ "$user" != root ]; then
    usermod -a -G kivo "$user"
    say "$user may use the helper (member of the group kivo)"
  fi
}

wait_for_socket() {
  for _ in $(seq 1 50); do
    [ -S "$socket" ] && return 0
    sleep 0.1
  done
  return 1
}

start_systemd() {
  mkdir -p "$(dirname "$unit_file")"
  # The package's own unit, confinement and all: both installations run the helper the same way.
  install -o root -g root -m 0644 "$checkout/packaging/linux/$unit_name" "$unit_file"
  systemctl daemon-reload
  systemctl enable "$unit_name"
  systemctl restart "$unit_name"
  wait_for_socket || fail "the helper did not start; see: journalctl -u $unit_name"
  say "installed and started as the systemd service $unit_name"
}

start_background() {
  mkdir -p "$(dirname "$log_file")" "$(dirname "$pid_file")"
  remove_socket
  # A new session, no terminal and no inherited pipes: it outlives this script and whoever
  # ran it (pkexec, make, the app waiting for this script's output).
  setsid "$helper_dst" >>"$log_file" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$pid_file"
  if ! wait_for_socket || ! kill -0 "$pid" 2>/dev/null; then
    tail -n 5 "$log_file" >&2 || true
    fail "the helper did not start; see $log_file"
  fi
  say "systemd is not running here, so the helper was started in the background (pid $pid)"
  say "it logs to $log_file and is not started again after a restart; run this script again then"
}

# The package installed every file: nothing is copied, and its unit is used as it is.
enable_shipped() {
  [ -f "$helper_dst" ] || fail "the installed helper is missing: $helper_dst (reinstall the kivo package)"
  [ -f "$singbox_dst" ] || fail "the installed sing-box is missing: $singbox_dst (reinstall the kivo package)"
  stop_helper
  if use_systemd && [ -f "$shipped_unit" ]; then
    systemctl daemon-reload
    systemctl enable "$unit_name"
    systemctl restart "$unit_name"
    wait_for_socket || fail "the helper did not start; see: journalctl -u $unit_name"
    say "started the installed helper as the systemd service $unit_name"
  elif use_systemd; then
    start_systemd
  else
    start_background
  fi
}

install_all() {
  if [ "$shipped" -eq 1 ]; then
    [ -n "$prefix" ] || allow_invoking_user
    enable_shipped
    return
  fi
  [ -f "$helper_src" ] || fail "built helper not found: $helper_src (build it: make kivo-vpn-helper)"
  [ -f "$singbox_src" ] || fail "sing-box not found: $singbox_src (fetch it: make sing-box)"
  stop_helper
  install -d -o root -g root -m 0755 "$lib_dir"
  install_file "$helper_src" "$helper_dst"
  install_file "$singbox_src" "$singbox_dst"
  # sing-box runs as the user; its network capabilities are its own file's, and nothing it
  # starts inherits them. The helper refuses a sing-box without them.
  setcap cap_net_admin,cap_net_raw,cap_net_bind_service+ei "$singbox_dst" ||
    fail "setcap failed on $singbox_dst (install libcap2-bin)"
  say "installed $helper_dst and $singbox_dst"
  [ -n "$prefix" ] || allow_invoking_user
  if use_systemd; then start_systemd; else start_background; fi
}

case "$mode" in
  install) install_all ;;
  uninstall) uninstall ;;
esac
