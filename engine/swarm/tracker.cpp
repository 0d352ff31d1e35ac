// Design note. The client is a small state machine driven by its torrent's pulse on the network loop. An announce
// is decided (pending event, interval, retry wait, early re-announce), sent to the current tracker and
// read when it completes; what the answer means is worked out by trackerReadAnnounce (trackeranswer.cpp)
// from bytes alone, and only then applied to the client, so the reader can be fuzzed on its own.
//
// Failover walks the metainfo's tiers in order: the next tracker of the tier, then the head of the next
// tier, and when every tracker has failed the client waits (10 s plus jitter, or a full interval after a
// tracker's refusal) and starts again from the head of the last tier tried. A tracker that answers is
// moved to the head of its tier, so it is asked first next time.
//
// No answer can make the client spin: every path that ends without a usable answer leaves either a
// next tracker to try or the retry wait, and redirects are followed only a few times in a row.
#include "engine/swarm/tracker.h"

#include "engine/base/utils.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

namespace {

// Tracker numbers arrive as 64-bit values. Saturating keeps the sign and order where a plain cast
// could wrap: 5000000000 becomes 2147483647.
int clampToInt(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

// Negative counts become 0, so an answer can never produce the -1 that stands for an unknown
// count.
int clampCount(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, INT_MAX));
}

// Every request to a tracker: its answer is held to the tracker cap, far below the HTTP client's own.
std::unique_ptr<HttpRequest> limitedToTrackerAnswers(std::unique_ptr<HttpRequest> request)
{
    // A request that could not be created passes through as null, and the callers test for that.
    if (request != nullptr) {
        httpSetMaxResponse(request.get(), TRACKER_MAX_ANSWER);
    }
    return request;
}

const tr_tracker_info_s &currentTracker(const TrackerClient *client)
{
    return *client->current->tracker;
}

// Without a callback the full torrent size is reported, as if nothing had been downloaded yet.
std::uint64_t bytesLeft(const TrackerClient *client)
{
    return client->left ? client->left() : client->torrent->info.totalBytes;
}

// Counts belong to the tracker that gave them, so they go back to -1 when the client turns to
// another. Zeroing the scrape time keeps the previous tracker's last scrape from delaying the next
// one.
void forgetCounts(TrackerClient *client)
{
    client->seeders = -1;
    client->leechers = -1;
    client->completedCount = -1;
    client->lastScrapeTime = 0;
}

bool isFirstTracker(const TrackerClient *client)
{
    return client->tierIndex == 0 && client->current == client->tiers[0].begin();
}

// True if the current tier has a node after this one or a further tier exists. Tiers are never
// empty, so a further tier has a head to move to.
bool hasNextTracker(const TrackerClient *client)
{
    return std::next(client->current) != client->tiers[client->tierIndex].end() ||
           client->tierIndex + 1 < client->tierCount;
}

// Records the decision only; the move itself happens in announce() at a later pulse.
// TRACKER_NEXT_TRY_NEXT makes shouldAnnounce skip the retry wait, so the remaining trackers are
// tried without delay even when lastAnnounceFailed is set.
void failover(TrackerClient *client)
{
    if (hasNextTracker(client)) {
        client->nextAction = TRACKER_NEXT_TRY_NEXT;
        return;
    }
    client->nextAction = TRACKER_NEXT_ALL_FAILED;
    client->trackerUnreachable = 1;
    // Whatever ended this round, the next one waits: with no tracker left the retry rule is the only
    // thing that keeps a tracker with unusable answers from being asked again at every pulse.
    client->lastAnnounceFailed = 1;
}

// Steps forward through the tiers and never back. The caller must have seen hasNextTracker
// succeed, which failover ensures by choosing TRACKER_NEXT_TRY_NEXT in that case alone.
void moveToNextTracker(TrackerClient *client)
{
    const tr_tracker_info_s &old = currentTracker(client);
    logMessage(TR_LOG_INFO, "Tracker: failed to connect to %s:%i, trying next", old.host.c_str(), old.port);
    auto next = std::next(client->current);
    if (next == client->tiers[client->tierIndex].end()) {
        TR_ASSERT_TEXT(client->tierCount > client->tierIndex + 1, "tc->tierCount > tc->tierIndex + 1");
        ++client->tierIndex;
        next = client->tiers[client->tierIndex].begin();
    }
    client->current = next;
    const tr_tracker_info_s &now = currentTracker(client);
    logMessage(TR_LOG_INFO, "Tracker: switching to tracker http://%s:%i%s", now.host.c_str(), now.port,
               now.announcePath.c_str());
    forgetCounts(client);
}

