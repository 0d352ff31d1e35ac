// Where a torrent's bytes are: pieces and slots in its byte stream, the data file holding a stream offset,
// and the blocks that downloading works in. Every module that needs one of these asks here, so the short
// last piece and the short last block are worked out in one place.
//
// Functions of their arguments only; any thread may call them. Piece and block numbers must lie inside
// the torrent (a broken contract otherwise, as in the completion).
#pragma once

#include "engine/wire/metainfo.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// ---- pieces -----------------------------------------------------------------------------------------
// Bytes in the last piece: pieceLength, or what is left of the total after the full pieces. 0 for a
// torrent without pieces.
std::uint64_t lastPieceSize(const tr_info_s &info);
// Bytes in a piece, or in the slot of that number (slots are piece-sized and the last one is short).
int pieceSize(const tr_info_s &info, int piece);
// Where a piece (or slot) starts in the torrent's byte stream.
std::uint64_t pieceOffset(const tr_info_s &info, int piece);

// ---- files ------------------------------------------------------------------------------------------
// Where each file starts in the byte stream, plus one entry for the end of the stream. Throws
// std::bad_alloc when memory runs out.
std::vector<std::uint64_t> fileStarts(const tr_info_s &info);

// The file holding a stream offset and the offset inside it. Zero-length files end where they start
// and are passed over; an offset at or past the end of the stream gives file == the file count.
struct FilePosition {
    std::size_t file = 0;
    std::uint64_t inFile = 0;
};
FilePosition fileAt(const std::vector<std::uint64_t> &fileStart, std::uint64_t offset);

// ---- blocks -----------------------------------------------------------------------------------------
// min(pieceLength, 16384).
int torrentBlockSize(int pieceLength);
// ceil(totalBytes / blockSize), or -1 when that does not fit an int.
int torrentBlockCount(std::uint64_t totalBytes, int blockSize);

// Blocks are blockSize bytes (the last block may be short) and a piece holds blocksPerPiece of them
// (the last piece fewer).
struct BlockGeometry {
    int blockSize = 0;
    int blockCount = 0;
    int blocksPerPiece = 0;
    int pieceCount = 0;
    std::uint64_t totalBytes = 0;
};

// The geometry of a torrent, or none (logged at level 1) when its pieces do not divide into whole
// blocks or it has more blocks than an int counts.
std::optional<BlockGeometry> blockGeometry(const tr_info_s &info);

int geometryPieceFirstBlock(const BlockGeometry &geometry, int piece);
int geometryPieceBlockCount(const BlockGeometry &geometry, int piece);
int geometryBlockPiece(const BlockGeometry &geometry, int block);
// Bytes in a block: blockSize, or the real size of the short last block.
int geometryBlockLength(const BlockGeometry &geometry, int block);
// Where a block starts inside its piece.
int geometryBlockOffsetInPiece(const BlockGeometry &geometry, int block);
