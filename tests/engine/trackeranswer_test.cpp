// The tracker answer readers, from bytes: the fields of an answer, both peer-list forms, and what
// outside input of every kind ends in.
#include "engine/wire/trackeranswer.h"

#include "run_program.h"
#include "tracker_servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>

using namespace enginetest;

namespace {

TEST(TrackerReadAnnounce, ReadsTheFieldsOfAnAnswer)
{
    const std::string body = benDict({{"complete", benInt(3)},
                                      {"incomplete", benInt(4)},
                                      {"interval", benInt(1800)},
                                      {"min interval", benInt(900)},
                                      {"peers", benStr(compactPeer("10.0.0.1", 6881) + "x")},
                                      {"tracker id", benStr("tid")},
                                      {"warning message", benStr("be nice")}});
    const std::string answer = httpOk(body);
    const TrackerAnnounceAnswer read = trackerReadAnnounce(answer.data(), answer.size());
    EXPECT_EQ(read.kind, TrackerAnswerKind::Dictionary);
    EXPECT_EQ(read.interval, 1800);
    EXPECT_EQ(read.minInterval, 900);
    EXPECT_EQ(read.complete, 3);
    EXPECT_EQ(read.incomplete, 4);
    EXPECT_EQ(read.trackerId, "tid");
    EXPECT_EQ(read.warningMessage, "be nice");
    EXPECT_FALSE(read.failureReason);
    EXPECT_EQ(read.peerCount, 1);
    EXPECT_EQ(std::string(read.peers.begin(), read.peers.end()), compactPeer("10.0.0.1", 6881));
}

TEST(TrackerReadAnnounce, PeerListsInBothForms)
{
    const std::string ok = benDict({{"ip", benStr("127.0.0.1")}, {"port", benInt(6881)}});
    const std::string portZero = benDict({{"ip", benStr("10.1.2.3")}, {"port", benInt(0)}});
    struct Case {
        const char *name;
        std::string peers; // the bencoded value of "peers"
        std::string expected;
    } cases[] = {
        {"13-byte compact string gives 2", benStr(std::string(13, 'a')), std::string(12, 'a')},
        {"5-byte compact string gives none", benStr("abcde"), ""},
        {"dictionary form", benList({ok, portZero}),
         compactPeer("127.0.0.1", 6881) + compactPeer("10.1.2.3", 0)},
        {"port above 65535 skipped",
         benList({benDict({{"ip", benStr("10.0.0.2")}, {"port", benInt(65536)}}), ok}),
         compactPeer("127.0.0.1", 6881)},
        {"negative port, host name, string port, missing ip, not a dictionary skipped",
         benList({benDict({{"ip", benStr("10.0.0.2")}, {"port", benInt(-1)}}),
                  benDict({{"ip", benStr("tracker.example")}, {"port", benInt(1)}}),
                  benDict({{"ip", benStr("10.0.0.3")}, {"port", benStr("80")}}),
                  benDict({{"port", benInt(80)}}), benInt(5),
                  benDict({{"ip", benStr(std::string("10.0.0.4\0x", 10))}, {"port", benInt(1)}})}),
         ""},
        {"empty list", benList({}), ""},
        {"integer", benInt(7), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = httpOk(benDict({{"interval", benInt(60)}, {"peers", c.peers}}));
        const TrackerAnnounceAnswer read = trackerReadAnnounce(answer.data(), answer.size());
        EXPECT_TRUE(read.hasPeers);
        EXPECT_EQ(std::string(read.peers.begin(), read.peers.end()), c.expected);
    }
}

TEST(TrackerReadAnnounce, OutsideInputEndsInAVerdict)
{
    struct Case {
        const char *name;
        std::string answer;
        TrackerAnswerKind kind;
    } cases[] = {
        {"no status line", "hello\r\n\r\nd8:intervali1ee", TrackerAnswerKind::BadStatusLine},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", TrackerAnswerKind::BadStatus},
        {"500", "HTTP/1.0 500 Oops\r\nContent-Length: 0\r\n\r\n", TrackerAnswerKind::BadStatus},
        {"no end of headers", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n", TrackerAnswerKind::NoHeaderEnd},
        {"list instead of dictionary", httpOk("li1ei2ee"), TrackerAnswerKind::NoDictionary},
        {"integer instead of dictionary", httpOk("i42e"), TrackerAnswerKind::NoDictionary},
        {"garbage", httpOk("<html>busy</html>"), TrackerAnswerKind::NoDictionary},
        {"cut dictionary", httpOk("d8:intervali60e5:peers"), TrackerAnswerKind::NoDictionary},
        {"junk before the dictionary", httpOk("\xef\xbb\xbf\r\n d8:intervali60e5:peers0:e"),
         TrackerAnswerKind::Dictionary},
        {"a megabyte of digits", httpOk(std::string(1 << 20, '7')), TrackerAnswerKind::NoDictionary},
        {"a megabyte of open dictionaries", httpOk(std::string(1 << 20, 'd')),
         TrackerAnswerKind::NoDictionary},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const TrackerAnnounceAnswer read = trackerReadAnnounce(c.answer.data(), c.answer.size());
        EXPECT_EQ(read.kind, c.kind);
    }
    const std::string empty = httpOk("");
    EXPECT_FALSE(trackerReadAnnounce(empty.data(), empty.size()).bodyDecoded);
}

TEST(TrackerReadAnnounce, WrongTypesCountAsAbsent)
{
    const std::string answer = httpOk(benDict({{"complete", benStr("3")},
                                               {"failure reason", benInt(1)},
                                               {"incomplete", benList({})},
                                               {"interval", benStr("60")},
                                               {"tracker id", benInt(9)}}));
    const TrackerAnnounceAnswer read = trackerReadAnnounce(answer.data(), answer.size());
    EXPECT_EQ(read.kind, TrackerAnswerKind::Dictionary);
    EXPECT_FALSE(read.failureReason);
    EXPECT_FALSE(read.interval);
    EXPECT_FALSE(read.complete);
    EXPECT_FALSE(read.incomplete);
    EXPECT_FALSE(read.trackerId);
    EXPECT_FALSE(read.hasPeers);
}

TEST(TrackerReadAnnounce, AnEnormousPeerListIsCapped)
{
    const std::string answer =
        httpOk(benDict({{"interval", benInt(60)}, {"peers", benStr(std::string(6 * 100000, 'p'))}}));
    const TrackerAnnounceAnswer read = trackerReadAnnounce(answer.data(), answer.size());
    EXPECT_EQ(read.peerCount, 100000);
    EXPECT_EQ(read.peers.size(), static_cast<std::size_t>(TRACKER_MAX_PEERS_KEPT) * 6);
}

TEST(TrackerReadAnnounce, RedirectKeepsTheLocation)
{
    const std::string answer = "HTTP/1.1 302 Found\r\nlocation: http://10.0.0.9:81/a?b\r\n\r\n";
    const TrackerAnnounceAnswer read = trackerReadAnnounce(answer.data(), answer.size());
    EXPECT_EQ(read.kind, TrackerAnswerKind::Redirect);
    EXPECT_EQ(read.statusCode, 302);
    EXPECT_EQ(read.location, "http://10.0.0.9:81/a?b");
}

TEST(TrackerReadScrape, CountsComeInTheirOrder)
{
    const std::string hash(20, 'h');
    auto scrape = [&](const std::string &entry, const std::string &flags = "") {
        std::vector<std::pair<std::string, std::string>> top = {{"files", benDict({{hash, entry}})}};
        if (!flags.empty()) {
            top.emplace_back("flags", flags);
        }
        const std::string answer = httpOk(benDict(top));
        return trackerReadScrape(answer.data(), answer.size());
    };
    const std::string flags = benDict({{"min_request_interval", benInt(3600)}});

    TrackerScrapeAnswer all = scrape(
        benDict({{"complete", benInt(5)}, {"downloaded", benInt(7)}, {"incomplete", benInt(6)}}), flags);
    EXPECT_EQ(all.complete, 5);
    EXPECT_EQ(all.incomplete, 6);
    EXPECT_EQ(all.downloaded, 7);
    EXPECT_EQ(all.minRequestInterval, 3600);

    // Without "incomplete" nothing after it is read, the flags included.
    TrackerScrapeAnswer partial =
        scrape(benDict({{"complete", benInt(5)}, {"downloaded", benInt(7)}}), flags);
    EXPECT_EQ(partial.complete, 5);
    EXPECT_FALSE(partial.incomplete);
    EXPECT_FALSE(partial.downloaded);
    EXPECT_FALSE(partial.minRequestInterval);

    TrackerScrapeAnswer wrongType = scrape(benDict({{"complete", benStr("5")}, {"incomplete", benInt(1)}}));
    EXPECT_FALSE(wrongType.complete);
    EXPECT_FALSE(wrongType.incomplete);

    const std::string noFiles = httpOk(benDict({{"files", benList({})}}));
    EXPECT_FALSE(trackerReadScrape(noFiles.data(), noFiles.size()).complete);
}

// A body far below the size cap can still hold tens of thousands of two-byte values, each costing
// about a hundred bytes once decoded: past the element budget the answer is refused, also when the
// values follow leading junk.
TEST(TrackerReadAnnounce, MoreValuesThanTheBudgetAreRefused)
{
    std::string empties;
    for (std::size_t i = 0; i < TRACKER_MAX_ELEMENTS; ++i) {
        empties += "le";
    }
    const std::string body = "d8:intervali60e5:peers0:4:junkl" + empties + "ee";
    ASSERT_LT(body.size(), TRACKER_MAX_ANSWER);
    EXPECT_EQ(trackerReadAnnounce(httpOk(body).data(), httpOk(body).size()).kind, TrackerAnswerKind::NoDictionary);
    const std::string junk = httpOk("xx" + body);
    EXPECT_EQ(trackerReadAnnounce(junk.data(), junk.size()).kind, TrackerAnswerKind::NoDictionary);

    const std::string fits = "d8:intervali60e5:peers0:4:junkl" + empties.substr(0, 2 * 1000) + "ee";
    const TrackerAnnounceAnswer read = trackerReadAnnounce(httpOk(fits).data(), httpOk(fits).size());
    EXPECT_EQ(read.kind, TrackerAnswerKind::Dictionary);
    EXPECT_EQ(read.interval, 60);
}

} // namespace
