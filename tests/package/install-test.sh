#!/usr/bin/env bash
# The Debian package in a fresh Debian root: installed with dpkg where systemd does not run (its
# maintainer scripts must cope), its files and modes, its unit enabled for boot, the real
# kivo-desktop of the package as an ordinary user finding the package's helper, route presets and
# sing-box (it starts and stops sing-box through the helper), then removed and purged with nothing
# left behind.
#
#   install-test.sh PACKAGE.deb
#
# Runs as root. The root comes from debian-root.sh (cached); everything runs in mount, PID and
# network namespaces of the test's own: the network namespace has only loopback, so nothing the
# application tries to reach leaves it, and every process started inside ends with the test.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
user=kivouser
socket=/run/dev.kivo.desktop.helper.sock
unit=kivo-vpn-helper.service

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if [ "${1:-}" != --inside ]; then
  deb="$(realpath "${1:?usage: install-test.sh PACKAGE.deb}")"
  [ "$(id -u)" -eq 0 ] || { echo "install-test: needs root"; exit 1; }
  depends="$(dpkg-deb --field "$deb" Depends)"
  tarball="$(bash "$here/debian-root.sh" "$depends")" || { echo "FAIL: no Debian root to install into"; exit 1; }
  work="$(mktemp -d /tmp/kivo-package-test-XXXXXX)"
  # Mounts live only in the inner namespaces; never follow one should it be left.
  trap 'rm -rf --one-file-system "$work"' EXIT
  mkdir "$work/root"
  tar -C "$work/root" --zstd -xf "$tarball"
  install -m 0644 "$deb" "$work/root/tmp/kivo.deb"
  install -m 0644 "$here/probe.js" "$work/root/tmp/probe.js"
  unshare --mount --pid --net --uts --ipc --fork --propagation private --mount-proc \
    bash "$0" --inside "$work" "$deb"
  exit $?
fi

work="$2"
deb="$3"
r="$work/root"
log="$work/log"
mkdir -p "$log"

# A command inside the root, as root, with a clean environment.
in_root() { chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }

# Every path in the root but the kernel's, the scratch folders, the user's home (the user's data
# is the user's to keep), the logs, and dpkg's and apt's own records of what happened.
snapshot() {
  (cd "$r" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp -o -path ./var/tmp \
    -o -path "./home/$user" -o -path ./var/log -o -path ./var/cache \) -prune -o -print |
    grep -vE '^\./var/lib/dpkg/(status|status-old|available|available-old|lock.*|triggers/.*)$' | LC_ALL=C sort)
}

