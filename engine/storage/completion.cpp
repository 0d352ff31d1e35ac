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

std::uint64_t availabilityOf(const Completion *completion, int piece)
{
    if (completion->torrent == nullptr) {
        return 0;
    }
    const std::vector<std::uint16_t> &counts = completion->torrent->pieceAvailability;
    return counts.size() == static_cast<std::size_t>(completion->pieceCount) ? counts[static_cast<std::size_t>(piece)]
                                                                            : 0;
}

std::uint64_t keyAt(const Completion *completion, int place)
{
    return completionPickKey(completion, completion->pickOrder[static_cast<std::size_t>(place)]);
}

void swapPlaces(Completion *completion, int a, int b)
{
    std::vector<int> &order = completion->pickOrder;
    std::swap(order[static_cast<std::size_t>(a)], order[static_cast<std::size_t>(b)]);
    completion->pickIndex[static_cast<std::size_t>(order[static_cast<std::size_t>(a)])] = a;
    completion->pickIndex[static_cast<std::size_t>(order[static_cast<std::size_t>(b)])] = b;
}

// The first place in [from, to) whose key is above key (to when none is); the range is in order.
int upperBound(const Completion *completion, int from, int to, std::uint64_t key)
{
    while (from < to) {
        const int middle = from + (to - from) / 2;
        if (keyAt(completion, middle) <= key) {
            from = middle + 1;
        } else {
            to = middle;
        }
    }
    return from;
}

int lowerBound(const Completion *completion, int from, int to, std::uint64_t key)
{
    while (from < to) {
        const int middle = from + (to - from) / 2;
        if (keyAt(completion, middle) < key) {
            from = middle + 1;
        } else {
            to = middle;
        }
    }
    return from;
}

// The piece's key changed and every other piece is in order: move it to where its key belongs. It
// trades places with the last (or first) of each run of equal keys it passes, so a move costs a binary
// search per distinct key passed, however long the runs are.
void reposition(Completion *completion, int piece)
{
    if (completion->pickIndex.empty()) {
        return;
    }
    const int size = static_cast<int>(completion->pickOrder.size());
    const std::uint64_t key = completionPickKey(completion, piece);
    int place = completion->pickIndex[static_cast<std::size_t>(piece)];
    while (place + 1 < size) {
        const std::uint64_t next = keyAt(completion, place + 1);
        if (next >= key) {
            break;
        }
        const int runEnd = upperBound(completion, place + 1, size, next) - 1;
        swapPlaces(completion, place, runEnd);
        place = runEnd;
    }
    while (place > 0) {
        const std::uint64_t previous = keyAt(completion, place - 1);
        if (previous <= key) {
            break;
        }
        const int runStart = lowerBound(completion, 0, place, previous);
        swapPlaces(completion, place, runStart);
        place = runStart;
    }
}

// Sorts every piece anew (ties by piece number), after changes to many at once.
void rebuildPickOrder(Completion *completion)
{
    const auto pieces = static_cast<std::size_t>(completion->pieceCount);
    std::vector<int> &order = completion->pickOrder;
    std::vector<std::uint64_t> keys(pieces);
    order.resize(pieces);
    for (std::size_t piece = 0; piece < pieces; ++piece) {
        order[piece] = static_cast<int>(piece);
        keys[piece] = completionPickKey(completion, static_cast<int>(piece));
    }
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const std::uint64_t keyA = keys[static_cast<std::size_t>(a)];
        const std::uint64_t keyB = keys[static_cast<std::size_t>(b)];
        return keyA != keyB ? keyA < keyB : a < b;
    });
    completion->pickIndex.resize(pieces);
    for (std::size_t place = 0; place < pieces; ++place) {
        completion->pickIndex[static_cast<std::size_t>(order[place])] = static_cast<int>(place);
    }
}

void missingChanged(Completion *completion, int block, int delta)
{
    const int piece = completionBlockPiece(completion, block);
    completion->missingUnrequested[static_cast<std::size_t>(piece)] += delta;
    reposition(completion, piece);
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
        completion->pickOrder.reserve(static_cast<std::size_t>(info.pieceCount));
        completion->pickIndex.reserve(static_cast<std::size_t>(info.pieceCount));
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
    rebuildPickOrder(completion);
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
    bitfieldAdd(completion->blockBitfield, static_cast<std::size_t>(block));
    if (completion->blockRequests[static_cast<std::size_t>(block)] == 0) {
        missingChanged(completion, block, -1);
    }
}

void completionRemoveBlock(Completion *completion, int block)
{
    if (!completionHasBlock(completion, block)) {
        return;
    }
    --completion->blocksPresent;
    bitfieldRemove(completion->blockBitfield, static_cast<std::size_t>(block));
    if (completion->blockRequests[static_cast<std::size_t>(block)] == 0) {
        missingChanged(completion, block, 1);
    }
}

void completionRequestBlock(Completion *completion, int block)
{
    checkBlock(completion, block);
    std::uint8_t &count = completion->blockRequests[static_cast<std::size_t>(block)];
    // A block is requested from at most the torrent's peers, far below what a byte holds.
    TR_ASSERT(count < UINT8_MAX);
    ++count;
    if (count == 1 && !completionHasBlock(completion, block)) {
        missingChanged(completion, block, -1);
    }
}

void completionUnrequestBlock(Completion *completion, int block)
{
    checkBlock(completion, block);
    std::uint8_t &count = completion->blockRequests[static_cast<std::size_t>(block)];
    TR_ASSERT(count > 0);
    --count;
    if (count == 0 && !completionHasBlock(completion, block)) {
        missingChanged(completion, block, 1);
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
    reposition(completion, piece);
}

void completionPieceFailed(Completion *completion, int piece)
{
    const int first = completionPieceFirstBlock(completion, piece);
    const int count = completionPieceBlockCount(completion, piece);
    for (int block = first; block < first + count; ++block) {
        completionRemoveBlock(completion, block);
    }
    bitfieldRemove(completion->pieceBitfield, static_cast<std::size_t>(piece));
    reposition(completion, piece);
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
    rebuildPickOrder(completion);
}

std::uint64_t completionPickKey(const Completion *completion, int piece)
{
    const int missing = completion->missingUnrequested[static_cast<std::size_t>(piece)];
    if (missing > 0) {
        return static_cast<std::uint64_t>(missing) * COMPLETION_PICK_WANTED + availabilityOf(completion, piece);
    }
    return bitfieldHas(completion->pieceBitfield, static_cast<std::size_t>(piece)) ? COMPLETION_PICK_DONE
                                                                                   : availabilityOf(completion, piece);
}

int completionPickLowerBound(const Completion *completion, std::uint64_t key)
{
    return lowerBound(completion, 0, static_cast<int>(completion->pickOrder.size()), key);
}

void completionAvailabilityChanged(Completion *completion, int piece)
{
    checkPiece(completion, piece);
    reposition(completion, piece);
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
