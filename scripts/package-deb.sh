#!/usr/bin/env bash
# Builds the Debian package of Kivo (`make package`) and checks it with lintian.
#
#   package-deb.sh [--no-lintian]
#
# The interface is built for release into the build folder (never into ui/dist, which development
# builds use): VITE_API_BASE_URL is set empty, so the interface talks to the service's public API;
# the other build-time settings come from ui/.env or the environment as usual. kivo-desktop and
# kivo-vpn-helper are built with Debian's hardening flags in their own build folder
# ($PACKAGE_BUILD, default build-package), installed into a staging tree with prefix /usr, and
# the package is made from that tree with dpkg-shlibdeps, dpkg-gencontrol and dpkg-deb.
# Prints the path of the .deb as its last line.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"  # dpkg-buildflags maps this folder out of the binaries
build="${PACKAGE_BUILD:-$root/build-package}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs="${JOBS:-$(nproc)}"
lint=1
for arg in "$@"; do
  case "$arg" in
    --no-lintian) lint=0 ;;
    *) echo "package-deb: unknown argument: $arg" >&2; exit 2 ;;
  esac
done

say() { echo "package-deb: $*" >&2; }
fail() { echo "package-deb: $*" >&2; exit 1; }

debian="$root/packaging/debian"
version="$(dpkg-parsechangelog -l "$debian/changelog" -S Version)"
project_version="$(sed -nE 's/^project\(kivo VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")"
[ "$version" = "$project_version" ] ||
  fail "packaging/debian/changelog is at $version but the project at $project_version: add a changelog entry"
arch="$(dpkg --print-architecture)"
case "$(uname -m)" in
  x86_64) triple=x86_64-unknown-linux-gnu ;;
  aarch64 | arm64) triple=aarch64-unknown-linux-gnu ;;
  *) fail "no sing-box build for $(uname -m)" ;;
esac
singbox="$root/app/binaries/sing-box-$triple"
[ -x "$singbox" ] || fail "sing-box not found: $singbox (fetch it: make sing-box)"
# Every date in the package is the changelog's, so two builds of one tree give the same files.
SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$debian/changelog" -S Timestamp)"
export SOURCE_DATE_EPOCH

mkdir -p "$build"
# One package build at a time in a build folder (test suites of parallel runs share it).
exec 9>"$build/.package.lock"
flock 9

# 1. The interface, built for release.
ui_dist="$build/ui-dist"
say "building the interface for release"
(cd "$root/ui" && VITE_API_BASE_URL='' npm run --silent build -- --outDir "$ui_dist" --emptyOutDir --logLevel warn) >&2
dev_api="$(sed -nE 's/^VITE_API_BASE_URL=(.+)$/\1/p' "$root/ui/.env" | tr -d '[:space:]')"
if [ -n "$dev_api" ] && grep -rqF -- "$dev_api" "$ui_dist"; then
  fail "the release interface still names the development API $dev_api"
fi

# 2. The programs, with the flags Debian builds its packages with (no debugging information:
# the binaries are stripped and no debug package is made).
flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | sed -E 's/(^| )-g( |$)/ /g'
}
cppflags="$(flags CPPFLAGS)"
say "configuring $build"
cmake -S "$root" -B "$build" -G Ninja -Wno-dev \
  -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$cppflags $(flags CFLAGS)" -DCMAKE_CXX_FLAGS="$cppflags $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" \
  -DKIVO_BUILD_SHELL=ON -DKIVO_DEVELOPMENT_BUILD=OFF -DKIVO_UI_DIST="$ui_dist" \
  -DKIVO_SINGBOX_BINARY="$singbox" >/dev/null
say "building kivo-desktop and kivo-vpn-helper"
cmake --build "$build" --target kivo-desktop kivo-vpn-helper -j "$jobs" >&2

# 3. The staging tree: what `cmake --install` lays out, and the Debian files. It sits where
# dpkg-shlibdeps and dpkg-gencontrol expect a package's tree: debian/kivo of a source tree
# holding the control file and the changelog.
src="$build/deb"
stage="$src/debian/kivo"
rm -rf "$src"
mkdir -p "$src/debian"
cp "$debian/control" "$debian/changelog" "$src/debian/"
DESTDIR="$stage" cmake --install "$build" --component kivo >/dev/null
for bin in "$stage/usr/bin/kivo-desktop" "$stage/usr/lib/kivo/kivo-vpn-helper"; do
  # As dh_strip does: symbols, the compiler's comment and the notes go, the build id stays.
  strip --remove-section=.comment --remove-section=.note --strip-unneeded "$bin"
done
doc="$stage/usr/share/doc/kivo"
install -d "$doc"
install -m 0644 "$debian/copyright" "$doc/copyright"
gzip -9n -c "$debian/changelog" >"$doc/changelog.gz"
# What the package ships from others: sing-box (its licence, how to get its exact source), the
# Go modules in it and the interface's npm packages, with their licence texts.
singbox_version="$("$singbox" version | sed -nE '1s/^sing-box version ([^ ]+).*/\1/p')"
grep -q "^Comment: sing-box $singbox_version," "$debian/copyright" ||
  fail "packaging/debian/copyright does not describe sing-box $singbox_version"
say "writing the third-party notices"
"$root/scripts/third-party-notices.sh" "$singbox" "$doc/THIRD-PARTY-NOTICES"
gzip -9n "$doc/THIRD-PARTY-NOTICES"
# The fixes the shipped sing-box was built with, as the notices and the copyright file say.
install -d "$doc/sing-box-patches"
install -m 0644 "$root"/scripts/sing-box-patches/*.patch "$doc/sing-box-patches/"
gzip -9n "$stage/usr/share/man/man1/kivo-desktop.1"
install -D -m 0644 "$debian/lintian-overrides" "$stage/usr/share/lintian/overrides/kivo"

# Modes as a package should have them, whatever the umask of the build was.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/kivo-desktop" "$stage/usr/lib/kivo/kivo-vpn-helper" "$stage/usr/lib/kivo/sing-box" \
  "$stage/usr/lib/kivo/install-vpn-helper.sh"

# 4. The control area: dependencies on the libraries of the programs, the control file, the
# maintainer scripts and the checksums.
# sing-box is a static Go program: it needs no library.
(
  cd "$src"
  mkdir -p debian/kivo/DEBIAN
  dpkg-shlibdeps -Tdebian/kivo.substvars debian/kivo/usr/bin/kivo-desktop debian/kivo/usr/lib/kivo/kivo-vpn-helper
  dpkg-gencontrol -pkivo -Pdebian/kivo -Tdebian/kivo.substvars
)
install -m 0755 "$debian/postinst" "$debian/prerm" "$debian/postrm" "$stage/DEBIAN/"
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

deb="$build/kivo_${version}_${arch}.deb"
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
say "built $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size >&2

# 5. lintian: errors fail the build; warnings and notes are shown. The desktop entry (with its
# launcher actions) must also read clean to the desktops' own validator.
if [ "$lint" = 1 ]; then
  say "desktop-file-validate"
  desktop-file-validate "$stage/usr/share/applications/dev.kivo.desktop.desktop" >&2 ||
    fail "the desktop entry does not validate"
  say "lintian"
  lintian --display-info --fail-on error "$deb" >&2 ||
    fail "lintian found errors in $deb"
fi
echo "$deb"