show_logs() {
  cp "$r$home/.local/share/dev.kivo.desktop/sing-box.log" "$log/sing-box.log" 2>/dev/null
  for f in "$log"/*; do
    [ -s "$f" ] || continue
    echo "--- $(basename "$f")"
    tail -n 40 "$f"
  done
}

mount -t proc proc "$r/proc"
mount --rbind /dev "$r/dev"
mount -t tmpfs -o mode=1777 tmpfs "$r/dev/shm"
mount -t sysfs -o ro sysfs "$r/sys"
# Loopback only: whatever the application tries to reach beyond it fails at once.
ip link set lo up

uid="$(in_root id -u "$user")"
gid="$(in_root id -g "$user")"
home="/home/$user"
[ -n "$uid" ] || { echo "FAIL: no user $user in the root"; exit 1; }

before="$(snapshot)"
[ ! -e "$r/run/systemd/system" ] || fail "systemd looks as if it runs in the root"

# --- install, where systemd does not run
if in_root dpkg -i /tmp/kivo.deb >"$log/dpkg-install" 2>&1; then :; else fail "dpkg -i failed"; fi
# shellcheck disable=SC2016  # dpkg-query's format
[ "$(in_root dpkg-query -W -f '${Status}' kivo 2>/dev/null)" = "install ok installed" ] ||
  fail "kivo is not installed: $(in_root dpkg-query -W -f '${Status}' kivo 2>&1)"
grep -iE "warning|error" "$log/dpkg-install" | grep -v "^Selecting" && fail "dpkg printed warnings or errors"
# The postinst gave sing-box its network capabilities and made the group that may use the
# helper; the test's user joins it (a root without logind has no seat session).
in_root getcap /usr/lib/kivo/sing-box | grep -q "cap_net_bind_service,cap_net_admin,cap_net_raw=ei" ||
  fail "sing-box lacks its file capabilities: $(in_root getcap /usr/lib/kivo/sing-box 2>&1)"
in_root usermod -a -G kivo "$user" || fail "the package made no group kivo"
# An account that runs the installed core itself gets none of its capabilities, in the group kivo
# or not. (With permitted file capabilities it would have CAP_NET_ADMIN: TUN devices, routes and
# the kill switch's mark.) sing-box waits reading its configuration from a FIFO that stays open,
# so its capability sets can be read while it runs.
mkfifo -m 0666 "$r/tmp/own-run.fifo"
exec 7<>"$r/tmp/own-run.fifo"
for account in "nobody" "$user"; do
  # chroot, env and setpriv each exec the next: the process is sing-box under the same id.
  own_gid="$(in_root id -g "$account")"
  (exec chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin setpriv --reuid="$account" --regid="$own_gid" \
    --init-groups /usr/lib/kivo/sing-box run -c /tmp/own-run.fifo >"$log/own-run-$account" 2>&1) &
  own_pid=$!
  for _ in $(seq 1 50); do
    [ "$(readlink "/proc/$own_pid/exe" 2>/dev/null)" = "$r/usr/lib/kivo/sing-box" ] && break
    sleep 0.1
  done
  [ "$(readlink "/proc/$own_pid/exe" 2>/dev/null)" = "$r/usr/lib/kivo/sing-box" ] ||
    fail "$account's own run of sing-box did not start: $(tail -n 3 "$log/own-run-$account")"
  own_caps="$(grep -E '^Cap(Prm|Eff):' "/proc/$own_pid/status" 2>/dev/null | tr -s '\t' ' ' | tr '\n' ' ')"
  [ "$own_caps" = "CapPrm: 0000000000000000 CapEff: 0000000000000000 " ] ||
    fail "$account ran the installed sing-box with capabilities: $own_caps"
  # It takes no SIGTERM while it waits for its configuration.
  kill -KILL "$own_pid" 2>/dev/null
  wait "$own_pid" 2>/dev/null
done
exec 7>&-
rm -f "$r/tmp/own-run.fifo"

# --- files, owners and modes
expected=(
  "755 usr/bin/kivo-desktop"
  "755 usr/lib/kivo/kivo-vpn-helper"
  "755 usr/lib/kivo/sing-box"
  "755 usr/lib/kivo/install-vpn-helper.sh"
  "644 usr/lib/kivo/route-preset/locales.json"
  "644 usr/lib/kivo/route-preset/rule-sets.json"
  "644 usr/lib/systemd/system/$unit"
  "644 usr/share/applications/dev.kivo.desktop.desktop"
  "644 usr/share/icons/hicolor/scalable/apps/dev.kivo.desktop.svg"
  "644 usr/share/doc/kivo/copyright"
  "644 usr/share/doc/kivo/sing-box-patches/sing-shadowsocks2-request-salt.patch"
  "644 usr/share/doc/kivo/changelog.gz"
  "644 usr/share/doc/kivo/THIRD-PARTY-NOTICES.gz"
  "644 usr/share/man/man1/kivo-desktop.1.gz"
  "644 usr/share/bash-completion/completions/kivo-desktop"
)
for size in 16 32 48 64 128 256 512; do expected+=("644 usr/share/icons/hicolor/${size}x${size}/apps/dev.kivo.desktop.png"); done
for f in "$here"/../../ui/route-preset/domain-lists/*.json; do expected+=("644 usr/lib/kivo/route-preset/domain-lists/$(basename "$f")"); done
for f in "$here"/../../ui/route-preset/rule-sets/*.srs; do expected+=("644 usr/lib/kivo/route-preset/rule-sets/$(basename "$f")"); done
for entry in "${expected[@]}"; do
  mode="${entry%% *}" path="${entry#* }"
  if [ ! -f "$r/$path" ] || [ -L "$r/$path" ]; then fail "missing file /$path"; continue; fi
  got="$(stat -c '%a %U:%G' "$r/$path")"
  [ "$got" = "$mode root:root" ] || fail "/$path is $got, expected $mode root:root"
done
# The shipped sing-box comes with its licence and where its exact source is.
singbox_version="$("$r/usr/lib/kivo/sing-box" version | sed -nE '1s/^sing-box version ([^ ]+).*/\1/p')"
notices="$(zcat "$r/usr/share/doc/kivo/THIRD-PARTY-NOTICES.gz" 2>/dev/null)"
for want in "sing-box $singbox_version (/usr/lib/kivo/sing-box)" "sing-box-$singbox_version.tar.gz" \
    "no derivative work may use the name" "----- react "; do
  grep -qF -- "$want" <<<"$notices" || fail "THIRD-PARTY-NOTICES.gz lacks \"$want\""
done
# Everything the package holds: root's, and nothing that others may write or that runs as its owner.
mapfile -t listed < <(in_root dpkg -L kivo)
[ "${#listed[@]}" -gt 40 ] || fail "dpkg -L kivo lists only ${#listed[@]} paths"
for path in "${listed[@]}"; do
  [ -e "$r$path" ] || { fail "listed but missing: $path"; continue; }
  read -r perms owner < <(stat -c '%a %U:%G' "$r$path")
  [ "$owner" = root:root ] || fail "$path belongs to $owner"
  [ $((8#$perms & 8#7022)) -eq 0 ] || fail "$path has mode $perms"
done
for bin in usr/bin/kivo-desktop usr/lib/kivo/kivo-vpn-helper usr/lib/kivo/sing-box; do
  readelf -S "$r/$bin" | grep -qE '\.symtab|\.debug_' && fail "/$bin is not stripped"
done
missing_libs="$(in_root ldd /usr/bin/kivo-desktop /usr/lib/kivo/kivo-vpn-helper 2>&1 | grep "not found")"
[ -z "$missing_libs" ] || fail "libraries the package does not depend on: $missing_libs"
version="$(in_root /usr/lib/kivo/sing-box version 2>&1 | head -n 1)"
[[ "$version" == "sing-box version "* ]] || fail "the packaged sing-box does not run: $version"
cmp -s "$r/usr/lib/kivo/route-preset/locales.json" "$here/../../ui/route-preset/locales.json" ||
  fail "the packaged locales.json is not the checkout's"
entry="$r/usr/share/applications/dev.kivo.desktop.desktop"
grep -qx "Exec=kivo-desktop" "$entry" || fail "the desktop entry does not start kivo-desktop"
grep -qx "Icon=dev.kivo.desktop" "$entry" || fail "the desktop entry does not name the packaged icon"
# The launcher's actions run the command line, so a right-click connects and disconnects.
for action in connect disconnect quit; do
  grep -qx "Exec=kivo-desktop --$action" "$entry" || fail "the desktop entry has no $action action"
done
# --help and --version need neither a display nor a session bus.
help="$(in_root env -i /usr/bin/kivo-desktop --help 2>&1)" || fail "kivo-desktop --help failed: $help"
[[ "$help" == "Usage: kivo-desktop"* ]] || fail "kivo-desktop --help printed: $help"
app_version="$(in_root env -i /usr/bin/kivo-desktop --version 2>&1)" || fail "kivo-desktop --version failed: $app_version"
[[ "$app_version" == *"build: package"* ]] || fail "kivo-desktop --version does not name the package build: $app_version"

# --- the unit: starts the packaged helper at boot; enabled by the scripts, not started here
unit_file="$r/usr/lib/systemd/system/$unit"
grep -qx "ExecStart=/usr/lib/kivo/kivo-vpn-helper" "$unit_file" || fail "the unit does not start the packaged helper"
grep -qx "WantedBy=multi-user.target" "$unit_file" || fail "the unit is not wanted at boot"
# systemd's own reading of the unit, offline (the manual page is checked by lintian instead),
# with a /run of its own: it leaves a mark there.
# shellcheck disable=SC2016  # expanded by the inner shell
verified="$(unshare --mount --propagation private bash -c 'mount -t tmpfs tmpfs "$1/run" && shift && exec "$@"' _ \
  "$r" chroot "$r" env -i PATH=/usr/bin:/bin systemd-analyze verify --man=no "/usr/lib/systemd/system/$unit" 2>&1)" ||
  fail "systemd-analyze rejects the unit: $verified"
wants="$r/etc/systemd/system/multi-user.target.wants/$unit"
case "$(readlink "$wants")" in
  "/usr/lib/systemd/system/$unit" | "/lib/systemd/system/$unit") ;;
  *) fail "the unit is not enabled for boot: $wants -> $(readlink "$wants")" ;;
esac
[ ! -e "$r$socket" ] || fail "a helper socket exists though nothing may start without systemd"
in_root pgrep -f /usr/lib/kivo/kivo-vpn-helper >/dev/null && fail "a helper was started without systemd"

# --- the packaged helper, as the unit would run it, and the packaged application as a user
# Started by chroot itself, not through a function, so that $! is the process (chroot and env exec).
chroot "$r" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin /usr/lib/kivo/kivo-vpn-helper >"$log/helper" 2>&1 &
helper=$!
for _ in $(seq 1 50); do [ -S "$r$socket" ] && break; sleep 0.1; done
[ -S "$r$socket" ] || fail "the packaged helper did not listen on $socket"
chroot "$r" env -i PATH=/usr/bin:/bin Xvfb :7 -nolisten tcp -screen 0 1024x768x24 >"$log/xvfb" 2>&1 &
xvfb=$!
for _ in $(seq 1 100); do [ -S "$r/tmp/.X11-unix/X7" ] && break; sleep 0.1; done
[ -S "$r/tmp/.X11-unix/X7" ] || fail "Xvfb did not start in the root"

# KIVO_DEV is set as a stray environment might: the package build does not heed it, so the probe
# still runs in the embedded interface (the development server it names is not there).
# shellcheck disable=SC2016  # expanded by the user's shell
chroot --userspec="$uid:$gid" --groups="$gid" "$r" env -i PATH=/usr/bin:/bin HOME="$home" USER="$user" \
  LOGNAME="$user" LC_ALL=C.UTF-8 DISPLAY=:7 XDG_RUNTIME_DIR="/tmp/run-$user" NO_AT_BRIDGE=1 \
  KIVO_DEV=1 KIVO_TEST_SCRIPT=/tmp/probe.js sh -c 'mkdir -p -m 0700 "$XDG_RUNTIME_DIR" && cd && exec kivo-desktop' \
  >"$log/kivo-desktop" 2>&1 &
app=$!
singbox_pid=
for _ in $(seq 1 600); do
  if [ -z "$singbox_pid" ]; then
    # The whole line only: the log may be read while a line is half written.
    singbox_pid="$(sed -nE 's/.*kivo-probe status-running [{]"installed":true,"pid":([0-9]+),"reachable":true[}]$/\1/p' "$log/kivo-desktop")"
    if [ -n "$singbox_pid" ]; then
      # While it runs: the package's sing-box, started by the package's helper, as the user.
      exe="$(in_root readlink "/proc/$singbox_pid/exe")"
      [ "$exe" = /usr/lib/kivo/sing-box ] || fail "the running core is $exe, not the packaged sing-box"
      owner="$(stat -c %u "/proc/$singbox_pid" 2>/dev/null)"
      [ "$owner" = "$uid" ] || fail "sing-box runs as uid $owner, not as the user ($uid)"
      parent="$(ps -o ppid= -p "$singbox_pid" | tr -d ' ')"
      [ "$parent" = "$helper" ] || fail "sing-box ($singbox_pid) is the child of $parent, not of the packaged helper ($helper)"
    fi
  fi
  grep -qE "kivo-probe (done|failed)" "$log/kivo-desktop" && break
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$app" 2>/dev/null
for _ in $(seq 1 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && { fail "kivo-desktop did not end on SIGTERM"; kill -KILL "$app"; }

# The page's console reaches standard output as "... CONSOLE LOG kivo-probe NAME VALUE".
probe() { sed -nE "s/.*kivo-probe $1 (.*)$/\1/p" "$log/kivo-desktop" | head -n 1; }
grep -q "kivo-probe failed" "$log/kivo-desktop" && fail "the probe failed: $(probe failed)"
grep -q "kivo-probe done" "$log/kivo-desktop" || fail "the probe did not finish"
# Informative: whether the probe saw the interface's own start-up end before it began.
echo "package: the interface's start-up seen before the probe: $(probe interface-started)"
[ "$(probe interface-public-api)" = true ] || fail "the embedded interface does not use the public API"
[ "$(probe interface-dev-api)" = false ] || fail "the embedded interface still names the development API"
[ "$(probe status-before)" = '{"installed":true,"pid":null,"reachable":true}' ] ||
  fail "the application does not find the packaged helper: $(probe status-before)"
rule_sets="$(probe rule-sets)"
copies="$(printf '%s' "$rule_sets" | python3 -c 'import json, sys; [print(p) for p in json.load(sys.stdin).values()]' 2>/dev/null)"
[ "$(printf '%s\n' "$copies" | grep -c .)" -eq "$(find "$r/usr/lib/kivo/route-preset/rule-sets" -name '*.srs' | wc -l)" ] ||
  fail "the rule sets were not copied from the package: $rule_sets"
while read -r copy; do
  [ -n "$copy" ] || continue
  case "$copy" in "$home/.local/share/dev.kivo.desktop/rule-sets/"*) ;; *) fail "rule-set copy outside the data folder: $copy" ;; esac
  [ -f "$r$copy" ] || fail "rule-set copy missing: $copy"
done <<<"$copies"
[ "$(probe started)" = null ] || fail "start_vpn failed: $(probe started)"
[ -n "$singbox_pid" ] || fail "no sing-box ran: $(probe status-running)"
[ "$(probe stopped)" = null ] || fail "stop_vpn failed: $(probe stopped)"
[ "$(probe status-after)" = '{"installed":true,"pid":null,"reachable":true}' ] ||
  fail "sing-box still reported after the stop: $(probe status-after)"
if [ -n "$singbox_pid" ] && kill -0 "$singbox_pid" 2>/dev/null; then fail "sing-box still runs after the stop"; fi
[ -s "$r$home/.local/share/dev.kivo.desktop/sing-box.log" ] || fail "sing-box wrote no log"

# The helper ends as systemd would end it; its socket stays behind for the removal to take.
kill -TERM "$helper" "$xvfb" 2>/dev/null
wait "$helper" "$xvfb" 2>/dev/null
[ -S "$r$socket" ] || fail "the stopped helper left no socket (the removal's clean-up goes untested)"

# --- remove: the files go, the unit is stopped and masked; purge: nothing is left
if in_root dpkg -r kivo >"$log/dpkg-remove" 2>&1; then :; else fail "dpkg -r failed"; fi
for entry in "${expected[@]}"; do
  path="${entry#* }"
  [ ! -e "$r/$path" ] || fail "left after removal: /$path"
done
[ ! -e "$r/usr/lib/kivo" ] || fail "left after removal: /usr/lib/kivo ($(find "$r/usr/lib/kivo" | head -n 3 | tr '\n' ' '))"
[ ! -e "$r$socket" ] || fail "left after removal: the helper's socket"
[ "$(readlink "$r/etc/systemd/system/$unit")" = /dev/null ] || fail "the unit is not masked after removal"
# shellcheck disable=SC2016  # dpkg-query's format
[ "$(in_root dpkg-query -W -f '${Status}' kivo 2>/dev/null)" = "deinstall ok config-files" ] ||
  fail "kivo after removal: $(in_root dpkg-query -W -f '${Status}' kivo 2>&1)"

if in_root dpkg -P kivo >"$log/dpkg-purge" 2>&1; then :; else fail "dpkg -P failed"; fi
in_root dpkg-query -W kivo >/dev/null 2>&1 && fail "dpkg still knows kivo after the purge"
in_root dpkg -L kivo >/dev/null 2>&1 && fail "dpkg -L still lists files after the purge"
same_as_before() {  # what
  local after
  after="$(snapshot)"
  [ "$before" = "$after" ] && return
  fail "$1 left the root different from before the installation:"
  diff <(echo "$before") <(echo "$after") | grep -E '^[<>]' | head -n 20
}
same_as_before "the purge"

# --- the same scripts where systemd runs: a stand-in systemctl (first on PATH) records what the
# scripts ask of the running manager and answers as systemd would for an inactive unit; what
# works offline (the "preset" that enables the unit) goes to the root's real systemctl.
# Install, upgrade in place, remove and purge.
mkdir -p "$r/tmp/systemd-stub" "$r/run/systemd/system"
cat >"$r/tmp/systemd-stub/systemctl" <<'EOF_STUB'
#!/bin/sh
echo "$*" >>/tmp/systemctl.log
case " $* " in
  *" --root="*) exec /usr/bin/systemctl "$@" ;;
  *" is-enabled "*)
    if [ -L /etc/systemd/system/multi-user.target.wants/kivo-vpn-helper.service ]; then echo enabled; else echo disabled; exit 1; fi ;;
  *" is-active "*) exit 3 ;;
