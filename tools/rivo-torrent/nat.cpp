// rivo-torrent nat [--port N] [--seconds S]: is my router forwarding my port? Binds the listening port,
// switches NAT traversal (NAT-PMP and UPnP) on exactly as the engine does, and prints
// "nat: STATUS PUBLIC-PORT" whenever the combined status or the public port changes. After S seconds,
// or at SIGINT or SIGTERM, it switches NAT traversal off, waits (bounded) until the mappings are removed,
// prints the last status and exits 0.
#include "commands.h"

#include "engine/base/fdlimit.h"
#include "engine/net/nattraversal.h"
#include "engine/net/net.h"
#include "engine/base/utils.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

const char *const natSummary =
    "is my router forwarding my port? Listen on port N (9090), map it with NAT-PMP and UPnP and print \"nat: "
    "STATUS PUBLIC-PORT\" at every change (mapping, mapped, no-gateway, error, unmapping, off); after S "
    "seconds (default: until Ctrl-C or SIGTERM) remove the mappings, print the last status and exit 0";

namespace {

constexpr int loopMs = 20;
// Removing mappings needs a few answers from the gateway; a gateway that stopped answering is given up
// after this long (a NAT-PMP removal alone may take up to two minutes of resends).
constexpr int unmapLimitMs = 15000;

volatile std::sig_atomic_t stopAsked = 0;

void askStop(int)
{
    stopAsked = 1;
}

bool readNumber(const std::string &text, long low, long high, long *value)
{
    char *end = nullptr;
    *value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && *value >= low && *value <= high;
}

// Owns what the command sets up, in the order it is torn down.
struct NatSession {
    int listening = -1;
    std::unique_ptr<NatTraversal> traversal;
    int lastStatus = -1;
    int lastPort = -2;

    NatSession()
    {
        tr_fdInit();
        resolverStart();
    }
    ~NatSession()
    {
        natTraversalFree(traversal);
        if (listening >= 0) {
            socketClose(listening);
        }
        resolverStop();
        fdClose();
    }
    NatSession(const NatSession &) = delete;
    NatSession &operator=(const NatSession &) = delete;

    void report(bool always)
    {
        const int status = natTraversalStatus(traversal.get());
        if (always || status != lastStatus || traversal->publicPort != lastPort) {
            lastStatus = status;
            lastPort = traversal->publicPort;
            std::printf("nat: %s %d\n", natStatusWord(status), lastPort);
            std::fflush(stdout);
        }
    }

    void pulse()
    {
        natTraversalPulse(traversal.get());
        // Anyone who connects (a port checker) is accepted and let go: the port is only held.
        in_addr address{};
        std::uint16_t port = 0;
        for (int socket; (socket = socketAccept(listening, &address, &port)) >= 0;) {
            socketClose(socket);
        }
    }
};

} // namespace

int commandNat(const std::vector<std::string> &arguments)
{
    long port = 9090;
    long seconds = 0;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const bool known = arguments[i] == "--port" || arguments[i] == "--seconds";
        long value = 0;
        if (!known || i + 1 >= arguments.size() ||
            !readNumber(arguments[i + 1], arguments[i] == "--port" ? 1 : 0,
                        arguments[i] == "--port" ? 65535 : 86400 * 365, &value)) {
            std::fprintf(stderr, "usage: rivo-torrent nat [--port N] [--seconds S]\n");
            return 2;
        }
        (arguments[i] == "--port" ? port : seconds) = value;
    }
    NatSession session;
    session.listening = socketBind(static_cast<int>(port), SOCK_STREAM);
    if (session.listening < 0 || listen(session.listening, 5) != 0) {
        std::fprintf(stderr, "rivo-torrent: cannot listen on port %ld\n", port);
        return 1;
    }
    logMessage(TR_LOG_INFO, "Bound listening port %d", static_cast<int>(port));
    std::signal(SIGINT, askStop);
    std::signal(SIGTERM, askStop);

    session.traversal = natTraversalNew();
    natTraversalSetPort(session.traversal.get(), static_cast<int>(port));
    natTraversalSetEnabled(session.traversal.get(), true);
    session.report(true);
    const auto start = std::chrono::steady_clock::now();
    const auto runFor = std::chrono::seconds(seconds);
    while (stopAsked == 0 && (seconds == 0 || std::chrono::steady_clock::now() - start < runFor)) {
        session.pulse();
        session.report(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(loopMs));
    }

    natTraversalSetEnabled(session.traversal.get(), false);
    const auto unmapStart = std::chrono::steady_clock::now();
    while (natTraversalStatus(session.traversal.get()) != NAT_STATUS_OFF &&
           std::chrono::steady_clock::now() - unmapStart < std::chrono::milliseconds(unmapLimitMs)) {
        session.pulse();
        session.report(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(loopMs));
    }
    session.report(false); // the last line printed is the last status
    return 0;
}
