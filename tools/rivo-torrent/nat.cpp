// rivo-torrent nat [--port N] [--seconds S]: is my router forwarding my port? Binds the listening port,
// switches NAT traversal (NAT-PMP and UPnP) on exactly as the engine does, and prints
// "nat: STATUS PUBLIC-PORT" whenever the combined status or the public port changes. After S seconds,
// or at SIGINT or SIGTERM, it switches NAT traversal off, waits (bounded) until the mappings are removed,
// prints the last status and exits 0.
#include "commands.h"

#include "engine/engine.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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

// Owns the probe, and says its status whenever it changes.
struct NatSession {
    rivo::NatProbe *probe = nullptr;
    int lastStatus = -1;
    int lastPort = -2;

    NatSession() = default;
    ~NatSession()
    {
        if (probe != nullptr) {
            rivo::natProbeClose(probe);
        }
    }
    NatSession(const NatSession &) = delete;
    NatSession &operator=(const NatSession &) = delete;

    void report(bool always)
    {
        const rivo::NatStatus now = rivo::natProbeStatus(probe);
        if (always || now.status != lastStatus || now.publicPort != lastPort) {
            lastStatus = now.status;
            lastPort = now.publicPort;
            std::printf("nat: %s %d\n", rivo::natStatusWord(now.status), lastPort);
            std::fflush(stdout);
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
    session.probe = rivo::natProbeOpen(static_cast<int>(port));
    if (session.probe == nullptr) {
        std::fprintf(stderr, "rivo-torrent: cannot listen on port %ld\n", port);
        return 1;
    }
    std::signal(SIGINT, askStop);
    std::signal(SIGTERM, askStop);

    rivo::natProbeSetEnabled(session.probe, true);
    session.report(true);
    const auto start = std::chrono::steady_clock::now();
    const auto runFor = std::chrono::seconds(seconds);
    while (stopAsked == 0 && (seconds == 0 || std::chrono::steady_clock::now() - start < runFor)) {
        rivo::natProbePulse(session.probe);
        session.report(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(loopMs));
    }

    rivo::natProbeSetEnabled(session.probe, false);
    const auto unmapStart = std::chrono::steady_clock::now();
    while (rivo::natProbeStatus(session.probe).status != rivo::NAT_STATUS_OFF &&
           std::chrono::steady_clock::now() - unmapStart < std::chrono::milliseconds(unmapLimitMs)) {
        rivo::natProbePulse(session.probe);
        session.report(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(loopMs));
    }
    session.report(false); // the last line printed is the last status
    return 0;
}
