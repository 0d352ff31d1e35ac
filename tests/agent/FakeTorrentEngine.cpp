#include "FakeTorrentEngine.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>

#include <cstring>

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
    file.close();
    QFile::remove(torrent);
    QProcess mktorrent;
    mktorrent.start(QStringLiteral("mktorrent"),
                    {QStringLiteral("-l"), QStringLiteral("15"), QStringLiteral("-a"), announce,
                     QStringLiteral("-o"), torrent, content});
    if (!mktorrent.waitForFinished(30000) || mktorrent.exitStatus() != QProcess::NormalExit ||
        mktorrent.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("mktorrent failed: ") +
                     QString::fromLocal8Bit(mktorrent.readAllStandardError());
        return false;
    }
    return true;
}

FakeTorrentEngine::~FakeTorrentEngine()
{
    for (auto &[record, torrent] : m_torrents)
        metainfoFree(&torrent.record->info);
}

tr_handle_s *FakeTorrentEngine::engineOpen(const QString &tag)
{
    calls.append(QStringLiteral("engineOpen ") + tag);
    if (m_engine)
        violations.append(QStringLiteral("engineOpen while an engine is open"));
    m_engine = std::make_unique<tr_handle_s>();
    m_engine->tag = tag.toStdString();
    return m_engine.get();
}

void FakeTorrentEngine::engineSetBindPort(tr_handle_s *engine, int port)
{
    calls.append(QStringLiteral("engineSetBindPort %1").arg(port));
    if (engine != m_engine.get())
        violations.append(QStringLiteral("engineSetBindPort on an unknown engine"));
}

void FakeTorrentEngine::engineSetNatTraversal(tr_handle_s *engine, bool on)
{
    calls.append(QStringLiteral("engineSetNatTraversal %1").arg(on ? 1 : 0));
    if (engine != m_engine.get())
        violations.append(QStringLiteral("engineSetNatTraversal on an unknown engine"));
}

void FakeTorrentEngine::engineSetRateLimits(tr_handle_s *engine, int downloadLimit, int uploadLimit)
{
    // Kept apart from `calls`, whose exact sequences the lifecycle tests compare.
    rateLimits = {downloadLimit, uploadLimit};
    if (engine != m_engine.get())
        violations.append(QStringLiteral("engineSetRateLimits on an unknown engine"));
}

int FakeTorrentEngine::engineNatTraversalStatus(tr_handle_s *)
{
    return NatOff;
}

void FakeTorrentEngine::engineClose(tr_handle_s *engine)
{
    calls.append(QStringLiteral("engineClose"));
    if (engine != m_engine.get() || !m_engine)
        violations.append(QStringLiteral("engineClose of an unknown engine"));
    if (!m_torrents.empty())
        violations.append(QStringLiteral("engineClose with %1 torrent(s) open").arg(m_torrents.size()));
    m_engine.reset();
}

tr_torrent_s *FakeTorrentEngine::torrentOpen(tr_handle_s *engine, const QString &path, int *error)
{
    calls.append(QStringLiteral("torrentOpen ") + path);
    if (engine != m_engine.get() || !m_engine) {
        violations.append(QStringLiteral("torrentOpen on an unknown engine"));
        *error = OpenNoMemory;
        return nullptr;
    }
    if (failNextOpen) {
        *error = failNextOpen;
        failNextOpen = 0;
        return nullptr;
    }
    auto record = std::make_unique<tr_torrent_s>();
    if (metainfoLoad(&record->info, m_engine->tag.c_str(), QFile::encodeName(path).constData(), 0) != 0) {
        *error = OpenNotATorrent;
        return nullptr;
    }
    for (const auto &[open, torrent] : m_torrents) {
        if (std::memcmp(torrent.record->info.infoHash, record->info.infoHash, 20) == 0) {
            metainfoFree(&record->info);
            *error = OpenAlreadyOpen;
            return nullptr;
        }
    }
    record->handle = m_engine.get();
    record->status = STATE_INACTIVE;
    tr_torrent_s *key = record.get();
    Torrent &torrent = m_torrents[key];
    torrent.record = std::move(record);
    torrent.script.status = STATE_INACTIVE;
    const tr_info_s &info = torrent.record->info;
    if (!info.trackerList.empty() && !info.trackerList.front().trackers.empty())
        torrent.script.tracker = &info.trackerList.front().trackers.front();
    torrent.script.left = info.totalBytes;
    *error = 0;
    return key;
}

