#!/usr/bin/env bash
# Installs what is missing, builds rivo and starts rivoAgent. Extra arguments go to rivoAgent.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The programs, the plug-in and the files `cmake --install build` needs; the tests are built by
# scripts/test.sh.
cmake --build build -j"$(nproc)" --target rivoAgent rivo-send rivo-torrent rivoUpdater rivo-plugin-host \
  technoratiPlugin rivo_packaging_files
exec build/agent/rivoAgent "$@"
