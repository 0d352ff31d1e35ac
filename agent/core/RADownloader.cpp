#include "RADownloader.h"

#include "RASettings.h"

#include "common/TransferProgress.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// The texts a failure leaves on the item's row, in the row's own strings table.
QString translated(const char *text)
{
    return QCoreApplication::translate("RAItem", text);
}

constexpr qint64 unknownLength = 1024000000;
constexpr qsizetype maxNameBytes = 255;
int transferTimeoutMs = 30000;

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

QUrl withoutUserInfo(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo);
}

// The value of `key=` in a Content-Disposition value, quotes removed; null when it is not there. The
// key must start a parameter, so "filename=" never matches inside "xfilename=".
QByteArray dispositionParameter(const QByteArray &value, const QByteArray &key)
{
    qsizetype at = -1;
    for (qsizetype from = 0; (at = value.indexOf(key, from)) >= 0; from = at + 1) {
        qsizetype before = at - 1;
        while (before >= 0 && (value.at(before) == ' ' || value.at(before) == '\t'))
            --before;
        if (before < 0 || value.at(before) == ';')
            break;
    }
    if (at < 0)
        return {};
    const QByteArray rest = value.mid(at + key.size()).trimmed();
    if (rest.startsWith('"')) {
        const qsizetype close = rest.indexOf('"', 1);
        return close < 0 ? rest.mid(1) : rest.mid(1, close - 1);
    }
    const qsizetype semicolon = rest.indexOf(';');
    QByteArray text = (semicolon < 0 ? rest : rest.left(semicolon)).trimmed();
    return text.isNull() ? QByteArray("") : text;
}

// An RFC 5987 value: CHARSET'LANGUAGE'PERCENT-ENCODED; null for a charset other than UTF-8 or
// ISO-8859-1, which cannot be read reliably.
QString extendedValue(const QByteArray &value)
{
    const qsizetype first = value.indexOf('\'');
    const qsizetype second = first < 0 ? -1 : value.indexOf('\'', first + 1);
    if (second < 0)
        return {};
    const QByteArray charset = value.left(first).toLower();
    const QByteArray bytes = QByteArray::fromPercentEncoding(value.mid(second + 1));
    if (charset == "utf-8")
        return QString::fromUtf8(bytes);
    if (charset == "iso-8859-1")
        return QString::fromLatin1(bytes);
    return {};
}

// One bucket for every transfer of the process: the limit is the user's for all downloads together.
struct Throttle {
    qint64 limit = 0;
    double tokens = 0;
    QDateTime refilled;
    QSet<RADownloader *> transfers;

    // At most `want` bytes that may be read now; 0 when the bucket is empty.
    qint64 take(qint64 want)
    {
        if (limit <= 0)
            return want;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        if (refilled.isValid())
            tokens = std::min<double>(tokens + static_cast<double>(refilled.msecsTo(now)) * limit / 1000.0,
                                      std::max<double>(limit / 4.0, 16384.0));
        refilled = now;
        const auto granted = std::min<qint64>(want, static_cast<qint64>(tokens));
        tokens -= static_cast<double>(granted);
        return granted;
    }
    // How long until a useful amount can be read again.
    int waitMs() const
    {
        if (limit <= 0)
            return 0;
        const double needed = std::min<double>(16384.0, limit / 20.0) - tokens;
        return std::clamp(static_cast<int>(needed * 1000.0 / static_cast<double>(limit)), 5, 250);
    }
};

Throttle &throttle()
{
    static Throttle shared;
    return shared;
}

} // namespace

qint64 RADownloader::rateLimit()
{
    return throttle().limit;
}

void RADownloader::setRateLimit(qint64 bytesPerSecond)
{
    Throttle &t = throttle();
    t.limit = std::max<qint64>(0, bytesPerSecond);
    t.tokens = 0;
    t.refilled = QDateTime();
    for (RADownloader *transfer : std::as_const(t.transfers))
        transfer->applyRateLimit();
}

