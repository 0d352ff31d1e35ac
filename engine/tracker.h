// The tracker client: announces one running torrent to its HTTP trackers (events started, completed and
// stopped, and periodic re-announces), collects the peers they return, fails over between the trackers
// and tiers of the metainfo, follows redirects and scrapes for the swarm's counts.
//
// A TrackerClient belongs to one started torrent and lives on that torrent's thread: every call is made
// with the torrent's lock held, and trackerPulse never blocks (its requests are non-blocking HttpRequests
// and the clock is nowMs(), so tests can replace it). The client owns its requests, its tier lists, the
// tracker id and the redirect addresses; the tier nodes point into the torrent's metainfo, which must
// outlive the client.
//
// Everything a tracker answers is outside input. The answer readers (trackerReadAnnounce,
// trackerReadScrape) are functions over bytes that keep no state, so tests and fuzz targets call them
// directly; whatever they are given, the client ends in a logged failure and its normal retry path.
#pragma once

#include "engine/http.h"
#include "engine/records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr int TRACKER_DEFAULT_INTERVAL = 300;         // s, until the tracker says otherwise
inline constexpr int TRACKER_DEFAULT_SCRAPE_INTERVAL = 1200; // s
inline constexpr int TRACKER_MIN_INTERVAL = 10;              // s, whatever the tracker asks for
inline constexpr int TRACKER_JITTER_MS = 60000;              // jitter is drawn below this
inline constexpr int TRACKER_QUICK_RETRY_MS = 10000;
inline constexpr int TRACKER_LARGE_SWARM = 50;
// A tracker that keeps redirecting is given up after this many redirects in a row.
inline constexpr int TRACKER_MAX_REDIRECTS = 5;
// Leading junk before the bencoded answer is skipped only this far, and only at this many candidate
// starts, so that a hostile body cannot make the decoding quadratic in its length.
inline constexpr std::size_t TRACKER_MAX_JUNK = 1024;
inline constexpr int TRACKER_MAX_JUNK_STARTS = 8;
// The torrent keeps at most 60 peers; more than this many entries from one answer are not handed on.
inline constexpr int TRACKER_MAX_PEERS_KEPT = 1000;

// nextAction values.
inline constexpr int TRACKER_NEXT_NOTHING = 0;
inline constexpr int TRACKER_NEXT_TRY_NEXT = 1;
inline constexpr int TRACKER_NEXT_ALL_FAILED = 2;
inline constexpr int TRACKER_NEXT_REDIRECT = 4;

struct TrackerNode {
    const tr_tracker_info_s *tracker = nullptr; // points into the torrent's metainfo
    int scrapeUnsupported = 0;                  // a scrape was answered 4xx: never scraped again
};
using TrackerTierList = std::list<TrackerNode>;

// Bytes still to download; the torrent gives the client its completion's count.
using TrackerLeftFunction = std::function<std::uint64_t()>;

struct TrackerClient {
    tr_torrent_s *torrent = nullptr;
    const char *peerIdRef = nullptr;
    std::optional<std::string> trackerId;
    std::vector<TrackerTierList> tiers;
    int tierCount = 0;
    int tierIndex = 0;
    TrackerTierList::iterator current;
    int nextAction = TRACKER_NEXT_NOTHING;
    std::string announceRedirect; // empty when none
    std::string scrapeRedirect;
    std::uint8_t startedPending = 1;
    std::uint8_t completedPending = 0;
    std::uint8_t stoppedPending = 0;
    int interval = TRACKER_DEFAULT_INTERVAL;
    int minInterval = 0;
    int scrapeInterval = TRACKER_DEFAULT_SCRAPE_INTERVAL;
    int seeders = -1;
    int leechers = -1;
    int completedCount = -1;
    int swarmIsLarge = 0;
    int jitter = 0;
    int trackerUnreachable = 0;
    int quickRetry = 1;
    int lastAnnounceFailed = 0;
    std::uint64_t lastAttemptTime = 0;
    std::uint64_t lastAnnounceTime = 0;
    std::uint64_t lastScrapeTime = 0;
    int scrapeFailed = 0;
    int announceLacksCounts = 0;
    std::unique_ptr<HttpRequest> announceRequest;
    std::unique_ptr<HttpRequest> scrapeRequest;
    int announcedPort = 0;

