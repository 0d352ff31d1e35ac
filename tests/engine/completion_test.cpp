// Completion tracking: block geometry, the counting rules behind missingUnrequested, bytes left and the
// block choices offered to the peer protocol.
#include "engine/storage/completion.h"

#include "engine/wire/metainfo.h"
#include "engine/storage/records.h"

#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace enginetest;

// A torrent record with just the geometry the completion reads.
struct Geometry {
    Geometry(std::uint64_t totalBytes, int pieceLength)
    {
        torrent->info.totalBytes = totalBytes;
        torrent->info.pieceLength = pieceLength;
        torrent->info.pieceCount =
            static_cast<int>((totalBytes + static_cast<std::uint64_t>(pieceLength) - 1) /
                             static_cast<std::uint64_t>(pieceLength));
        torrentInitGeometry(torrent.get());
        completion = completionNew(torrent.get());
    }
    ~Geometry() { completionFree(completion); }
    Geometry(const Geometry &) = delete;
    Geometry &operator=(const Geometry &) = delete;

    std::unique_ptr<tr_torrent_s> torrent = std::make_unique<tr_torrent_s>();
    Completion *completion = nullptr;
};

TEST(Completion, GeometryOfBlocksAndPieces)
{
    struct Case {
        std::uint64_t totalBytes;
        int pieceLength;
        int blockSize, blockCount, blocksPerPiece, lastPieceBlocks, lastBlockLength;
    };
    const Case cases[] = {
        {40000, 32768, 16384, 3, 2, 1, 7232},  {40000, 8192, 8192, 5, 1, 1, 7232},
        {65536, 32768, 16384, 4, 2, 2, 16384}, {100000, 65536, 16384, 7, 4, 3, 1696},
        {1, 16384, 16384, 1, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.totalBytes) + " in " + std::to_string(c.pieceLength));
        Geometry g(c.totalBytes, c.pieceLength);
        ASSERT_NE(g.completion, nullptr);
        EXPECT_EQ(g.completion->blockSize, c.blockSize);
        EXPECT_EQ(g.completion->blockCount, c.blockCount);
        EXPECT_EQ(g.completion->blocksPerPiece, c.blocksPerPiece);
        const int last = g.torrent->info.pieceCount - 1;
        EXPECT_EQ(completionPieceBlockCount(g.completion, last), c.lastPieceBlocks);
        EXPECT_EQ(completionPieceFirstBlock(g.completion, last), last * c.blocksPerPiece);
        EXPECT_EQ(completionBlockLength(g.completion, c.blockCount - 1), c.lastBlockLength);
        EXPECT_EQ(completionLeft(g.completion), c.totalBytes);
        EXPECT_EQ(g.completion->missingUnrequested[static_cast<std::size_t>(last)], c.lastPieceBlocks);
    }
}

TEST(Completion, RefusesPiecesThatDoNotDivideIntoBlocks)
{
    StderrCapture log;
    Geometry g(100000, 20000);
    EXPECT_EQ(g.completion, nullptr);
    EXPECT_NE(log.text().find("Unsupported piece length 20000"), std::string::npos);
}

TEST(Completion, CountingRulesKeepMissingUnrequested)
{
    Geometry g(40000, 32768); // piece 0: blocks 0 and 1; piece 1: block 2
    Completion *c = g.completion;
    EXPECT_EQ(c->missingUnrequested[0], 2);

    completionRequestBlock(c, 0);
    completionRequestBlock(c, 0);
    EXPECT_EQ(c->missingUnrequested[0], 1);
    completionUnrequestBlock(c, 0);
    EXPECT_EQ(c->missingUnrequested[0], 1); // still requested once
    completionUnrequestBlock(c, 0);
    EXPECT_EQ(c->missingUnrequested[0], 2);

    // A block that arrives while requested leaves the count alone, and so does its later unrequest.
    completionRequestBlock(c, 1);
    EXPECT_EQ(c->missingUnrequested[0], 1);
    completionAddBlock(c, 1);
    EXPECT_EQ(c->missingUnrequested[0], 1);
    completionUnrequestBlock(c, 1);
    EXPECT_EQ(c->missingUnrequested[0], 1);
    completionAddBlock(c, 1); // twice is once
    EXPECT_EQ(c->blocksPresent, 1);

    completionRemoveBlock(c, 1);
    EXPECT_EQ(c->missingUnrequested[0], 2);
    EXPECT_EQ(c->blocksPresent, 0);
    completionRemoveBlock(c, 1);
    EXPECT_EQ(c->missingUnrequested[0], 2);
}

TEST(Completion, LeftProgressAndPieces)
{
    Geometry g(40000, 32768);
    Completion *c = g.completion;
    completionAddBlock(c, 2); // the short last block
    EXPECT_EQ(completionLeft(c), 32768u);
    EXPECT_FALSE(completionHasPiece(c, 1)); // blocks alone do not make a piece complete
    EXPECT_TRUE(completionPieceHasAllBlocks(c, 1));

    completionPieceDone(c, 0);
    EXPECT_TRUE(completionHasPiece(c, 0));
    EXPECT_EQ(completionLeft(c), 0u);
    EXPECT_EQ(completionProgress(c), 1.0f);
    EXPECT_EQ(c->missingUnrequested[0], 0);

    completionPieceFailed(c, 0);
    EXPECT_FALSE(completionHasPiece(c, 0));
    EXPECT_EQ(completionLeft(c), 32768u);
    EXPECT_EQ(c->missingUnrequested[0], 2);

    // A block bitfield restores blocks, and pieces whose blocks are all there.
    std::optional<Bitfield> blocks = bitfieldNew(3);
    bitfieldAdd(*blocks, 0);
    bitfieldAdd(*blocks, 1);
    completionReset(c);
    completionSetBlocks(c, *blocks);
    EXPECT_TRUE(completionHasPiece(c, 0));
    EXPECT_FALSE(completionHasPiece(c, 1));
    EXPECT_EQ(completionLeft(c), 40000u - 32768u);
    EXPECT_FLOAT_EQ(completionProgress(c), 2.0f / 3.0f);
}

