// The opening check: finds which piece each slot of the data files holds by hashing it, for a torrent
// whose resume file could not be used.
//
// Called by ioOpen with the torrent's lock held; the reads release it as every storage transfer does
// (inout.h). Files longer than the torrent says are cut down to size first (not through symbolic
// links); nothing else is written. The hashing runs on a helper thread of its own ("ioInit hash", which
// touches nothing but the slot buffers), joined before the check returns.
#pragma once

#include "engine/storage/inout.h"

#include <cstdint>

struct tr_info_s;

// Rebuilds the storage's maps and the completion's complete pieces from the data on disk. A stop
// request (STATE_STOPPING) cuts the check short and sets checkAborted (result 0). TR_ERR_RESOURCES when
// the check could not finish (no memory for its buffers, a digest that failed; logged as "Checking
// pieces failed"): the maps are then incomplete and must not be used or recorded.
int ioCheck(PieceIO *io, const IoCheckProgress &progress);

// Whether digest is the metainfo's hash of the piece.
bool ioPieceHashEquals(const tr_info_s &info, int piece, const std::uint8_t *digest);

// Tests only: every digest of slot `from` onwards fails, as when the digest library runs out of memory;
// -1 (the default) restores real digests. The product never calls this.
void ioCheckFailDigestsFrom(int from);
