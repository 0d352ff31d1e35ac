// The conventions, tried in this order, the first that gives a name winning: "-XXvvvv-" with a two-letter
// client code (Azureus style), a first letter followed by "----" or "--0" (Shadow style), "Mv-v-v-"
// (mainline, and the same with 'Q'), fixed prefixes, and the fallback. Version bytes are either printed
// as characters or read as digits, where 'A'..'Z' count 10..35 and nothing is validated.
#include "engine/wire/clients.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Maps '0'..'9' to 0..9 and 'A'..'Z' to 10..35 ('A' is 65, less 55 gives 10). Every other byte
// also has 48 subtracted, so '-' gives -3 and 'a' gives 49; callers print whatever comes out.
int digit(std::uint8_t x)
{
    return x >= 'A' && x <= 'Z' ? x - 55 : x - 48;
}

// The separate declaration carries the attribute that lets the compiler check each call's
// arguments against its pattern.
std::string format(const char *pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char *pattern, ...)
{
    // Text beyond 127 characters is cut by vsnprintf. The result is built from a NUL-terminated
    // buffer, so a zero byte printed with %c ends the name at that point.
    char text[128];
    va_list arguments;
    va_start(arguments, pattern);
    std::vsnprintf(text, sizeof text, pattern, arguments);
    va_end(arguments);
    return text;
}

// Does not check how many bytes id holds, so a prefix has to fit in the 20-byte peer id. The
// longest one used here takes 9.
bool startsWith(const std::uint8_t *id, const char *prefix)
{
    return std::memcmp(id, prefix, std::strlen(prefix)) == 0;
}

// The same comparison at an offset inside the id; the offset plus the text's length must stay
// within the 20 bytes.
bool bytesAre(const std::uint8_t *bytes, const char *text)
{
    return std::memcmp(bytes, text, std::strlen(text)) == 0;
}

