#!/usr/bin/env bash
# Kivo as a user installs it: a booted Debian 12 with systemd as PID 1 (tests/booted/container.sh)
# whose uplink leads into the namespace "internet" of scripts/netns-internet.sh. The package is
# installed with apt, used, upgraded, rebooted, removed and purged; the cases are in
# cases-system.sh and cases-session.sh, their list in tests/README.md.
#
#   tests/booted/run.sh PACKAGE.deb UPGRADE.deb ROOT_TARBALL
#
# Needs root. Every case prints "FAIL: case: reason" for what does not hold; the last line
# names the cases that failed.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
deb="$(realpath "${1:?usage: run.sh PACKAGE.deb UPGRADE.deb ROOT_TARBALL}")"
upgrade_deb="$(realpath "${2:?usage: run.sh PACKAGE.deb UPGRADE.deb ROOT_TARBALL}")"
tarball="$(realpath "${3:?usage: run.sh PACKAGE.deb UPGRADE.deb ROOT_TARBALL}")"
[ "$(id -u)" -eq 0 ] || { echo "booted: needs root"; exit 1; }

# shellcheck source-path=SCRIPTDIR source=container.sh
. "$here/container.sh"

socket=/run/dev.kivo.desktop.helper.sock
unit=kivo-vpn-helper.service
seat_user=kivouser
member=kivomember
data="/home/$seat_user/.local/share/dev.kivo.desktop"
started_at=$(date +%s)

# --- results ---------------------------------------------------------------------------------------
case_name=
case_failures=0
declare -A case_result=()
case_order=()
begin() {
  case_name="$1"
  case_failures=0
  case_order+=("$1")
  echo "--- $1"
}
fail() {
  echo "FAIL: $case_name: $*"
  case_failures=$((case_failures + 1))
}
end_case() {
  if [ "$case_failures" -eq 0 ]; then case_result[$case_name]=ok; else case_result[$case_name]=failed; fi
  echo "$case_name: ${case_result[$case_name]} ($(($(date +%s) - started_at)) s into the run)"
}

# --- the network: the namespace "internet", and a bridge in its user namespace for the container --
net="$booted_dir/net"
finish() {
  booted_down
  "$booted_net_script" down "$net" >/dev/null 2>&1
  rm -rf --one-file-system "$booted_dir"
}
trap finish EXIT
trap 'exit 130' INT TERM

booted_setup "$tarball" "" || { echo "FAIL: setup: the Debian root could not be unpacked or the cgroups made"; exit 1; }
KIVO_NET_OWNER=$$ "$booted_net_script" up "$net" --service >"$booted_dir/net-up.log" 2>&1 ||
  { echo "FAIL: setup: the namespace internet did not come up: $(tail -n 5 "$booted_dir/net-up.log")"; exit 1; }
# shellcheck disable=SC1091
booted_netns="$(. "$net/env" && echo "$KIVO_NET_USER_NS")"
# The container's link ends on a bridge there; what it sends out is masqueraded behind the user
# namespace's own address, as a home router would.
if ! { ip -n "$booted_netns" link add kivobr0 type bridge &&
  ip -n "$booted_netns" addr add 10.77.0.1/24 dev kivobr0 && ip -n "$booted_netns" link set kivobr0 up &&
  ip netns exec "$booted_netns" sysctl -qw net.ipv4.ip_forward=1 &&
  ip netns exec "$booted_netns" nft -f - <<'EOF'
table ip kivo_test_nat {
  chain postrouting { type nat hook postrouting priority srcnat; ip saddr 10.77.0.0/24 oifname "eth0" masquerade; }
}
EOF
}; then
  echo "FAIL: setup: the bridge for the container could not be made"
  exit 1
fi
booted_uplink 10.77.0.2/24 10.77.0.1 192.0.2.53
hosts_log="$net/hosts.jsonl"

# --- the configuration the interface builds for global mode, against the namespace's service ---
stage="$booted_dir/stage"
install -d -m 0755 "$stage"
cp -r "$root/tests/tunnel/route-preset" "$stage/"
echo '{}' >"$stage/rule-set-paths.json"
if ! "$root/ui/node_modules/.bin/esbuild" "$root/tests/tunnel/make-configs.mts" --bundle --platform=node --format=esm \
    --log-level=warning --outfile="$stage/make-configs.mjs" >"$stage/esbuild.log" 2>&1; then
  echo "FAIL: setup: bundling make-configs.mts: $(cat "$stage/esbuild.log")"
  exit 1
