# The booted system's cases with a real tunnel (sourced by run.sh): the seat user's session through
# the unit, an upgrade and reboots while connected, and the removal and purge while connected.
# The seat user's configuration is the interface builder's global mode against the namespace's
# Shadowsocks 2022 server (203.0.113.1); direct traffic leaves as 198.51.100.2.
# shellcheck shell=bash disable=SC2154

direct_address=198.51.100.2
server_address=203.0.113.1
# A fresh network namespace's routing rules: nothing of a session's.
fresh_rules="0:	from all lookup local
32766:	from all lookup main
32767:	from all lookup default
0:	from all lookup local
32766:	from all lookup main"

# A case starts without what a failed one before it left running (an orphaned sing-box).
no_leftovers() {
  [ -z "$(singbox_pids)" ] && return 0
  echo "$case_name: ending sing-box $(singbox_pids), left by the case before"
  C pkill -KILL -x sing-box
  sleep 0.5
}

# Nothing of a session is left: no sing-box, no tunnel link or its DNS, no table, resolved still
# the system's resolver, the uplink as before and traffic going out directly.
check_no_session() {  # WHEN
  [ -z "$(singbox_pids)" ] || fail "$1: sing-box still runs ($(singbox_pids))"
  [ -z "$(tun_link)" ] || fail "$1: the tunnel's link $(tun_link) is still there"
  ! C resolvectl dns 2>/dev/null | grep -q 172.19.0.2 || fail "$1: a link still has the tunnel's DNS: $(C resolvectl dns | tr '\n' ';')"
  ! C nft list tables 2>/dev/null | grep -q kivo_guard || fail "$1: the kill switch's table is still there"
  [ "$(C readlink /etc/resolv.conf)" = ../run/systemd/resolve/stub-resolv.conf ] ||
    fail "$1: /etc/resolv.conf is no longer resolved's stub: $(C ls -l /etc/resolv.conf)"
  [ "$(link_dns host0)" = "$uplink_dns" ] || fail "$1: the uplink's DNS changed: [$(link_dns host0)], was [$uplink_dns]"
  local seen
  seen="$(echo_address 5)"
  [ "$seen" = "$direct_address" ] || fail "$1: a direct request leaves as [$seen], not $direct_address"
}

# A connected session: the packaged sing-box as the seat user with exactly its network
# capabilities, under the unit, all traffic and DNS through the tunnel. After an upgrade the
# running sing-box is the file the upgrade replaced.
check_connected() {  # WHEN [replaced]
  local answer pid seen link exe=/usr/lib/kivo/sing-box
  [ "${2:-}" != replaced ] || exe="$exe (deleted)"
  answer="$(ask "$seat_user" seat '{"cmd":"status"}')"
  pid="$(jget "$answer" pid)"
  [ "$pid" != None ] || { fail "$1: no session: $answer"; return 1; }
  [ "$(C readlink "/proc/$pid/exe")" = "$exe" ] || fail "$1: pid $pid is $(C readlink "/proc/$pid/exe"), not $exe"
  [ "$(C stat -c %U "/proc/$pid")" = "$seat_user" ] || fail "$1: sing-box runs as $(C stat -c %U "/proc/$pid"), not $seat_user"
  grep -qx "CapEff:	0000000000003400" < <(C cat "/proc/$pid/status") ||
    fail "$1: sing-box runs with $(C grep CapEff "/proc/$pid/status"), not exactly its network capabilities (3400)"
  seen="$(echo_address 10)"
  [ "$seen" = "$server_address" ] || fail "$1: the address echo sees [$seen], not the VPN server's $server_address"
  link="$(tun_link)"
  if [ -z "$link" ]; then
    fail "$1: no link carries the tunnel's address"
  else
    case "$(link_dns "$link" | tr '\n' ' ')" in
      *"172.19.0.2"*"~."*"yes"*) ;;
      *) fail "$1: resolved keeps [$(link_dns "$link" | tr '\n' ' ')] for $link, not 172.19.0.2, ~. and the default route" ;;
    esac
  fi
  # Only the tunnel's DNS answers names below the check's suffix, with the marker address.
  seen="$(C getent ahostsv4 "booted-$RANDOM$RANDOM.dns-check.kivo.dev" | awk '{ print $1; exit }')"
  [ "$seen" = 203.0.113.254 ] || fail "$1: the system resolver's answer for the DNS check is [$seen], not the tunnel's 203.0.113.254"
  [ "$(link_dns host0)" = "$uplink_dns" ] || fail "$1: the uplink's DNS changed: [$(link_dns host0)], was [$uplink_dns]"
}

