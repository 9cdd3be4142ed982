# The booted system's cases about the installed package itself (sourced by run.sh, which defines
# begin, fail, end_case, C, ask, jget and the names): the installation as apt and systemd do it,
# the helper's access as logind decides it, and the unit's confinement as systemd applies it.
# shellcheck shell=bash disable=SC2154,SC2034

# Every path outside the users' homes, the kernel's, the scratch folders, the logs and the records
# of apt, dpkg and systemd itself: what a purge must give back as it was.
snapshot() {
  C find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp -o -path /var/tmp \
    -o -path /home -o -path /root -o -path /srv -o -path /var/log -o -path /var/cache -o -path /var/lib/apt \
    -o -path /var/lib/dpkg -o -path /var/lib/systemd -o -path /var/lib/private \) -prune -o -print | LC_ALL=C sort
}

# The capability sets of a sing-box that ACCOUNT runs directly (outside the helper), while it runs.
direct_singbox_caps() {  # ACCOUNT
  # shellcheck disable=SC2016  # expanded by the account's shell
  C su -s /bin/sh "$1" -c '
    /usr/lib/kivo/sing-box run -c /tmp/kivo-direct.json >/dev/null 2>&1 &
    pid=$!; sleep 1
    grep -E "^Cap(Prm|Eff):" /proc/$pid/status 2>/dev/null | tr "\t\n" "  " || echo "sing-box did not run"
    kill $pid 2>/dev/null' 2>&1
}

case_install() {
  begin "install"
  snapshot_before="$(snapshot)"
  if ! C apt-get install -y --no-install-recommends "$deb_in" >"$booted_dir/apt-install.log" 2>&1; then
    fail "apt-get install $deb_in failed: $(tail -n 15 "$booted_dir/apt-install.log")"
    end_case
    return
  fi
  # The postinst made the group and gave sing-box its capabilities; enabled and started the unit.
  C getent group kivo >/dev/null || fail "there is no group kivo: the postinst did not make it"
  local caps state failed
  caps="$(C getcap /usr/lib/kivo/sing-box)"
  [ -n "$caps" ] || fail "sing-box has no file capabilities: the postinst did not set them"
  state="$(C systemctl is-enabled "$unit" 2>&1)"
  [ "$state" = enabled ] || fail "systemctl is-enabled $unit: $state"
  wait_active || fail "systemctl is-active $unit: $(C systemctl is-active "$unit"); $(C systemctl status --no-pager "$unit" 2>&1 | head -n 12)"
  # The compiled-in path is /var/run's, the same socket as /run's.
  C journalctl -b -u "$unit" -o cat | grep -qxE "kivo-vpn-helper listening on (/var)?$socket" ||
    fail "the journal lacks the helper's start line \"kivo-vpn-helper listening on $socket\": $(C journalctl -b -u "$unit" -o cat | tail -n 5)"
  failed="$(C systemctl --failed --no-legend --plain 2>&1)"
  if grep -qi kivo <<<"$failed"; then fail "Kivo in systemctl --failed: $failed"; fi

  # The core's capabilities reach only the helper's sessions: the file carries them inheritable
  # and effective, none permitted, so that only a child the helper gave them to can raise them.
  case "$caps" in
    *" cap_net_bind_service,cap_net_admin,cap_net_raw=ei") ;;
    *) fail "sing-box carries [$caps], not cap_net_admin,cap_net_raw,cap_net_bind_service=ei" ;;
  esac
  C usermod -a -G kivo "$member" || fail "$member could not join the group kivo"
  C sh -c 'echo "{}" >/tmp/kivo-direct.json && chmod 0644 /tmp/kivo-direct.json'
  local account got
  # Outside the group, inside it, and a system account: none may run it with its capabilities.
  for account in "$seat_user" "$member" nobody; do
    got="$(direct_singbox_caps "$account")"
    case "$got" in
      *"CapPrm: 0000000000000000 CapEff: 0000000000000000"*) ;;
      *) fail "$account runs /usr/lib/kivo/sing-box directly with capabilities: $got" ;;
    esac
  done
  end_case
}

case_access() {
  begin "access"
  if ! wait_active; then
    fail "the helper is not running: nothing to ask"
    end_case
    return
  fi
  local row who session want answer seen
  # user, session, what the helper must answer
  for row in "$seat_user seat allowed" "$seat_user background refused" "$member background allowed"; do
    read -r who session want <<<"$row"
    answer="$(ask "$who" "$session" '{"cmd":"status"}')"
    case "$want:$(jget "$answer" ok)" in
      allowed:True) ;;
      refused:False)
        case "$(jget "$answer" error)" in
          "$who may not use the VPN helper: "*"(fix: sudo adduser $who kivo)") ;;
          *) fail "$who in a $session session is refused without the fix: $answer" ;;
        esac ;;
      *)
        seen="$(ask_session "$who" "$session")"
        fail "$who in a $session session ($seen) should be $want: $answer" ;;
    esac
  done
  end_case
}

