#!/usr/bin/env bash
# Draws the downloads window while a torrent downloads (peers, rates, time left) into
# docs/torrent-window.png, at twice the density so it stays sharp on dense screens. The swarm is real and
# on loopback: opentracker and two aria2 seeders, started and ended by the picture program.
#
#   scripts/screenshot-torrent-window.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build; it must be configured already. Runs offscreen in a temporary home, so it
# touches neither the desktop nor the settings of whoever runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/picture-common.sh
draw_picture "${1:-build}" agent_torrent_window_picture tests/agent/agent_torrent_window_picture docs/torrent-window.png large
