// A torrent's record of which blocks are on disk, which pieces passed their hash test, and how many
// outstanding requests each block has. Downloading works in blocks, verification in pieces.
//
// Geometry (geometry.h): blocks are min(pieceLength, 16384) bytes (the last block may be short) and a
// piece holds pieceLength / blockSize of them (the last piece fewer). A torrent whose pieces do not
// divide into whole blocks, or that has more blocks than an int counts, cannot be tracked: completionNew
// refuses it.
//
// One per torrent, owned by the torrent record and guarded by the torrent's lock: every call below is
// made with that lock held. Block and piece numbers must lie inside the torrent (a broken contract
// otherwise). The counters change only in the four block operations, which keep these invariants:
// blocksPresent is the number of set bits of blockBitfield, and missingUnrequested[p] is the number of
// blocks of p that are absent with a request count of 0.
//
// Piece choice reads the pieces in pick order (pickOrder, sorted by completionPickKey): first those with
// nothing left to request that have not passed yet (the end-game's pool), then those with blocks to
// request by how many (fewest first) and then by how many peers have them (the torrent's
// pieceAvailability), and complete pieces last. Every change of a key moves only its own piece, so
// choosing a block never scans every piece; availability changes reach it through
// completionAvailabilityChanged.
#pragma once

#include "engine/storage/geometry.h"
#include "engine/base/utils.h"

#include <cstdint>
#include <vector>

struct tr_torrent_s;

// The geometry fields (blockSize, blockCount, blocksPerPiece, pieceCount, totalBytes) are copied from
// the torrent at creation.
struct Completion : BlockGeometry {
    tr_torrent_s *torrent = nullptr;
    Bitfield blockBitfield;                  // blockCount bits: block present on disk
    std::vector<std::uint8_t> blockRequests; // per block: peers it is currently requested from
    int blocksPresent = 0;
    Bitfield pieceBitfield;              // pieceCount bits: passed its hash test or restored as complete
    std::vector<int> missingUnrequested; // per piece: blocks neither present nor requested
    std::vector<int> pickOrder;          // every piece, by completionPickKey
    std::vector<int> pickIndex;          // per piece: its place in pickOrder
};

// The pick key of complete pieces (and of nothing else).
inline constexpr std::uint64_t COMPLETION_PICK_DONE = UINT64_MAX;
// Pieces with blocks to request have keys from here on: missingUnrequested << 16 | availability.
inline constexpr std::uint64_t COMPLETION_PICK_WANTED = std::uint64_t{1} << 16;

// A reset record for a torrent whose info and geometry are filled in; null when memory runs out or
// when the pieces do not divide into whole blocks (logged at level 1).
Completion *completionNew(tr_torrent_s *torrent);
void completionFree(Completion *completion);
// Nothing present, nothing requested, no piece complete.
void completionReset(Completion *completion);

// blocksPresent / blockCount; 1 for a torrent without blocks.
float completionProgress(const Completion *completion);
// Bytes still missing, the short last block counted with its real size.
std::uint64_t completionLeft(const Completion *completion);

const Bitfield &completionBlockBitfield(const Completion *completion);
const Bitfield &completionPieceBitfield(const Completion *completion);

// The blocks of a piece: first block and how many.
int completionPieceFirstBlock(const Completion *completion, int piece);
int completionPieceBlockCount(const Completion *completion, int piece);
// The piece a block belongs to.
int completionBlockPiece(const Completion *completion, int block);
// Bytes in a block: blockSize, or the real size of the short last block.
int completionBlockLength(const Completion *completion, int block);

int completionHasBlock(const Completion *completion, int block);
int completionHasPiece(const Completion *completion, int piece);
int completionPieceHasAllBlocks(const Completion *completion, int piece);

void completionAddBlock(Completion *completion, int block);
void completionRemoveBlock(Completion *completion, int block);
void completionRequestBlock(Completion *completion, int block);
void completionUnrequestBlock(Completion *completion, int block);

// Adds every block of the piece and sets its piece bit.
void completionPieceDone(Completion *completion, int piece);
// Removes every block of the piece and clears its piece bit.
void completionPieceFailed(Completion *completion, int piece);
// Adds every block whose bit is set in blocks (blockCount bits); a piece whose blocks are then all
// present is marked done.
void completionSetBlocks(Completion *completion, const Bitfield &blocks);

// A piece's place in pick order: its availability (below COMPLETION_PICK_WANTED) when nothing of it is
// left to request but it has not passed; missingUnrequested << 16 | availability while it has blocks to
// request; COMPLETION_PICK_DONE once complete.
std::uint64_t completionPickKey(const Completion *completion, int piece);
// The first place in pickOrder whose key is at least key (pickOrder.size() when there is none).
int completionPickLowerBound(const Completion *completion, std::uint64_t key);
// The torrent's pieceAvailability of the piece changed (by one or more): keeps pick order.
void completionAvailabilityChanged(Completion *completion, int piece);

// First block of the piece that is neither present nor requested, or -1.
int completionFirstMissingBlock(const Completion *completion, int piece);
// The lowest-numbered absent block of the piece among those with the fewest requests, with that
// request count in *count; -1 (count untouched) when every block is present.
int completionLeastRequestedBlock(const Completion *completion, int piece, int *count);
