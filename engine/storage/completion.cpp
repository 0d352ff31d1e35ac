#include "engine/storage/completion.h"

#include "engine/storage/records.h"

#include <algorithm>
#include <climits>
#include <new>
#include <optional>

namespace {

void checkBlock(const Completion *completion, int block)
{
    TR_ASSERT(block >= 0 && block < completion->blockCount);
}

void checkPiece(const Completion *completion, int piece)
{
    TR_ASSERT(piece >= 0 && piece < completion->pieceCount);
}

} // namespace

Completion *completionNew(tr_torrent_s *torrent)
{
    const tr_info_s &info = torrent->info;
    const std::optional<BlockGeometry> geometry = blockGeometry(info);
    if (!geometry) {
        return nullptr;
    }
    auto *completion = new (std::nothrow) Completion;
    if (completion == nullptr) {
        return nullptr;
    }
    static_cast<BlockGeometry &>(*completion) = *geometry;
    completion->torrent = torrent;
    const auto blocks = static_cast<std::size_t>(geometry->blockCount);
    std::optional<Bitfield> blockBits = bitfieldNew(blocks);
    std::optional<Bitfield> pieceBits = bitfieldNew(static_cast<std::size_t>(info.pieceCount));
    if (!blockBits || !pieceBits) {
        delete completion;
        return nullptr;
    }
    try {
        completion->blockRequests.assign(blocks, 0);
        completion->missingUnrequested.assign(static_cast<std::size_t>(info.pieceCount), 0);
    } catch (const std::bad_alloc &) {
        delete completion;
        return nullptr;
    }
    completion->blockBitfield = std::move(*blockBits);
    completion->pieceBitfield = std::move(*pieceBits);
    completionReset(completion);
    return completion;
}

void completionFree(Completion *completion)
{
    delete completion;
}

void completionReset(Completion *completion)
{
    std::fill(completion->blockBitfield.bits.begin(), completion->blockBitfield.bits.end(), 0);
    std::fill(completion->pieceBitfield.bits.begin(), completion->pieceBitfield.bits.end(), 0);
    std::fill(completion->blockRequests.begin(), completion->blockRequests.end(), 0);
    completion->blocksPresent = 0;
    for (int piece = 0; piece < completion->pieceCount; ++piece) {
        completion->missingUnrequested[static_cast<std::size_t>(piece)] =
            completionPieceBlockCount(completion, piece);
    }
}

float completionProgress(const Completion *completion)
{
    if (completion->blockCount == 0) {
        return 1.0f;
    }
    return static_cast<float>(completion->blocksPresent) / static_cast<float>(completion->blockCount);
}

std::uint64_t completionLeft(const Completion *completion)
{
    const auto blockSize = static_cast<std::uint64_t>(completion->blockSize);
    std::uint64_t left =
        static_cast<std::uint64_t>(completion->blockCount - completion->blocksPresent) * blockSize;
    const std::uint64_t lastSize = completion->totalBytes % blockSize;
    if (completion->blockCount > 0 && lastSize != 0 &&
        !completionHasBlock(completion, completion->blockCount - 1)) {
        left -= blockSize - lastSize;
    }
    return left;
}

const Bitfield &completionBlockBitfield(const Completion *completion)
{
    return completion->blockBitfield;
}

const Bitfield &completionPieceBitfield(const Completion *completion)
{
    return completion->pieceBitfield;
}

int completionPieceFirstBlock(const Completion *completion, int piece)
{
    return geometryPieceFirstBlock(*completion, piece);
}

int completionPieceBlockCount(const Completion *completion, int piece)
{
    return geometryPieceBlockCount(*completion, piece);
}

int completionBlockPiece(const Completion *completion, int block)
{
    return geometryBlockPiece(*completion, block);
}

int completionBlockLength(const Completion *completion, int block)
{
    return geometryBlockLength(*completion, block);
}

int completionHasBlock(const Completion *completion, int block)
{
    checkBlock(completion, block);
    return bitfieldHas(completion->blockBitfield, static_cast<std::size_t>(block)) ? 1 : 0;
}

int completionHasPiece(const Completion *completion, int piece)
{
    checkPiece(completion, piece);
    return bitfieldHas(completion->pieceBitfield, static_cast<std::size_t>(piece)) ? 1 : 0;
}

