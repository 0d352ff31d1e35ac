// The HTTP life of an item: start or continue, stop, progress texts, the final name, failure.
#include "RAItem.h"

#include "FileTypes.h"
#include "RAItemController.h"
#include "RANotificationHub.h"
#include "RASettings.h"

#include "common/Folders.h"
#include "common/Utilities.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

QString translated(const char *text)
{
    return QCoreApplication::translate("RAItem", text);
}

// The line of an item that waits for one of the simultaneous downloads to finish.
const char *const waitingText = QT_TRANSLATE_NOOP("RAItem", "Waiting for a free download slot");

QString withArgument(const char *text, const QString &argument)
{
    return translated(text).replace(QLatin1String("%@"), argument);
}

bool existsAt(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// "%.2fGb", "%.1fMb" or "%.1fKb" of a size in kilobytes, followed by `tail`.
QString kilobytesText(float k, const char *tail)
{
    if (k > 1048576.0f)
        return QString::asprintf("%.2fGb", static_cast<double>(k / 1048576.0f)) + QLatin1String(tail);
    if (k > 1024.0f)
        return QString::asprintf("%.1fMb", static_cast<double>(k / 1024.0f)) + QLatin1String(tail);
    return QString::asprintf("%.1fKb", static_cast<double>(k)) + QLatin1String(tail);
}

QString loggable(const QString &fileURL)
{
    return RAItem::loggableURL(fileURL);
}

constexpr qsizetype maxNameBytes = 255;
const QString partialExtension = QStringLiteral(".partial");

const QList<qint64> standardRetryDelaysMs{30'000, 120'000, 600'000, 1'800'000, 3'600'000};
QList<qint64> &retryDelays()
{
    static QList<qint64> delays = standardRetryDelaysMs;
    return delays;
}

const char *const retryingText = QT_TRANSLATE_NOOP("RAItem", "Retrying in %1: %2");

} // namespace

QList<qint64> RAItem::retryDelaysMs()
{
    return retryDelays();
}

void RAItem::setRetryDelaysMs(const QList<qint64> &delays)
{
    retryDelays() = delays.isEmpty() ? standardRetryDelaysMs : delays;
}

bool RAItem::isWaitingToRetry() const
{
    return m_retryTimer && m_retryTimer->isActive();
}

QString RAItem::waitText(qint64 milliseconds)
{
    const qint64 seconds = std::max<qint64>(1, (milliseconds + 999) / 1000);
    if (seconds < 60)
        return seconds == 1 ? translated("1 second") : translated("%1 seconds").arg(seconds);
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 60)
        return minutes == 1 ? translated("1 minute") : translated("%1 minutes").arg(minutes);
    const qint64 hours = (minutes + 59) / 60;
    return hours == 1 ? translated("1 hour") : translated("%1 hours").arg(hours);
}

bool RAItem::scheduleRetry(const QString &reason, qint64 retryAfterSeconds)
{
    const QList<qint64> delays = retryDelays();
    if (!RASettings::boolValue(QLatin1String(RASettings::retryFailedDownloads)) || m_retries >= delays.size()) {
        if (m_retries > 0)
            qInfo().noquote() << "Giving up on" << loggable(m_fileURL) << "after" << m_retries << "tries of its own";
        m_retries = 0;
        return false;
    }
    // The server's own wait wins when it is the longer one.
    qint64 wait = delays.at(m_retries);
    if (retryAfterSeconds > 0)
        wait = std::max(wait, retryAfterSeconds * 1000);
    ++m_retries;
    m_retryReason = reason;
    m_retryDue = QDeadlineTimer(wait);
    if (!m_retryTimer) {
        m_retryTimer = new QTimer(this);
        m_retryTimer->setSingleShot(true);
        connect(m_retryTimer, &QTimer::timeout, this, &RAItem::retryTick);
    }
    qInfo().noquote() << "Trying" << loggable(m_fileURL) << "again in" << wait / 1000 << "seconds (try"
                      << m_retries << "of" << delays.size() << ")";
    retryTick();
    return true;
}

