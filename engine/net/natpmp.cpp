// Design note. Each mapping or removal is one NatpmpRequest: a datagram socket connected to the gateway,
// resent at 0, 0.25, 0.75, 1.75 ... s until an answer or 120 s have passed. The gateway's "seconds since
// start of epoch" in every answer tells whether it restarted (and so lost our mapping): it must grow at
// least 7/8 as fast as our own clock.
//
// The mapping's private port (our listening port) and its public port (what the gateway granted) are
// kept apart: renewals and removals name the private port, and the granted public port is what the
// engine tells trackers.
#include "engine/net/natpmp.h"

#include "engine/net/net.h"
#include "engine/base/utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/socket.h>

namespace {

// The opcode of a request; a gateway's answer carries the same opcode with the top bit set, which
// natpmpParseAnswer masks off before it compares. The RESULT values below are what one pulse of a
// request reports to pulseAdd and pulseDel.
constexpr int OPCODE_ANNOUNCE = 0;
constexpr int OPCODE_MAP_TCP = 2;
constexpr int RESULT_DONE = 0;
constexpr int RESULT_FAILED = 1;
constexpr int RESULT_IN_PROGRESS = 2;

// The gateway's epoch is held against our own clock that never steps, so that setting the wall clock
// is never mistaken for a gateway restart.
std::uint64_t nowSeconds()
{
    // Whole seconds, because the gateway's epoch counts in seconds and resetDetected compares the
    // two directly.
    return monotonicMs() / 1000;
}

std::string dotted(const in_addr &address)
{
    char text[16];
    formatIPv4(&address, text, sizeof text);
    return text;
}

std::uint16_t read16(const std::uint8_t *p)
{
    // Multi-byte fields arrive in network byte order, so the first byte is the high one: 200, 213
    // reads as 200 * 256 + 213 = 51413. The caller must have checked that both bytes were
    // received.
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t read32(const std::uint8_t *p)
{
    // The high bytes are widened to unsigned before the shift, since a byte of 128 or more shifted
    // left by 24 would not fit a signed int.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

} // namespace

namespace {

// Makes the request due at once and gives it a full new lifetime. Used for a new request, and
// again by pulseRequest when an answer reveals a gateway restart, because the waits already used
// up were spent on the gateway's earlier run.
void restartTimers(NatpmpRequest *request)
{
    const std::uint64_t now = monotonicMs();
    request->retryDelay = NATPMP_FIRST_RETRY_MS;
    request->nextSend = now;
    request->giveUpAt = now + NATPMP_GIVE_UP_MS;
}

// RESULT_DONE when sent or worth trying again next pulse, RESULT_FAILED when the request is lost.
int sendRequest(NatpmpRequest *request)
{
    // The packet is built afresh for each send from the request's own ports, so a later
    // natpmpSetPort does not alter a request in flight. A removal is the same message with public
    // port 0 and lifetime 0.
    std::uint8_t packet[12];
    natpmpRequestBytes(request->privatePort, request->adding ? request->privatePort : 0,
                       request->adding ? NATPMP_LIFETIME : 0, packet);
    if (request->adding) {
        // A renewal asks again for the public port the gateway granted before.
        packet[6] = static_cast<std::uint8_t>(request->publicPort >> 8);
        packet[7] = static_cast<std::uint8_t>(request->publicPort);
    }
    // The socket is connected, so no address is given. MSG_DONTWAIT keeps the pulse from blocking.
    if (send(request->socket, packet, sizeof packet, MSG_NOSIGNAL | MSG_DONTWAIT) == sizeof packet) {
        // The wait is stored before it is doubled: the first send schedules the next 250 ms later
        // and leaves 500 ms for the one after. Sends fall at 0, 0.25, 0.75, 1.75, 3.75 s and so on
        // to 63.75 s; the next, at 127.75 s, would come after the 120 s limit.
        request->nextSend = monotonicMs() + request->retryDelay;
        request->retryDelay *= 2;
        return RESULT_DONE;
    }
    // These errors may pass, for instance while the network is coming up. nextSend and retryDelay
    // stay as they are, so the next pulse tries again at once, until giveUpAt ends the request.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EHOSTUNREACH) {
        return RESULT_DONE;
    }
    logMessage(TR_LOG_ERROR, "failed to send nat-pmp request (%s)", std::strerror(errno));
    return RESULT_FAILED;
}

// Opens the socket and sends the first packet right away. Callers must have a gateway in the
// endpoints, because the optional is read without a test. Null means that the socket could not be
// opened or the first send failed for good; the request's destructor then closes the socket.
std::unique_ptr<NatpmpRequest> requestNew(const NatpmpState *state, bool adding, int privatePort,
                                          int publicPort)
{
    auto request = std::make_unique<NatpmpRequest>();
    const in_addr gateway = *state->endpoints.gateway;
    request->socket = socketConnect(&gateway, htons(state->endpoints.gatewayPort), SOCK_DGRAM, true);
    if (request->socket < 0) {
        return nullptr;
    }
    request->adding = adding;
    request->privatePort = privatePort;
    request->publicPort = publicPort;
    restartTimers(request.get());
    if (sendRequest(request.get()) != RESULT_DONE) {
        return nullptr;
    }
    return request;
}

// The gateway restarted when its epoch grew by less than 7/8 of the time we saw pass. Always remembers
// this answer for the next test.
bool resetDetected(NatpmpState *state, std::uint32_t epoch)
{
    // Example: the last answer had epoch 1000 and 80 s have passed here, so an epoch below 1000 +
    // 80 * 7 / 8 = 1070 counts as a restart, while 1075 is only a slow clock. The first answer has
    // nothing to be compared with and never counts as one.
    const std::uint64_t now = nowSeconds();
    bool reset = false;
    if (state->answered) {
        const std::int64_t elapsed =
            static_cast<std::int64_t>(now) - static_cast<std::int64_t>(state->lastAnswerTime);
        // Both sides are signed 64-bit, so the sum cannot wrap near the top of the 32-bit epoch.
        // Multiplying before dividing keeps the precision: 10 s gives 70 / 8 = 8, where 7 / 8
        // alone would be 0.
        reset =
            static_cast<std::int64_t>(epoch) < static_cast<std::int64_t>(state->lastEpoch) + elapsed * 7 / 8;
    }
    state->answered = true;
    state->lastAnswerTime = now;
    state->lastEpoch = epoch;
    if (reset) {
        // Zero is always in the past, so a mapping in state MAPPED is renewed on the next pulse
        // instead of waiting for half its lifetime.
        state->renewAt = 0;
        logMessage(TR_LOG_INFO, "detected nat-pmp device reset");
    }
    return reset;
}

// One step of a request in flight: check the time limit, resend if due, then read at most one
// datagram. The flags noAnswer and gatewayError tell the caller why it failed, and so which state
// follows.
int pulseRequest(NatpmpState *state, NatpmpRequest *request)
{
    const std::uint64_t now = monotonicMs();
    if (now >= request->giveUpAt) {
        logMessage(TR_LOG_DEBUG, "nat-pmp request timed out");
        // Silence for the whole lifetime is taken as no NAT-PMP gateway there, so the callers move
        // to NOTFOUND rather than FAIL.
        request->noAnswer = true;
        return RESULT_FAILED;
    }
    if (now >= request->nextSend && sendRequest(request) != RESULT_DONE) {
        return RESULT_FAILED;
    }
    std::uint8_t buffer[NATPMP_ANSWER_MAX];
    const ssize_t received = recv(request->socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (received < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return RESULT_IN_PROGRESS;
        }
        // On a connected datagram socket these errors report an ICMP port-unreachable reply to an
        // earlier send: the host exists but nothing listens on that port. There is no point in
        // waiting out the 120 s.
        if (errno == ECONNRESET || errno == ECONNREFUSED) {
            logMessage(TR_LOG_DEBUG, "nat-pmp not supported by device");
            request->noAnswer = true;
            return RESULT_FAILED;
        }
        logMessage(TR_LOG_INFO, "error reading nat-pmp response (%s)", std::strerror(errno));
        return RESULT_FAILED;
    }
    logMessage(TR_LOG_DEBUG, "nat-pmp read %i byte response", static_cast<int>(received));
    NatpmpAnswer answer;
    const int parsed = natpmpParseAnswer(buffer, static_cast<std::size_t>(received), OPCODE_MAP_TCP,
                                         request->privatePort, &answer);
    // Copied before the restart test and the result checks, so that pulseAdd and pulseDel can tell
    // a refusal by the gateway from other failures.
    request->gatewayError = answer.gatewayError;
    // Only an answer whose header could be read says anything about the gateway's clock.
    if (answer.epoch && resetDetected(state, *answer.epoch)) {
        restartTimers(request);
        return RESULT_IN_PROGRESS;
    }
    if (parsed == NATPMP_PARSE_DONE && request->adding && answer.publicPort == 0) {
        // A mapping to public port 0 maps nothing, and its removal could not name it.
        logMessage(TR_LOG_ERROR, "nat-pmp mapping answer without a public port");
        return RESULT_FAILED;
    }
    if (parsed == NATPMP_PARSE_DONE && request->adding) {
        if (answer.publicPort != request->privatePort) {
            logMessage(TR_LOG_DEBUG, "nat-pmp received %i for public port instead of %i", answer.publicPort,
                       request->privatePort);
        }
        // The gateway may grant another port than the one suggested. Storing it here lets pulseAdd
        // publish it, and a resend of this request would name it too.
        request->publicPort = answer.publicPort;
        logMessage(TR_LOG_DEBUG, "nat-pmp set renew to half of %u", answer.lifetime);
        // Half the granted lifetime in milliseconds: 3600 s gives 1800 * 1000 = 1800000 ms from
        // now. The cast to 64 bits comes before the multiplication, which could overflow 32 bits
        // for a long lifetime.
        state->renewAt = monotonicMs() + static_cast<std::uint64_t>(answer.lifetime) / 2 * 1000;
    }
    // An ignored packet, such as an answer for another private port, leaves the request running,
    // so the real answer can still arrive on a later pulse.
    return parsed == NATPMP_PARSE_DONE     ? RESULT_DONE
           : parsed == NATPMP_PARSE_FAILED ? RESULT_FAILED
                                           : RESULT_IN_PROGRESS;
}

// Reads at most one multicast datagram per pulse. An announcement makes no mapping itself; it
// feeds the restart test, which may bring the renewal forward, and it wakes a state machine that
// had given up on finding a gateway.
void readAnnouncement(NatpmpState *state)
{
    std::uint8_t buffer[NATPMP_ANSWER_MAX];
    sockaddr_in sender{};
    const int received = socketReceive(state->multicastSocket, buffer, sizeof buffer, &sender);
    if (received == NET_WOULD_BLOCK) {
        return;
    }
    if (received & NET_CLOSED) {
        logMessage(TR_LOG_ERROR, "error reading nat-pmp multicast message");
        // The descriptor is set to -1 so that later pulses skip the read and the destructor does
        // not close it twice. natpmpStart opens a new socket only after a natpmpStop, as it
        // returns early while running.
        socketClose(state->multicastSocket);
        state->multicastSocket = -1;
        return;
    }
    const std::string from = dotted(sender.sin_addr);
    logMessage(TR_LOG_DEBUG, "nat-pmp read %i byte multicast packet from %s", received, from.c_str());
    // Any host on the network can send to the group, and a foreign epoch would look like a restart
    // or spoil the next comparison. With no known gateway, nothing is accepted.
    if (!state->endpoints.gateway || sender.sin_addr.s_addr != state->endpoints.gateway->s_addr) {
        logMessage(TR_LOG_DEBUG, "nat-pmp ignoring multicast packet from unknown host %s", from.c_str());
        return;
    }
    NatpmpAnswer answer;
    if (natpmpParseAnswer(buffer, static_cast<std::size_t>(received), OPCODE_ANNOUNCE, 0, &answer) !=
        NATPMP_PARSE_DONE) {
        return;
    }
    // The epoch is present here, because the parser sets it before it can return
    // NATPMP_PARSE_DONE.
    resetDetected(state, *answer.epoch);
    if (state->state == NATPMP_STATE_NOTFOUND) {
        logMessage(TR_LOG_DEBUG, "nat-pmp state notfound -> idle");
        // From IDLE the next pulse goes on to ADD if a port is wanted. NOTFOUND has no step of its
        // own in natpmpPulse, so this announcement is what gets it moving again.
        state->state = NATPMP_STATE_IDLE;
    }
}

// Shared by natpmpStop and natpmpUnsetPort. It only changes the state; the removal itself is sent
// by pulseDel on the next pulse, which natpmpPulse allows even after a stop.
void releaseMapping(NatpmpState *state)
{
    if (state->state == NATPMP_STATE_MAPPED) {
        state->state = NATPMP_STATE_DEL;
        logMessage(TR_LOG_DEBUG, "nat-pmp state mapped -> del");
    } else if (state->state == NATPMP_STATE_ADD) {
        if (state->request != nullptr) {
            // The gateway may have mapped it already; the removal makes sure.
            state->mappedPort = state->request->publicPort;
            state->mappedPrivate = state->request->privatePort;
            state->request.reset();
            state->state = NATPMP_STATE_DEL;
            logMessage(TR_LOG_DEBUG, "nat-pmp state add -> del");
        } else {
            state->state = NATPMP_STATE_IDLE;
            logMessage(TR_LOG_DEBUG, "nat-pmp state add -> idle");
        }
    }
}

// Runs a first mapping as well as a renewal. The first call creates the request and later calls
// pulse it until it ends; then the state changes and the request is dropped. *publicPort is
// written only on success.
void pulseAdd(NatpmpState *state, int *publicPort)
{
    if (state->request == nullptr) {
        if (state->port < 1) {
            logMessage(TR_LOG_DEBUG, "nat-pmp state add -> idle, no port");
            state->state = NATPMP_STATE_IDLE;
            return;
        }
        if (!state->endpoints.gateway) {
            logMessage(TR_LOG_DEBUG, "nat-pmp state add -> fail, no default route");
            state->state = NATPMP_STATE_FAIL;
            return;
        }
        // A renewal of the mapping held asks for the same public port again.
        const int suggested =
            state->mapped && state->mappedPrivate == state->port ? state->mappedPort : state->port;
        // The suggested port is the public one, which can differ from the private one: with 51413
        // mapped to public 40000, a renewal asks for 40000, so the port told to trackers stays
        // valid.
        state->request = requestNew(state, true, state->port, suggested);
        if (state->request == nullptr) {
            logMessage(TR_LOG_DEBUG, "nat-pmp state add -> fail on req init");
            state->state = NATPMP_STATE_FAIL;
            return;
        }
    }
    const int result = pulseRequest(state, state->request.get());
    if (result == RESULT_IN_PROGRESS) {
        return;
    }
    NatpmpRequest *request = state->request.get();
    if (result == RESULT_DONE) {
        state->mappedPort = request->publicPort;
        // The private port comes from the request, not from state->port, which may have changed
        // meanwhile. If it has, the next pulse in MAPPED sees the difference and removes this
        // mapping before adding the new one.
        state->mappedPrivate = request->privatePort;
        state->state = NATPMP_STATE_MAPPED;
        state->mapped = true;
        logMessage(TR_LOG_DEBUG, "nat-pmp state add -> mapped with port %i", state->mappedPort);
        logMessage(TR_LOG_INFO, "nat-pmp mapped port %i", state->mappedPort);
        *publicPort = state->mappedPort;
    } else if (request->noAnswer) {
        logMessage(TR_LOG_DEBUG, "nat-pmp state add -> nobodyhome on pulse");
        state->state = NATPMP_STATE_NOTFOUND;
    } else if (request->gatewayError) {
        logMessage(TR_LOG_DEBUG, "nat-pmp state add -> err on pulse");
        state->state = NATPMP_STATE_ERR;
        // Clearing the port keeps the ERR state from asking a refusing gateway again on every
        // pulse. If another port was set while the request ran, it is kept and tried next.
        if (request->privatePort == state->port) {
            state->port = 0;
        }
    } else {
        logMessage(TR_LOG_DEBUG, "nat-pmp state add -> fail on pulse");
        state->state = NATPMP_STATE_FAIL;
    }
    state->request.reset();
}

// Works like pulseAdd, but for a removal: the first call sends it, later calls wait for the
// answer. It also runs while the state is not running, so a stop can still take the mapping down.
void pulseDel(NatpmpState *state)
{
    if (state->request == nullptr) {
        // Holds because pulseRequest rejects a grant of public port 0 and releaseMapping copies
        // the port of a request made with a positive one.
        TR_ASSERT_TEXT(state->mappedPort > 0, "0 < pmp->mappedport");
        state->request =
            requestNew(state, false, state->mappedPrivate > 0 ? state->mappedPrivate : state->mappedPort, 0);
        if (state->request == nullptr) {
            logMessage(TR_LOG_DEBUG, "nat-pmp state del -> fail on req init");
            state->state = NATPMP_STATE_FAIL;
            return;
        }
    }
    const int result = pulseRequest(state, state->request.get());
    if (result == RESULT_IN_PROGRESS) {
        return;
    }
    const NatpmpRequest *request = state->request.get();
    if (result == RESULT_DONE) {
        logMessage(TR_LOG_DEBUG, "nat-pmp state del -> idle with port %i", state->mappedPort);
        logMessage(TR_LOG_INFO, "nat-pmp unmapped port %i", state->mappedPort);
        state->mapped = false;
        state->mappedPort = -1;
        state->mappedPrivate = -1;
        // IDLE rather than a final state: after a port change, the next pulses go from here to ADD
        // with the new port.
        state->state = NATPMP_STATE_IDLE;
    } else if (request->noAnswer) {
        state->mapped = false;
        logMessage(TR_LOG_DEBUG, "nat-pmp state del -> nobodyhome on pulse");
        state->state = NATPMP_STATE_NOTFOUND;
    } else if (request->gatewayError) {
        state->mapped = false;
        logMessage(TR_LOG_DEBUG, "nat-pmp state del -> err on pulse");
        // The gateway refused the removal, so the mapping is forgotten instead of being asked for
        // again. A port that is still wanted is then added from ERR, as from IDLE.
        state->state = NATPMP_STATE_ERR;
        state->mappedPort = -1;
        state->mappedPrivate = -1;
    } else {
        logMessage(TR_LOG_DEBUG, "nat-pmp state del -> fail on pulse");
        state->state = NATPMP_STATE_FAIL;
    }
    state->request.reset();
}

} // namespace

// Also runs for a request that requestNew gives up half-made, where the socket may still be -1.
NatpmpRequest::~NatpmpRequest()
{
    if (socket >= 0) {
        socketClose(socket);
    }
}

NatpmpState::NatpmpState() = default;
NatpmpState::~NatpmpState()
{
    if (multicastSocket >= 0) {
        socketClose(multicastSocket);
    }
}

const char *natpmpStateName(int state)
{
    static const char *const names[] = {"idle", "add", "del", "mapped", "fail", "notfound", "err"};
    // State values start at 1 and the table at 0, so NATPMP_STATE_MAPPED, 4, gives names[3],
    // "mapped". The order of the words must follow the constants, and a new state needs its word
    // here and a new upper bound.
    return state >= NATPMP_STATE_IDLE && state <= NATPMP_STATE_ERR ? names[state - 1] : "?";
}

// The gateway is looked up once, here, and kept in the endpoints for the life of the state.
std::unique_ptr<NatpmpState> natpmpCreate()
{
    NatpmpEndpoints endpoints;
    endpoints.gateway = natpmpDefaultGateway();
    if (endpoints.gateway) {
        logMessage(TR_LOG_DEBUG, "nat-pmp device is %s", dotted(*endpoints.gateway).c_str());
    } else {
        logMessage(TR_LOG_DEBUG, "nat-pmp device is unknown");
    }
    return natpmpCreateWith(endpoints);
}

std::unique_ptr<NatpmpState> natpmpCreateWith(const NatpmpEndpoints &endpoints)
{
    auto state = std::make_unique<NatpmpState>();
    state->endpoints = endpoints;
    return state;
}

void natpmpFree(std::unique_ptr<NatpmpState> &state)
{
    if (state == nullptr) {
        return;
    }
    // Stopping turns a held mapping into state DEL, and the single pulse then sends the removal.
    // Nobody waits for the answer: the request dies with the state, and a lost packet is not
    // resent. The order matters, as a pulse before the stop would not remove anything. The
    // caller's pointer is null afterwards.
    natpmpStop(state.get());
    int ignored = -1;
    natpmpPulse(state.get(), &ignored);
    state.reset();
}

// Opens the announcement socket and lets natpmpPulse act; nothing is mapped here. If the socket
// cannot be opened, mapping still works, but a restart is then noticed only from answers to our
// own requests.
void natpmpStart(NatpmpState *state)
{
    if (state->running) {
        return;
    }
    logMessage(TR_LOG_INFO, "starting nat-pmp");
    state->running = true;
    if (state->multicastSocket < 0) {
        in_addr group{};
        inet_pton(AF_INET, "224.0.0.1", &group);
        state->multicastSocket = socketJoinMulticast(state->endpoints.announcePort, &group);
        if (state->multicastSocket >= 0) {
            logMessage(TR_LOG_DEBUG, "nat-pmp create multicast socket %i", state->multicastSocket);
        }
    }
}

void natpmpStop(NatpmpState *state)
{
    if (!state->running) {
        return;
    }
    logMessage(TR_LOG_INFO, "stopping nat-pmp");
    // With running off, natpmpPulse does work only in state DEL, so the removal set up by
    // releaseMapping finishes and nothing new begins.
    state->running = false;
    if (state->multicastSocket >= 0) {
        socketClose(state->multicastSocket);
        state->multicastSocket = -1;
    }
    releaseMapping(state);
}

void natpmpSetPort(NatpmpState *state, int port)
{
    logMessage(TR_LOG_INFO, "nat-pmp set port %i", port);
    // Only records the wish. The following pulses compare it with mappedPrivate and, when they
    // differ, go through DEL, IDLE and ADD.
    state->port = port;
}

void natpmpUnsetPort(NatpmpState *state)
{
    logMessage(TR_LOG_INFO, "nat-pmp unset port");
    // Set before the release, so that once the removal is done and the state is IDLE, the port is
    // not positive and no new mapping starts.
    state->port = -1;
    releaseMapping(state);
}

// Advances the state machine by at most one transition, so a new mapping takes several pulses: one
// from IDLE to ADD, then at least one that sends and reads the answer.
void natpmpPulse(NatpmpState *state, int *publicPort)
{
    *publicPort = -1;
    if (state->multicastSocket >= 0) {
        // Read before the state is handled, so a restart or a wake-up from NOTFOUND already counts
        // in this same pulse.
        readAnnouncement(state);
    }
    if (!state->running && state->state != NATPMP_STATE_DEL) {
        return;
    }
    switch (state->state) {
    case NATPMP_STATE_IDLE:
    case NATPMP_STATE_ERR:
        if (state->port > 0) {
            logMessage(TR_LOG_DEBUG, "nat-pmp state %s -> add with port %i", natpmpStateName(state->state),
                       state->port);
            state->state = NATPMP_STATE_ADD;
        }
        break;
    case NATPMP_STATE_ADD:
        pulseAdd(state, publicPort);
        break;
    case NATPMP_STATE_DEL:
        pulseDel(state);
        break;
    case NATPMP_STATE_MAPPED:
        // The private ports are compared, because the granted public port may differ from ours for
        // the whole life of the mapping.
        if (state->port == state->mappedPrivate) {
            if (monotonicMs() >= state->renewAt) {
                logMessage(TR_LOG_DEBUG, "nat-pmp state mapped -> add for renewal");
                // mapped stays true during the renewal, which makes pulseAdd suggest the port
                // already held and lets natpmpStatus go on reporting MAPPED.
                state->state = NATPMP_STATE_ADD;
            }
        } else {
            logMessage(TR_LOG_DEBUG, "nat-pmp state mapped -> del, port from %i to %i", state->mappedPrivate,
                       state->port);
            state->state = NATPMP_STATE_DEL;
        }
        break;
    default:
        break;
    }
}

// The order of the tests decides: a stopped state reports only UNMAPPING or OFF, and a held
// mapping comes before the state, so a renewal in ADD does not show up as MAPPING.
int natpmpStatus(const NatpmpState *state)
{
    if (!state->running) {
        return state->state == NATPMP_STATE_DEL ? NAT_STATUS_UNMAPPING : NAT_STATUS_OFF;
    }
    if (state->mapped) {
        return NAT_STATUS_MAPPED;
    }
    switch (state->state) {
    case NATPMP_STATE_FAIL:
    case NATPMP_STATE_ERR:
        return NAT_STATUS_ERROR;
    case NATPMP_STATE_NOTFOUND:
        return NAT_STATUS_NO_GATEWAY;
    default:
        return NAT_STATUS_MAPPING;
    }
}

// Reads text only, line by line, without touching the system. The first line holds the column
// titles and is skipped; lines that do not give all four fields are passed over.
std::optional<in_addr> natpmpGatewayFromRoutes(std::string_view table)
{
    constexpr unsigned ROUTE_GATEWAY_FLAG = 0x2; // RTF_GATEWAY
    bool header = true;
    while (!table.empty()) {
        const std::size_t lineEnd = table.find('\n');
        // On a last line without a newline, lineEnd is npos: substr then takes the rest, and the
        // table is set empty to end the loop, since npos + 1 would wrap to 0 and repeat the line.
        const std::string_view line = table.substr(0, lineEnd);
        table = lineEnd == std::string_view::npos ? std::string_view() : table.substr(lineEnd + 1);
        if (header) {
            header = false;
            continue;
        }
        // Iface Destination Gateway Flags ...: the addresses are the in-memory bytes printed as hex.
        char interface[32];
        unsigned destination = 0;
        unsigned gateway = 0;
        unsigned flags = 0;
        // sscanf needs a terminated string, which a view does not promise. The copy is cut at 256
        // characters, ample for the four leading fields, and %31s leaves room for the NUL in
        // interface.
        const std::string copy(line.substr(0, 256));
        if (std::sscanf(copy.c_str(), "%31s %x %x %x", interface, &destination, &gateway, &flags) != 4) {
            continue;
        }
        if (destination == 0 && (flags & ROUTE_GATEWAY_FLAG) != 0) {
            if (gateway == 0) {
                return std::nullopt;
            }
            in_addr address{};
            address.s_addr = gateway;
            return address;
        }
    }
    return std::nullopt;
}

std::optional<in_addr> natpmpDefaultGateway()
{
    std::ifstream in("/proc/net/route");
    if (!in) {
        logMessage(TR_LOG_ERROR, "failed to get default route (/proc/net/route)");
        return std::nullopt;
    }
    std::string table;
    char buffer[4096];
    // A routing table of thousands of routes is possible; the default route is normally first, and
    // 1 MiB of lines is more than any table this lookup needs to read.
    while (table.size() < (1u << 20) && in.read(buffer, sizeof buffer).gcount() > 0) {
        table.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return natpmpGatewayFromRoutes(table);
}

// Layout: version 0, opcode, two reserved zero bytes, private port, public port, lifetime, all
// high byte first. Port 51413 becomes 200, 213 and a lifetime of 3600 becomes 0, 0, 14, 16. The
// array reference makes the compiler insist on exactly 12 bytes.
void natpmpRequestBytes(int privatePort, int suggestedPublic, std::uint32_t lifetime, std::uint8_t (&out)[12])
{
    out[0] = 0;
    out[1] = OPCODE_MAP_TCP;
    out[2] = 0;
    out[3] = 0;
    out[4] = static_cast<std::uint8_t>(privatePort >> 8);
    out[5] = static_cast<std::uint8_t>(privatePort);
    out[6] = static_cast<std::uint8_t>(suggestedPublic >> 8);
    out[7] = static_cast<std::uint8_t>(suggestedPublic);
    out[8] = static_cast<std::uint8_t>(lifetime >> 24);
    out[9] = static_cast<std::uint8_t>(lifetime >> 16);
    out[10] = static_cast<std::uint8_t>(lifetime >> 8);
    out[11] = static_cast<std::uint8_t>(lifetime);
}

int natpmpParseAnswer(const std::uint8_t *data, std::size_t length, int opcode, int privatePort,
                      NatpmpAnswer *answer)
{
    *answer = NatpmpAnswer();
    // Eight bytes are the common header: version, opcode, result and epoch. An announcement needs
    // no more, and every read up to the epoch relies on this check.
    if (length < 8) {
        logMessage(TR_LOG_ERROR, "read truncated %i byte nat-pmp response packet", static_cast<int>(length));
        return NATPMP_PARSE_FAILED;
    }
    if (data[0] != 0) {
        logMessage(TR_LOG_ERROR, "unknown nat-pmp version %hhu", data[0]);
        return NATPMP_PARSE_FAILED;
    }
    // Requests and answers share their format, and only the top bit of the opcode marks an answer.
    // A request seen here, perhaps from another host's client, is no reason to fail.
    if ((data[1] & 0x80) == 0) {
        logMessage(TR_LOG_DEBUG, "nat-pmp ignoring request packet");
        return NATPMP_PARSE_IGNORED;
    }
    if ((data[1] & 0x7F) != opcode) {
        logMessage(TR_LOG_ERROR, "unknown nat-pmp opcode %hhu", static_cast<std::uint8_t>(data[1] & 0x7F));
        return NATPMP_PARSE_FAILED;
    }
    // Set before the result is looked at, so that even a refusal updates the restart test. The
    // checks above leave it empty, which tells pulseRequest not to judge the gateway's clock.
    answer->epoch = read32(data + 4);
    const std::uint16_t result = read16(data + 2);
    switch (result) {
    case 0:
        break;
    case 2:
        logMessage(TR_LOG_ERROR, "nat-pmp mapping failed: refused/unauthorized/disabled");
        answer->gatewayError = true;
        return NATPMP_PARSE_FAILED;
    case 3:
        logMessage(TR_LOG_ERROR, "nat-pmp mapping failed: network down");
        answer->gatewayError = true;
        return NATPMP_PARSE_FAILED;
    case 4:
        logMessage(TR_LOG_ERROR, "nat-pmp mapping refused: insufficient resources");
        answer->gatewayError = true;
        return NATPMP_PARSE_FAILED;
    default:
        logMessage(TR_LOG_ERROR, "nat-pmp mapping refused: unknown result code: %hu", result);
        // gatewayError stays false for a code not listed above, so pulseAdd ends in FAIL and
        // leaves the wanted port alone, unlike a known refusal.
        return NATPMP_PARSE_FAILED;
    }
    if (opcode == OPCODE_ANNOUNCE) {
        return NATPMP_PARSE_DONE;
    }
    // A mapping answer adds the private port at 8, the public port at 10 and the lifetime at 12 to
    // 15, hence 16 bytes, which is also all that NATPMP_ANSWER_MAX lets the caller read.
    if (length < 16) {
        logMessage(TR_LOG_ERROR, "read truncated %i byte nat-pmp response packet", static_cast<int>(length));
        return NATPMP_PARSE_FAILED;
    }
    answer->privatePort = read16(data + 8);
    answer->publicPort = read16(data + 10);
    answer->lifetime = read32(data + 12);
    // Ignored rather than failed, because it may be a late answer to something asked earlier. The
    // fields are already filled in by then, so callers must go by the return value before using
    // them.
    if (answer->privatePort != privatePort) {
        logMessage(TR_LOG_DEBUG, "nat-pmp ignoring message for port %i, expected port %i",
                   answer->privatePort, privatePort);
        return NATPMP_PARSE_IGNORED;
    }
    return NATPMP_PARSE_DONE;
}
