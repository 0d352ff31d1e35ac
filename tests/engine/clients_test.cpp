// Client names from peer ids, one row per convention and rule.
#include "engine/wire/clients.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Case {
    std::string id; // padded to 20 bytes with 'x'
    const char *name;
};

std::string padded(std::string id)
{
    id.resize(20, 'x');
    return id;
}

TEST(ClientNames, ConventionsAsPrinted)
{
    const Case cases[] = {
        {"-AZ2504-", "Azureus 2.5.0.4"},
        {"-UT1610-", "\xC2\xB5Torrent 1.61"},
        {"-BC0059-", "BitComet 0.59"},
        {"-SZ2210-", "Shareaza 2.2.1.0"},
        {"-S~2210-", "Shareaza 2.2.1.0"},
        {"-BOWA0C-", "Bits on Wheels 1.0.6"},
        {"-BOWA0B-", "Bits on Wheels 1.0.5"},
        {"-BOWXYZ-", "Bits on Wheels (XYZ)"},
        {"-BR1234-", "BitRocket 1.2 (34)"},
        {"-XX1150-", "Xtorrent (1150)"},
        {"-TS1234-", "TorrentStorm 1.2.3.4"},
        {"-KT21R3-", "KTorrent 2.1 RC 3"},
        {"-KT21D0-", "KTorrent 2.1 Dev"},
        {"-KT2120-", "KTorrent 2.1.2"},
        {"-lt0B10-", "libTorrent 0.11.1.0"},
        {"-LT1234-", "libtorrent 1.2.3.4"},
        {"-TT123x-", "TuoTu 1.2.3"},
        {"-ES123x-", "Electric Sheep 1.2.3"},
        {"-CD0102-", "Enhanced CTorrent 1.2"},
        {"-CT1212-", "CTorrent 1.2.12"},
        {"-LP0112-", "Lphant 1.12"},
        {"-AX0112-", "BitPump 1.12"},
        {"-DE123x-", "Deluge 1.2.3"},
        {"-AG123x-", "Ares Galaxy 1.2.3"},
        {"-AR1234-", "Arctic Torrent"},
        {"-BG1234-", "BTG 1.2.3.4"},
        {"-BB1234-", "BitBuddy 1.234"},
        {"-qB123x-", "qBittorrent 1.2.3"},
        {"-BF7125-", "Bitflu (5/12/07)"},
        {"-FTabcd-", "FoxTorrent (abcd)"},
        {"T03B----", "BitTornado 0.3.11"},
        {"A310--0x", "ABC 3.1.0"},
        {"R34-----", "Tribler 3.4"},
        {"S587----", "Shad0w's Client 5.8.7"},
        {"M4-20-8-", "BitTorrent 4.20.8"},
        {"M4-4-0--", "BitTorrent 4.4.0"},
        {"Q1-2-3--", "Queen Bee 1.2.3"},
        {"Q1-23-4-", "Queen Bee 1.23.4"},
        {"OP7890xx", "Opera (7890)"},
        {"-ML2.7.2-", "MLDonkey 2.7.2"},
        {"AZ2500BTxx", "BitTyrant 2.5.0.0"},
        {"-FG0123-", "FlashGet 1.23"},
        {"Plus123x", "Plus! v2 1.23"},
        {"XBT054d-", "XBT Client 054 (debug)"},
        {"XBT054--", "XBT Client 054"},
        {"Mbrst1-2-3", "burst! 1.2.3"},
        {"btpd/123", "BT Protocol Daemon 123"},
        {"Q123--xx", "BTQueue 1.2.3"},
        {"LIMExxxx", "Limewire"},
        {"-G3xxxxx", "G3 Torrent"},
        {"10-------", "JVtorrent"},
        {"346-xxxx", "TorrentTopia"},
        {"eXxxxxxx", "eXeem"},
        {"-ZZ1000-", "unknown client (-ZZ1000-)"},
        {"-rivo0100-abc", "unknown client (-rivo010)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        const std::string id = padded(c.id);
        EXPECT_EQ(clientForId(reinterpret_cast<const std::uint8_t *>(id.data())), c.name);
    }
}

TEST(ClientNames, BinaryPrefixes)
{
    struct Binary {
        std::string id;
        const char *name;
    };
    const Binary cases[] = {
        {std::string("exbc\x00\x3bLORD", 10), "BitLord 0.59"},
        {std::string("exbc\x00\x3b", 6), "BitComet 0.59"},
        {std::string("BLZ\x02\x05", 5), "Blizzard Downloader 3.5"},
        {std::string(20, '\0'), "unknown client (0x0000000000000000)"},
        {std::string("\xff\x01-abcde", 8), "unknown client (0xff012d6162636465)"},
    };
    for (const Binary &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = padded(c.id);
        EXPECT_EQ(clientForId(reinterpret_cast<const std::uint8_t *>(id.data())), c.name);
    }
}

} // namespace