FakeTorrentEngine::Torrent *FakeTorrentEngine::find(tr_torrent_s *torrent, const char *operation)
{
    const auto found = m_torrents.find(torrent);
    if (found == m_torrents.end()) {
        violations.append(QLatin1String(operation) + QStringLiteral(" of a torrent that is not open"));
        return nullptr;
    }
    return &found->second;
}

QString FakeTorrentEngine::nameOf(tr_torrent_s *torrent) const
{
    const auto found = m_torrents.find(torrent);
    return found == m_torrents.end() ? QStringLiteral("?")
                                     : QString::fromUtf8(found->second.record->info.name);
}

void FakeTorrentEngine::torrentSetUploadLimit(tr_torrent_s *torrent, int limit)
{
    calls.append(QStringLiteral("torrentSetUploadLimit %1 %2").arg(nameOf(torrent)).arg(limit));
    find(torrent, "torrentSetUploadLimit");
}

const tr_info_s *FakeTorrentEngine::torrentGetInfo(tr_torrent_s *torrent)
{
    Torrent *open = find(torrent, "torrentGetInfo");
    return open ? &open->record->info : nullptr;
}

void FakeTorrentEngine::torrentSetFolder(tr_torrent_s *torrent, const QString &folder)
{
    calls.append(QStringLiteral("torrentSetFolder %1 %2").arg(nameOf(torrent), folder));
    if (Torrent *open = find(torrent, "torrentSetFolder"))
        open->folder = folder;
}

QString FakeTorrentEngine::torrentGetFolder(tr_torrent_s *torrent)
{
    Torrent *open = find(torrent, "torrentGetFolder");
    return open ? open->folder : QString();
}

void FakeTorrentEngine::torrentStart(tr_torrent_s *torrent)
{
    calls.append(QStringLiteral("torrentStart ") + nameOf(torrent));
    if (Torrent *open = find(torrent, "torrentStart")) {
        open->script.status = STATE_QUEUED_FOR_CHECK;
        open->script.error = 0;
        open->script.errorText[0] = 0;
    }
}

void FakeTorrentEngine::torrentStop(tr_torrent_s *torrent)
{
    calls.append(QStringLiteral("torrentStop ") + nameOf(torrent));
    Torrent *open = find(torrent, "torrentStop");
    if (!open)
        return;
    if (!(open->script.status & TR_STATUS_ACTIVE)) {
        violations.append(
            QStringLiteral("torrentStop of an inactive torrent (status %1)").arg(open->script.status));
        return;
    }
    open->script.status = STATE_STOPPED;
    open->script.downloadRate = 0;
    open->script.uploadRate = 0;
}

const tr_stat_s *FakeTorrentEngine::torrentStat(tr_torrent_s *torrent)
{
    Torrent *open = find(torrent, "torrentStat");
    if (!open)
        return nullptr;
    if (open->script.status == STATE_STOPPED)
        open->script.status = STATE_INACTIVE;
    tr_torrent_s &record = *open->record;
    record.statIndex = 1 - record.statIndex;
    record.stats[record.statIndex] = open->script;
    return &record.stats[record.statIndex];
}

void FakeTorrentEngine::torrentClose(tr_torrent_s *torrent)
{
    calls.append(QStringLiteral("torrentClose ") + nameOf(torrent));
    const auto found = m_torrents.find(torrent);
    if (found == m_torrents.end()) {
        violations.append(QStringLiteral("torrentClose of a torrent that is not open"));
        return;
    }
    metainfoFree(&found->second.record->info);
    m_torrents.erase(found);
}

tr_stat_s *FakeTorrentEngine::script(const QString &name)
{
    tr_torrent_s *torrent = torrentNamed(name);
    return torrent ? &m_torrents.at(torrent).script : nullptr;
}

tr_torrent_s *FakeTorrentEngine::torrentNamed(const QString &name) const
{
    for (const auto &[record, torrent] : m_torrents)
        if (QString::fromUtf8(torrent.record->info.name) == name)
            return record;
    return nullptr;
}
