#include "engine/storage/geometry.h"

#include "engine/storage/records.h"
#include "engine/base/utils.h"

#include <algorithm>
#include <climits>

std::uint64_t lastPieceSize(const tr_info_s &info)
{
    if (info.pieceCount <= 0 || info.pieceLength <= 0) {
        return 0;
    }
    const auto length = static_cast<std::uint64_t>(info.pieceLength);
    const std::uint64_t rest = info.totalBytes % length;
    return rest == 0 ? length : rest;
}

int pieceSize(const tr_info_s &info, int piece)
{
    TR_ASSERT(piece >= 0 && piece < info.pieceCount);
    return piece == info.pieceCount - 1 ? static_cast<int>(lastPieceSize(info)) : info.pieceLength;
}

std::uint64_t pieceOffset(const tr_info_s &info, int piece)
{
    return static_cast<std::uint64_t>(piece) * static_cast<std::uint64_t>(info.pieceLength);
}

std::vector<std::uint64_t> fileStarts(const tr_info_s &info)
{
    std::vector<std::uint64_t> starts(info.files.size() + 1);
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < info.files.size(); ++i) {
        starts[i] = start;
        start += info.files[i].length;
    }
    starts[info.files.size()] = start;
    return starts;
}

FilePosition fileAt(const std::vector<std::uint64_t> &fileStart, std::uint64_t offset)
{
    const std::size_t fileCount = fileStart.empty() ? 0 : fileStart.size() - 1;
    if (fileCount == 0 || offset >= fileStart[fileCount]) {
        return {fileCount, 0};
    }
    // The last file whose start is at or before offset: the one that ends after it.
    const auto found = std::upper_bound(fileStart.begin() + 1, fileStart.end(), offset);
    const auto file = static_cast<std::size_t>(found - fileStart.begin()) - 1;
    return {file, offset - fileStart[file]};
}

int torrentBlockSize(int pieceLength)
{
    return std::min(pieceLength, TR_MAX_BLOCK_SIZE);
}

int torrentBlockCount(std::uint64_t totalBytes, int blockSize)
{
    if (blockSize <= 0) {
        return -1;
    }
    const auto size = static_cast<std::uint64_t>(blockSize);
    const std::uint64_t count = totalBytes / size + (totalBytes % size != 0 ? 1 : 0);
    return count > static_cast<std::uint64_t>(INT_MAX) ? -1 : static_cast<int>(count);
}

std::optional<BlockGeometry> blockGeometry(const tr_info_s &info)
{
    BlockGeometry geometry;
    geometry.blockSize = torrentBlockSize(info.pieceLength);
    if (geometry.blockSize <= 0 || info.pieceLength % geometry.blockSize != 0) {
        logMessage(TR_LOG_ERROR, "Unsupported piece length %d (not a multiple of %d)", info.pieceLength,
                   TR_MAX_BLOCK_SIZE);
        return std::nullopt;
    }
    geometry.blockCount = torrentBlockCount(info.totalBytes, geometry.blockSize);
    if (geometry.blockCount < 0) {
        logMessage(TR_LOG_ERROR, "Torrent too large (%llu bytes in blocks of %d)",
                   static_cast<unsigned long long>(info.totalBytes), geometry.blockSize);
        return std::nullopt;
    }
    geometry.blocksPerPiece = info.pieceLength / geometry.blockSize;
    geometry.pieceCount = info.pieceCount;
    geometry.totalBytes = info.totalBytes;
    return geometry;
}

namespace {

void checkBlock(const BlockGeometry &geometry, int block)
{
    TR_ASSERT(block >= 0 && block < geometry.blockCount);
}

void checkPiece(const BlockGeometry &geometry, int piece)
{
    TR_ASSERT(piece >= 0 && piece < geometry.pieceCount);
}

} // namespace

int geometryPieceFirstBlock(const BlockGeometry &geometry, int piece)
{
    checkPiece(geometry, piece);
    return piece * geometry.blocksPerPiece;
}

int geometryPieceBlockCount(const BlockGeometry &geometry, int piece)
{
    checkPiece(geometry, piece);
    if (piece < geometry.pieceCount - 1) {
        return geometry.blocksPerPiece;
    }
    const int inLast = geometry.blockCount % geometry.blocksPerPiece;
    return inLast == 0 ? geometry.blocksPerPiece : inLast;
}

int geometryBlockPiece(const BlockGeometry &geometry, int block)
{
    checkBlock(geometry, block);
    return block / geometry.blocksPerPiece;
}

int geometryBlockLength(const BlockGeometry &geometry, int block)
{
    checkBlock(geometry, block);
    const auto blockSize = static_cast<std::uint64_t>(geometry.blockSize);
    const std::uint64_t lastSize = geometry.totalBytes % blockSize;
    if (block == geometry.blockCount - 1 && lastSize != 0) {
        return static_cast<int>(lastSize);
    }
    return geometry.blockSize;
}

int geometryBlockOffsetInPiece(const BlockGeometry &geometry, int block)
{
    checkBlock(geometry, block);
    return (block % geometry.blocksPerPiece) * geometry.blockSize;
}