case_tunnel() {
  begin "tunnel"
  no_leftovers
  uplink_dns="$(link_dns host0)"
  grep -q 192.0.2.53 <<<"$uplink_dns" || fail "the uplink lacks the namespace's DNS server: [$uplink_dns]"
  local seen
  seen="$(echo_address 10)"
  [ "$seen" = "$direct_address" ] || fail "before the connect a request leaves as [$seen], not $direct_address"
  if connect; then
    check_connected "connected"
    C journalctl -b -u "$unit" -o cat | grep -qx "dns: set on $(tun_link) through systemd-resolved" ||
      fail "the helper did not set DNS through resolved on the system bus: $(C journalctl -b -u "$unit" -o cat | grep dns: | tail -n 3)"
    local pid
    pid="$(jget "$(ask "$seat_user" seat '{"cmd":"status"}')" pid)"
    # The session lives in the unit's cgroup, so a helper restart is what KillMode decides for it.
    grep -q "/system.slice/$unit" < <(C cat "/proc/$pid/cgroup") || fail "sing-box is not in the unit's cgroup: $(C cat "/proc/$pid/cgroup" | head -n 1)"
    disconnect
    sleep 0.5
    check_no_session "after the disconnect"
  fi
  end_case
}

# Under the window's session (case_window), connected with the kill switch.
case_upgrade() {
  begin "upgrade"
  if ! app_running || ! grep -q "kivo-booted status Connected" "$app_log"; then
    fail "no window is connected (see the window case): nothing to upgrade under"
    quit_app
    end_case
    return
  fi
  local before helper_before download="$booted_dir/download.out"
  before="$(jget "$(ask "$seat_user" seat '{"cmd":"status"}')" pid)"
  helper_before="$(helper_pid)"
  # A download through the tunnel that runs through the whole upgrade (about 15 s at 3 MB/s).
  # shellcheck disable=SC2016  # expanded by the inner shell
  C sh -c 'curl -s -o /dev/null -w "%{http_code} %{size_download}" --max-time 60 http://web.kivo.test/pace/15; echo " exit $?"' \
    >"$download" 2>&1 &
  local curl_job=$!
  sleep 2
  if ! C apt-get install -y --no-install-recommends "$upgrade_in" >"$booted_dir/apt-upgrade.log" 2>&1; then
    fail "apt-get install $upgrade_in failed: $(tail -n 15 "$booted_dir/apt-upgrade.log")"
  fi
  # shellcheck disable=SC2016  # dpkg-query's format
  [ "$(C dpkg-query -W -f '${Version}' kivo)" = "$upgrade_version" ] || fail "kivo is at $(C dpkg-query -W -f '${Version}' kivo), not $upgrade_version"
  wait_active || fail "the helper is not active after the upgrade"
  [ "$(helper_pid)" != "$helper_before" ] || fail "the postinst did not restart the helper (still pid $helper_before)"
  local answer
  answer="$(wait_status pid "$before" 10)" || fail "after the upgrade the status reports [$(jget "$answer" pid)], not the session's sing-box $before"
  [ "$(singbox_pids)" = "$before" ] || fail "after the upgrade sing-box is [$(singbox_pids)], not the one sing-box $before"
  [ "$(jget "$answer" dns)" = set ] || fail "after the upgrade the DNS is $(jget "$answer" dns), not set"
  [ "$(jget "$answer" kill_switch)" = on ] || fail "after the upgrade the kill switch is $(jget "$answer" kill_switch), not on"
  C nft list table inet kivo_guard >/dev/null 2>&1 || fail "after the upgrade the kill switch's table is gone"
  check_connected "after the upgrade" replaced
  wait "$curl_job"
  local got
  got="$(cat "$download")"
  case "$got" in
    "200 "[1-9]*" exit 0") ;;
    *) fail "the download through the tunnel did not complete across the upgrade: [$got]" ;;
  esac
  local said
  said="$(sed -n 's/.*kivo-booted status //p' "$app_log")"
  [ "$said" = Connected ] || fail "the window did not say Connected throughout: $(tr '\n' ';' <<<"$said")"
  echo "upgrade: to $upgrade_version with the helper restarted ($helper_before, now $(helper_pid)), sing-box $before kept, the download [$got], the window said: $(tr '\n' ';' <<<"$said")"
  quit_app
  sleep 0.5
  check_no_session "after the window quit"
  end_case
}