TEST(Completion, BlockChoices)
{
    Geometry g(4 * 16384, 4 * 16384); // one piece of four blocks
    Completion *c = g.completion;
    int count = -1;
    EXPECT_EQ(completionFirstMissingBlock(c, 0), 0);
    completionRequestBlock(c, 0);
    completionAddBlock(c, 1);
    EXPECT_EQ(completionFirstMissingBlock(c, 0), 2);
    completionRequestBlock(c, 2);
    completionRequestBlock(c, 3);
    EXPECT_EQ(completionFirstMissingBlock(c, 0), -1);

    completionRequestBlock(c, 0);
    completionRequestBlock(c, 3);
    // Requests: block 0 twice, block 2 once, block 3 twice; block 1 present.
    EXPECT_EQ(completionLeastRequestedBlock(c, 0, &count), 2);
    EXPECT_EQ(count, 1);
    completionRequestBlock(c, 2);
    EXPECT_EQ(completionLeastRequestedBlock(c, 0, &count), 0); // a tie goes to the lowest block
    EXPECT_EQ(count, 2);

    for (int block : {0, 2, 3}) {
        completionAddBlock(c, block);
    }
    count = -1;
    EXPECT_EQ(completionLeastRequestedBlock(c, 0, &count), -1);
    EXPECT_EQ(count, -1);
}


// Pick order against a sort from scratch, through a long random mix of every operation that moves a
// key, on a torrent whose pieces mostly share keys (the long runs a move has to cross).
TEST(Completion, PickOrderStaysSortedThroughEveryChange)
{
    Geometry g(50 * 65536 + 20000, 65536); // 51 pieces of four blocks, the last of two
    Completion *c = g.completion;
    tr_torrent_s *torrent = g.torrent.get();
    const int pieces = torrent->info.pieceCount;
    torrent->pieceAvailability.assign(static_cast<std::size_t>(pieces), 0);
    std::vector<int> requests(static_cast<std::size_t>(c->blockCount), 0);
    std::mt19937 random(7);
    auto expectSorted = [&](int step) {
        ASSERT_EQ(c->pickOrder.size(), static_cast<std::size_t>(pieces));
        for (int place = 0; place < pieces; ++place) {
            const int piece = c->pickOrder[static_cast<std::size_t>(place)];
            ASSERT_EQ(c->pickIndex[static_cast<std::size_t>(piece)], place) << "step " << step;
            if (place > 0) {
                ASSERT_LE(completionPickKey(c, c->pickOrder[static_cast<std::size_t>(place - 1)]),
                          completionPickKey(c, piece))
                    << "step " << step;
            }
        }
    };
    for (int step = 0; step < 20000; ++step) {
        const int block = static_cast<int>(random() % static_cast<unsigned>(c->blockCount));
        const int piece = static_cast<int>(random() % static_cast<unsigned>(pieces));
        switch (random() % 8) {
        case 0:
        case 1:
            completionRequestBlock(c, block);
            ++requests[static_cast<std::size_t>(block)];
            break;
        case 2:
            if (requests[static_cast<std::size_t>(block)] > 0) {
                completionUnrequestBlock(c, block);
                --requests[static_cast<std::size_t>(block)];
            }
            break;
        case 3:
            completionAddBlock(c, block);
            break;
        case 4:
            if (completionPieceHasAllBlocks(c, piece)) {
                random() % 2 ? completionPieceDone(c, piece) : completionPieceFailed(c, piece);
            } else {
                completionRemoveBlock(c, block);
            }
            break;
        default: {
            std::uint16_t &count = torrent->pieceAvailability[static_cast<std::size_t>(piece)];
            // Mostly one up or down, sometimes a jump (a bitfield replaced).
            const int delta = random() % 5 == 0 ? 3 : (random() % 2 ? 1 : -1);
            count = static_cast<std::uint16_t>(std::max(0, count + delta));
            completionAvailabilityChanged(c, piece);
        }
        }
        if (step % 97 == 0) {
            expectSorted(step);
        }
    }
    expectSorted(-1);
    // Only complete pieces have the last key; a reset puts every piece back among the wanted ones.
    const int done = completionPickLowerBound(c, COMPLETION_PICK_DONE);
    for (int place = done; place < pieces; ++place) {
        EXPECT_TRUE(completionHasPiece(c, c->pickOrder[static_cast<std::size_t>(place)]));
    }
    completionReset(c);
    EXPECT_EQ(completionPickLowerBound(c, COMPLETION_PICK_WANTED), 0);
    EXPECT_EQ(completionPickLowerBound(c, COMPLETION_PICK_DONE), pieces);
    expectSorted(-2);
}

} // namespace