int completionPieceHasAllBlocks(const Completion *completion, int piece)
{
    const int first = completionPieceFirstBlock(completion, piece);
    const int count = completionPieceBlockCount(completion, piece);
    for (int block = first; block < first + count; ++block) {
        if (!completionHasBlock(completion, block)) {
            return 0;
        }
    }
    return 1;
}

void completionAddBlock(Completion *completion, int block)
{
    if (completionHasBlock(completion, block)) {
        return;
    }
    ++completion->blocksPresent;
    if (completion->blockRequests[static_cast<std::size_t>(block)] == 0) {
        --completion->missingUnrequested[static_cast<std::size_t>(completionBlockPiece(completion, block))];
    }
    bitfieldAdd(completion->blockBitfield, static_cast<std::size_t>(block));
}

void completionRemoveBlock(Completion *completion, int block)
{
    if (!completionHasBlock(completion, block)) {
        return;
    }
    --completion->blocksPresent;
    if (completion->blockRequests[static_cast<std::size_t>(block)] == 0) {
        ++completion->missingUnrequested[static_cast<std::size_t>(completionBlockPiece(completion, block))];
    }
    bitfieldRemove(completion->blockBitfield, static_cast<std::size_t>(block));
}

void completionRequestBlock(Completion *completion, int block)
{
    checkBlock(completion, block);
    std::uint8_t &count = completion->blockRequests[static_cast<std::size_t>(block)];
    if (count == 0 && !completionHasBlock(completion, block)) {
        --completion->missingUnrequested[static_cast<std::size_t>(completionBlockPiece(completion, block))];
    }
    // A block is requested from at most the torrent's peers, far below what a byte holds.
    TR_ASSERT(count < UINT8_MAX);
    ++count;
}

void completionUnrequestBlock(Completion *completion, int block)
{
    checkBlock(completion, block);
    std::uint8_t &count = completion->blockRequests[static_cast<std::size_t>(block)];
    TR_ASSERT(count > 0);
    --count;
    if (count == 0 && !completionHasBlock(completion, block)) {
        ++completion->missingUnrequested[static_cast<std::size_t>(completionBlockPiece(completion, block))];
    }
}

void completionPieceDone(Completion *completion, int piece)
{
    const int first = completionPieceFirstBlock(completion, piece);
    const int count = completionPieceBlockCount(completion, piece);
    for (int block = first; block < first + count; ++block) {
        completionAddBlock(completion, block);
    }
    bitfieldAdd(completion->pieceBitfield, static_cast<std::size_t>(piece));
}

void completionPieceFailed(Completion *completion, int piece)
{
    const int first = completionPieceFirstBlock(completion, piece);
    const int count = completionPieceBlockCount(completion, piece);
    for (int block = first; block < first + count; ++block) {
        completionRemoveBlock(completion, block);
    }
    bitfieldRemove(completion->pieceBitfield, static_cast<std::size_t>(piece));
}

void completionSetBlocks(Completion *completion, const Bitfield &blocks)
{
    TR_ASSERT(blocks.len() == completion->blockBitfield.len());
    for (int block = 0; block < completion->blockCount; ++block) {
        if (bitfieldHas(blocks, static_cast<std::size_t>(block))) {
            completionAddBlock(completion, block);
        }
    }
    for (int piece = 0; piece < completion->pieceCount; ++piece) {
        if (completionPieceHasAllBlocks(completion, piece)) {
            bitfieldAdd(completion->pieceBitfield, static_cast<std::size_t>(piece));
        }
    }
}

int completionFirstMissingBlock(const Completion *completion, int piece)
{
    const int first = completionPieceFirstBlock(completion, piece);
    const int count = completionPieceBlockCount(completion, piece);
    for (int block = first; block < first + count; ++block) {
        if (!completionHasBlock(completion, block) &&
            completion->blockRequests[static_cast<std::size_t>(block)] == 0) {
            return block;
        }
    }
    return -1;
}

int completionLeastRequestedBlock(const Completion *completion, int piece, int *count)
{
    const int first = completionPieceFirstBlock(completion, piece);
    const int blocks = completionPieceBlockCount(completion, piece);
    int best = -1;
    int fewest = UINT8_MAX;
    for (int block = first; block < first + blocks; ++block) {
        if (completionHasBlock(completion, block)) {
            continue;
        }
        const int requests = completion->blockRequests[static_cast<std::size_t>(block)];
        if (best == -1 || requests < fewest) {
            best = block;
            fewest = requests;
        }
    }
    if (best != -1) {
        *count = fewest;
    }
    return best;
}
