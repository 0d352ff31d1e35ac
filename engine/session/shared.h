// The session's shared services and its one network loop: the peer listening socket, incoming
// connections until their handshake names a torrent, NAT traversal, the choking pass, the file-check
// queue, and the pass over every running torrent of the handle.
//
// One thread per handle (the "network" thread) runs an Asio io_context. A pass does everything that
// is due for the shared services and for each running torrent, then tells the loop what to wait for:
// the sockets that should wake it (gathered in one epoll set that the io_context watches), and the
// time when the next pulse is due. With nothing due it sleeps until the next choking pass, once a
// second. Other threads never touch what the loop owns: they post a command to it (sharedPost,
// sharedCall), which runs between two passes.
//
// The record lives from engine open to engine close and owns its thread, the listening socket, the
// incoming peers not yet handed to a torrent, the NAT traversal state, the Choker, the check queue and
// the list of running torrents. All of it, and the handle's torrent list, belongs to the loop; no lock
// guards it. The check queue keeps a lock of its own (a leaf), as the queue between the loop and the
// check worker.
#pragma once

#include "engine/base/platform.h"
#include "engine/storage/check.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

struct tr_handle_s;
struct tr_torrent_s;
struct Peer;
struct Choker;
struct NatTraversal;
struct LoopMachinery;

inline constexpr int SHARED_MAX_INCOMING = 42;
// An incoming connection must have sent the handshake's info hash this long after it was accepted,
// however it trickles its bytes.
inline constexpr std::uint64_t SHARED_INCOMING_DEADLINE_MS = 10000;
// Handshakes pending from one address at once; more are refused as they come.
inline constexpr int SHARED_MAX_PENDING_PER_ADDRESS = 3;
// Connections accepted in one pass at most, so that a flood cannot keep the thread accepting.
inline constexpr int SHARED_ACCEPTS_PER_PASS = 64;
inline constexpr std::uint64_t SHARED_CHOKE_INTERVAL_MS = 1000;
// The next pass comes this soon when something waits on time rather than on a socket: a rate limit
// to refill, a host-name lookup, a NAT exchange, a paced connection.
inline constexpr std::uint64_t LOOP_SOON_MS = 20;

// What the parts of one pass ask of the next: sockets to wake for, and how soon to look again.
struct LoopWants {
    std::vector<std::pair<int, std::uint32_t>> sockets; // descriptor, epoll events
    std::uint64_t dueInMs = SHARED_CHOKE_INTERVAL_MS;
    void watch(int socket, std::uint32_t events)
    {
        if (socket >= 0 && events != 0) {
            sockets.emplace_back(socket, events);
        }
    }
    void dueIn(std::uint64_t ms) { dueInMs = ms < dueInMs ? ms : dueInMs; }
};

struct SharedServices {
    tr_handle_s *handle = nullptr;
    EngineThread thread;
    // The network thread, from its start to its end.
    ThreadOwner loopOwner;
    int publicPort = -1;
    int bindPort = -1;
    int listenSocket = -1;
    int incomingCount = 0;
    Peer *incoming[SHARED_MAX_INCOMING] = {};
    std::unique_ptr<NatTraversal> nat;
    Choker *choker = nullptr;
    std::uint64_t lastChoke = 0;
    bool chokedOnce = false;
    // Torrents whose storage is open and which the loop pulses, in start order.
    std::vector<tr_torrent_s *> running;
    CheckQueue checks;
    std::unique_ptr<LoopMachinery> loop;
    std::atomic<bool> wakePosted{false};
};

SharedServices *sharedNew(tr_handle_s *handle);
void sharedFree(SharedServices *shared);

// Whether the calling thread is the session's network thread.
bool sharedOnLoop(const SharedServices *shared);
// Runs command on the loop between two passes, and a pass soon after it; any thread. Commands posted
// from one thread run in the order they were posted.
void sharedPost(SharedServices *shared, std::function<void()> command);
// Runs command on the loop and returns once it has run: the caller's way to read or change what the
// loop owns. On the loop itself it runs at once.
void sharedCall(SharedServices *shared, const std::function<void()> &command);

// The loop's own operations (engine open, port and NAT calls post them).
// Port 0 binds a port the system picks (logged at level 2 and made the public port).
void sharedSetBindPort(SharedServices *shared, int port);
void sharedSetNatTraversal(SharedServices *shared, bool on);
int sharedNatStatus(SharedServices *shared);
int sharedPublicPort(SharedServices *shared);

// Asks the loop for a pass soon; any thread. Wakes that come before the pass merge.
void sharedWake(SharedServices *shared);
// On the loop. The torrent's storage is open: the loop pulses it from its next pass on.
void sharedJoinLoop(SharedServices *shared, tr_torrent_s *torrent);
// On the loop. Takes the torrent off the loop; true when it was on it. From here on no pass touches
// the torrent.
bool sharedLeaveLoop(SharedServices *shared, tr_torrent_s *torrent);

// One torrent's part of a pass (torrent.cpp): the tracker, completion, candidates and peers, and the
// status it publishes. False when the torrent has stopped for good (its storage closed, its status
// STATE_STOPPED) and leaves the loop.
bool torrentLoopPass(tr_torrent_s *torrent, LoopWants &wants);
