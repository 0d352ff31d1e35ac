#include "RADownloader.h"

#include "RASettings.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

namespace {

constexpr qint64 unknownLength = 1024000000;
constexpr int transferTimeoutMs = 30000;

bool isHttpURL(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

// A weak validator cannot be sent in If-Range, so only a strong ETag counts.
bool isStrongETag(const QByteArray &etag)
{
    return !etag.isEmpty() && !etag.startsWith("W/");
}

} // namespace

std::unique_ptr<QNetworkAccessManager> RADownloader::makeNetworkManager()
{
    // Proxies from the environment are what the reachability test accepts, so use them.
    static const bool proxiesFromEnvironment = [] {
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        return true;
    }();
    Q_UNUSED(proxiesFromEnvironment);
    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    return manager;
}

QByteArray RADownloader::userAgent()
{
    return "rivo (" + RASettings::stringValue(QLatin1String(RASettings::productWebPage)).toUtf8() +
           ", MacOSX)";
}

QString RADownloader::fileNameFromContentDisposition(const QByteArray &value)
{
    const int at = value.indexOf("filename=");
    if (at < 0)
        return {};
    QByteArray rest = value.mid(at + 9).trimmed();
    QByteArray name;
    if (rest.startsWith('"')) {
        const int close = rest.indexOf('"', 1);
        name = close < 0 ? rest.mid(1) : rest.mid(1, close - 1);
    } else {
        const int semicolon = rest.indexOf(';');
        name = (semicolon < 0 ? rest : rest.left(semicolon)).trimmed();
    }
    QString text = QString::fromUtf8(name);
    // The server names a file, never a place: only the last component counts.
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    text = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
    if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String("..") ||
        text.contains(QChar(0)))
        return {};
    return text;
}

RADownloader::RADownloader(const QString &path, RADownloaderDelegate *delegate, qint32 length,
                           QObject *parent)
    : QObject(parent), m_delegate(delegate), m_expectedLength(length), m_path(path)
{}

RADownloader::~RADownloader()
{
    releaseTransfer();
}

RADownloader *RADownloader::initWithURL(const QUrl &url, const QString &path, RADownloaderDelegate *delegate,
                                        qint32 length, QObject *parent)
{
    if (!isHttpURL(url))
        return nullptr;
    auto *downloader = new RADownloader(path, delegate, length, parent);
    if (!downloader->start(url, 0)) {
        delete downloader;
        return nullptr;
    }
    return downloader;
}

RADownloader *RADownloader::initWithData(const QByteArray &resumeData, const QString &path,
                                         RADownloaderDelegate *delegate, qint32 length, QObject *parent,
                                         QString *error)
{
    auto setError = [error](const QString &text) {
        if (error)
            *error = text;
    };
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(resumeData, &parseError);
    const QJsonObject data = document.object();
    const QUrl url(data.value(QLatin1String("URL")).toString());
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !isHttpURL(url) ||
        !data.value(QLatin1String("bytesWritten")).isDouble()) {
        setError(QStringLiteral("The resume data does not describe a transfer"));
        return nullptr;
    }
    auto *downloader = new RADownloader(path, delegate, length, parent);
    downloader->m_etag = data.value(QLatin1String("ETag")).toString().toUtf8();
    downloader->m_lastModified = data.value(QLatin1String("Last-Modified")).toString().toUtf8();
    downloader->m_file.setFileName(path);
    if (!QFileInfo(path).isFile() || !downloader->m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        setError(QStringLiteral("Cannot open %1: %2").arg(path, downloader->m_file.errorString()));
        delete downloader;
        return nullptr;
    }
    // Bytes past what the resume data vouches for may come from an interrupted write: drop them.
    const qint64 written = static_cast<qint64>(data.value(QLatin1String("bytesWritten")).toDouble());
    const qint64 offset = std::clamp<qint64>(written, 0, downloader->m_file.size());
    if (!downloader->m_file.resize(offset) || !downloader->m_file.seek(offset) ||
        !downloader->start(url, offset)) {
        setError(downloader->m_file.errorString());
        delete downloader;
        return nullptr;
    }
    return downloader;
}

