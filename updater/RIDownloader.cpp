#include "RIDownloader.h"

#include "RISettings.h"
#include "ServerPassword.h"

#include "common/TransferProgress.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace {

constexpr qint64 unknownLength = 1024000000;
constexpr int transferTimeoutMs = 30000;

QString localized(const char *text)
{
    return QCoreApplication::translate("RIController", text);
}

QSslConfiguration sslConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString extra = RISettings::stringValue(RISettings::caCertificates);
    if (!extra.isEmpty())
        configuration.addCaCertificates(extra, QSsl::Pem);
    return configuration;
}

} // namespace

QByteArray RIDownloader::userAgent()
{
    return "Velo/3.0 (Mac OS X; ppc i386; " + RISettings::stringValue(RISettings::productWebPage).toUtf8() + ")";
}

RIDownloader::RIDownloader(const QString &path, RIDownloaderDelegate *delegate, QObject *parent)
    : QObject(parent), m_delegate(delegate), m_path(path)
{}

RIDownloader::~RIDownloader()
{
    releaseTransfer();
}

RIDownloader *RIDownloader::initWithURL(const QUrl &url, const QString &path, RIDownloaderDelegate *delegate,
                                        QObject *parent)
{
    if (!RISettings::isTrustedTransport(url))
        return nullptr;
    auto *downloader = new RIDownloader(path, delegate, parent);
    if (!downloader->start(url)) {
        delete downloader;
        return nullptr;
    }
    return downloader;
}

bool RIDownloader::start(const QUrl &url)
{
    static const bool proxiesFromEnvironment = [] {
        QNetworkProxyFactory::setUseSystemConfiguration(true);
        return true;
    }();
    Q_UNUSED(proxiesFromEnvironment);

    m_url = url;
    QNetworkRequest request(url);
    request.setTransferTimeout(transferTimeoutMs);
    request.setRawHeader("User-Agent", userAgent());
    request.setSslConfiguration(sslConfiguration());
    // Every redirect is checked against the same transport rule as the first address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    m_manager = std::make_unique<QNetworkAccessManager>();
    m_reply = m_manager->get(request);
    if (!m_reply)
        return false;
    connect(m_reply, &QNetworkReply::readyRead, this, &RIDownloader::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &RIDownloader::onFinished);
    connect(m_reply, &QNetworkReply::redirected, this, [this](const QUrl &target) {
        if (!m_reply)
            return;
        if (RISettings::isTrustedTransport(m_url.resolved(target)))
            Q_EMIT m_reply->redirectAllowed();
        else
            fail(localized("Refused a redirect of %1 to %2: only https:// addresses are trusted "
                           "(plain http:// only to a loopback address)")
                     .arg(shownAddress(), m_url.resolved(target).toString(QUrl::RemoveUserInfo)));
    });
    connect(m_manager.get(), &QNetworkAccessManager::authenticationRequired, this,
            &RIDownloader::onAuthenticationRequired);
    return true;
}

void RIDownloader::onAuthenticationRequired(QNetworkReply *reply, QAuthenticator *authenticator)
{
    if (reply != m_reply)
        return;
    // Credentials are tried exactly once: a challenge left unanswered ends the transfer as a failure.
    if (m_challenges++ > 0)
        return;
    const QString user = RISettings::stringValue(RISettings::serverUser);
    authenticator->setUser(user);
    authenticator->setPassword(ServerPassword::passwordForAccount(user));
}

bool RIDownloader::handleResponse()
{
    m_responseHandled = true;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status >= 300) {
        // An error page is not the archive; the failure is reported when the reply ends.
        m_discardBody = true;
        return true;
    }
    m_file.setFileName(m_path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        fail(localized("Cannot write %1: %2").arg(m_path, m_file.errorString()));
        return false;
    }
    m_path = m_file.fileName();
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
    return true;
}

void RIDownloader::onReadyRead()
{
    if (!m_reply)
        return;
    if (!m_responseHandled && !handleResponse())
        return;
    drainBody();
}

bool RIDownloader::drainBody()
{
    if (m_discardBody) {
        m_reply->skip(m_reply->bytesAvailable());
        return true;
    }
    while (m_reply && m_reply->bytesAvailable() > 0) {
        const QByteArray chunk = m_reply->read(1 << 20);
        if (chunk.isEmpty())
            break;
        if (m_file.write(chunk) != chunk.size()) {
            fail(localized("Cannot write %1: %2").arg(m_path, m_file.errorString()));
            return false;
        }
        didReceiveDataOfLength(chunk.size());
    }
    return m_reply != nullptr;
}

void RIDownloader::didReceiveDataOfLength(qint64 length)
{
    m_bytesReceived += length;
    if (const auto speed = TransferProgress::speed(m_bytesReceived, m_byteOffset, m_expectedLength, m_date)) {
        m_rate = speed->rate;
        m_estimate = speed->estimate;
    }
    if (m_delegate)
        m_delegate->downloadProgressed(this, TransferProgress::percentage(m_bytesReceived, m_expectedLength));
}

void RIDownloader::onFinished()
{
    if (!m_reply)
        return;
    const int status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (m_reply->error() != QNetworkReply::NoError || m_discardBody) {
        if (status >= 300) {
            QString answer = QString::number(status);
            const QString reason = m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
            if (!reason.isEmpty())
                answer += QLatin1Char(' ') + reason;
            fail(localized("The server answered %1 for %2").arg(answer, shownAddress()));
        } else {
            fail(localized("Cannot download %1: %2")
                     .arg(shownAddress(), m_reply->errorString().replace(m_url.toString(), shownAddress())));
        }
        return;
    }
    if (!m_responseHandled && !handleResponse())
        return;
    if (!drainBody())
        return;
    const QVariant stated = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (stated.isValid() && m_bytesReceived != m_expectedLength) {
        fail(localized("The connection closed after %1 of %2 bytes of %3")
                 .arg(m_bytesReceived)
                 .arg(m_expectedLength)
                 .arg(shownAddress()));
        return;
    }
    if (!m_file.flush()) {
        fail(localized("Cannot write %1: %2").arg(m_path, m_file.errorString()));
        return;
    }
    releaseTransfer();
    if (m_delegate)
        m_delegate->downloadFinished(this);
}

QString RIDownloader::shownAddress() const
{
    return m_url.toString(QUrl::RemoveUserInfo);
}

void RIDownloader::fail(const QString &text)
{
    m_errorText = text;
    releaseTransfer();
    if (m_delegate)
        m_delegate->downloadFailed(this);
}

void RIDownloader::releaseTransfer()
{
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        if (m_manager)
            disconnect(m_manager.get(), nullptr, this, nullptr);
        if (m_reply->isRunning())
            m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    if (m_file.isOpen())
        m_file.close();
}

void RIDownloader::cancelDownload()
{
    releaseTransfer();
}
