// One enclosure of the agent's queue: its record, its HTTP download lifecycle and the torrent state it
// keeps for the engine.
//
// Main thread only. The item controller owns the items (QObject parent); an item owns its running
// downloader. The engine's torrent (`fHandle`) is not owned: a torrent is closed explicitly, never by
// destroying the item; `fInfo` and `fStat` are the item's own copies of what the engine last said.
//
// Observable fields (`status`, `detail`, `sizeInfoString`, `fileLength`, `progress`) are properties whose
// NOTIFY signal follows every change. "None" is a null QString or an invalid QVariant; an absent
// `progress` means the item is not pending.
#pragma once

#include "FileTypes.h"
#include "RADownloader.h"

#include "engine/engine.h"

#include <QDeadlineTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <optional>

class QTimer;

class RAItem : public QObject, public RADownloaderDelegate {
    Q_OBJECT
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(QString detail READ detail WRITE setDetail NOTIFY detailChanged)
    Q_PROPERTY(
        QString sizeInfoString READ sizeInfoString WRITE setSizeInfoString NOTIFY sizeInfoStringChanged)
    Q_PROPERTY(QVariant fileLength READ fileLength WRITE setFileLength NOTIFY fileLengthChanged)
    Q_PROPERTY(QVariant progress READ progress WRITE setProgress NOTIFY progressChanged)
public:
    explicit RAItem(QObject *parent = nullptr);
    ~RAItem() override;

    // Builds the item from a hand-over dictionary whose values have already been checked (strings,
    // "length" a string or a number).
    void initWithDictionary(const QVariantMap &dictionary);
    // Builds the item from its queue record. A value of another type than the record allows is left
    // out (named in `dropped` and `error`); the rest still applies. Always true.
    bool initWithCoder(const QJsonObject &record, QString *error = nullptr, QStringList *dropped = nullptr);
    QJsonObject encodeWithCoder() const;

    // The local file name an enclosure address gives: the last component of its decoded path. Empty
    // when the address has none that can name a file ("", "." or "..").
    static QString localNameForURL(const QString &fileURL);

    QString itemID() const { return m_itemID; }
    void setItemID(const QString &value) { m_itemID = value; }
    QString subID() const { return m_subID; }
    void setSubID(const QString &value) { m_subID = value; }
    QString source() const { return m_source; }
    void setSource(const QString &value) { m_source = value; }
    QString permalink() const { return m_permalink; }
    void setPermalink(const QString &value) { m_permalink = value; }
    QString filePath() const { return m_filePath; }
    void setFilePath(const QString &value) { m_filePath = value; }
    QString torrentPath() const { return m_torrentPath; }
    void setTorrentPath(const QString &value) { m_torrentPath = value; }
    QString fileURL() const { return m_fileURL; }
    void setFileURL(const QString &value) { m_fileURL = value; }
    QString fileType() const { return m_fileType; }
    void setFileType(const QString &value) { m_fileType = value; }
    QString username() const override { return m_username; }
    void setUsername(const QString &value) { m_username = value; }
    // Fetched from the password store on first use when a user name is present, then kept (also when
    // the store had nothing, so it is asked once per item). Never persisted.
    QString password() override;
    void setPassword(const QString &value) { m_password = value; }
    std::optional<QJsonObject> resumeData() const { return m_resumeData; }
    void setResumeData(const std::optional<QJsonObject> &value) { m_resumeData = value; }
    std::optional<QJsonObject> torrentInfo() const { return m_torrentInfo; }
    void setTorrentInfo(const std::optional<QJsonObject> &value) { m_torrentInfo = value; }
    FileTypes::IconNames icon() const { return m_icon; }

    QString status() const { return m_status; }
    // Clearing the status clears the detail with it.
    void setStatus(const QString &value);
    QString detail() const { return m_detail; }
    void setDetail(const QString &value);
    QString sizeInfoString() const { return m_sizeInfoString; }
    void setSizeInfoString(const QString &value);
    QVariant fileLength() const { return m_fileLength; }
    void setFileLength(const QVariant &value);
    QVariant progress() const { return m_progress; }
    void setProgress(const QVariant &value);
    bool hasProgress() const { return m_progress.isValid(); }

