// NAT traversal as a whole: the combined status and its priority list, and the public port following
// what NAT-PMP maps, with a scripted NAT-PMP gateway and a UPnP side that finds no gateway.
#include "engine/net/nattraversal.h"

#include "engine_test_support.h"
#include "loopback_servers.h"
#include "natpmp_gateway.h"

#include <gtest/gtest.h>

using namespace enginetest;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new enginetest::NetworkEnvironment);

TEST(NatStatusCombine, FirstOfTheListThatEitherSideReports)
{
    struct Case {
        int natpmp;
        int upnp;
        int combined;
    } cases[] = {
        {NAT_STATUS_MAPPED, NAT_STATUS_ERROR, NAT_STATUS_MAPPED},
        {NAT_STATUS_OFF, NAT_STATUS_NO_GATEWAY, NAT_STATUS_NO_GATEWAY},
        {NAT_STATUS_NO_GATEWAY, NAT_STATUS_MAPPING, NAT_STATUS_MAPPING},
        {NAT_STATUS_MAPPING, NAT_STATUS_MAPPED, NAT_STATUS_MAPPED},
        {NAT_STATUS_UNMAPPING, NAT_STATUS_ERROR, NAT_STATUS_UNMAPPING},
        {NAT_STATUS_ERROR, NAT_STATUS_NO_GATEWAY, NAT_STATUS_ERROR},
        {NAT_STATUS_OFF, NAT_STATUS_UNMAPPING, NAT_STATUS_UNMAPPING},
        {NAT_STATUS_OFF, NAT_STATUS_OFF, NAT_STATUS_OFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.natpmp) + " " + std::to_string(c.upnp));
        EXPECT_EQ(natStatusCombine(c.natpmp, c.upnp), c.combined);
        EXPECT_EQ(natStatusCombine(c.upnp, c.natpmp), c.combined);
    }
    EXPECT_STREQ(natStatusWord(NAT_STATUS_NO_GATEWAY), "no-gateway");
    EXPECT_STREQ(natStatusWord(NAT_STATUS_UNMAPPING), "unmapping");
    EXPECT_DEATH(natStatusCombine(0, 7), "failed assertion `0'");
}

TEST(NatTraversal, PublicPortFollowsTheNatpmpMappingAndSwitchingOffRemovesIt)
{
    FakeClock clock(1'000'000'000'000ull);
    ScriptedGateway gateway;
    UpnpEndpoints upnp;
    upnp.listenGroup.reset();
    upnp.listenPort = 0;
    int deadPort = 0;
    close(boundUdp("127.0.0.1", &deadPort)); // M-SEARCH goes nowhere: UPnP finds no gateway
    upnp.searchAddress = loopback("127.0.0.1");
    upnp.searchPort = static_cast<std::uint16_t>(deadPort);
    auto traversal = natTraversalNewWith(gateway.endpoints, upnp);
    EXPECT_EQ(natTraversalStatus(traversal.get()), NAT_STATUS_OFF);

    natTraversalSetPort(traversal.get(), 9090);
    EXPECT_EQ(traversal->publicPort, 9090);
    natTraversalSetEnabled(traversal.get(), true);
    EXPECT_EQ(natTraversalStatus(traversal.get()), NAT_STATUS_MAPPING);
    int changes = 0;
    for (int i = 0; i < 500 && traversal->natpmp->state != NATPMP_STATE_MAPPED; ++i) {
        changes += natTraversalPulse(traversal.get()) ? 1 : 0;
        if (const auto request = gateway.receive()) {
            gateway.answer(answerBytes(0, 5, request->privatePort, 40000, 3600));
        }
        usleep(500);
        clock.advance(10);
    }
    EXPECT_EQ(traversal->publicPort, 40000);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(natTraversalStatus(traversal.get()), NAT_STATUS_MAPPED);

    natTraversalSetEnabled(traversal.get(), false);
    EXPECT_EQ(natTraversalStatus(traversal.get()), NAT_STATUS_UNMAPPING);
    for (int i = 0; i < 500 && natTraversalStatus(traversal.get()) != NAT_STATUS_OFF; ++i) {
        natTraversalPulse(traversal.get());
        if (const auto request = gateway.receive()) {
            EXPECT_EQ(request->lifetime, 0u);
            gateway.answer(answerBytes(0, 6, request->privatePort, 0, 0));
        }
        usleep(500);
        clock.advance(10);
    }
    EXPECT_EQ(natTraversalStatus(traversal.get()), NAT_STATUS_OFF);

    // A listening port that cannot be bound: public port 0, nothing to map.
    natTraversalUnsetPort(traversal.get());
    EXPECT_EQ(traversal->publicPort, 0);
    natTraversalFree(traversal);
}

} // namespace
