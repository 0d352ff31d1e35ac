#!/usr/bin/env bash
# Draws the downloads window with items in their usual states (downloading, stopped, finished, failed)
# into docs/downloads-window.png, at twice the density so it stays sharp on dense screens.
#
#   scripts/screenshot-downloads-window.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build; it must be configured already. Runs offscreen in a temporary home, so it
# touches neither the desktop nor the settings of whoever runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target agent_downloads_window_picture
mkdir -p docs
QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=2 ASAN_OPTIONS=detect_leaks=0 \
  "$build/tests/agent/agent_downloads_window_picture" docs/downloads-window.png
echo "wrote docs/downloads-window.png"