// The tracker id goes back into the query as data: bytes outside the unreserved set are escaped, so an
// id with spaces or line breaks cannot change the request we send.
std::string escapeQueryValue(const std::string &value)
{
    std::string out;
    // Reading each byte as unsigned keeps values above 127 from being sign-extended, so the escape
    // is a percent sign and two digits and fits the four-byte buffer. For example, "a b" becomes
    // "a%20b".
    for (const unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02x", c);
            out += escaped;
        }
    }
    return out;
}

// Picks one event per request, in the order started, completed, stopped, port change. The pending
// flags are left set here and cleared by announceSucceeded, so an announce that fails repeats its
// event at the next attempt or the next tracker.
void sendAnnounce(TrackerClient *client)
{
    tr_torrent_s *torrent = client->torrent;
    const char *event = "";
    int numwant = 50;
    const char *reason = "getting peers";
    bool stop = false;
    if (client->startedPending) {
        event = "&event=started";
        reason = "sending 'started'";
        // A started event opens a new session for the tracker, so the session counters must go out
        // as zero. They are added to the prior totals first: 100 prior and 40 since the start
        // become 140 and 0. Resetting before adding would lose the 40.
        torrent->uploadedPrior += torrent->uploadedSinceStart;
        torrent->downloadedPrior += torrent->downloadedSinceStart;
        torrent->uploadedSinceStart = 0;
        torrent->downloadedSinceStart = 0;
        // The new port is adopted here and nowhere else after construction, which ends a port
        // change once its started event is being sent.
        client->announcedPort = torrent->publicPort;
    } else if (client->completedPending) {
        event = "&event=completed";
        reason = "sending 'completed'";
    } else if (client->stoppedPending) {
        event = "&event=stopped";
        numwant = 0;
        reason = "sending 'stopped'";
        stop = true;
    } else if (torrent->publicPort != client->announcedPort) {
        // A port change takes two announces. This stop still carries the old announcedPort, the
        // one the tracker knows; when it succeeds, announceSucceeded sets startedPending and the
        // next announce registers publicPort.
        event = "&event=stopped";
        numwant = 0;
        reason = "sending 'stopped' to change port";
        stop = true;
    }
    const tr_tracker_info_s &tracker = currentTracker(client);
    std::string trackerId;
    try {
        if (client->trackerId) {
            trackerId = escapeQueryValue(*client->trackerId);
        }
    } catch (const std::exception &) {
        trackerId.clear();
    }
    // An announce path may already have a query: "/announce?k=1" continues with '&', while
    // "/announce" starts one with '?'.
    const char joiner = tracker.announcePath.find('?') != std::string::npos ? '&' : '?';
    client->announceRequest = limitedToTrackerAnswers(httpRequestNew(
        HTTP_METHOD_GET, tracker.host, tracker.port,
        "%s%cinfo_hash=%s&peer_id=%s&port=%d&uploaded=%llu&downloaded=%llu&left=%llu&compact=1&numwant=%d"
        "&key=%s%s%s%s",
        tracker.announcePath.c_str(), joiner, torrent->escapedHash, client->peerIdRef, client->announcedPort,
        static_cast<unsigned long long>(torrent->uploadedSinceStart),
        static_cast<unsigned long long>(torrent->downloadedSinceStart),
        static_cast<unsigned long long>(bytesLeft(client)), numwant, torrent->trackerKeyRef,
        client->trackerId ? "&trackerid=" : "", trackerId.c_str(), event));
    // Kept on the client because the answer is judged much later, and because a followed redirect
    // does not pass through here again and must still be judged as the same kind of announce.
    client->announceIsStop = stop;
    if (client->announceRequest == nullptr) {
        client->lastAnnounceFailed = 1;
        return;
    }
    logMessage(TR_LOG_INFO, "Tracker: connecting to %s:%d (%s)", tracker.host.c_str(), tracker.port, reason);
}