void RAItem::retryTick()
{
    const qint64 left = m_retryDue.remainingTime();
    if (left > 0) {
        m_retryStatus = translated(retryingText).arg(waitText(left), m_retryReason);
        setStatus(m_retryStatus);
        // The text counts down by the second; a shorter wait fires at its end.
        m_retryTimer->start(static_cast<int>(std::min<qint64>(left, 1000)));
        return;
    }
    if (m_dl)
        return;
    m_retrying = true;
    const bool started = downloadEnclosure();
    m_retrying = false;
    // A try that could not start and waits for no other (the host still does not resolve at the last
    // one) ends the series as a failure on the row.
    if (!started && !m_dl && !isWaitingToRetry()) {
        m_failed = true;
        m_retries = 0;
        if (!m_progress.isValid())
            setProgress(QVariant(0.0f));
        setStatus(withArgument("Download failed: %@", m_status.isEmpty() ? m_retryReason : m_status));
        Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
    }
}

QString RAItem::autoPauseText(AutoPause reason)
{
    switch (reason) {
    case AutoPause::Metered:
        return translated("Paused on a metered connection");
    case AutoPause::Battery:
        return translated("Seeding paused on battery");
    case AutoPause::None:
        break;
    }
    return {};
}

bool RAItem::pauseFor(AutoPause reason)
{
    if (reason == AutoPause::None)
        return false;
    if (fHandle) {
        if (!torrentIsActive())
            return false;
        pauseTorrent();
    } else if (m_dl) {
        // Kept as a stop at sleep keeps it: the resume data stays, the slot is not handed on.
        cancelEnclosure(false);
    } else {
        return false;
    }
    m_autoPause = reason;
    setStatus(autoPauseText(reason));
    qInfo().noquote() << "Paused" << loggable(m_fileURL) << ":" << autoPauseText(reason);
    Q_EMIT needsSave(this);
    Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
    return true;
}

void RAItem::holdFor(AutoPause reason)
{
    if (m_dl || fHandle || m_failed || wasDownloaded())
        return;
    if (m_autoPause == reason)
        return;
    m_autoPause = reason;
    setStatus(autoPauseText(reason));
}

bool RAItem::resumeFromAutoPause()
{
    if (m_autoPause == AutoPause::None)
        return false;
    const QString shown = autoPauseText(m_autoPause);
    m_autoPause = AutoPause::None;
    if (m_status == shown)
        setStatus(QString());
    if (fHandle) {
        startTorrent();
        Q_EMIT needsSave(this);
        return true;
    }
    if (m_resumeData && !m_filePath.isNull())
        showPartialProgress();
    return true;
}

void RAItem::stopRetry()
{
    if (m_retryTimer)
        m_retryTimer->stop();
}

QString RAItem::loggableURL(const QString &fileURL)
{
    // Without the user part (it may carry a password), and short enough that a line stays a line.
    constexpr qsizetype readable = 160;
    QString text = QUrl(fileURL).toString(QUrl::RemoveUserInfo);
    if (text.isEmpty())
        text = fileURL;
    if (text.size() > readable)
        text = text.left(readable - 1) + QChar(0x2026);
    return text;
}

bool RAItem::hasWebAddress() const
{
    const std::optional<QUrl> url = rivo::escapedURL(m_fileURL, QStringLiteral("#%"));
    const QString scheme = url ? url->scheme().toLower() : QString();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool RAItem::refuseNonWebAddress()
{
    if (hasWebAddress())
        return false;
    setProgress(QVariant());
    setStatus(translated("Only web addresses (http, https) can be downloaded"));
    return true;
}

QString RAItem::numberedName(const QString &name, int n, qsizetype maxBytes)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot > 0 ? name.mid(dot) : QString();
    const QString counter = n > 0 ? QString::number(n) : QString();
    const QString stem = name.left(name.size() - ext.size());
    // The counter and the extension survive the cut; the stem gives way.
    const QString fitted =
        RADownloader::fittedFileName(stem + ext, maxBytes - counter.toUtf8().size());
    const QString fittedExt = fitted.endsWith(ext) ? ext : QString();
    return fitted.left(fitted.size() - fittedExt.size()) + counter + fittedExt;
}

