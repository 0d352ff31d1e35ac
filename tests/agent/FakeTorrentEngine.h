// A scripted torrent engine for the agent's tests: it loads real .torrent files with the engine's own
// metainfo reader (so names, sizes, trackers and open errors are real), keeps each torrent's status
// snapshot as the test writes it, and writes down every call the agent makes.
//
// State changes follow the engine's lifecycle where the agent relies on it: a start queues the torrent
// for its check, a stop leaves it stopped with its rates reset, and the next settle makes it inactive.
// Calls the engine forbids (a stop of an inactive torrent, an engine closed with torrents still open, a
// torrent used after its close) are written to `violations` instead of being carried out.
//
// Main thread only. Install it with RATorrentEngine::install and uninstall before it goes.
#pragma once

#include "RATorrentEngine.h"


#include <QString>
#include <QStringList>

#include <cstdint>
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

    rivo::Session *engineOpen(const QString &tag) override;
    void engineSetBindPort(rivo::Session *engine, int port) override;
    void engineSetNatTraversal(rivo::Session *engine, bool on) override;
    void engineSetRateLimits(rivo::Session *engine, int downloadLimit, int uploadLimit) override;
    int engineNatTraversalStatus(rivo::Session *engine) override;
    void engineClose(rivo::Session *engine) override;
    rivo::Torrent *torrentOpen(rivo::Session *engine, const QString &path, int *error) override;
    void torrentSetUploadLimit(rivo::Torrent *torrent, int limit) override;
    rivo::TorrentInfo torrentGetInfo(rivo::Torrent *torrent) override;
    void torrentSetFolder(rivo::Torrent *torrent, const QString &folder) override;
    QString torrentGetFolder(rivo::Torrent *torrent) override;
    void torrentStart(rivo::Torrent *torrent) override;
    void torrentStop(rivo::Torrent *torrent) override;
    rivo::TorrentStatus torrentStat(rivo::Torrent *torrent) override;
    void torrentSettle(rivo::Torrent *torrent) override;
    void torrentClose(rivo::Torrent *torrent) override;

    // The snapshot the next torrentStat of the open torrent named `name` hands out; null when none is
    // open under that name.
    rivo::TorrentStatus *script(const QString &name);
    rivo::Torrent *torrentNamed(const QString &name) const;
    // The next torrentOpen fails with this code (once), whatever the file.
    int failNextOpen = 0;

    // Every call as "operation argument", the torrent named by its metainfo name; torrentStat,
    // torrentSettle and torrentGetInfo calls are left out (they are many and follow every refresh).
    QStringList calls;
    // How many torrentStat calls were answered, to see who asks how often.
    int statCalls = 0;
    // The last engine-wide limits set (download, upload), none before the first.
    std::optional<std::pair<int, int>> rateLimits;
    QStringList violations;
    int openTorrents() const { return static_cast<int>(m_torrents.size()); }
    bool engineIsOpen() const { return m_engine != nullptr; }

private:
    struct Open {
        rivo::TorrentInfo info;
        QString folder;
        rivo::TorrentStatus script;
    };
    Open *find(rivo::Torrent *torrent, const char *operation);
    QString nameOf(rivo::Torrent *torrent) const;

    // The handles are only ever compared: no engine is behind them.
    rivo::Session *m_engine = nullptr;
    std::uintptr_t m_nextHandle = 0x1000;
    std::map<rivo::Torrent *, Open> m_torrents;
};
