#include "common/Folders.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

namespace rivo {

namespace {

const char *const textTable = "CommonUtilities";

FolderAlertPresenter &alertPresenter()
{
    static FolderAlertPresenter presenter;
    return presenter;
}

// Shows the alert and ends the process: without the folder the queue cannot be kept, and going on
// would lose the user's downloads silently.
void alertAndTerminate(const QString &message)
{
    const QString title = QCoreApplication::translate(textTable, "Alert");
    const QString text = QCoreApplication::translate(textTable, message.toUtf8().constData());
    const QString button = QCoreApplication::translate(textTable, "Quit");
    const FolderAlertPresenter presenter = alertPresenter();
    if (!presenter || !presenter(title, text, button)) {
        std::fprintf(stderr, "%s: %s\n", title.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    }
    std::exit(EXIT_FAILURE);
}

FolderFailureHandler &failureHandler()
{
    static FolderFailureHandler handler = alertAndTerminate;
    return handler;
}

void reportMissingLocation(const QString &message)
{
    // Copied so that a handler replacing itself while it runs does not destroy the running function.
    const FolderFailureHandler handler = failureHandler();
    if (handler) {
        handler(message);
    } else {
        alertAndTerminate(message);
    }
}

// The XDG base directory when set to an absolute path (relative values are invalid there and ignored),
// else the home folder's default; empty when the user has neither.
QString xdgLocation(const char *variable, const char *homeDefault)
{
    const QString configured = qEnvironmentVariable(variable);
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured)) {
        return QDir::cleanPath(configured);
    }
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty()) {
        return QString();
    }
    return QDir::cleanPath(home + QLatin1Char('/') + QLatin1String(homeDefault));
}

std::filesystem::path fsPath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
}

// True when anything at all stands at the path, a dangling symbolic link included.
bool somethingExists(const std::filesystem::path &path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

void createDirectory(const std::filesystem::path &path)
{
    // The base folders may be missing in a fresh home; a failure is not reported, the caller keeps the path.
    std::error_code error;
    std::filesystem::create_directories(path, error);
}

} // namespace

void setFolderFailureHandler(FolderFailureHandler handler)
{
    failureHandler() = std::move(handler);
}

void setFolderAlertPresenter(FolderAlertPresenter presenter)
{
    alertPresenter() = std::move(presenter);
}

QString cacheFolder(const QString &name)
{
    const QString caches = xdgLocation("XDG_CACHE_HOME", ".cache");
    if (caches.isEmpty()) {
        reportMissingLocation(
            QStringLiteral(QT_TRANSLATE_NOOP("CommonUtilities", "Can't find Caches folder")));
        return QString();
    }
    const QString path = caches + QLatin1Char('/') + name;
    const std::filesystem::path location = fsPath(path);
    if (!somethingExists(location)) {
        createDirectory(location);
    }
    return path;
}

QString applicationSupportFolder()
{
    const QString data = xdgLocation("XDG_DATA_HOME", ".local/share");
    if (data.isEmpty()) {
        reportMissingLocation(
            QStringLiteral(QT_TRANSLATE_NOOP("CommonUtilities", "Can't find Application Support folder")));
        return QString();
    }
    const QString path = data + QStringLiteral("/rivo");
    const std::filesystem::path location = fsPath(path);
    if (!somethingExists(location)) {
        createDirectory(location);
    }
    return path;
}

void verifyDirectory(const QString &path)
{
    const std::filesystem::path location = fsPath(path);
    std::error_code error;
    // A symbolic link to a directory serves as the directory.
    if (std::filesystem::is_directory(std::filesystem::status(location, error))) {
        return;
    }
    if (somethingExists(location)) {
        // Only the entry itself goes (a file, or a link but never what it points to).
        std::filesystem::remove(location, error);
    }
    createDirectory(location);
}

QString applicationSupportSubFolder(const QString &name)
{
    const QString support = applicationSupportFolder();
    if (support.isEmpty()) {
        return QString();
    }
    const QString path = support + QLatin1Char('/') + name;
    verifyDirectory(path);
    return path;
}

std::optional<QUrl> escapedURL(const QString &text, const QString &leave)
{
    // RFC 2396 unreserved and reserved characters, plus the brackets that RFC 2732 added for IPv6 hosts.
    static const QByteArray allowed = QByteArrayLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                        "0123456789-_.!~*'();/?:@&=+$,[]");
    static const char hexDigits[] = "0123456789ABCDEF";
    QByteArray escaped;
    const QByteArray bytes = text.toUtf8();
    escaped.reserve(bytes.size() * 3);
    for (const char byte : bytes) {
        const auto unit = static_cast<unsigned char>(byte);
        const bool keep = unit < 0x80 && (allowed.contains(byte) || leave.contains(QLatin1Char(byte)));
        if (keep) {
            escaped.append(byte);
        } else {
            escaped.append('%');
            escaped.append(hexDigits[unit >> 4]);
            escaped.append(hexDigits[unit & 0x0f]);
        }
    }
    const QUrl url(QString::fromLatin1(escaped), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

} // namespace rivo
