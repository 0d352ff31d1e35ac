#!/usr/bin/env bash
# The two event libraries the engine's network loop could be built on, standalone Asio and libuv, doing
# the same four things side by side: watching many quiet sockets with one timer a second (idle CPU and
# wake-ups), tokens bouncing between 100 socket pairs (cost of one readiness event with its read and
# write), 10,000 timers re-armed every 100 ms, and a caller's thread posting work to the loop and
# waiting for its answer. Prints, per trial and library, wall and CPU seconds, context switches and
# the rate.
#
# Usage: bench/event-loop.sh [SOCKETS] [RUNS]
#   SOCKETS  quiet sockets watched in the idle trial (default 1000; the descriptor limit caps it)
#   RUNS     runs of each program, alternating (default 2)
# Needs g++, libasio-dev and libuv1-dev. Builds into a temporary folder it removes on exit.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
sockets="${1:-1000}"
runs="${2:-2}"
for header in /usr/include/asio.hpp /usr/include/uv.h; do
  [ -f "$header" ] || { echo "event-loop.sh: $header is missing (apt-get install libasio-dev libuv1-dev)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/rivo-bench-loop.XXXXXX)"
trap 'rm -rf "$work"' EXIT
g++ -std=c++20 -O2 -o "$work/asio" "$here/eventloop/asio_trial.cpp" -pthread
g++ -std=c++20 -O2 -o "$work/uv" "$here/eventloop/uv_trial.cpp" -luv -pthread

ulimit -n "$(ulimit -Hn)"
for ((run = 1; run <= runs; run++)); do
  "$work/asio" "$sockets"
  "$work/uv" "$sockets"
done
