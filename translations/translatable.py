#!/usr/bin/python3
"""Helps scripts/update-translations.sh with what lupdate cannot do on its own.

  translatable.py wrappers SOURCE...        print the texts passed to the sources' one-argument
                                            wrappers of QCoreApplication::translate (localized("..."))
                                            and to translate(TABLE_CONSTANT, "..."), as
                                            QT_TRANSLATE_NOOP lines lupdate reads
  translatable.py split ALL.ts FOLDER LANG  write FOLDER/TABLE_LANG.ts, one per strings table (context)
                                            of ALL.ts; for LANG en, a new text is its own translation

The code names its strings table once per file, in a constant or inside a small wrapper, so lupdate
sees neither the table nor the text at the call.
"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

LITERALS = r'((?:"(?:[^"\\]|\\.)*"\s*)+)'


def literal_text(literals):
    return ''.join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))


def wrappers(paths):
    found = []
    for path in paths:
        text = pathlib.Path(path).read_text(encoding='utf-8')
        constants = dict(re.findall(r'const char \*const (\w+) = "(\w+)";', text))
        tables = {}
        # QString NAME(const char *ARG...) { ... translate(TABLE, ARG) or OTHER_WRAPPER(ARG) ... }
        for name, argument, body in re.findall(
                r'QString (\w+)\(const char \*(\w+)[^)]*\)\s*\{(.*?)\n\}', text, re.S):
            direct = re.search(r'translate\(\s*("(\w+)"|(\w+))\s*,\s*' + argument + r'\b', body)
            if direct:
                tables[name] = direct.group(2) or constants.get(direct.group(3))
            else:
                inner = re.search(r'(\w+)\(\s*' + argument + r'\b', body)
                if inner and inner.group(1) in tables:
                    tables[name] = tables[inner.group(1)]
        calls = [(tables[name], literals) for name in tables if tables[name]
                 for literals in re.findall(r'\b' + name + r'\(\s*' + LITERALS + r'[,)]', text)]
        calls += [(constants[constant], literals) for constant, literals in re.findall(
            r'translate\(\s*(\w+)\s*,\s*' + LITERALS + r'[,)]', text) if constant in constants]
        found += [(table, literal_text(literals)) for table, literals in calls]
    for table, source in found:
        print(f'QT_TRANSLATE_NOOP("{table}", "{source}");')


def split(combined, folder, language):
    tree = ET.parse(combined)
    for context in tree.getroot().findall('context'):
        table = context.findtext('name')
        for message in context.findall('message'):
            translation = message.find('translation')
            if language == 'en' and translation.get('type') == 'unfinished':
                translation.text = message.findtext('source')
                del translation.attrib['type']
                print(f'{table}: "{translation.text}" taken as its own English wording; '
                      'check it for names of the other desktop', file=sys.stderr)
        root = ET.Element('TS', {'version': '2.1', 'language': language, 'sourcelanguage': 'en'})
        root.append(context)
        ET.indent(root)
        body = ET.tostring(root, encoding='unicode')
        pathlib.Path(folder, f'{table}_{language}.ts').write_text(
            '<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE TS>\n' + body + '\n', encoding='utf-8')


if __name__ == '__main__':
    if len(sys.argv) >= 2 and sys.argv[1] == 'wrappers':
        wrappers(sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == 'split':
        split(*sys.argv[2:])
    else:
        sys.exit(__doc__)
