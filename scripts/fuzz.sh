#!/usr/bin/env bash
# Runs one libFuzzer target for a given time under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh TARGET SECONDS [more libFuzzer options]
#
# TARGET is a name from fuzz/CMakeLists.txt (bencode, ...). Builds build-fuzz with clang when needed,
# fuzzes from the committed seeds in fuzz/corpus/TARGET plus what earlier runs found (kept out of git in
# fuzz/corpus-work/TARGET), writes crashing inputs to fuzz/corpus-work/TARGET-crashes/ and ends with
# libFuzzer's final statistics. Exit status: 0 when nothing was found, else libFuzzer's.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2

build=${RIVO_FUZZ_BUILD:-build-fuzz}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DRIVO_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target "fuzz_$target" >/dev/null

seeds=fuzz/corpus/$target
work=fuzz/corpus-work/$target
crashes=fuzz/corpus-work/$target-crashes
mkdir -p "$work" "$crashes"

options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/")
[ -f "fuzz/$target.dict" ] && options+=(-dict="fuzz/$target.dict")

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "fuzzing $target for ${seconds}s (new inputs in $work, crashes in $crashes)"
exec "$build/fuzz/fuzz_$target" "${options[@]}" "$@" "$work" "$seeds"