// "-" code version "-"; an empty result lets the next convention try.
std::string azureusStyle(const std::uint8_t *b)
{
    // The caller has already seen '-' at positions 0 and 7, so the code sits in b[1] and b[2] and
    // the version in b[3] to b[6]. Codes compare case-sensitively, which keeps "lt" and "LT"
    // apart.
    const int b3 = b[3], b4 = b[4], b5 = b[5], b6 = b[6];
    const std::uint8_t *code = b + 1;
    if (bytesAre(code, "AZ")) {
        return format("Azureus %c.%c.%c.%c", b3, b4, b5, b6);
    }
    if (bytesAre(code, "UT")) {
        // Two positions form one decimal number: "-UT1600-" gives '1' and 10 * 6 + 0, printed as
        // 1.60.
        return format("\xC2\xB5"
                      "Torrent %c.%d",
                      b3, 10 * digit(b[4]) + digit(b[5]));
    }
    if (bytesAre(code, "BC")) {
        return format("BitComet %d.%c%c", 10 * digit(b[3]) + digit(b[4]), b5, b6);
    }
    if (bytesAre(code, "SZ") || bytesAre(code, "S~")) {
        return format("Shareaza %c.%c.%c.%c", b3, b4, b5, b6);
    }
    // This code has three letters and so takes b[3] as well; only b[4] to b[6] are left for the
    // version.
    if (bytesAre(code, "BOW")) {
        if (bytesAre(b + 4, "A0C")) {
            return "Bits on Wheels 1.0.6";
        }
        if (bytesAre(b + 4, "A0B")) {
            return "Bits on Wheels 1.0.5";
        }
        return format("Bits on Wheels (%c%c%c)", b4, b5, b6);
    }
    if (bytesAre(code, "BR")) {
        return format("BitRocket %c.%c (%d)", b3, b4, 10 * digit(b[5]) + digit(b[6]));
    }
    // All four positions make one number, so "0123" prints as 123 without its leading zero.
    if (bytesAre(code, "XX")) {
        return format("Xtorrent (%d)",
                      1000 * digit(b[3]) + 100 * digit(b[4]) + 10 * digit(b[5]) + digit(b[6]));
    }
    if (bytesAre(code, "TS")) {
        return format("TorrentStorm %c.%c.%c.%c", b3, b4, b5, b6);
    }
    if (bytesAre(code, "KT")) {
        // The third version byte selects the form: "33R4" prints "3.3 RC 4", "22D0" prints "2.2
        // Dev", and anything else prints as a third version character with b[6] left out.
        if (b[5] == 'R') {
            return format("KTorrent %c.%c RC %c", b3, b4, b6);
        }
        if (b[5] == 'D') {
            return format("KTorrent %c.%c Dev", b3, b4);
        }
        return format("KTorrent %c.%c.%c", b3, b4, b5);
    }
    if (bytesAre(code, "lt")) {
        return format("libTorrent %d.%d.%d.%d", digit(b[3]), digit(b[4]), digit(b[5]), digit(b[6]));
    }
    if (bytesAre(code, "LT")) {
        return format("libtorrent %d.%d.%d.%d", digit(b[3]), digit(b[4]), digit(b[5]), digit(b[6]));
    }
    if (bytesAre(code, "TT")) {
        return format("TuoTu %c.%c.%c", b3, b4, b5);
    }
    if (bytesAre(code, "ES")) {
        return format("Electric Sheep %c.%c.%c", b3, b4, b5);
    }
    if (bytesAre(code, "CD")) {
        return format("Enhanced CTorrent %d.%d", 10 * digit(b[3]) + digit(b[4]),
                      10 * digit(b[5]) + digit(b[6]));
    }
    if (bytesAre(code, "CT")) {
        return format("CTorrent %c.%c.%d", b3, b4, 10 * digit(b[5]) + digit(b[6]));
    }
    if (bytesAre(code, "LP")) {
        return format("Lphant %d.%c%c", 10 * digit(b[3]) + digit(b[4]), b5, b6);
    }
    if (bytesAre(code, "AX")) {
        return format("BitPump %d.%c%c", 10 * digit(b[3]) + digit(b[4]), b5, b6);
    }
    if (bytesAre(code, "DE")) {
        return format("Deluge %d.%d.%d", digit(b[3]), digit(b[4]), digit(b[5]));
    }
    if (bytesAre(code, "AG")) {
        return format("Ares Galaxy %d.%d.%d", digit(b[3]), digit(b[4]), digit(b[5]));
    }
    if (bytesAre(code, "AR")) {
        return "Arctic Torrent";
    }
    if (bytesAre(code, "BG")) {
        return format("BTG %c.%c.%c.%c", b3, b4, b5, b6);
    }
    if (bytesAre(code, "BB")) {
        return format("BitBuddy %c.%c%c%c", b3, b4, b5, b6);
    }
    // Reading through digit() lets one byte carry a part above 9: "-qB33A0-" prints 3.3.10.
    if (bytesAre(code, "qB")) {
        return format("qBittorrent %d.%d.%d", digit(b[3]), digit(b[4]), digit(b[5]));
    }
    if (bytesAre(code, "BF")) {
        // The fields are printed in reverse order of their place in the id: "8201" gives 1, then
        // 10 * 2 + 0, then 8 padded to two digits, so (1/20/08).
        return format("Bitflu (%d/%d/%02d)", digit(b[6]), 10 * digit(b[4]) + digit(b[5]), digit(b[3]));
    }
    if (bytesAre(code, "FT")) {
        return format("FoxTorrent (%c%c%c%c)", b3, b4, b5, b6);
    }
    // An unknown code is no error; the empty string sends clientForId on to the later conventions,
    // where prefixes such as "-ML" and "-FG" are tested.
    return {};
}

// The caller has matched the filler from b[4] on, so the first letter alone selects the program.
// Each following byte is one version part: "T03I----" gives 0, 3 and 18, printed as 0.3.18.
std::string shadowStyle(const std::uint8_t *b)
{
    switch (b[0]) {
    case 'T':
        return format("BitTornado %d.%d.%d", digit(b[1]), digit(b[2]), digit(b[3]));
    case 'A':
        return format("ABC %d.%d.%d", digit(b[1]), digit(b[2]), digit(b[3]));
    case 'R':
        return format("Tribler %c.%c", b[1], b[2]);
    case 'S':
        return format("Shad0w's Client %d.%d.%d", digit(b[1]), digit(b[2]), digit(b[3]));
    default:
        return {};
    }
}

// "Mv-v-v-" and "Mv-vv-v-", with the program's name for the first letter.
std::string mainlineStyle(const std::uint8_t *b, const char *name)
{
    // The caller has checked the dashes at b[2] and b[7]; the remaining dashes tell the two
    // layouts apart. "M4-3-6--" has them at 4 and 6 and gives 4.3.6, while "M4-20-8-" has one at 5
    // and gives 4.20.8.
    if (b[4] == '-' && b[6] == '-') {
        return format("%s %c.%c.%c", name, b[1], b[3], b[5]);
    }
    if (b[5] == '-') {
        return format("%s %c.%c%c.%c", name, b[1], b[3], b[4], b[6]);
    }
    return {};
}

