#!/usr/bin/python3
"""The texts translatable.py finds behind the code's translate wrappers, from a small source that has
every form the programs use and the traps around them.
    translatable_test.py TRANSLATABLE_PY
"""
import pathlib
import subprocess
import sys
import tempfile

SOURCE = r'''
namespace {
const char *const textTable = "TableFromConstant";

QString localized(const char *text)
{
    // A comment with a " quote and a ) bracket misleads nothing: localized("not a text")
    return QCoreApplication::translate("TableA", text);
}

QString withArgument(const char *text, const QString &argument)
{
    return localized(text).replace(QLatin1String("%@"), argument);
}

QString sizeText(double kilobytes, const char *giga, const char *mega)
{
    if (kilobytes > 1048576)
        return QString::asprintf(qPrintable(localized(giga)), kilobytes / 1048576);
    return QString::asprintf(qPrintable(localized(mega)), kilobytes / 1024);
}

QString timeLeft(int count, const char *plural, const char *singular)
{
    return QString::asprintf(qPrintable(localized(count <= 1 ? singular : plural)), count);
}
} // namespace

void Window::build(int n, const char *forwarded)
{
    const QChar quote = '"';
    setTitle(localized("Plain"));
    setText(localized("Joined "
                      "over lines"));
    setStatus(withArgument("Cannot resolve %@", host));
    setSize(sizeText(n, "%.2fGb of ", "%.1fMb of "));
    setTime(timeLeft(n, " %C %d minutes left", " %C %d minute left"));
    setChoice(localized(n == 1 ? "One item" : "Many items"));
    setEscaped(localized("Say \"hello\""));
    setShown(QCoreApplication::translate(textTable, "Through the constant"));
    const auto local = [](const char *text) { return QCoreApplication::translate("TableB", text); };
    setOther(local("From a lambda"));
    setForwarded(localized(forwarded));
    qWarning() << "A log line" << QStringLiteral("not a text either");
}
'''

EXPECTED = [
    ('TableA', 'Plain'),
    ('TableA', 'Joined over lines'),
    ('TableA', 'Cannot resolve %@'),
    ('TableA', '%.2fGb of '),
    ('TableA', '%.1fMb of '),
    ('TableA', ' %C %d minutes left'),
    ('TableA', ' %C %d minute left'),
    ('TableA', 'One item'),
    ('TableA', 'Many items'),
    ('TableA', r'Say \"hello\"'),
    ('TableFromConstant', 'Through the constant'),
    ('TableB', 'From a lambda'),
]

with tempfile.TemporaryDirectory() as folder:
    source = pathlib.Path(folder, 'Window.cpp')
    source.write_text(SOURCE, encoding='utf-8')
    output = subprocess.run([sys.executable, sys.argv[1], 'wrappers', str(source)], check=True,
                            capture_output=True, text=True).stdout
found = sorted(output.splitlines())
expected = sorted(f'QT_TRANSLATE_NOOP("{table}", "{text}");' for table, text in EXPECTED)
if found != expected:
    for line in sorted(set(expected) - set(found)):
        print(f'missed:    {line}', file=sys.stderr)
    for line in sorted(set(found) - set(expected)):
        print(f'not a text: {line}', file=sys.stderr)
    sys.exit(1)
