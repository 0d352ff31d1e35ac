#include "engine/session/shared.h"

#include "engine/swarm/choker.h"
#include "engine/net/nattraversal.h"
#include "engine/net/net.h"
#include "engine/swarm/peer.h"
#include "engine/storage/records.h"
#include "engine/session/torrent.h"

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace {

// Shared lock held.
void setPublicPort(SharedServices *shared, int port)
{
    shared->publicPort = port;
    for (tr_torrent_s *torrent = shared->handle->torrentList; torrent != nullptr; torrent = torrent->next) {
        LockHolder holder = torrentLockFromOutside(torrent);
        torrent->publicPort = port;
    }
}

void removeIncoming(SharedServices *shared, int i)
{
    for (int j = i; j + 1 < shared->incomingCount; ++j) {
        shared->incoming[j] = shared->incoming[j + 1];
    }
    shared->incoming[--shared->incomingCount] = nullptr;
}

// A new incoming connection waits for its handshake, unless its address has enough waiting already.
// When every place is taken, the connection pending longest makes room: slow or silent connections
// cannot keep the port closed to everyone else.
void acceptIncoming(SharedServices *shared, Peer *peer)
{
    int fromAddress = 0;
    for (int i = 0; i < shared->incomingCount; ++i) {
        fromAddress += shared->incoming[i]->address.s_addr == peer->address.s_addr ? 1 : 0;
    }
    if (fromAddress >= SHARED_MAX_PENDING_PER_ADDRESS) {
        peerLog(peer, "too many pending handshakes from this address");
        peerFree(peer);
        return;
    }
    if (shared->incomingCount >= SHARED_MAX_INCOMING) {
        peerLog(shared->incoming[0], "pending handshake replaced by a newer connection");
        peerFree(shared->incoming[0]);
        removeIncoming(shared, 0);
    }
    shared->incoming[shared->incomingCount++] = peer;
}

// An identified incoming peer goes to the active torrent with its info hash, or is freed.
void handOver(SharedServices *shared, Peer *peer)
{
    const std::uint8_t *hash = peerHandshakeInfoHash(peer);
    for (tr_torrent_s *torrent = shared->handle->torrentList; torrent != nullptr; torrent = torrent->next) {
        LockHolder holder = torrentLockFromOutside(torrent);
        if ((torrent->status & TR_STATUS_INACTIVE) == 0 && std::memcmp(torrent->info.infoHash, hash, 20) == 0) {
            torrentAddPeer(torrent, peer);
            return;
        }
    }
    peerFree(peer);
}

// Waits for at most what is left of the loop period, waking for a connection or an incoming peer's
// bytes. Called with the shared lock held; releases it meanwhile.
void waitForSockets(SharedServices *shared, LockHolder &holder, std::uint64_t loopStart)
{
    const std::uint64_t elapsed = monotonicMs() - loopStart;
    if (elapsed >= SHARED_LOOP_MS) {
        return;
    }
    std::vector<pollfd> fds;
    if (shared->listenSocket >= 0) {
        fds.push_back({shared->listenSocket, POLLIN, 0});
    }
    for (int i = 0; i < shared->incomingCount; ++i) {
        fds.push_back({shared->incoming[i]->socket, POLLIN, 0});
    }
    holder.unlock();
    poll(fds.data(), fds.size(), static_cast<int>(SHARED_LOOP_MS - elapsed));
    holder.lock();
}

void sharedLoop(SharedServices *shared)
{
    LockHolder holder(shared->lock);
    bool firstPass = true;
    while (shared->die.load() == 0) {
        const std::uint64_t now = monotonicMs();
        if (natTraversalPulse(shared->nat.get()) && shared->nat->publicPort > 0 &&
            shared->nat->publicPort != shared->publicPort) {
            setPublicPort(shared, shared->nat->publicPort);
        }
        for (int accepts = 0; shared->listenSocket >= 0 && accepts < SHARED_ACCEPTS_PER_PASS; ++accepts) {
            in_addr address{};
            std::uint16_t port = 0;
            const int socket = socketAccept(shared->listenSocket, &address, &port);
            if (socket < 0) {
                break;
            }
            acceptIncoming(shared, peerCreate(address, 0, socket, TR_PEER_FROM_INCOMING));
        }
        for (int i = 0; i < shared->incomingCount;) {
            if (peerRead(shared->incoming[i]) != 0) {
                peerFree(shared->incoming[i]);
                removeIncoming(shared, i);
            } else {
                ++i;
            }
        }
        for (int i = 0; i < shared->incomingCount;) {
            Peer *peer = shared->incoming[i];
            if (peerHandshakeInfoHash(peer) != nullptr) {
                removeIncoming(shared, i);
                handOver(shared, peer);
            } else if (monotonicMs() - peer->connectedAt > SHARED_INCOMING_DEADLINE_MS) {
                removeIncoming(shared, i);
                peerFree(peer);
            } else {
                ++i;
            }
        }
        if (firstPass || now - shared->lastChoke > SHARED_CHOKE_INTERVAL_MS) {
            shared->lastChoke = now;
            chokerRun(shared->choker);
            firstPass = false;
        }
        waitForSockets(shared, holder, now);
    }
}

} // namespace

SharedServices *sharedNew(tr_handle_s *handle)
{
    auto *shared = new SharedServices;
    shared->handle = handle;
    shared->nat = natTraversalNew();
    shared->choker = chokerCreate(handle);
    threadStart(shared->thread, [shared] { sharedLoop(shared); }, "shared");
    return shared;
}

void sharedFree(SharedServices *shared)
{
    shared->die.store(1);
    threadJoin(shared->thread);
    for (int i = 0; i < shared->incomingCount; ++i) {
        peerFree(shared->incoming[i]);
    }
    if (shared->listenSocket >= 0) {
        socketClose(shared->listenSocket);
    }
    natTraversalFree(shared->nat);
    chokerFree(shared->choker);
    delete shared;
}

void sharedSetBindPort(SharedServices *shared, int port)
{
    LockHolder holder(shared->lock);
    if (port == shared->bindPort) {
        return;
    }
    shared->bindPort = port;
    if (shared->listenSocket >= 0) {
        socketClose(shared->listenSocket);
        shared->listenSocket = -1;
    }
    const int socket = socketBind(port, SOCK_STREAM);
    if (socket < 0) {
        setPublicPort(shared, 0);
        natTraversalUnsetPort(shared->nat.get());
        return;
    }
    // Port 0 asks for any free port: what counts from here on is the one the system gave.
    int bound = port;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (port == 0 && getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) == 0) {
        bound = ntohs(local.sin_port);
    }
    if (listen(socket, SOMAXCONN) != 0) {
        logMessage(TR_LOG_ERROR, "Could not bind port %d", port);
        socketClose(socket);
        setPublicPort(shared, 0);
        natTraversalUnsetPort(shared->nat.get());
        return;
    }
    logMessage(TR_LOG_INFO, "Bound listening port %d", bound);
    shared->listenSocket = socket;
    if (bound != shared->publicPort) {
        setPublicPort(shared, bound);
    }
    natTraversalSetPort(shared->nat.get(), bound);
}

void sharedSetNatTraversal(SharedServices *shared, bool on)
{
    LockHolder holder(shared->lock);
    natTraversalSetEnabled(shared->nat.get(), on);
}

int sharedNatStatus(SharedServices *shared)
{
    LockHolder holder(shared->lock);
    return natTraversalStatus(shared->nat.get());
}

int sharedPublicPort(SharedServices *shared)
{
    LockHolder holder(shared->lock);
    return shared->publicPort;
}