void RADownloader::applyRateLimit()
{
    const qint64 limit = throttle().limit;
    // The network layer stops reading once its buffer is full, which slows the sender down; kept small
    // enough that it empties within about a second, so the idle limit never mistakes a throttled transfer
    // for a silent one.
    if (m_reply)
        m_reply->setReadBufferSize(limit > 0 ? std::max<qint64>(64 * 1024, limit) : 0);
    if (limit <= 0 && m_reply && m_responseHandled)
        QTimer::singleShot(0, this, &RADownloader::onDrainTimer);
}

void RADownloader::onDrainTimer()
{
    if (!m_reply)
        return;
    if (!m_responseHandled)
        return;
    if (!drainBody())
        return;
    if (m_finishPending && m_reply && m_reply->bytesAvailable() == 0) {
        m_finishPending = false;
        onFinished();
    }
}

int RADownloader::idleLimitMs()
{
    return transferTimeoutMs;
}

void RADownloader::setIdleLimitMs(int milliseconds)
{
    transferTimeoutMs = milliseconds;
}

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
    const QByteArray extended = dispositionParameter(value, "filename*=");
    if (!extended.isNull()) {
        const QString name = plainFileName(extendedValue(extended));
        if (!name.isEmpty())
            return name;
    }
    const QByteArray plain = dispositionParameter(value, "filename=");
    return plain.isNull() ? QString() : plainFileName(QString::fromUtf8(plain));
}

