#!/usr/bin/env bash
# Draws the updater window halfway through a download (from a slow loopback nginx) into
# docs/updater-window.png, at twice the density so it stays sharp on dense screens.
#
#   scripts/screenshot-updater-window.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build; it must be configured already. Runs offscreen in a temporary home, so it
# touches neither the desktop nor the settings of whoever runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/picture-common.sh
draw_picture "${1:-build}" updater_window_picture tests/updater/updater_window_picture docs/updater-window.png
