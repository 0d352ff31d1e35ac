#!/usr/bin/env bash
# Draws the preferences window with a few settings changed into docs/prefs-window.png, at twice the
# density so it stays sharp on dense screens.
#
#   scripts/screenshot-prefs-window.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build; it must be configured already. Runs offscreen in a temporary home, so it
# touches neither the desktop nor the settings of whoever runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/picture-common.sh
draw_picture "${1:-build}" agent_prefs_window_picture tests/agent/agent_prefs_window_picture docs/prefs-window.png
