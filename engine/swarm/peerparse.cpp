// The parse loop over a peer's read buffer: the handshake, then one framed message after another, each
// handed to its handler. Framing is a function over bytes so that tests and the fuzz target call it
// directly.
#include "engine/wire/clients.h"
#include "engine/swarm/peer.h"
#include "engine/storage/records.h"

#include <cstring>

namespace {

int parseHandshake(tr_torrent_s *torrent, Peer *peer, std::size_t *consumed)
{
    const int sniffed = peerSniffHandshake(peer);
    if (sniffed != 0) {
        return sniffed;
    }
    if (peer->pos < PEER_HANDSHAKE_SIZE) {
        return 0;
    }
    const std::uint8_t *bytes = peer->readBuffer.data();
    if (std::memcmp(bytes + 28, torrent->info.infoHash, 20) != 0) {
        peerLog(peer, "GET  handshake, wrong torrent hash");
        return TR_ERR_GENERIC;
    }
    if (std::memcmp(bytes + 48, torrent->peerIdRef, 20) == 0) {
        peerLog(peer, "GET  handshake, that is us");
        return TR_ERR_GENERIC;
    }
    std::memcpy(peer->peerId, bytes + 48, 20);
    for (int i = 0; i < torrent->peerCount; ++i) {
        const Peer *other = torrent->peers[i];
        if (other != peer && other->state > PEER_HANDSHAKE_SENT && std::memcmp(other->peerId, peer->peerId, 20) == 0) {
            peerLog(peer, "GET  handshake, duplicate");
            return TR_ERR_GENERIC;
        }
    }
    if (!peer->clientName) {
        peer->clientName = clientForId(peer->peerId);
    }
    if ((bytes[25] & 0x10) != 0) {
        peer->state = PEER_CONNECTED;
        peer->extendedState = 1;
        peerLog(peer, "GET  handshake, ok (%s) extended messaging supported", peer->clientName->c_str());
    } else if ((bytes[20] & 0x80) != 0) {
        peer->state = PEER_AZ_SEND;
        peer->usesAzureus = 1;
        peer->lastReceived = monotonicMs();
        peerLog(peer, "GET  handshake, ok (%s) will use azureus protocol", peer->clientName->c_str());
    } else {
        peer->state = PEER_CONNECTED;
        peerLog(peer, "GET  handshake, ok (%s)", peer->clientName->c_str());
    }
    *consumed = PEER_HANDSHAKE_SIZE;
    return 0;
}

} // namespace

int peerFrameRead(const std::uint8_t *bytes, std::size_t size, std::uint32_t maxMessage, std::uint32_t *length, int *id)
{
    if (size < 4) {
        return 1;
    }
    const std::uint32_t announced = peerReadU32(bytes);
    // Also refuses every length that is negative as a signed value.
    if (announced > maxMessage) {
        return TR_ERR_GENERIC;
    }
    if (announced == 0) {
        *length = 0;
        *id = MSG_KEEPALIVE;
        return 0;
    }
    if (size - 4 < announced) {
        return 1;
    }
    *length = announced - 1;
    *id = bytes[4];
    return 0;
}

int peerParse(tr_torrent_s *torrent, Peer *peer)
{
    if (peer->banned) {
        peer->pos = 0;
        return 0;
    }
    const std::uint32_t maxMessage = peerMaxMessage(torrent);
    std::size_t start = 0;
    int result = 0;
    while (result == 0 && peer->pos - start >= 4) {
        const std::uint8_t *bytes = peer->readBuffer.data() + start;
        const std::size_t size = peer->pos - start;
        if (peer->state == PEER_HANDSHAKE_SENT) {
            // The handshake checks look at the front of the buffer.
            if (start != 0) {
                break;
            }
            std::size_t consumed = 0;
            result = parseHandshake(torrent, peer, &consumed);
            if (result != 0 || consumed == 0) {
                break;
            }
            start += consumed;
            if (peer->state == PEER_CONNECTED) {
                result = peerConnected(torrent, peer);
            }
            continue;
        }
        if (peer->state == PEER_AZ_SEND) {
            break;
        }
        if (peer->state == PEER_AZ_WAIT) {
            // The Azureus handshake reader works on the front of the buffer too.
            if (start != 0) {
                break;
            }
            const std::size_t before = peer->pos;
            result = receiveAzureusHandshake(torrent, peer);
            if (result != 0 || peer->pos == before) {
                return result;
            }
            continue;
        }
        int id = 0;
        std::uint32_t payloadLength = 0;
        std::size_t headerLength = 0;
        if (peer->usesAzureus) {
            int header = 0;
            const int framed = azFrameRead(peer, bytes, size, maxMessage, &header, &id, &payloadLength);
            if (framed == 1) {
                break;
            }
            if (framed != 0) {
                result = framed;
                break;
            }
            headerLength = static_cast<std::size_t>(header);
        } else {
            const int framed = peerFrameRead(bytes, size, maxMessage, &payloadLength, &id);
            if (framed == 1) {
                break;
            }
            if (framed != 0) {
                peerLog(peer, "message too long (%u bytes)", peerReadU32(bytes));
                result = framed;
                break;
            }
            headerLength = id == MSG_KEEPALIVE ? 4 : 5;
        }
        // A fast peer pipelines more requests than we queue: leave the next one in the buffer (and
        // the rest in the socket) until a block has gone out, instead of dropping the peer.
        if (id == MSG_REQUEST && payloadLength == 12 && !peer->weChoke && peer->requestsFromPeer.full()) {
            peer->requestsHeld = 1;
            break;
        }
        start += headerLength + payloadLength;
        result = peerHandleMessage(torrent, peer, id, bytes + headerLength, payloadLength);
        if (peer->banned) {
            peer->pos = 0;
            return result;
        }
    }
    if (start > 0) {
        std::memmove(peer->readBuffer.data(), peer->readBuffer.data() + start, peer->pos - start);
        peer->pos -= start;
    }
    return result;
}
