#!/usr/bin/python3
"""Helps scripts/update-translations.sh with what lupdate cannot do on its own.

  translatable.py wrappers SOURCE...        print the texts passed to the sources' wrappers of
                                            QCoreApplication::translate (functions or lambdas taking
                                            `const char *` texts, such as localized("...") or
                                            sizeText(k, "%.2fGb", "%.1fMb", "%.1fKb"), also through
                                            one another and as the two sides of a `?:`) and to
                                            translate(TABLE_CONSTANT, "..."), as QT_TRANSLATE_NOOP
                                            lines lupdate reads
  translatable.py split ALL.ts FOLDER LANG  write FOLDER/TABLE_LANG.ts, one per strings table (context)
                                            of ALL.ts; for LANG en, a new text is its own translation

The code names its strings table once per file, in a constant or inside a small wrapper, so lupdate
sees neither the table nor the text at the call.
"""
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

LITERAL = r'"(?:[^"\\\n]|\\.)*"'
LITERALS = r'\s*(?:' + LITERAL + r'\s*)+'
# One text, or the two texts of a choice (`count == 1 ? "a day" : "%d days"`).
TEXT_ARGUMENT = re.compile(r'(?:[^?"]*\?)?(' + LITERALS + r')(?::(' + LITERALS + r'))?$', re.S)


def literal_text(literals):
    return ''.join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))


def blanked(text):
    """The text with comments and the insides of character literals blanked, so that brackets and
    quotes in them mislead no scan; offsets stay the same."""
    def blank(match):
        return re.sub(r'[^\n]', ' ', match.group(0)) if not match.group(0).startswith('"') else match.group(0)
    return re.sub(r'//[^\n]*|/\*.*?\*/|' + LITERAL + r"|(?<![\w'])'(?:[^'\\\n]|\\.)+'", blank, text, flags=re.S)


def closing(text, start):
    """The index of the bracket closing the one at `start`, stepping over string literals."""
    pairs = {'(': ')', '{': '}', '[': ']'}
    stack = []
    index = start
    while index < len(text):
        c = text[index]
        if c == '"':
            index = re.compile(LITERAL).match(text, index).end()
            continue
        if c in pairs:
            stack.append(pairs[c])
        elif c in ')}]':
            if not stack or stack.pop() != c:
                return -1
            if not stack:
                return index
        index += 1
    return -1


def arguments(text, open_bracket):
    """The top-level arguments of the call or parameter list opening at `open_bracket`, and where it
    closes."""
    close = closing(text, open_bracket)
    if close < 0:
        return [], -1
    parts, depth, begin, index = [], 0, open_bracket + 1, open_bracket + 1
    while index < close:
        c = text[index]
        if c == '"':
            index = re.compile(LITERAL).match(text, index).end()
            continue
        if c in '({[':
            depth += 1
        elif c in ')}]':
            depth -= 1
        elif c == ',' and depth == 0:
            parts.append(text[begin:index])
            begin = index + 1
        index += 1
    parts.append(text[begin:close])
    return parts, close


def calls(text, name):
    """(arguments, start) of every call of `name` in the text."""
    for match in re.finditer(r'(?<![\w.>])' + name + r'\s*\(', text):
        found, _ = arguments(text, match.end() - 1)
        yield found, match.start()


def wrapper_definitions(text):
    """(name, parameter names, body) of the functions and lambdas taking a `const char *`: the only
    ones that can pass a text on to be translated."""
    header = re.compile(r'\b(?:QString\s+(?:\w+::)*(\w+)|(?:auto|QString)\s+(\w+)\s*=\s*\[[^\]]*\])\s*\(')
    for match in header.finditer(text):
        parameters, close = arguments(text, match.end() - 1)
        if close < 0 or not any('const char' in p for p in parameters):
            continue
        rest = re.compile(r'\s*(?:const\s*)?(?:->\s*QString\s*)?\{').match(text, close + 1)
        if not rest:
            continue
        body_end = closing(text, rest.end() - 1)
        if body_end < 0:
            continue
        names = [re.search(r'(\w+)\s*(?:=[^=].*)?$', p.strip(), re.S).group(1) if 'const char' in p else None
                 for p in parameters]
        yield match.group(1) or match.group(2), names, text[rest.end():body_end]


def table_of(argument, constants):
    argument = argument.strip()
    if re.fullmatch(r'"\w+"', argument):
        return argument[1:-1]
    return constants.get(argument)


def texts_of(argument):
    match = TEXT_ARGUMENT.match(argument.strip())
    return [literal_text(group) for group in match.groups() if group] if match else []


def wrappers(paths):
    found = []
    for path in paths:
        text = blanked(pathlib.Path(path).read_text(encoding='utf-8'))
        constants = dict(re.findall(r'const char \*const (\w+) = "(\w+)";', text))
        definitions = list(wrapper_definitions(text))
        # Wrapper name -> {parameter position: strings table}. A wrapper may hand its text to
        # translate(TABLE, ...) or to another wrapper, so this runs until nothing new is learnt.
        tables = {}
        learnt = True
        while learnt:
            learnt = False
            for name, parameters, body in definitions:
                for position, parameter in enumerate(parameters):
                    if parameter is None or position in tables.get(name, {}):
                        continue
                    uses = r'\b' + parameter + r'\b'
                    table = next((table_of(args[0], constants) for args, _ in calls(body, r'(?:\w+::)?translate')
                                  if len(args) >= 2 and re.search(uses, args[1])), None)
                    for inner, inner_tables in list(tables.items()):
                        for args, _ in calls(body, inner):
                            table = table or next((inner_tables[i] for i, arg in enumerate(args)
                                                   if i in inner_tables and re.search(uses, arg)), None)
                    if table:
                        tables.setdefault(name, {})[position] = table
                        learnt = True
        for name, positions in tables.items():
            for args, _ in calls(text, name):
                found += [(table, source) for position, table in positions.items() if position < len(args)
                          for source in texts_of(args[position])]
        for args, _ in calls(text, r'(?:\w+::)?translate'):
            table = table_of(args[0], constants) if len(args) >= 2 else None
            if table:
                found += [(table, source) for source in texts_of(args[1])]
    for table, source in dict.fromkeys(found):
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
