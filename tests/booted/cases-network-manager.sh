# NetworkManager managing the booted system's uplink (sourced by run.sh; the last case, after the
# removal, so Kivo is installed again first): networkd gives host0 over to NetworkManager's own
# connection, whose DNS goes to resolved as on a desktop. The helper's DNS on the tunnel's link
# must live beside it.
# shellcheck shell=bash disable=SC2154

nm_uplink_dns() { C nmcli -g IP4.DNS,IP4.ADDRESS,IP4.GATEWAY device show host0 2>&1; }
nm_state() { C nmcli -g GENERAL.STATE device show "$1" 2>&1; }

# host0 from networkd to NetworkManager, with the same address, gateway and DNS server.
nm_take_uplink() {
  C install -m 0600 /dev/stdin /etc/NetworkManager/system-connections/uplink.nmconnection <<'EOF' || return 1
[connection]
id=uplink
type=ethernet
interface-name=host0

[ipv4]
method=manual
address1=10.77.0.2/24,10.77.0.1
dns=192.0.2.53;

[ipv6]
method=disabled
EOF
  C systemctl disable --now systemd-networkd.service systemd-networkd.socket >/dev/null 2>&1
  # It activates the connection of its own as it starts.
  C systemctl start NetworkManager.service || return 1
  local _
  for _ in $(seq 1 100); do
    [ "$(nm_state host0)" = "100 (connected)" ] && [ "$(C nmcli -g GENERAL.CONNECTION device show host0)" = uplink ] && return 0
    sleep 0.1
  done
  return 1
}

case_network_manager() {
  begin "NetworkManager"
  no_leftovers
  if ! C apt-get install -y --no-install-recommends "$upgrade_in" >"$booted_dir/apt-reinstall.log" 2>&1 || ! wait_active; then
    fail "Kivo could not be installed again: $(tail -n 10 "$booted_dir/apt-reinstall.log")"
    end_case
    return
  fi
  if ! nm_take_uplink; then
    fail "NetworkManager does not manage the uplink: $(C nmcli device 2>&1 | tr '\n' ';') $(C journalctl -b -u NetworkManager -o cat | tail -n 5)"
    end_case
    return
  fi
  local nm_before
  nm_before="$(nm_uplink_dns)"
  uplink_dns="$(link_dns host0)"
  grep -q 192.0.2.53 <<<"$uplink_dns" || fail "NetworkManager did not give resolved the uplink's DNS: [$uplink_dns]"
  connect || { end_case; return; }
  check_connected "connected beside NetworkManager"
  local link state
  link="$(tun_link)"
  if [ -n "$link" ]; then
    state="$(nm_state "$link")"
    case "$state" in
      *unmanaged* | *externally*) ;;
      *) fail "NetworkManager took the tunnel's link $link: $state" ;;
    esac
    # A change of NetworkManager's own connection while connected: the tunnel's DNS stays or the
    # helper puts it back within its period (3 s).
    C nmcli device reapply host0 >/dev/null 2>&1 || fail "nmcli device reapply host0 failed: $(C nmcli device reapply host0 2>&1)"
    local _ kept=
    for _ in $(seq 1 16); do
      sleep 0.5
      case "$(link_dns "$link" | tr '\n' ' ')" in *"172.19.0.2"*"~."*"yes"*) kept=1; break ;; esac
    done
    [ -n "$kept" ] || fail "after NetworkManager's reapply the tunnel's link has [$(link_dns "$link" | tr '\n' ' ')]"
    check_connected "after NetworkManager's reapply"
    echo "NetworkManager: the tunnel's link $link is $state"
  fi
  disconnect
  sleep 0.5
  check_no_session "after the disconnect beside NetworkManager"
  [ "$(nm_uplink_dns)" = "$nm_before" ] || fail "NetworkManager's uplink changed: [$(nm_uplink_dns | tr '\n' ' ')], was [$(tr '\n' ' ' <<<"$nm_before")]"
  end_case
}
