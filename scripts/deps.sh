#!/usr/bin/env bash
# Installs every Debian package that building, running and testing rivo need, and only those missing.
# Silent when everything is already there. Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential pkg-config cmake ninja-build clang libclang-rt-14-dev clang-format
  # libraries
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools qt6-translations-l10n
  qt6-svg-dev qt6-qpa-plugins libgl-dev
  libssl-dev libsecret-1-dev libtag1-dev libarchive-dev libasio-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-tools gstreamer1.0-x
  # tests
  libgtest-dev libgmock-dev dbus dbus-daemon python3-dbusmock gnome-keyring libsecret-tools
  nginx-light opentracker mktorrent aria2 python3-libtorrent xvfb xauth fonts-dejavu-core
  curl procps adwaita-icon-theme
  # the UPnP/NAT-PMP gateway test: miniupnpd inside network namespaces with its own nftables ruleset
  miniupnpd-nftables nftables iproute2
  # packaging: the .deb (shlibdeps), checking desktop entries, AppStream data, man pages and the package
  dpkg-dev file lintian desktop-file-utils appstream man-db debootstrap
  # benchmarks
  time openssl
  # the README picture (scripts/screenshot-downloads-window.sh)
  x11-utils gstreamer1.0-tools
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# Packages such as nginx, opentracker and miniupnpd would start system services on install; the tests run their
# own instances on loopback, so keep the package scripts from starting anything while we install.
policy=/usr/sbin/policy-rc.d
added_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  added_policy=1
fi
trap '[ -n "$added_policy" ] && $SUDO rm -f "$policy"' EXIT
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
