// PeerTree: an ordered set of 6-byte peer entries (4 address bytes, 2 port bytes, network order),
// compared byte by byte as unsigned bytes. Each peer keeps one for what it last told that peer in peer
// exchange, so the next message can carry only the differences.
//
// Owned by its Peer; used only by the thread that drives that peer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>

using PeerKey = std::array<std::uint8_t, 6>;

struct PeerTree {
    std::set<PeerKey> entries;
};

// false (nothing inserted) when an equal entry is already there.
bool peertreeInsert(PeerTree &tree, const PeerKey &key);
bool peertreeFind(const PeerTree &tree, const PeerKey &key);
bool peertreeRemove(PeerTree &tree, const PeerKey &key);
int peertreeCount(const PeerTree &tree);
// In ascending order; descending when asked.
void peertreeVisit(const PeerTree &tree, const std::function<void(const PeerKey &)> &visit, bool descending = false);
// Moves every entry of from into to; none of them may already be in to (a broken contract otherwise).
void peertreeMoveAll(PeerTree &from, PeerTree &to);
void peertreeFree(PeerTree &tree);
