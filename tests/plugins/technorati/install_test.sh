#!/usr/bin/env bash
# Installs the bundle alone into a temporary prefix, as `cmake --install` does, and has rivo-plugin-host
# load the installed copy: the library, its view and its favicon must all have arrived.
#   install_test.sh BUILD_DIR HOST LIBDIR
set -euo pipefail
build=$1 host=$2 libdir=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component technoratiPlugin --prefix "$prefix" >/dev/null
bundle="$prefix/$libdir/rivo/plugins/technoratiPlugin.rvplugin"
for file in technoratiPlugin.so Resources/TechnoratiSub.ui Resources/technorati_favicon.png; do
  [ -f "$bundle/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
output=$(HOME=$prefix XDG_CONFIG_HOME=$prefix XDG_RUNTIME_DIR=$prefix QT_QPA_PLATFORM=offscreen \
  "$host" "$bundle" --save option=2 username=zed)
expected='"favicon":"'$bundle'/Resources/technorati_favicon.png"'
grep -qF "$expected" <<<"$output" || { echo "no installed favicon in: $output" >&2; exit 1; }
grep -qF '"source":"https://feeds.technorati.example/faves/zed?format=rss"' <<<"$output" \
  || { echo "unexpected record: $output" >&2; exit 1; }
