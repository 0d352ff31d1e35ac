// Feeds arbitrary bytes to the readers of what arrives by datagram from the local network: an SSDP
// message (search answer or NOTIFY), a NAT-PMP answer and announcement, and (for the same bytes read
// as text) the kernel's routing table. What they accept must come from inside the input and keep to
// the protocol's sizes.
#include "engine/net/natpmp.h"
#include "engine/net/upnp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "natdatagram invariant broken: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    SsdpAnnouncement announcement;
    if (upnpParseSsdp(text.data(), size, &announcement)) {
        require(text.find(announcement.location) != std::string_view::npos, "location not from the input");
        require(text.find(announcement.usn) != std::string_view::npos, "USN not from the input");
    }
    for (const int opcode : {0, 2}) {
        NatpmpAnswer answer;
        const int result = natpmpParseAnswer(data, size, opcode, 9090, &answer);
        require(result == NATPMP_PARSE_DONE || result == NATPMP_PARSE_FAILED ||
                    result == NATPMP_PARSE_IGNORED,
                "parse result");
        if (result == NATPMP_PARSE_DONE) {
            require(size >= (opcode == 2 ? 16u : 8u), "answer accepted short");
            require(answer.epoch.has_value() && !answer.gatewayError, "done without its epoch");
            require(opcode == 0 || answer.privatePort == 9090, "answer for another port accepted");
        }
        require(!answer.gatewayError || result == NATPMP_PARSE_FAILED, "gateway error not failed");
    }
    const auto gateway = natpmpGatewayFromRoutes(text);
    require(!gateway || gateway->s_addr != 0, "gateway 0 accepted");
    return 0;
}
