// A scripted torrent engine for the agent's tests: it loads real .torrent files with the engine's own
// metainfo reader (so names, sizes, trackers and open errors are real), keeps each torrent's status
// snapshot as the test writes it, and writes down every call the agent makes.
//
// State changes follow the engine's lifecycle where the agent relies on it: a start queues the torrent
// for its check, a stop leaves it stopped and the next snapshot shows it inactive, with its rates reset.
// Calls the engine forbids (a stop of an inactive torrent, an engine closed with torrents still open, a
// torrent used after its close) are written to `violations` instead of being carried out.
//
// Main thread only. Install it with RATorrentEngine::install and uninstall before it goes.
#pragma once

#include "RATorrentEngine.h"

#include "engine/storage/records.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <utility>

// Writes `bytes` random bytes (the same for the same file name) to `content` and makes `torrent` of that one file with mktorrent
// (32 KiB pieces, announcing to `announce`). False, with the reason in `error`, when either step fails.
bool makeTestTorrent(const QString &content, int bytes, const QString &torrent,
                     const QString &announce = QStringLiteral("http://127.0.0.1:6969/announce"),
                     QString *error = nullptr);

class FakeTorrentEngine final : public RATorrentEngine {
public:
    ~FakeTorrentEngine() override;

    tr_handle_s *engineOpen(const QString &tag) override;
    void engineSetBindPort(tr_handle_s *engine, int port) override;
    void engineSetNatTraversal(tr_handle_s *engine, bool on) override;
    void engineSetRateLimits(tr_handle_s *engine, int downloadLimit, int uploadLimit) override;
    int engineNatTraversalStatus(tr_handle_s *engine) override;
    void engineClose(tr_handle_s *engine) override;
    tr_torrent_s *torrentOpen(tr_handle_s *engine, const QString &path, int *error) override;
    void torrentSetUploadLimit(tr_torrent_s *torrent, int limit) override;
    const tr_info_s *torrentGetInfo(tr_torrent_s *torrent) override;
    void torrentSetFolder(tr_torrent_s *torrent, const QString &folder) override;
    QString torrentGetFolder(tr_torrent_s *torrent) override;
    void torrentStart(tr_torrent_s *torrent) override;
    void torrentStop(tr_torrent_s *torrent) override;
    const tr_stat_s *torrentStat(tr_torrent_s *torrent) override;
    void torrentClose(tr_torrent_s *torrent) override;

    // The snapshot the next torrentStat of the open torrent named `name` hands out; null when none is
    // open under that name.
    tr_stat_s *script(const QString &name);
    tr_torrent_s *torrentNamed(const QString &name) const;
    // The next torrentOpen fails with this code (once), whatever the file.
    int failNextOpen = 0;

    // Every call as "operation argument", the torrent named by its metainfo name; torrentStat and
    // torrentGetInfo calls are left out (they are many and change nothing).
    QStringList calls;
    // The last engine-wide limits set (download, upload), none before the first.
    std::optional<std::pair<int, int>> rateLimits;
    QStringList violations;
    int openTorrents() const { return static_cast<int>(m_torrents.size()); }
    bool engineIsOpen() const { return m_engine != nullptr; }

private:
    struct Torrent {
        std::unique_ptr<tr_torrent_s> record;
        QString folder;
        tr_stat_s script;
    };
    Torrent *find(tr_torrent_s *torrent, const char *operation);
    QString nameOf(tr_torrent_s *torrent) const;

    std::unique_ptr<tr_handle_s> m_engine;
    std::map<tr_torrent_s *, Torrent> m_torrents;
};
