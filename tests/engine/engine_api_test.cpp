// The public header's contract, through its calls alone: status as a value that stays valid, a stopped
// torrent let go only by the explicit settle, the open codes and the texts a caller shows, the
// check-only open that reads and never writes, and the metainfo read of the tools.
#include "engine/engine.h"
// Only to forget the home folder the engine caches, which each test moves.
#include "engine/base/platform.h"

#include "engine_test_support.h"
#include "loopback_servers.h"
#include "run_program.h"
#include "tracker_servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

// Runs the engine on small torrents of generated bytes, hashed here so that the data on disk
// matches the metainfo. The fixture moves HOME, starts a loopback tracker and opens a session; a
// test then writes its data, opens a torrent, starts it and polls its status. After a stop, a
// torrent turns inactive only once it is settled, so most waits settle as they poll. Tests close
// the torrents they open, and the fixture closes the session last.
constexpr int pieceLength = 32768;

// Builds the "pieces" value of a torrent: one 20-byte SHA-1 digest per piece, joined in piece
// order. For 300 KiB the loop runs ten times and returns 200 bytes; empty content gives an empty
// string.
std::string hashesOf(const std::string &content)
{
    std::string hashes;
    for (std::size_t at = 0; at < content.size(); at += pieceLength) {
        std::uint8_t digest[20];
        // The last piece is usually short: 307200 bytes leave 307200 - 9 * 32768 = 12288 for the
        // tenth, and only those are hashed.
        sha1Of(content.data() + at, std::min<std::size_t>(pieceLength, content.size() - at), digest);
        // The length is passed because a digest may contain zero bytes.
        hashes.append(reinterpret_cast<const char *>(digest), 20);
    }
    return hashes;
}

std::string contentOf(std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Depends on the index alone, so every call with the same size gives the same bytes: 0,
        // then 7919 >> 3 = 989, kept as its low byte 221. The pattern repeats every 2048 bytes, so
        // the full pieces are equal and share one hash.
        content[i] = static_cast<char>((i * 7919) >> 3);
    }
    return content;
}

// The info hash of show.bin's torrent, which opentracker must know before it starts.
std::string hashOfShow(const TempDir &dir, const std::string &content)
{
    // The info hash covers only the "info" dictionary, so the placeholder announce address does
    // not matter here. The real one cannot be known yet, as the tracker has no port until it runs.
    // The "info" entries must stay the same as those in writeTorrent, or the tracker would be told
    // a different hash from the one a.torrent has.
    writeFile(dir / "probe.torrent",
              benDict({{"announce", benStr("http://127.0.0.1:1/announce")},
                       {"info", benDict({{"length", benInt(static_cast<long long>(content.size()))},
                                         {"name", benStr("show.bin")},
                                         {"piece length", benInt(pieceLength)},
                                         {"pieces", benStr(hashesOf(content))}})}}));
    rivo::TorrentInfo info;
    rivo::metainfoRead((dir / "probe.torrent").c_str(), &info);
    return info.infoHashHex;
}

