// The torrent engine as the agent calls it: the engine handle's open and close with its port and
// mapping switch, and the life of one torrent (open, folder, start, stop, status snapshot, close).
//
// Main thread only: the engine is called from the agent's main thread, and `torrentStop` blocks it
// until the torrent's storage is closed. The handles handed out (`rivo::Session`, `rivo::Torrent`)
// belong to the engine until their close; status snapshots and metainfo are values the caller keeps.
// A stopped torrent lets go of its peers and becomes inactive only in `torrentSettle`, which the caller
// runs wherever it takes a snapshot.
//
// Two implementations: the engine library's own (`library`) and the scripted one of the tests,
// installed with `install`.
#pragma once

#include "engine/engine.h"

#include <QString>

class RATorrentEngine {
public:
    // What `torrentOpen` answers in `error` when it gives no torrent.
    static constexpr int OpenNotATorrent = rivo::TR_OPEN_INVALID;
    static constexpr int OpenAlreadyOpen = rivo::TR_OPEN_DUPLICATE;
    static constexpr int OpenNoMemory = rivo::TR_OPEN_NO_MEMORY;

    // The mapping states `engineNatTraversalStatus` answers.
    static constexpr int NatOff = rivo::NAT_STATUS_OFF;

    virtual ~RATorrentEngine() = default;

    // None when memory runs out. `tag` names the engine's resume files.
    virtual rivo::Session *engineOpen(const QString &tag) = 0;
    virtual void engineSetBindPort(rivo::Session *engine, int port) = 0;
    virtual void engineSetNatTraversal(rivo::Session *engine, bool on) = 0;
    // The engine-wide limits in KiB/s for every torrent together; -1 is unlimited.
    virtual void engineSetRateLimits(rivo::Session *engine, int downloadLimit, int uploadLimit) = 0;
    // The combined NAT-PMP and UPnP mapping status.
    virtual int engineNatTraversalStatus(rivo::Session *engine) = 0;
    // Every torrent must have been closed before.
    virtual void engineClose(rivo::Session *engine) = 0;

    // The torrent of the .torrent file at `path`, not started; none with `error` set to one of the Open
    // codes above. No private copy of the file is made.
    virtual rivo::Torrent *torrentOpen(rivo::Session *engine, const QString &path, int *error) = 0;
    // KiB/s; -1 is unlimited.
    virtual void torrentSetUploadLimit(rivo::Torrent *torrent, int limit) = 0;
    virtual rivo::TorrentInfo torrentGetInfo(rivo::Torrent *torrent) = 0;
    // The first call also reads the torrent's fast-resume file.
    virtual void torrentSetFolder(rivo::Torrent *torrent, const QString &folder) = 0;
    virtual QString torrentGetFolder(rivo::Torrent *torrent) = 0;
    virtual void torrentStart(rivo::Torrent *torrent) = 0;
    // Only for an active torrent (status in 0x0F); returns once its storage is closed.
    virtual void torrentStop(rivo::Torrent *torrent) = 0;
    virtual rivo::TorrentStatus torrentStat(rivo::Torrent *torrent) = 0;
    // A torrent done stopping becomes inactive; anything else is left as it is.
    virtual void torrentSettle(rivo::Torrent *torrent) = 0;
    virtual void torrentClose(rivo::Torrent *torrent) = 0;

    // The engine in use: the one installed, else the library's.
    static RATorrentEngine *shared();
    // Puts `engine` (not owned; none gives the library's back) in place of the library's.
    static void install(RATorrentEngine *engine);
    // The engine library's own.
    static RATorrentEngine *library();
};