fi
# The configuration holds the server's key: it stays in root-only files and is never printed.
# shellcheck disable=SC1091
(umask 077 && set -a && . "$net/env" && set +a &&
  "$booted_net_script" exec "$net" node "$stage/make-configs.mjs" "$stage/route-preset" "$stage/rule-set-paths.json" \
    >"$stage/configs.json" 2>"$stage/make-configs.log" &&
  python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["configs"]["global"])' "$stage/configs.json" >"$stage/global.json") ||
  { echo "FAIL: setup: building the configuration: $(tail -n 5 "$stage/make-configs.log")"; exit 1; }

install -m 0644 "$deb" "$booted_dir/share/$(basename "$deb")"
install -m 0644 "$upgrade_deb" "$booted_dir/share/$(basename "$upgrade_deb")"
deb_in="/srv/kivo/$(basename "$deb")"
upgrade_in="/srv/kivo/$(basename "$upgrade_deb")"
upgrade_version="$(dpkg-deb --field "$upgrade_deb" Version)"

# --- talking to the system inside ------------------------------------------------------------------
# The seat user's desktop session: one login on seat0 for each boot, active and local as logind
# decides, in which a shell runs what the run sends it (as at a desktop, a second login on the
# seat would take it over and leave the first inactive). Its agent is socat handing each
# connection to bash as the user, inside the session.
seat_socket=/tmp/kivo-seat.sock
seat_open() {
  C env XDG_SEAT=seat0 XDG_SESSION_TYPE=tty XDG_SESSION_CLASS=user su -l "$seat_user" -c \
    "exec socat -t 120 UNIX-LISTEN:$seat_socket,fork,unlink-early,mode=0600 EXEC:/bin/bash,stderr" >>"$booted_dir/seat.log" 2>&1 &
  local _
  for _ in $(seq 1 100); do C test -S "$seat_socket" && return 0; sleep 0.1; done
  echo "booted: the seat user's session did not open: $(tail -n 5 "$booted_dir/seat.log")"
  return 1
}
as_seat() { printf '%s\n' "$1" | C socat -t 120 -T 120 - "UNIX-CONNECT:$seat_socket" 2>&1; }
reboot_system() {
  C systemctl reboot
  booted_wait_reboot && seat_open
}

