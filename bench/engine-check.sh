#!/usr/bin/env bash
# `rivo-torrent check` (a full hash check) of a 1 GiB torrent made by mktorrent, with a warm page cache,
# against the SHA-1 rate of `openssl speed -evp sha1`, the limit for a check. Both sides are measured
# the same way, in the same run: the limit on blocks of the torrent's piece size (256 KiB), one sample
# after each check so that both see the same machine load, and the best of each side counts. The check
# reads and hashes several pieces at once (one per core, at most four), so it is measured against one
# core's rate. Prints the check's throughput, its ratio to that rate (target: at least 2x on a machine
# with four or more cores) and its maximum resident size, next to the maximum resident size of checking
# a 64 MiB torrent (the memory must not grow with the torrent beyond the piece maps and one piece per
# hashing thread).
#
# Usage: bench/engine-check.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  a Release build (configured there when there is none; default: build-release)
#   RUNS       runs of the check and samples of the limit; the fastest of each counts (default: 3)
# Needs mktorrent, openssl, GNU time (/usr/bin/time) and awk. Removes its temporary folder on exit.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$repo/build-release}"
runs="${2:-3}"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j"${RIVO_BENCH_JOBS:-4}" --target rivo-torrent >/dev/null
tool="$build/tools/rivo-torrent/rivo-torrent"

work="$(mktemp -d /tmp/rivo-bench-check.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME" "$work/big" "$work/small"

# Real bytes in 256 KiB pieces (mktorrent's default); the limit is measured on blocks of that size.
piece_log=18
piece_bytes=$((1 << piece_log))
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$work/big/data.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom > "$work/small/data.bin"
mktorrent -l "$piece_log" -a http://127.0.0.1:6969/announce -o "$work/big.torrent" "$work/big/data.bin" >/dev/null
mktorrent -l "$piece_log" -a http://127.0.0.1:6969/announce -o "$work/small.torrent" "$work/small/data.bin" >/dev/null

# One check without a resume file; prints "SECONDS MAX_RSS_KIB". The seconds come from the shell's
# clock, since GNU time's hundredths are about 5% of a check that takes a fifth of a second.
check_once() {
  rm -f "$HOME"/.rivoagent/cache/resume.*
  local start="$EPOCHREALTIME" rss
  /usr/bin/time -f '%M' -o "$work/time.txt" "$tool" check "$1" "$2" > "$work/check.out"
  local end="$EPOCHREALTIME"
  grep -q '^have: \([0-9]*\)/\1 pieces$' "$work/check.out" || { echo "check failed: $(cat "$work/check.out")" >&2; exit 1; }
  read -r rss < "$work/time.txt"
  awk -v a="$start" -v b="$end" -v rss="$rss" 'BEGIN { printf "%.3f %d\n", b - a, rss }'
}

# One sample of the limit: SHA-1 over blocks of one piece, in MB/s. "The 'numbers' are in 1000s of
# bytes per second processed"; the last column is the block size asked for.
sha1_once() {
  openssl speed -evp sha1 -bytes "$piece_bytes" -seconds 2 2>/dev/null |
    awk '$1 == "sha1" { sub(/k$/, "", $NF); printf "%.1f\n", $NF * 1000 / 1e6 }'
}

faster() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a > b) }'; }

cat "$work/big/data.bin" "$work/small/data.bin" > /dev/null # warm the page cache
best_rate=""
best_seconds=""
best_limit=""
rss_big=0
for _ in $(seq "$runs"); do
  read -r seconds rss < <(check_once "$work/big.torrent" "$work/big")
  rate="$(awk -v s="$seconds" 'BEGIN { printf "%.1f", 1024 * 1024 * 1024 / s / 1e6 }')"
  limit="$(sha1_once)"
  echo "check 1 GiB: ${seconds} s (${rate} MB/s), max RSS ${rss} KiB; sha1 on ${piece_bytes}-byte blocks: ${limit} MB/s"
  if [ -z "$best_rate" ] || faster "$rate" "$best_rate"; then best_rate=$rate; best_seconds=$seconds; fi
  if [ -z "$best_limit" ] || faster "$limit" "$best_limit"; then best_limit=$limit; fi
  [ "$rss" -gt "$rss_big" ] && rss_big=$rss
done
read -r _ rss_small < <(check_once "$work/small.torrent" "$work/small")

awk -v cores="$(nproc)" -v rate="$best_rate" -v seconds="$best_seconds" -v limit="$best_limit" -v piece="$piece_bytes" \
    -v big="$rss_big" -v small="$rss_small" 'BEGIN {
  printf "check:   %.0f MB/s (best of the runs, %.3f s for 1 GiB)\n", rate, seconds
  printf "sha1:    %.0f MB/s (openssl speed -evp sha1 on %d-byte blocks, best of the samples)\n", limit, piece
  printf "ratio:   %.2fx one core (target: at least 2x with four or more cores; this machine has %d)\n", rate / limit, cores
  printf "max RSS: %d KiB for 1 GiB, %d KiB for 64 MiB\n", big, small
}'
