#!/usr/bin/env bash
# Fuzzes what reads hostile bytes with libFuzzer for a bounded time: the helper protocol's readers
# (request and response), the helper's configuration check (config) and the kill switch's table
# made from what the check accepts (guard).
# Usage: scripts/fuzz.sh [SECONDS [TARGET...]]  — seconds per target (60 by default), every target
#        scripts/fuzz.sh --build                — only builds them
# Builds its own clang targets (address and undefined-behaviour sanitizers) in build-fuzz/; the
# corpus it grows stays there between runs, and the committed seeds (and the inputs of faults once
# found) are run every time. Fails on a crash, a broken invariant, a hang or a leak.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_only=0
if [ "${1:-}" = "--build" ]; then build_only=1; shift; fi
seconds="${1:-60}"
[ $# -eq 0 ] || shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request response config guard)
out="${FUZZ_BUILD:-$root/build-fuzz}"
cxx="${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}"
if [ -z "$cxx" ]; then
  echo "fuzz: no clang++ (scripts/install-deps.sh installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi
mkdir -p "$out/obj"

# shellcheck disable=SC2054  # the commas belong to the sanitizer list
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$root/protocol/include" -I"$root/core/include" -I"$root/helper/src"
       -DKIVO_HELPER_SOCKET_DEFAULT='"/var/run/dev.kivo.desktop.helper.sock"')
# shellcheck disable=SC2054
link=(-fsanitize=fuzzer,address,undefined)
headers=("$root/protocol/include" "$root/core/include" "$root/helper/src")
helper_sources=(helper/src/config_check.cpp helper/src/config_allowlist.cpp helper/src/config_facts.cpp helper/src/paths.cpp
                helper/src/resolver/tun_link.cpp helper/src/guard/guard_rules.cpp core/src/utf8.cpp)

sources_of() {
  case "$1" in
    request | response) echo "protocol/src/protocol.cpp protocol/fuzz/$1_fuzz.cpp" ;;
    config | guard) echo "${helper_sources[*]} helper/fuzz/$1_fuzz.cpp" ;;
    *) echo "fuzz: no target $1 (request, response, config, guard)" >&2; return 1 ;;
  esac
}
# Inputs up to the configuration check's cap and one byte past it (4 MB).
max_len_of() { case "$1" in config | guard) echo 4194305 ;; *) echo 70000 ;; esac; }
# One input taking longer than this counts as a hang: a configuration at the cap takes the
# sanitized configuration fuzzer about 17 s (several parses of 4 MB; the helper's own check of it
# about 0.7 s unsanitized), a protocol line milliseconds.
timeout_of() { case "$1" in config | guard) echo 40 ;; *) echo 5 ;; esac; }
dict_of() { case "$1" in config | guard) echo "$root/helper/fuzz/config.dict" ;; *) echo "$root/protocol/fuzz/protocol.dict" ;; esac; }
seeds_of() {
  case "$1" in
    config | guard) echo "$root/helper/fuzz/seeds" ;;
    *) echo "$root/protocol/fuzz/seeds/$1" ;;
  esac
}

# One object per source, made again when it or any header is newer.
object_of() {
  local src="$1" obj deps=("${headers[@]}")
  obj="$out/obj/$(echo "$src" | tr / _).o"
  [[ "$src" != helper/fuzz/* ]] || deps+=("$root/helper/fuzz/fuzz_config.h")
  if [ ! -f "$obj" ] || [ -n "$(find "$root/$src" "${deps[@]}" -newer "$obj" -print -quit)" ]; then
    echo "compiling $src" >&2
    "$cxx" "${flags[@]}" -c "$root/$src" -o "$obj"
  fi
  echo "$obj"
}

build() {
  local target="$1" bin="$out/$1_fuzz" objects=() src
  for src in $(sources_of "$target"); do objects+=("$(object_of "$src")"); done
  if [ ! -x "$bin" ] || [ -n "$(find "${objects[@]}" -newer "$bin" -print -quit)" ]; then
    echo "linking the $target fuzzer" >&2
    "$cxx" "${link[@]}" "${objects[@]}" -o "$bin"
  fi
}

for target in "${targets[@]}"; do build "$target"; done
[ "$build_only" -eq 0 ] || exit 0

# Configurations at the check's cap and one byte past it, made from a seed (too large to commit):
# each run of the configuration fuzzers takes them once first. The corpus keeps no input of more
# than 1 MB, so that what it has grown to costs a run little.
large="$out/large-configs"
if [ ! -f "$large/at-cap.json" ] || [ "$root/helper/fuzz/seeds" -nt "$large/at-cap.json" ]; then
  mkdir -p "$large"
  python3 - "$root/helper/fuzz/seeds/builder-selective-cn-local.json" "$large" <<'PY'
import json, sys
cap = 4 * 1024 * 1024
config = json.load(open(sys.argv[1]))
proxy = next(o for o in config["outbounds"] if o["type"] == "shadowsocks")
def build(n):
    extra = [dict(proxy, tag=f"p{i}", server=f"10.{i >> 16 & 255}.{i >> 8 & 255}.{i & 255}") for i in range(n)]
    return json.dumps(dict(config, outbounds=config["outbounds"] + extra), separators=(",", ":"))
n = (cap - len(build(0))) * 1000 // (len(build(1000)) - len(build(0)))
while len(text := build(n)) > cap:
    n -= 16
open(f"{sys.argv[2]}/at-cap.json", "w").write(text + " " * (cap - len(text)))
open(f"{sys.argv[2]}/past-cap.json", "w").write(text + " " * (cap + 1 - len(text)))
PY
fi

for target in "${targets[@]}"; do
  bin="$out/${target}_fuzz"
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  if [ "$target" = config ] || [ "$target" = guard ]; then
    find "$corpus" -type f -size +1024k -delete
    echo "running $target on configurations at the cap and past it" >&2
    "$bin" -timeout="$(timeout_of "$target")" -rss_limit_mb=2048 "$large"/*.json 2>"$out/$target-large.log" || {
      tail -n 40 "$out/$target-large.log" >&2
      echo "$target failed on a configuration at its cap ($large)" >&2
      exit 1
    }
  fi
  echo "fuzzing $target for ${seconds}s" >&2
  "$bin" -max_total_time="$seconds" -timeout="$(timeout_of "$target")" -rss_limit_mb=2048 -max_len="$(max_len_of "$target")" -print_final_stats=1 \
    -dict="$(dict_of "$target")" -artifact_prefix="$out/$target-" \
    "$corpus" "$(seeds_of "$target")" 2>"$out/$target.log" || {
      tail -n 40 "$out/$target.log" >&2
      echo "fuzzing $target failed; the input is in $out/$target-*" >&2
      exit 1
    }
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$out/$target.log" >&2 || true
done
echo "fuzz: no crash, hang or leak in ${seconds}s per target (${targets[*]})" >&2