// Starts one attempt according to nextAction. It may return with no request in place, either
// because creating one failed or because a redirect could not be parsed, and pulseAnnounce checks
// for that.
void announce(TrackerClient *client, std::uint64_t now)
{
    client->trackerUnreachable = 0;
    // A fresh random delay is drawn for each attempt and then used in both the retry wait and the
    // regular interval, so clients that fail together do not return together.
    client->jitter = randomInt(TRACKER_JITTER_MS);
    client->lastAttemptTime = now;
    // The action is taken and cleared before it is carried out, because failover() below may set a
    // new one that has to survive this call.
    const int action = client->nextAction;
    client->nextAction = TRACKER_NEXT_NOTHING;
    switch (action) {
    case TRACKER_NEXT_REDIRECT: {
        std::string host;
        std::string path;
        int port = 0;
        // Moved out and cleared so that one redirect is followed once. The target URL is requested
        // as it stands, with no announce query added to it.
        const std::string redirect = std::move(client->announceRedirect);
        client->announceRedirect.clear();
        if (httpParseUrl(redirect.c_str(), static_cast<int>(redirect.size()), &host, &port, &path) != 0) {
            logMessage(TR_LOG_ERROR, "Invalid HTTP URL: %s", redirect.c_str());
            client->lastAnnounceFailed = 1;
            failover(client);
            return;
        }
        logMessage(TR_LOG_ERROR, "Tracker: redirected URL: %s:%d", host.c_str(), port);
        client->announceRequest =
            limitedToTrackerAnswers(httpRequestNew(HTTP_METHOD_GET, host, port, "%s", path.c_str()));
        if (client->announceRequest == nullptr) {
            client->lastAnnounceFailed = 1;
        }
        return;
    }
    case TRACKER_NEXT_TRY_NEXT:
        moveToNextTracker(client);
        break;
    default:
        if (!isFirstTracker(client)) {
            TrackerTierList &tier = client->tiers[client->tierIndex];
            // With no failover behind it, the current tracker goes to the head of its tier: A, B,
            // C with B current becomes B, A, C. Splicing relinks the list node instead of copying
            // it, so current and scrapeNode remain valid. After a round in which all failed, the
            // order is kept and the head is tried again.
            if (action == TRACKER_NEXT_NOTHING) {
                tier.splice(tier.begin(), tier, client->current);
            } else {
                client->current = tier.begin();
            }
            forgetCounts(client);
        }
        break;
    }
    sendAnnounce(client);
}

// Decides whether an announce may go out now. It is not a pure test: passing the long retry wait
// also sets quickRetry.
bool shouldAnnounce(TrackerClient *client, std::uint64_t now)
{
    if (client->nextAction == TRACKER_NEXT_TRY_NEXT || client->nextAction == TRACKER_NEXT_REDIRECT) {
        return true;
    }
    const auto jitter = static_cast<std::uint64_t>(client->jitter);
    if (client->lastAnnounceFailed) {
        // Two waits follow a failure, both counted from the last attempt. With quickRetry set the
        // short one applies; without it a full interval has to pass.
        if (client->quickRetry) {
            if (now < client->lastAttemptTime + jitter + TRACKER_QUICK_RETRY_MS) {
                return false;
            }
        } else {
            if (now <
                client->lastAttemptTime + static_cast<std::uint64_t>(client->interval) * 1000 + jitter) {
                return false;
            }
            // The long wait has been served once, so later failures use the short wait until some
            // answer clears the flag again.
            client->quickRetry = 1;
        }
    }
    const tr_torrent_s *torrent = client->torrent;
    // Having passed the retry wait is not enough; one of these reasons must hold as well. Pending
    // events and a changed port go out at once, otherwise the interval since the last successful
    // announce must have run out.
    if (client->startedPending || client->completedPending || client->stoppedPending ||
        torrent->publicPort != client->announcedPort ||
        now > client->lastAnnounceTime + static_cast<std::uint64_t>(client->interval) * 1000 + jitter) {
        return true;
    }
    // A download short of peers in a large swarm may ask again before the interval ends. The fewer
    // the peers, the shorter the wait: 7 peers give 20 s, but a tracker minimum of 60 s raises
    // that to 60.
    if (client->swarmIsLarge && bytesLeft(client) > 0 && torrent->peerCount < 15) {
        const int floor = torrent->peerCount < 5 ? 10 : torrent->peerCount < 10 ? 20 : 30;
        const auto wait = static_cast<std::uint64_t>(std::max(client->minInterval, floor)) * 1000;
        return now > client->lastAnnounceTime + wait;
    }
    return false;
}

