// The shared services of one engine handle, run by the "shared" thread: the peer listening socket,
// incoming connections until their handshake names a torrent, NAT traversal and the choking pass.
//
// The record lives from engine open to engine close and owns its thread, the listening socket, the
// incoming peers not yet handed to a torrent, the NAT traversal state and the Choker. The shared lock
// (lock) guards all of it and the handle's torrent list; the thread holds it except while it waits for
// its sockets (at most 20 ms). Lock order: the shared lock before any torrent's lock, never the reverse.
#pragma once

#include "engine/base/platform.h"

#include <atomic>
#include <memory>

struct tr_handle_s;
struct Peer;
struct Choker;
struct NatTraversal;

inline constexpr int SHARED_MAX_INCOMING = 42;
// An incoming connection must have sent the handshake's info hash this long after it was accepted,
// however it trickles its bytes.
inline constexpr std::uint64_t SHARED_INCOMING_DEADLINE_MS = 10000;
// Handshakes pending from one address at once; more are refused as they come.
inline constexpr int SHARED_MAX_PENDING_PER_ADDRESS = 3;
// Connections accepted in one pass at most, so that a flood cannot keep the thread accepting.
inline constexpr int SHARED_ACCEPTS_PER_PASS = 64;
inline constexpr std::uint64_t SHARED_CHOKE_INTERVAL_MS = 1000;
inline constexpr int SHARED_LOOP_MS = 20;

struct SharedServices {
    tr_handle_s *handle = nullptr;
    std::atomic<int> die{0};
    EngineThread thread;
    Lock lock;
    int publicPort = -1;
    int bindPort = -1;
    int listenSocket = -1;
    int incomingCount = 0;
    Peer *incoming[SHARED_MAX_INCOMING] = {};
    std::unique_ptr<NatTraversal> nat;
    Choker *choker = nullptr;
    std::uint64_t lastChoke = 0;
};

SharedServices *sharedNew(tr_handle_s *handle);
void sharedFree(SharedServices *shared);
// Port 0 binds a port the system picks (logged at level 2 and made the public port).
void sharedSetBindPort(SharedServices *shared, int port);
void sharedSetNatTraversal(SharedServices *shared, bool on);
int sharedNatStatus(SharedServices *shared);
int sharedPublicPort(SharedServices *shared);
