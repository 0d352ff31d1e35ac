#include "FileTypes.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTextStream>

namespace FileTypes {

namespace {

// The entries of one group of an XDG ini-like file. Keys may contain "/" (MIME types), which is why
// QSettings does not serve here.
QList<QPair<QString, QString>> readGroup(const QString &path, const QString &group)
{
    QList<QPair<QString, QString>> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return entries;
    QTextStream in(&file);
    bool inGroup = false;
    for (int lines = 0; !in.atEnd() && lines < 100000; ++lines) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == QLatin1Char('[') + group + QLatin1Char(']');
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inGroup || equals <= 0 || line.startsWith(QLatin1Char('#')))
            continue;
        entries.append({line.left(equals).trimmed(), line.mid(equals + 1).trimmed()});
    }
    return entries;
}

QStringList desktopIdsFor(const QString &mimeType)
{
    QStringList ids;
    auto collect = [&](const QString &path, const QString &group) {
        for (const auto &[key, value] : readGroup(path, group))
            if (key == mimeType)
                for (const QString &id : value.split(QLatin1Char(';'), Qt::SkipEmptyParts))
                    ids.append(id.trimmed());
    };
    QStringList configDirs = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    const QStringList appDirs = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    for (const QString &dir : configDirs)
        collect(dir + QStringLiteral("/mimeapps.list"), QStringLiteral("Default Applications"));
    for (const QString &dir : appDirs)
        collect(dir + QStringLiteral("/mimeapps.list"), QStringLiteral("Default Applications"));
    for (const QString &dir : appDirs)
        collect(dir + QStringLiteral("/mimeinfo.cache"), QStringLiteral("MIME Cache"));
    return ids;
}

QString nameOfDesktopEntry(const QString &id)
{
    // A desktop id "vendor-app.desktop" may live at "vendor/app.desktop" too.
    QStringList candidates{id};
    if (id.contains(QLatin1Char('-')))
        candidates.append(QString(id).replace(QLatin1Char('-'), QLatin1Char('/')));
    const QString language = QLocale().name().section(QLatin1Char('_'), 0, 0);
    for (const QString &dir : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        for (const QString &candidate : candidates) {
            const QString path = dir + QLatin1Char('/') + candidate;
            if (!QFile::exists(path))
                continue;
            QString name;
            for (const auto &[key, value] : readGroup(path, QStringLiteral("Desktop Entry"))) {
                if (key == QLatin1String("Name[") + language + QLatin1Char(']'))
                    return value;
                if (key == QLatin1String("Name") && name.isEmpty())
                    name = value;
            }
            if (!name.isEmpty())
                return name;
        }
    }
    return {};
}

} // namespace

IconNames iconNamesForFileName(const QString &fileName)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    return {type.iconName(), type.genericIconName()};
}

QString applicationNameForFile(const QString &path)
{
    const QMimeType type = QMimeDatabase().mimeTypeForFile(path);
    QStringList names{type.name()};
    names += type.parentMimeTypes();
    for (const QString &mime : std::as_const(names))
        for (const QString &id : desktopIdsFor(mime)) {
            const QString name = nameOfDesktopEntry(id);
            if (!name.isEmpty())
                return name;
        }
    return {};
}

} // namespace FileTypes