# How logind sees the session ask uses for USER.
ask_session() {  # USER seat|background
  # shellcheck disable=SC2016  # expanded by the user's shell
  local show='loginctl show-session "$XDG_SESSION_ID" -p Seat -p Class -p Active -p Remote | tr "\n" " "'
  if [ "$2" = seat ]; then as_seat "$show"; else C su -l "$1" -c "$show" 2>&1; fi
}

# Capability bits of the bounding set: what the unit keeps and what it must not.
declare -A cap_bit=([CAP_KILL]=5 [CAP_SETGID]=6 [CAP_SETUID]=7 [CAP_SETPCAP]=8 [CAP_NET_BIND_SERVICE]=10
  [CAP_NET_ADMIN]=12 [CAP_NET_RAW]=13 [CAP_DAC_OVERRIDE]=1 [CAP_SYS_MODULE]=16 [CAP_SYS_PTRACE]=19
  [CAP_SYS_ADMIN]=21 [CAP_SYS_BOOT]=22 [CAP_MKNOD]=27 [CAP_SETFCAP]=31 [CAP_BPF]=39)

case_confinement() {
  begin "confinement"
  local pid
  pid="$(helper_pid)"
  if [ -z "$pid" ] || [ "$pid" = 0 ]; then
    fail "the helper is not running: nothing to look at"
    end_case
    return
  fi
  # Where the helper's mount namespace lets it write, and where not.
  local row path want got
  for row in "/usr/lib/kivo read-only" "/etc read-only" "/var/lib read-only" "/var/log read-only" \
      "/var/lib/kivo writable" "/run writable" "/home/$seat_user writable" "/var/tmp writable"; do
    read -r path want <<<"$row"
    # shellcheck disable=SC2016  # expanded by the inner shell
    if C nsenter -t "$pid" -m sh -c 'touch "$1/.kivo-probe" && rm -f "$1/.kivo-probe"' sh "$path" 2>/dev/null; then
      got=writable
    else
      got=read-only
    fi
    [ "$got" = "$want" ] || fail "the helper finds $path $got, not $want"
  done
  # Its /tmp is its own.
  C nsenter -t "$pid" -m touch /tmp/kivo-private-probe 2>/dev/null || fail "the helper cannot write its /tmp"
  ! C test -e /tmp/kivo-private-probe || fail "the helper's /tmp is the system's"
  local status bounding bit name
  status="$(C cat "/proc/$pid/status")"
  grep -qE '^Seccomp:[[:space:]]+2$' <<<"$status" || fail "the helper runs without its system-call filter: $(grep Seccomp <<<"$status")"
  # No new privileges would keep sing-box from its file capabilities.
  grep -qE '^NoNewPrivs:[[:space:]]+0$' <<<"$status" || fail "the helper runs with no_new_privs: sing-box cannot gain its capabilities"
  bounding=$((16#$(sed -nE 's/^CapBnd:[[:space:]]+([0-9a-f]+)$/\1/p' <<<"$status")))
  for name in CAP_KILL CAP_SETGID CAP_SETUID CAP_SETPCAP CAP_NET_BIND_SERVICE CAP_NET_ADMIN CAP_NET_RAW; do
    bit="${cap_bit[$name]}"
    [ $(((bounding >> bit) & 1)) -eq 1 ] || fail "the helper's bounding set lacks $name"
  done
  for name in CAP_DAC_OVERRIDE CAP_SYS_MODULE CAP_SYS_PTRACE CAP_SYS_ADMIN CAP_SYS_BOOT CAP_MKNOD CAP_SETFCAP CAP_BPF; do
    bit="${cap_bit[$name]}"
    [ $(((bounding >> bit) & 1)) -eq 0 ] || fail "the helper's bounding set holds $name"
  done

  # systemd's own judgement of the unit, as this system applies it.
  local exposure
  exposure="$(C systemd-analyze security --no-pager "$unit" 2>&1 | sed -nE 's/.*Overall exposure level for [^:]+: ([0-9.]+).*/\1/p')"
  if [ -z "$exposure" ]; then
    fail "systemd-analyze security gave no exposure: $(C systemd-analyze security --no-pager "$unit" 2>&1 | tail -n 3)"
  else
    echo "figure: booted.helper_unit_exposure = $exposure"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 3.0) }' || fail "the unit's exposure is $exposure, above 3.0"
  fi
  end_case
}