QString RADownloader::withoutControlCharacters(const QString &name)
{
    QString safe = name;
    for (QChar &c : safe) {
        const char16_t u = c.unicode();
        const bool reorders = u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
                              (u >= 0x2066 && u <= 0x2069);
        if (c.category() == QChar::Other_Control || reorders || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QLatin1Char('_');
    }
    return safe;
}

QString RADownloader::plainFileName(const QString &suggested)
{
    if (suggested.contains(QChar(0)))
        return {};
    QString text = withoutControlCharacters(suggested);
    // The server names a file, never a place: only the last component counts, and it is never hidden.
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    text = text.mid(text.lastIndexOf(QLatin1Char('/')) + 1);
    qsizetype dots = 0;
    while (dots < text.size() && text.at(dots) == QLatin1Char('.'))
        ++dots;
    text = text.mid(dots);
    if (text.isEmpty() || text.contains(QChar(0)))
        return {};
    return fittedFileName(text, maxNameBytes);
}

QString RADownloader::fittedFileName(const QString &name, qsizetype maxBytes)
{
    if (name.toUtf8().size() <= maxBytes)
        return name;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // An "extension" longer than this is part of the name, and goes with it.
    const QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
    const QStringView stem = QStringView(name).left(name.size() - extension.size());
    const qsizetype room = maxBytes - extension.toUtf8().size();
    // One pass: count each character's UTF-8 length and stop before the first that does not fit; a
    // surrogate pair is one character of four bytes and is never split.
    qsizetype used = 0;
    qsizetype keep = 0;
    while (keep < stem.size()) {
        const char16_t unit = stem.at(keep).unicode();
        const bool pair = QChar::isHighSurrogate(unit) && keep + 1 < stem.size() &&
                          QChar::isLowSurrogate(stem.at(keep + 1).unicode());
        const qsizetype bytes = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (used + bytes > room)
            break;
        used += bytes;
        keep += pair ? 2 : 1;
    }
    return stem.left(keep).toString() + extension;
}

RADownloader::RADownloader(const QString &path, RADownloaderDelegate *delegate, qint32 length,
                           QObject *parent)
    : QObject(parent), m_delegate(delegate), m_expectedLength(length), m_path(path)
{
    m_drainTimer.setSingleShot(true);
    connect(&m_drainTimer, &QTimer::timeout, this, &RADownloader::onDrainTimer);
    throttle().transfers.insert(this);
}

RADownloader::~RADownloader()
{
    throttle().transfers.remove(this);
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
    const QJsonValue bytesWritten = data.value(QLatin1String("bytesWritten"));
    // Without "bytesWritten" the data was taken from a running transfer: only a strong validator makes
    // the bytes on disk trustworthy enough to keep.
    const bool untilFileEnd = bytesWritten.isUndefined();
    const bool validated =
        isStrongETag(data.value(QLatin1String("ETag")).toString().toUtf8()) ||
        !data.value(QLatin1String("Last-Modified")).toString().isEmpty();
    if (parseError.error != QJsonParseError::NoError || !document.isObject() || !isHttpURL(url) ||
        !(bytesWritten.isDouble() || (untilFileEnd && validated))) {
        setError(translated("The resume data does not describe a transfer"));
        return nullptr;
    }
    auto *downloader = new RADownloader(path, delegate, length, parent);
    downloader->m_etag = data.value(QLatin1String("ETag")).toString().toUtf8();
    downloader->m_lastModified = data.value(QLatin1String("Last-Modified")).toString().toUtf8();
    downloader->m_file.setFileName(path);
    if (!QFileInfo(path).isFile() || !downloader->m_file.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        setError(translated("Cannot open %1: %2").arg(path, downloader->m_file.errorString()));
        delete downloader;
        return nullptr;
    }
    // Bytes past what the resume data vouches for may come from an interrupted write: drop them.
    qint64 written = static_cast<qint64>(bytesWritten.toDouble());
    if (untilFileEnd) {
        const QJsonValue stated = data.value(QLatin1String("expectedLength"));
        written = stated.isDouble() && stated.toDouble() > 0 ? static_cast<qint64>(stated.toDouble())
                                                             : downloader->m_file.size();
    }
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
    applyRateLimit();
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
    const QString suggested = fileNameFromContentDisposition(m_reply->rawHeader("Content-Disposition"));
    if (!suggested.isEmpty()) {
        m_filename = suggested;
    } else if (withoutUserInfo(m_reply->url()) != withoutUserInfo(m_url)) {
        // Reached through a redirect: the file is what the final address names, as a browser would
        // save it, not the first address (often a counter such as "redir").
        const QString name = plainFileName(m_reply->url().path(QUrl::FullyDecoded));
        if (!name.isEmpty())
            m_filename = name;
    }

    if (status == 206 && m_requestedOffset > 0) {
        const QByteArray range = m_reply->rawHeader("Content-Range");
        // "bytes START-END/TOTAL"
        const QByteArray start = range.mid(6, range.indexOf('-') - 6).trimmed();
        if (!range.startsWith("bytes ") || start.toLongLong() != m_requestedOffset) {
            fail(translated("The server sent another part of the file than asked for"));
            return false;
        }
        willResumeFromByte(m_requestedOffset);
        if (m_delegate)
            m_delegate->downloadReceivedResponse(this);
        return true;
    }
    // A fresh transfer, or a server that answered the whole body: start again from byte 0.
    if (m_file.isOpen())
        m_file.close();
    m_file.setFileName(m_path);
    // Unbuffered: the chunks are large already, a second copy through a small buffer only costs.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        fail(translated("Cannot write %1: %2").arg(m_path, m_file.errorString()));
        return false;
    }
    m_path = m_file.fileName();
    didReceiveResponse();
    if (m_delegate)
        m_delegate->downloadReceivedResponse(this);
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
        const qint64 allowed = throttle().take(std::min(m_reply->bytesAvailable(), chunkSize));
        if (allowed <= 0) {
            if (!m_drainTimer.isActive())
                m_drainTimer.start(throttle().waitMs());
            break;
        }
        const qint64 got = m_reply->read(m_chunk.data(), allowed);
        if (got <= 0)
            break;
        // Straight to the descriptor (the file is unbuffered anyway): QFile's text for a failed write
        // can be "Unknown error" where errno says "No space left on device".
        qint64 done = 0;
        while (done < got) {
            const ssize_t n = ::write(m_file.handle(), m_chunk.constData() + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const QString cause = n < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                            : QStringLiteral("the disk took no more bytes");
                fail(translated("Cannot write %1: %2").arg(m_path, cause), true);
                return false;
            }
            done += n;
        }
        didReceiveDataOfLength(got);
    }
    return m_reply != nullptr;
}

