#include "ArchiveExpansion.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace ArchiveExpansion {

namespace {

const QString bundleName = QStringLiteral("rivo.app");

// The texts end up in the failure sheet's details, in the updater's strings table.
QString localized(const char *text)
{
    return QCoreApplication::translate("RIController", text);
}

struct ReaderState {
    QFile file;
    QByteArray buffer;
    qint64 bytesRead = 0;
    const ChunkHandler *afterChunk = nullptr;
};

la_ssize_t readChunk(struct archive *, void *data, const void **block)
{
    auto *state = static_cast<ReaderState *>(data);
    const qint64 got = state->file.read(state->buffer.data(), chunkSize);
    if (got < 0)
        return -1;
    *block = state->buffer.constData();
    state->bytesRead += got;
    if (got > 0 && *state->afterChunk)
        (*state->afterChunk)(state->bytesRead);
    return got;
}

// Seeking lets the zip reader use the central directory, the only place that keeps the Unix modes.
la_int64_t seekTo(struct archive *, void *data, la_int64_t offset, int whence)
{
    auto *state = static_cast<ReaderState *>(data);
    qint64 target = offset;
    if (whence == SEEK_CUR)
        target = state->file.pos() + offset;
    else if (whence == SEEK_END)
        target = state->file.size() + offset;
    if (target < 0 || !state->file.seek(target))
        return ARCHIVE_FATAL;
    return target;
}

struct ReadFree {
    void operator()(struct archive *a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(struct archive *a) const { archive_write_free(a); }
};

// Puts the working folder back however the expansion ends.
class WorkingFolder {
public:
    explicit WorkingFolder(const QString &folder)
    {
        m_previous = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        m_entered = m_previous >= 0 && ::chdir(QFile::encodeName(folder).constData()) == 0;
    }
    ~WorkingFolder()
    {
        if (m_previous >= 0) {
            if (m_entered && ::fchdir(m_previous) != 0) {
                // Nothing better to do than stay where we are; every later path is absolute.
            }
            ::close(m_previous);
        }
    }
    bool entered() const { return m_entered; }

private:
    int m_previous = -1;
    bool m_entered = false;
};

QStringList components(const QString &path)
{
    return path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

} // namespace

bool isInsideBundle(const QString &entryPath)
{
    if (entryPath.isEmpty() || entryPath.startsWith(QLatin1Char('/')) || entryPath.contains(QChar(0)))
        return false;
    const QStringList parts = components(entryPath);
    if (parts.isEmpty() || parts.first() != bundleName)
        return false;
    for (const QString &part : parts)
        if (part == QLatin1String(".."))
            return false;
    return true;
}

bool isLinkInsideBundle(const QString &entryPath, const QString &target)
{
    if (!isInsideBundle(entryPath) || target.isEmpty() || target.startsWith(QLatin1Char('/')))
        return false;
    QStringList resolved = components(entryPath);
    resolved.removeLast();
    for (const QString &part : components(target)) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            // Leaving the bundle even for a moment counts: the way back in might not be the same folder.
            if (resolved.size() <= 1)
                return false;
            resolved.removeLast();
            continue;
        }
        resolved.append(part);
    }
    return !resolved.isEmpty() && resolved.first() == bundleName;
}

