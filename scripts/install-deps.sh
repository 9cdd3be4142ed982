#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some are missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libglib2.0-dev-bin
  libcurl4-openssl-dev libnghttp2-dev libssl-dev nlohmann-json3-dev libasio-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev
  # tests and tools
  xvfb xauth dbus dbus-x11 gnome-keyring webkit2gtk-driver librsvg2-bin imagemagick openbox wmctrl x11-utils xdotool libglib2.0-bin python3 python3-gi
  # the window test's desktop sessions: X11 with a real panel and notification daemon, headless
  # Wayland with a real bar, daemon, screenshots, keyboard input and a GTK launcher
  xfce4-panel dunst sway waybar mako-notifier grim wtype gir1.2-gtk-3.0
  python3-pyatspi at-spi2-core
  clang libclang-rt-14-dev shellcheck
  iproute2 procps psmisc passwd policykit-1 curl ca-certificates
  # sing-box carries its network capabilities as file capabilities (setcap)
  libcap2-bin
  # the helper's kill switch loads its firewall table with nft
  nftables
  # a FUSE file system that never answers, for the helper's deadlines on the user's files
  python3-fusepy
  shadowsocks-libev chromium
  dpkg-dev fakeroot lintian debootstrap zstd desktop-file-utils
  # the booted-system suite: Debian with systemd as PID 1 under systemd-nspawn
  systemd-container mmdebstrap
)

# One query for all (this runs before every build).
mapfile -t installed < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF - 1) == "ok" { print $1 }')
missing=()
for p in "${packages[@]}"; do
  [[ " ${installed[*]} " == *" $p "* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
