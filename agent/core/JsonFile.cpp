#include "JsonFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace JsonFile {

bool write(const QString &path, const QJsonDocument &document, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QByteArray bytes = document.toJson(QJsonDocument::Indented);
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

ReadResult read(const QString &path, QJsonDocument *document, QString *error)
{
    QFile file(path);
    if (!QFileInfo::exists(path))
        return ReadResult::Missing;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return ReadResult::Unreadable;
    }
    QJsonParseError parseError;
    *document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return ReadResult::Unreadable;
    }
    return ReadResult::Read;
}

QString moveAside(const QString &path)
{
    const QString stem = path + QStringLiteral(".unreadable-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 0; n < 1000; ++n) {
        const QString candidate = n == 0 ? stem : stem + QLatin1Char('-') + QString::number(n);
        QFileInfo info(candidate);
        if (info.exists() || info.isSymLink())
            continue;
        // QFile::rename never replaces an existing file, so a name taken meanwhile is not lost.
        if (QFile::rename(path, candidate))
            return candidate;
        return {};
    }
    return {};
}

} // namespace JsonFile
