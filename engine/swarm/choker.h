// The Choker: one per engine handle, deciding across all torrents which interested peers we upload to.
//
// Design: once a second the pass looks at every connected peer. Peers that lost interest are choked at
// once; the others move only after a hold time of 10 s since their last change. Candidates are split
// into slow (below 0.1 KiB/s to us, shuffled by a rotation) and fast (sorted by how fast they send to
// us), one optimistic unchoke at a time gets 30 s, and trades swap the slowest unchoked for the fastest
// choked. With uploadSlots at 4242 every interested peer is unchoked once its hold time has passed.
// Free slots are also filled at every turn of the network loop (chokerFillFreeSlots).
//
// Runs on the session's network thread only (loopOwner, when set, names it), which owns every torrent
// and peer it looks at: it takes no lock.
#pragma once

#include "engine/base/platform.h"

#include <cstdint>

struct tr_handle_s;

inline constexpr int CHOKER_UPLOAD_SLOTS = 4242;
inline constexpr std::uint64_t CHOKER_HOLD_MS = 10000;
inline constexpr std::uint64_t CHOKER_OPTIMISTIC_MS = 30000;
inline constexpr float CHOKER_SLOW_RATE = 0.1F;

struct Choker {
    tr_handle_s *handle = nullptr;
    int uploadSlots = CHOKER_UPLOAD_SLOTS;
    const ThreadOwner *loopOwner = nullptr;
};

Choker *chokerCreate(tr_handle_s *handle);
void chokerRun(Choker *choker);
// Between passes: interested peers whose hold time is over take the upload slots that are free, so a
// peer that has just become interested is served at once instead of at the next pass, up to a second
// later. Changes nothing else: no trades, no optimistic unchoke. Returns how many it unchoked.
int chokerFillFreeSlots(Choker *choker);
void chokerFree(Choker *choker);