    // The announce in flight carries "stopped" (asked for, or to change the port).
    bool announceIsStop = false;
    TrackerTierList::iterator scrapeNode; // the node the scrape in flight went to
    int announceRedirects = 0;            // in a row
    int scrapeRedirects = 0;
    TrackerLeftFunction left; // empty: the torrent's total size
};

// A new client for a torrent whose metainfo is loaded: current is the first tracker of tier 0 and
// "started" is pending. left gives the bytes still missing (the torrent's total size when empty). Null
// when memory runs out.
TrackerClient *trackerNew(tr_torrent_s *torrent, TrackerLeftFunction left = {});
// Closes both requests and frees the client. A null client is ignored.
void trackerFree(TrackerClient *client);

// One step of the announce and scrape machinery. When an announce answer brought peers, *count > 0 and
// peers holds count compact entries of 6 bytes (IPv4 address, port, both in network byte order);
// otherwise *count is 0 and peers is empty.
void trackerPulse(TrackerClient *client, int *count, std::vector<std::uint8_t> *peers);

// The next announce sends "completed".
void trackerCompleted(TrackerClient *client);
// Abandons an announce in flight; "stopped" goes out at the next pulse. Once it is answered the torrent's
// status becomes STATE_STOPPED.
void trackerStopped(TrackerClient *client);

// The counts for the status snapshot; -1 when unknown or for a missing client.
int trackerSeeders(const TrackerClient *client);
int trackerLeechers(const TrackerClient *client);
int trackerCompletedCount(const TrackerClient *client);
// The tracker in use; null for a missing client.
const tr_tracker_info_s *trackerCurrent(const TrackerClient *client);
// 1 when the last announce failed on the last tracker of the last tier; 0 for a missing client.
int trackerIsUnreachable(const TrackerClient *client);

// ---- answer readers ---------------------------------------------------------------------------------
enum class TrackerAnswerKind {
    BadStatusLine, // no parsable status line
    Redirect,      // 301 or 302; location holds the "Location" header (empty when none)
    BadStatus,     // any other status outside 2xx
    NoHeaderEnd,   // 2xx without the blank line that ends the headers
    NoDictionary,  // 2xx whose body holds no bencoded dictionary
    Dictionary,    // 2xx with a dictionary: the fields below
};

struct TrackerAnnounceAnswer {
    TrackerAnswerKind kind = TrackerAnswerKind::BadStatusLine;
    int statusCode = -1;
    std::string location;
    bool bodyDecoded = false; // some value decoded (a stop announce accepts an empty body)
    std::optional<std::string> failureReason;
    std::optional<std::string> warningMessage;
    std::optional<std::int64_t> interval;
    std::optional<std::int64_t> minInterval;
    std::optional<std::int64_t> complete;
    std::optional<std::int64_t> incomplete;
    std::optional<std::string> trackerId;
    bool hasPeers = false;           // a "peers" key was present, whatever its value
    int peerCount = 0;               // entries found (may exceed what is kept)
    std::vector<std::uint8_t> peers; // at most TRACKER_MAX_PEERS_KEPT compact entries
};

struct TrackerScrapeAnswer {
    TrackerAnswerKind kind = TrackerAnswerKind::BadStatusLine;
    int statusCode = -1;
    std::string location;
    // From the first entry of "files", each only when the one before it was present.
    std::optional<std::int64_t> complete;
    std::optional<std::int64_t> incomplete;
    std::optional<std::int64_t> downloaded;
    std::optional<std::int64_t> minRequestInterval; // "flags"; only read when all three counts are there
};

// Read a whole HTTP answer (status line, headers, body). Never fail: what cannot be used shows in kind
// and in the absent fields. Counts and intervals are integers only; other types count as absent.
TrackerAnnounceAnswer trackerReadAnnounce(const void *data, std::size_t length);
TrackerScrapeAnswer trackerReadScrape(const void *data, std::size_t length);
