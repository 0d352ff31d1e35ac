// The public face over the engine's own calls: opaque handles around the engine's records, status and
// metainfo copied into plain values, and the few tool operations (check-only open, NAT probe, metainfo
// read) that used to assemble engine records by hand.
//
// A torrent's status is a value, so nothing the caller holds depends on the engine's snapshot buffers.
// Reporting must not change the torrent: it reads the status the loop published (torrentSnapshot),
// and only `torrentSettle` makes the engine's own status call, which lets go of a torrent done
// stopping. A stopping or stopped torrent reports its last figures with its current state and error.
#include "engine/engine.h"

#include "engine/base/fdlimit.h"
#include "engine/base/utils.h"
#include "engine/net/http.h"
#include "engine/net/nattraversal.h"
#include "engine/net/net.h"
#include "engine/session/torrent.h"
#include "engine/storage/completion.h"
#include "engine/storage/inout.h"
#include "engine/storage/records.h"
#include "engine/swarm/tracker.h"
#include "engine/wire/bencode.h"
#include "engine/wire/metainfo.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>

static_assert(rivo::STATE_QUEUED_FOR_CHECK == ::STATE_QUEUED_FOR_CHECK);
static_assert(rivo::STATE_CHECKING == ::STATE_CHECKING);
static_assert(rivo::STATE_DOWNLOADING == ::STATE_DOWNLOADING);
static_assert(rivo::STATE_SEEDING == ::STATE_SEEDING);
static_assert(rivo::STATE_STOPPING == ::STATE_STOPPING);
static_assert(rivo::STATE_STOPPED == ::STATE_STOPPED);
static_assert(rivo::STATE_INACTIVE == ::STATE_INACTIVE);
static_assert(rivo::TR_STATUS_ACTIVE == ::TR_STATUS_ACTIVE);
static_assert(rivo::TR_STATUS_INACTIVE == ::TR_STATUS_INACTIVE);
static_assert(rivo::TR_OPEN_INVALID == ::TR_OPEN_INVALID);
static_assert(rivo::TR_OPEN_DUPLICATE == ::TR_OPEN_DUPLICATE);
static_assert(rivo::TR_OPEN_NO_MEMORY == ::TR_OPEN_NO_MEMORY);
static_assert(rivo::NAT_STATUS_MAPPING == ::NAT_STATUS_MAPPING);
static_assert(rivo::NAT_STATUS_MAPPED == ::NAT_STATUS_MAPPED);
static_assert(rivo::NAT_STATUS_NO_GATEWAY == ::NAT_STATUS_NO_GATEWAY);
static_assert(rivo::NAT_STATUS_ERROR == ::NAT_STATUS_ERROR);
static_assert(rivo::NAT_STATUS_UNMAPPING == ::NAT_STATUS_UNMAPPING);
static_assert(rivo::NAT_STATUS_OFF == ::NAT_STATUS_OFF);
static_assert(rivo::PEER_FROM_INCOMING == TR_PEER_FROM_INCOMING);
static_assert(rivo::PEER_FROM_ANNOUNCE == TR_PEER_FROM_ANNOUNCE);
static_assert(rivo::PEER_FROM_RESUME == TR_PEER_FROM_RESUME);
static_assert(rivo::PEER_FROM_EXCHANGE == TR_PEER_FROM_EXCHANGE);

namespace rivo {

namespace {

// The descriptor budget and the resolver are the process's, started by the first session and ended by
// its close: a check or a probe beside an open session uses them and must leave them running. Counted
// here, from the callers' one thread.
int openSessions = 0;

} // namespace

struct Session {
    tr_handle_s *handle = nullptr;
};

struct Torrent {
    tr_torrent_s *record = nullptr;
    TorrentStatus last; // the newest full snapshot, for the figures of a stopped torrent
};

struct NatProbe {
    int listening = -1;
    std::unique_ptr<NatTraversal> traversal;
    bool ownsServices = openSessions == 0;

