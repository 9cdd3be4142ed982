#!/usr/bin/env bash
# Builds the pinned sing-box release with the Go toolchain into app/binaries/.
# The build is cached outside the checkout, so a fresh clone on the same machine
# copies it instead of compiling again.
set -euo pipefail

VERSION="${SING_BOX_VERSION:-v1.12.25}"
TAGS="with_gvisor,with_clash_api,with_quic,with_utls"

root="$(cd "$(dirname "$0")/.." && pwd)"
case "$(uname -m)" in
  x86_64) target="x86_64-unknown-linux-gnu" ;;
  aarch64|arm64) target="aarch64-unknown-linux-gnu" ;;
  *) echo "unsupported machine: $(uname -m)" >&2; exit 1 ;;
esac
dest="$root/app/binaries/sing-box-$target"
cache="${KIVO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kivo}/sing-box-$VERSION-${TAGS//,/-}-$target"

if [ ! -x "$cache/sing-box" ]; then
  command -v go >/dev/null || { echo "the Go toolchain is needed to build sing-box" >&2; exit 1; }
  echo "building sing-box $VERSION (tags $TAGS); this takes a few minutes once" >&2
  mkdir -p "$cache.tmp"
  CGO_ENABLED=0 GOBIN="$cache.tmp" go install -trimpath -ldflags "-s -w -X github.com/sagernet/sing-box/constant.Version=${VERSION#v}" \
    -tags "$TAGS" "github.com/sagernet/sing-box/cmd/sing-box@$VERSION"
  rm -rf "$cache"
  mv "$cache.tmp" "$cache"
fi

mkdir -p "$(dirname "$dest")"
if ! cmp -s "$cache/sing-box" "$dest" 2>/dev/null; then
  install -m 0755 "$cache/sing-box" "$dest"
fi
"$dest" version | head -n 1 >&2
