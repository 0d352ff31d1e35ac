#!/usr/bin/env bash
# Draws the downloads window while its player shows a movie into docs/player-window.png, at twice the
# density so it stays sharp on dense screens.
#
#   scripts/screenshot-player-window.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build; it must be configured already. Runs offscreen (on a screen large enough
# for the movie) in a temporary home, so it touches neither the desktop nor the settings of whoever runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/picture-common.sh
draw_picture "${1:-build}" agent_player_window_picture tests/agent/agent_player_window_picture docs/player-window.png large
