// One HTTP transfer of an enclosure straight into a file, reporting to its delegate (the item).
//
// Main thread only: the transfer's events arrive on the main event loop, and so do the reports. The
// downloader owns its network access, its reply and its open file; it does not own its delegate. After a
// finish, a failure or a stop it holds no transfer, and its owner releases it (deleteLater: the reports are
// made from inside the transfer's events).
//
// Resume data is a compact JSON property list: "URL" (string), "path" (string), "bytesWritten"
// (number) and the validators "ETag" and "Last-Modified" (strings) that the continuation sends back in
// If-Range. A transfer without a validator cannot be continued safely and yields no resume data.
//
// While a transfer runs it offers the same list without "bytesWritten" and with "expectedLength"
// (`runningResumeData`): the owner keeps it so that a process killed mid-download continues from as
// far as its file got (the file's size, clamped to the stated length) instead of from byte 0.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <memory>

class QAuthenticator;
class QNetworkReply;
class RADownloader;

// What the downloader asks of the item it reports to.
class RADownloaderDelegate {
public:
    virtual void downloadProgressed(RADownloader *downloader, float progress) = 0;
    virtual void downloadFinished(RADownloader *downloader) = 0;
    virtual void downloadFailed(RADownloader *downloader) = 0;
    // The total size became known.
    virtual void setFileLength(qint64 length) = 0;
    // The response arrived and `runningResumeData` describes the transfer from now on.
    virtual void downloadReceivedResponse(RADownloader *) {}
    // Read when the server asks for credentials.
    virtual QString username() const = 0;
    virtual QString password() = 0;

protected:
    ~RADownloaderDelegate() = default;
};

class RADownloader : public QObject {
    Q_OBJECT
public:
    // A fresh transfer of `url` into `path` (overwritten). None when the transfer cannot be created:
    // an address that is not http or https.
    static RADownloader *initWithURL(const QUrl &url, const QString &path, RADownloaderDelegate *delegate,
                                     qint32 length, QObject *parent = nullptr);
    // Continues the transfer described by `resumeData` into `path`. None when the data does not describe
    // a transfer or the file cannot be opened; `error` then says why.
    static RADownloader *initWithData(const QByteArray &resumeData, const QString &path,
                                      RADownloaderDelegate *delegate, qint32 length,
                                      QObject *parent = nullptr, QString *error = nullptr);
    ~RADownloader() override;

    // Stops the transfer and answers its resume data (empty when it cannot be continued).
    QByteArray cancelDownload();
    // What continues this transfer should the process end without a stop (a crash, kill -9): empty
    // before the response, and for transfers that cannot be continued.
    QByteArray runningResumeData() const;

    RADownloaderDelegate *delegate() const { return m_delegate; }
    void setDelegate(RADownloaderDelegate *delegate) { m_delegate = delegate; }
    qint64 bytesReceived() const { return m_bytesReceived; }
    void setBytesReceived(qint64 bytes) { m_bytesReceived = bytes; }
    qint64 expectedLength() const { return m_expectedLength; }
    qint64 byteOffset() const { return m_byteOffset; }
    double rate() const { return m_rate; }
    double estimate() const { return m_estimate; }
    QString downloadPath() const { return m_path; }
    // The server-suggested file name reduced to a plain name, or empty: the Content-Disposition's name,
    // else, after a redirect, the last component of the final address.
    QString fileName() const { return m_filename; }
    // Why the transfer failed, once it has.
    QString errorText() const { return m_errorText; }
    // After a failure that a continuation can mend (no data for a while, a closed connection, a full
    // disk): the resume data of what reached the file, as `cancelDownload` gives it; empty otherwise.
    QByteArray failureResumeData() const { return m_failureResumeData; }
    // Whether the failure may pass by itself, so that trying again later can succeed: the server could
    // not be reached or looked up, the connection was refused, reset or went silent, the server answered
    // 5xx, or 429 with a Retry-After. Never for another 4xx answer or a local error (the disk, the file).
    bool failureIsPassing() const { return m_failureIsPassing; }
    // The wait in seconds a 429 or 503 answer asked for in its Retry-After, or -1.
    qint64 retryAfterSeconds() const { return m_retryAfterSeconds; }
    // The seconds a Retry-After value asks for (a number of seconds or an HTTP date, from `now`), or -1.
    static qint64 retryAfterFromHeader(const QByteArray &value, const QDateTime &now);

    // The file name a Content-Disposition value suggests ("filename*" (RFC 6266) before "filename"),
    // reduced by `plainFileName`; empty when it has none.
    static QString fileNameFromContentDisposition(const QByteArray &value);
    // A name a server suggests made safe to use as it stands: its last path component, without leading
    // dots, at most 255 bytes (keeping the extension); empty when nothing usable is left.
    static QString plainFileName(const QString &suggested);
    // `name` with control characters (a line break from "%0A") and the characters that reorder text
    // (U+202E makes "gpj.exe" read as "exe.jpg") replaced by "_".
    static QString withoutControlCharacters(const QString &name);
    // `name` cut to at most `maxBytes` bytes of UTF-8, keeping a short extension and whole characters.
    static QString fittedFileName(const QString &name, qsizetype maxBytes);
    // How long a transfer may stay silent before it fails (30 seconds; tests shorten it).
    static int idleLimitMs();
    static void setIdleLimitMs(int milliseconds);
    // The limit all transfers share together, in bytes per second; 0 for none. A change applies at once
    // to running transfers.
    static qint64 rateLimit();
    static void setRateLimit(qint64 bytesPerSecond);
    // The User-Agent value of every enclosure request.
    static QByteArray userAgent();
    // A network access set up for enclosure transfers (proxies from the environment, safe redirects).
    static std::unique_ptr<QNetworkAccessManager> makeNetworkManager();

private:
    RADownloader(const QString &path, RADownloaderDelegate *delegate, qint32 length, QObject *parent);
    bool start(const QUrl &url, qint64 offset);
    void onReadyRead();
    void onFinished();
    void onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    bool handleResponse();
    void didReceiveResponse();
    void willResumeFromByte(qint64 start);
    void didReceiveDataOfLength(qint64 length);
    // Writes what the reply holds to the file; false when the transfer failed (and was reported).
    bool drainBody();
    // Ends the transfer with `text`; `resumable` keeps the resume data of what was written.
    void fail(const QString &text, bool resumable = false, bool passing = false);
    // Fails with the server's status line; whether it passes follows from the status.
    void failWithStatus(int status);
    // The resume data of the bytes in the file; empty when the transfer cannot be continued.
    QByteArray resumeDataOfFile(qint64 written) const;
    void releaseTransfer();
    // Drains what the limit allows now; the rest waits for the drain timer, and so does a finish that
    // arrived with bytes still unread.
    void onDrainTimer();
    void applyRateLimit();

    RADownloaderDelegate *m_delegate;
    qint64 m_bytesReceived = 0;
    qint64 m_expectedLength;
    qint64 m_byteOffset = 0;
    double m_rate = 0;
    double m_estimate = 0;
    QString m_path;
    QDateTime m_date;
    QString m_filename;

    QUrl m_url;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    QPointer<QNetworkReply> m_reply;
    QFile m_file;
    QByteArray m_chunk;
    qint64 m_requestedOffset = 0;
    bool m_responseHandled = false;
    bool m_discardBody = false;
    int m_challenges = 0;
    QByteArray m_etag;
    QByteArray m_lastModified;
    QString m_errorText;
    QByteArray m_failureResumeData;
    bool m_failureIsPassing = false;
    QTimer m_drainTimer;
    bool m_finishPending = false;
    qint64 m_retryAfterSeconds = -1;
};
