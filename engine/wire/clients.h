// Client identification: a readable name with version for the 20-byte peer id another BitTorrent
// program sends in its handshake, by the conventions those programs encode themselves with. The peer
// computes it once, when its handshake is accepted, and keeps it for its life.
//
// No state; any thread.
#pragma once

#include <cstdint>
#include <string>

// The name for the peer id (20 bytes are read). Version bytes are printed as they stand; an id that
// follows no known convention gives "unknown client (...)" with its first eight bytes, as characters
// when all are printable and in hexadecimal otherwise.
std::string clientForId(const std::uint8_t *peerId);