    NatProbe()
    {
        if (ownsServices) {
            tr_fdInit();
            resolverStart();
        }
    }
    ~NatProbe()
    {
        natTraversalFree(traversal);
        if (listening >= 0) {
            socketClose(listening);
        }
        if (ownsServices) {
            resolverStop();
            fdClose();
        }
    }
    NatProbe(const NatProbe &) = delete;
    NatProbe &operator=(const NatProbe &) = delete;
};

namespace {

std::string textOf(const char *bytes, std::size_t capacity)
{
    return {bytes, strnlen(bytes, capacity)};
}

TrackerAddress addressOf(const tr_tracker_info_s &tracker)
{
    return {tracker.host, tracker.port, tracker.announcePath};
}

TorrentStatus statusOf(const tr_stat_s &stat)
{
    TorrentStatus status;
    status.status = stat.status;
    status.error = stat.error;
    status.errorText = textOf(stat.errorText, sizeof stat.errorText);
    status.trackerUnreachable = stat.trackerUnreachable != 0;
    status.hasTracker = stat.tracker != nullptr;
    if (stat.tracker != nullptr) {
        status.tracker = addressOf(*stat.tracker);
    }
    static_cast<TorrentFigures &>(status) = stat;
    return status;
}

TorrentInfo infoOf(const tr_info_s &info)
{
    TorrentInfo out;
    out.torrentPath = textOf(info.torrentPath, sizeof info.torrentPath);
    out.name = textOf(info.name, sizeof info.name);
    out.infoHashHex = textOf(info.infoHashHex, sizeof info.infoHashHex);
    out.isPrivate = (info.flags & TR_FLAG_PRIVATE) != 0;
    out.pieceLength = info.pieceLength;
    out.pieceCount = info.pieceCount;
    out.totalBytes = info.totalBytes;
    for (const TrackerTier &tier : info.trackerList) {
        std::vector<TrackerAddress> addresses;
        for (const tr_tracker_info_s &tracker : tier.trackers) {
            addresses.push_back(addressOf(tracker));
        }
        out.trackerTiers.push_back(std::move(addresses));
    }
    for (const tr_file_s &file : info.files) {
        out.files.push_back({file.length, file.name});
    }
    out.comment = textOf(info.comment, sizeof info.comment);
    out.createdBy = textOf(info.createdBy, sizeof info.createdBy);
    out.creationDate = info.creationDate;
    return out;
}

// The announce addresses the engine cannot use (it speaks to http:// trackers only), which the loaded
// metainfo leaves out: read from the file's own "announce-list", else its "announce".
std::vector<std::string> unusableTrackers(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    BencodeValue top;
    if (bencodeParse(bytes.data(), bytes.size(), &top) != 0) {
        return {};
    }
    std::vector<const BencodeValue *> urls;
    const BencodeValue *list = bencodeDictFind(&top, "announce-list");
    if (list != nullptr && list->type == TYPE_LIST && !list->list.empty()) {
        for (const BencodeValue &tier : list->list) {
            for (const BencodeValue &url : tier.list) {
                urls.push_back(&url);
            }
        }
    } else if (const BencodeValue *announce = bencodeDictFind(&top, "announce")) {
        urls.push_back(announce);
    }
    std::vector<std::string> unusable;
    for (const BencodeValue *url : urls) {
        std::string host;
        std::string target;
        int port = 0;
        if (url->type == TYPE_STR && httpParseUrl(url->str.c_str(), -1, &host, &port, &target) != 0) {
            unusable.push_back(url->str);
        }
    }
    return unusable;
}

bool isStopped(int status)
{
    return status == ::STATE_STOPPING || status == ::STATE_STOPPED;
}

} // namespace

Session *sessionOpen(const char *tag)
{
    auto session = std::unique_ptr<Session>(new (std::nothrow) Session);
    if (!session) {
        return nullptr;
    }
    session->handle = ::engineOpen(tag);
    if (session->handle == nullptr) {
        return nullptr;
    }
    ++openSessions;
    return session.release();
}

void sessionClose(Session *session)
{
    ::engineClose(session->handle);
    --openSessions;
    delete session;
}

void sessionSetPort(Session *session, int port)
{
    ::engineSetBindPort(session->handle, port);
}

void sessionSetNatTraversal(Session *session, bool on)
{
    ::engineSetNatTraversal(session->handle, on ? 1 : 0);
}

NatStatus sessionNatStatus(Session *session)
{
    const tr_handle_s::NatStatus *status = ::engineNatTraversalStatus(session->handle);
    return status != nullptr ? NatStatus{status->status, status->publicPort} : NatStatus{};
}

void sessionSetRateLimits(Session *session, int downloadLimit, int uploadLimit)
{
    ::engineSetRateLimits(session->handle, downloadLimit, uploadLimit);
}

Torrent *torrentOpen(Session *session, const char *path, int *error)
{
    auto torrent = std::unique_ptr<Torrent>(new (std::nothrow) Torrent);
    if (!torrent) {
        *error = TR_OPEN_NO_MEMORY;
        return nullptr;
    }
    int code = 0;
    torrent->record = ::torrentOpen(session->handle, path, nullptr, 0, &code);
    if (torrent->record == nullptr) {
        *error = code != 0 ? code : TR_OPEN_INVALID;
        return nullptr;
    }
    // Inactive from its open, so this snapshot lets go of nothing.
    torrent->last = statusOf(*::torrentStat(torrent->record));
    *error = 0;
    return torrent.release();
}

void torrentSetUploadLimit(Torrent *torrent, int limit)
{
    ::torrentSetUploadLimit(torrent->record, limit);
}

TorrentInfo torrentInfo(Torrent *torrent)
{
    return infoOf(*::torrentGetInfo(torrent->record));
}

void torrentSetFolder(Torrent *torrent, const char *folder)
{
    ::torrentSetFolder(torrent->record, folder);
}

std::string torrentFolder(Torrent *torrent)
{
    return ::torrentGetFolder(torrent->record);
}

void torrentStart(Torrent *torrent)
{
    ::torrentStart(torrent->record);
}

void torrentStop(Torrent *torrent)
{
    ::torrentStop(torrent->record);
}

TorrentStatus torrentStatus(Torrent *torrent)
{
    // What the loop last published: reading it never waits for the loop.
    const tr_stat_s snapshot = ::torrentSnapshot(torrent->record);
    if (isStopped(snapshot.status)) {
        TorrentStatus status = torrent->last;
        status.status = snapshot.status;
        status.error = snapshot.error;
        status.errorText = textOf(snapshot.errorText, sizeof snapshot.errorText);
        status.downloadRate = 0;
        status.uploadRate = 0;
        status.swarmRate = 0;
        status.etaSeconds = -1;
        return status;
    }
    torrent->last = statusOf(snapshot);
    return torrent->last;
}

void torrentSettle(Torrent *torrent)
{
    tr_torrent_s *record = torrent->record;
    if (!isStopped(::torrentSnapshot(record).status)) {
        return;
    }
    // The engine's status call joins, frees and makes inactive a torrent that is done stopping, and
    // leaves one still waiting for its tracker as it is.
    torrent->last = statusOf(*::torrentStat(record));
}

void torrentClose(Torrent *torrent)
{
    ::torrentClose(torrent->record);
    delete torrent;
}

bool torrentAddPeer(Torrent *torrent, std::uint32_t address, std::uint16_t port)
{
    std::uint8_t compact[6];
    std::memcpy(compact, &address, 4);
    std::memcpy(compact + 4, &port, 2);
    return ::torrentOfferPeers(torrent->record, TR_PEER_FROM_ANNOUNCE, compact, 1) == 1;
}

int torrentPiecesPresent(Torrent *torrent)
{
    return ::torrentCountPieces(torrent->record);
}

bool torrentAnnouncePending(Torrent *torrent)
{
    return ::torrentCompletedPending(torrent->record);
}

int metainfoRead(const char *path, TorrentInfo *info)
{
    tr_info_s loaded;
    if (metainfoLoad(&loaded, nullptr, path, 0) != 0) {
        return TR_OPEN_INVALID;
    }
    *info = infoOf(loaded);
    metainfoFree(&loaded);
    info->unusableTrackers = unusableTrackers(path);
    return TR_OK;
}

namespace {

// Owns what a check sets up, in the order it is torn down: a handle of its own for the tag, a torrent
// record that never joins any session, and the descriptor budget.
struct CheckRecords {
    tr_handle_s handle;
    std::unique_ptr<tr_torrent_s> torrent = std::make_unique<tr_torrent_s>();
    bool infoLoaded = false;
    bool ownsBudget = openSessions == 0;

