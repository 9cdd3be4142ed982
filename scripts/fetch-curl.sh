#!/usr/bin/env bash
# Builds the libcurl that kivo-desktop links in: the distribution's own curl source (the version of
# the installed libcurl4-openssl-dev, with the distribution's patches, fetched and checked by apt),
# configured for HTTP and HTTPS over OpenSSL alone, as a static library in app/binaries/libcurl.
# The system's libcurl also loads and starts RTMP, LDAP, SASL, SSH and a second TLS library
# (GnuTLS with p11-kit, Nettle and GMP) in every start of the program, for protocols Kivo never
# speaks: about 2 MB of its memory and a dozen libraries to load.
# The build is cached outside the checkout by version and options, so a fresh clone on the same
# machine copies it, and a distribution update of curl (a security fix) builds it again.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
dest="$root/app/binaries/libcurl"

# Only what kivo-desktop uses: HTTP/1.1 and HTTP/2 (nghttp2, which the web view loads anyway) over
# TLS (OpenSSL, as the program itself), the threaded resolver (look-ups that time out and can be
# cancelled), gzip; no IDN, PSL, NTLM or Kerberos.
options=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DENABLE_THREADED_RESOLVER=ON -DCURL_ZLIB=ON
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBRTMP=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DUSE_NGHTTP2=ON -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
  -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_NTLM=ON -DENABLE_UNIX_SOCKETS=OFF
)

version="$(dpkg-query -W -f='${source:Version}' libcurl4-openssl-dev 2>/dev/null || true)"
[ -n "$version" ] || { echo "fetch-curl: libcurl4-openssl-dev is not installed (scripts/install-deps.sh)" >&2; exit 1; }
# The compiler flags are the distribution's hardened ones (as the package builds Kivo with).
# No debugging information, and no path of this checkout (the cache is shared between clones).
cflags="$(for f in CPPFLAGS CFLAGS; do DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$f"; done |
  tr ' ' '\n' | grep -vE '^(-g|-f(file|debug)-prefix-map=.*)?$' | tr '\n' ' ')"
key="$(printf '%s\n' "${options[@]}" "$cflags" | sha256sum | cut -c1-12)"
cache="${KIVO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kivo}/libcurl-$version-$key"

if [ ! -f "$cache/lib/libcurl.a" ] || [ ! -f "$cache/VERSION" ]; then
  echo "building libcurl $version (HTTP and HTTPS only); this takes a minute once" >&2
  work="$(mktemp -d "${TMPDIR:-/tmp}/kivo-curl.XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  # The source through apt, from the machine's own Debian archives: apt checks the archive's
  # signature and every file's checksum. Its lists stay in the work folder; the machine's apt
  # set-up is not changed.
  mkdir -p "$work/sources" "$work/lists/partial" "$work/cache/archives/partial"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE 's/^deb (.*)/deb-src \1/p' "$f"
  done > "$work/sources/src.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" > "$work/sources/$(basename "$f")"
  done
  apt_opts=(-o Dir::Etc::SourceList="$work/sources/src.list" -o Dir::Etc::SourceParts="$work/sources"
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o APT::Sandbox::User="$(id -un)")
  apt-get -qq "${apt_opts[@]}" update >&2
  (cd "$work" && apt-get -qq "${apt_opts[@]}" source "curl=$version" > "$work/source.log" 2>&1) ||
    { cat "$work/source.log" >&2; exit 1; }
  src="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)"
  [ -n "$src" ] || { echo "fetch-curl: no curl source was unpacked" >&2; exit 1; }
  cmake -S "$src" -B "$work/build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_INSTALL_PREFIX="$cache.tmp" -DCMAKE_INSTALL_LIBDIR=lib "${options[@]}" > "$work/configure.log" ||
    { cat "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" > "$work/build.log" || { tail -n 50 "$work/build.log" >&2; exit 1; }
  rm -rf "$cache.tmp"
  cmake --install "$work/build" > /dev/null
  rm -rf "$cache.tmp/bin"  # curl-config, with the build's paths: CMake's files are what the build reads
  install -m 0644 "$src/COPYING" "$cache.tmp/COPYING"
  # The Debian source version it was built from: the package's notices name it.
  echo "$version" > "$cache.tmp/VERSION"
  rm -rf "$cache"
  mv "$cache.tmp" "$cache"
fi

# Copied only when it differs, so that a build with nothing changed relinks nothing.
if ! cmp -s "$cache/lib/libcurl.a" "$dest/lib/libcurl.a" 2>/dev/null || ! cmp -s "$cache/VERSION" "$dest/VERSION" 2>/dev/null; then
  rm -rf "$dest"
  mkdir -p "$(dirname "$dest")"
  cp -R "$cache" "$dest"
fi
