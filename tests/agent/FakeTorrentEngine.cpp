/*
 * Makes test torrents with mktorrent and stands in for a torrent engine by keeping handles and
 * status records in memory. An engine has to be open before a torrent can be, and its torrents are
 * to be closed before it is. Calls on a torrent look its handle up in one map, then change or copy
 * the record found there. Misuse is noted in `violations` for the test to check, so nothing here
 * stops the run. What torrentStat returns is whatever the test last wrote through the pointer from
 * script, unless a start, stop or settle changed it since.
 */
#include "FakeTorrentEngine.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>


bool makeTestTorrent(const QString &content, int bytes, const QString &torrent, const QString &announce,
                     QString *error)
{
    // Bytes of their own for every name, so no two test files share pieces.
    QRandomGenerator generator(qHash(QFileInfo(content).fileName()));
    QByteArray data(bytes, Qt::Uninitialized);
    for (char &byte : data)
        byte = static_cast<char>(generator.bounded(256));
    QFile file(content);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != bytes) {
        if (error)
            *error = QStringLiteral("cannot write ") + content;
        return false;
    }
    // Closing flushes what QFile still buffers, so mktorrent hashes the complete content.
    file.close();
    // mktorrent refuses to write over an existing output file, so one from an earlier run has to
    // go first.
    QFile::remove(torrent);
    QProcess mktorrent;
    // The piece length is given as a power of two: 15 means 2^15 = 32768 bytes.
    mktorrent.start(QStringLiteral("mktorrent"),
                    {QStringLiteral("-l"), QStringLiteral("15"), QStringLiteral("-a"), announce,
                     QStringLiteral("-o"), torrent, content});
    // The wait also returns false when the program could not be started or is still running after
    // 30 seconds. The exit code means something only after a normal exit, so that is tested first.
    if (!mktorrent.waitForFinished(30000) || mktorrent.exitStatus() != QProcess::NormalExit ||
        mktorrent.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("mktorrent failed: ") +
                     QString::fromLocal8Bit(mktorrent.readAllStandardError());
        return false;
    }
    return true;
}

FakeTorrentEngine::~FakeTorrentEngine() = default;

rivo::Session *FakeTorrentEngine::engineOpen(const QString &tag)
{
    calls.append(QStringLiteral("engineOpen ") + tag);
    if (m_engine)
        violations.append(QStringLiteral("engineOpen while an engine is open"));
    // Engines and torrents draw from one counter that is not reset: the first engine gets 0x1000,
    // a torrent opened next 0x1001. A stale handle therefore never equals a newer one.
    m_engine = reinterpret_cast<rivo::Session *>(m_nextHandle++);
    return m_engine;
}

void FakeTorrentEngine::engineSetBindPort(rivo::Session *engine, int port)
{
    calls.append(QStringLiteral("engineSetBindPort %1").arg(port));
    if (engine != m_engine)
        violations.append(QStringLiteral("engineSetBindPort on an unknown engine"));
}

void FakeTorrentEngine::engineSetNatTraversal(rivo::Session *engine, bool on)
{
    calls.append(QStringLiteral("engineSetNatTraversal %1").arg(on ? 1 : 0));
    if (engine != m_engine)
        violations.append(QStringLiteral("engineSetNatTraversal on an unknown engine"));
}

void FakeTorrentEngine::engineSetRateLimits(rivo::Session *engine, int downloadLimit, int uploadLimit)
{
    // Kept apart from `calls`, whose exact sequences the lifecycle tests compare.
    rateLimits = {downloadLimit, uploadLimit};
    if (engine != m_engine)
        violations.append(QStringLiteral("engineSetRateLimits on an unknown engine"));
}

int FakeTorrentEngine::engineNatTraversalStatus(rivo::Session *)
{
    return NatOff;
}

void FakeTorrentEngine::engineClose(rivo::Session *engine)
{
    calls.append(QStringLiteral("engineClose"));
    // The second test catches a null handle passed while no engine is open, which would compare
    // equal to m_engine.
    if (engine != m_engine || !m_engine)
        violations.append(QStringLiteral("engineClose of an unknown engine"));
    if (!m_torrents.empty())
        violations.append(QStringLiteral("engineClose with %1 torrent(s) open").arg(m_torrents.size()));
    m_engine = nullptr;
}

rivo::Torrent *FakeTorrentEngine::torrentOpen(rivo::Session *engine, const QString &path, int *error)
{
    calls.append(QStringLiteral("torrentOpen ") + path);
    if (engine != m_engine || !m_engine) {
        violations.append(QStringLiteral("torrentOpen on an unknown engine"));
        *error = OpenNoMemory;
        return nullptr;
    }
    // Taken after the engine check and before the file is read, so a call on an unknown engine
    // does not use the code up.
    if (failNextOpen) {
        *error = failNextOpen;
        failNextOpen = 0;
        return nullptr;
    }
    rivo::TorrentInfo info;
    if (rivo::metainfoRead(QFile::encodeName(path).constData(), &info) != TR_OK) {
        *error = OpenNotATorrent;
        return nullptr;
    }
    // Compared by info hash, so the same torrent under another path is refused as well.
    for (const auto &[open, torrent] : m_torrents) {
        if (torrent.info.infoHashHex == info.infoHashHex) {
            *error = OpenAlreadyOpen;
            return nullptr;
        }
    }
    auto *key = reinterpret_cast<rivo::Torrent *>(m_nextHandle++);
    // Map nodes stay where they are when others come or go, so pointers to this record hold until
    // torrentClose erases it.
    Open &torrent = m_torrents[key];
    torrent.info = std::move(info);
    torrent.script.status = rivo::STATE_INACTIVE;
    // Either the tier list or its first tier may be empty, and front() on an empty container is
    // undefined.
    if (!torrent.info.trackerTiers.empty() && !torrent.info.trackerTiers.front().empty()) {
        torrent.script.hasTracker = true;
        torrent.script.tracker = torrent.info.trackerTiers.front().front();
    }
    // A fresh torrent has everything still to download.
    torrent.script.left = torrent.info.totalBytes;
    *error = 0;
    return key;
}

