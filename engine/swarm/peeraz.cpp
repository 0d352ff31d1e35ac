// Azureus messaging: every message framed with its name and a version byte, a bencoded handshake after
// the standard one, and Azureus peer exchange.
#include "engine/wire/bencode.h"
#include "engine/swarm/peer.h"
#include "engine/storage/records.h"

#include <cstring>
#include <string_view>

namespace {

struct AzMessage {
    const char *name;
    int id;
};

// The order is that of the "messages" list we send and of the support test.
constexpr AzMessage azMessages[] = {
    {"AZ_PEER_EXCHANGE", MSG_AZ_PEER_EXCHANGE},
    {"AZ_HANDSHAKE", MSG_AZ_HANDSHAKE},
    {"BT_HANDSHAKE", MSG_AZ_BT_HANDSHAKE},
    {"BT_KEEP_ALIVE", MSG_KEEPALIVE},
    {"BT_CHOKE", MSG_CHOKE},
    {"BT_UNCHOKE", MSG_UNCHOKE},
    {"BT_INTERESTED", MSG_INTERESTED},
    {"BT_UNINTERESTED", MSG_UNINTERESTED},
    {"BT_HAVE", MSG_HAVE},
    {"BT_BITFIELD", MSG_BITFIELD},
    {"BT_REQUEST", MSG_REQUEST},
    {"BT_PIECE", MSG_PIECE},
    {"BT_CANCEL", MSG_CANCEL},
};

const char *azName(int id)
{
    for (const AzMessage &message : azMessages) {
        if (message.id == id) {
            return message.name;
        }
    }
    return nullptr;
}

} // namespace

int azFrameRead(const Peer *peer, const std::uint8_t *bytes, std::size_t size, std::uint32_t maxMessage,
                int *headerLength, int *id, std::uint32_t *payloadLength)
{
    if (size < 8) {
        return 1;
    }
    const std::uint32_t length = peerReadU32(bytes);
    if (length > maxMessage) {
        peerLog(peer, "message too long (%u bytes)", length);
        return TR_ERR_GENERIC;
    }
    if (size - 4 < length) {
        return 1;
    }
    const std::uint64_t total = std::uint64_t{length} + 4;
    if (total <= 8) {
        peerLog(peer, "azureus peer message is too short to make sense");
        return TR_ERR_GENERIC;
    }
    const std::uint32_t nameLength = peerReadU32(bytes + 4);
    if (std::uint64_t{nameLength} + 9 > total) {
        peerLog(peer, "azureus peer message name is too long to make sense");
        return TR_ERR_GENERIC;
    }
    *headerLength = static_cast<int>(nameLength + 9);
    *payloadLength = static_cast<std::uint32_t>(total - (nameLength + 9));
    const std::uint8_t version = bytes[8 + nameLength];
    const std::string_view name(reinterpret_cast<const char *>(bytes + 8), nameLength);
    *id = MSG_AZ_UNKNOWN;
    if (version != 1) {
        peerLog(peer, "GET  unsupported azureus message version %hhu", version);
        return 0;
    }
    for (const AzMessage &message : azMessages) {
        if (name == message.name) {
            *id = message.id;
            return 0;
        }
    }
    peerLog(peer, "GET  unknown azureus message: \"%.*s\"", static_cast<int>(nameLength > 64 ? 64 : nameLength),
            name.data());
    return 0;
}

std::uint8_t *azFrameWrite(Peer *peer, int payloadLength, int id)
{
    const char *name = azName(id);
    TR_ASSERT(name != nullptr);
    const auto nameLength = static_cast<std::uint32_t>(std::strlen(name));
    const std::size_t start = peer->queue.size();
    const std::size_t header = nameLength + 9;
    peer->queue.resize(start + header + static_cast<std::size_t>(payloadLength));
    auto *p = reinterpret_cast<std::uint8_t *>(peer->queue.data()) + start;
    peerWriteU32(p, static_cast<std::uint32_t>(header - 4 + static_cast<std::size_t>(payloadLength)));
    peerWriteU32(p + 4, nameLength);
    std::memcpy(p + 8, name, nameLength);
    p[8 + nameLength] = 1;
    return p + header;
}