void RADownloader::didReceiveDataOfLength(qint64 length)
{
    m_bytesReceived += length;
    if (const auto speed = TransferProgress::speed(m_bytesReceived, m_byteOffset, m_expectedLength, m_date)) {
        m_rate = speed->rate;
        m_estimate = speed->estimate;
    }
    if (m_delegate)
        m_delegate->downloadProgressed(this, TransferProgress::percentage(m_bytesReceived, m_expectedLength));
}

void RADownloader::onFinished()
{
    if (!m_reply)
        return;
    if (m_reply->error() != QNetworkReply::NoError) {
        const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 400) {
            failWithStatus(status);
            return;
        }
        // Qt reports its own transfer timeout as a cancel.
        if (m_reply->error() == QNetworkReply::OperationCanceledError) {
            fail(translated("No data for %1 seconds").arg(QString::number(transferTimeoutMs / 1000.0)), true,
                 true);
            return;
        }
        // What the network or the far side did, not this machine's disk or a malformed answer.
        bool passing = false;
        switch (m_reply->error()) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TimeoutError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyConnectionClosedError:
        case QNetworkReply::ProxyNotFoundError:
        case QNetworkReply::ProxyTimeoutError:
        case QNetworkReply::ServiceUnavailableError:
        case QNetworkReply::InternalServerError:
        case QNetworkReply::UnknownServerError:
            passing = true;
            break;
        default:
            break;
        }
        fail(m_reply->errorString(), m_responseHandled, passing);
        return;
    }
    if (!m_responseHandled && !handleResponse())
        return;
    if (!drainBody())
        return;
    // Under a rate limit the last bytes may still wait in the reply: the drain timer finishes.
    if (!m_discardBody && m_reply->bytesAvailable() > 0) {
        m_finishPending = true;
        if (!m_drainTimer.isActive())
            m_drainTimer.start(throttle().waitMs());
        return;
    }
    if (m_discardBody) {
        failWithStatus(m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
        return;
    }
    const QVariant stated = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (stated.isValid() && m_bytesReceived != m_expectedLength) {
        fail(translated("The connection closed after %1 of %2 bytes")
                 .arg(m_bytesReceived)
                 .arg(m_expectedLength),
             true, true);
        return;
    }
    if (!m_file.flush()) {
        fail(translated("Cannot write %1: %2").arg(m_path, m_file.errorString()));
        return;
    }
    releaseTransfer();
    if (m_delegate)
        m_delegate->downloadFinished(this);
}

void RADownloader::failWithStatus(int status)
{
    const QByteArray retryAfter = m_reply->rawHeader("Retry-After");
    m_retryAfterSeconds = retryAfter.isEmpty() ? -1 : retryAfterFromHeader(retryAfter, QDateTime::currentDateTimeUtc());
    // Too many requests passes only when the server says when to come back.
    const bool passing = status >= 500 || (status == 429 && m_retryAfterSeconds >= 0);
    fail(translated("The server answered %1 %2")
             .arg(status)
             .arg(m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()),
         false, passing);
}

qint64 RADownloader::retryAfterFromHeader(const QByteArray &value, const QDateTime &now)
{
    const QByteArray text = value.trimmed();
    bool number = false;
    const qint64 seconds = text.toLongLong(&number);
    if (number)
        return seconds >= 0 ? seconds : -1;
    // An HTTP date is RFC 2822's with "GMT" for the zone, which Qt reads only as an offset.
    QString dateText = QString::fromLatin1(text);
    if (dateText.endsWith(QLatin1String(" GMT")))
        dateText = dateText.chopped(3) + QLatin1String("+0000");
    const QDateTime date = QDateTime::fromString(dateText, Qt::RFC2822Date);
    if (!date.isValid())
        return -1;
    return std::max<qint64>(0, now.secsTo(date));
}

