// The torrent engine as the agent calls it: the engine handle's open and close with its port and
// mapping switch, and the life of one torrent (open, folder, start, stop, status snapshot, close).
//
// Main thread only: the engine is called from the agent's main thread, and `torrentStop` blocks it
// until the torrent's storage is closed. The records handed out (`tr_handle_s`, `tr_torrent_s`, the
// `tr_info_s` of an open torrent, `tr_stat_s` snapshots) belong to the engine: a snapshot stays readable
// until the second-next `torrentStat` of the same torrent, the metainfo until `torrentClose`.
//
// Two implementations: the engine library's own (`library`) and the scripted one of the tests,
// installed with `install`.
#pragma once

#include <QString>

struct tr_handle_s;
struct tr_torrent_s;
struct tr_info_s;
struct tr_stat_s;

class RATorrentEngine {
public:
    // What `torrentOpen` answers in `error` when it gives no torrent.
    static constexpr int OpenNotATorrent = 1;
    static constexpr int OpenAlreadyOpen = 3;
    static constexpr int OpenNoMemory = 666;

    // The mapping states `engineNatTraversalStatus` answers.
    static constexpr int NatOff = 6;

    virtual ~RATorrentEngine() = default;

    // None when memory runs out. `tag` names the engine's resume files.
    virtual tr_handle_s *engineOpen(const QString &tag) = 0;
    virtual void engineSetBindPort(tr_handle_s *engine, int port) = 0;
    virtual void engineSetNatTraversal(tr_handle_s *engine, bool on) = 0;
    // The engine-wide limits in KiB/s for every torrent together; -1 is unlimited.
    virtual void engineSetRateLimits(tr_handle_s *engine, int downloadLimit, int uploadLimit) = 0;
    // The combined NAT-PMP and UPnP mapping status.
    virtual int engineNatTraversalStatus(tr_handle_s *engine) = 0;
    // Every torrent must have been closed before.
    virtual void engineClose(tr_handle_s *engine) = 0;

    // The torrent of the .torrent file at `path`, not started; none with `error` set to one of the Open
    // codes above. No private copy of the file is made.
    virtual tr_torrent_s *torrentOpen(tr_handle_s *engine, const QString &path, int *error) = 0;
    // KiB/s; -1 is unlimited.
    virtual void torrentSetUploadLimit(tr_torrent_s *torrent, int limit) = 0;
    virtual const tr_info_s *torrentGetInfo(tr_torrent_s *torrent) = 0;
    // The first call also reads the torrent's fast-resume file.
    virtual void torrentSetFolder(tr_torrent_s *torrent, const QString &folder) = 0;
    virtual QString torrentGetFolder(tr_torrent_s *torrent) = 0;
    virtual void torrentStart(tr_torrent_s *torrent) = 0;
    // Only for an active torrent (status in 0x0F); returns once its storage is closed.
    virtual void torrentStop(tr_torrent_s *torrent) = 0;
    virtual const tr_stat_s *torrentStat(tr_torrent_s *torrent) = 0;
    virtual void torrentClose(tr_torrent_s *torrent) = 0;

    // The engine in use: the one installed, else the library's.
    static RATorrentEngine *shared();
    // Puts `engine` (not owned; none gives the library's back) in place of the library's.
    static void install(RATorrentEngine *engine);
    // The engine library's own.
    static RATorrentEngine *library();
};
