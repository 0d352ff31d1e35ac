#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test. The last lines are ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${RIVO_TEST_BUILD:-build-test}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
# RIVO_FUZZ is forced off: a folder once configured for fuzzing registers no tests at all.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRIVO_SANITIZE=ON -DRIVO_FUZZ=OFF \
  -DRIVO_WERROR=$werror >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
# A pattern that matches nothing (a misspelt -R) is a failure, not a green run of nothing.
exec ctest --output-on-failure --no-tests=error -j"$(nproc)" "$@"
