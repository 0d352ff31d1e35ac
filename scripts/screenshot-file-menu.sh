#!/usr/bin/env bash
# Draws the downloads window with its File menu open into docs/file-menu.png, at twice the density so
# it stays sharp on dense screens.
#
#   scripts/screenshot-file-menu.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build; it must be configured already. Runs offscreen in a temporary home, so it
# touches neither the desktop nor the settings of whoever runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/picture-common.sh
draw_picture "${1:-build}" agent_file_menu_picture tests/agent/agent_file_menu_picture docs/file-menu.png
