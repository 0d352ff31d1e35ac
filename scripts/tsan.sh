#!/usr/bin/env bash
# Builds the engine, its tools and its tests with ThreadSanitizer (in build-tsan, or RIVO_TSAN_BUILD)
# and runs the engine's tests, among them the session tests (two sessions side by side, many torrents
# started, stopped, stat'ed and closed at random). Any report of
# a race fails the run. Extra arguments go to ctest (e.g. -R engine_torrent).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${RIVO_TSAN_BUILD:-build-tsan}
jobs=${RIVO_TSAN_JOBS:-6}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRIVO_SANITIZE=OFF -DRIVO_FUZZ=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1 -g" -DCMAKE_C_FLAGS="-fsanitize=thread -O1 -g" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
# Only what the engine's tests run: every engine test program, the command-line tool, the NAT driver.
targets=$(sed -n 's/^rivo_engine_test(\([a-z_]*\))$/engine_\1_test/p' tests/engine/CMakeLists.txt)
cmake --build "$build" -j"$jobs" --target $targets engine_swarm_test engine_swarm_link_check nat_gateway_driver rivo-torrent
cd "$build"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
exec ctest --output-on-failure --no-tests=error -j"$jobs" -R '^engine_' "$@"
