// The update controller: the window's controller and the application's delegate. It runs the one road
// of an update without asking anything: download "rivo.zip" (and, when a public key is configured, its
// signature "rivo.zip.sig", which must verify), expand it into "rivo.app" in a private temporary folder,
// ask every running copy of the feed reader to quit, move the new bundle over the installed one (with
// administrator rights where the folder needs them), launch the new version and quit. Any failure ends
// in a sheet with one "OK" button, its fixed texts and the cause in its details, after which the updater
// quits with exit status 1; a feed reader it asked to quit is started again first, once it has gone.
//
// Main thread only. The waits between quit requests (4 s) and for the new executable (2 s steps, at most
// `newExecutableWaitMs`) are timers, so the window keeps painting; from the end of the download on,
// `canAbort` is false and the abort button does nothing until a sheet ends or the update completes.
//
// Owns its window, its downloaders and its temporary folder (removed when the controller goes).
#pragma once

#include "RIDownloader.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include <QMessageBox>
class QProgressBar;
class QTemporaryDir;
class QTimer;
class RIWindow;

class RIController : public QObject, public RIDownloaderDelegate {
    Q_OBJECT
    Q_PROPERTY(QString installPath READ installPath WRITE setInstallPath NOTIFY installPathChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(QString subStatus READ subStatus WRITE setSubStatus NOTIFY subStatusChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
    Q_PROPERTY(bool canAbort READ canAbort WRITE setCanAbort NOTIFY canAbortChanged)
    Q_PROPERTY(qint64 fileLength READ fileLength WRITE setFileLength NOTIFY fileLengthChanged)
public:
    // How long the road waits for the installed bundle's executable to appear before it gives up.
    static constexpr int newExecutableWaitMs = 60000;
    static constexpr int quitRetryMs = 4000;
    static constexpr int newExecutablePollMs = 2000;
    // After a failure, how long a feed reader asked to quit may take to go before it is started again.
    static constexpr int restartWaitMs = 10000;
    static constexpr int restartPollMs = 250;

    explicit RIController(QObject *parent = nullptr);
    ~RIController() override;

    // The one live controller, or none.
    static RIController *sharedInstance();

    // The second line of the window while downloading: received amount, total, rate, time left.
    static QString progressText(qint64 bytesReceived, qint64 fileLength, double rate, double estimate);

    void awakeFromNib();
    void applicationDidFinishLaunching();
    void abortUpdate();

    // What quitting the application means; by default QCoreApplication::exit(exitCode()).
    void setTerminationHandler(std::function<void()> handler) { m_terminate = std::move(handler); }
    // The program's exit status: 0, or 1 once a failure sheet has been shown.
    int exitCode() const { return m_exitCode; }

    void downloadProgressed(RIDownloader *downloader, float progress) override;
    void downloadFinished(RIDownloader *downloader) override;
    void downloadFailed(RIDownloader *downloader) override;
    void setFileLength(qint64 length) override;

    void sheetDidEnd(int returnCode);

    QString installPath() const { return m_installPath; }
    void setInstallPath(const QString &path);
    QString status() const { return m_status; }
    void setStatus(const QString &text);
    QString subStatus() const { return m_subStatus; }
    void setSubStatus(const QString &text);
    double progress() const { return m_progress; }
    void setProgress(double percent);
    bool canAbort() const { return m_canAbort; }
    void setCanAbort(bool can);
    qint64 fileLength() const { return m_fileLength; }

    RIWindow *window() const { return m_window.get(); }
    // The sheet on show, or none.
    QMessageBox *currentSheet() const { return m_sheet; }
    QString zipPath() const { return m_zipPath; }
    QString appPath() const { return m_appPath; }
    // The private folder the archive is downloaded and expanded in, once made.
    QString temporaryFolder() const;

    // Polls once a second while a process named "appmove" runs, then finishes as after a replacement.
    // Not on the update road: for an installation made by such a helper.
    void _checkHelper();

    bool _isInTemp(const QString &path) const;
    void _determineInstallPath();
    bool _isAppRunning(const QString &name);
    bool _quitApps();

Q_SIGNALS:
    void installPathChanged();
    void statusChanged();
    void subStatusChanged();
    void progressChanged();
    void canAbortChanged();
    void fileLengthChanged();

private:
    void _initiateDownload();
    // `cause` goes into the log and the sheet's details; title and message are the fixed texts.
    void _informCannotDownload(const QString &cause);
    void _informCannotInstall(const QString &title, const QString &message, const QString &cause);
    void _startExpansion();
    void _expandDownload();
    void _handleQuitApps();
    void _quitStep();
    void installNewVersion();
    void _endHandler();
    void _endStep();
    void showSheet(const QString &title, const QString &message, const QString &cause);
    // Starts the installed feed reader again once the copy asked to quit has gone.
    void restartFeedReader();
    void _restartStep();
    QString signatureAddress() const;
    void setIndeterminate(bool indeterminate);
    void releaseDownloads();
    QString installFolder() const;

    std::unique_ptr<RIWindow> m_window;
    QProgressBar *m_progressBar = nullptr;
    QString m_zipPath;
    QString m_appPath;
    QString m_installPath;
    QString m_status;
    QString m_subStatus;
    double m_progress = 0;
    bool m_canAbort = true;
    qint64 m_fileLength = 0;
    RIDownloader *_dl = nullptr;
    RIDownloader *m_signatureDownload = nullptr;
    QString m_signaturePath;

    std::unique_ptr<QTemporaryDir> m_temporary;
    QTimer *m_waitTimer = nullptr;
    int m_endWaitedMs = 0;
    QPointer<QMessageBox> m_sheet;
    std::function<void()> m_terminate;
    int m_exitCode = 0;
    bool m_askedFeedReaderToQuit = false;
    QTimer *m_restartTimer = nullptr;
    int m_restartWaitedMs = 0;
    bool m_quitWhenRestarted = false;
};