QString RAItem::freshPartialPath(const QString &folder, const QString &name) const
{
    auto takenByAnother = [this](const QString &path) {
        if (!RAItemController::instanceExists())
            return false;
        for (const RAItem *item : RAItemController::sharedInstance()->items())
            if (item != this && (item->filePath() == path || item->torrentPath() == path))
                return true;
        return false;
    };
    for (int n = 0; n < std::numeric_limits<int>::max(); ++n) {
        const QString candidate =
            folder + QLatin1Char('/') + numberedName(name, n, maxNameBytes - partialExtension.size()) +
            partialExtension;
        // This item's own partial file from an earlier attempt is its to overwrite.
        if (!takenByAnother(candidate) && (candidate == m_filePath || !existsAt(candidate)))
            return candidate;
    }
    return {};
}

QString RAItem::timeLeftText(double seconds)
{
    if (!(seconds > 0))
        return {};
    auto phrase = [](double amount, const char *unit) {
        const int n = static_cast<int>(amount);
        return QStringLiteral(" ") + QChar(0x2014) + QLatin1Char(' ') + QString::number(n <= 1 ? 1 : n) +
               QLatin1Char(' ') + QLatin1String(unit) +
               (n <= 1 ? QLatin1String(" left") : QLatin1String("s left"));
    };
    if (seconds < 60)
        return phrase(seconds, "second");
    const double minutes = seconds / 60;
    if (minutes < 60)
        return phrase(minutes, "minute");
    const double hours = minutes / 60;
    if (hours < 60)
        return phrase(hours, "hour");
    return {};
}

QString RAItem::progressText(qint64 received, double total, double rate, double estimate)
{
    QString text = kilobytesText(static_cast<float>(received) / 1024.0f, " of ");
    const double totalK = total / 1024;
    text += totalK >= 1 ? kilobytesText(static_cast<float>(totalK), "") : QStringLiteral("?Mb");
    const double perSecond = rate / 1024;
    if (perSecond > 1)
        text += QString::asprintf(" (%.0fKb/s)", perSecond);
    else if (perSecond > 0)
        text += QString::asprintf(" (%.2fKb/s)", perSecond);
    return text + timeLeftText(estimate);
}

void RAItem::showPartialProgress()
{
    const QFileInfo partial(m_filePath);
    if (m_filePath.isNull() || !partial.isFile())
        return;
    const double total = m_fileLength.isValid() ? m_fileLength.toDouble() : 0;
    if (total > 0)
        setProgress(QVariant(static_cast<float>(std::min(100.0, 100.0 * static_cast<double>(partial.size()) / total))));
    setStatus(progressText(partial.size(), total, 0, 0));
}

void RAItem::showWaiting()
{
    if (!m_dl && !m_failed && (m_status.isEmpty() || m_status == translated(waitingText))) {
        if (!m_progress.isValid())
            setProgress(QVariant(0.0f));
        setStatus(translated(waitingText));
    }
}

QString RAItem::sizeText(qint64 size)
{
    return kilobytesText(static_cast<float>(size) / 1024.0f, " ");
}

void RAItem::generateSizeInfo()
{
    const QFileInfo info(m_filePath);
    qint64 size = 0;
    QString description;
    if (!m_filePath.isNull() && info.exists()) {
        if (info.isDir()) {
            const QFileInfoList entries =
                QDir(m_filePath).entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
            for (const QFileInfo &entry : entries)
                size += entry.size();
            description = translated("directory contents");
        } else {
            size = info.size();
            description = withArgument("%@ document", FileTypes::applicationNameForFile(m_filePath));
        }
    }
    setSizeInfoString(sizeText(size) + description);
}

QString RAItem::finalPathFor(const QString &downloadPath, const QString &suggestedName)
{
    const QFileInfo download(downloadPath);
    QString path;
    if (!suggestedName.isEmpty()) {
        path = download.path() + QLatin1Char('/') + suggestedName;
    } else {
        const QString name = download.fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        path = dot > 0 ? download.path() + QLatin1Char('/') + name.left(dot) : downloadPath;
    }
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot > 0 ? name.mid(dot + 1) : QString();
    if (ext == QLatin1String("torrent")) {
        if (path != downloadPath && existsAt(path))
            QFile::remove(path);
        return path;
    }
    const QString folder = QFileInfo(path).path() + QLatin1Char('/');
    QString candidate = folder + numberedName(name, 0, maxNameBytes);
    for (int n = 1; existsAt(candidate); ++n) {
        if (n == std::numeric_limits<int>::max())
            return {};
        candidate = folder + numberedName(name, n, maxNameBytes);
    }
    return candidate;
}

