# Sourced by the screenshot-*.sh scripts: builds a picture program and lets it draw one PNG into docs/,
# offscreen at twice the density, so it stays sharp on dense screens.
#
#   draw_picture BUILD_DIR TARGET PROGRAM OUTPUT [large]
#
# PROGRAM is the program's path inside BUILD_DIR; "large" gives the offscreen platform a 2560x1600 screen
# (for windows that grow around a movie). Run from the repository's top folder.
draw_picture() {
  local build=$1 target=$2 program=$3 output=$4 size=${5:-}
  cmake --build "$build" --target "$target"
  mkdir -p docs
  local platform=offscreen screen=""
  if [ "$size" = large ]; then
    screen=$(mktemp --suffix=.json)
    cat >"$screen" <<'JSON'
{ "screens": [ { "name": "picture", "x": 0, "y": 0, "width": 2560, "height": 1600,
                 "logicalDpi": 96, "logicalBaseDpi": 96 } ] }
JSON
    platform="offscreen:configfile=$screen"
  fi
  local status=0
  QT_QPA_PLATFORM="$platform" QT_SCALE_FACTOR=2 ASAN_OPTIONS=detect_leaks=0 "$build/$program" "$output" || status=$?
  [ -n "$screen" ] && rm -f "$screen"
  [ "$status" -eq 0 ] || return "$status"
  echo "wrote $output"
}