// A session on a free port in a temporary home, and torrent files of 300 KiB in 32 KiB pieces that
// announce to opentracker on loopback (so a stop's announce is answered and the stop finishes).
class EngineApi : public ::testing::Test {
protected:
    EngineApi()
        : content(contentOf(300 * 1024)), tracker({hashOfShow(dir, content)}), home_("HOME", dir / "home")
    {
        // HOME has already been moved by home_, so the folder cached from before must be dropped
        // ahead of sessionOpen, or the session would use the previous home.
        platformForgetFolders();
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "data");
        // Needs the running tracker, whose port goes into the announce address.
        writeTorrent("a.torrent", "show.bin", content);
        session = rivo::sessionOpen("test");
        rivo::sessionSetPort(session, freeLoopbackPort());
    }
    ~EngineApi() override
    {
        // Members are destroyed after this body, so the tracker, the temporary folder and the
        // moved HOME are all still there while the session closes.
        rivo::sessionClose(session);
        // Drops the cached temporary home; home_ puts the old HOME back right after this body, and
        // the next lookup reads that.
        platformForgetFolders();
    }

    std::string announce() const { return "http://127.0.0.1:" + std::to_string(tracker.port()) + "/announce"; }

    // Writes a single-file torrent whose hashes are taken from the given bytes. The same name with
    // other bytes therefore makes a different torrent, with its own info hash.
    void writeTorrent(const std::string &file, const std::string &name, const std::string &bytes)
    {
        writeFile(dir / file, benDict({{"announce", benStr(announce())},
                                       {"info", benDict({{"length", benInt(static_cast<long long>(bytes.size()))},
                                                         {"name", benStr(name)},
                                                         {"piece length", benInt(pieceLength)},
                                                         {"pieces", benStr(hashesOf(bytes))}})}}));
    }

    // Opens a torrent and points it at the data folder without starting it. Tests put show.bin
    // there first, so that a start can end in seeding with no peer to download from. On failure it
    // returns null, so callers assert on the result.
    rivo::Torrent *openSeed(const std::string &file = "a.torrent")
    {
        // Starts at -1 so that the check for 0 also shows that the open has set the code.
        int error = -1;
        rivo::Torrent *torrent = rivo::torrentOpen(session, (dir / file).c_str(), &error);
        EXPECT_EQ(error, 0);
        if (torrent != nullptr) {
            rivo::torrentSetFolder(torrent, (dir / "data").c_str());
        }
        return torrent;
    }

    // Polls the status (settling as a caller does, when asked) until it is reached, within ten seconds.
    static bool waitForStatus(rivo::Torrent *torrent, int status, bool settle)
    {
        for (int i = 0; i < 1000; ++i) {
            // Settling comes before the status is read, so a torrent that has just stopped is seen
            // as inactive in the same round. A wait for STATE_STOPPED must therefore pass false,
            // or it could miss that state.
            if (settle) {
                rivo::torrentSettle(torrent);
            }
            if (rivo::torrentStatus(torrent).status == status) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The order of these members matters: the tracker is built from the hash of a torrent written
    // into dir from content, so both must be declared before it.
    TempDir dir;
    std::string content;
    OpenTracker tracker;
    rivo::Session *session = nullptr;

private:
    // Declared last, so it is destroyed first and HOME is restored before the folder it points to
    // is removed.
    ScopedEnv home_;
};

TEST_F(EngineApi, AStatusIsAValueThatLaterCallsLeaveAlone)
{
    writeFile(dir / "data/show.bin", content);
    rivo::Torrent *torrent = openSeed();
    ASSERT_NE(torrent, nullptr);
    const rivo::TorrentStatus before = rivo::torrentStatus(torrent);
    EXPECT_EQ(before.status, rivo::STATE_INACTIVE);
    EXPECT_TRUE(before.hasTracker);
    EXPECT_EQ(before.tracker.port, tracker.port());
    EXPECT_EQ(before.tracker.announcePath, "/announce");

    rivo::torrentStart(torrent);
    ASSERT_TRUE(waitForStatus(torrent, rivo::STATE_SEEDING, true));
    // Further reads would overwrite the earlier copy if the statuses shared storage.
    for (int i = 0; i < 3; ++i) {
        rivo::torrentStatus(torrent);
    }
    const rivo::TorrentStatus seeding = rivo::torrentStatus(torrent);
    EXPECT_FLOAT_EQ(seeding.progress, 1.0F);
    EXPECT_EQ(seeding.left, 0U);
    // 307200 / 32768 is 9.375, so there are ten pieces, the last one short.
    EXPECT_EQ(rivo::torrentPiecesPresent(torrent), 10);
    // The first copy still says what it said, whatever came after it.
    EXPECT_EQ(before.status, rivo::STATE_INACTIVE);
    EXPECT_EQ(before.tracker.port, tracker.port());

    // Taken while the torrent is open and checked only after it is closed.
    const rivo::TorrentInfo info = rivo::torrentInfo(torrent);
    rivo::torrentStop(torrent);
    ASSERT_TRUE(waitForStatus(torrent, rivo::STATE_INACTIVE, true));
    rivo::torrentClose(torrent);
    // Nor does the metainfo copy depend on the torrent it came from.
    EXPECT_EQ(info.name, "show.bin");
    EXPECT_EQ(info.pieceCount, 10);
    EXPECT_EQ(info.totalBytes, content.size());
    EXPECT_EQ(info.torrentPath, dir / "a.torrent");
}

TEST_F(EngineApi, AStoppedTorrentStaysStoppedUntilItIsSettled)
{
    writeFile(dir / "data/show.bin", content);
    rivo::Torrent *torrent = openSeed();
    ASSERT_NE(torrent, nullptr);
    rivo::torrentStart(torrent);
    ASSERT_TRUE(waitForStatus(torrent, rivo::STATE_SEEDING, true));
    rivo::torrentStop(torrent);
    // Once the tracker has taken "stopped" the torrent is done stopping; status alone never makes it
    // inactive.
    ASSERT_TRUE(waitForStatus(torrent, rivo::STATE_STOPPED, false));
    // Reads the status for about 200 ms without settling, to show that neither time nor repeated
    // reads move the torrent on.
    for (int i = 0; i < 20; ++i) {
        const rivo::TorrentStatus stopped = rivo::torrentStatus(torrent);
        EXPECT_EQ(stopped.status, rivo::STATE_STOPPED);
        EXPECT_EQ(stopped.uploadRate, 0.0F);
        std::this_thread::sleep_for(10ms);
    }
    rivo::torrentSettle(torrent);
    EXPECT_EQ(rivo::torrentStatus(torrent).status, rivo::STATE_INACTIVE);
    // Settled, it starts again as a fresh torrent does.
    rivo::torrentStart(torrent);
    EXPECT_TRUE(waitForStatus(torrent, rivo::STATE_SEEDING, true));
    rivo::torrentStop(torrent);
    // Settles in each round, so this wait passes through the stopped state to inactive.
    EXPECT_TRUE(waitForStatus(torrent, rivo::STATE_INACTIVE, true));
    rivo::torrentClose(torrent);
}

TEST_F(EngineApi, SettleLeavesATorrentInAnyOtherStateAsItIs)
{
    writeFile(dir / "data/show.bin", content);
    rivo::Torrent *torrent = openSeed();
    ASSERT_NE(torrent, nullptr);
    // Settling before the first start must change nothing.
    rivo::torrentSettle(torrent);
    EXPECT_EQ(rivo::torrentStatus(torrent).status, rivo::STATE_INACTIVE);
    rivo::torrentStart(torrent);
    ASSERT_TRUE(waitForStatus(torrent, rivo::STATE_SEEDING, true));
    rivo::torrentSettle(torrent);
    EXPECT_EQ(rivo::torrentStatus(torrent).status, rivo::STATE_SEEDING);
    // Closing a running torrent stops it on the way.
    rivo::torrentClose(torrent);
}

TEST_F(EngineApi, OpenCodesAndTheStatusErrorOfATransferInTheSameFolder)
{
    int error = -1;
    // Well-formed bencoding, but "info" is the integer 1 where a dictionary belongs, so the file
    // parses and still is no torrent.
    writeFile(dir / "bad.torrent", "d4:infoi1ee");
    EXPECT_EQ(rivo::torrentOpen(session, (dir / "bad.torrent").c_str(), &error), nullptr);
    EXPECT_EQ(error, rivo::TR_OPEN_INVALID);
    EXPECT_EQ(rivo::torrentOpen(session, (dir / "missing.torrent").c_str(), &error), nullptr);
    EXPECT_EQ(error, rivo::TR_OPEN_INVALID);

    writeFile(dir / "data/show.bin", content);
    rivo::Torrent *first = openSeed();
    ASSERT_NE(first, nullptr);
    // The first torrent is open but not started: being open in the session is enough to make the
    // second open a duplicate.
    EXPECT_EQ(rivo::torrentOpen(session, (dir / "a.torrent").c_str(), &error), nullptr);
    EXPECT_EQ(error, rivo::TR_OPEN_DUPLICATE);

    // Another torrent of the same name into the same folder: the second start is refused in its status.
    std::string other = content;
    // Flipping one bit changes the hash of piece 0 and with it the info hash, so this opens as a
    // separate torrent and not as a duplicate. Only the name and the folder clash.
    other[0] ^= 1;
    writeTorrent("b.torrent", "show.bin", other);
    rivo::Torrent *second = openSeed("b.torrent");
    ASSERT_NE(second, nullptr);
    rivo::torrentStart(first);
    // The first transfer must be active before the second starts, since the refusal is about an
    // active transfer.
    ASSERT_TRUE(waitForStatus(first, rivo::STATE_SEEDING, true));
    rivo::torrentStart(second);
    // Read once, with no polling: the refusal must show as soon as torrentStart returns.
    const rivo::TorrentStatus refusedStart = rivo::torrentStatus(second);
    EXPECT_EQ(refusedStart.status, rivo::STATE_INACTIVE);
    EXPECT_EQ(refusedStart.error, TR_ERR_DUPLICATE_TRANSFER);
    EXPECT_EQ(refusedStart.errorText, "Already active transfer with same name and download folder");
    EXPECT_TRUE(errorIsStorage(refusedStart.error));
    rivo::torrentClose(second);
    rivo::torrentClose(first);
}

TEST_F(EngineApi, CheckOnlyOpenReadsTheDataAndNeverWritesIt)
{
    std::string damaged = content;
    // Byte 3 * 32768 + 5 = 98309 lies in piece 3, which spans 98304 to 131071. One flipped bit
    // spoils that piece alone, so nine of ten are present.
    damaged[3 * pieceLength + 5] ^= 0x40; // piece 3 fails its hash
    writeFile(dir / "data/show.bin", damaged);
    // Taken after the test's own write, so any later change comes from the check.
    const auto modified = std::filesystem::last_write_time(dir / "data/show.bin");
    int calls = 0;
    const rivo::CheckResult result = rivo::torrentCheck("test", (dir / "a.torrent").c_str(), (dir / "data").c_str(),
                                                        [&](int, int count) {
                                                            ++calls;
                                                            EXPECT_EQ(count, 10);
                                                        });
    EXPECT_EQ(result.code, TR_OK);
    EXPECT_EQ(result.present, 9);
    EXPECT_EQ(result.count, 10);
    // How often progress is reported is left open; only the total of ten is fixed.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(readFile(dir / "data/show.bin"), damaged);
    // Writing the same bytes back would pass the content comparison, but it would move the
    // modification time.
    EXPECT_EQ(std::filesystem::last_write_time(dir / "data/show.bin"), modified);

    // A folder without the data: nothing is created in it.
    std::filesystem::create_directories(dir / "empty");
    // Missing data is a valid result, not an error: the code is TR_OK with no pieces present. The
    // empty callback shows that progress reports are optional.
    const rivo::CheckResult nothing =
        rivo::torrentCheck("test", (dir / "a.torrent").c_str(), (dir / "empty").c_str(), {});
    EXPECT_EQ(nothing.code, TR_OK);
    EXPECT_EQ(nothing.present, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "empty"));
}

