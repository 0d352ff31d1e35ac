#!/usr/bin/env bash
# Draws technoratiPlugin's view inside rivo-plugin-host, with a keyword search filled in, into
# docs/technorati-plugin.png, at twice the density so it stays sharp on dense screens.
#
#   scripts/screenshot-plugin-host.sh [BUILD_DIR]
#
# BUILD_DIR defaults to build; it must be configured already. Runs offscreen in a temporary home, so it
# touches neither the desktop nor the settings of whoever runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target rivo-plugin-host
mkdir -p docs
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
HOME=$home XDG_CONFIG_HOME=$home XDG_RUNTIME_DIR=$home QT_QPA_PLATFORM=offscreen QT_SCALE_FACTOR=2 \
  ASAN_OPTIONS=detect_leaks=0 \
  "$build/tools/rivo-plugin-host/rivo-plugin-host" "$build/plugins/technoratiPlugin.rvplugin" \
  --snapshot docs/technorati-plugin.png \
  --save option=3 "andWords=feed reader" "phrase=open source" "orWords=linux debian" notWords=spam >/dev/null
echo "wrote docs/technorati-plugin.png"
