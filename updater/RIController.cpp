#include "RIController.h"

#include "ArchiveExpansion.h"
#include "ArchiveSignature.h"
#include "AuthenticatedMove.h"
#include "RISettings.h"
#include "RIWindow.h"
#include "RunningApplications.h"

#include "common/Folders.h"
#include "common/Utilities.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString applicationName = QStringLiteral("rivo");

QString localized(const char *text)
{
    return QCoreApplication::translate("RIController", text);
}

RIController *liveController = nullptr;

// One of the three sizes: "%.2fGb", "%.1fMb" or "%.1fKb" of `kilobytes`, with `tail` after it.
QString sizeText(double kilobytes, const char *gigabytes, const char *megabytes, const char *kilo)
{
    if (kilobytes > 1048576)
        return QString::asprintf(qPrintable(localized(gigabytes)), kilobytes / 1048576);
    if (kilobytes > 1024)
        return QString::asprintf(qPrintable(localized(megabytes)), kilobytes / 1024);
    return QString::asprintf(qPrintable(localized(kilo)), kilobytes);
}

// The time formats carry "%C" for the em dash; it goes in as a character, the count as the number.
QString timeLeftText(int count, const char *plural, const char *singular)
{
    QString format = localized(count <= 1 ? singular : plural);
    format.replace(QLatin1String("%C"), QString(QChar(0x2014)));
    return QString::asprintf(qPrintable(format), count <= 1 ? 1 : count);
}

} // namespace

RIController::RIController(QObject *parent) : QObject(parent)
{
    liveController = this;
    m_terminate = [this] { QCoreApplication::exit(m_exitCode); };
    m_waitTimer = new QTimer(this);
    m_waitTimer->setSingleShot(true);
}

RIController::~RIController()
{
    releaseDownloads();
    if (m_sheet)
        delete m_sheet;
    if (liveController == this)
        liveController = nullptr;
}

RIController *RIController::sharedInstance()
{
    return liveController;
}

QString RIController::progressText(qint64 bytesReceived, qint64 fileLength, double rate, double estimate)
{
    const double received = static_cast<double>(bytesReceived) / 1024;
    QString text = sizeText(received, "%.2fGb of ", "%.1fMb of ", "%.1fKb of ");

    const double total = static_cast<double>(fileLength) / 1024;
    if (total >= 1)
        text += sizeText(total, "%.2fGb", "%.1fMb", "%.1fKb");
    else
        text += localized("?Mb");

    const double kilobytesPerSecond = rate / 1024;
    if (kilobytesPerSecond > 0) {
        if (kilobytesPerSecond > 1)
            text += QString::asprintf(qPrintable(localized(" (%.0fKb/s)")), kilobytesPerSecond);
        else
            text += QString::asprintf(qPrintable(localized(" (%.2fKb/s)")), kilobytesPerSecond);
    }

    if (estimate > 0) {
        if (estimate < 60) {
            text += timeLeftText(static_cast<int>(estimate), " %C %d seconds left", " %C %d second left");
        } else {
            const double minutes = estimate / 60;
            if (minutes < 60) {
                text += timeLeftText(static_cast<int>(minutes), " %C %d minutes left", " %C %d minute left");
            } else {
                const double hours = minutes / 60;
                if (hours < 60)
                    text += timeLeftText(static_cast<int>(hours), " %C %d hours left", " %C %d hour left");
            }
        }
    }
    return text;
}

// ---- observable fields

void RIController::setInstallPath(const QString &path)
{
    if (path == m_installPath)
        return;
    m_installPath = path;
    Q_EMIT installPathChanged();
}

void RIController::setStatus(const QString &text)
{
    m_status = text;
    Q_EMIT statusChanged();
}

void RIController::setSubStatus(const QString &text)
{
    m_subStatus = text;
    Q_EMIT subStatusChanged();
}

void RIController::setProgress(double percent)
{
    m_progress = percent;
    Q_EMIT progressChanged();
}

