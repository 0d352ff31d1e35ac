// The torrent engine's public face: the only header the agent and the tools include. Everything else
// under engine/ is the engine's own business and may change without notice.
//
// A `Session` is one engine (its torrents, listening port, NAT traversal, rate limits); a `Torrent` is
// one torrent opened in it. Both are opaque and owned by the engine between their open and close. What
// the engine reports comes back as plain values (`TorrentStatus`, `TorrentInfo`, `NatStatus`) that the
// caller keeps as long as it likes.
//
// Threads: every call on one session and its torrents comes from one thread (the caller's main
// thread). Each is run by the session's own network thread while the caller waits; `torrentStatus`
// instead reads what that thread last published, and never waits. `torrentStop` blocks until the
// torrent's storage is closed. Every torrent is closed before its session.
//
// Two sessions in one process work side by side: each owns its torrents, listener, NAT traversal,
// choker, check queue, rate limits and network loop. What stays shared by the whole process is only
// what the platform makes the process's: the descriptor budget (the descriptor limit), the host-name
// resolver (its lookups cannot be cut short, so its threads are never joined), the log (standard error
// and the TR_DEBUG setting), the folders found from HOME, and SIGPIPE ignored; and, in tests only, their
// replacements of the clocks and of host-name lookups.
//
// Results: 0 (`TR_OK`) is success, anything else one of the codes of engine/base/codes.h, whose values
// and texts stay fixed because the agent shows them and stored states carry them. Nothing throws.
#pragma once

#include "engine/base/codes.h"
#include "engine/base/figures.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rivo {

struct Session;
struct Torrent;
struct NatProbe;

// A torrent's status: one bit at a time.
inline constexpr int STATE_QUEUED_FOR_CHECK = 1;
inline constexpr int STATE_CHECKING = 2;
inline constexpr int STATE_DOWNLOADING = 4;
inline constexpr int STATE_SEEDING = 8;
inline constexpr int STATE_STOPPING = 16;
inline constexpr int STATE_STOPPED = 32;
inline constexpr int STATE_INACTIVE = 64;
inline constexpr int TR_STATUS_ACTIVE = 0x0F;   // queued, checking, downloading or seeding
inline constexpr int TR_STATUS_INACTIVE = 0x70; // stopping, stopped or inactive

// Why `torrentOpen` gave no torrent.
inline constexpr int TR_OPEN_INVALID = 1;   // not a torrent file the engine reads
inline constexpr int TR_OPEN_DUPLICATE = 3; // a torrent of the same info hash is open in the session
inline constexpr int TR_OPEN_NO_MEMORY = 666;

// The combined NAT-PMP and UPnP mapping state.
inline constexpr int NAT_STATUS_MAPPING = 1;
inline constexpr int NAT_STATUS_MAPPED = 2;
inline constexpr int NAT_STATUS_NO_GATEWAY = 3;
inline constexpr int NAT_STATUS_ERROR = 4;
inline constexpr int NAT_STATUS_UNMAPPING = 5;
inline constexpr int NAT_STATUS_OFF = 6;

// Where peers came from, counted in `TorrentStatus::peersBySource`.
inline constexpr int PEER_FROM_INCOMING = 0;
inline constexpr int PEER_FROM_ANNOUNCE = 1;
inline constexpr int PEER_FROM_RESUME = 2;
inline constexpr int PEER_FROM_EXCHANGE = 3;

struct NatStatus {
    int status = NAT_STATUS_OFF;
    int publicPort = 0; // the port the outside world reaches; 0 when none is mapped or bound
};

struct TrackerAddress {
    std::string host;
    int port = 0;
    std::string announcePath; // path and query, beginning with "/"
};

struct TorrentFile {
    std::uint64_t length = 0;
    std::string name; // relative to the download folder
};

// What a .torrent file says, as the engine reads it.
struct TorrentInfo {
    std::string torrentPath;
    std::string name;
    std::string infoHashHex; // 40 lower-case hex digits
    bool isPrivate = false;
    int pieceLength = 0;
    int pieceCount = 0;
    std::uint64_t totalBytes = 0;
    std::vector<std::vector<TrackerAddress>> trackerTiers; // the http:// trackers, tier by tier
    std::vector<std::string> unusableTrackers; // announce addresses the engine cannot speak to
    std::vector<TorrentFile> files;
    std::string comment;
    std::string createdBy;
    int creationDate = 0; // seconds since 1970; 0 when the file gives none
};