// Settles the state after an accepted announce and restarts the interval. Paths that do not reach
// this function leave the pending events in place.
void announceSucceeded(TrackerClient *client, std::uint64_t now)
{
    client->startedPending = 0;
    client->completedPending = 0;
    client->lastAnnounceTime = now;
    // The torrent counts as stopped only when the tracker has accepted the stop, so until then the
    // client must go on being pulsed.
    if (client->stoppedPending) {
        client->torrent->status = STATE_STOPPED;
        client->stoppedPending = 0;
    } else if (client->torrent->publicPort != client->announcedPort) {
        // The ports still differ after the stop for a port change, so a started event has to
        // follow.
        client->startedPending = 1;
    }
}

void setTorrentError(tr_torrent_s *torrent, int code, const std::string &text)
{
    torrent->error = code;
    // The text comes from the tracker, so it is passed as an argument and not as the format, and
    // is cut to the size of errorText.
    std::snprintf(torrent->errorText, sizeof torrent->errorText, "%s", text.c_str());
}

void handleAnnounceAnswer(TrackerClient *client, TrackerAnnounceAnswer &answer, std::uint64_t now, int *count,
                          std::vector<std::uint8_t> *peers)
{
    // The limit is on redirects in a row, so any other kind of answer starts the count afresh.
    if (answer.kind != TrackerAnswerKind::Redirect) {
        client->announceRedirects = 0;
    }
    switch (answer.kind) {
    case TrackerAnswerKind::BadStatusLine:
        logMessage(TR_LOG_INFO, "Tracker: invalid HTTP status line");
        client->lastAnnounceFailed = 1;
        failover(client);
        return;
    case TrackerAnswerKind::Redirect:
        logMessage(TR_LOG_ERROR, "Tracker: HTTP status code: %i", answer.statusCode);
        // The count is raised before the test, so exactly TRACKER_MAX_REDIRECTS are followed and
        // the next one counts as a failure.
        if (++client->announceRedirects > TRACKER_MAX_REDIRECTS) {
            logMessage(TR_LOG_ERROR, "Tracker: too many redirects");
            client->announceRedirects = 0;
            client->lastAnnounceFailed = 1;
            failover(client);
            return;
        }
        client->announceRedirect = std::move(answer.location);
        client->nextAction = TRACKER_NEXT_REDIRECT;
        return;
    case TrackerAnswerKind::BadStatus:
        logMessage(TR_LOG_ERROR, "Tracker: invalid HTTP status code: %i", answer.statusCode);
        client->lastAnnounceFailed = 1;
        // The tracker was reached and refused, so if no other tracker is left the next round waits
        // a full interval instead of the short retry time.
        client->quickRetry = 0;
        failover(client);
        return;
    case TrackerAnswerKind::NoHeaderEnd:
        logMessage(TR_LOG_ERROR, "Tracker: could not find end of HTTP headers");
        client->lastAnnounceFailed = 1;
        failover(client);
        return;
    case TrackerAnswerKind::NoDictionary:
        // A stop needs nothing back from the tracker, so a body that did not decode is accepted.
        // Treating it as a failure would keep the torrent from reaching STATE_STOPPED.
        if (client->announceIsStop && !answer.bodyDecoded) {
            announceSucceeded(client, now);
            return;
        }
        logMessage(TR_LOG_ERROR, "Tracker: no valid dictionary found in answer");
        client->lastAnnounceFailed = 1;
        client->quickRetry = 0;
        failover(client);
        return;
    case TrackerAnswerKind::Dictionary:
        break;
    }
    tr_torrent_s *torrent = client->torrent;
    // A failure reason overrides whatever else the dictionary holds: no interval, counts or peers
    // are taken from it, and the event stays pending for the next tracker.
    if (answer.failureReason) {
        logMessage(TR_LOG_ERROR, "Tracker: Error - %s", answer.failureReason->c_str());
        setTorrentError(torrent, TR_ERR_TRACKER, *answer.failureReason);
        client->lastAnnounceFailed = 1;
        client->quickRetry = 0;
        failover(client);
        return;
    }
    if (answer.warningMessage) {
        logMessage(TR_LOG_ERROR, "Tracker: Warning - %s", answer.warningMessage->c_str());
        setTorrentError(torrent, TR_ERR_TRACKER_WARNING, *answer.warningMessage);
    } else if ((static_cast<unsigned>(torrent->error) & 0xF00u) != 0) {
        // An answer without a warning clears the error only when its code has a bit in 0xF00.
        // Other codes are left for whoever set them.
        torrent->error = 0;
    }
    client->lastAnnounceFailed = 0;
    client->quickRetry = 0;

    if (!answer.interval) {
        logMessage(TR_LOG_ERROR, "Tracker: no 'interval' field");
        // The event stays pending; the retry wait keeps the tracker from being asked at every pulse.
        client->lastAnnounceFailed = 1;
        return;
    }
    client->interval = clampToInt(*answer.interval);
    logMessage(TR_LOG_INFO, "Tracker: interval = %d seconds", client->interval);
    // The floor also removes zero and negative values. The interval is later cast to an unsigned
    // 64-bit number, where a negative one would turn into a practically endless wait.
    client->interval = std::max(client->interval, TRACKER_MIN_INTERVAL);

    if (answer.minInterval) {
        client->minInterval = clampToInt(*answer.minInterval);
        logMessage(TR_LOG_INFO, "Tracker: min interval = %d seconds", client->minInterval);
        client->minInterval = std::max(client->minInterval, TRACKER_MIN_INTERVAL);
        // The regular interval may not undercut the minimum: with both above the floor, an
        // interval of 900 and a minimum of 1800 give 1800.
        if (client->interval < client->minInterval) {
            client->interval = client->minInterval;
            logMessage(TR_LOG_INFO, "Tracker: 'interval' less than 'min interval', using 'min interval'");
        }
    } else {
        client->minInterval = 0;
        logMessage(TR_LOG_INFO, "Tracker: no 'min interval' field");
    }

    // A count missing from the answer leaves the earlier value standing.
    if (answer.complete) {
        client->seeders = clampCount(*answer.complete);
    }
    if (answer.incomplete) {
        client->leechers = clampCount(*answer.incomplete);
    }
    if (!answer.complete || !answer.incomplete) {
        // Makes shouldScrape halve its wait, since the scrape has to supply the counts this
        // tracker leaves out.
        client->announceLacksCounts = 1;
    } else {
        client->announceLacksCounts = 0;
        // Either count can be as large as INT_MAX, so the sum is formed in 64 bits. The flag
        // permits the early announces in shouldAnnounce.
        client->swarmIsLarge =
            static_cast<std::int64_t>(client->seeders) + client->leechers >= TRACKER_LARGE_SWARM ? 1 : 0;
    }

    if (answer.trackerId) {
        client->trackerId = std::move(answer.trackerId);
        logMessage(TR_LOG_INFO, "Tracker: tracker id = %s", client->trackerId->c_str());
    }

    // A stop asks for no peers, so their absence is fine there. For other announces it ends the
    // visit to this tracker: the interval and counts already stored remain, but the event is still
    // pending and the next tracker is asked.
    if (!answer.hasPeers) {
        if (client->announceIsStop) {
            announceSucceeded(client, now);
            return;
        }
        logMessage(TR_LOG_ERROR, "Tracker: no \"peers\" field");
        failover(client);
        return;
    }
    if (answer.peerCount > 0) {
        logMessage(TR_LOG_INFO, "Tracker: got %d peers", answer.peerCount);
        // The peer list can only raise the flag. It covers trackers that send many peers without
        // giving both counts.
        if (answer.peerCount >= TRACKER_LARGE_SWARM) {
            client->swarmIsLarge = 1;
        }
        *count = static_cast<int>(answer.peers.size() / 6);
        *peers = std::move(answer.peers);
    }
    announceSucceeded(client, now);
}

