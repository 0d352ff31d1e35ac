// Feeds arbitrary bytes, as a whole HTTP answer, to the tracker's announce and scrape readers. Whatever
// the bytes, the readers must end with a verdict, hand on only whole compact entries, never more than
// the cap, and give scrape counts only in their order of dependence.
#include "engine/swarm/tracker.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "tracker invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const TrackerAnnounceAnswer announce = trackerReadAnnounce(data, size);
    require(announce.peers.size() % 6 == 0, "partial compact entry");
    require(announce.peers.size() / 6 <= static_cast<std::size_t>(TRACKER_MAX_PEERS_KEPT),
            "peers above the cap");
    require(announce.peers.size() / 6 <= static_cast<std::size_t>(announce.peerCount),
            "more kept than found");
    require(announce.kind == TrackerAnswerKind::Dictionary || (!announce.hasPeers && !announce.interval),
            "fields without a dictionary");
    require(announce.kind == TrackerAnswerKind::Redirect || announce.location.empty(),
            "location without redirect");

    const TrackerScrapeAnswer scrape = trackerReadScrape(data, size);
    require(scrape.kind == announce.kind, "readers disagree on the framing");
    require(!scrape.incomplete || scrape.complete, "incomplete without complete");
    require(!scrape.downloaded || scrape.incomplete, "downloaded without incomplete");
    require(!scrape.minRequestInterval || scrape.downloaded, "interval without the counts");
    return 0;
}