# ask USER seat|background JSON: one request to the helper from USER, in the seat user's desktop
# session or in a background session (su alone, no seat).
ask() {
  if [ "$2" = seat ]; then
    [ "$1" = "$seat_user" ] || { echo "only $seat_user is at the seat"; return 1; }
    as_seat "printf '%s\\n' '$3' | socat -t 30 -T 60 - UNIX-CONNECT:$socket"
    return
  fi
  # shellcheck disable=SC2016  # expanded by the user's shell
  C su -l "$1" -c 'printf "%s\n" "$1" | socat -t 30 -T 60 - "UNIX-CONNECT:$2"' sh "$3" "$socket" 2>&1
}
# jget JSON KEY: a member of an answer ("None" when absent).
jget() { python3 -c 'import json, sys; print(json.loads(sys.argv[1]).get(sys.argv[2]))' "$1" "$2" 2>/dev/null || echo "unreadable"; }
start_request() {  # [KILL_SWITCH_JSON]
  local ks=""
  [ -z "${1:-}" ] || ks=",\"kill_switch\":$1"
  echo "{\"cmd\":\"start\",\"bin\":\"/usr/lib/kivo/sing-box\",\"config\":\"$data/sing-box.json\",\"log\":\"$data/sing-box.log\"$ks}"
}
# Waits until the owner's status shows MEMBER=VALUE (up to SECONDS); prints the last status.
wait_status() {  # MEMBER VALUE SECONDS
  local _ answer=
  for _ in $(seq 1 $(($3 * 2))); do
    answer="$(ask "$seat_user" seat '{"cmd":"status"}')"
    [ "$(jget "$answer" "$1")" = "$2" ] && { echo "$answer"; return 0; }
    sleep 0.5
  done
  echo "$answer"
  return 1
}
helper_pid() { C systemctl show -p MainPID --value "$unit" 2>/dev/null; }
wait_active() {
  local _
  for _ in $(seq 1 100); do
    [ "$(C systemctl is-active "$unit" 2>/dev/null)" = active ] && C test -S "$socket" && return 0
    sleep 0.1
  done
  return 1
}
singbox_pids() { C pgrep -x sing-box | tr '\n' ' ' | sed 's/ $//'; }
# The link carrying the TUN inbound's address, and what resolved keeps for it.
tun_link() { C ip -o -4 addr show to 172.19.0.0/30 | awk '{ print $2; exit }'; }
link_dns() { C sh -c "resolvectl dns '$1'; resolvectl domain '$1'; resolvectl default-route '$1'" 2>&1 | sed 's/^Link [0-9]* //'; }
echo_address() { C curl -s --max-time "${1:-5}" http://echo.kivo.test/ 2>/dev/null; }
# A request to the web server by address that must not arrive: false when it went through or the
# server heard of it.
blocked() {
  local probe="/booted-probe-$RANDOM$RANDOM"
  C curl -s -o /dev/null --max-time 2 "http://192.0.2.80$probe" && return 1
  sleep 0.5
  ! grep -q "\"path\":\"$probe\"" "$hosts_log"
}
# The configuration where the seat user's application keeps it.
place_config() {
  C install -d -o "$seat_user" -g "$seat_user" -m 0700 "/home/$seat_user/.local" "/home/$seat_user/.local/share" "$data"
  install -m 0600 "$stage/global.json" "$booted_dir/root$data/sing-box.json"
  C chown "$seat_user:$seat_user" "$data/sing-box.json"
}
# Connects the seat user (with the kill switch when given) and waits for the tunnel's DNS.
connect() {  # [KILL_SWITCH_JSON]
  local answer
  answer="$(ask "$seat_user" seat "$(start_request "${1:-}")")"
  [ "$(jget "$answer" ok)" = True ] || { fail "start refused: $answer"; return 1; }
  wait_status dns set 20 >/dev/null || { fail "the tunnel's DNS was never set: $(ask "$seat_user" seat '{"cmd":"status"}')"; return 1; }
}
disconnect() {
  local answer
  answer="$(ask "$seat_user" seat '{"cmd":"stop"}')"
  [ "$(jget "$answer" ok)" = True ] || fail "stop refused: $answer"
}
show_diagnostics() {
  echo "---- journal of $unit"
  C journalctl -b --no-pager -o short-monotonic -u "$unit" 2>&1 | tail -n 30
  echo "---- sing-box.log"
  C tail -n 20 "$data/sing-box.log" 2>&1
  if [ -s "$app_log" ]; then
    echo "---- the window's page lines"
    grep -E "kivo-(window|booted) " "$app_log" | grep -v "kivo-window event vpn-log" | tail -n 20
  fi
}

# --- the run -----------------------------------------------------------------------------------------
# shellcheck source-path=SCRIPTDIR source=cases-system.sh
. "$here/cases-system.sh"
# shellcheck source-path=SCRIPTDIR source=cases-session.sh
. "$here/cases-session.sh"
# shellcheck source-path=SCRIPTDIR source=cases-window.sh
. "$here/cases-window.sh"
# shellcheck source-path=SCRIPTDIR source=cases-network-manager.sh
. "$here/cases-network-manager.sh"

window_prepare || { echo "FAIL: setup: the test authority or the forwarder to the service stand-in: $(cat "$booted_dir/forwarder.log")"; exit 1; }
if ! booted_boot || ! seat_open; then
  echo "FAIL: setup: the container did not boot"
  exit 1
fi
window_services || { echo "FAIL: setup: the TLS end for api.kivo.dev: $(C systemctl status --no-pager kivo-test-api 2>&1 | tail -n 5)"; exit 1; }
echo "booted: Debian with systemd up $(($(date +%s) - started_at)) s after the start (container $booted_machine)"
place_config
for step in case_install case_access case_confinement case_tunnel case_window case_upgrade case_reboot case_reboot_kill_switch case_removal case_network_manager; do
  "$step"
  [ "${case_result[$case_name]}" = ok ] || show_diagnostics
done
booted_poweroff

echo
failed=()
for name in "${case_order[@]}"; do [ "${case_result[$name]}" = ok ] || failed+=("$name"); done
echo "booted: the run took $(($(date +%s) - started_at)) s"
[ ${#failed[@]} -eq 0 ] || { echo "booted: failed: ${failed[*]}"; exit 1; }
echo "booted: every case passed"