// Runs at most one announce at a time. A request created here is pulsed in the same call, and
// later pulses continue it until it completes or fails.
void pulseAnnounce(TrackerClient *client, int *count, std::vector<std::uint8_t> *peers)
{
    if (client->announceRequest == nullptr) {
        const std::uint64_t now = monotonicMs();
        if (!shouldAnnounce(client, now)) {
            return;
        }
        announce(client, now);
        if (client->announceRequest == nullptr) {
            return;
        }
    }
    const char *data = nullptr;
    std::size_t length = 0;
    const int result = httpPulse(client->announceRequest.get(), &data, &length);
    if (result == HTTP_IN_PROGRESS) {
        return;
    }
    const std::uint64_t now = monotonicMs();
    // Measured again at completion, so the retry wait counts from the end of a slow exchange and
    // not from its beginning.
    client->lastAttemptTime = now;
    if (result == HTTP_FAILED) {
        // The host is taken from the request because after a redirect it can differ from the
        // current tracker's.
        const HttpRequest &request = *client->announceRequest;
        logMessage(TR_LOG_INFO, "Tracker: no answer from %s:%d", request.host.c_str(), request.port);
        httpFree(client->announceRequest);
        client->announceRedirects = 0;
        client->lastAnnounceFailed = 1;
        failover(client);
        return;
    }
    TrackerAnnounceAnswer answer = trackerReadAnnounce(data, length);
    // A relative Location is resolved against the request it answers.
    if (answer.kind == TrackerAnswerKind::Redirect && !answer.location.empty()) {
        answer.location = httpResolveReference(*client->announceRequest, answer.location);
    }
    // The request is released only after the answer has been read and its Location resolved, as
    // both steps use it. It goes before the handler runs, so the client is ready for whatever
    // action the handler chooses.
    httpFree(client->announceRequest);
    handleAnnounceAnswer(client, answer, now, count, peers);
}