case_reboot() {
  begin "reboot"
  no_leftovers
  connect || { end_case; return; }
  if ! reboot_system; then
    fail "the system did not come back after the reboot"
    end_case
    return
  fi
  wait_active || fail "the helper is not active after the reboot: $(C systemctl status --no-pager "$unit" 2>&1 | head -n 8)"
  local answer
  answer="$(ask "$seat_user" seat '{"cmd":"status"}')"
  [ "$(jget "$answer" pid)" = None ] || fail "after the reboot the helper reports a session: $answer"
  [ "$(jget "$answer" kill_switch)" = off ] || fail "after the reboot the kill switch is $(jget "$answer" kill_switch), not off"
  [ "$(jget "$answer" dns)" = unset ] || fail "after the reboot the DNS is $(jget "$answer" dns), not unset"
  [ "$(C sh -c 'ip -4 rule; ip -6 rule')" = "$fresh_rules" ] || fail "after the reboot there are routing rules of a session: $(C sh -c 'ip -4 rule; ip -6 rule' | tr '\n\t' '; ')"
  check_no_session "after the reboot"
  end_case
}

case_reboot_kill_switch() {
  begin "reboot with the kill switch"
  no_leftovers
  connect '{"allow_lan":false}' || { end_case; return; }
  # A drop: sing-box killed, the block stands.
  local pid answer
  pid="$(singbox_pids)"
  C kill -KILL "$pid"
  answer="$(wait_status kill_switch blocking 10)" || fail "after the drop the kill switch is $(jget "$answer" kill_switch), not blocking"
  if ! reboot_system; then
    fail "the system did not come back after the reboot"
    end_case
    return
  fi
  wait_active || fail "the helper is not active after the reboot"
  # A fresh boot has none of the dead sing-box's routes: what blocks now is the table alone.
  C nft list table inet kivo_guard >/dev/null 2>&1 || fail "after the reboot the kill switch's table is not in place"
  answer="$(ask "$seat_user" seat '{"cmd":"status"}')"
  [ "$(jget "$answer" kill_switch)" = blocking ] || fail "after the reboot the owner's status says the kill switch is $(jget "$answer" kill_switch), not blocking"
  blocked || fail "after the reboot a direct request got out"
  # Until the owner acts: the stop ends the block.
  disconnect
  sleep 0.5
  check_no_session "after the owner's stop"
  end_case
}

case_removal() {
  begin "removal"
  no_leftovers
  connect '{"allow_lan":false}' || { end_case; return; }
  if ! C apt-get remove -y kivo >"$booted_dir/apt-remove.log" 2>&1; then
    fail "apt-get remove kivo failed: $(tail -n 15 "$booted_dir/apt-remove.log")"
  fi
  check_no_session "after apt-get remove"
  [ "$(C systemctl is-active "$unit" 2>&1)" != active ] || fail "the unit is still active after the removal"
  C test -e "/usr/lib/systemd/system/$unit" && fail "the unit's file is still there after the removal"
  C test -e "$socket" && fail "the helper's socket is still there after the removal"
  if ! C apt-get purge -y kivo >"$booted_dir/apt-purge.log" 2>&1; then
    fail "apt-get purge kivo failed: $(tail -n 15 "$booted_dir/apt-purge.log")"
  fi
  C test -e /var/lib/kivo && fail "/var/lib/kivo is still there after the purge: $(C ls -A /var/lib/kivo | tr '\n' ' ')"
  C dpkg -L kivo >/dev/null 2>&1 && fail "dpkg -L kivo still lists files after the purge"
  local after
  after="$(snapshot)"
  if [ "$after" != "$snapshot_before" ]; then
    fail "the purge left the system different from before the installation: $(diff <(echo "$snapshot_before") <(echo "$after") | grep -E '^[<>]' | head -n 15 | tr '\n' ' ')"
  fi
  end_case
}
