#!/usr/bin/env bash
# Re-reads every translatable text of the programs into translations/TABLE_LANG.ts (one file per
# strings table and language) with lupdate, keeping the translations already made. A new text arrives
# unfinished in German (the translations test fails until it is translated, e.g. in Qt Linguist:
# `linguist translations/*_de.ts`) and as its own wording in English. Texts no longer in the code go.
#   scripts/update-translations.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
qtbin=$(qtpaths6 --query QT_HOST_BINS 2>/dev/null || echo /usr/lib/qt6/bin)
lupdate=${LUPDATE:-$qtbin/lupdate}
lconvert=${LCONVERT:-$qtbin/lconvert}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t sources < <(git ls-files agent common plugins tools updater | grep -E '\.(cpp|h|ui)$')
# The texts behind the code's translate wrappers, in a form lupdate reads.
/usr/bin/python3 translations/translatable.py wrappers $(printf '%s\n' "${sources[@]}" | grep -v '\.ui$') \
  >"$work/wrapped_texts.cpp"

for language in de en; do
  shopt -s nullglob
  existing=(translations/*_"$language".ts)
  shopt -u nullglob
  if [ ${#existing[@]} -gt 0 ]; then
    "$lconvert" -i "${existing[@]}" -o "$work/all_$language.ts"
  fi
  "$lupdate" -silent -locations none -no-obsolete -source-language en -target-language "$language" \
    "${sources[@]}" "$work/wrapped_texts.cpp" -ts "$work/all_$language.ts"
  rm -f "${existing[@]}"
  /usr/bin/python3 translations/translatable.py split "$work/all_$language.ts" translations "$language"
done
echo "Updated: $(ls translations/*.ts | tr '\n' ' ')"