// The tests run from top to bottom and the first match returns, so a new prefix that overlaps an
// existing one must be placed with that in mind.
std::string fixedPrefix(const std::uint8_t *b)
{
    if (startsWith(b, "exbc")) {
        // Here the version bytes are plain binary values, not characters: bytes 0 and 56 print as
        // 0.56. The four bytes after them decide between the two names.
        return format("%s %d.%02d", bytesAre(b + 6, "LORD") ? "BitLord" : "BitComet", b[4], b[5]);
    }
    if (startsWith(b, "OP")) {
        return format("Opera (%c%c%c%c)", b[2], b[3], b[4], b[5]);
    }
    if (startsWith(b, "-ML")) {
        return format("MLDonkey %c%c%c%c%c", b[3], b[4], b[5], b[6], b[7]);
    }
    if (startsWith(b, "AZ") && bytesAre(b + 6, "BT")) {
        return format("BitTyrant %c.%c.%c.%c", b[2], b[3], b[4], b[5]);
    }
    if (startsWith(b, "-FG")) {
        return format("FlashGet %d.%c%c", 10 * digit(b[3]) + digit(b[4]), b[5], b[6]);
    }
    if (startsWith(b, "Plus")) {
        return format("Plus! v2 %c.%c%c", b[4], b[5], b[6]);
    }
    if (startsWith(b, "XBT")) {
        return format("XBT Client %c%c%c%s", b[3], b[4], b[5], b[6] == 'd' ? " (debug)" : "");
    }
    // The version characters stand at every second position, so "Mbrst1-1-5" prints 1.1.5.
    if (startsWith(b, "Mbrst")) {
        return format("burst! %c.%c.%c", b[5], b[7], b[9]);
    }
    if (startsWith(b, "btpd")) {
        return format("BT Protocol Daemon %c%c%c", b[5], b[6], b[7]);
    }
    if (b[0] == 'Q' && bytesAre(b + 4, "--")) {
        return format("BTQueue %d.%d.%d", digit(b[1]), digit(b[2]), digit(b[3]));
    }
    if (startsWith(b, "BLZ")) {
        // Binary values again, with the major part stored one lower than it is printed: bytes 0
        // and 2 give 1.2.
        return format("Blizzard Downloader %d.%d", b[3] + 1, b[4]);
    }
    if (startsWith(b, "LIME")) {
        return "Limewire";
    }
    if (startsWith(b, "-G3")) {
        return "G3 Torrent";
    }
    if (startsWith(b, "10-------")) {
        return "JVtorrent";
    }
    if (startsWith(b, "346-")) {
        return "TorrentTopia";
    }
    if (startsWith(b, "eX")) {
        return "eXeem";
    }
    return {};
}

} // namespace

std::string clientForId(const std::uint8_t *b)
{
    // An empty name means that nothing has matched yet. Each step below runs only while it is
    // empty, so an id with the right dashes but an unknown code still reaches the later steps.
    std::string name;
    if (b[0] == '-' && b[7] == '-') {
        name = azureusStyle(b);
    }
    if (name.empty() && (bytesAre(b + 4, "----") || bytesAre(b + 4, "--0"))) {
        name = shadowStyle(b);
    }
    if (name.empty() && b[0] == 'M' && b[2] == '-' && b[7] == '-') {
        name = mainlineStyle(b, "BitTorrent");
    }
    if (name.empty() && b[0] == 'Q' && b[2] == '-' && b[7] == '-') {
        name = mainlineStyle(b, "Queen Bee");
    }
    if (name.empty()) {
        name = fixedPrefix(b);
    }
    if (!name.empty()) {
        return name;
    }
    // The bytes are unsigned, which keeps the argument of isprint in its valid range even for
    // values above 127.
    bool printable = true;
    for (int i = 0; i < 8; ++i) {
        printable = printable && std::isprint(b[i]) != 0;
    }
    if (printable) {
        return format("unknown client (%c%c%c%c%c%c%c%c)", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    }
    return format("unknown client (0x%02x%02x%02x%02x%02x%02x%02x%02x)", b[0], b[1], b[2], b[3], b[4], b[5],
                  b[6], b[7]);
}
