#!/usr/bin/env bash
# The Debian package as a user gets it: built from a release build (scripts/build-deb.sh), free of
# lintian errors and warnings, installed with apt into a clean Debian 12 chroot made by debootstrap, and
# rivoAgent started there headless on its own session bus, answering rivo-send and quitting when asked.
# It fetches Debian's packages and builds everything once more, so it runs only with RIVO_DEB_TEST=1.
#   deb_test.sh SOURCE_DIR BUILD_DIR
# Exit status 77 (a skip for ctest) when not asked for or when this machine cannot make a chroot.
set -euo pipefail
source_dir=$1 build=$2
skip() { echo "SKIP: $*"; exit 77; }
[ "${RIVO_DEB_TEST:-}" = 1 ] || skip "the .deb test builds a release and a Debian 12 chroot (several minutes, network); run it with RIVO_DEB_TEST=1"
[ "$(id -u)" -eq 0 ] || skip "making a chroot needs root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/deps.sh)"
mirror=${RIVO_DEB_MIRROR:-http://deb.debian.org/debian}
started=$(date +%s)
step() { echo "[$(($(date +%s) - started))s] $*"; }

step "building the package"
package=$(bash "$source_dir/scripts/build-deb.sh" "$build/deb" | tail -1)
[ -f "$package" ] || { echo "no package built" >&2; exit 1; }

step "lintian"
findings=$(lintian --tag-display-limit 0 "$package" 2>&1 | grep -E '^(E|W):' || true)
[ -z "$findings" ] || { echo "lintian: $findings" >&2; exit 1; }

chroot_dir=$(mktemp -d /tmp/rivo-deb-chroot.XXXXXX)
cleanup() {
  # Unmount before removing, and never cross into another file system.
  umount "$chroot_dir/proc" 2>/dev/null || true
  rm -rf --one-file-system "$chroot_dir"
}
trap cleanup EXIT

step "debootstrap bookworm"
debootstrap --variant=minbase bookworm "$chroot_dir" "$mirror" >"$build/deb/debootstrap.log" 2>&1 \
  || { tail -20 "$build/deb/debootstrap.log" >&2; exit 1; }
mount -t proc proc "$chroot_dir/proc"
# Nothing the packages bring may start a service.
printf '#!/bin/sh\nexit 101\n' >"$chroot_dir/usr/sbin/policy-rc.d"
chmod +x "$chroot_dir/usr/sbin/policy-rc.d"
cp "$package" "$chroot_dir/tmp/rivo.deb"

step "apt install"
# dbus-daemon only for the test's own session bus; the package itself does not need it.
chroot "$chroot_dir" env DEBIAN_FRONTEND=noninteractive sh -c \
  'apt-get update -qq && apt-get install -y -qq --no-install-recommends /tmp/rivo.deb dbus-daemon dbus-bin' \
  >"$build/deb/apt.log" 2>&1 || { tail -30 "$build/deb/apt.log" >&2; exit 1; }

step "rivoAgent, headless"
cat >"$chroot_dir/tmp/start-agent.sh" <<'SCRIPT'
set -eu
[ "$(rivoAgent --version)" = "rivoAgent $1" ] || { echo "rivoAgent --version: $(rivoAgent --version)"; exit 1; }
QT_QPA_PLATFORM=offscreen rivoAgent >/tmp/agent.log 2>&1 &
agent=$!
# Asked to quit with nothing unfinished, it ends by itself. Asked again until it does, in case the first
# request came before it listened; rivo-send says 0 only once the agent owns its bus name.
owned=no
tries=0
while kill -0 $agent 2>/dev/null; do
  tries=$((tries + 1))
  if [ $tries -gt 150 ]; then
    echo "rivoAgent did not quit when asked"; cat /tmp/agent.log; kill $agent; exit 1
  fi
  if rivo-send quit 2>/dev/null; then owned=yes; fi
  sleep 0.2
done
status=0
wait $agent || status=$?
[ $owned = yes ] || { echo "rivoAgent never owned its bus name"; cat /tmp/agent.log; exit 1; }
[ $status -eq 0 ] || { echo "rivoAgent ended with $status"; cat /tmp/agent.log; exit 1; }
SCRIPT
mkdir -p "$chroot_dir/tmp/home"
chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home XDG_RUNTIME_DIR=/tmp/home \
  timeout 120 dbus-run-session -- sh /tmp/start-agent.sh "$(dpkg-deb -f "$package" Version)"
for file in /usr/share/applications/org.rivo.rivoAgent.desktop /usr/share/metainfo/org.rivo.rivoAgent.metainfo.xml \
            /usr/share/icons/hicolor/48x48/apps/org.rivo.rivoAgent.png /usr/share/man/man1/rivo-torrent.1.gz; do
  [ -s "$chroot_dir$file" ] || { echo "not installed by the package: $file" >&2; exit 1; }
done
step "done"
