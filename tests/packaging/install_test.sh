#!/usr/bin/env bash
# Installs the whole build into a temporary DESTDIR under /usr, as a package build does, and checks what
# a desktop and a distribution read: every file in place, the desktop entries and the AppStream file
# valid, the man pages rendering without a warning, --version on every program, and the installed
# programs finding the installed translations.
#   install_test.sh BUILD_DIR VERSION LIBDIR
set -euo pipefail
build=$1 version=$2 libdir=$3
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

DESTDIR="$root/dest" cmake --install "$build" --prefix /usr >/dev/null
usr="$root/dest/usr"

expected=(
  bin/rivoAgent bin/rivo-send bin/rivo-torrent bin/rivo-plugin-host
  "$libdir/rivo/plugins/technoratiPlugin.rvplugin/technoratiPlugin.so"
  "$libdir/rivo/plugins/technoratiPlugin.rvplugin/Resources/TechnoratiSub.ui"
  "$libdir/rivo/plugins/technoratiPlugin.rvplugin/Resources/technorati_favicon.png"
  include/rivo/RVPluginProtocol.h
  share/applications/org.rivo.rivoAgent.desktop
  share/metainfo/org.rivo.rivoAgent.metainfo.xml
  share/icons/hicolor/scalable/apps/org.rivo.rivoAgent.svg
  share/doc/rivo-companions/copyright share/doc/rivo-companions/changelog.gz
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/org.rivo.rivoAgent.png")
done
for page in rivoAgent rivo-send rivo-torrent rivo-plugin-host; do
  expected+=("share/man/man1/$page.1.gz")
done
for ts in "$(dirname "$0")"/../../translations/*.ts; do
  expected+=("share/rivo/translations/$(basename "${ts%.ts}").qm")
done
for file in "${expected[@]}"; do
  [ -s "$usr/$file" ] || fail "not installed: /usr/$file"
done
# rivoUpdater's entry comes with its program, never without it.
if [ -e "$usr/bin/rivoUpdater" ]; then
  for file in share/applications/org.rivo.rivoUpdater.desktop share/man/man1/rivoUpdater.1.gz; do
    expected+=("$file")
    [ -s "$usr/$file" ] || fail "rivoUpdater without /usr/$file"
  done
else
  for file in share/applications/org.rivo.rivoUpdater.desktop share/man/man1/rivoUpdater.1.gz; do
    [ -e "$usr/$file" ] && fail "/usr/$file installed without rivoUpdater"
  done
fi
# Nothing starts at login by itself.
[ -e "$root/dest/etc/xdg/autostart" ] && fail "something was installed into the system autostart folder"

# The PNGs are the sizes their folders say.
for size in 16 22 24 32 48 64 128 256; do
  png="$usr/share/icons/hicolor/${size}x${size}/apps/org.rivo.rivoAgent.png"
  dimensions=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$dimensions" = "${size}x${size}" ] || fail "$png is $dimensions"
done

for entry in "$usr"/share/applications/*.desktop; do
  output=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate $entry: $output"
  [ -z "$output" ] || fail "desktop-file-validate $entry: $output"
  exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
  [ -x "$usr/bin/$exec_name" ] || fail "$entry starts $exec_name, which is not installed"
done
icon=$(sed -n 's/^Icon=//p' "$usr/share/applications/org.rivo.rivoAgent.desktop")
[ -e "$usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "the desktop entry's icon $icon is not installed"

metainfo="$usr/share/metainfo/org.rivo.rivoAgent.metainfo.xml"
output=$(appstreamcli validate --no-net --strict --no-color "$metainfo" 2>&1) || fail "appstreamcli: $output"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the AppStream file names no release $version"

for page in "$usr"/share/man/man1/*.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >"$root/page.txt") \
    || fail "man -l $page failed"
  [ -z "$warnings" ] || fail "man -l $page: $warnings"
  name=$(basename "$page" .1.gz)
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS"; do
    grep -q "^$section" "$root/page.txt" || fail "$name(1) has no $section section"
  done
  if [ "$name" != rivoAgent ] && [ "$name" != rivoUpdater ]; then
    grep -q "^EXAMPLES" "$root/page.txt" || fail "$name(1) has no EXAMPLES section"
  fi
done

export HOME="$root/home" XDG_CONFIG_HOME="$root/home/.config" XDG_RUNTIME_DIR="$root/home"
mkdir -p "$HOME"
programs=(rivoAgent rivo-send rivo-torrent rivo-plugin-host)
[ -e "$usr/bin/rivoUpdater" ] && programs+=(rivoUpdater)
for program in "${programs[@]}"; do
  output=$(ASAN_OPTIONS=detect_leaks=0 "$usr/bin/$program" --version 2>&1) || fail "$program --version failed"
  [ "$output" = "$program $version" ] || fail "$program --version printed: $output"
done

# The installed host reads the installed translations: the plug-in's description in German.
output=$(LANGUAGE=de QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0 \
  "$usr/bin/rivo-plugin-host" "$usr/$libdir/rivo/plugins/technoratiPlugin.rvplugin" --save "tags=cats" 2>&1)
grep -qF 'description: Richtet Technorati-Abonnements ein und verwaltet sie.' <<<"$output" \
  || fail "the installed rivo-plugin-host did not speak German: $output"

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "installed ${#expected[@]} files, all checked"
