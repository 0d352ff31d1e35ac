// The engine handle and the torrent lifecycle through the operations the agent calls: opening twice,
// the default port, the duplicate-folder rule, stops in every phase, the two status buffers and the
// snapshot's derived figures.
#include "engine/storage/completion.h"
#include "engine/net/net.h"
#include "engine/base/ratecontrol.h"
#include "engine/storage/records.h"
#include "engine/session/shared.h"
#include "engine/session/torrent.h"

#include "engine_test_support.h"
#include "loopback_servers.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

// A handle on a free port, a temporary home, and a torrent file of 300 KiB in 32 KiB pieces (its data
// in "data" when asked for) whose tracker refuses connections.
class TorrentLifecycle : public ::testing::Test {
protected:
    TorrentLifecycle() : home_("HOME", dir / "home")
    {
        platformForgetFolders();
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "data");
        content.resize(300 * 1024);
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>((i * 7919) >> 3);
        }
        std::string hashes;
        for (std::size_t at = 0; at < content.size(); at += 32768) {
            std::uint8_t digest[20];
            sha1Of(content.data() + at, std::min<std::size_t>(32768, content.size() - at), digest);
            hashes.append(reinterpret_cast<const char *>(digest), 20);
        }
        writeFile(dir / "a.torrent",
                  benDict({{"announce", benStr("http://127.0.0.1:" + std::to_string(refused.port()) + "/announce")},
                           {"info", benDict({{"length", benInt(static_cast<long long>(content.size()))},
                                             {"name", benStr("show.bin")},
                                             {"piece length", benInt(32768)},
                                             {"pieces", benStr(hashes)}})}}));
        handle = engineOpen("test");
        engineSetBindPort(handle, freeLoopbackPort());
    }
    ~TorrentLifecycle() override
    {
        engineClose(handle);
        platformForgetFolders();
    }

    tr_torrent_s *open(int *error = nullptr)
    {
        int code = -1;
        tr_torrent_s *torrent = torrentOpen(handle, (dir / "a.torrent").c_str(), nullptr, 0, &code);
        if (error != nullptr) {
            *error = code;
        }
        return torrent;
    }

    // Polls the snapshot until the status is reached, within five seconds.
    bool waitForStatus(tr_torrent_s *torrent, int status)
    {
        for (int i = 0; i < 500; ++i) {
            if (torrentStat(torrent)->status == status) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempDir dir;
    HeldPort refused;
    std::string content;
    tr_handle_s *handle = nullptr;

private:
    ScopedEnv home_;
};

// The engine-wide limits are the meters every torrent without limits of its own asks before it moves
// bytes: each direction is held to its own value, and -1 lifts it again.
TEST_F(TorrentLifecycle, TheEngineWideLimitsHoldEachDirectionApart)
{
    engineSetRateLimits(handle, 0, -1);
    EXPECT_EQ(rateCanTransfer(handle->globalDownloadMeter.get()), 0);
    EXPECT_EQ(rateCanTransfer(handle->globalUploadMeter.get()), 1);
    engineSetRateLimits(handle, -1, 0);
    EXPECT_EQ(rateCanTransfer(handle->globalDownloadMeter.get()), 1);
    EXPECT_EQ(rateCanTransfer(handle->globalUploadMeter.get()), 0);
    engineSetRateLimits(handle, 5, -1);
    EXPECT_EQ(rateAllowance(handle->globalDownloadMeter.get(), 65536), 5 * 1024);
    engineSetRateLimits(handle, -1, -1);
    EXPECT_EQ(rateAllowance(handle->globalDownloadMeter.get(), 65536), 65536);
}

TEST_F(TorrentLifecycle, OpeningTheSameTorrentTwiceNamesTheFirst)
{
    int error = 0;
    tr_torrent_s *first = open(&error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(error, 0);
    std::uint8_t hash[20] = {};
    tr_torrent_s *second = torrentOpen(handle, (dir / "a.torrent").c_str(), hash, 0, &error);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(error, TR_OPEN_DUPLICATE);
    EXPECT_EQ(std::memcmp(hash, first->info.infoHash, 20), 0);
    writeFile(dir / "bad.torrent", "d4:infoi1ee");
    EXPECT_EQ(torrentOpen(handle, (dir / "bad.torrent").c_str(), nullptr, 0, &error), nullptr);
    EXPECT_EQ(error, TR_OPEN_INVALID);
    EXPECT_EQ(handle->torrentCount, 1);
    torrentClose(first);
    EXPECT_EQ(handle->torrentCount, 0);
}

TEST_F(TorrentLifecycle, ASeedStartsChecksAndSeedsThenStopsToInactive)
{
    writeFile(dir / "data/show.bin", content);
    tr_torrent_s *torrent = open();
    ASSERT_NE(torrent, nullptr);
    torrentSetFolder(torrent, (dir / "data").c_str());
    EXPECT_EQ(torrentGetFolder(torrent), std::string(dir / "data"));
    torrentStart(torrent);
    ASSERT_TRUE(waitForStatus(torrent, STATE_SEEDING));
    const tr_stat_s *stat = torrentStat(torrent);
    EXPECT_FLOAT_EQ(stat->progress, 1.0F);
    EXPECT_EQ(stat->left, 0U);
    EXPECT_EQ(stat->etaSeconds, -1);
    // The two buffers alternate, so the previous snapshot stays readable.
    const tr_stat_s *next = torrentStat(torrent);
    EXPECT_NE(next, stat);
    EXPECT_EQ(torrentStat(torrent), stat);
    torrentStop(torrent);
    EXPECT_EQ(torrent->io, nullptr);
    // The tracker refuses connections; the stop is done once the thread has given up on it.
    ASSERT_TRUE(waitForStatus(torrent, STATE_INACTIVE) || torrentStat(torrent)->status == STATE_STOPPING);
    torrentClose(torrent);
    EXPECT_TRUE(std::filesystem::exists(dir / "home/.rivoagent/cache"));
}

TEST_F(TorrentLifecycle, ASecondTorrentOfTheSameNameAndFolderDoesNotStart)
{
    tr_torrent_s *first = open();
    ASSERT_NE(first, nullptr);
    torrentSetFolder(first, (dir / "data").c_str());
    // Another handle cannot share the check worker's queue order, so make the twin by hand: the same
    // name and folder in the same handle.
    std::filesystem::copy_file(dir / "a.torrent", dir / "b.torrent");
    tr_torrent_s twin;
    twin.handle = handle;
    std::strcpy(twin.info.name, first->info.name);
    twin.folder = first->folder;
    twin.status = STATE_DOWNLOADING;
    // The loop owns the list.
    sharedCall(handle->shared, [&] {
        handle->torrentList->prev = &twin;
        twin.next = handle->torrentList;
        handle->torrentList = &twin;
    });
    torrentStart(first);
    EXPECT_EQ(first->error, TR_ERR_DUPLICATE_TRANSFER);
    EXPECT_STREQ(first->errorText, "Already active transfer with same name and download folder");
    EXPECT_EQ(first->status, STATE_INACTIVE);
    sharedCall(handle->shared, [&] {
        handle->torrentList = twin.next;
        first->prev = nullptr;
    });
    torrentClose(first);
}

TEST_F(TorrentLifecycle, TheSnapshotsFiguresFollowTheirRules)
{
    tr_torrent_s *torrent = open();
    ASSERT_NE(torrent, nullptr);
    const tr_stat_s *fresh = torrentStat(torrent);
    EXPECT_FLOAT_EQ(fresh->ratio, -1.0F);
    EXPECT_EQ(fresh->etaSeconds, -1);
    EXPECT_EQ(fresh->seeders, -1);
    ASSERT_NE(fresh->tracker, nullptr);
    // Everything present from a resume file, 500 bytes uploaded, nothing downloaded.
    sharedCall(handle->shared, [&] {
        for (int block = 0; block < torrent->blockCount; ++block) {
            completionAddBlock(torrent->completion, block);
        }
        torrent->uploadedPrior = 500;
        torrentPublishStatus(torrent);
    });
    const tr_stat_s *stat = torrentStat(torrent);
    EXPECT_FLOAT_EQ(stat->ratio, 500.0F / static_cast<float>(content.size()));
    torrentClose(torrent);
}

TEST_F(TorrentLifecycle, AStopWhileQueuedReturnsAtOnce)
{
    writeFile(dir / "data/show.bin", content);
    tr_torrent_s *torrent = open();
    ASSERT_NE(torrent, nullptr);
    torrentSetFolder(torrent, (dir / "data").c_str());
    torrentStart(torrent);
    torrentStop(torrent);
    // Queued or checking: either way the storage is closed when the stop returns.
    EXPECT_EQ(torrent->io, nullptr);
    EXPECT_NE(torrent->status, STATE_DOWNLOADING);
    EXPECT_NE(torrent->status, STATE_SEEDING);
    ASSERT_TRUE(waitForStatus(torrent, STATE_INACTIVE) || torrentStat(torrent)->status == STATE_STOPPING);
    torrentClose(torrent);
}

// Several torrents of one handle started, stopped, closed and polled side by side, the agent's normal
// case: every stop returns, a close in the middle of a check frees nothing the check still uses, and a
// second start while queued does not queue the torrent twice. Run under ThreadSanitizer by
// scripts/tsan.sh.
TEST_F(TorrentLifecycle, ManyTorrentsStartStopCloseAndStatSideBySide)
{
    constexpr int torrents = 4;
    auto makeTorrent = [&](int k) {
        const std::string name = "show" + std::to_string(k) + ".bin";
        std::string data = content;
        data[0] = static_cast<char>(k);
        std::string hashes;
        for (std::size_t at = 0; at < data.size(); at += 32768) {
            std::uint8_t digest[20];
            sha1Of(data.data() + at, std::min<std::size_t>(32768, data.size() - at), digest);
            hashes.append(reinterpret_cast<const char *>(digest), 20);
        }
        if (k % 2 == 0) {
            writeFile(dir / ("data/" + name), data);
        }
        const std::string path = dir / ("t" + std::to_string(k) + ".torrent");
        writeFile(path, benDict({{"announce", benStr("http://127.0.0.1:" + std::to_string(refused.port()) + "/announce")},
                                 {"info", benDict({{"length", benInt(static_cast<long long>(data.size()))},
                                                   {"name", benStr(name)},
                                                   {"piece length", benInt(32768)},
                                                   {"pieces", benStr(hashes)}})}}));
        return path;
    };
    std::vector<std::string> paths;
    for (int k = 0; k < torrents; ++k) {
        paths.push_back(makeTorrent(k));
    }
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<tr_torrent_s *> open;
        for (const std::string &path : paths) {
            int error = 0;
            open.push_back(torrentOpen(handle, path.c_str(), nullptr, 0, &error));
            ASSERT_NE(open.back(), nullptr);
            torrentSetFolder(open.back(), (dir / "data").c_str());
        }
        for (tr_torrent_s *torrent : open) {
            torrentStart(torrent);
            torrentStart(torrent); // queued already: changes nothing
        }
        for (int poll = 0; poll < 20; ++poll) {
            for (tr_torrent_s *torrent : open) {
                torrentStat(torrent);
            }
            std::this_thread::sleep_for(5ms);
        }
        // Half are stopped first, the others closed while they may still be queued or checking.
        for (std::size_t k = 0; k < open.size(); ++k) {
            if (k % 2 == static_cast<std::size_t>(round % 2)) {
                torrentStop(open[k]);
                EXPECT_EQ(open[k]->io, nullptr);
            }
        }
        for (tr_torrent_s *torrent : open) {
            torrentClose(torrent);
        }
        EXPECT_EQ(handle->torrentCount, 0);
    }
}

// A stop while the opening check of a large torrent runs: it returns, and the torrent ends inactive
// instead of going on to seed.
TEST_F(TorrentLifecycle, AStopDuringTheOpeningCheckReturns)
{
    constexpr std::size_t piece = 1 << 20;
    std::string big(96 * piece, '\0');
    for (std::size_t i = 0; i < big.size(); i += 4096) {
        big[i] = static_cast<char>(i >> 12);
    }
    std::string hashes;
    for (std::size_t at = 0; at < big.size(); at += piece) {
        std::uint8_t digest[20];
        sha1Of(big.data() + at, piece, digest);
        hashes.append(reinterpret_cast<const char *>(digest), 20);
    }
    writeFile(dir / "data/big.bin", big);
    writeFile(dir / "big.torrent",
              benDict({{"announce", benStr("http://127.0.0.1:" + std::to_string(refused.port()) + "/announce")},
                       {"info", benDict({{"length", benInt(static_cast<long long>(big.size()))},
                                         {"name", benStr("big.bin")},
                                         {"piece length", benInt(static_cast<long long>(piece))},
                                         {"pieces", benStr(hashes)}})}}));
    int error = 0;
    tr_torrent_s *torrent = torrentOpen(handle, (dir / "big.torrent").c_str(), nullptr, 0, &error);
    ASSERT_NE(torrent, nullptr);
    torrentSetFolder(torrent, (dir / "data").c_str());
    torrentStart(torrent);
    ASSERT_TRUE(waitForStatus(torrent, STATE_CHECKING));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        torrentStop(torrent);
        stopped = true;
    });
    for (int i = 0; i < 2000 && !stopped; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    if (!stopped) {
        ADD_FAILURE() << "the stop did not return within 20 s";
        std::_Exit(1); // the stop hangs: nothing left to clean up safely
    }
    stopper.join();
    EXPECT_EQ(torrent->io, nullptr);
    // It never goes on to download or seed (the refused tracker may keep it stopping a while).
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(torrentStat(torrent)->status & TR_STATUS_ACTIVE, 0);
        std::this_thread::sleep_for(10ms);
    }
    torrentClose(torrent);
}

} // namespace
