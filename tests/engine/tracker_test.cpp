// The tracker client against a real opentracker and against scripted trackers on loopback, with the engine's clock in the test's hand so that
// intervals, retry waits and the 60-second request limit pass without waiting.
#include "engine/swarm/tracker.h"

#include "engine/base/fdlimit.h"

#include "engine_test_support.h"
#include "run_program.h"
#include "tracker_servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

using namespace enginetest;

namespace {

// Static initialization registers the environment before main runs the tests, so its setup comes
// ahead of the first test. Googletest owns the object and deletes it, so nothing here may.
const auto *const environment = ::testing::AddGlobalTestEnvironment(new enginetest::NetworkEnvironment);

// The fake clock must start above zero, because several tests take lastAnnounceTime != 0 as the
// sign that an announce answer has been taken.
constexpr std::uint64_t kStart = 1'000'000'000'000ull;

// Builds the bencoded answer to a successful announce. The peers argument is the raw compact byte
// string, six bytes a peer, so an empty string means an answer without peers that still carries
// the key.
std::string announceBody(int interval, const std::string &peers,
                         std::vector<std::pair<std::string, std::string>> extra = {})
{
    std::vector<std::pair<std::string, std::string>> entries = {{"interval", benInt(interval)},
                                                                {"peers", benStr(peers)}};
    // Extra entries go in front of interval and peers, in the order the caller gave them.
    entries.insert(entries.begin(), extra.begin(), extra.end());
    return benDict(entries);
}

// The request lines of the announces a scripted tracker received, in order.
std::vector<std::string> announceLines(ScriptedTracker &server)
{
    std::vector<std::string> announces;
    for (const std::string &line : server.requests()) {
        // With a start position of 0, rfind only matches at the beginning of the line. Scrapes to
        // the same tracker drop out, so index 1 of the result is the second announce whatever
        // scrapes came between.
        if (line.rfind("GET /announce", 0) == 0) {
            announces.push_back(line);
        }
    }
    return announces;
}

// A started torrent as the engine would hold it, with trackers given as URLs, tier by tier.
struct TestTorrent {
    // The torrent keeps pointers into this handle (set in the constructor), so a TestTorrent must
    // stay where it was built: a copy's torrent would still point at the first object's handle.
    tr_handle_s handle;
    tr_torrent_s torrent;

    // Fills just the fields the tests here need. Two torrents built with the same hashSeed get the
    // same info hash and so belong to one swarm; publicPort and peerId then tell them apart.
    explicit TestTorrent(const std::vector<std::vector<std::string>> &tiers, std::uint8_t hashSeed = 1,
                         int publicPort = 7000, const char *peerId = "-rivo0100-aaaaaaaaaa")
    {
        std::snprintf(handle.peerId, sizeof handle.peerId, "%s", peerId);
        std::snprintf(handle.trackerKey, sizeof handle.trackerKey, "%s", "keykeykeykeykeykeyk1");
        torrent.handle = &handle;
        torrent.peerIdRef = handle.peerId;
        torrent.trackerKeyRef = handle.trackerKey;
        torrent.publicPort = publicPort;
        torrent.status = STATE_DOWNLOADING;
        for (int i = 0; i < 20; ++i) {
            // Bytes step by 7 from the seed: seed 1 gives 1, 8, 15 and so on up to 134, which is
            // "01080f" at the start of the hex form.
            torrent.info.infoHash[i] = static_cast<std::uint8_t>(hashSeed + i * 7);
            // Size 3 leaves room for two digits and the terminator. Each round overwrites the
            // terminator of the round before, and the last one lands at offset 40, so the hex
            // buffer needs 41 bytes.
            std::snprintf(torrent.info.infoHashHex + 2 * i, 3, "%02x", torrent.info.infoHash[i]);
        }
        // 1000000 bytes in pieces of 262144 make three full pieces and a last one of 213568. Both
        // sizes have to be in place before torrentInitGeometry is called. The total is also what
        // gets announced as left when a client has no left function.
        torrent.info.totalBytes = 1000000;
        torrent.info.pieceLength = 262144;
        torrentInitGeometry(&torrent);
        for (const auto &urls : tiers) {
            TrackerTier tier;
            for (const std::string &url : urls) {
                tr_tracker_info_s tracker;
                // A URL that does not parse is a mistake in the test itself, so it throws here
                // rather than leaving a half-filled tracker in the list.
                if (httpParseUrl(url.c_str(), -1, &tracker.host, &tracker.port, &tracker.announcePath) != 0) {
                    throw std::runtime_error("bad test URL " + url);
                }
                tracker.scrapePath = scrapePathFor(tracker.announcePath);
                tier.trackers.push_back(tracker);
            }
            // The count has to be taken before the tier is moved into the list on the next line,
            // since the moved-from vector no longer has a dependable size.
            tier.count = static_cast<int>(tier.trackers.size());
            torrent.info.trackerList.push_back(std::move(tier));
        }
        torrent.info.trackerTiers = static_cast<int>(torrent.info.trackerList.size());
    }
};

// Lets unique_ptr release a client through trackerFree. The client works on the torrent it was
// created with, so the tests declare the ClientPtr after the TestTorrent; reverse destruction then
// frees the client first.
struct ClientDeleter {
    void operator()(TrackerClient *client) const { trackerFree(client); }
};
using ClientPtr = std::unique_ptr<TrackerClient, ClientDeleter>;

// Pulses the client (as the torrent thread does, only faster) and keeps the peers it hands out.
struct Driver {
    // Borrows the client without owning it, so the ClientPtr must outlive the driver.
    explicit Driver(TrackerClient *pulsed) : client(pulsed) {}

