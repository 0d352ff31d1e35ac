#!/usr/bin/env bash
# Builds the Debian package from a release build installed under /usr: build-deb/rivo-companions_VERSION_ARCH.deb.
# Only the programs and what they install are built, not the tests.
#   scripts/build-deb.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-deb}
bash "$root/scripts/deps.sh"
# Debian's own compiler and linker flags, hardening included.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
linker_flags=$(dpkg-buildflags --get LDFLAGS)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_C_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$linker_flags" -DCMAKE_SHARED_LINKER_FLAGS="$linker_flags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$linker_flags" >/dev/null
jobs=$(nproc); [ "$jobs" -gt 6 ] && jobs=6
cmake --build "$build" -j"${RIVO_JOBS:-$jobs}" --target rivoAgent rivo-send rivo-torrent rivo-plugin-host \
  technoratiPlugin rivo_packaging_files rivo_translations \
  $(cmake --build "$build" --target help | sed -n 's/^\(rivoUpdater\):.*/\1/p')
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