// ---- scrape -------------------------------------------------------------------------------------------

void handleScrapeAnswer(TrackerClient *client, TrackerScrapeAnswer &answer)
{
    // Scrape results touch only scrape state and counts. Nothing here calls failover, so a tracker
    // without a working scrape can still serve announces.
    if (answer.kind != TrackerAnswerKind::Redirect) {
        client->scrapeRedirects = 0;
    }
    switch (answer.kind) {
    case TrackerAnswerKind::BadStatusLine:
        logMessage(TR_LOG_INFO, "Scrape: invalid HTTP status line");
        client->scrapeFailed = 1;
        return;
    case TrackerAnswerKind::Redirect:
        logMessage(TR_LOG_ERROR, "Scrape: HTTP status code: %i", answer.statusCode);
        if (++client->scrapeRedirects > TRACKER_MAX_REDIRECTS) {
            logMessage(TR_LOG_ERROR, "Scrape: too many redirects");
            client->scrapeRedirects = 0;
            client->scrapeFailed = 1;
            return;
        }
        client->scrapeRedirect = std::move(answer.location);
        // Scrapes have no counterpart to nextAction, so clearing the time is what lets the
        // redirect go out without the usual wait.
        client->lastScrapeTime = 0;
        return;
    case TrackerAnswerKind::BadStatus:
        logMessage(TR_LOG_ERROR, "Scrape: invalid HTTP status code: %i", answer.statusCode);
        if (answer.statusCode >= 400 && answer.statusCode <= 499) {
            // The mark goes on the tracker that was asked. An announce may have moved current
            // elsewhere while the scrape was in progress. Once marked, shouldScrape passes this
            // tracker over.
            client->scrapeNode->scrapeUnsupported = 1;
        }
        client->scrapeFailed = 1;
        return;
    case TrackerAnswerKind::NoHeaderEnd:
        logMessage(TR_LOG_ERROR, "Scrape: could not find end of HTTP headers");
        client->scrapeFailed = 1;
        return;
    case TrackerAnswerKind::NoDictionary:
        // A missing dictionary does not count as a failure, so the halved wait for failed scrapes
        // does not apply.
        client->scrapeFailed = 0;
        return;
    case TrackerAnswerKind::Dictionary:
        break;
    }
    client->scrapeFailed = 0;
    // The fields are taken in a fixed order and the first missing one ends the reading. An answer
    // with complete but no incomplete updates the seeders and leaves the leechers and swarmIsLarge
    // as they were.
    if (!answer.complete) {
        return;
    }
    client->seeders = clampCount(*answer.complete);
    if (!answer.incomplete) {
        return;
    }
    client->leechers = clampCount(*answer.incomplete);
    if (!answer.downloaded) {
        return;
    }
    client->completedCount = clampCount(*answer.downloaded);
    if (answer.minRequestInterval) {
        client->scrapeInterval = clampToInt(*answer.minRequestInterval);
        logMessage(TR_LOG_INFO, "Scrape: min_request_interval = %d seconds", client->scrapeInterval);
    }
    client->swarmIsLarge =
        static_cast<std::int64_t>(client->seeders) + client->leechers >= TRACKER_LARGE_SWARM ? 1 : 0;
}