void RADownloader::fail(const QString &text, bool resumable, bool passing)
{
    m_failureIsPassing = passing;
    m_failureResumeData = resumable && m_file.isOpen() ? resumeDataOfFile(m_file.size()) : QByteArray();
    // A continuation that failed before its body arrived (refused, a 503) leaves the partial file as it
    // found it: the next try continues from the same byte instead of starting over.
    if (passing && m_failureResumeData.isEmpty() && m_requestedOffset > 0 && m_file.isOpen() &&
        (!m_responseHandled || m_discardBody) && (isStrongETag(m_etag) || !m_lastModified.isEmpty())) {
        QJsonObject data{{QStringLiteral("URL"), m_url.toString()},
                         {QStringLiteral("path"), m_path},
                         {QStringLiteral("bytesWritten"), static_cast<double>(m_requestedOffset)}};
        if (!m_etag.isEmpty())
            data.insert(QStringLiteral("ETag"), QString::fromUtf8(m_etag));
        if (!m_lastModified.isEmpty())
            data.insert(QStringLiteral("Last-Modified"), QString::fromUtf8(m_lastModified));
        m_failureResumeData = QJsonDocument(data).toJson(QJsonDocument::Compact);
    }
    // The network layer's texts and the server's reason phrase may quote the address, password and all.
    m_errorText = text;
    if (!m_url.userInfo().isEmpty()) {
        for (QUrl::FormattingOptions form :
             {QUrl::FormattingOptions(QUrl::PrettyDecoded), QUrl::FormattingOptions(QUrl::FullyEncoded)})
            m_errorText.replace(m_url.toString(form), m_url.toString(form | QUrl::RemoveUserInfo));
        for (const QString &secret : {m_url.password(QUrl::FullyDecoded), m_url.password(QUrl::FullyEncoded)})
            if (!secret.isEmpty())
                m_errorText.replace(secret, QStringLiteral("****"));
    }
    releaseTransfer();
    if (m_delegate)
        m_delegate->downloadFailed(this);
}

void RADownloader::releaseTransfer()
{
    m_drainTimer.stop();
    m_finishPending = false;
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

QByteArray RADownloader::runningResumeData() const
{
    if (!m_file.isOpen() || m_discardBody || !m_responseHandled ||
        (!isStrongETag(m_etag) && m_lastModified.isEmpty()))
        return {};
    QJsonObject data{{QStringLiteral("URL"), m_url.toString()}, {QStringLiteral("path"), m_path}};
    if (m_expectedLength != unknownLength)
        data.insert(QStringLiteral("expectedLength"), static_cast<double>(m_expectedLength));
    if (!m_etag.isEmpty())
        data.insert(QStringLiteral("ETag"), QString::fromUtf8(m_etag));
    if (!m_lastModified.isEmpty())
        data.insert(QStringLiteral("Last-Modified"), QString::fromUtf8(m_lastModified));
    return QJsonDocument(data).toJson(QJsonDocument::Compact);
}

QByteArray RADownloader::cancelDownload()
{
    // Bytes still buffered in the reply are dropped: the continuation asks for them again.
    const bool hadFile = m_file.isOpen();
    const qint64 written = hadFile ? m_file.size() : 0;
    releaseTransfer();
    return hadFile ? resumeDataOfFile(written) : QByteArray();
}

QByteArray RADownloader::resumeDataOfFile(qint64 written) const
{
    if (m_discardBody || !m_responseHandled || (!isStrongETag(m_etag) && m_lastModified.isEmpty()))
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