bool RADownloader::start(const QUrl &url, qint64 offset)
{
    m_url = url;
    m_requestedOffset = offset;
    QNetworkRequest request(url);
    request.setTransferTimeout(transferTimeoutMs);
    request.setRawHeader("User-Agent", userAgent());
    // The body goes to disk exactly as it is served.
    request.setRawHeader("Accept-Encoding", "identity");
    if (offset > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
        if (isStrongETag(m_etag))
            request.setRawHeader("If-Range", m_etag);
        else if (!m_lastModified.isEmpty())
            request.setRawHeader("If-Range", m_lastModified);
    }
    // A network access of its own per transfer: the credentials it remembers are this item's alone,
    // never another item's for the same server.
    m_manager = makeNetworkManager();
    QNetworkAccessManager *manager = m_manager.get();
    m_reply = manager->get(request);
    if (!m_reply)
        return false;
    connect(m_reply, &QNetworkReply::readyRead, this, &RADownloader::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &RADownloader::onFinished);
    connect(manager, &QNetworkAccessManager::authenticationRequired, this,
            &RADownloader::onAuthenticationRequired);
    return true;
}

void RADownloader::onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator)
{
    if (reply != m_reply)
        return;
    // Credentials are tried exactly once: a second challenge means they were wrong, and leaving it
    // unanswered ends the transfer with a failure.
    if (m_challenges++ > 0 || !m_delegate)
        return;
    authenticator->setUser(m_delegate->username());
    authenticator->setPassword(m_delegate->password());
}

bool RADownloader::handleResponse()
{
    m_responseHandled = true;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status >= 300) {
        // An error page is not the enclosure; the failure is reported when the reply ends.
        m_discardBody = true;
        return true;
    }
    m_etag = m_reply->rawHeader("ETag");
    m_lastModified = m_reply->rawHeader("Last-Modified");
    const QByteArray disposition = m_reply->rawHeader("Content-Disposition");
    if (disposition.contains("filename=")) {
        const QString name = fileNameFromContentDisposition(disposition);
        if (!name.isEmpty())
            m_filename = name;
    }

    if (status == 206 && m_requestedOffset > 0) {
        const QByteArray range = m_reply->rawHeader("Content-Range");
        // "bytes START-END/TOTAL"
        const QByteArray start = range.mid(6, range.indexOf('-') - 6).trimmed();
        if (!range.startsWith("bytes ") || start.toLongLong() != m_requestedOffset) {
            fail(QStringLiteral("The server sent another part of the file than asked for"));
            return false;
        }
        willResumeFromByte(m_requestedOffset);
        return true;
    }
    // A fresh transfer, or a server that answered the whole body: start again from byte 0.
    if (m_file.isOpen())
        m_file.close();
    m_file.setFileName(m_path);
    // Unbuffered: the chunks are large already, a second copy through a small buffer only costs.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        fail(QStringLiteral("Cannot write %1: %2").arg(m_path, m_file.errorString()));
        return false;
    }
    m_path = m_file.fileName();
    didReceiveResponse();
    return true;
}

void RADownloader::didReceiveResponse()
{
    m_bytesReceived = 0;
    m_byteOffset = 0;
    m_date = QDateTime::currentDateTimeUtc();
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) {
        m_expectedLength = length.toLongLong();
        if (m_delegate)
            m_delegate->setFileLength(m_expectedLength);
    } else {
        m_expectedLength = unknownLength;
    }
}

void RADownloader::willResumeFromByte(qint64 start)
{
    if (!m_date.isValid())
        m_date = QDateTime::currentDateTimeUtc();
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    m_expectedLength = (length.isValid() ? length.toLongLong() : 0) + start;
    if (m_delegate)
        m_delegate->setFileLength(m_expectedLength);
    m_bytesReceived = start;
    m_byteOffset = start;
    if (m_delegate)
        m_delegate->downloadProgressed(this, m_expectedLength > 0
                                                 ? static_cast<float>(start) /
                                                       static_cast<float>(m_expectedLength) * 100.0f
                                                 : 0.0f);
}

void RADownloader::onReadyRead()
{
    if (!m_reply)
        return;
    if (!m_responseHandled && !handleResponse())
        return;
    drainBody();
}

