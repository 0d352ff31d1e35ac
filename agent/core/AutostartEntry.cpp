#include "AutostartEntry.h"

#include "JsonFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace AutostartEntry {

QString path()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/rivoAgent.desktop");
}

bool isEnabled()
{
    QFile file(path());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    while (!file.atEnd()) {
        if (file.readLine().trimmed() == "Hidden=true")
            return false;
    }
    return true;
}

QString execValue(const QString &program)
{
    // Inside double quotes the Exec rules reserve ", `, $ and \ (escaped with a backslash); a field
    // code's % is doubled everywhere. The desktop entry's own string escaping then doubles each
    // backslash once more.
    QString quoted;
    bool needsQuotes = false;
    for (const QChar c : program) {
        if (QStringLiteral("\"`$\\").contains(c)) {
            quoted += QLatin1Char('\\');
            needsQuotes = true;
        } else if (QStringLiteral(" \t\n'><~|&;*?#()").contains(c)) {
            needsQuotes = true;
        }
        quoted += c;
        if (c == QLatin1Char('%'))
            quoted += c;
    }
    if (needsQuotes)
        quoted = QLatin1Char('"') + quoted + QLatin1Char('"');
    return quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

bool setEnabled(bool on, QString *error, const QString &program)
{
    const QString entry = path();
    if (!on) {
        if (!QFile::exists(entry) || QFile::remove(entry))
            return true;
        if (error)
            *error = QStringLiteral("cannot remove %1").arg(entry);
        return false;
    }
    const QString executable = program.isEmpty() ? QCoreApplication::applicationFilePath() : program;
    QDir().mkpath(QFileInfo(entry).path());
    const QByteArray contents = "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=rivoAgent\n"
                                "Comment=Downloads podcasts, videos and torrents handed over by the rivo feed reader\n"
                                "Exec=" +
                                execValue(executable).toUtf8() +
                                "\n"
                                "Icon=org.rivo.rivoAgent\n"
                                "Terminal=false\n"
                                "X-GNOME-Autostart-enabled=true\n";
    QString problem;
    if (JsonFile::replaceContents(entry, contents, &problem))
        return true;
    if (error)
        *error = QStringLiteral("cannot write %1: %2").arg(entry, problem);
    return false;
}

} // namespace AutostartEntry
