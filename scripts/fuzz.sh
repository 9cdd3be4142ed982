#!/usr/bin/env bash
# Fuzzes the helper protocol's readers (request and response) with libFuzzer for a bounded time.
# Usage: scripts/fuzz.sh [SECONDS]  — seconds per target, 60 by default.
# Builds its own clang targets (address and undefined-behaviour sanitizers) in build-fuzz/; the
# corpus it grows stays there between runs. Fails on a crash, a hang or a leak.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
out="${FUZZ_BUILD:-$root/build-fuzz}"
cxx="${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++)}"
mkdir -p "$out"

# shellcheck disable=SC2054  # the commas belong to the sanitizer list
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -I"$root/protocol/include" -I"$root/core/include" -DKIVO_HELPER_SOCKET_DEFAULT='"/var/run/dev.kivo.desktop.helper.sock"')

for target in request response; do
  bin="$out/${target}_fuzz"
  sources=("$root/protocol/src/protocol.cpp" "$root/protocol/fuzz/${target}_fuzz.cpp")
  if [ ! -x "$bin" ] || [ -n "$(find "${sources[@]}" "$root/protocol/include" -newer "$bin" -print -quit)" ]; then
    echo "building $target fuzzer" >&2
    "$cxx" "${flags[@]}" "${sources[@]}" -o "$bin"
  fi
  corpus="$out/corpus-$target"
  mkdir -p "$corpus"
  echo "fuzzing the $target reader for ${seconds}s" >&2
  # -timeout: one input taking longer than 5 s counts as a hang.
  "$bin" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -max_len=70000 -print_final_stats=1 \
    -dict="$root/protocol/fuzz/protocol.dict" -artifact_prefix="$out/$target-" \
    "$corpus" "$root/protocol/fuzz/seeds/$target" 2>"$out/$target.log" || {
      tail -n 40 "$out/$target.log" >&2
      echo "fuzzing the $target reader failed; the input is in $out/$target-*" >&2
      exit 1
    }
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$out/$target.log" >&2 || true
done
echo "fuzz: no crash, hang or leak in ${seconds}s per target" >&2