// One snapshot of a torrent: its state and tracker, and the figures (rates in KiB/s, counts of -1
// unknown) of engine/base/figures.h.
struct TorrentStatus : TorrentFigures {
    int status = STATE_INACTIVE;
    int error = TR_OK;
    std::string errorText; // the engine's or the tracker's own words for `error`
    bool trackerUnreachable = false;
    bool hasTracker = false;
    TrackerAddress tracker; // the tracker in use, else the first one of the file
};

// None when memory runs out. `tag` names the session's resume files and private copies.
Session *sessionOpen(const char *tag);
// Every torrent of the session has been closed before.
void sessionClose(Session *session);
// The listening port (0 lets the system pick). A torrent opened before any port is set listens on 9090.
void sessionSetPort(Session *session, int port);
void sessionSetNatTraversal(Session *session, bool on);
NatStatus sessionNatStatus(Session *session);
// KiB/s for every torrent together that has no limit of its own; -1 unlimited, 0 nothing. Applies at
// once, to running torrents too.
void sessionSetRateLimits(Session *session, int downloadLimit, int uploadLimit);

// The torrent of the .torrent file at `path`, inactive; none with `*error` set to a TR_OPEN_ code.
Torrent *torrentOpen(Session *session, const char *path, int *error);
// KiB/s; -1 unlimited.
void torrentSetUploadLimit(Torrent *torrent, int limit);
TorrentInfo torrentInfo(Torrent *torrent);
// The first call also reads the torrent's fast-resume file from the folder.
void torrentSetFolder(Torrent *torrent, const char *folder);
std::string torrentFolder(Torrent *torrent);
// Queues an inactive torrent for its check, after which it downloads or seeds; anything else is left
// as it is. A transfer of the same name into the same folder gives TR_ERR_DUPLICATE_TRANSFER in the
// status instead.
void torrentStart(Torrent *torrent);
// Only for an active torrent; returns once its storage is closed. The torrent goes on through
// STOPPING and STOPPED (the tracker hears "stopped") until `torrentSettle` makes it INACTIVE.
void torrentStop(Torrent *torrent);
// Only reports: it never changes the torrent.
TorrentStatus torrentStatus(Torrent *torrent);
// What a stopped torrent still holds is let go here: a STOPPED torrent (or one STOPPING for longer than
// a tracker may take) joins its work, frees its peers and tracker client and becomes INACTIVE, ready
// for a start. Anything else is left as it is. Cheap; callers run it where they poll the status.
void torrentSettle(Torrent *torrent);
// Stops what still runs and frees the torrent; nothing of it may be used again.
void torrentClose(Torrent *torrent);
// The peer at `address`:`port` (IPv4, both in network order) joins the started torrent as if a tracker
// had named it; false when it was not taken (60 peers already, an address known or banned).
bool torrentAddPeer(Torrent *torrent, std::uint32_t address, std::uint16_t port);
// How many of its pieces the torrent has verified; during its opening check, once the check is done.
int torrentPiecesPresent(Torrent *torrent);
// True while the tracker has yet to take the "completed" announce of a torrent that finished.
bool torrentAnnouncePending(Torrent *torrent);

// What `metainfoRead` and `torrentCheck` answer.
struct CheckResult {
    int code = TR_OK;     // TR_OK, or why nothing was checked
    std::string message;  // the reason for a failure, for a person; empty on success
    int present = 0;      // pieces present
    int count = 0;        // pieces in the torrent
};

// Reads a .torrent file without a session. TR_OK and `*info` filled, else TR_OPEN_INVALID (the reason
// goes to the engine's log).
int metainfoRead(const char *path, TorrentInfo *info);
// Checks the download of the torrent at `torrentPath` in `folder` as a start would (its fast-resume
// file under `tag`, else hashing every piece) and writes the resume file. Only reads the data: nothing
// is created, extended or moved. `progress` (may be empty) hears (checked, count) now and then. Needs
// no session; beside an open one it shares the process's descriptor budget and leaves it running.
CheckResult torrentCheck(const char *tag, const char *torrentPath, const char *folder,
                         const std::function<void(int checked, int count)> &progress);

// A listening port with NAT traversal and nothing else, for finding out whether a router forwards it.
// None when the port cannot be bound. Driven by `natProbePulse` from one thread.
NatProbe *natProbeOpen(int port);
void natProbeSetEnabled(NatProbe *probe, bool on);
// One step of the mappings; anyone who connects is accepted and let go.
void natProbePulse(NatProbe *probe);
NatStatus natProbeStatus(NatProbe *probe);
void natProbeClose(NatProbe *probe);
// "mapping", "mapped", "no-gateway", "error", "unmapping" or "off".
const char *natStatusWord(int status);

// Every engine message from now on begins with `prefix` (a tool's name and the file it works on).
void logSetPrefix(const std::string &prefix);

} // namespace rivo
