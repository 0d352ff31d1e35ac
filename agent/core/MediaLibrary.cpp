#include "MediaLibrary.h"

#include "RASettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrl>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <unistd.h>

namespace {

constexpr qint64 copyChunk = 1 << 20;
// Leaves room for ".m3u" and a unique number inside the usual 255-byte limit of a file name.
constexpr qsizetype longestName = 200;

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control ||
           c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
}

// A name made fit to be one entry of a folder: no separators, no line breaks or other control
// characters, no leading dots (neither hidden nor "." or ".."), not empty.
QString folderEntryName(const QString &name, const QString &fallback)
{
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name)
        safe.append(c == QLatin1Char('/') || c == QChar(0) || isControl(c) ? QLatin1Char('_') : c);
    while (safe.startsWith(QLatin1Char('.')))
        safe.remove(0, 1);
    safe = safe.trimmed();
    if (safe.size() > longestName)
        safe.truncate(longestName);
    return safe.isEmpty() ? fallback : safe;
}

QString uniquePath(const QString &folder, const QString &name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    QString candidate = folder + QLatin1Char('/') + name;
    for (int n = 1; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = folder + QLatin1Char('/') + base + QString::number(n) + ext;
    return candidate;
}

bool isInside(const QString &path, const QString &folder)
{
    const QString parent = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    const QString library = QFileInfo(folder).canonicalFilePath();
    return !library.isEmpty() && parent == library;
}

// Copies `from` into a new file at `to`. True only when every byte was written, flushed to the disk
// and the file renamed into place with the length of the original; otherwise nothing is left at `to`.
bool copyComplete(const QString &from, const QString &to, QString *error)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(from, source.errorString());
        return false;
    }
    const qint64 length = source.size();
    QSaveFile copy(to);
    if (!copy.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(to, copy.errorString());
        return false;
    }
    qint64 copied = 0;
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(copyChunk);
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError)
            break;
        if (copy.write(chunk) != chunk.size())
            break;
        copied += chunk.size();
    }
    if (copied != length || source.error() != QFileDevice::NoError) {
        copy.cancelWriting();
        *error = QStringLiteral("copying %1 to %2 stopped after %3 of %4 bytes: %5")
                     .arg(from, to)
                     .arg(copied)
                     .arg(length)
                     .arg(source.error() != QFileDevice::NoError ? source.errorString() : copy.errorString());
        return false;
    }
    if (!copy.flush() || ::fsync(copy.handle()) != 0 || !copy.commit()) {
        *error = QStringLiteral("cannot finish %1: %2").arg(to, copy.errorString());
        return false;
    }
    const qint64 onDisk = QFileInfo(to).size();
    if (onDisk != length) {
        QFile::remove(to);
        *error = QStringLiteral("the copy %1 holds %2 bytes instead of %3").arg(to).arg(onDisk).arg(length);
        return false;
    }
    return true;
}

// One playlist line per file: a path with a line break in it travels as a file: address, whose
// escapes keep it on its line.
QString playlistLine(const QString &path)
{
    for (const QChar c : path)
        if (isControl(c))
            return QString::fromLatin1(QUrl::fromLocalFile(path).toEncoded());
    return path;
}

bool addToPlaylist(const QString &path, const QString &name, QString *error)
{
    const QString file = MediaLibrary::playlistPath(name);
    const QString folder = QFileInfo(file).path();
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("cannot create the playlist folder %1").arg(folder);
        return false;
    }
    const QString line = playlistLine(path);
    QByteArray contents;
    if (QFileInfo::exists(file)) {
        QFile existing(file);
        if (!existing.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(file, existing.errorString());
            return false;
        }
        contents = existing.readAll();
        const QList<QByteArray> lines = contents.split('\n');
        for (const QByteArray &entry : lines)
            if (QString::fromUtf8(entry).trimmed() == line)
                return true;
        if (!contents.isEmpty() && !contents.endsWith('\n'))
            contents.append('\n');
    } else {
        contents = "#EXTM3U\n";
    }
    contents.append(line.toUtf8()).append('\n');
    QSaveFile playlist(file);
    if (!playlist.open(QIODevice::WriteOnly) || playlist.write(contents) != contents.size() ||
        !playlist.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, playlist.errorString());
        return false;
    }
    return true;
}

bool writeGenre(const QString &path, const QString &genre, QString *error)
{
    TagLib::FileRef file(QFile::encodeName(path).constData());
    if (file.isNull() || !file.tag()) {
        *error = QStringLiteral("%1 has no tags that can be written").arg(path);
        return false;
    }
    file.tag()->setGenre(TagLib::String(genre.toUtf8().constData(), TagLib::String::UTF8));
    if (!file.save()) {
        *error = QStringLiteral("cannot save the tags of %1").arg(path);
        return false;
    }
    return true;
}

} // namespace

namespace MediaLibrary {

QString folder()
{
    QString path = RASettings::stringValue(QLatin1String(folderKey));
    if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    if (path.isEmpty()) {
        path = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
        // Qt answers the home folder itself when no XDG music folder is configured.
        if (path.isEmpty() || path == QDir::homePath())
            path = QDir::homePath() + QStringLiteral("/Music");
    }
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

bool keepsFilesInPlace()
{
    return RASettings::boolValue(QLatin1String(keepFilesInPlaceKey));
}

QString playlistPath(const QString &name)
{
    return folder() + QStringLiteral("/Playlists/") + folderEntryName(name, QStringLiteral("Playlist")) +
           QStringLiteral(".m3u");
}

AddResult addFile(const QString &path, const QString &playlist, const QString &genre)
{
    AddResult result;
    const QFileInfo original(path);
    if (!original.isFile()) {
        result.error = QStringLiteral("%1 is not a file").arg(path);
        return result;
    }
    const QString library = folder();
    if (keepsFilesInPlace() || isInside(path, library)) {
        result.keptPath = path;
    } else {
        if (!QDir().mkpath(library)) {
            result.error = QStringLiteral("cannot create the library folder %1").arg(library);
            return result;
        }
        const QString copy =
            uniquePath(library, folderEntryName(original.fileName(), QStringLiteral("file")));
        if (!copyComplete(path, copy, &result.error))
            return result;
        result.keptPath = copy;
    }
    result.ok = true;

    QString problem;
    if (!playlist.isEmpty() && !addToPlaylist(result.keptPath, playlist, &problem))
        qWarning().noquote() << "Media library: not added to the playlist:" << problem;
    if (!genre.isEmpty() && !writeGenre(result.keptPath, genre, &problem))
        qWarning().noquote() << "Media library: genre not set:" << problem;
    return result;
}

QStringList playlistEntries(const QString &playlistFile)
{
    QFile file(playlistFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList entries;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        entries.append(
            line.startsWith(QLatin1String("file:")) ? QUrl::fromEncoded(raw.trimmed()).toLocalFile() : line);
    }
    return entries;
}

QString genreOfFile(const QString &path)
{
    TagLib::FileRef file(QFile::encodeName(path).constData());
    if (file.isNull() || !file.tag())
        return {};
    return QString::fromStdString(file.tag()->genre().to8Bit(true));
}

} // namespace MediaLibrary