void RIController::setCanAbort(bool can)
{
    m_canAbort = can;
    Q_EMIT canAbortChanged();
}

void RIController::setFileLength(qint64 length)
{
    m_fileLength = length;
    Q_EMIT fileLengthChanged();
}

QString RIController::temporaryFolder() const
{
    return m_temporary ? m_temporary->path() : QString();
}

// ---- the road

void RIController::awakeFromNib()
{
    m_window = std::make_unique<RIWindow>(this);
    m_progressBar = m_window->progressBar();
    setIndeterminate(true);
    setStatus(localized("Downloading new version.."));
    setSubStatus(QString());
    setProgress(0);
    setFileLength(0);
    setCanAbort(true);
    setInstallPath(QString());
    m_appPath.clear();
    m_zipPath.clear();
    m_window->centreAndShow();
}

void RIController::applicationDidFinishLaunching()
{
    _initiateDownload();
}

void RIController::abortUpdate()
{
    if (!m_canAbort)
        return;
    releaseDownloads();
    if (m_terminate)
        m_terminate();
}

void RIController::_initiateDownload()
{
    if (_dl)
        return;
    const std::optional<QUrl> url = rivo::escapedURL(RISettings::archiveAddress(), QStringLiteral("#%"));
    // The sheet's message only says "a network problem": its details and the log say which, so a wrong
    // setting can be found. Downloaded code is only taken from a transport that proves where it came from.
    if (RISettings::stringValue(RISettings::archiveURL).isEmpty()) {
        _informCannotDownload(localized("The archiveURL setting is empty (%1)").arg(RISettings::fileName()));
        return;
    }
    if (!url || !RISettings::isTrustedTransport(*url)) {
        _informCannotDownload(localized("Cannot download from %1: only https:// addresses are trusted "
                                        "(plain http:// only to a loopback address)")
                                  .arg(RISettings::archiveAddress().left(200)));
        return;
    }
    const QString publicKey = RISettings::stringValue(RISettings::archivePublicKey);
    if (!publicKey.isEmpty() && !ArchiveSignature::isPublicKey(publicKey)) {
        _informCannotDownload(localized("The archivePublicKey setting is not an Ed25519 public key "
                                        "(PEM, its base64 body, or the 32 raw bytes in base64)"));
        return;
    }
    if (!rivo::isOnline(QStringLiteral("http://%1").arg(url->host()))) {
        _informCannotDownload(localized("Cannot download from %1: cannot resolve %2")
                                  .arg(url->toString(QUrl::RemoveUserInfo), url->host()));
        return;
    }
    // A folder of our own: fixed names in the shared temporary folder could be planted by anyone.
    m_temporary = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/rivoUpdater-XXXXXX"));
    if (!m_temporary->isValid()) {
        _informCannotDownload(
            localized("Cannot create a temporary folder: %1").arg(m_temporary->errorString()));
        return;
    }
    const QString archive = m_temporary->filePath(QStringLiteral("rivo.zip"));
    QFile::remove(archive);
    _dl = RIDownloader::initWithURL(*url, archive, this, this);
    if (!_dl)
        return;
    setProgress(0);
    setIndeterminate(false);
    _quitApps();
}

void RIController::downloadProgressed(RIDownloader *downloader, float progress)
{
    if (downloader != _dl)
        return;
    setProgress(progress);
    setSubStatus(progressText(downloader->bytesReceived(), m_fileLength, downloader->rate(), downloader->estimate()));
}