// Scrapes give way to announce work: none starts while a failover or redirect is outstanding, a
// stop is pending or a port change is unfinished.
bool shouldScrape(const TrackerClient *client, std::uint64_t now)
{
    if (client->nextAction != TRACKER_NEXT_NOTHING || !currentTracker(client).scrapePath ||
        client->current->scrapeUnsupported || client->stoppedPending ||
        client->torrent->publicPort != client->announcedPort) {
        return false;
    }
    // At least 600 s lie between scrapes, halved when the last one failed or the announce gives no
    // counts, so an unset or small interval yields 600 s or 300 s. Taking the maximum first also
    // keeps a negative interval out of the unsigned cast.
    std::uint64_t wait = static_cast<std::uint64_t>(std::max(client->scrapeInterval, 600)) * 1000;
    if (client->announceLacksCounts || client->scrapeFailed) {
        wait /= 2;
    }
    return now > client->lastScrapeTime + wait;
}

void sendScrape(TrackerClient *client, std::uint64_t now)
{
    // Stamped before anything can fail, so an attempt that creates no request waits like any
    // other.
    client->lastScrapeTime = now;
    // Remembers which tracker this scrape belongs to, for handleScrapeAnswer.
    client->scrapeNode = client->current;
    if (!client->scrapeRedirect.empty()) {
        std::string host;
        std::string path;
        int port = 0;
        const std::string redirect = std::move(client->scrapeRedirect);
        client->scrapeRedirect.clear();
        if (httpParseUrl(redirect.c_str(), static_cast<int>(redirect.size()), &host, &port, &path) != 0) {
            logMessage(TR_LOG_ERROR, "Invalid HTTP URL: %s", redirect.c_str());
            client->scrapeFailed = 1;
            return;
        }
        logMessage(TR_LOG_ERROR, "Scrape: redirected URL: %s:%d", host.c_str(), port);
        client->scrapeRequest =
            limitedToTrackerAnswers(httpRequestNew(HTTP_METHOD_GET, host, port, "%s", path.c_str()));
    } else {
        const tr_tracker_info_s &tracker = currentTracker(client);
        const std::string &scrapePath = *tracker.scrapePath;
        const char joiner = scrapePath.find('?') != std::string::npos ? '&' : '?';
        client->scrapeRequest = limitedToTrackerAnswers(
            httpRequestNew(HTTP_METHOD_GET, tracker.host, tracker.port, "%s%cinfo_hash=%s",
                           scrapePath.c_str(), joiner, client->torrent->escapedHash));
        logMessage(TR_LOG_INFO, "Scrape: sent HTTP request for http://%s:%d%s", tracker.host.c_str(),
                   tracker.port, scrapePath.c_str());
    }
    if (client->scrapeRequest == nullptr) {
        client->scrapeFailed = 1;
    }
}

// Follows the same steps as pulseAnnounce with its own request, so a scrape and an announce can be
// in progress side by side.
void pulseScrape(TrackerClient *client)
{
    if (client->scrapeRequest == nullptr) {
        const std::uint64_t now = monotonicMs();
        if (!shouldScrape(client, now)) {
            return;
        }
        sendScrape(client, now);
        if (client->scrapeRequest == nullptr) {
            return;
        }
    }
    const char *data = nullptr;
    std::size_t length = 0;
    const int result = httpPulse(client->scrapeRequest.get(), &data, &length);
    if (result == HTTP_IN_PROGRESS) {
        return;
    }
    if (result == HTTP_FAILED) {
        httpFree(client->scrapeRequest);
        client->scrapeRedirects = 0;
        client->scrapeFailed = 1;
        return;
    }
    TrackerScrapeAnswer answer = trackerReadScrape(data, length);
    if (answer.kind == TrackerAnswerKind::Redirect && !answer.location.empty()) {
        // Resolving needs the original request, so this has to come before the release below.
        answer.location = httpResolveReference(*client->scrapeRequest, answer.location);
    }
    httpFree(client->scrapeRequest);
    handleScrapeAnswer(client, answer);
}

} // namespace

