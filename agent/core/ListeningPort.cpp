#include "ListeningPort.h"

#include <QDir>
#include <QFile>
#include <QSet>

namespace ListeningPort {

namespace {

constexpr const char *listenState = "0A";

// The socket inodes of the listeners on `port` in one of the kernel's tables.
void listenersIn(const QString &table, quint16 port, QSet<QByteArray> *inodes)
{
    QFile file(table);
    if (!file.open(QIODevice::ReadOnly))
        return;
    file.readLine();
    while (!file.atEnd()) {
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        if (fields.size() < 10 || fields.at(3) != listenState)
            continue;
        const QByteArray local = fields.at(1);
        bool number = false;
        const uint localPort = local.mid(local.lastIndexOf(':') + 1).toUInt(&number, 16);
        if (number && localPort == port)
            inodes->insert(fields.at(9));
    }
}

} // namespace

State stateOf(quint16 port)
{
    QSet<QByteArray> inodes;
    listenersIn(QStringLiteral("/proc/net/tcp"), port, &inodes);
    listenersIn(QStringLiteral("/proc/net/tcp6"), port, &inodes);
    if (inodes.isEmpty())
        return State::Nobody;
    const QDir descriptors(QStringLiteral("/proc/self/fd"));
    for (const QString &entry : descriptors.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray target = QFile::encodeName(QFile::symLinkTarget(descriptors.filePath(entry)));
        // "socket:[INODE]", which symLinkTarget answers as a path in the folder.
        const qsizetype open = target.lastIndexOf("socket:[");
        if (open < 0)
            continue;
        const QByteArray inode = target.mid(open + 8).chopped(1);
        if (inodes.contains(inode))
            return State::Ours;
    }
    return State::Another;
}

} // namespace ListeningPort
