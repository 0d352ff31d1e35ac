#include "engine/storage/records.h"

#include <cstdio>

void torrentEscapeHash(const std::uint8_t (&infoHash)[20], char (&escaped)[61])
{
    for (int i = 0; i < 20; ++i) {
        std::snprintf(escaped + 3 * i, 4, "%%%02x", infoHash[i]);
    }
}

void torrentInitGeometry(tr_torrent_s *torrent)
{
    torrent->blockSize = torrentBlockSize(torrent->info.pieceLength);
    torrent->blockCount = torrentBlockCount(torrent->info.totalBytes, torrent->blockSize);
    torrentEscapeHash(torrent->info.infoHash, torrent->escapedHash);
}
