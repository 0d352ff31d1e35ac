// One HTTP transfer of the feed reader's archive (or its signature) into a file, reporting to the update
// controller.
//
// Main thread only: the transfer's events and the reports arrive on the main event loop. The downloader
// owns its network access, its reply and its open file; it does not own its delegate. After a finish or
// a failure it holds no transfer and its owner releases it (deleteLater: reports are made from inside
// the transfer's events).
//
// Only trusted transports are used: https with the server's certificate checked against the system's
// authorities (and those of the caCertificates setting), or plain http to a loopback address; a redirect
// elsewhere ends the transfer as a failure. The server's one authentication challenge is answered with
// the serverUser setting and its password from the Secret Service; a second challenge fails the transfer.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <memory>

class QAuthenticator;
class QNetworkReply;
class RIDownloader;

// What the downloader reports to.
class RIDownloaderDelegate {
public:
    virtual void setFileLength(qint64 length) = 0;
    virtual void downloadProgressed(RIDownloader *downloader, float progress) = 0;
    virtual void downloadFinished(RIDownloader *downloader) = 0;
    virtual void downloadFailed(RIDownloader *downloader) = 0;

protected:
    ~RIDownloaderDelegate() = default;
};

class RIDownloader : public QObject {
    Q_OBJECT
public:
    // Starts the transfer of `url` into `path` (overwritten). None when the address is not a trusted
    // transport or the transfer cannot be created.
    static RIDownloader *initWithURL(const QUrl &url, const QString &path, RIDownloaderDelegate *delegate,
                                     QObject *parent = nullptr);
    ~RIDownloader() override;

    void cancelDownload();

    RIDownloaderDelegate *delegate() const { return m_delegate; }
    void setDelegate(RIDownloaderDelegate *delegate) { m_delegate = delegate; }
    qint64 bytesReceived() const { return m_bytesReceived; }
    void setBytesReceived(qint64 bytes) { m_bytesReceived = bytes; }
    qint64 expectedLength() const { return m_expectedLength; }
    double rate() const { return m_rate; }
    double estimate() const { return m_estimate; }
    QString downloadPath() const { return m_path; }
    // Why the transfer failed, once it has, naming the address; never holds a password.
    QString errorText() const { return m_errorText; }

    // "Velo/3.0 (Mac OS X; ppc i386; " + the productWebPage setting + ")".
    static QByteArray userAgent();

private:
    RIDownloader(const QString &path, RIDownloaderDelegate *delegate, QObject *parent);
    bool start(const QUrl &url);
    void onReadyRead();
    void onFinished();
    void onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator);
    bool handleResponse();
    void didReceiveDataOfLength(qint64 length);
    bool drainBody();
    void fail(const QString &text);
    // The address as a log or a sheet may show it: without user name or password.
    QString shownAddress() const;
    void releaseTransfer();

    RIDownloaderDelegate *m_delegate;
    qint64 m_bytesReceived = 0;
    qint64 m_expectedLength = 0;
    qint64 m_byteOffset = 0;
    double m_rate = 0;
    double m_estimate = 0;
    QString m_path;
    QDateTime m_date;

    QUrl m_url;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    QPointer<QNetworkReply> m_reply;
    QFile m_file;
    bool m_responseHandled = false;
    bool m_discardBody = false;
    int m_challenges = 0;
    QString m_errorText;
};