// Notes a violation and returns null for a handle not in the map, so callers must test the result.
// `operation` only names the caller in that message.
FakeTorrentEngine::Open *FakeTorrentEngine::find(rivo::Torrent *torrent, const char *operation)
{
    const auto found = m_torrents.find(torrent);
    if (found == m_torrents.end()) {
        violations.append(QLatin1String(operation) + QStringLiteral(" of a torrent that is not open"));
        return nullptr;
    }
    return &found->second;
}

// Gives "?" without a violation: callers log the call first, and find or the erase then reports
// the bad handle once.
QString FakeTorrentEngine::nameOf(rivo::Torrent *torrent) const
{
    const auto found = m_torrents.find(torrent);
    return found == m_torrents.end() ? QStringLiteral("?") : QString::fromStdString(found->second.info.name);
}

void FakeTorrentEngine::torrentSetUploadLimit(rivo::Torrent *torrent, int limit)
{
    calls.append(QStringLiteral("torrentSetUploadLimit %1 %2").arg(nameOf(torrent)).arg(limit));
    find(torrent, "torrentSetUploadLimit");
}

rivo::TorrentInfo FakeTorrentEngine::torrentGetInfo(rivo::Torrent *torrent)
{
    Open *open = find(torrent, "torrentGetInfo");
    return open ? open->info : rivo::TorrentInfo{};
}

void FakeTorrentEngine::torrentSetFolder(rivo::Torrent *torrent, const QString &folder)
{
    calls.append(QStringLiteral("torrentSetFolder %1 %2").arg(nameOf(torrent), folder));
    if (Open *open = find(torrent, "torrentSetFolder"))
        open->folder = folder;
}

QString FakeTorrentEngine::torrentGetFolder(rivo::Torrent *torrent)
{
    Open *open = find(torrent, "torrentGetFolder");
    return open ? open->folder : QString();
}

void FakeTorrentEngine::torrentStart(rivo::Torrent *torrent)
{
    calls.append(QStringLiteral("torrentStart ") + nameOf(torrent));
    if (Open *open = find(torrent, "torrentStart")) {
        open->script.status = rivo::STATE_QUEUED_FOR_CHECK;
        open->script.error = 0;
        open->script.errorText.clear();
    }
}

void FakeTorrentEngine::torrentStop(rivo::Torrent *torrent)
{
    calls.append(QStringLiteral("torrentStop ") + nameOf(torrent));
    Open *open = find(torrent, "torrentStop");
    if (!open)
        return;
    // Tested as a bit mask, since the active states are several bits. A refused stop leaves status
    // and rates untouched.
    if (!(open->script.status & rivo::TR_STATUS_ACTIVE)) {
        violations.append(
            QStringLiteral("torrentStop of an inactive torrent (status %1)").arg(open->script.status));
        return;
    }
    open->script.status = rivo::STATE_STOPPED;
    open->script.downloadRate = 0;
    open->script.uploadRate = 0;
}

rivo::TorrentStatus FakeTorrentEngine::torrentStat(rivo::Torrent *torrent)
{
    // Counted before the lookup, so a call on a closed torrent counts too.
    ++statCalls;
    Open *open = find(torrent, "torrentStat");
    return open ? open->script : rivo::TorrentStatus{};
}

void FakeTorrentEngine::torrentSettle(rivo::Torrent *torrent)
{
    Open *open = find(torrent, "torrentSettle");
    // Any other state is left alone, so a torrent started again before the settle stays queued.
    if (open && open->script.status == rivo::STATE_STOPPED)
        open->script.status = rivo::STATE_INACTIVE;
}

void FakeTorrentEngine::torrentClose(rivo::Torrent *torrent)
{
    // The name has to be read before the erase below drops the record.
    calls.append(QStringLiteral("torrentClose ") + nameOf(torrent));
    if (m_torrents.erase(torrent) == 0)
        violations.append(QStringLiteral("torrentClose of a torrent that is not open"));
}

rivo::TorrentStatus *FakeTorrentEngine::script(const QString &name)
{
    rivo::Torrent *torrent = torrentNamed(name);
    return torrent ? &m_torrents.at(torrent).script : nullptr;
}

// Walks the map in handle order, so of two torrents with one name the one opened first is found.
rivo::Torrent *FakeTorrentEngine::torrentNamed(const QString &name) const
{
    for (const auto &[handle, torrent] : m_torrents)
        if (QString::fromStdString(torrent.info.name) == name)
            return handle;
    return nullptr;
}
