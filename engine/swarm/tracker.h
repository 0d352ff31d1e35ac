// The tracker client: announces one running torrent to its HTTP trackers (events started, completed and
// stopped, and periodic re-announces), collects the peers they return, fails over between the trackers
// and tiers of the metainfo, follows redirects and scrapes for the swarm's counts.
//
// A TrackerClient belongs to one started torrent and lives on the session's network loop: every call is made
// with the torrent's lock held, and trackerPulse never blocks (its requests are non-blocking HttpRequests
// and the clock is monotonicMs(), so tests can replace it). The client owns its requests, its tier lists, the
// tracker id and the redirect addresses; the tier nodes point into the torrent's metainfo, which must
// outlive the client.
//
// Everything a tracker answers is outside input, read by the answer readers (trackeranswer.h); whatever
// they make of it, the client ends in a logged failure and its normal retry path.
#pragma once

#include "engine/net/http.h"
#include "engine/storage/records.h"
#include "engine/wire/trackeranswer.h"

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
