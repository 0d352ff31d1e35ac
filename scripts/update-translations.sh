#!/usr/bin/env bash
# Re-reads every translatable text of the programs into translations/TABLE_LANG.ts (one file per
# strings table and language) with lupdate, keeping the translations already made. A new text arrives
# unfinished in German (the translations test fails until it is translated, e.g. in Qt Linguist:
# `linguist translations/*_de.ts`) and as its own wording in English. Texts no longer in the code go.
#   scripts/update-translations.sh           update translations/
#   scripts/update-translations.sh --check   change nothing; fail, naming the tables, when translations/
#                                            is not what an update would make of it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) sed -n '2,8p' "$0" >&2; exit 2 ;;
esac
qtbin=$(qtpaths6 --query QT_HOST_BINS 2>/dev/null || echo /usr/lib/qt6/bin)
lupdate=${LUPDATE:-$qtbin/lupdate}
lconvert=${LCONVERT:-$qtbin/lconvert}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

program_folders=(agent common plugins tools updater)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files "${program_folders[@]}" | grep -E '\.(cpp|h|ui)$')
else
  mapfile -t sources < <(find "${program_folders[@]}" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.ui' \) | sort)
fi
# The texts behind the code's translate wrappers, in a form lupdate reads.
/usr/bin/python3 translations/translatable.py wrappers $(printf '%s\n' "${sources[@]}" | grep -v '\.ui$') \
  >"$work/wrapped_texts.cpp"

mkdir "$work/made"
for language in de en; do
  shopt -s nullglob
  existing=(translations/*_"$language".ts)
  shopt -u nullglob
  if [ ${#existing[@]} -gt 0 ]; then
    "$lconvert" -i "${existing[@]}" -o "$work/all_$language.ts"
  fi
  "$lupdate" -silent -locations none -no-obsolete -source-language en -target-language "$language" \
    "${sources[@]}" "$work/wrapped_texts.cpp" -ts "$work/all_$language.ts"
  /usr/bin/python3 translations/translatable.py split "$work/all_$language.ts" "$work/made" "$language" \
    2>"$work/notes_$language"
done

if $check; then
  stale=$( (cd "$work/made" && ls; cd "$root/translations" && ls -- *.ts) | sort | uniq -u
           for made in "$work"/made/*.ts; do
             cmp -s "$made" "translations/$(basename "$made")" || basename "$made"
           done)
  if [ -n "$stale" ]; then
    echo "translations/ is behind the code (run scripts/update-translations.sh, then translate):" >&2
    printf '%s\n' "$stale" | sort -u | sed 's/^/  /' >&2
    exit 1
  fi
  exit 0
fi
cat "$work"/notes_* >&2
rm -f translations/*.ts
cp "$work"/made/*.ts translations/
echo "Updated: $(ls translations/*.ts | tr '\n' ' ')"