int sendAzureusHandshake(tr_torrent_s *torrent, Peer *peer)
{
    if (peer->announcedPort == 0 && peer->queue.empty()) {
        BencodeValue dict;
        bencodeInitDict(&dict);
        bool built = bencodeDictReserve(&dict, 5) == 0;
        if (built) {
            bencodeInitString(bencodeDictAdd(&dict, "client"), "rivo", 0);
            bencodeInitString(bencodeDictAdd(&dict, "identity"), torrent->azIdentityRef, 20);
            BencodeValue *list = bencodeDictAdd(&dict, "messages");
            bencodeInitList(list);
            built = bencodeListReserve(list, static_cast<int>(std::size(azMessages))) == 0;
            for (const AzMessage &message : azMessages) {
                if (!built || message.id == MSG_AZ_HANDSHAKE || message.id == MSG_AZ_BT_HANDSHAKE ||
                    (message.id == MSG_AZ_PEER_EXCHANGE && peer->isPrivate)) {
                    continue;
                }
                BencodeValue *entry = bencodeListAdd(list);
                bencodeInitDict(entry);
                built = bencodeDictReserve(entry, 2) == 0;
                if (built) {
                    bencodeInitString(bencodeDictAdd(entry, "id"), message.name, 0);
                    const std::uint8_t one = 1;
                    bencodeInitString(bencodeDictAdd(entry, "ver"), &one, 1);
                }
            }
            if (torrent->publicPort > 0) {
                bencodeInitInt(bencodeDictAdd(&dict, "tcp_port"), torrent->publicPort);
            }
            bencodeInitString(bencodeDictAdd(&dict, "version"), "1.0", 0);
        }
        const std::optional<std::string> encoded = built ? bencodeSave(dict) : std::nullopt;
        if (!encoded) {
            peerLog(peer, "connection closed");
            return TR_ERR_GENERIC;
        }
        std::memcpy(azFrameWrite(peer, static_cast<int>(encoded->size()), MSG_AZ_HANDSHAKE), encoded->data(),
                    encoded->size());
        // A port of -1 still marks the handshake as built.
        peer->announcedPort = torrent->publicPort != 0 ? torrent->publicPort : -1;
    }
    while (!peer->queue.empty()) {
        const int sent = peerSendQueued(peer);
        if (sent == TR_ERR_GENERIC) {
            return TR_ERR_GENERIC;
        }
        if (sent < 0) {
            return 0;
        }
    }
    peerLog(peer, "SEND azureus-handshake");
    peer->announcedPort = torrent->publicPort;
    peer->state = PEER_AZ_WAIT;
    return 0;
}