    CheckRecords()
    {
        if (ownsBudget) {
            tr_fdInit();
        }
    }
    ~CheckRecords()
    {
        completionFree(torrent->completion);
        if (infoLoaded) {
            metainfoFree(&torrent->info);
        }
        if (ownsBudget) {
            fdClose();
        }
    }
    CheckRecords(const CheckRecords &) = delete;
    CheckRecords &operator=(const CheckRecords &) = delete;
};

} // namespace

CheckResult torrentCheck(const char *tag, const char *torrentPath, const char *folder,
                         const std::function<void(int checked, int count)> &progress)
{
    CheckResult result;
    CheckRecords records;
    tr_torrent_s *torrent = records.torrent.get();
    records.handle.tag = tag;
    if (metainfoLoad(&torrent->info, tag, torrentPath, 0) != 0) {
        result.code = TR_OPEN_INVALID;
        return result;
    }
    records.infoLoaded = true;
    // A missing folder would pass for a download with nothing in it, and its resume file would say so.
    struct stat folderStat {};
    if (stat(folder, &folderStat) != 0 || !S_ISDIR(folderStat.st_mode)) {
        result.code = TR_ERR_FOLDER_MISSING;
        result.message = errorText(TR_ERR_FOLDER_MISSING);
        return result;
    }
    torrent->handle = &records.handle;
    torrent->folder = folder;
    torrentInitGeometry(torrent);
    torrent->completion = completionNew(torrent);
    if (torrent->completion == nullptr) {
        result.code = TR_ERR_RESOURCES;
        result.message = "cannot keep track of this torrent's pieces";
        return result;
    }
    torrent->status = ::STATE_CHECKING;
    result.count = torrent->info.pieceCount;

    PieceIO *io = ioOpen(torrent, progress ? IoCheckProgress(progress) : IoCheckProgress());
    if (io == nullptr) {
        result.code = TR_ERR_IO;
        result.message = "the check could not finish";
        return result;
    }
    for (int piece = 0; piece < torrent->info.pieceCount; ++piece) {
        result.present += completionHasPiece(torrent->completion, piece);
    }
    // Closing the storage writes the resume file.
    ioClose(io);
    torrent->status = ::STATE_INACTIVE;
    return result;
}

NatProbe *natProbeOpen(int port)
{
    auto probe = std::unique_ptr<NatProbe>(new (std::nothrow) NatProbe);
    if (!probe) {
        return nullptr;
    }
    probe->listening = socketBind(port, SOCK_STREAM);
    if (probe->listening < 0 || listen(probe->listening, 5) != 0) {
        return nullptr;
    }
    logMessage(TR_LOG_INFO, "Bound listening port %d", port);
    probe->traversal = natTraversalNew();
    natTraversalSetPort(probe->traversal.get(), port);
    return probe.release();
}

void natProbeSetEnabled(NatProbe *probe, bool on)
{
    natTraversalSetEnabled(probe->traversal.get(), on);
}

void natProbePulse(NatProbe *probe)
{
    natTraversalPulse(probe->traversal.get());
    // The port is only held: a port checker that connects is let go at once.
    in_addr address{};
    std::uint16_t port = 0;
    for (int socket; (socket = socketAccept(probe->listening, &address, &port)) >= 0;) {
        socketClose(socket);
    }
}

NatStatus natProbeStatus(NatProbe *probe)
{
    return {natTraversalStatus(probe->traversal.get()), probe->traversal->publicPort};
}

void natProbeClose(NatProbe *probe)
{
    delete probe;
}

const char *natStatusWord(int status)
{
    return ::natStatusWord(status);
}

void logSetPrefix(const std::string &prefix)
{
    ::logSetPrefix(prefix);
}

} // namespace rivo
