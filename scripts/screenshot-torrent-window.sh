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
build=${1:-build}
cmake --build "$build" --target agent_torrent_window_picture
mkdir -p docs
screen=$(mktemp --suffix=.json)
trap 'rm -f "$screen"' EXIT
cat >"$screen" <<'JSON'
{ "screens": [ { "name": "picture", "x": 0, "y": 0, "width": 2560, "height": 1600,
                 "logicalDpi": 96, "logicalBaseDpi": 96 } ] }
JSON
QT_QPA_PLATFORM="offscreen:configfile=$screen" QT_SCALE_FACTOR=2 ASAN_OPTIONS=detect_leaks=0 \
  "$build/tests/agent/agent_torrent_window_picture" docs/torrent-window.png
echo "wrote docs/torrent-window.png"
