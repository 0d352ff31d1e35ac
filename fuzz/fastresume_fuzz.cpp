// Feeds arbitrary bytes to the fast-resume reader for a small fixed torrent (three files, one of them
// empty, a short last piece and block) against fixed file facts. Whatever the bytes, a load either
// fails and leaves nothing behind, or leaves maps that are inverse to each other, a completion whose
// counters hold, and no present block without a slot or without its bytes on disk.
#include "engine/storage/completion.h"
#include "engine/storage/fastresume.h"
#include "engine/storage/inout.h"
#include "engine/wire/metainfo.h"
#include "engine/storage/records.h"
#include "engine/base/utils.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fast-resume invariant broken: %s\n", what);
        std::abort();
    }
}

std::string benStr(const std::string &s)
{
    return std::to_string(s.size()) + ":" + s;
}

std::string fileEntry(int length, const std::string &name)
{
    return "d6:lengthi" + std::to_string(length) + "e4:pathl" + benStr(name) + "ee";
}

// Files of 40000, 0 and 30000 bytes in pieces of 32768: 3 pieces, 5 blocks of 16384 (the last 4688).
tr_torrent_s *theTorrent()
{
    static tr_torrent_s *torrent = [] {
        auto *made = new tr_torrent_s;
        const std::string info = "d5:filesl" + fileEntry(40000, "a") + fileEntry(0, "empty") +
                                 fileEntry(30000, "b") + "e4:name4:show12:piece lengthi32768e6:pieces" +
                                 benStr(std::string(60, 'h')) + "e";
        const std::string bytes =
            "d8:announce" + benStr("http://127.0.0.1:6969/announce") + "4:info" + info + "e";
        require(metainfoLoadBuffer(&made->info, nullptr, bytes.data(), bytes.size(), "fuzz.torrent", 0) == 0,
                "fixture torrent");
        torrentInitGeometry(made);
        made->folder = "/nonexistent-rivo-fuzz";
        made->completion = completionNew(made);
        require(made->completion != nullptr, "fixture completion");
        return made;
    }();
    return torrent;
}

int addPeers(tr_torrent_s *, int source, const std::uint8_t *compact, int count)
{
    require(source == TR_PEER_FROM_RESUME && compact != nullptr && count > 0, "peer callback arguments");
    volatile std::uint8_t last = compact[6 * count - 1]; // the whole list must be readable
    (void)last;
    return count > 60 ? 60 : count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    tr_torrent_s *torrent = theTorrent();
    Completion *completion = torrent->completion;
    completionReset(completion);
    PieceIO io;
    io.torrent = torrent;
    io.callbacks.addCompactPeers = addPeers;
    io.pieceSlot.assign(3, -1);
    io.slotPiece.assign(3, -1);
    const ResumeFileFacts facts{{0x01020304, -1, 0x7FFFFFFF}, {40000, 0, 10000}, {0x01020304, -1, 0x7FFFFFFF}, std::nullopt};

    const int result = resumeLoadBuffer(&io, data, size, facts);
    int counted = 0;
    for (int block = 0; block < completion->blockCount; ++block) {
        counted += completionHasBlock(completion, block);
    }
    require(counted == completion->blocksPresent, "blocksPresent");
    if (result != 0) {
        require(counted == 0 && io.slotsUsed == 0, "a failed load kept blocks");
        for (int slot = 0; slot < 3; ++slot) {
            require(io.slotPiece[slot] == -1 && io.pieceSlot[slot] == -1, "a failed load kept a map");
        }
        return 0;
    }
    require(io.slotsUsed >= 0 && io.slotsUsed <= 3, "slotsUsed");
    for (int slot = 0; slot < 3; ++slot) {
        const int piece = io.slotPiece[slot];
        require(piece >= -1 && piece < 3, "slot map range");
        require(piece < 0 || io.pieceSlot[piece] == slot, "maps not inverse");
        require(piece < 0 || slot < io.slotsUsed, "stored slot outside the written region");
    }
    for (int piece = 0; piece < 3; ++piece) {
        const int slot = io.pieceSlot[piece];
        require(slot < 0 || io.slotPiece[slot] == piece, "maps not inverse");
        int missing = 0;
        const int first = completionPieceFirstBlock(completion, piece);
        for (int block = first; block < first + completionPieceBlockCount(completion, piece); ++block) {
            if (completionHasBlock(completion, block)) {
                require(slot >= 0, "a present block without a slot");
            } else {
                ++missing;
            }
        }
        require(missing == completion->missingUnrequested[piece], "missingUnrequested");
        require(completionHasPiece(completion, piece) == (missing == 0 ? 1 : 0), "piece bit");
    }
    // The last file holds only 10000 of its 30000 bytes: of slot 1 only the first block is on disk, of
    // slot 2 nothing.
    for (int slot = 1; slot < 3; ++slot) {
        const int piece = io.slotPiece[slot];
        if (piece < 0) {
            continue;
        }
        const int first = completionPieceFirstBlock(completion, piece);
        const int count = completionPieceBlockCount(completion, piece);
        for (int block = first + (slot == 1 ? 1 : 0); block < first + count; ++block) {
            require(!completionHasBlock(completion, block), "a block past the data on disk");
        }
    }
    return 0;
}
