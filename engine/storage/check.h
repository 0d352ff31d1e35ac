// The opening check: finds which piece each slot of the data files holds by hashing it, for a torrent
// whose resume file could not be used.
//
// Called by ioOpen on the thread that opens the storage (the session's check worker, or a tool's own).
// Files longer than the torrent says are cut down to
// size first (not through symbolic links); nothing else is written. The slots are read and hashed on
// ioCheckThreads() helper threads ("ioInit hash N", which touch nothing but their slot buffers and the
// data files, read-only), joined before the check returns; a stop is seen after each slot.
#pragma once

#include "engine/base/platform.h"
#include "engine/storage/inout.h"

#include <cstdint>
#include <deque>
#include <functional>

struct tr_info_s;

// Rebuilds the storage's maps and the completion's complete pieces from the data on disk. A stop
// request (the torrent's checkStop, set from another thread) cuts the check short and sets checkAborted (result 0). TR_ERR_RESOURCES when
// the check could not finish (no memory for its buffers, a digest that failed; logged as "Checking
// pieces failed"): the maps are then incomplete and must not be used or recorded.
int ioCheck(PieceIO *io, const IoCheckProgress &progress);

// At most this many slots are read and hashed at once.
inline constexpr unsigned CHECK_THREADS_MAX = 4;
// The helper threads of a check: one per core, at least 1, at most CHECK_THREADS_MAX. Each holds a
// buffer of one piece.
int ioCheckThreads();

// Whether digest is the metainfo's hash of the piece.
bool ioPieceHashEquals(const tr_info_s &info, int piece, const std::uint8_t *digest);

// Tests only: every digest of slot `from` onwards fails, as when the digest library runs out of memory;
// -1 (the default) restores real digests. The product never calls this.
void ioCheckFailDigestsFrom(int from);

// The torrents waiting for their opening check and the one worker thread ("ioInit") that runs the
// checks in turn, so that checks never compete for the disk. Each engine handle owns one: the loop
// adds to it, the worker takes from it. lock guards every member (a leaf: nothing else is taken under
// it); the worker ends when it finds the queue empty, and whoever owns the queue joins it before the
// queue goes away.
struct CheckQueue {
    Lock lock;
    std::deque<tr_torrent_s *> waiting;
    bool running = false;
    EngineThread worker;
    // The torrent the worker has taken off the queue and not yet handed on: closing it, or joining
    // its thread, waits until the worker is done with it.
    tr_torrent_s *current = nullptr;
    Condition currentDone;

    // Queues the torrent and, when no worker runs, starts one that runs work (which takes torrents
    // off the queue until it is empty).
    void add(tr_torrent_s *torrent, std::function<void()> work);
    // Takes the torrent out of the queue; true when it was waiting there.
    bool leave(tr_torrent_s *torrent);
    // Takes the torrent out of the queue and waits until the worker is done with it.
    void waitUntilDoneWith(tr_torrent_s *torrent);
    // Waits until the torrent is neither waiting nor being checked.
    void waitUntilChecked(tr_torrent_s *torrent);
};
