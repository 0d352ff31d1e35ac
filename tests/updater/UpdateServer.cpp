#include "UpdateServer.h"

#include "UpdaterTestSupport.h"

#include <QDir>

namespace updatertest {

bool UpdateServer::start()
{
    if (!m_root.isValid() || !QDir().mkpath(distFolder()) || !QDir().mkpath(openFolder()) || !QDir().mkpath(gzipFolder()))
        return false;
    const QString key = m_root.filePath(QStringLiteral("key.pem"));
    if (runTool(QStringLiteral("openssl"),
                {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                 QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                 QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate(), QStringLiteral("-days"),
                 QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                 QStringLiteral("subjectAltName=IP:127.0.0.1")}) != 0)
        return false;
    const QString passwords = m_root.filePath(QStringLiteral("htpasswd"));
    if (!testsupport::writeFile(passwords, QByteArray(user) + ":{PLAIN}" + password + "\n"))
        return false;
    m_tlsPort = testsupport::freeLoopbackPort();
    return m_nginx.start(m_root.path(),
                         QStringLiteral("    listen 127.0.0.1:%1 ssl;\n"
                                        "    ssl_certificate %2;\n"
                                        "    ssl_certificate_key %3;\n"
                                        "    location /dist/ { auth_basic \"rivo\"; auth_basic_user_file %4; }\n"
                                        "    location /gzip/ { gzip on; gzip_types *; gzip_min_length 1; }\n")
                             .arg(m_tlsPort)
                             .arg(certificate(), key, passwords));
}

QString UpdateServer::httpsFolderURL() const
{
    return QStringLiteral("https://127.0.0.1:%1/dist/").arg(m_tlsPort);
}

QString UpdateServer::httpFolderURL() const
{
    return m_nginx.url(QStringLiteral("/dist/"));
}

QString UpdateServer::openFolderURL() const
{
    return m_nginx.url(QStringLiteral("/open/"));
}

QString UpdateServer::gzipFolderURL() const
{
    return m_nginx.url(QStringLiteral("/gzip/"));
}

QList<QByteArray> UpdateServer::requests() const
{
    QList<QByteArray> lines = m_nginx.accessLog();
    lines.removeAll(QByteArray());
    return lines;
}

} // namespace updatertest