bool RADownloader::drainBody()
{
    if (m_discardBody) {
        m_reply->skip(m_reply->bytesAvailable());
        return true;
    }
    // One reused buffer: fresh allocations for every arrival cost more than the copy into the file.
    constexpr qint64 chunkSize = 1 << 20;
    if (m_chunk.size() != chunkSize)
        m_chunk.resize(chunkSize);
    while (m_reply && m_reply->bytesAvailable() > 0) {
        const qint64 got = m_reply->read(m_chunk.data(), chunkSize);
        if (got <= 0)
            break;
        if (m_file.write(m_chunk.constData(), got) != got) {
            fail(QStringLiteral("Cannot write %1: %2").arg(m_path, m_file.errorString()));
            return false;
        }
        didReceiveDataOfLength(got);
    }
    return m_reply != nullptr;
}

void RADownloader::didReceiveDataOfLength(qint64 length)
{
    m_bytesReceived += length;
    const float percentage = m_expectedLength != 0 ? static_cast<float>(m_bytesReceived) /
                                                         static_cast<float>(m_expectedLength) * 100.0f
                                                   : 0.0f;
    if (m_date.isValid()) {
        const double elapsed = static_cast<double>(m_date.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
        // Within the first millisecond there is no rate to speak of.
        if (elapsed > 0) {
            m_rate = static_cast<double>(m_bytesReceived - m_byteOffset) / elapsed;
            m_estimate = m_rate > 0 ? static_cast<double>(m_expectedLength - m_bytesReceived) / m_rate : 0;
        }
    }
    if (m_delegate)
        m_delegate->downloadProgressed(this, percentage);
}

void RADownloader::onFinished()
{
    if (!m_reply)
        return;
    if (m_reply->error() != QNetworkReply::NoError) {
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 400) {
            fail(QStringLiteral("The server answered %1 %2")
                     .arg(status)
                     .arg(m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
            return;
        }
        // The network layer's texts may quote the address, password and all.
        QString text = m_reply->errorString();
        for (QUrl::FormattingOptions form :
             {QUrl::FormattingOptions(QUrl::PrettyDecoded), QUrl::FormattingOptions(QUrl::FullyEncoded)})
            text.replace(m_url.toString(form), m_url.toString(form | QUrl::RemoveUserInfo));
        fail(text);
        return;
    }
    if (!m_responseHandled && !handleResponse())
        return;
    if (!drainBody())
        return;
    if (m_discardBody) {
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        fail(QStringLiteral("The server answered %1 %2")
                 .arg(status)
                 .arg(m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        return;
    }
    const QVariant stated = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (stated.isValid() && m_bytesReceived != m_expectedLength) {
        fail(QStringLiteral("The connection closed after %1 of %2 bytes")
                 .arg(m_bytesReceived)
                 .arg(m_expectedLength));
        return;
    }
    if (!m_file.flush()) {
        fail(QStringLiteral("Cannot write %1: %2").arg(m_path, m_file.errorString()));
        return;
    }
    releaseTransfer();
    if (m_delegate)
        m_delegate->downloadFinished(this);
}

void RADownloader::fail(const QString &text)
{
    m_errorText = text;
    releaseTransfer();
    if (m_delegate)
        m_delegate->downloadFailed(this);
}

void RADownloader::releaseTransfer()
{
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        disconnect(m_manager.get(), &QNetworkAccessManager::authenticationRequired, this,
                   &RADownloader::onAuthenticationRequired);
        if (m_reply->isRunning())
            m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    if (m_file.isOpen())
        m_file.close();
}

QByteArray RADownloader::cancelDownload()
{
    // Bytes still buffered in the reply are dropped: the continuation asks for them again.
    const bool hadFile = m_file.isOpen();
    const qint64 written = hadFile ? m_file.size() : 0;
    releaseTransfer();
    if (!hadFile || m_discardBody || (!isStrongETag(m_etag) && m_lastModified.isEmpty()))
        return {};
    QJsonObject data{{QStringLiteral("URL"), m_url.toString()},
                     {QStringLiteral("path"), m_path},
                     {QStringLiteral("bytesWritten"), static_cast<double>(written)}};
    if (!m_etag.isEmpty())
        data.insert(QStringLiteral("ETag"), QString::fromUtf8(m_etag));
    if (!m_lastModified.isEmpty())
        data.insert(QStringLiteral("Last-Modified"), QString::fromUtf8(m_lastModified));
    return QJsonDocument(data).toJson(QJsonDocument::Compact);
}
