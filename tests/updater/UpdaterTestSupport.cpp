#include "UpdaterTestSupport.h"

#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QSettings>

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

namespace updatertest {

namespace {

// Cuts the central directory off, so that nothing before an entry's data tells how big it is.
bool dropCentralDirectory(const QString &path)
{
    const QByteArray zip = testsupport::readFile(path);
    const qsizetype directory = zip.indexOf("PK\x01\x02");
    return directory > 0 && testsupport::writeFile(path, zip.left(directory));
}

} // namespace

bool writeZip(const QString &path, const QList<ZipEntry> &entries)
{
    struct archive *writer = archive_write_new();
    archive_write_set_format_zip(writer);
    bool good = archive_write_open_filename(writer, QFile::encodeName(path).constData()) == ARCHIVE_OK;
    for (const ZipEntry &item : entries) {
        if (!good)
            break;
        struct archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.path.toUtf8().constData());
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (item.kind) {
        case ZipEntry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            if (!item.hideSize)
                archive_entry_set_size(entry, item.data.size());
            break;
        case ZipEntry::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ZipEntry::SymbolicLink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.target.toUtf8().constData());
            break;
        }
        archive_entry_set_perm(entry, item.kind == ZipEntry::Folder ? 0755 : item.mode);
        good = archive_write_header(writer, entry) == ARCHIVE_OK;
        if (good && item.kind == ZipEntry::File && !item.data.isEmpty())
            good = archive_write_data(writer, item.data.constData(), static_cast<size_t>(item.data.size())) ==
                   item.data.size();
        archive_entry_free(entry);
    }
    good = archive_write_close(writer) == ARCHIVE_OK && good;
    archive_write_free(writer);
    if (!good)
        return false;
    bool hidden = false;
    for (const ZipEntry &item : entries)
        hidden = hidden || item.hideSize;
    return !hidden || dropCentralDirectory(path);
}

QString fakeRivoPath()
{
    return QStringLiteral(RIVO_FAKE_RIVO_PATH);
}

QList<ZipEntry> bundleEntries(const QByteArray &version)
{
    return {
        {QStringLiteral("rivo.app/"), ZipEntry::Folder, {}, 0755, {}},
        {QStringLiteral("rivo.app/Contents/"), ZipEntry::Folder, {}, 0755, {}},
        {QStringLiteral("rivo.app/Contents/MacOS/"), ZipEntry::Folder, {}, 0755, {}},
        {QStringLiteral("rivo.app/Contents/MacOS/rivo"), ZipEntry::File, testsupport::readFile(fakeRivoPath()), 0755, {}},
        {QStringLiteral("rivo.app/Contents/version"), ZipEntry::File, version + '\n', 0644, {}},
    };
}

bool makeBundle(const QString &bundlePath, const QByteArray &version)
{
    const QString executable = bundlePath + QStringLiteral("/Contents/MacOS/rivo");
    if (!QDir().mkpath(bundlePath + QStringLiteral("/Contents/MacOS")) || !QFile::copy(fakeRivoPath(), executable))
        return false;
    ::chmod(QFile::encodeName(executable).constData(), 0755);
    return testsupport::writeFile(bundlePath + QStringLiteral("/Contents/version"), version + '\n');
}

QByteArray bundleVersion(const QString &bundlePath)
{
    return testsupport::readFile(bundlePath + QStringLiteral("/Contents/version")).split('\n').value(0);
}

QStringList treeOf(const QString &folder)
{
    QStringList paths;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext())
        paths.append(base.relativeFilePath(it.next()));
    paths.sort();
    return paths;
}

int runTool(const QString &program, const QStringList &arguments, const QByteArray &input,
            const QProcessEnvironment &environment, QByteArray *output)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000))
        return -1;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return -1;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void writeUpdaterSettings(const QList<std::pair<QString, QString>> &values)
{
    QSettings settings(QStringLiteral("rivo"), QStringLiteral("rivoUpdater"));
    settings.clear();
    for (const auto &[key, value] : values)
        settings.setValue(key, value);
    settings.sync();
}

} // namespace updatertest
