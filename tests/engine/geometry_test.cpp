// Where a torrent's bytes are: the short last piece, the file holding a stream offset (zero-length files
// passed over), and block counts that do not fit an int.
#include "engine/storage/geometry.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

tr_info_s infoOf(std::vector<std::uint64_t> lengths, int pieceLength)
{
    tr_info_s info;
    for (std::uint64_t length : lengths) {
        info.files.push_back({length, "f" + std::to_string(info.files.size())});
        info.totalBytes += length;
    }
    info.pieceLength = pieceLength;
    info.pieceCount = static_cast<int>((info.totalBytes + static_cast<std::uint64_t>(pieceLength) - 1) /
                                       static_cast<std::uint64_t>(pieceLength));
    return info;
}

TEST(Geometry, PiecesAndTheShortLastOne)
{
    const tr_info_s info = infoOf({40000, 0, 30000}, 32768); // 3 pieces, the last 4464 bytes
    EXPECT_EQ(lastPieceSize(info), 70000u - 65536u);
    EXPECT_EQ(pieceSize(info, 0), 32768);
    EXPECT_EQ(pieceSize(info, 2), 70000 - 65536);
    EXPECT_EQ(pieceOffset(info, 2), 65536u);
    EXPECT_EQ(lastPieceSize(infoOf({65536}, 32768)), 32768u);
    EXPECT_EQ(lastPieceSize(tr_info_s{}), 0u);
}

TEST(Geometry, TheFileHoldingAnOffset)
{
    const tr_info_s info = infoOf({10, 0, 0, 5, 0}, 16384);
    const std::vector<std::uint64_t> starts = fileStarts(info);
    ASSERT_EQ(starts, (std::vector<std::uint64_t>{0, 10, 10, 10, 15, 15}));
    struct Case {
        std::uint64_t offset;
        std::size_t file;
        std::uint64_t inFile;
    };
    for (const Case &c : {Case{0, 0, 0}, Case{9, 0, 9}, Case{10, 3, 0}, Case{14, 3, 4}, Case{15, 5, 0},
                          Case{1000, 5, 0}}) {
        SCOPED_TRACE(c.offset);
        const FilePosition position = fileAt(starts, c.offset);
        EXPECT_EQ(position.file, c.file);
        EXPECT_EQ(position.inFile, c.inFile);
    }
    EXPECT_EQ(fileAt({}, 0).file, 0u);
}

TEST(Geometry, BlockCountsThatDoNotFitAnIntAreRefused)
{
    const std::uint64_t limit = static_cast<std::uint64_t>(INT_MAX) * 16384;
    EXPECT_EQ(torrentBlockCount(limit, 16384), INT_MAX);
    EXPECT_EQ(torrentBlockCount(limit + 1, 16384), -1);
    EXPECT_EQ(torrentBlockCount(UINT64_MAX, 16384), -1); // no wrap on the way either
    EXPECT_EQ(torrentBlockCount(10, 0), -1);

    tr_info_s huge = infoOf({limit + 1}, 1 << 20);
    EXPECT_FALSE(blockGeometry(huge));
    const tr_info_s fine = infoOf({100000}, 65536);
    const std::optional<BlockGeometry> geometry = blockGeometry(fine);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(geometry->blockCount, 7);
    EXPECT_EQ(geometryBlockOffsetInPiece(*geometry, 5), 16384);
    EXPECT_EQ(geometryBlockLength(*geometry, 6), 100000 - 6 * 16384);
}

} // namespace