    TrackerClient *client;
    // Compact peers from every pulse so far, appended and never cleared; a test that compares the
    // whole buffer is checking all answers since the driver was built.
    std::vector<std::uint8_t> peers;

    void pulse()
    {
        int count = 0;
        std::vector<std::uint8_t> got;
        trackerPulse(client, &count, &got);
        // Each compact peer is 4 address bytes and 2 port bytes, so a count of 2 must come with 12
        // bytes. A failed ASSERT leaves only pulse(): the test is marked as failed, but the
        // calling loop goes on.
        ASSERT_EQ(got.size(), static_cast<std::size_t>(count) * 6);
        peers.insert(peers.end(), got.begin(), got.end());
    }
    // Pulses until done() holds, for at most 10 s of real time.
    bool until(const std::function<bool()> &done)
    {
        // The limit runs on the real steady clock, because the engine's clock stands still until a
        // test moves it and would never reach a deadline.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // The pulse comes before the check, so even a condition that already holds costs one
            // pulse, and that pulse may start a request that has become due.
            pulse();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Pulses a few times with the clock standing still and tells whether the client stayed quiet: no
    // announce was started. Deciding to send is part of the pulse itself, so pulses that start nothing
    // prove that nothing is due; no real time needs to pass.
    bool quiet()
    {
        // Looks at announces alone; a scrape may start or finish meanwhile. An announce must not
        // be in flight on entry, or the first check would take it for a new one.
        for (int i = 0; i < 3; ++i) {
            pulse();
            if (client->announceRequest != nullptr) {
                return false;
            }
        }
        return true;
    }
    // Pulses until no announce or scrape is in flight, for at most 10 s of real time.
    bool untilIdle()
    {
        // Both requests have to be clear after the same pulse, since the client can run an
        // announce and a scrape side by side.
        return until([&] { return settled() && client->scrapeRequest == nullptr; });
    }
    bool settled() const { return client->announceRequest == nullptr; }
    // The number is the total the server has seen since it started, not an increment, so tests
    // that share a server pass before + 1. The count rises when the request arrives, while the
    // client still awaits the answer; settled() adds the wait for that answer to be taken.
    bool untilAnnounced(ScriptedTracker &server, std::size_t requests, const std::string &path = "/announce")
    {
        return until([&] { return server.count(path) >= requests && settled(); });
    }
};

// ---- the client against scripted trackers --------------------------------------------------------------

TEST(TrackerClientTest, AnnounceRequestCarriesTheQuery)
{
    // One fake clock serves the whole test and is in place before any client exists, so every time
    // the client records comes from it.
    FakeClock clock(kStart);
    std::string lastRequest;
    std::mutex lock;
    ScriptedTracker server([&](const std::string &request) {
        std::lock_guard<std::mutex> guard(lock);
        // Scrapes reach this handler as well and must not overwrite the stored announce line. The
        // mutex is needed because the handler and the test body both touch that string.
        if (request.rfind("GET /announce", 0) == 0) {
            lastRequest = request.substr(0, request.find("\r\n"));
        }
        // The tracker id holds a space, a line break and a colon. Sent back raw, it would end the
        // request line early and add a header "X: y" to the request.
        return ScriptedTracker::Reply{httpOk(announceBody(60, "", {{"tracker id", benStr("a b\r\nX: y")}}))};
    });
    struct Case {
        const char *path;
        // An announce path that already has a query is continued with '&' instead of a second '?',
        // so passkey stays the first parameter.
        const char *queryStart;
    } cases[] = {{"/announce", "/announce?info_hash="},
                 {"/announce?passkey=x", "/announce?passkey=x&info_hash="}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        TestTorrent t({{server.url(c.path)}});
        // The 11 bytes must not show in the first announce, which is expected to say uploaded=0;
        // they turn up in uploadedPrior once "started" has been dealt with.
        t.torrent.uploadedSinceStart = 11;
        ClientPtr client(trackerNew(&t.torrent, [] { return std::uint64_t{4321}; }));
        Driver driver(client.get());
        // Both cases use one server, so its count does not begin at zero for the second case.
        const std::size_t before = server.count("/announce");
        ASSERT_TRUE(driver.untilAnnounced(server, before + 1));
        std::string line;
        {
            std::lock_guard<std::mutex> guard(lock);
            line = lastRequest;
        }
        // Searching at position 0 makes this a prefix check that pins the order of the parameters
        // as well as their values. The left value of 4321 comes from the function given to
        // trackerNew, not from the torrent's size.
        EXPECT_EQ(line.rfind(std::string("GET ") + c.queryStart + t.torrent.escapedHash +
                                 "&peer_id=-rivo0100-aaaaaaaaaa&port=7000&uploaded=0&downloaded=0&left=4321"
                                 "&compact=1&numwant=50&key=keykeykeykeykeykeyk1&event=started HTTP/1.1",
                             0),
                  0u)
            << line;
        // "started" moved the since-start counters into the prior ones.
        EXPECT_EQ(t.torrent.uploadedPrior, 11u);

        // The tracker id goes back escaped, so it cannot change the request.
        clock.advance(61000 + 60000);
        // The step of 121 s has to outlast the 60 s interval plus the jitter for this regular
        // re-announce to be due.
        ASSERT_TRUE(driver.untilAnnounced(server, before + 2));
        {
            std::lock_guard<std::mutex> guard(lock);
            line = lastRequest;
        }
        EXPECT_NE(line.find("&trackerid=a%20b%0d%0aX%3a%20y HTTP/1.1"), std::string::npos) << line;
        // The first answer settled "started", so a regular re-announce carries no event.
        EXPECT_EQ(line.find("&event="), std::string::npos) << line;
    }

    // Without a left function the torrent's total size is announced.
    TestTorrent t({{server.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    ASSERT_TRUE(driver.untilAnnounced(server, server.count("/announce") + 1));
    // Held until the test ends, yet harmless to the server's teardown: as the last local declared
    // it is released first, before the client and the server are destroyed.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_NE(lastRequest.find("&left=1000000&"), std::string::npos) << lastRequest;
}

// Each case checks the interval the client settles on, then probes both sides of the due time by
// setting the clock to the exact millisecond.
TEST(TrackerClientTest, IntervalsAndTheirFloor)
{
    FakeClock clock(kStart);
    struct Case {
        const char *name;
        std::string body;
        int interval;
        const char *message;
    } cases[] = {
        {"interval 5 becomes 10", announceBody(5, ""), 10, "Tracker: interval = 5 seconds"},
        {"min interval wins", announceBody(1800, "", {{"min interval", benInt(3600)}}), 3600,
         "Tracker: 'interval' less than 'min interval', using 'min interval'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case lets the counts below be absolute: 1 after the first
        // announce, 2 after the second.
        ScriptedTracker server([&](const std::string &) { return ScriptedTracker::Reply{httpOk(c.body)}; });
        TestTorrent t({{server.url("/announce")}});
        ScopedLogLevel level("1");
        // Capturing starts before the client is created, so nothing it logs about the interval can
        // be missed.
        StderrCapture capture;
        ClientPtr client(trackerNew(&t.torrent));
        Driver driver(client.get());
        ASSERT_TRUE(driver.untilAnnounced(server, 1));
        const std::string log = capture.text();
        EXPECT_EQ(client->interval, c.interval);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;

        // No re-announce before interval + jitter, one right after.
        const std::uint64_t due = client->lastAnnounceTime + static_cast<std::uint64_t>(c.interval) * 1000 +
                                  static_cast<std::uint64_t>(client->jitter);
        // The due millisecond itself is still too early; the announce goes out one later. For the
        // first case that is 10000 ms plus jitter after the last announce, and 1 ms more.
        clock.set(due);
        EXPECT_TRUE(driver.quiet());
        EXPECT_EQ(server.count("/announce"), 1u);
        clock.set(due + 1);
        EXPECT_TRUE(driver.untilAnnounced(server, 2));
        // Puts the shared clock back for the next case, whose client and server are new. This
        // client is not pulsed again, so it never sees time run backwards.
        clock.set(kStart);
    }
}

// Every announce draws a new jitter below TRACKER_JITTER_MS, and the next one waits for it: re-announces
// of many torrents spread out instead of reaching the tracker at once. A jitter stuck at 0 (or at any
// one value) would show as a single value over the rounds.
TEST(TrackerClientTest, EveryAnnounceDrawsItsOwnJitter)
{
    FakeClock clock(kStart);
    ScriptedTracker server([&](const std::string &) { return ScriptedTracker::Reply{httpOk(announceBody(60, ""))}; });
    TestTorrent t({{server.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    ASSERT_TRUE(driver.untilAnnounced(server, 1));
    std::set<int> jitters;
    for (std::size_t round = 1; round <= 6; ++round) {
        SCOPED_TRACE(round);
        // Read before the next announce goes out, because that announce replaces the value with a
        // new draw.
        const int jitter = client->jitter;
        EXPECT_GE(jitter, 0);
        EXPECT_LT(jitter, TRACKER_JITTER_MS);
        jitters.insert(jitter);
        const std::uint64_t due = client->lastAnnounceTime + 60000 + static_cast<std::uint64_t>(jitter);
        clock.set(due);
        EXPECT_TRUE(driver.quiet());
        clock.set(due + 1);
        ASSERT_TRUE(driver.untilAnnounced(server, round + 1));
    }
    // Two different values among six draws are enough; repeats are allowed, so a chance duplicate
    // does not fail the test.
    EXPECT_GE(jitters.size(), 2u);
}

// Walks one client through a refusal, a warning and a plain answer, and checks how the torrent's
// error state follows each of them.
TEST(TrackerClientTest, FailureReasonAndWarningReachTheTorrent)
{
    FakeClock clock(kStart);
    // Atomic because the server's handler reads it while the test sets it. It is changed only
    // between announces, so which answer the next one gets is certain.
    std::atomic<int> mode{0};
    ScriptedTracker server([&](const std::string &) {
        switch (mode.load()) {
        case 0:
            return ScriptedTracker::Reply{
                httpOk(benDict({{"failure reason", benStr("torrent not registered")}}))};
        case 1:
            return ScriptedTracker::Reply{httpOk(announceBody(
                600, compactPeer("10.0.0.7", 51413), {{"warning message", benStr("update your client")}}))};
        default:
            return ScriptedTracker::Reply{httpOk(announceBody(600, ""))};
        }
    });
    TestTorrent t({{server.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    {
        ScopedLogLevel level("0");
        StderrCapture capture;
        ASSERT_TRUE(driver.untilAnnounced(server, 1));
        EXPECT_NE(capture.text().find("Tracker: Error - torrent not registered"), std::string::npos);
    }
    EXPECT_EQ(t.torrent.error, TR_ERR_TRACKER);
    EXPECT_STREQ(t.torrent.errorText, "torrent not registered");
    EXPECT_EQ(client->lastAnnounceFailed, 1);
    EXPECT_EQ(client->trackerUnreachable, 1);
    // A refusal sets the error but does not stop the torrent, which is why later announces still
    // go out.
    EXPECT_EQ(t.torrent.status, STATE_DOWNLOADING);

    // A refusal waits a whole interval (plus jitter), not the quick retry.
    clock.advance(TRACKER_QUICK_RETRY_MS + TRACKER_JITTER_MS);
    // By now the quick retry time and the largest possible jitter have both gone by, so an
    // announce here would mean the refusal was treated like a failed connection.
    EXPECT_TRUE(driver.quiet());
    EXPECT_EQ(server.count("/announce"), 1u);

    mode = 1;
    // The interval is added to the quick retry and jitter time already passed, so the total lies
    // beyond interval plus jitter whatever jitter was drawn.
    clock.advance(static_cast<std::uint64_t>(client->interval) * 1000);
    ASSERT_TRUE(driver.untilAnnounced(server, 2));
    EXPECT_EQ(t.torrent.error, TR_ERR_TRACKER_WARNING);
    EXPECT_STREQ(t.torrent.errorText, "update your client");
    // The buffer holds everything handed out so far, so equality also shows that the refusal
    // brought no peers and that a warning does not cost the peers sent along with it.
    EXPECT_EQ(std::string(driver.peers.begin(), driver.peers.end()), compactPeer("10.0.0.7", 51413));
    EXPECT_EQ(client->startedPending, 0);

    mode = 2;
    clock.advance(600000 + TRACKER_JITTER_MS);
    ASSERT_TRUE(driver.untilAnnounced(server, 3));
    // An answer with neither failure nor warning clears the error left by the one before.
    EXPECT_EQ(t.torrent.error, 0);
}

TEST(TrackerClientTest, RedirectsAreFollowedWithoutTheQuery)
{
    FakeClock clock(kStart);
    ScriptedTracker target(
        [](const std::string &) { return ScriptedTracker::Reply{httpOk(announceBody(60, ""))}; });
    for (const int status : {301, 302}) {
        SCOPED_TRACE(status);
        // The location has a query of its own, which shows that the redirect target is requested
        // exactly as given.
        const std::string location = target.url("/a?b");
        ScriptedTracker first([&](const std::string &) {
            return ScriptedTracker::Reply{"HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " +
                                          location + "\r\nContent-Length: 0\r\n\r\n"};
        });
        TestTorrent t({{first.url("/announce")}});
        ClientPtr client(trackerNew(&t.torrent));
        Driver driver(client.get());
        // The target serves both rounds, so the second round has to count from where the first one
        // ended.
        const std::size_t before = target.count("/a?b");
        // The scrape is redirected there too; the announce is done when its answer was taken.
        ASSERT_TRUE(driver.until([&] { return client->lastAnnounceTime != 0; }));
        EXPECT_GT(target.count("/a?b"), before);
        for (const std::string &line : target.requests()) {
            // The whole line is compared, so an info_hash or any other announce parameter appended
            // to the target would fail here.
            EXPECT_EQ(line, "GET /a?b HTTP/1.1");
        }
        EXPECT_EQ(client->lastAnnounceFailed, 0);
        EXPECT_EQ(client->startedPending, 0);
        // The first tracker is asked once; following the redirect does not send the announce to it
        // again.
        EXPECT_EQ(first.count("/announce"), 1u);
    }
}

TEST(TrackerClientTest, ARelativeLocationIsResolvedAgainstTheRequest)
{
    FakeClock clock(kStart);
    ScriptedTracker tracker([](const std::string &line) {
        if (line.rfind("GET /tracker/announce", 0) == 0 || line.rfind("GET /tracker/scrape", 0) == 0) {
            // Resolved against /tracker/announce, the ".." steps out of /tracker/, which gives
            // /moved/here?x=1. The scrape path lies in the same directory and so resolves to the
            // same target.
            return ScriptedTracker::Reply{"HTTP/1.1 302 Found\r\nLocation: ../moved/here?x=1\r\nContent-Length: 0\r\n\r\n"};
        }
        return ScriptedTracker::Reply{httpOk(announceBody(60, ""))};
    });
    TestTorrent t({{tracker.url("/tracker/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    ASSERT_TRUE(driver.until([&] { return client->lastAnnounceTime != 0; }));
    EXPECT_EQ(client->lastAnnounceFailed, 0);
    EXPECT_GE(tracker.count("/moved/here?x=1"), 1u);
}

TEST(TrackerClientTest, ARedirectLoopEndsInTheRetryPath)
{
    FakeClock clock(kStart);
    // The URL is known only once the server has its port, so the handler captures this string by
    // reference. It is filled in before the client exists, and so before any request can read it.
    std::string self;
    ScriptedTracker loop([&](const std::string &request) {
        if (request.rfind("GET /scrape", 0) == 0) {
            return ScriptedTracker::Reply{"HTTP/1.1 404 Not Found\r\n\r\n"};
        }
        return ScriptedTracker::Reply{"HTTP/1.1 302 Found\r\nLocation: " + self + "\r\n\r\n"};
    });
    self = loop.url("/announce");
    TestTorrent t({{self}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    ASSERT_TRUE(driver.until([&] { return client->lastAnnounceFailed == 1 && driver.settled(); }));
    // One original request plus TRACKER_MAX_REDIRECTS followed ones; the redirect after those is
    // refused and counts as a failure.
    EXPECT_EQ(loop.count("/announce"), static_cast<std::size_t>(TRACKER_MAX_REDIRECTS) + 1);
    EXPECT_EQ(client->trackerUnreachable, 1);
    // The clock has not moved, so the retry is not due yet and the loop must not begin again by
    // itself.
    EXPECT_TRUE(driver.quiet());
    EXPECT_EQ(loop.count("/announce"), static_cast<std::size_t>(TRACKER_MAX_REDIRECTS) + 1);
}

// The clock stands still throughout, so any second announce would be an immediate retry, which
// against a broken tracker would repeat without pause.
TEST(TrackerClientTest, UnusableAnswersDoNotMakeItSpin)
{
    FakeClock clock(kStart);
    struct Case {
        const char *name;
        std::string answer;
        int failed;
    } cases[] = {
        {"no interval", httpOk(benDict({{"peers", benStr("")}})), 1},
        {"no peers", httpOk(benDict({{"interval", benInt(60)}})), 1},
        {"not a dictionary", httpOk("li1ee"), 1},
        {"garbage status line", "SPAM\r\n\r\n", 1},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1},
        {"302 without a location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", 1},
        // A well-formed answer, but larger than any tracker needs: it is not read past the cap.
        {"larger than the tracker cap",
         httpOk(benDict({{"interval", benInt(60)},
                         {"padding", benStr(std::string(TRACKER_MAX_ANSWER, 'x'))},
                         {"peers", benStr("")}})),
         1},
        // Usable after all: one whole entry of seven bytes, the count of the wrong type ignored.
        {"odd-length peers and wrong types",
         httpOk(benDict({{"complete", benStr("x")}, {"interval", benInt(60)}, {"peers", benStr("abcdefg")}})),
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedTracker server([&](const std::string &) { return ScriptedTracker::Reply{c.answer}; });
        TestTorrent t({{server.url("/announce")}});
        ClientPtr client(trackerNew(&t.torrent));
        Driver driver(client.get());
        ASSERT_TRUE(driver.until([&] { return server.count("/announce") >= 1 && driver.settled(); }));
        EXPECT_TRUE(driver.quiet());
        EXPECT_EQ(server.count("/announce"), 1u);
        EXPECT_EQ(client->lastAnnounceFailed, c.failed);
        // Entries are handed out whole: of the seven bytes "abcdefg" the first six make one peer
        // and the seventh is dropped. The failing cases bring none.
        EXPECT_LE(driver.peers.size(), 6u);
    }
}

TEST(TrackerClientTest, ATrackerThatNeverAnswersRunsOutItsMinute)
{
    FakeClock clock(kStart);
    ScriptedTracker silent([](const std::string &) { return ScriptedTracker::Reply{"", true}; });
    TestTorrent t({{silent.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    // untilAnnounced() would not do here, as it also waits for the announce to settle, and this
    // one stays in flight.
    ASSERT_TRUE(driver.until([&] { return silent.count("/announce") >= 1; }));
    driver.pulse();
    EXPECT_NE(client->announceRequest, nullptr); // the clock stands still: the request cannot time out
    EXPECT_EQ(client->lastAnnounceFailed, 0);

    clock.advance(HTTP_PHASE_LIMIT_MS + 1);
    // Past the limit the failure is noticed in a pulse, so the client has to be pulsed before the
    // request goes away.
    ASSERT_TRUE(driver.until([&] { return driver.settled(); }));
    EXPECT_EQ(client->lastAnnounceFailed, 1);
    EXPECT_EQ(client->trackerUnreachable, 1);
    // The quick retry comes 10 s plus jitter after the failure.
    const std::uint64_t due = nowMs() + TRACKER_QUICK_RETRY_MS + static_cast<std::uint64_t>(client->jitter);
    // The clock has not moved since the failure, so the nowMs() above is the failure's own time.
    // Unlike the regular interval, the retry starts on the due millisecond itself.
    clock.set(due - 1);
    EXPECT_TRUE(driver.quiet());
    EXPECT_EQ(silent.count("/announce"), 1u);
    clock.set(due);
    // Waits for the request to arrive and no longer, since this second announce gets no answer
    // either.
    EXPECT_TRUE(driver.until([&] { return silent.count("/announce") >= 2; }));
}

TEST(TrackerClientTest, FailsOverAcrossTrackersAndTiers)
{
    FakeClock clock(kStart);
    const HeldPort refusing[4];
    const std::vector<int> dead = {refusing[0].port(), refusing[1].port(), refusing[2].port(),
                                   refusing[3].port()};
    auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/announce"; };
    // Two tiers of two: the client should try dead[0] and dead[1], cross into the second tier, and
    // go on to dead[2] and dead[3].
    TestTorrent t({{url(dead[0]), url(dead[1])}, {url(dead[2]), url(dead[3])}});
    ScopedLogLevel level("1");
    StderrCapture capture;
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    // trackerUnreachable is set only when the whole round has failed; a single dead tracker just
    // moves the client on to the next.
    ASSERT_TRUE(driver.until([&] { return client->trackerUnreachable == 1 && driver.settled(); }));
    const std::string log = capture.text();
    // Four trackers give three switches, 0 to 1, 1 to 2 across the tiers, and 2 to 3. The last one
    // has nothing to switch to.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string from =
            "Tracker: failed to connect to 127.0.0.1:" + std::to_string(dead[i]) + ", trying next";
        const std::string to =
            "Tracker: switching to tracker http://127.0.0.1:" + std::to_string(dead[i + 1]) + "/announce";
        EXPECT_NE(log.find(from), std::string::npos) << log;
        EXPECT_NE(log.find(to), std::string::npos) << log;
        EXPECT_LT(log.find(from), log.find(to));
    }
    EXPECT_EQ(client->tierIndex, 1);
    EXPECT_EQ(client->current->tracker->port, dead[3]);
    EXPECT_EQ(client->nextAction, TRACKER_NEXT_ALL_FAILED);

    // The next round starts from the head of the last tier tried, 10 s plus jitter later.
    const std::uint64_t due =
        client->lastAttemptTime + TRACKER_QUICK_RETRY_MS + static_cast<std::uint64_t>(client->jitter);
    clock.set(due - 1);
    EXPECT_TRUE(driver.quiet());
    // The pending step is kept while the wait lasts, so the next round can start from it when the
    // time comes.
    EXPECT_NE(client->nextAction, TRACKER_NEXT_NOTHING);
    clock.set(due);
    // A single pulse, so the state is seen as the new round starts, before the connection to
    // dead[2] can fail and move the client on.
    driver.pulse();
    EXPECT_EQ(client->tierIndex, 1);
    EXPECT_EQ(client->current->tracker->port, dead[2]);
    EXPECT_EQ(client->trackerUnreachable, 0);
}

TEST(TrackerClientTest, DeadFirstTrackerFailsOverToTheSecondTier)
{
    FakeClock clock(kStart);
    ScriptedTracker live([](const std::string &) {
        return ScriptedTracker::Reply{httpOk(announceBody(1800, compactPeer("10.9.8.7", 4000)))};
    });
    const HeldPort refusing;
    const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/announce";
    TestTorrent t({{dead}, {live.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    // Counts only what the live tracker received, so the failed attempt at the first tier has no
    // part in it.
    ASSERT_TRUE(driver.untilAnnounced(live, 1));
    EXPECT_EQ(client->tierIndex, 1);
    EXPECT_EQ(trackerCurrent(client.get())->port, live.port());
    // The failure at the dead tracker leaves no mark once another tracker has answered.
    EXPECT_EQ(client->lastAnnounceFailed, 0);
    EXPECT_EQ(client->trackerUnreachable, 0);
    EXPECT_EQ(std::string(driver.peers.begin(), driver.peers.end()), compactPeer("10.9.8.7", 4000));
}

TEST(TrackerClientTest, TheTrackerThatAnsweredMovesToTheHeadOfItsTier)
{
    FakeClock clock(kStart);
    ScriptedTracker live(
        [](const std::string &) { return ScriptedTracker::Reply{httpOk(announceBody(60, ""))}; });
    const HeldPort refusing;
    const std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/announce";
    TestTorrent t({{dead, live.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    ASSERT_TRUE(driver.untilAnnounced(live, 1));
    // One answer does not reorder the tier yet: the dead tracker is still at its head, as in the
    // torrent's own list. The move shows at the next announce.
    EXPECT_EQ(client->tiers[0].front().tracker->port, t.torrent.info.trackerList[0].trackers[0].port);

    clock.advance(60000 + TRACKER_JITTER_MS + 1);
    ASSERT_TRUE(driver.untilAnnounced(live, 2));
    EXPECT_EQ(client->tiers[0].front().tracker->port, live.port());
    // current is an iterator into the tier, so it has to follow the tracker to its new place.
    EXPECT_EQ(client->current, client->tiers[0].begin());
}

TEST(TrackerClientTest, AScrapeAnswered404IsNeverRepeated)
{
    FakeClock clock(kStart);
    ScriptedTracker server([](const std::string &request) {
        if (request.rfind("GET /scrape", 0) == 0) {
            return ScriptedTracker::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
        }
        return ScriptedTracker::Reply{httpOk(announceBody(3600, ""))};
    });
    TestTorrent t({{server.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    ASSERT_TRUE(driver.until([&] {
        return server.count("/scrape") >= 1 && client->scrapeRequest == nullptr && driver.settled();
    }));
    // Exactly one announce and one scrape, so the 404 led to no immediate second try.
    EXPECT_EQ(server.requests().size(), 2u);
    // The mark sits on the tracker's own entry, while scrapeFailed on the next line belongs to the
    // client as a whole.
    EXPECT_EQ(client->tiers[0].front().scrapeUnsupported, 1);
    EXPECT_EQ(client->scrapeFailed, 1);
    // Four steps of 1200 s make 4800 s, which goes past the 3600 s announce interval. That brings
    // at least one more announce and shows the client was still active while it left the scrape
    // alone.
    for (int i = 0; i < 4; ++i) {
        clock.advance(1200000);
        ASSERT_TRUE(driver.untilIdle());
    }
    EXPECT_EQ(server.count("/scrape"), 1u);
    EXPECT_GE(server.count("/announce"), 2u);
}

TEST(TrackerClientTest, ScrapeRedirectIsFollowedAtOnce)
{
    FakeClock clock(kStart);
    // A 20-byte key that differs from the torrent's own info hash; the counts filed under it are
    // still expected to reach the client.
    const std::string hash(20, 'h');
    ScriptedTracker target([&](const std::string &) {
        return ScriptedTracker::Reply{
            httpOk(benDict({{"files", benDict({{hash, benDict({{"complete", benInt(30)},
                                                               {"downloaded", benInt(9)},
                                                               {"incomplete", benInt(20)}})}})},
                            {"flags", benDict({{"min_request_interval", benInt(1800)}})}}))};
    });
    ScriptedTracker server([&](const std::string &request) {
        if (request.rfind("GET /scrape", 0) == 0) {
            return ScriptedTracker::Reply{"HTTP/1.1 302 Found\r\nLocation: " + target.url("/s") + "\r\n\r\n"};
        }
        return ScriptedTracker::Reply{httpOk(announceBody(3600, ""))};
    });
    TestTorrent t({{server.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    // The announce answer carries no counts, so a completedCount of 9 can only have come from the
    // redirected scrape. The clock never moves, so the redirect was followed without waiting for a
    // scrape interval.
    ASSERT_TRUE(
        driver.until([&] { return client->completedCount == 9 && client->scrapeRequest == nullptr; }));
    EXPECT_EQ(client->seeders, 30);
    EXPECT_EQ(client->leechers, 20);
    EXPECT_EQ(client->scrapeInterval, 1800);
    // 30 seeders and 20 leechers, 50 members together, count as a large swarm.
    EXPECT_EQ(client->swarmIsLarge, 1);
    EXPECT_EQ(target.requests().front(), "GET /s HTTP/1.1");
}

TEST(TrackerClientTest, StoppedAnsweredWithAnEmptyBodyEndsTheStop)
{
    FakeClock clock(kStart);
    ScriptedTracker server([](const std::string &request) {
        if (request.find("event=stopped") != std::string::npos) {
            // For an ordinary announce, an answer without an interval is a failure; for "stopped"
            // it has to be enough, or the torrent would hang in the stopping state.
            return ScriptedTracker::Reply{httpOk("")};
        }
        return ScriptedTracker::Reply{httpOk(announceBody(1800, ""))};
    });
    TestTorrent t({{server.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    ASSERT_TRUE(driver.untilAnnounced(server, 1));
    // The status is set first and trackerStopped() then queues the announce. Stopping is complete
    // when a later pulse takes the answer and sets STATE_STOPPED.
    t.torrent.status = STATE_STOPPING;
    trackerStopped(client.get());
    ASSERT_TRUE(driver.until([&] { return t.torrent.status == STATE_STOPPED; }));
    EXPECT_EQ(client->stoppedPending, 0);
    const std::vector<std::string> requests = server.requests();
    // A torrent that is leaving asks for no peers.
    EXPECT_NE(requests.back().find("&numwant=0&"), std::string::npos);
    EXPECT_NE(requests.back().find("&event=stopped"), std::string::npos);
}

TEST(TrackerClientTest, APortChangeAnnouncesStoppedThenStarted)
{
    FakeClock clock(kStart);
    ScriptedTracker server(
        [](const std::string &) { return ScriptedTracker::Reply{httpOk(announceBody(1800, ""))}; });
    TestTorrent t({{server.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    ASSERT_TRUE(driver.untilAnnounced(server, 1));
    // Nothing tells the client about the new port; it notices the difference during a pulse. The
    // clock stands still, so both announces that follow come from the change and not from the
    // interval.
    t.torrent.publicPort = 7100;
    ASSERT_TRUE(driver.untilAnnounced(server, 3));
    const std::vector<std::string> announces = announceLines(server);
    ASSERT_EQ(announces.size(), 3u);
    // "stopped" still carries the old port, the one the tracker was given before, and only the new
    // "started" carries 7100.
    EXPECT_NE(announces[1].find("&port=7000&"), std::string::npos);
    EXPECT_NE(announces[1].find("&event=stopped"), std::string::npos);
    EXPECT_NE(announces[2].find("&port=7100&"), std::string::npos);
    EXPECT_NE(announces[2].find("&event=started"), std::string::npos);
    // This "stopped" is only half of the port change, so its answer must not end the torrent the
    // way a real stop does.
    EXPECT_EQ(t.torrent.status, STATE_DOWNLOADING);
}

TEST(TrackerClientTest, CompletedIsSentOnce)
{
    FakeClock clock(kStart);
    ScriptedTracker server(
        [](const std::string &) { return ScriptedTracker::Reply{httpOk(announceBody(1800, ""))}; });
    TestTorrent t({{server.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent));
    Driver driver(client.get());
    ASSERT_TRUE(driver.untilAnnounced(server, 1));
    // The event goes out without any clock movement, well ahead of the 1800 s interval.
    trackerCompleted(client.get());
    ASSERT_TRUE(driver.untilAnnounced(server, 2));
    EXPECT_TRUE(driver.quiet());
    const std::vector<std::string> announces = announceLines(server);
    ASSERT_EQ(announces.size(), 2u);
    // Unlike "stopped", "completed" still asks for the usual 50 peers.
    EXPECT_NE(announces[1].find("&numwant=50&"), std::string::npos) << announces[1];
    EXPECT_NE(announces[1].find("&event=completed"), std::string::npos) << announces[1];
    EXPECT_EQ(client->completedPending, 0);
}

TEST(TrackerClientTest, ALargeSwarmIsAskedEarlyForMorePeers)
{
    FakeClock clock(kStart);
    // 60 members: large. The early re-announce waits 10, 20 or 30 s by how many peers the torrent has.
    ScriptedTracker server([](const std::string &) {
        return ScriptedTracker::Reply{
            httpOk(announceBody(1800, "", {{"complete", benInt(40)}, {"incomplete", benInt(20)}}))};
    });
    struct Case {
        int peerCount;
        // Fewer peers mean a shorter wait: 0 peers give 10 s, 7 give 20 s and 12 give 30 s.
        std::uint64_t waitMs;
    } cases[] = {{0, 10000}, {7, 20000}, {12, 30000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.peerCount);
        TestTorrent t({{server.url("/announce")}});
        t.torrent.peerCount = c.peerCount;
        ClientPtr client(trackerNew(&t.torrent));
        Driver driver(client.get());
        const std::size_t before = server.count("/announce");
        ASSERT_TRUE(driver.untilAnnounced(server, before + 1));
        ASSERT_EQ(client->swarmIsLarge, 1);
        // No jitter is added to the early wait, so the edge is exact: with 7 peers nothing is due
        // at 20000 ms and the announce goes out at 20001. The regular interval of 1800 s is far
        // off and cannot be the cause.
        clock.set(client->lastAnnounceTime + c.waitMs);
        EXPECT_TRUE(driver.quiet());
        EXPECT_EQ(server.count("/announce"), before + 1);
        clock.set(client->lastAnnounceTime + c.waitMs + 1);
        EXPECT_TRUE(driver.untilAnnounced(server, before + 2));
        clock.set(kStart);
    }
    // A torrent with every byte never asks early.
    TestTorrent t({{server.url("/announce")}});
    ClientPtr client(trackerNew(&t.torrent, [] { return std::uint64_t{0}; }));
    Driver driver(client.get());
    const std::size_t before = server.count("/announce");
    ASSERT_TRUE(driver.untilAnnounced(server, before + 1));
    // 31 s is longer than the longest early wait of 30 s, so peer count cannot be the reason for
    // the silence.
    clock.advance(31000);
    EXPECT_TRUE(driver.quiet());
    EXPECT_EQ(server.count("/announce"), before + 1);
}

// ---- the client against opentracker ----------------------------------------------------------------------

TEST(TrackerOpentracker, AnnounceScrapeAndStop)
{
    FakeClock clock(kStart);
    // Exists only to supply the info hash. The tracker needs the hash at its start, while the URL
    // for the real torrents needs the tracker's port, so a and b are built afterwards with the
    // same seed 3.
    TestTorrent first({{}}, 3, 7000, "-rivo0100-firstpeer1");
    OpenTracker tracker({first.torrent.info.infoHashHex});
    const std::string url = "http://127.0.0.1:" + std::to_string(tracker.port()) + "/announce";
    TestTorrent a({{url}}, 3, 7000, "-rivo0100-firstpeer1");
    TestTorrent b({{url}}, 3, 7001, "-rivo0100-secondpee2");
    ClientPtr clientA(trackerNew(&a.torrent));
    ClientPtr clientB(trackerNew(&b.torrent, [] { return std::uint64_t{0}; })); // a seeder
    Driver driverA(clientA.get());
    Driver driverB(clientB.get());

    ASSERT_TRUE(
        driverA.until([&] { return clientA->lastAnnounceTime != 0 && clientA->scrapeRequest == nullptr; }));
    EXPECT_EQ(clientA->lastAnnounceFailed, 0);
    EXPECT_EQ(clientA->startedPending, 0);
    EXPECT_GE(clientA->interval, TRACKER_MIN_INTERVAL);
    // The one leecher is A itself, as B has not announced yet.
    EXPECT_EQ(clientA->leechers, 1);

    ASSERT_TRUE(driverB.until([&] { return clientB->lastAnnounceTime != 0; }));
    // Compact form, and opentracker counts the announcing client itself.
    const std::string peersB(driverB.peers.begin(), driverB.peers.end());
    ASSERT_EQ(peersB.size() % 6, 0u);
    // Both ports must be in the list: 7000 is A, and 7001 is B finding itself.
    EXPECT_NE(peersB.find(compactPeer("127.0.0.1", 7000)), std::string::npos);
    EXPECT_NE(peersB.find(compactPeer("127.0.0.1", 7001)), std::string::npos);
    // B's own first scrape races its announce at the tracker, so the counts are checked through A.

    // The scrape interval passes for A, well before its announce interval does.
    clock.advance(static_cast<std::uint64_t>(TRACKER_DEFAULT_SCRAPE_INTERVAL) * 1000 + 1);
    // Kept to show that a scrape brings counts but hands out no peers.
    const std::size_t peersBefore = driverA.peers.size();
    // A's first scrape may already have brought counts; this one is known by its start time.
    ASSERT_TRUE(driverA.until(
        [&] { return clientA->lastScrapeTime == nowMs() && clientA->scrapeRequest == nullptr; }));
    // B announced nothing left and is the seeder; A is still the one leecher. Nobody sent
    // "completed", so that count stays 0.
    EXPECT_EQ(clientA->seeders, 1);
    EXPECT_EQ(clientA->leechers, 1);
    EXPECT_EQ(clientA->completedCount, 0);
    EXPECT_EQ(driverA.peers.size(), peersBefore);

    // Same order as against the scripted tracker: status first, then trackerStopped(), then pulses
    // until the real tracker's answer ends the stop.
    a.torrent.status = STATE_STOPPING;
    trackerStopped(clientA.get());
    ASSERT_TRUE(driverA.until([&] { return a.torrent.status == STATE_STOPPED; }));
    EXPECT_EQ(clientA->lastAnnounceFailed, 0);
}

} // namespace
