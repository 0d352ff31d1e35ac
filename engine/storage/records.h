// The engine's two records: the engine handle (one per engine: its torrents and engine-wide services)
// and the torrent record (one per opened torrent), with the torrent status values.
//
// Engine open and close create and destroy the handle; torrent open and close create and destroy the
// torrent records and everything they point to. Fields whose records belong to other modules stay null
// until those modules fill them; each pointer below is owned by the record that holds it, unless its
// comment says it points into another record.
//
// Locks: the handle's shared lock (inside the shared-services record) guards torrentList, torrentCount
// and the port and NAT state; a torrent's lock guards every other field of that torrent, its peers, its
// completion and its storage. The shared lock is always taken first; nothing takes it while holding a
// torrent's lock.
#pragma once

#include "engine/storage/geometry.h"
#include "engine/wire/metainfo.h"
#include "engine/base/platform.h"
#include "engine/base/ratecontrol.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <array>
#include <deque>
#include <unordered_map>
#include <vector>

struct Completion;
struct TrackerClient;
struct PieceIO;
struct Peer;
struct SharedServices;

// Status values: one bit set at a time.
inline constexpr int STATE_QUEUED_FOR_CHECK = 1;
inline constexpr int STATE_CHECKING = 2;
inline constexpr int STATE_DOWNLOADING = 4;
inline constexpr int STATE_SEEDING = 8;
inline constexpr int STATE_STOPPING = 16;
inline constexpr int STATE_STOPPED = 32;
inline constexpr int STATE_INACTIVE = 64;
inline constexpr int TR_STATUS_ACTIVE = 0x0F;   // queued, checking, downloading or seeding
inline constexpr int TR_STATUS_INACTIVE = 0x70; // stopping, stopped or inactive

inline constexpr int TR_MAX_PEERS = 60;
// Connections we make ourselves to addresses learned from peer exchange stop here, so that incoming
// peers always find room.
inline constexpr int TR_MAX_OUTGOING_LEARNED = TR_MAX_PEERS - 10;
// Addresses learned from peer exchange wait in a list of their own, at most this many, and are tried
// one per TR_CANDIDATE_PACE_MS.
inline constexpr std::size_t TR_MAX_CANDIDATES = 2000;
inline constexpr std::uint64_t TR_CANDIDATE_PACE_MS = 200;
// Failed attempts at one piece remembered for blame; older ones are forgotten.
inline constexpr std::size_t TR_MAX_BLAME_FAILURES = 4;
inline constexpr int TR_MAX_BLOCK_SIZE = 16384;
inline constexpr std::size_t TR_ERROR_TEXT_SIZE = 128;

// Peer sources, counted in the status snapshot.
inline constexpr int TR_PEER_FROM_INCOMING = 0;
inline constexpr int TR_PEER_FROM_ANNOUNCE = 1;
inline constexpr int TR_PEER_FROM_RESUME = 2;
inline constexpr int TR_PEER_FROM_EXCHANGE = 3;

// The status snapshot the agent polls.
struct tr_stat_s {
    int status = 0;
    int error = 0;
    char errorText[TR_ERROR_TEXT_SIZE] = {};
    int trackerUnreachable = 0;
    const tr_tracker_info_s *tracker = nullptr; // points into the torrent's metainfo
    float progress = 0;
    float downloadRate = 0; // KiB/s
    float uploadRate = 0;
    int etaSeconds = -1;
    int peersTotal = 0;
    int peersBySource[4] = {};
    int peersSendingToUs = 0;
    int peersGettingFromUs = 0;
    int seeders = -1;
    int leechers = -1;
    int completedCount = -1;
    std::uint64_t left = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    float swarmRate = 0;
    float ratio = -1;
    std::uint64_t startTime = 0;
    std::uint64_t lastTransferTime = 0;
};

struct tr_torrent_s;

// Who sent one block of a piece and, for a failed attempt, a digest of what they sent.
struct BlockBlame {
    std::uint32_t sender = 0; // IPv4 address, network order; 0 when it did not come from a peer
    std::array<std::uint8_t, 20> digest{};
};

struct PieceBlame {
    std::vector<std::uint32_t> senders;              // the current attempt, per block of the piece
    std::vector<std::vector<BlockBlame>> failures;   // earlier attempts that failed the hash test
};

