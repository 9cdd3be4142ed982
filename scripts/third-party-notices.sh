#!/usr/bin/env bash
# Writes the notices for what the Kivo package ships from others: sing-box (its version, how to
# get its exact source, its licence) with every Go module built into it (read from the binary by
# `go version -m`, their licence files from the Go module cache), and the npm packages bundled
# into the interface (the interface's production dependencies, their licence files from
# ui/node_modules), and the libcurl linked into kivo-desktop. scripts/package-deb.sh installs the
# result as
# /usr/share/doc/kivo/THIRD-PARTY-NOTICES.gz.
#
#   third-party-notices.sh SING_BOX_BINARY OUT_FILE
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
singbox="${1:?usage: third-party-notices.sh SING_BOX_BINARY OUT_FILE}"
out="${2:?usage: third-party-notices.sh SING_BOX_BINARY OUT_FILE}"
fail() { echo "third-party-notices: $*" >&2; exit 1; }
command -v go >/dev/null || fail "the Go toolchain is needed to read the modules of $singbox"

# The licence files of a folder, each under a heading; fails when there is none.
licences() {
  local dir="$1" what="$2" found=0 f
  for f in "$dir"/LICEN[CS]E* "$dir"/licen[cs]e* "$dir"/COPYING* "$dir"/NOTICE*; do
    [ -f "$f" ] || continue
    found=1
    printf -- '--- %s\n\n' "$(basename "$f")"
    cat "$f"
    printf '\n'
  done
  [ "$found" = 1 ] || fail "no licence file for $what in $dir"
}

# The module cache's folder of MODULE@VERSION (fetched from the Go module proxy when missing).
module_dir() {
  (cd / && GOFLAGS=-mod=mod go mod download -json "$1@$2") | sed -nE 's/^\s*"Dir": "(.*)",?$/\1/p'
}

modules="$(go version -m "$singbox")" || fail "$singbox is not a Go program"
main="$(awk '$1 == "mod" { print $2 " " $3 }' <<<"$modules")"
read -r main_path main_version <<<"$main"
[ "$main_path" = github.com/sagernet/sing-box ] || fail "$singbox is not sing-box ($main_path)"
# Built from a copy of the release's module (to apply Kivo's fixes), it says "(devel)": the
# release is the one the fetch script pins.
if [ "$main_version" = "(devel)" ]; then
  main_version="$(sed -nE 's/^VERSION="\$\{SING_BOX_VERSION:-(v[^}]+)\}"$/\1/p' "$root/scripts/fetch-sing-box.sh")"
  [ -n "$main_version" ] || fail "no pinned sing-box version in scripts/fetch-sing-box.sh"
fi
version="${main_version#v}"
tags="$(sed -nE 's/^\s*build\s+-tags=(.*)$/\1/p' <<<"$modules")"
# A replaced module counts as its replacement (the "=>" line after its "dep" line), except a
# local copy with Kivo's fix applied: its licence is the released module's.
deps="$(awk '$1 == "dep" { if (p) print p; p = $2 " " $3 } $1 == "=>" && $2 !~ /^\./ { p = $2 " " $3 } END { if (p) print p }' <<<"$modules")"
patched="$(awk '$1 == "dep" { d = $2 "@" $3 } $1 == "=>" && $2 ~ /^\./ { print d }' <<<"$modules")"
main_dir="$(module_dir "$main_path" "$main_version")"
# The libcurl the build linked in (scripts/fetch-curl.sh), with the Debian source version it
# recorded when it was built.
curl_dir="$root/app/binaries/libcurl"
if [ ! -f "$curl_dir/COPYING" ] || [ ! -f "$curl_dir/VERSION" ]; then fail "no libcurl in $curl_dir (make curl)"; fi
curl_version="$(cat "$curl_dir/VERSION")"

{
  cat <<EOF
Kivo ships the following works of others. Kivo itself is licensed under the GNU General Public
License, version 3 or later (/usr/share/common-licenses/GPL-3).

================================================================================================
sing-box $version (/usr/lib/kivo/sing-box)
================================================================================================

The program sing-box, version $version, built from its release tag v$version with the Go
toolchain: \`go build -trimpath -tags $tags ./cmd/sing-box\` in the module
github.com/sagernet/sing-box@v$version (Kivo's scripts/fetch-sing-box.sh), CGO disabled, with
-ldflags "-s -w -X github.com/sagernet/sing-box/constant.Version=$version".
EOF
  if [ -n "$patched" ]; then
    cat <<EOF

Kivo fixed faults in modules it is built with; each fix is a patch in
/usr/share/doc/kivo/sing-box-patches/ that names its module and says why, applied to that
module's release before the build (a replace directive points sing-box at the patched copy):
  ${patched//$'\n'/$'\n  '}
EOF
  fi
  cat <<EOF

Its exact source is the source tarball sing-box-$version.tar.gz of that tag:
  https://github.com/SagerNet/sing-box/archive/refs/tags/v$version.tar.gz
and, byte for byte as the build used it, the Go module github.com/sagernet/sing-box@v$version
with the modules listed below (\`go mod download github.com/sagernet/sing-box@v$version\`), and
the patches above.
For three years from the package's release the Kivo developers also give that source, and the
build script, to anyone who asks at packages@kivo.dev, at no more than the cost of sending it.

sing-box is licensed as follows:

EOF
  licences "$main_dir" "$main_path"
  cat <<EOF

================================================================================================
Go modules built into sing-box
================================================================================================
EOF
  while read -r path mod_version; do
    [ -n "$path" ] || continue
    printf '\n----- %s %s\n\n' "$path" "$mod_version"
    licences "$(module_dir "$path" "$mod_version")" "$path"
  done <<<"$deps"
  cat <<EOF

================================================================================================
npm packages bundled into the interface (in /usr/bin/kivo-desktop)
================================================================================================
EOF
  (cd "$root/ui" && npm ls --omit=dev --all --parseable) | tail -n +2 | sort -u | while read -r dir; do
    printf '\n----- %s %s\n\n' "$(node -p 'require(process.argv[1]).name' "$dir/package.json")" \
      "$(node -p 'require(process.argv[1]).version' "$dir/package.json")"
    licences "$dir" "$dir"
  done
  cat <<EOF

================================================================================================
libcurl $curl_version (in /usr/bin/kivo-desktop)
================================================================================================

libcurl, linked into kivo-desktop: Debian's source package curl $curl_version
(\`apt-get source curl=$curl_version\`), built for HTTP and HTTPS only (Kivo's
scripts/fetch-curl.sh). It is licensed as follows:

EOF
  licences "$curl_dir" libcurl
} >"$out"
