#include "AuthenticatedMove.h"

#include "RISettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace FileManager {

namespace {

// The texts end up in the failure sheet's details, in the updater's strings table.
QString localized(const char *text)
{
    return QCoreApplication::translate("RIController", text);
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

bool exists(const QString &path, struct stat *status = nullptr)
{
    struct stat local {};
    return ::lstat(native(path).constData(), status ? status : &local) == 0;
}

bool setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

QString folderOf(const QString &path)
{
    return QFileInfo(path).absolutePath();
}

void removeItem(const QString &path)
{
    struct stat status {};
    if (!exists(path, &status))
        return;
    if (S_ISDIR(status.st_mode))
        QDir(path).removeRecursively();
    else
        QFile::remove(path);
}

// Copies a tree keeping modes and symbolic links as they are.
bool copyTree(const QString &source, const QString &destination, QString *error)
{
    struct stat status {};
    if (!exists(source, &status))
        return setError(error, localized("Cannot read %1").arg(source));
    const mode_t mode = status.st_mode & 07777;
    if (S_ISLNK(status.st_mode)) {
        char buffer[4096];
        const ssize_t length = ::readlink(native(source).constData(), buffer, sizeof buffer);
        if (length < 0 || static_cast<size_t>(length) >= sizeof buffer)
            return setError(error, localized("Cannot read the link %1").arg(source));
        if (::symlink(QByteArray(buffer, static_cast<int>(length)).constData(), native(destination).constData()) != 0)
            return setError(error, localized("Cannot create %1: %2")
                                       .arg(destination, QString::fromLocal8Bit(std::strerror(errno))));
        return true;
    }
    if (S_ISDIR(status.st_mode)) {
        if (::mkdir(native(destination).constData(), 0700) != 0)
            return setError(error, localized("Cannot create %1: %2")
                                       .arg(destination, QString::fromLocal8Bit(std::strerror(errno))));
        const QStringList names = QDir(source).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : names)
            if (!copyTree(source + QLatin1Char('/') + name, destination + QLatin1Char('/') + name, error))
                return false;
        ::chmod(native(destination).constData(), mode);
        return true;
    }
    if (!S_ISREG(status.st_mode))
        return setError(error, localized("Cannot copy the special file %1").arg(source));
    if (!QFile::copy(source, destination))
        return setError(error, localized("Cannot copy %1 to %2").arg(source, destination));
    ::chmod(native(destination).constData(), mode);
    return true;
}

} // namespace

QString asidePath(const QString &destination)
{
    const int slash = destination.lastIndexOf(QLatin1Char('/'));
    const int dot = destination.lastIndexOf(QLatin1Char('.'));
    if (dot <= slash + 1)
        return destination + QStringLiteral(".old");
    return destination.left(dot) + QStringLiteral(".old") + destination.mid(dot);
}

QByteArray replacementCommand(uid_t owner, gid_t group)
{
    return QStringLiteral("mv -f \"$DST_PATH\" \"$TMP_PATH\" && mv -f \"$SRC_PATH\" \"$DST_PATH\" && "
                          "rm -rf \"$TMP_PATH\" && chown -R %1:%2 \"$DST_PATH\"")
        .arg(static_cast<int>(owner))
        .arg(static_cast<int>(group))
        .toUtf8();
}

bool canReplace(const QString &path)
{
    return ::access(native(folderOf(path)).constData(), W_OK) == 0;
}

bool moveItem(const QString &source, const QString &destination, QString *error)
{
    if (exists(destination))
        return setError(error, QStringLiteral("%1 is in the way").arg(destination));
    if (::rename(native(source).constData(), native(destination).constData()) == 0)
        return true;
    if (errno != EXDEV)
        return setError(error, localized("Cannot move %1 to %2: %3")
                                   .arg(source, destination, QString::fromLocal8Bit(std::strerror(errno))));
    // Another file system: copy beside the destination first, so the rename into place is atomic.
    QTemporaryDir staging(folderOf(destination) + QStringLiteral("/.rivo-new-XXXXXX"));
    if (!staging.isValid())
        return setError(error, localized("Cannot write into %1").arg(folderOf(destination)));
    const QString copy = staging.filePath(QFileInfo(destination).fileName());
    if (!copyTree(source, copy, error))
        return false;
    if (::rename(native(copy).constData(), native(destination).constData()) != 0)
        return setError(error, localized("Cannot move %1 to %2: %3")
                                   .arg(copy, destination, QString::fromLocal8Bit(std::strerror(errno))));
    removeItem(source);
    return true;
}

bool replaceKeepingPrevious(const QString &source, const QString &destination, QString *error)
{
    if (!exists(source))
        return setError(error, localized("Nothing to install at %1").arg(source));
    if (!exists(destination))
        return moveItem(source, destination, error);
    QTemporaryDir aside(folderOf(destination) + QStringLiteral("/.rivo-previous-XXXXXX"));
    if (!aside.isValid())
        return setError(error, localized("Cannot write into %1").arg(folderOf(destination)));
    const QString previous = aside.filePath(QFileInfo(destination).fileName());
    if (::rename(native(destination).constData(), native(previous).constData()) != 0)
        return setError(error, localized("Cannot move %1 aside: %2")
                                   .arg(destination, QString::fromLocal8Bit(std::strerror(errno))));
    if (!moveItem(source, destination, error)) {
        // Same folder, so putting it back is a rename that does not fail for want of room.
        ::rename(native(previous).constData(), native(destination).constData());
        return false;
    }
    return true; // the QTemporaryDir takes the previous application with it
}

bool movePathWithAuthentication(const QString &source, const QString &destination)
{
    if (::access(native(destination).constData(), W_OK) == 0 && canReplace(destination)) {
        QString inTrash;
        const bool trashed = QFile::moveToTrash(destination, &inTrash);
        const bool moved = moveItem(source, destination);
        if (!moved && trashed && !exists(destination))
            ::rename(native(inTrash).constData(), native(destination).constData());
        return trashed && moved;
    }
    return _movePathWithForcedAuthentication(source, destination);
}

bool _movePathWithForcedAuthentication(const QString &source, const QString &destination)
{
    const QString aside = asidePath(destination);
    struct stat sourceStatus {};
    struct stat asideStatus {};
    struct stat destinationStatus {};
    const bool haveSource = exists(source, &sourceStatus);
    const bool haveAside = exists(aside, &asideStatus);
    const bool haveDestination = exists(destination, &destinationStatus);
    if (!haveSource || haveAside || !haveDestination)
        return false;
    const QString elevation = RISettings::stringValue(RISettings::elevationCommand);
    if (elevation.isEmpty())
        return false;
    const QByteArray command = replacementCommand(destinationStatus.st_uid, destinationStatus.st_gid);

    // pkexec clears the environment, so the paths go to the shell through env, as argument words of
    // their own that no shell ever parses.
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start(elevation, {QStringLiteral("/usr/bin/env"), QStringLiteral("SRC_PATH=") + source,
                              QStringLiteral("DST_PATH=") + destination, QStringLiteral("TMP_PATH=") + aside,
                              QStringLiteral("/bin/sh"), QStringLiteral("-c"), QString::fromUtf8(command)});
    if (!process.waitForStarted(-1))
        return false;
    if (process.state() != QProcess::NotRunning) {
        QEventLoop loop;
        QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace FileManager