bool RAItem::downloadEnclosure()
{
    if (!m_torrentPath.isNull()) {
        resumeTorrent();
        return false;
    }
    if (m_dl)
        return false;
    const std::optional<QUrl> url = rivo::escapedURL(m_fileURL, QStringLiteral("#%"));
    if (!url)
        return false;
    if (refuseNonWebAddress()) {
        qWarning().noquote() << "Cannot download" << loggable(m_fileURL) << "because its scheme"
                             << url->scheme() << "is not http or https";
        return false;
    }
    if (url->host().isEmpty()) {
        // No retry can mend the address itself: it fails once, and waits for the user like any failure.
        m_failed = true;
        if (!m_progress.isValid())
            setProgress(QVariant(0.0f));
        setStatus(withArgument("Cannot resolve %@", loggable(m_fileURL)));
        qWarning().noquote() << "Cannot download" << loggable(m_fileURL) << "because the address names no host";
        Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
        return false;
    }
    // Any start, the user's or the controller's, takes the place of a pending try of the item's own.
    stopRetry();
    if (!rivo::isOnline(QStringLiteral("http://") + url->host())) {
        setStatus(withArgument("Cannot resolve %@", url->host()));
        qWarning().noquote() << "Cannot download" << loggable(m_fileURL) << "because" << url->host()
                             << "does not resolve";
        // A lookup failure passes with the network coming back: the item stays pending and tries again.
        scheduleRetry(m_status, -1);
        return false;
    }
    const auto length = static_cast<qint32>(
        m_fileLength.isValid() ? static_cast<quint32>(static_cast<qint64>(m_fileLength.toDouble())) : 0u);

    if (m_resumeData && !m_filePath.isNull() && existsAt(m_filePath)) {
        QString error;
        m_dl = RADownloader::initWithData(QJsonDocument(*m_resumeData).toJson(QJsonDocument::Compact),
                                          m_filePath, this, length, this, &error);
        // Resume data that no longer describes a transfer would keep the item stopped for good.
        if (!m_dl)
            qWarning().noquote() << "Starting" << loggable(m_fileURL) << "afresh:" << error;
    }
    if (!m_dl) {
        const QString name = localNameForURL(m_fileURL);
        if (name.isEmpty()) {
            qWarning().noquote() << "No file name in" << loggable(m_fileURL);
            return false;
        }
        const QString partial = freshPartialPath(RASettings::downloadFolderPath(), name);
        if (partial.isEmpty())
            return false;
        m_filePath = partial;
        m_dl = RADownloader::initWithURL(*url, m_filePath, this, length, this);
    }
    if (!m_dl)
        return false;
    m_failed = false;
    if (m_status == translated(waitingText) || (!m_retryStatus.isEmpty() && m_status == m_retryStatus) ||
        (m_autoPause != AutoPause::None && m_status == autoPauseText(m_autoPause)))
        setStatus(QString());
    m_autoPause = AutoPause::None;
    setProgress(QVariant(0.0f));
    m_resumeData.reset();
    Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
    return true;
}

void RAItem::cancelEnclosure(bool save)
{
    // The user's stop makes an automatic pause the user's own.
    if (save)
        m_autoPause = AutoPause::None;
    // The user's stop ends a series of tries; a stop at sleep or termination leaves it be.
    if (save && isWaitingToRetry()) {
        stopRetry();
        m_retries = 0;
        setStatus(withArgument("Download failed: %@", m_retryReason));
    }
    if (fHandle) {
        pauseTorrent();
    } else if (m_dl) {
        const QByteArray data = m_dl->cancelDownload();
        const QString path = m_dl->downloadPath();
        if (!data.isEmpty()) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(data, &error);
            if (error.error == QJsonParseError::NoError && document.isObject()) {
                m_resumeData = document.object();
                m_filePath = path;
                // Stopped: what is on disk, without a rate or a time left that no longer apply.
                showPartialProgress();
            } else {
                QFile::remove(path);
                setProgress(QVariant());
                setStatus(QString());
                qWarning().noquote() << "Unreadable resume data for" << loggable(m_fileURL) << ":"
                                     << error.errorString();
            }
            if (save)
                Q_EMIT needsSave(this);
        } else {
            QFile::remove(path);
            setProgress(QVariant());
            setStatus(QString());
        }
        releaseDownloader();
        // The user's stop frees a slot; a stop at sleep or termination must not start anything.
        if (save)
            Q_EMIT needsNextDownload(this);
    }
    Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
}