void RIController::downloadFinished(RIDownloader *downloader)
{
    if (downloader == m_signatureDownload) {
        m_signatureDownload->deleteLater();
        m_signatureDownload = nullptr;
        QString error;
        const bool verified = ArchiveSignature::verifyDetachedSignature(
            m_zipPath, m_signaturePath, RISettings::stringValue(RISettings::archivePublicKey), &error);
        QFile::remove(m_signaturePath);
        if (!verified) {
            QFile::remove(m_zipPath);
            // The file's name as it is published, not the name of our temporary copy.
            _informCannotDownload(error.replace(m_signaturePath, signatureAddress()));
            return;
        }
        _startExpansion();
        return;
    }
    if (downloader != _dl)
        return;
    m_zipPath = downloader->downloadPath();
    m_appPath = QStringLiteral("%1/rivo.app").arg(temporaryFolder());
    _dl->deleteLater();
    _dl = nullptr;

    const QString publicKey = RISettings::stringValue(RISettings::archivePublicKey);
    if (publicKey.isEmpty()) {
        _startExpansion();
        return;
    }
    // The signature lies beside the archive: the same address with ".sig" appended.
    const std::optional<QUrl> url = rivo::escapedURL(signatureAddress(), QStringLiteral("#%"));
    m_signaturePath = m_zipPath + QStringLiteral(".sig");
    m_signatureDownload = url ? RIDownloader::initWithURL(*url, m_signaturePath, this, this) : nullptr;
    if (!m_signatureDownload) {
        QFile::remove(m_zipPath);
        _informCannotDownload(localized("Cannot download the signature %1").arg(signatureAddress()));
    }
}

void RIController::downloadFailed(RIDownloader *downloader)
{
    if (downloader != _dl && downloader != m_signatureDownload)
        return;
    const QString error = downloader->errorText();
    releaseDownloads();
    _informCannotDownload(error);
}

void RIController::releaseDownloads()
{
    for (RIDownloader **downloader : {&_dl, &m_signatureDownload}) {
        if (!*downloader)
            continue;
        (*downloader)->setDelegate(nullptr);
        (*downloader)->cancelDownload();
        (*downloader)->deleteLater();
        *downloader = nullptr;
    }
}

void RIController::_startExpansion()
{
    setCanAbort(false);
    QFileInfo existing(m_appPath);
    if (existing.isDir() && !existing.isSymLink())
        QDir(m_appPath).removeRecursively();
    else if (existing.exists() || existing.isSymLink())
        QFile::remove(m_appPath);
    setProgress(0);
    setStatus(localized("Expanding downloaded file..."));
    setSubStatus(localized("This will take a moment."));
    // Out of the transfer's event first, so the new texts are painted before the work starts.
    QTimer::singleShot(0, this, &RIController::_expandDownload);
}

void RIController::_expandDownload()
{
    struct stat status {};
    if (::lstat(QFile::encodeName(m_zipPath).constData(), &status) != 0) {
        // Stopping here silently would leave a window that cannot even be closed.
        _informCannotInstall(localized("Could not install new version!"),
                             localized("There was a problem installing the new version into \"%1\""),
                             localized("Cannot read the downloaded archive %1").arg(m_zipPath));
        return;
    }
    const qint64 total = status.st_size;
    setFileLength(total);
    QString error;
    bool expanded = ArchiveExpansion::expandArchive(
        m_zipPath, QFileInfo(m_zipPath).absolutePath(),
        [this, total](qint64 bytesRead) {
            setProgress(total > 0 ? static_cast<double>(std::min<qint64>(bytesRead * 100 / total, 100)) : 100);
            if (m_progressBar)
                m_progressBar->repaint();
            QCoreApplication::processEvents();
        },
        &error);
    QFile::remove(m_zipPath);
    if (expanded && !QFileInfo(RunningApplications::executableInBundle(m_appPath, applicationName)).isExecutable()) {
        error = localized("The bundle has no executable Contents/MacOS/rivo");
        QDir(m_appPath).removeRecursively();
        expanded = false;
    }
    if (!expanded) {
        _informCannotInstall(
            localized("Could not install new version!"),
            localized("There was a problem installing the new version into \"%1\""),
            localized("The archive %1 cannot be expanded: %2").arg(RISettings::archiveAddress(), error));
        return;
    }
    setProgress(100);
    _handleQuitApps();
}

