#include "JsonFile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace JsonFile {

namespace {

bool fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

// The first free name beside `path` for a damaged copy; empty when a thousand are taken.
QString asideName(const QString &path)
{
    const QString stem = path + QStringLiteral(".unreadable-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    for (int n = 0; n < 1000; ++n) {
        const QString candidate = n == 0 ? stem : stem + QLatin1Char('-') + QString::number(n);
        const QFileInfo info(candidate);
        if (!info.exists() && !info.isSymLink())
            return candidate;
    }
    return {};
}

} // namespace

bool replaceContents(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    // Unbuffered, so every failed write is seen here: a buffered QSaveFile can report its commit as done
    // after the last flush failed on a full disk, and leave an empty file in place of the old one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return fail(error, file.errorString());
    qint64 written = 0;
    while (written < bytes.size()) {
        const qint64 n = file.write(bytes.constData() + written, bytes.size() - written);
        if (n <= 0) {
            const QString reason = file.errorString();
            file.cancelWriting();
            return fail(error, reason.isEmpty() ? QStringLiteral("the write stopped") : reason);
        }
        written += n;
    }
    // A file system may only find out at the sync that the blocks it promised are not there.
    if (::fsync(file.handle()) != 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        file.cancelWriting();
        return fail(error, reason);
    }
    if (!file.commit())
        return fail(error, file.errorString());
    return true;
}

bool write(const QString &path, const QJsonDocument &document, QString *error)
{
    return replaceContents(path, document.toJson(QJsonDocument::Indented), error);
}

ReadResult read(const QString &path, QJsonDocument *document, QString *error, QByteArray *bytes)
{
    QFile file(path);
    if (!QFileInfo::exists(path))
        return ReadResult::Missing;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return ReadResult::Unreadable;
    }
    const QByteArray contents = file.readAll();
    if (bytes)
        *bytes = contents;
    QJsonParseError parseError;
    *document = QJsonDocument::fromJson(contents, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = QStringLiteral("%1 at offset %2").arg(parseError.errorString()).arg(parseError.offset);
        return ReadResult::Unreadable;
    }
    return ReadResult::Read;
}

QString moveAside(const QString &path)
{
    const QString candidate = asideName(path);
    // QFile::rename never replaces an existing file, so a name taken meanwhile is not lost.
    if (!candidate.isEmpty() && QFile::rename(path, candidate))
        return candidate;
    return {};
}

QString copyAside(const QString &path)
{
    const QString candidate = asideName(path);
    if (!candidate.isEmpty() && QFile::copy(path, candidate))
        return candidate;
    return {};
}

} // namespace JsonFile