bool expandArchive(const QString &archivePath, const QString &destinationFolder, const ChunkHandler &afterChunk,
                   QString *error, Limits limits)
{
    const QString bundlePath = QDir(QFileInfo(destinationFolder).absoluteFilePath()).filePath(bundleName);
    auto cleanUp = [&bundlePath] {
        QFileInfo info(bundlePath);
        if (info.isSymLink() || info.isFile())
            QFile::remove(bundlePath);
        else if (info.isDir())
            QDir(bundlePath).removeRecursively();
    };

    ReaderState state;
    state.file.setFileName(archivePath);
    state.afterChunk = &afterChunk;
    if (!state.file.open(QIODevice::ReadOnly))
        return fail(error, localized("Cannot open %1: %2").arg(archivePath, state.file.errorString()));
    state.buffer.resize(chunkSize);

    std::unique_ptr<struct archive, ReadFree> reader(archive_read_new());
    std::unique_ptr<struct archive, WriteFree> writer(archive_write_disk_new());
    if (!reader || !writer)
        return fail(error, localized("Out of memory"));
    archive_read_support_format_zip(reader.get());
    archive_read_set_read_callback(reader.get(), readChunk);
    archive_read_set_seek_callback(reader.get(), seekTo);
    archive_read_set_callback_data(reader.get(), &state);
    if (archive_read_open1(reader.get()) != ARCHIVE_OK)
        return fail(
            error,
            localized("Not a zip archive: %1").arg(QString::fromUtf8(archive_error_string(reader.get()))));

    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
    archive_write_disk_set_standard_lookup(writer.get());

    // Entries are written relative to the destination, so the absolute-path refusal of the writer holds.
    WorkingFolder workingFolder(destinationFolder);
    if (!workingFolder.entered())
        return fail(error, localized("Cannot enter %1").arg(destinationFolder));

    auto refuse = [&](const QString &text) {
        cleanUp();
        return fail(error, text);
    };

    qint64 expanded = 0;
    int entries = 0;
    for (;;) {
        struct archive_entry *entry = nullptr;
        const int header = archive_read_next_header(reader.get(), &entry);
        if (header == ARCHIVE_EOF)
            break;
        if (header != ARCHIVE_OK)
            return refuse(
                localized("Damaged archive: %1").arg(QString::fromUtf8(archive_error_string(reader.get()))));
        if (++entries > limits.entries)
            return refuse(localized("The archive holds more than %1 entries").arg(limits.entries));

        const char *rawPath = archive_entry_pathname(entry);
        const QString path = rawPath ? QString::fromUtf8(rawPath) : QString();
        if (!isInsideBundle(path))
            return refuse(localized("Entry outside %1: %2").arg(bundleName, path));
        const bool isBundleItself = components(path).size() == 1;
        const auto type = archive_entry_filetype(entry);
        if (const char *hardlink = archive_entry_hardlink(entry)) {
            if (isBundleItself || !isInsideBundle(QString::fromUtf8(hardlink)))
                return refuse(localized("Hard link leading out of %1: %2").arg(bundleName, path));
        } else if (type == AE_IFLNK) {
            const char *target = archive_entry_symlink(entry);
            if (isBundleItself || !target || !isLinkInsideBundle(path, QString::fromUtf8(target)))
                return refuse(localized("Symbolic link leading out of %1: %2").arg(bundleName, path));
        } else if (type == AE_IFREG) {
            if (isBundleItself)
                return refuse(QStringLiteral("%1 is not a folder").arg(bundleName));
            archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0600);
        } else if (type == AE_IFDIR) {
            archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | 0700);
        } else {
            return refuse(localized("Unsupported entry type: %1").arg(path));
        }
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > limits.expandedSize - expanded)
            return refuse(localized("The archive expands to more than %1 bytes").arg(limits.expandedSize));

        // A refused header comes back as ARCHIVE_FAILED and the writer would carry on with the next entry.
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return refuse(localized("Cannot write %1: %2")
                              .arg(path, QString::fromUtf8(archive_error_string(writer.get()))));
        for (;;) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF)
                break;
            if (read != ARCHIVE_OK)
                return refuse(localized("Damaged entry %1: %2")
                                  .arg(path, QString::fromUtf8(archive_error_string(reader.get()))));
            expanded += static_cast<qint64>(size);
            if (expanded > limits.expandedSize)
                return refuse(
                    localized("The archive expands to more than %1 bytes").arg(limits.expandedSize));
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                return refuse(localized("Cannot write %1: %2")
                                  .arg(path, QString::fromUtf8(archive_error_string(writer.get()))));
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return refuse(localized("Cannot finish %1: %2")
                              .arg(path, QString::fromUtf8(archive_error_string(writer.get()))));
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return refuse(localized("Cannot finish the expansion: %1")
                          .arg(QString::fromUtf8(archive_error_string(writer.get()))));

    struct stat status {};
    if (::lstat(QFile::encodeName(bundlePath).constData(), &status) != 0 || !S_ISDIR(status.st_mode))
        return refuse(localized("The archive holds no %1").arg(bundleName));
    return true;
}

} // namespace ArchiveExpansion
