// The geometry and hash text that torrent open derives from the metainfo.
#include "engine/storage/records.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Records, BlockGeometry)
{
    EXPECT_EQ(torrentBlockSize(262144), 16384);
    EXPECT_EQ(torrentBlockSize(8192), 8192);
    EXPECT_EQ(torrentBlockCount(1000000, 16384), 62);
    EXPECT_EQ(torrentBlockCount(16384 * 3, 16384), 3);
    EXPECT_EQ(torrentBlockCount(0, 16384), 0);
}

TEST(Records, EscapedHash)
{
    std::uint8_t hash[20] = {0x00, 0xAB};
    hash[19] = 0xFF;
    char escaped[61];
    torrentEscapeHash(hash, escaped);
    EXPECT_EQ(std::string(escaped).substr(0, 6), "%00%ab");
    EXPECT_EQ(std::string(escaped).size(), 60u);
    EXPECT_EQ(std::string(escaped).substr(57), "%ff");
}

TEST(Records, FreshTorrentRecord)
{
    tr_torrent_s torrent;
    EXPECT_EQ(torrent.status, STATE_INACTIVE);
    EXPECT_NE(torrent.status & TR_STATUS_INACTIVE, 0);
    EXPECT_EQ(torrent.status & TR_STATUS_ACTIVE, 0);
    for (int active : {STATE_QUEUED_FOR_CHECK, STATE_CHECKING, STATE_DOWNLOADING, STATE_SEEDING}) {
        EXPECT_EQ(active & TR_STATUS_INACTIVE, 0);
        EXPECT_NE(active & TR_STATUS_ACTIVE, 0);
    }
    EXPECT_EQ(torrent.peerCount, 0);
    EXPECT_EQ(torrent.stats[0].ratio, -1);
}

} // namespace
