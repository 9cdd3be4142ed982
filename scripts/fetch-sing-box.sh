#!/usr/bin/env bash
# Builds the pinned sing-box release with the Go toolchain into app/binaries/, with the fixes in
# scripts/sing-box-patches/ applied to the modules they name (each patch's first line: "Module:
# PATH@VERSION"; the rest of its header says why). The build is cached outside the checkout, keyed
# by the release, the tags and the patches, so a fresh clone on the same machine copies it instead
# of compiling again.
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
patches=("$root"/scripts/sing-box-patches/*.patch)
[ -e "${patches[0]}" ] || patches=()
patch_key=""
[ ${#patches[@]} -eq 0 ] || patch_key="-p$(cat "${patches[@]}" | sha256sum | cut -c1-12)"
cache="${KIVO_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/kivo}/sing-box-$VERSION-${TAGS//,/-}-$target$patch_key"

# The module cache's folder of MODULE@VERSION (fetched from the Go module proxy when missing).
module_dir() {
  (cd / && GOFLAGS=-mod=mod go mod download -json "$1@$2") | sed -nE 's/^\s*"Dir": "(.*)",?$/\1/p'
}

if [ ! -x "$cache/sing-box" ]; then
  command -v go >/dev/null || { echo "the Go toolchain is needed to build sing-box" >&2; exit 1; }
  echo "building sing-box $VERSION (tags $TAGS, ${#patches[@]} patch(es)); this takes a few minutes once" >&2
  rm -rf "$cache.tmp"
  mkdir -p "$cache.tmp/src"
  # The release's own module, copied out of the read-only module cache; each patched module beside
  # it, put in place of the released one with a replace directive.
  main_dir="$(module_dir github.com/sagernet/sing-box "$VERSION")"
  [ -n "$main_dir" ] || { echo "cannot fetch github.com/sagernet/sing-box@$VERSION" >&2; exit 1; }
  cp -r "$main_dir" "$cache.tmp/src/sing-box"
  chmod -R u+w "$cache.tmp/src/sing-box"
  for p in "${patches[@]}"; do
    module="$(sed -nE '1s/^Module: ([^@ ]+)@([^ ]+).*/\1/p' "$p")"
    module_version="$(sed -nE '1s/^Module: ([^@ ]+)@([^ ]+).*/\2/p' "$p")"
    if [ -z "$module" ] || [ -z "$module_version" ]; then echo "$p names no module on its first line" >&2; exit 1; fi
    used="$(cd "$cache.tmp/src/sing-box" && go list -m -f '{{.Version}}' "$module")"
    [ "$used" = "$module_version" ] || { echo "$p is for $module@$module_version; sing-box $VERSION uses $used" >&2; exit 1; }
    copy="$cache.tmp/src/$(basename "$p" .patch)"
    cp -r "$(module_dir "$module" "$module_version")" "$copy"
    chmod -R u+w "$copy"
    patch -d "$copy" -p1 --quiet <"$p"
    (cd "$cache.tmp/src/sing-box" && go mod edit -replace "$module=../$(basename "$copy")")
  done
  (cd "$cache.tmp/src/sing-box" && CGO_ENABLED=0 go build -trimpath -o "$cache.tmp/sing-box" \
    -ldflags "-s -w -X github.com/sagernet/sing-box/constant.Version=${VERSION#v}" -tags "$TAGS" ./cmd/sing-box)
  rm -rf "$cache.tmp/src"
  rm -rf "$cache"
  mv "$cache.tmp" "$cache"
fi

mkdir -p "$(dirname "$dest")"
if ! cmp -s "$cache/sing-box" "$dest" 2>/dev/null; then
  install -m 0755 "$cache/sing-box" "$dest"
fi
"$dest" version | head -n 1 >&2