// An address learned from peer exchange, not yet connected.
struct CandidatePeer {
    std::uint32_t address = 0; // network order
    std::uint16_t port = 0;    // network order
};

struct tr_handle_s {
    struct NatStatus {
        int status = 0;
        int publicPort = 0;
    };

    int torrentCount = 0;
    tr_torrent_s *torrentList = nullptr; // most recently opened first
    std::string tag;
    int bindPortSet = 0;
    std::unique_ptr<RateControl> globalUploadMeter;
    std::unique_ptr<RateControl> globalDownloadMeter;
    SharedServices *shared = nullptr;
    char peerId[21] = {};
    char trackerKey[21] = {};
    NatStatus natStatus[2];
    int natStatusIndex = 0;
    std::uint8_t azIdentity[20] = {};
};

struct tr_torrent_s {
    tr_handle_s *handle = nullptr;
    tr_info_s info;
    int useOwnUploadLimit = 0;
    int useOwnDownloadLimit = 0;
    std::unique_ptr<RateControl> uploadMeter;
    std::unique_ptr<RateControl> downloadMeter;
    std::unique_ptr<RateControl> swarmMeter;
    int status = STATE_INACTIVE;
    int error = 0;
    char errorText[TR_ERROR_TEXT_SIZE] = {};
    const char *peerIdRef = nullptr; // these three point into the handle
    const char *trackerKeyRef = nullptr;
    const std::uint8_t *azIdentityRef = nullptr;
    int publicPort = 0;
    char escapedHash[61] = {};
    std::string folder; // empty until a folder is set
    int blockSize = 0;
    int blockCount = 0;
    Completion *completion = nullptr;
    std::atomic<std::uint8_t> die{0}; // read by the torrent thread without the lock
    EngineThread thread;
    Lock lock;
    // Threads other than the torrent's own (the shared thread handing over a peer, the choking pass)
    // waiting for lock: the torrent thread lets them in before it takes the lock back, since a busy
    // torrent thread would otherwise win the lock again every time.
    std::atomic<int> lockWaiters{0};
    Condition stoppedCondition;
    TrackerClient *tracker = nullptr;
    PieceIO *io = nullptr;
    // Set from a start until the check worker has opened the storage (or given up): until then a stop
    // waits for the storage to be opened and closed again rather than for io to be null.
    std::uint8_t storagePending = 0;
    std::uint64_t startTime = 0;
    std::uint64_t stopTime = 0;
    int resumeLoaded = 0;
    int peerCount = 0;
    Peer *peers[TR_MAX_PEERS] = {};
    // Per piece: how many of peers have it by their bitfield and have messages (kept as those arrive,
    // so that piece choice need not look at every peer).
    std::vector<std::uint16_t> pieceAvailability;
    // Blame by block, for pieces in progress or failed; bans by address for the torrent's lifetime.
    std::unordered_map<int, PieceBlame> pieceBlame;
    std::vector<std::uint32_t> bannedAddresses;
    std::deque<CandidatePeer> candidates;
    std::uint64_t lastCandidateConnect = 0;
    std::uint64_t downloadedSinceStart = 0;
    std::uint64_t downloadedPrior = 0;
    std::uint64_t uploadedSinceStart = 0;
    std::uint64_t uploadedPrior = 0;
    std::uint64_t lastTransferTime = 0;
    tr_stat_s stats[2];
    int statIndex = 0;
    tr_torrent_s *prev = nullptr;
    tr_torrent_s *next = nullptr;
};

// The derived geometry (torrentBlockSize and torrentBlockCount live in geometry.h) and hash text that
// torrent open fills from the metainfo.
// "%xx" per byte of the info hash, lower-case, NUL-terminated: the form trackers get in their URLs.
void torrentEscapeHash(const std::uint8_t (&infoHash)[20], char (&escaped)[61]);
// Fills blockSize, blockCount and escapedHash of a torrent whose info is loaded; blockCount is -1 for a
// torrent with more blocks than an int counts (which the completion then refuses).
void torrentInitGeometry(tr_torrent_s *torrent);

// Takes a torrent's lock from outside its thread, announced through lockWaiters.
inline LockHolder torrentLockFromOutside(tr_torrent_s *torrent)
{
    torrent->lockWaiters.fetch_add(1);
    LockHolder holder(torrent->lock);
    torrent->lockWaiters.fetch_sub(1);
    return holder;
}