// Builds the client with its own list of nodes per tier, which can be reordered without touching
// the metainfo. Returns null when memory runs out; the caller otherwise owns the result and hands
// it to trackerFree.
TrackerClient *trackerNew(tr_torrent_s *torrent, TrackerLeftFunction left)
{
    const tr_info_s &info = torrent->info;
    TR_ASSERT_TEXT(0 <= info.trackerTiers, "0 <= inf->trackerTiers");
    std::unique_ptr<TrackerClient> client(new (std::nothrow) TrackerClient);
    if (client == nullptr) {
        return nullptr;
    }
    try {
        for (int tier = 0; tier < info.trackerTiers; ++tier) {
            const TrackerTier &source = info.trackerList[static_cast<std::size_t>(tier)];
            TR_ASSERT_TEXT(0 <= source.count, "0 <= inf->trackerList[ii].count");
            TrackerTierList list;
            for (const tr_tracker_info_s &tracker : source.trackers) {
                // The node points into the torrent's metainfo instead of copying it, so the
                // torrent must outlive the client and its tracker list must stay in place.
                list.push_back(TrackerNode{&tracker, 0});
            }
            // An empty tier has nothing to fail over to; leaving it out keeps every list non-empty.
            if (!list.empty()) {
                client->tiers.push_back(std::move(list));
            }
        }
        client->left = std::move(left);
    } catch (const std::exception &) {
        return nullptr;
    }
    // At least one tier must have a tracker, because current starts at the head of the first and
    // is dereferenced without checks from then on.
    TR_ASSERT_TEXT(!client->tiers.empty(), "0 <= inf->trackerTiers");
    client->torrent = torrent;
    client->peerIdRef = torrent->peerIdRef;
    client->tierCount = static_cast<int>(client->tiers.size());
    client->current = client->tiers[0].begin();
    client->scrapeNode = client->current;
    // Starting with equal ports keeps a new client from taking its first announce for a port
    // change.
    client->announcedPort = torrent->publicPort;
    return client.release();
}

void trackerFree(TrackerClient *client)
{
    // The unique_ptr deletes the client on leaving the scope and accepts null. Requests still in
    // progress are dropped with it, and no stop is sent.
    std::unique_ptr<TrackerClient> owned(client);
}

void trackerPulse(TrackerClient *client, int *count, std::vector<std::uint8_t> *peers)
{
    *count = 0;
    peers->clear();
    // The announce runs first so that the scrape sees its outcome, such as a failover that should
    // hold the scrape back. The outputs are filled only in the pulse in which an answer with peers
    // is read, at 6 bytes per peer.
    pulseAnnounce(client, count, peers);
    pulseScrape(client);
}

// Leaves just one of the three event flags set and sends nothing itself; the announce goes out
// from trackerPulse, subject to any retry wait.
void trackerCompleted(TrackerClient *client)
{
    client->startedPending = 0;
    client->completedPending = 1;
    client->stoppedPending = 0;
}

void trackerStopped(TrackerClient *client)
{
    // An announce under way is abandoned, since its answer would otherwise reach announceSucceeded
    // with the stop pending and mark the torrent stopped before the tracker had been told.
    httpFree(client->announceRequest);
    // A redirect still to be followed belongs to the abandoned announce.
    if (client->nextAction == TRACKER_NEXT_REDIRECT) {
        // If this action stayed, the next announce would follow the old redirect instead of
        // sending the stop.
        client->nextAction = TRACKER_NEXT_NOTHING;
        client->announceRedirect.clear();
    }
    client->startedPending = 0;
    client->completedPending = 0;
    client->stoppedPending = 1;
    // The stop should not sit out a retry wait counted from an earlier failure, so the wait is
    // measured from the clock's zero instead.
    client->lastAttemptTime = 0;
}

int trackerSeeders(const TrackerClient *client)
{
    // A null client gives the same -1 as a count the tracker has not supplied.
    return client != nullptr ? client->seeders : -1;
}

int trackerLeechers(const TrackerClient *client)
{
    return client != nullptr ? client->leechers : -1;
}

int trackerCompletedCount(const TrackerClient *client)
{
    return client != nullptr ? client->completedCount : -1;
}

const tr_tracker_info_s *trackerCurrent(const TrackerClient *client)
{
    // The result points into the torrent's metainfo and names the tracker in use now; a failover
    // during a later pulse can change which one that is.
    return client != nullptr ? client->current->tracker : nullptr;
}

int trackerIsUnreachable(const TrackerClient *client)
{
    // Set when a round ends with no tracker left to try and cleared as soon as the next attempt
    // begins, so it can drop to 0 before any tracker has answered.
    return client != nullptr ? client->trackerUnreachable : 0;
}
