#include "MediaLibrary.h"

#include "JsonFile.h"
#include "RASettings.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

constexpr qint64 copyChunk = 1 << 20;
// Free space a tag write may need: a genre grows the tag by a few bytes, TagLib's padding by a few KiB.
constexpr qint64 tagRoom = 1 << 20;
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

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Writes every byte of `from` into the new file `to` and syncs it. On failure `to` is removed.
bool copyBytes(const QString &from, const QString &to, QString *error)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(from, source.errorString());
        return false;
    }
    const qint64 length = source.size();
    QFile copy(to);
    // Unbuffered, so a full disk shows at the write that hit it and not at a close nobody checks.
    if (!copy.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
        *error = QStringLiteral("cannot write %1: %2").arg(to, copy.errorString());
        return false;
    }
    qint64 copied = 0;
    QString problem;
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(copyChunk);
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError) {
            problem = source.errorString();
            break;
        }
        // Straight to the descriptor: QFile's text for a failed unbuffered write can be "Unknown error".
        qint64 done = 0;
        while (done < chunk.size()) {
            const ssize_t n = ::write(copy.handle(), chunk.constData() + done, static_cast<size_t>(chunk.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                problem = n < 0 ? systemError() : QStringLiteral("the disk took no more bytes");
                break;
            }
            done += n;
        }
        copied += done;
        if (!problem.isEmpty())
            break;
    }
    if (problem.isEmpty() && copied == length && ::fsync(copy.handle()) != 0)
        problem = systemError();
    if (!problem.isEmpty() || copied != length) {
        copy.close();
        QFile::remove(to);
        *error = QStringLiteral("copying %1 to %2 stopped after %3 of %4 bytes: %5")
                     .arg(from, to)
                     .arg(copied)
                     .arg(length)
                     .arg(problem.isEmpty() ? QStringLiteral("the file changed while it was copied") : problem);
        return false;
    }
    copy.close();
    return true;
}

bool syncFile(const QString &path)
{
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

int audioLength(const QString &path)
{
    TagLib::FileRef file(QFile::encodeName(path).constData());
    return file.isNull() || !file.audioProperties() ? -1 : file.audioProperties()->lengthInMilliseconds();
}

QString genreAt(const QString &path)
{
    TagLib::FileRef file(QFile::encodeName(path).constData());
    if (file.isNull() || !file.tag())
        return {};
    return QString::fromStdString(file.tag()->genre().to8Bit(true));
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

// Tags a copy that is not in place yet and checks it afterwards: the genre reads back, the audio is as
// long as the untagged copy's and the file did not shrink. A tag that made the file grow on a full
// disk would otherwise cost the end of the audio.
bool tagCopy(const QString &copy, const QString &genre, QString *error)
{
    const qint64 before = QFileInfo(copy).size();
    // TagLib does not report a write that failed while it moved the audio to make room for a larger
    // tag, so it gets that room before it starts.
    struct statvfs disk {};
    struct rlimit limit {};
    if (::statvfs(QFile::encodeName(QFileInfo(copy).path()).constData(), &disk) == 0 &&
        static_cast<qint64>(disk.f_bavail) * static_cast<qint64>(disk.f_frsize) < tagRoom) {
        *error = QStringLiteral("less than %1 bytes free beside %2 to write its tags safely").arg(tagRoom).arg(copy);
        return false;
    }
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<qint64>(limit.rlim_cur) < before + tagRoom) {
        *error = QStringLiteral("the file size limit leaves no room to write the tags of %1 safely").arg(copy);
        return false;
    }
    const int lengthBefore = audioLength(copy);
    if (!writeGenre(copy, genre, error))
        return false;
    if (!syncFile(copy)) {
        *error = QStringLiteral("cannot sync %1 after tagging: %2").arg(copy, systemError());
        return false;
    }
    if (genreAt(copy) != genre || audioLength(copy) != lengthBefore || QFileInfo(copy).size() < before) {
        *error = QStringLiteral("the tagged copy %1 did not check out (%2 bytes, %3 before)")
                     .arg(copy)
                     .arg(QFileInfo(copy).size())
                     .arg(before);
        return false;
    }
    return true;
}

// Copies `from` to `to` (a name that is free) by way of a hidden temporary file beside it, tagged with
// `genre` (when not empty) before it is renamed into place. True only when the file at `to` is complete
// on disk; otherwise nothing is left at `to`. A genre that cannot be written leaves an untagged copy
// and says so in `tagProblem`.
bool copyComplete(const QString &from, const QString &to, const QString &genre, QString *error,
                  QString *tagProblem)
{
    const QFileInfo target(to);
    const QString suffix = target.suffix().isEmpty() ? QString() : QLatin1Char('.') + target.suffix();
    // The media type comes from the extension, so the temporary name keeps it.
    const QString temporary = target.path() + QStringLiteral("/.") + target.completeBaseName() +
                              QStringLiteral(".incomplete") + suffix;
    QFile::remove(temporary);
    if (!copyBytes(from, temporary, error))
        return false;
    const qint64 length = QFileInfo(from).size();
    qint64 expected = length;
    if (!genre.isEmpty()) {
        if (tagCopy(temporary, genre, tagProblem)) {
            expected = QFileInfo(temporary).size();
        } else {
            // The tag may have left the temporary copy damaged: start it over, untagged.
            QFile::remove(temporary);
            if (!copyBytes(from, temporary, error))
                return false;
        }
    }
    if (!QFile::rename(temporary, to)) {
        *error = QStringLiteral("cannot rename %1 to %2").arg(temporary, to);
        QFile::remove(temporary);
        return false;
    }
    const qint64 onDisk = QFileInfo(to).size();
    if (onDisk != expected) {
        QFile::remove(to);
        *error = QStringLiteral("the copy %1 holds %2 bytes instead of %3").arg(to).arg(onDisk).arg(expected);
        return false;
    }
    syncFile(target.path());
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
    QString problem;
    if (!JsonFile::replaceContents(file, contents, &problem)) {
        *error = QStringLiteral("cannot write %1: %2").arg(file, problem);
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
        QString tagProblem;
        if (!copyComplete(path, copy, genre, &result.error, &tagProblem))
            return result;
        if (!tagProblem.isEmpty())
            qWarning().noquote() << "Media library: genre not set:" << tagProblem;
        result.keptPath = copy;
    }
    result.ok = true;

    QString problem;
    if (!playlist.isEmpty() && !addToPlaylist(result.keptPath, playlist, &problem))
        qWarning().noquote() << "Media library: not added to the playlist:" << problem;
    // A file kept in place is the user's own: its tags are written where it stands.
    if (result.keptPath == path && !genre.isEmpty() && !writeGenre(result.keptPath, genre, &problem))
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