void RAItem::revealEnclosure()
{
    // A torrent's content once it is complete, before that its .torrent file.
    QString path = !m_torrentPath.isNull() && !wasDownloaded() ? m_torrentPath : m_filePath;
    if (path.isNull() || !existsAt(path))
        path = RASettings::downloadFolderPath();
    const QString uri = QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
    const QString folder = QUrl::fromLocalFile(QFileInfo(path).isDir() ? path : QFileInfo(path).path())
                               .toString(QUrl::FullyEncoded);
    auto openFolder = [folder] {
        // Arguments, never a shell line: the path is handed over as one word.
        QProcess::startDetached(QStringLiteral("xdg-open"), {folder});
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{uri} << QString();
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [openFolder](QDBusPendingCallWatcher *done) {
        if (QDBusPendingReply<>(*done).isError())
            openFolder();
        done->deleteLater();
    });
}

void RAItem::downloadProgressed(RADownloader *downloader, float progress)
{
    if (downloader != m_dl)
        return;
    setProgress(QVariant(progress));
    const double total = m_fileLength.isValid() ? m_fileLength.toDouble() : 0;
    setStatus(progressText(downloader->bytesReceived(), total, downloader->rate(), downloader->estimate()));
}

void RAItem::downloadFinished(RADownloader *downloader)
{
    if (downloader == m_dl) {
        const QString from = downloader->downloadPath();
        const QString to = finalPathFor(from, downloader->fileName());
        if (to.isEmpty() || (to != from && !QFile::rename(from, to))) {
            finishFailed(translated("Cannot move %1 to %2").arg(from, to));
        } else {
            m_retries = 0;
            setProgress(QVariant());
            setStatus(QString());
            m_resumeData.reset();
            m_filePath = to;
            setFileLength(QVariant(downloader->bytesReceived()));
            generateSizeInfo();
            releaseDownloader();
            Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
            if (isTorrent()) {
                m_torrentPath = m_filePath;
                m_filePath = QString();
                initNewTorrent();
            } else {
                Q_EMIT RANotificationHub::instance()->desktopNotification(this);
                postProcess();
            }
            Q_EMIT needsSave(this);
            Q_EMIT needsNextDownload(this);
        }
    }
    Q_EMIT RANotificationHub::instance()->updateItemTitle(this);
}

void RAItem::downloadReceivedResponse(RADownloader *downloader)
{
    // From now on the queue can say how to continue this transfer after a crash.
    if (downloader == m_dl && !downloader->runningResumeData().isEmpty())
        Q_EMIT needsSave(this);
}

void RAItem::downloadFailed(RADownloader *downloader)
{
    if (downloader != m_dl)
        return;
    finishFailed(downloader->errorText(), downloader->failureResumeData(), downloader->failureIsPassing(),
                 downloader->retryAfterSeconds());
}

void RAItem::finishFailed(const QString &text, const QByteArray &resumeData, bool passing,
                          qint64 retryAfterSeconds)
{
    qWarning().noquote() << "Download of" << loggable(m_fileURL) << "failed:" << text;
    // The row keeps its bar and its resume button, so the failure waits for the user as a stop does;
    // retrying on its own would only repeat it.
    m_failed = true;
    if (!m_progress.isValid())
        setProgress(QVariant(0.0f));
    setStatus(withArgument("Download failed: %@", text));
    // What reached the disk before a timeout, a closed connection or a full disk is continued with a
    // Range request when the user resumes.
    const QJsonDocument resume = QJsonDocument::fromJson(resumeData);
    if (resume.isObject())
        m_resumeData = resume.object();
    else
        m_resumeData.reset();
    generateSizeInfo();
    releaseDownloader();
    if (!passing)
        m_retries = 0;
    else
        scheduleRetry(text, retryAfterSeconds);
    Q_EMIT RANotificationHub::instance()->downloadStateChange(this);
    Q_EMIT needsNextDownload(this);
}

void RAItem::releaseDownloader()
{
    if (!m_dl)
        return;
    m_dl->setDelegate(nullptr);
    // Reports arrive from inside the downloader's own events.
    m_dl->deleteLater();
    m_dl = nullptr;
}