    void setIconFromPath();
    bool isDownloading();
    // What `torrentIsActive() || isDownloading()` says, from the torrent's newest snapshot instead of a
    // fresh one: the engine is asked only when the torrent has no snapshot yet. Exact for an HTTP
    // transfer; for a torrent as old as the last refresh or operation on it.
    bool lastSeenActive();
    bool wasDownloaded() const;
    void removePartial();
    void cleanUp();
    RADownloader *downloader() const { return m_dl; }

    // The download lifecycle.
    bool downloadEnclosure();
    void cancelEnclosure(bool save);
    // Shows the item's file (or its partial download) in the file manager, or opens its folder when no
    // file manager answers.
    void revealEnclosure();
    void generateSizeInfo();
    void downloadProgressed(RADownloader *downloader, float progress) override;
    void downloadFinished(RADownloader *downloader) override;
    void downloadFailed(RADownloader *downloader) override;
    void setFileLength(qint64 length) override { setFileLength(QVariant(length)); }
    void downloadReceivedResponse(RADownloader *downloader) override;

    // A download that failed waits, like a stopped one, for the user's resume button; an agent restart
    // forgets the failure.
    bool hasFailed() const { return m_failed; }
    // A failure that may pass (RADownloader::failureIsPassing) is tried again by the item itself, when
    // the setting allows it, after each of these waits in turn; after the last it stays failed. A
    // finished download, the user's stop or a failure that does not pass ends the series.
    static QList<qint64> retryDelaysMs();
    // Tests shorten the waits; an empty list restores 30 s, 2 min, 10 min, 30 min and 1 hour.
    static void setRetryDelaysMs(const QList<qint64> &delays);
    // Whether a try of the item's own is due; the row then says "Retrying in …".
    bool isWaitingToRetry() const;
    // The automatic tries made since the series began.
    int retryCount() const { return m_retries; }
    // "30 seconds", "2 minutes", "1 hour": a wait as the row shows it, rounded up.
    static QString waitText(qint64 milliseconds);
    // Why the agent, not the user, paused the item: a metered network (downloads, HTTP and torrent) or
    // the battery (a complete torrent's seeding). A torrent paused so is saved as running, so that the
    // next start runs it again when the reason is gone.
    enum class AutoPause { None, Metered, Battery };
    AutoPause autoPause() const { return m_autoPause; }
    // Pauses the item for `reason` when it runs, and says so on its row; false when it did not run.
    bool pauseFor(AutoPause reason);
    // Ends an automatic pause and runs the item again; false when it was not paused so.
    bool resumeFromAutoPause();
    // Marks an item that did not start because of `reason` (it waits for the reason to go).
    void holdFor(AutoPause reason);
    // The row's line for `reason`.
    static QString autoPauseText(AutoPause reason);
    // Whether the address is one the agent can download (http or https).
    bool hasWebAddress() const;
    // Sets the row's status for an address that is not a web address; false for a web address.
    bool refuseNonWebAddress();
    // An address for a log line: without its user part and cut to a readable length.
    static QString loggableURL(const QString &fileURL);

    // The status line of a running download: "1.5Mb of 10.2Mb (45Kb/s) — 3 minutes left".
    static QString progressText(qint64 received, double total, double rate, double estimate);
    // The row of a transfer that does not run: the bytes its partial file holds of the whole, no rate
    // and no time left.
    void showPartialProgress();
    // The row of an item that starts as soon as a download slot is free says so.
    void showWaiting();
    // The time-left part of a status line (" — 3 minutes left"), empty from 60 hours on or without an
    // estimate.
    static QString timeLeftText(double seconds);
    // The size part of a size line: "2.9Kb ".
    static QString sizeText(qint64 size);
    // Where a finished download lands: `downloadPath` renamed to the suggested name (or without its last
    // extension), made unique in its folder unless it is a ".torrent", which replaces its older copy.
    static QString finalPathFor(const QString &downloadPath, const QString &suggestedName);
    // `name` with the counter `n` before its extension (none for 0), cut to `maxBytes` bytes.
    static QString numberedName(const QString &name, int n, qsizetype maxBytes);

