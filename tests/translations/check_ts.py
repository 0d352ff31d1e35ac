#!/usr/bin/python3
"""Every .ts complete: each strings table in German and English with the same texts, every text
translated (nothing unfinished, empty or obsolete), and each translation keeping the placeholders of
its text (%1 in any order; the formats filled in order, %d, %s, %@, %.1f, %C, in their order) and its
menu accelerator (&); and each TABLE named there among them.
    check_ts.py TRANSLATIONS_FOLDER [TABLE...]
"""
import collections
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

LANGUAGES = ('de', 'en')
# A printf format is tried first, so "%1" only counts as QString::arg's when no conversion follows it.
PLACEHOLDER = re.compile(r'%%|(%[-+ #0]*\d*(?:\.\d+)?(?:ll|l|h)?[diouxXeEfFgGcCsp@])|(%L?\d+)')


def placeholders(text):
    """The formats filled in order, and the arguments that may move (sorted)."""
    found = PLACEHOLDER.findall(text)
    return [f for f, _ in found if f], sorted(a for _, a in found if a)


folder = pathlib.Path(sys.argv[1])
problems = []
texts = collections.defaultdict(dict)
for path in sorted(folder.glob('*.ts')):
    table, _, language = path.stem.rpartition('_')
    if language not in LANGUAGES:
        problems.append(f'{path.name}: not a language of {LANGUAGES}')
        continue
    root = ET.parse(path).getroot()
    if root.get('language') != language:
        problems.append(f'{path.name}: says language {root.get("language")}')
    contexts = root.findall('context')
    if [c.findtext('name') for c in contexts] != [table]:
        problems.append(f'{path.name}: should hold the table {table} alone')
    sources = set()
    for message in root.iter('message'):
        source = message.findtext('source')
        translation = message.find('translation')
        sources.add(source)
        if translation.get('type') is not None:
            problems.append(f'{path.name}: "{source}" is {translation.get("type")}')
        elif not (translation.text or '').strip():
            problems.append(f'{path.name}: "{source}" has an empty translation')
        elif placeholders(source) != placeholders(translation.text):
            problems.append(f'{path.name}: "{translation.text}" does not keep the placeholders of "{source}" '
                            'in their order')
        elif ('&' in source.replace('&&', '')) != ('&' in translation.text.replace('&&', '')):
            problems.append(f'{path.name}: "{translation.text}" does not keep the accelerator of "{source}"')
    texts[table][language] = sources
for table in sys.argv[2:]:
    if table not in texts:
        problems.append(f'{table}: no translations ({table}_de.ts, {table}_en.ts)')
for table, languages in sorted(texts.items()):
    for language in LANGUAGES:
        if language not in languages:
            problems.append(f'{table}: no {language} translation')
    if len(set(map(frozenset, languages.values()))) > 1:
        problems.append(f'{table}: the languages hold different texts (run scripts/update-translations.sh)')
if not texts:
    problems.append(f'no .ts files in {folder}')
for problem in problems:
    print(problem, file=sys.stderr)
sys.exit(1 if problems else 0)