int receiveAzureusHandshake(tr_torrent_s *torrent, Peer *peer)
{
    int header = 0;
    int id = 0;
    std::uint32_t payloadLength = 0;
    const int framed = azFrameRead(peer, peer->readBuffer.data(), peer->pos, peerMaxMessage(torrent), &header, &id,
                                   &payloadLength);
    if (framed == 1) {
        return 0;
    }
    if (framed != 0 || id != MSG_AZ_HANDSHAKE) {
        return TR_ERR_GENERIC;
    }
    BencodeValue value;
    if (bencodeParse(peer->readBuffer.data() + header, payloadLength, &value) != 0) {
        peerLog(peer, "GET  azureus-handshake, invalid bencoding");
        return TR_ERR_GENERIC;
    }
    if (value.type != TYPE_DICT) {
        peerLog(peer, "GET  azureus-handshake, data not a dictionary");
        return TR_ERR_GENERIC;
    }
    const BencodeValue *port = bencodeDictFind(&value, "tcp_port");
    if (port != nullptr && port->type == TYPE_INT && port->number >= 1 && port->number <= 65535) {
        peer->port = htons(static_cast<std::uint16_t>(port->number));
    }
    const BencodeValue *messages = bencodeDictFind(&value, "messages");
    if (messages == nullptr || messages->type != TYPE_LIST) {
        peerLog(peer, "GET  azureus-handshake, missing 'messages'");
        return TR_ERR_GENERIC;
    }
    peerLog(peer, "GET  azureus-handshake, ok");
    auto supported = [&](const char *name) {
        for (const BencodeValue &element : messages->list) {
            const BencodeValue *entryId = bencodeDictFind(&element, "id");
            const BencodeValue *version = bencodeDictFind(&element, "ver");
            if (element.type == TYPE_DICT && entryId != nullptr && entryId->type == TYPE_STR && entryId->str == name &&
                version != nullptr && version->type == TYPE_STR && version->str.size() == 1 &&
                static_cast<signed char>(version->str[0]) >= 1) {
                return true;
            }
        }
        return false;
    };
    peer->pexMessageId = supported("AZ_PEER_EXCHANGE") ? 1 : 0;
    for (const AzMessage &message : azMessages) {
        if (message.id == MSG_AZ_PEER_EXCHANGE || message.id == MSG_AZ_HANDSHAKE || message.id == MSG_AZ_BT_HANDSHAKE) {
            continue;
        }
        if (!supported(message.name)) {
            peerLog(peer, "azureus message %s not supported by peer", message.name);
            return TR_ERR_GENERIC;
        }
    }
    const std::size_t consumed = static_cast<std::size_t>(header) + payloadLength;
    std::memmove(peer->readBuffer.data(), peer->readBuffer.data() + consumed, peer->pos - consumed);
    peer->pos -= consumed;
    peer->state = PEER_CONNECTED;
    return peerConnected(torrent, peer);
}

int sendAzureusPex(tr_torrent_s *torrent, Peer *peer)
{
    bool failed = false;
    const std::optional<std::string> message = buildPexMessage(torrent, peer, true, &failed);
    if (failed) {
        return TR_ERR_GENERIC;
    }
    if (message) {
        std::memcpy(azFrameWrite(peer, static_cast<int>(message->size()), MSG_AZ_PEER_EXCHANGE), message->data(),
                    message->size());
        peerLog(peer, "SEND azureus-pex");
    }
    return 0;
}

int receiveAzureusPex(tr_torrent_s *torrent, Peer *peer, const std::uint8_t *payload, std::uint32_t length)
{
    if (peer->isPrivate) {
        peerLog(peer, "GET  azureus-pex, ignoring p=%i c=(%i<=%i)", 1, 50, torrent->peerCount);
        return 0;
    }
    BencodeValue value;
    if (bencodeParse(payload, length, &value) != 0) {
        peerLog(peer, "GET  azureus-pex, invalid bencoding");
        return TR_ERR_GENERIC;
    }
    if (value.type != TYPE_DICT) {
        peerLog(peer, "GET  azureus-pex, data not a dictionary");
        return TR_ERR_GENERIC;
    }
    const BencodeValue *hash = bencodeDictFind(&value, "infohash");
    if (hash == nullptr || hash->type != TYPE_STR || hash->str.size() != 20 ||
        std::memcmp(hash->str.data(), torrent->info.infoHash, 20) != 0) {
        peerLog(peer, "GET  azureus-pex, bad infohash");
        return TR_ERR_GENERIC;
    }
    const BencodeValue *added = bencodeDictFind(&value, "added");
    if (added == nullptr || added->type != TYPE_LIST) {
        peerLog(peer, "GET  azureus-pex, no peers");
        return 0;
    }
    int used = 0;
    int taken = 0;
    for (const BencodeValue &entry : added->list) {
        if (taken >= PEER_MAX_PEX_ADDED) {
            break;
        }
        if (entry.type == TYPE_STR && entry.str.size() == 6) {
            ++taken;
            used += torrentAddCandidates(torrent, reinterpret_cast<const std::uint8_t *>(entry.str.data()), 1);
        }
    }
    peerLog(peer, "GET  azureus-pex, found %i peers, using %i", static_cast<int>(added->list.size()), used);
    return 0;
}