    // After a finished download: hands the media to the media library or plays it, as the settings say.
    void postProcess();
    // The file to hand on: the item's file, or in a folder (a torrent of several files) the first entry
    // the player knows; empty when there is none.
    QString playableFile() const;
    // 0 when the file is no sound or movie that can be opened, 1 for sound, 2 for a movie.
    static int mediaType(const QString &path);
    // Adds the file of media type `type` to the library (then drops the agent's copy when the library
    // made its own) or plays it, as the settings say.
    void iTunesAction(const QString &path, int type);

    // The torrent of the item in the engine (RATorrentEngine): opened from `torrentInfo`, started,
    // paused, refreshed into the row's texts, closed. `fStat` is the newest snapshot taken.
    bool isTorrent() const;
    // The upload limit setting as the engine takes it: KiB/s, -1 for none.
    static int uploadLimitForEngine();
    bool torrentIsActive();
    bool isSeeding();
    void initNewTorrent();
    void initTorrent();
    void createTorrentInfo();
    void startTorrent();
    void pauseTorrent();
    void resumeTorrent();
    void closeTorrent();
    void removeTorrent();
    void updateTorrent();
    // `detail`, `status` and `progress` from the snapshot in `fStat`.
    void torrentProgressed();
    // A stopped torrent settled and a fresh snapshot taken into `fStat`; needs `fHandle`.
    const rivo::TorrentStatus &refreshTorrentStatus();
    rivo::Torrent *fHandle = nullptr;
    std::optional<rivo::TorrentInfo> fInfo;
    std::optional<rivo::TorrentStatus> fStat;

Q_SIGNALS:
    void statusChanged();
    void detailChanged();
    void sizeInfoStringChanged();
    void fileLengthChanged();
    void progressChanged();
    // The queue should be saved (a download was stopped by the user, or finished).
    void needsSave(RAItem *item);
    // A download slot came free: the next pending download may start.
    void needsNextDownload(RAItem *item);

private:
    void releaseDownloader();
    void finishFailed(const QString &text, const QByteArray &resumeData = {}, bool passing = false,
                      qint64 retryAfterSeconds = -1);
    // Starts the wait before the next automatic try of a failure shown as `reason`; false when the
    // setting is off or the series is used up (then it ends).
    bool scheduleRetry(const QString &reason, qint64 retryAfterSeconds);
    void stopRetry();
    void retryTick();
    // The partial file of a fresh download: `name`.partial in `folder`, numbered when another queued item
    // or a file on disk has that name already.
    QString freshPartialPath(const QString &folder, const QString &name) const;

    QString m_itemID;
    QString m_subID;
    QString m_source;
    QString m_permalink;
    QString m_filePath;
    QString m_torrentPath;
    QString m_fileURL;
    QString m_fileType;
    QString m_username;
    std::optional<QString> m_password;
    QString m_status;
    QString m_detail;
    QString m_sizeInfoString;
    QVariant m_fileLength;
    QVariant m_progress;
    std::optional<QJsonObject> m_resumeData;
    std::optional<QJsonObject> m_torrentInfo;
    FileTypes::IconNames m_icon;
    RADownloader *m_dl = nullptr;
    bool m_failed = false;
    QTimer *m_retryTimer = nullptr;
    QDeadlineTimer m_retryDue;
    QString m_retryReason;
    QString m_retryStatus;
    int m_retries = 0;
    bool m_retrying = false;
    AutoPause m_autoPause = AutoPause::None;
    // What the engine last said about the torrent: running (queued, checking, downloading) and its error.
    bool m_torrentRunning = false;
    QString m_torrentError;
    // What the row's torrent texts were last made from, and those texts. Hundreds of seeding items say
    // the same at every refresh: a snapshot equal to the last one gets the texts it gave then, set again
    // (so a status cleared in between comes back), instead of building them anew.
    struct TorrentRow {
        rivo::TorrentStatus stat;
        std::uint64_t totalBytes = 0;
        int pieceCount = 0;
        AutoPause autoPause = AutoPause::None;
        QString detail;
        QString status;
        QVariant progress;
    };
    std::optional<TorrentRow> m_torrentRow;
};
