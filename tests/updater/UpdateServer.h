// The update server of the road tests: nginx on loopback serving the folder "dist/" over https (a
// certificate made for 127.0.0.1 by the openssl tool, which the updater is told to trust through its
// caCertificates setting) and over plain http, both behind basic authentication for `user`/`password`,
// plus "open/" without authentication and "gzip/", compressed in transfer, on plain http.
#pragma once

#include "TestSupport.h"

#include <QTemporaryDir>

namespace updatertest {

class UpdateServer {
public:
    static constexpr char user[] = "alice";
    static constexpr char password[] = "s3cret pass";

    bool start();
    QString distFolder() const { return m_root.filePath(QStringLiteral("dist")); }
    QString openFolder() const { return m_root.filePath(QStringLiteral("open")); }
    QString gzipFolder() const { return m_root.filePath(QStringLiteral("gzip")); }
    // Folder addresses, with the trailing slash.
    QString httpsFolderURL() const;
    QString httpFolderURL() const;
    QString openFolderURL() const;
    QString gzipFolderURL() const;
    QString certificate() const { return m_root.filePath(QStringLiteral("cert.pem")); }
    // "STATUS|URI|USER_AGENT|...|AUTHORIZATION" lines, see testsupport::Nginx.
    QList<QByteArray> requests() const;
    QString errorText() { return QString::fromLocal8Bit(m_nginx.process().output()); }

private:
    QTemporaryDir m_root;
    testsupport::Nginx m_nginx;
    quint16 m_tlsPort = 0;
};

} // namespace updatertest
