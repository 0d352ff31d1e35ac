// Small helpers of the peer modules: the per-peer log line, wire integers and block arithmetic.
#include "engine/storage/geometry.h"
#include "engine/swarm/peer.h"
#include "engine/storage/records.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Formats in two stages: the message goes into a fixed buffer, then is copied byte by byte behind
// the address prefix with control bytes escaped. The level test comes first so that a disabled
// debug log costs no formatting.
void peerLog(const Peer *peer, const char *format, ...)
{
    if (!logWanted(TR_LOG_DEBUG)) {
        return;
    }
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    // Client names and other texts a peer supplies may hold any byte; a log line must not carry
    // terminal controls or forged line breaks.
    std::string line;
    // Eight digits, a colon, four digits and a space make 14 characters, which fits with the
    // terminator.
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08x:%04x ", static_cast<unsigned>(peer->address.s_addr),
                  static_cast<unsigned>(peer->port));
    line = prefix;
    for (const char *c = text; *c != '\0' && line.size() < 255; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            line += escaped;
        } else {
            line += *c;
        }
    }
    // The loop tests the length before appending, so a four-character escape added at 254 gives
    // 258 and has to be cut back.
    if (line.size() > 255) {
        line.resize(255);
    }
    logMessage(TR_LOG_DEBUG, "%s", line.c_str());
}

std::uint32_t peerReadU32(const std::uint8_t *bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

void peerWriteU32(std::uint8_t *bytes, std::uint32_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value >> 24);
    bytes[1] = static_cast<std::uint8_t>(value >> 16);
    bytes[2] = static_cast<std::uint8_t>(value >> 8);
    bytes[3] = static_cast<std::uint8_t>(value);
}

int peerPieceSize(const tr_torrent_s *torrent, std::uint32_t index)
{
    return pieceSize(torrent->info, static_cast<int>(index));
}

// Numbers blocks across the whole torrent. With 262144-byte pieces and 16384-byte blocks there are
// 16 per piece, so index 2 and begin 32768 give 2 * 16 + 2 = 34.
int peerBlockNumber(const tr_torrent_s *torrent, std::uint32_t index, std::uint32_t begin)
{
    const int perPiece = torrent->info.pieceLength / torrent->blockSize;
    return static_cast<int>(index) * perPiece + static_cast<int>(begin) / torrent->blockSize;
}

int peerBlockLength(const tr_torrent_s *torrent, int block)
{
    if (block == torrent->blockCount - 1) {
        // The last block holds the remainder: 100000 bytes in 16384-byte blocks leave 1696. A
        // remainder of 0 means that the last block is full, not empty.
        const auto rest = static_cast<int>(torrent->info.totalBytes % static_cast<std::uint64_t>(torrent->blockSize));
        return rest == 0 ? torrent->blockSize : rest;
    }
    return torrent->blockSize;
}

// Reads count entries of 6 bytes each, so compact must hold 6 * count bytes. The result counts
// entries appended, even if a later one in the same call pushed them out again.
int torrentAddCandidates(tr_torrent_s *torrent, const std::uint8_t *compact, int count)
{
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        CandidatePeer candidate;
        // Copied without conversion, so address and port keep the byte order they arrived in.
        std::memcpy(&candidate.address, compact + 6 * i, 4);
        std::memcpy(&candidate.port, compact + 6 * i + 4, 2);
        if (candidate.address == 0 || candidate.port == 0 || std::find(torrent->bannedAddresses.begin(), torrent->bannedAddresses.end(), candidate.address) !=
                                                                 torrent->bannedAddresses.end()) {
            continue;
        }
        // Peers are matched by address alone, so a second port on a known address is skipped.
        // Entries queued earlier in this call count too.
        bool known = false;
        for (int p = 0; p < torrent->peerCount && !known; ++p) {
            known = torrent->peers[p]->address.s_addr == candidate.address;
        }
        for (const CandidatePeer &waiting : torrent->candidates) {
            known = known || waiting.address == candidate.address;
        }
        if (known) {
            continue;
        }
        // A full queue gives up its oldest candidate for the new one.
        if (torrent->candidates.size() >= TR_MAX_CANDIDATES) {
            torrent->candidates.pop_front();
        }
        torrent->candidates.push_back(candidate);
        ++kept;
    }
    return kept;
}