void RIController::_handleQuitApps()
{
    setStatus(localized("Quitting rivo..."));
    setSubStatus(QString());
    _quitStep();
}

void RIController::_quitStep()
{
    if (_quitApps()) {
        installNewVersion();
        return;
    }
    m_waitTimer->disconnect();
    connect(m_waitTimer, &QTimer::timeout, this, &RIController::_quitStep);
    m_waitTimer->start(quitRetryMs);
}

bool RIController::_quitApps()
{
    if (!_isAppRunning(applicationName))
        return true;
    // Whoever used it gets it back should the update fail from here on.
    m_askedFeedReaderToQuit = true;
    RunningApplications::askToQuit(applicationName);
    return false;
}

bool RIController::_isAppRunning(const QString &name)
{
    bool running = false;
    for (const RunningApplications::Application &application : RunningApplications::launchedApplications()) {
        if (application.name != name)
            continue;
        running = true;
        // A copy that does not run from a bundle names no place to install into; the first that does wins.
        if (!application.bundlePath.isEmpty()) {
            setInstallPath(application.bundlePath);
            break;
        }
    }
    return running;
}

void RIController::installNewVersion()
{
    setIndeterminate(true);
    setStatus(localized("Installing new version..."));
    setSubStatus(QString());
    if (m_window)
        m_window->repaint();
    if (m_installPath.isEmpty())
        _determineInstallPath();
    if (FileManager::canReplace(m_installPath)) {
        QString error;
        if (FileManager::replaceKeepingPrevious(m_appPath, m_installPath, &error)) {
            _endHandler();
            return;
        }
        _informCannotInstall(localized("Could not install new version!"),
                             localized("There was a problem installing the new version into \"%1\""), error);
        return;
    }
    if (FileManager::movePathWithAuthentication(m_appPath, m_installPath)) {
        _endHandler();
        return;
    }
    _informCannotInstall(localized("Cannot install new version!"),
                         localized("You need admin privileges to install into \"%1\""),
                         localized("Moving %1 to %2 with administrator rights failed or was refused")
                             .arg(m_appPath, m_installPath));
}

bool RIController::_isInTemp(const QString &path) const
{
    return path.contains(QLatin1String("/tmp"));
}

void RIController::_determineInstallPath()
{
    QString path = RunningApplications::fullPathForApplication(RISettings::stringValue(RISettings::bundleIdentifier));
    if (path.isEmpty() || _isInTemp(path))
        path = RunningApplications::fullPathForApplication(applicationName);
    if (path.isEmpty() || _isInTemp(path))
        path = RISettings::stringValue(RISettings::defaultInstallPath);
    setInstallPath(path);
}

void RIController::_checkHelper()
{
    for (const RunningApplications::Application &application : RunningApplications::launchedApplications()) {
        if (application.name == QLatin1String("appmove")) {
            m_waitTimer->disconnect();
            connect(m_waitTimer, &QTimer::timeout, this, &RIController::_checkHelper);
            m_waitTimer->start(1000);
            return;
        }
    }
    _endHandler();
}

void RIController::_endHandler()
{
    m_endWaitedMs = 0;
    _endStep();
}

void RIController::_endStep()
{
    const QFileInfo executable(RunningApplications::executableInBundle(m_installPath, applicationName));
    if (QFileInfo::exists(m_installPath) && executable.isFile() && executable.isExecutable()) {
        setIndeterminate(false);
        setCanAbort(true);
        if (!RunningApplications::launchApplication(m_installPath, applicationName))
            qWarning().noquote() << "Cannot start" << executable.filePath();
        abortUpdate();
        return;
    }
    if (m_endWaitedMs >= newExecutableWaitMs) {
        _informCannotInstall(localized("Could not install new version!"),
                             localized("There was a problem installing the new version into \"%1\""),
                             localized("%1 did not appear").arg(executable.filePath()));
        return;
    }
    m_endWaitedMs += newExecutablePollMs;
    m_waitTimer->disconnect();
    connect(m_waitTimer, &QTimer::timeout, this, &RIController::_endStep);
    m_waitTimer->start(newExecutablePollMs);
}

