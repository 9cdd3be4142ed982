#!/usr/bin/env bash
# Installs kivo-vpn-helper as a launchd daemon that starts at boot and is kept alive, together
# with the fetched sing-box in a root-owned place (the helper runs only a sing-box that no
# ordinary user can replace); --uninstall stops it and removes everything this script installed.
#
# Runs as root: `make install-helper` / `make uninstall-helper`, or Kivo's Settings through
# osascript's administrator prompt.
#
#   install-vpn-helper.sh [--helper FILE] [--sing-box FILE]
#   install-vpn-helper.sh --uninstall
#
# --helper    the built helper (default: build/helper/kivo-vpn-helper of this checkout)
# --sing-box  the sing-box to install (default: app/binaries/sing-box-<arch>-apple-darwin)
#
# Installed:
#   /Library/PrivilegedHelperTools/dev.kivo.desktop.helper      the helper
#   /Library/LaunchDaemons/dev.kivo.desktop.helper.plist        its launchd job
#   /Library/Application Support/dev.kivo.desktop/binaries/sing-box
#       sing-box; that folder is the resource directory of a Kivo run from a checkout, so the
#       app finds this copy before the checkout's own, and its path is one the helper allows
#   /Library/Logs/dev.kivo.desktop.helper.log                   the helper's standard error
set -euo pipefail

checkout="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
case "$(uname -m)" in
  arm64 | aarch64) arch=aarch64 ;;
  *) arch=x86_64 ;;
esac

mode=install
helper_src="$checkout/build/helper/kivo-vpn-helper"
singbox_src="$checkout/app/binaries/sing-box-$arch-apple-darwin"
while [ $# -gt 0 ]; do
  case "$1" in
    --uninstall) mode=uninstall ;;
    --helper) helper_src="${2:?--helper needs a file}"; shift ;;
    --sing-box) singbox_src="${2:?--sing-box needs a file}"; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done

label=dev.kivo.desktop.helper
helper_dst="/Library/PrivilegedHelperTools/$label"
plist="/Library/LaunchDaemons/$label.plist"
resource_dir="/Library/Application Support/dev.kivo.desktop"
singbox_dst="$resource_dir/binaries/sing-box"
log_file="/Library/Logs/$label.log"
socket=/var/run/dev.kivo.desktop.helper.sock

say() { echo "kivo-vpn-helper: $*"; }
fail() { echo "kivo-vpn-helper: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "this script must run as root (try: make install-helper)"

stop_helper() {
  launchctl bootout "system/$label" 2>/dev/null || true
}

uninstall() {
  stop_helper
  rm -f "$plist" "$helper_dst" "$singbox_dst" "$log_file"
  rmdir "$resource_dir/binaries" "$resource_dir" 2>/dev/null || true  # kept when not empty
  if [ -S "$socket" ]; then rm -f "$socket"; fi
  say "uninstalled"
}

# Copies with a rename at the end, so a running old copy is never overwritten in place.
install_file() {
  local src="$1" dst="$2" mode="$3"
  install -o root -g wheel -m "$mode" "$src" "$dst.new"
  mv -f "$dst.new" "$dst"
}

write_plist() {
  cat >"$plist.new" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>$label</string>
  <key>ProgramArguments</key>
  <array>
    <string>$helper_dst</string>
  </array>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <true/>
  <key>StandardErrorPath</key>
  <string>$log_file</string>
</dict>
</plist>
PLIST
  chown root:wheel "$plist.new"
  chmod 0644 "$plist.new"
  mv -f "$plist.new" "$plist"
}

install_all() {
  [ -f "$helper_src" ] || fail "built helper not found: $helper_src (build it: make kivo-vpn-helper)"
  [ -f "$singbox_src" ] || fail "sing-box not found: $singbox_src (fetch it: make sing-box)"
  stop_helper
  mkdir -p /Library/PrivilegedHelperTools  # a system folder: its owner and mode stay as they are
  install -d -o root -g wheel -m 0755 "$resource_dir" "$resource_dir/binaries"
  install_file "$helper_src" "$helper_dst" 0755
  install_file "$singbox_src" "$singbox_dst" 0755
  write_plist
  launchctl bootstrap system "$plist"
  launchctl enable "system/$label"
  launchctl kickstart -k "system/$label"
  say "installed $helper_dst and $singbox_dst; launchd starts the helper at boot ($plist)"
}

case "$mode" in
  install) install_all ;;
  uninstall) uninstall ;;
esac