esac
exit 0
EOF_STUB
chmod 0755 "$r/tmp/systemd-stub/systemctl"
with_systemd() { chroot "$r" env -i PATH=/tmp/systemd-stub:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
systemctl_saw() {  # step, fixed text of a whole systemctl command line
  grep -qxF -- "$2" "$r/tmp/systemctl.log" 2>/dev/null || fail "$1 did not run: systemctl $2"
}
for step in "install:-i /tmp/kivo.deb" "upgrade:-i /tmp/kivo.deb" "remove:-r kivo" "purge:-P kivo"; do
  name="${step%%:*}"
  rm -f "$r/tmp/systemctl.log"
  # shellcheck disable=SC2086  # the dpkg arguments are words
  with_systemd dpkg ${step#*:} >"$log/dpkg-$name-systemd" 2>&1 || fail "dpkg ${step#*:} failed where systemd runs"
  case "$name" in
    install)
      systemctl_saw "$name" "--system daemon-reload"
      systemctl_saw "$name" "--quiet --system start kivo-vpn-helper.service" ;;
    upgrade)
      systemctl_saw "$name" "--quiet --system restart kivo-vpn-helper.service" ;;
    remove)
      systemctl_saw "$name" "stop kivo-vpn-helper.service"
      systemctl_saw "$name" "--system daemon-reload" ;;
  esac
done
rmdir "$r/run/systemd/system"
same_as_before "the purge where systemd runs"

if [ "$failures" -ne 0 ]; then
  show_logs
  exit 1
fi
echo "package: installed into a fresh Debian root without systemd, $((${#expected[@]})) files checked," \
  "unit enabled, the user's kivo-desktop used the packaged helper, presets and sing-box; removed and purged clean;" \
  "where systemd runs the scripts start, restart and stop the unit"
