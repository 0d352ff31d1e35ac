// NAT-PMP port mapping: asks the default gateway over UDP port 5351 to forward the peer listening port
// (TCP) for an hour at a time, renews at half the granted lifetime, removes the mapping when the port
// changes or mapping is switched off, and listens on 224.0.0.1 for the gateway's announcements to notice
// when it restarts.
//
// Lives on the session's network thread under the shared lock, like everything that calls it; natpmpPulse never
// blocks. The state owns its request and its multicast socket. What a gateway sends is outside input: an
// answer is read into 16 bytes and parsed from bytes (natpmpParseAnswer), and announcements count only
// when they come from the gateway itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string_view>

// NAT-traversal status values, shared with UPnP and the combination of both.
inline constexpr int NAT_STATUS_MAPPING = 1;
inline constexpr int NAT_STATUS_MAPPED = 2;
inline constexpr int NAT_STATUS_NO_GATEWAY = 3;
inline constexpr int NAT_STATUS_ERROR = 4;
inline constexpr int NAT_STATUS_UNMAPPING = 5;
inline constexpr int NAT_STATUS_OFF = 6;

inline constexpr int NATPMP_STATE_IDLE = 1;
inline constexpr int NATPMP_STATE_ADD = 2;
inline constexpr int NATPMP_STATE_DEL = 3;
inline constexpr int NATPMP_STATE_MAPPED = 4;
inline constexpr int NATPMP_STATE_FAIL = 5;
inline constexpr int NATPMP_STATE_NOTFOUND = 6;
inline constexpr int NATPMP_STATE_ERR = 7;

inline constexpr std::uint16_t NATPMP_PORT = 5351;
inline constexpr std::uint32_t NATPMP_LIFETIME = 3600;      // seconds asked for
inline constexpr std::uint64_t NATPMP_FIRST_RETRY_MS = 250; // doubled after every send
inline constexpr std::uint64_t NATPMP_GIVE_UP_MS = 120000;  // a request lives this long
inline constexpr std::size_t NATPMP_ANSWER_MAX = 16;        // bytes read of one datagram

// Where the gateway is and where it is heard. The product uses the default route's gateway and port
// 5351 for both; tests point them at a scripted gateway on loopback.
struct NatpmpEndpoints {
    std::optional<in_addr> gateway; // none: no default route
    std::uint16_t gatewayPort = NATPMP_PORT;
    std::uint16_t announcePort = NATPMP_PORT; // the multicast socket's port (group 224.0.0.1)
};

// One mapping or removal in flight: a datagram socket connected to the gateway, resent with doubling
// waits until an answer comes or it gives up.
struct NatpmpRequest {
    bool adding = true;
    int socket = -1;
    std::uint64_t retryDelay = NATPMP_FIRST_RETRY_MS;
    std::uint64_t nextSend = 0;
    std::uint64_t giveUpAt = 0;
    int privatePort = 0;
    int publicPort = 0; // asked for, then granted
    bool noAnswer = false;
    bool gatewayError = false;

    NatpmpRequest() = default;
    NatpmpRequest(const NatpmpRequest &) = delete;
    NatpmpRequest &operator=(const NatpmpRequest &) = delete;
    ~NatpmpRequest(); // closes the socket
};

struct NatpmpState {
    int state = NATPMP_STATE_IDLE;
    bool running = false;
    bool mapped = false;
    NatpmpEndpoints endpoints;
    int port = 0;           // wanted private port; -1 after unset, 0 after the gateway refused it
    int mappedPort = -1;    // public port of the mapping held (pmp->mappedport), -1 when none
    int mappedPrivate = -1; // private port of that mapping
    std::uint64_t renewAt = 0;
    std::unique_ptr<NatpmpRequest> request;
    bool answered = false;            // lastAnswerTime/lastEpoch hold an earlier answer
    std::uint64_t lastAnswerTime = 0; // seconds
    std::uint32_t lastEpoch = 0;
    int multicastSocket = -1;

    NatpmpState();
    ~NatpmpState();
    NatpmpState(const NatpmpState &) = delete;
    NatpmpState &operator=(const NatpmpState &) = delete;
};

// Gateway from the default route (/proc/net/route), logging "nat-pmp device is %s" or "... unknown".
std::unique_ptr<NatpmpState> natpmpCreate();
std::unique_ptr<NatpmpState> natpmpCreateWith(const NatpmpEndpoints &endpoints);
// Stops, pulses once more so that a removal goes out, drops the request, frees.
void natpmpFree(std::unique_ptr<NatpmpState> &state);
void natpmpStart(NatpmpState *state);
void natpmpStop(NatpmpState *state);
void natpmpSetPort(NatpmpState *state, int port);
void natpmpUnsetPort(NatpmpState *state);
// One step; *publicPort is the mapped public port when a mapping has just been made, else -1.
void natpmpPulse(NatpmpState *state, int *publicPort);
int natpmpStatus(const NatpmpState *state);
// The state's word in the log texts ("idle", "add", ...).
const char *natpmpStateName(int state);

// ---- readers over bytes ---------------------------------------------------------------------------------
// The gateway of the first IPv4 default route with the gateway flag in the text of /proc/net/route.
std::optional<in_addr> natpmpGatewayFromRoutes(std::string_view table);
std::optional<in_addr> natpmpDefaultGateway(); // reads /proc/net/route

inline constexpr int NATPMP_PARSE_DONE = 0;
inline constexpr int NATPMP_PARSE_FAILED = 1;
inline constexpr int NATPMP_PARSE_IGNORED = 2;

struct NatpmpAnswer {
    std::optional<std::uint32_t> epoch; // the gateway's seconds since its start, when the header was sound
    bool gatewayError = false;          // result 2, 3 or 4: the gateway refuses
    int privatePort = 0;
    int publicPort = 0;
    std::uint32_t lifetime = 0;
};
// opcode 0 reads an announcement, 2 a TCP mapping answer for privatePort. Logs as it decides.
int natpmpParseAnswer(const std::uint8_t *data, std::size_t length, int opcode, int privatePort,
                      NatpmpAnswer *answer);
// 12 request bytes: map TCP privatePort to suggestedPublic for lifetime seconds.
void natpmpRequestBytes(int privatePort, int suggestedPublic, std::uint32_t lifetime,
                        std::uint8_t (&out)[12]);