TEST_F(EngineApi, CheckOnlyOpenRefusesWhatItCannotCheck)
{
    struct Case {
        const char *name;
        std::string torrent;
        std::string folder;
        int code;
    };
    writeFile(dir / "bad.torrent", "d4:infoi1ee");
    writeFile(dir / "plain-file", "x");
    // Each row has one bad argument and one good one, so the code can only come from the bad one.
    // A plain file in place of the folder gives the same code as a missing folder.
    const Case cases[] = {
        {"not a torrent", dir / "bad.torrent", dir / "data", rivo::TR_OPEN_INVALID},
        {"missing folder", dir / "a.torrent", dir / "nowhere", TR_ERR_FOLDER_MISSING},
        {"folder is a file", dir / "a.torrent", dir / "plain-file", TR_ERR_FOLDER_MISSING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const rivo::CheckResult result = rivo::torrentCheck("test", c.torrent.c_str(), c.folder.c_str(), {});
        EXPECT_EQ(result.code, c.code);
        EXPECT_EQ(result.present, 0);
    }
    // A refused check must not create the missing folder or touch the file standing in its place.
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    EXPECT_EQ(readFile(dir / "plain-file"), "x");
}

TEST_F(EngineApi, MetainfoReadGivesTheFileAsPlainValues)
{
    const std::string hashes = hashesOf(content);
    // Two tiers: the first pairs the loopback tracker with a udp address, the second holds one
    // http address with a query. The udp address is expected among the unusable trackers, which
    // leaves one entry in the first tier.
    writeFile(dir / "tiers.torrent",
              benDict({{"announce", benStr(announce())},
                       {"announce-list", benList({benList({benStr(announce()), benStr("udp://127.0.0.1:6969")}),
                                                  benList({benStr("http://127.0.0.2:8080/a?k=1")})})},
                       {"comment", benStr("weekly")},
                       {"info", benDict({{"length", benInt(static_cast<long long>(content.size()))},
                                         {"name", benStr("show.bin")},
                                         {"piece length", benInt(pieceLength)},
                                         {"pieces", benStr(hashes)},
                                         {"private", benInt(1)}})}}));
    rivo::TorrentInfo info;
    ASSERT_EQ(rivo::metainfoRead((dir / "tiers.torrent").c_str(), &info), TR_OK);
    EXPECT_EQ(info.name, "show.bin");
    // The 20-byte SHA-1 written as hex, two digits per byte.
    EXPECT_EQ(info.infoHashHex.size(), 40U);
    EXPECT_TRUE(info.isPrivate);
    EXPECT_EQ(info.pieceCount, 10);
    EXPECT_EQ(info.pieceLength, pieceLength);
    EXPECT_EQ(info.comment, "weekly");
    ASSERT_EQ(info.trackerTiers.size(), 2U);
    ASSERT_EQ(info.trackerTiers[0].size(), 1U);
    EXPECT_EQ(info.trackerTiers[0][0].port, tracker.port());
    ASSERT_EQ(info.trackerTiers[1].size(), 1U);
    EXPECT_EQ(info.trackerTiers[1][0].host, "127.0.0.2");
    // The query stays part of the announce path.
    EXPECT_EQ(info.trackerTiers[1][0].announcePath, "/a?k=1");
    EXPECT_EQ(info.unusableTrackers, std::vector<std::string>{"udp://127.0.0.1:6969"});
    // A single-file torrent still lists one file, holding the whole length.
    ASSERT_EQ(info.files.size(), 1U);
    EXPECT_EQ(info.files[0].length, content.size());

    writeFile(dir / "bad.torrent", "d4:infoi1ee");
    EXPECT_EQ(rivo::metainfoRead((dir / "bad.torrent").c_str(), &info), rivo::TR_OPEN_INVALID);
}

TEST_F(EngineApi, NatStatusIsOffUntilTraversalIsSwitchedOn)
{
    // The fixture does not switch traversal on, so this is the state of a newly opened session.
    const rivo::NatStatus status = rivo::sessionNatStatus(session);
    EXPECT_EQ(status.status, rivo::NAT_STATUS_OFF);
    EXPECT_STREQ(rivo::natStatusWord(rivo::NAT_STATUS_OFF), "off");
    EXPECT_STREQ(rivo::natStatusWord(rivo::NAT_STATUS_NO_GATEWAY), "no-gateway");
}

} // namespace