// ---- sheets

void RIController::_informCannotDownload(const QString &cause)
{
    releaseDownloads();
    // Nothing unverified stays behind, not even in our own folder.
    if (m_temporary)
        for (const char *name : {"rivo.zip", "rivo.zip.sig"})
            QFile::remove(m_temporary->filePath(QLatin1String(name)));
    showSheet(localized("Could not download new version"),
              localized("There may be a network problem. Please try again later."), cause);
}

QString RIController::signatureAddress() const
{
    return RISettings::archiveAddress() + QStringLiteral(".sig");
}

QString RIController::installFolder() const
{
    return QFileInfo(m_installPath).absolutePath();
}

void RIController::_informCannotInstall(const QString &title, const QString &message, const QString &cause)
{
    if (m_installPath.isEmpty())
        _determineInstallPath();
    // The folder goes in as an argument, never as part of a format.
    showSheet(title, message.arg(installFolder()), cause);
}

void RIController::showSheet(const QString &title, const QString &message, const QString &cause)
{
    qWarning().noquote() << title + QLatin1Char(':') << cause;
    m_exitCode = 1;
    if (m_askedFeedReaderToQuit)
        restartFeedReader();
    if (m_window == nullptr)
        awakeFromNib();
    setIndeterminate(false);
    if (m_sheet)
        delete m_sheet;
    auto *sheet = new QMessageBox(QMessageBox::Critical, title, title, QMessageBox::NoButton, m_window.get());
    sheet->addButton(localized("OK"), QMessageBox::AcceptRole);
    sheet->setTextFormat(Qt::PlainText);
    sheet->setInformativeText(message);
    // What went wrong, for whoever must mend it: the message itself stays the same for every cause.
    if (!cause.isEmpty())
        sheet->setDetailedText(cause);
    if (auto *informative = sheet->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QMessageBox::finished, this, &RIController::sheetDidEnd);
    m_sheet = sheet;
    sheet->open();
}

void RIController::sheetDidEnd(int returnCode)
{
    Q_UNUSED(returnCode);
    setCanAbort(true);
    // Quitting now would end the wait for the feed reader to go, and it would not be started again.
    if (m_restartTimer && m_restartTimer->isActive()) {
        m_quitWhenRestarted = true;
        return;
    }
    abortUpdate();
}

void RIController::restartFeedReader()
{
    m_askedFeedReaderToQuit = false;
    if (m_installPath.isEmpty())
        _determineInstallPath();
    m_restartWaitedMs = 0;
    if (!m_restartTimer) {
        m_restartTimer = new QTimer(this);
        m_restartTimer->setSingleShot(true);
        connect(m_restartTimer, &QTimer::timeout, this, &RIController::_restartStep);
    }
    _restartStep();
}

void RIController::_restartStep()
{
    bool running = false;
    for (const RunningApplications::Application &application : RunningApplications::launchedApplications())
        running = running || application.name == applicationName;
    // A copy that is still quitting must be gone first, and one that would not quit keeps running.
    if (running && m_restartWaitedMs < restartWaitMs) {
        m_restartWaitedMs += restartPollMs;
        m_restartTimer->start(restartPollMs);
        return;
    }
    if (running) {
        qWarning().noquote() << "The feed reader still runs; it is not started again";
    } else if (!RunningApplications::launchApplication(m_installPath, applicationName)) {
        qWarning().noquote() << "Cannot start the feed reader again:"
                             << RunningApplications::executableInBundle(m_installPath, applicationName);
    }
    if (m_quitWhenRestarted)
        abortUpdate();
}

void RIController::setIndeterminate(bool indeterminate)
{
    if (!m_progressBar)
        return;
    if (indeterminate)
        m_progressBar->setRange(0, 0);
    else
        m_progressBar->setRange(0, 100);
}
