// Drives NAT traversal against a real gateway for the namespace test: run inside the LAN namespace, it
// maps port A, checks the gateway's ruleset through `ip netns exec GATEWAY-NS nft list ruleset`, moves
// the mapping to port B, then switches off and checks that nothing is left. Prints what it sees and
// exits 0 only when every step held. Every wait is bounded.
#include "engine/base/fdlimit.h"
#include "engine/net/nattraversal.h"
#include "engine/net/net.h"
#include "engine/base/utils.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

std::string gatewayNamespace;

std::string ruleset()
{
    const std::string command = "ip netns exec " + gatewayNamespace + " nft list ruleset";
    std::string text;
    if (std::FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            text.append(buffer, n);
        }
        pclose(pipe);
    }
    return text;
}

bool forwarded(int port)
{
    return ruleset().find("dnat ip to 192.168.77.2:" + std::to_string(port)) != std::string::npos;
}

bool pulseUntil(NatTraversal *traversal, const std::function<bool()> &done, int seconds = 20)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        natTraversalPulse(traversal);
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Both sides that can map report the port as mapped (a side the gateway does not offer is skipped).
bool mappedOn(NatTraversal *traversal, int port, bool natpmp)
{
    bool upnp = false;
    for (const UpnpDevice &device : traversal->upnp->devices) {
        upnp = upnp ||
               (device.state == UPNP_STATE_MAPPED && device.mappedPort == port && device.request == nullptr);
    }
    const bool pmp = !natpmp || (traversal->natpmp->state == NATPMP_STATE_MAPPED &&
                                 traversal->natpmp->mappedPrivate == port);
    return upnp && pmp;
}

int fail(const char *what)
{
    std::printf("FAILED: %s\n%s", what, ruleset().c_str());
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: nat_gateway_driver GATEWAY-NS PORT-A PORT-B natpmp|upnp\n");
        return 2;
    }
    gatewayNamespace = argv[1];
    const int first = std::atoi(argv[2]);
    const int second = std::atoi(argv[3]);
    const bool natpmp = std::string(argv[4]) == "natpmp";
    tr_fdInit();
    resolverStart();
    auto traversal = natTraversalNew();
    natTraversalSetPort(traversal.get(), first);
    natTraversalSetEnabled(traversal.get(), true);
    int result = 0;
    if (!pulseUntil(traversal.get(), [&] { return mappedOn(traversal.get(), first, natpmp); })) {
        result = fail("first port not mapped");
    } else if (!forwarded(first)) {
        result = fail("first port mapped but not in the gateway's rules");
    } else {
        std::printf("mapped %d\n", first);
        natTraversalSetPort(traversal.get(), second);
        if (!pulseUntil(traversal.get(), [&] { return mappedOn(traversal.get(), second, natpmp); })) {
            result = fail("second port not mapped");
        } else if (!forwarded(second) || forwarded(first)) {
            result = fail("the rules do not show the move");
        } else {
            std::printf("moved to %d\n", second);
        }
    }
    natTraversalSetEnabled(traversal.get(), false);
    if (!pulseUntil(traversal.get(), [&] { return natTraversalStatus(traversal.get()) == NAT_STATUS_OFF; })) {
        result = fail("not off");
    } else if (forwarded(first) || forwarded(second)) {
        result = fail("rules left after switching off");
    } else {
        std::printf("removed\n");
    }
    natTraversalFree(traversal);
    resolverStop();
    fdClose();
    return result;
}
