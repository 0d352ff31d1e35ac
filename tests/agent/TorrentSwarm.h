// A swarm on loopback for the agent's torrent tests: opentracker with a whitelist of the test's info
// hashes, and aria2 peers (each on a loopback address of its own) that seed or download a torrent.
//
// Main thread only. Every process is ended by its id when its owner goes (testsupport::OwnedProcess).
#pragma once

#include "TestSupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace torrentswarm {

// opentracker on 127.0.0.1:port(), serving only the info hashes given (40 hex digits each).
class OpenTracker {
public:
    // On `port` when one is given (the torrents name it already), else on a free one.
    bool start(const QStringList &hexHashes, const QProcessEnvironment &environment, quint16 port = 0)
    {
        if (!m_dir.isValid())
            return false;
        // It changes root into the folder and drops to a user who must still read the whitelist.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup);
        if (!testsupport::writeFile(m_dir.path() + QStringLiteral("/whitelist.txt"),
                                    hexHashes.join(QLatin1Char('\n')).toLatin1() + '\n'))
            return false;
        QFile::setPermissions(m_dir.path() + QStringLiteral("/whitelist.txt"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                                  QFileDevice::ReadGroup);
        for (int attempt = 0; attempt < (port ? 1 : 3); ++attempt) {
            m_port = port ? port : testsupport::freeLoopbackPort();
            const QString portText = QString::number(m_port);
            if (!m_process.start(QStringLiteral("opentracker"),
                                 {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                                  portText, QStringLiteral("-P"), portText, QStringLiteral("-d"),
                                  m_dir.path(), QStringLiteral("-w"), QStringLiteral("/whitelist.txt")},
                                 environment))
                continue;
            // It reads the whitelist a moment after it accepts connections; until then every announce
            // is refused.
            if (testsupport::waitUntil([&] { return !m_process.isRunning() || answers(hexHashes.value(0)); },
                                       10000) &&
                m_process.isRunning())
                return true;
            m_process.terminate();
        }
        return false;
    }
    quint16 port() const { return m_port; }
    QString announceURL() const { return QStringLiteral("http://127.0.0.1:%1/announce").arg(m_port); }
    testsupport::OwnedProcess &process() { return m_process; }

private:
    // A stopped announce of a peer that was never there: answered without failure once the whitelist is
    // loaded, and it leaves nobody behind in the swarm.
    bool answers(const QString &hexHash) const
    {
        QByteArray request = "GET /announce?info_hash=";
        for (qsizetype i = 0; i + 1 < hexHash.size(); i += 2)
            request += '%' + hexHash.mid(i, 2).toLatin1();
        request += "&peer_id=-probe-000000000000&port=1&uploaded=0&downloaded=0&left=0&event=stopped"
                   "&compact=1 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
        if (!socket.waitForConnected(1000))
            return false;
        socket.write(request);
        QByteArray answer;
        for (int reads = 0; reads < 50 && socket.state() == QAbstractSocket::ConnectedState; ++reads)
            if (socket.waitForReadyRead(100))
                answer += socket.readAll();
        answer += socket.readAll();
        return !answer.isEmpty() && !answer.contains("failure reason");
    }

    QTemporaryDir m_dir;
    testsupport::OwnedProcess m_process;
    quint16 m_port = 0;
};

// One aria2 peer on `address` (a loopback address of its own: the engine keeps one peer per address).
class Aria2Peer {
public:
    // Seeds the content already in `folder` for as long as it runs; `uploadLimit` (bytes per second, 0
    // for none) keeps a download slow enough to be interrupted.
    bool seed(const QString &torrent, const QString &folder, const QString &address,
              const QProcessEnvironment &environment, int uploadLimit = 0)
    {
        QStringList arguments = common(address);
        arguments << QStringLiteral("--seed-ratio=0.0") << QStringLiteral("--check-integrity=true");
        if (uploadLimit > 0)
            arguments << QStringLiteral("--max-upload-limit=%1").arg(uploadLimit);
        arguments << QStringLiteral("--dir=") + folder << torrent;
        return m_process.start(QStringLiteral("aria2c"), arguments, environment);
    }
    // Downloads into `folder` and exits (status 0) once the content is complete.
    bool download(const QString &torrent, const QString &folder, const QString &address,
                  const QProcessEnvironment &environment)
    {
        QStringList arguments = common(address);
        arguments << QStringLiteral("--seed-time=0") << QStringLiteral("--dir=") + folder << torrent;
        return m_process.start(QStringLiteral("aria2c"), arguments, environment);
    }
    testsupport::OwnedProcess &process() { return m_process; }

private:
    QStringList common(const QString &address)
    {
        return {QStringLiteral("--no-conf=true"),
                QStringLiteral("--enable-dht=false"),
                QStringLiteral("--bt-enable-lpd=false"),
                QStringLiteral("--disable-ipv6=true"),
                QStringLiteral("--interface=") + address,
                QStringLiteral("--listen-port=%1").arg(testsupport::freeLoopbackPort()),
                QStringLiteral("--file-allocation=none"),
                QStringLiteral("--summary-interval=0"),
                QStringLiteral("--console-log-level=notice"),
                QStringLiteral("--bt-tracker-interval=2")};
    }

    testsupport::OwnedProcess m_process;
};

} // namespace torrentswarm
