// NAT-PMP against a scripted gateway: a UDP socket on loopback that the test reads and answers between
// pulses, with the engine's clock in the test's hand, so retry times, the 120-second give-up and the
// renewal at half the lifetime pass without waiting.
#include "engine/net/natpmp.h"

#include "engine/net/net.h"

#include "engine_test_support.h"
#include "loopback_servers.h"
#include "natpmp_gateway.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

using namespace enginetest;

namespace {

const auto *const environment = ::testing::AddGlobalTestEnvironment(new enginetest::NetworkEnvironment);

constexpr std::uint64_t kStart = 1'000'000'000'000ull;

// Drives one NAT-PMP state and its gateway: each step pulses, lets the gateway answer through the
// script, and moves the clock on.
struct Driver {
    Driver(NatpmpState *pulsed, ScriptedGateway &scripted, FakeClock &fake)
        : state(pulsed), gateway(scripted), clock(fake)
    {}
    NatpmpState *state;
    ScriptedGateway &gateway;
    FakeClock &clock;
    std::function<void(const Request &)> script = [](const Request &) {};
    std::vector<int> publicPorts;

    void step(std::uint64_t advanceMs = 10)
    {
        int publicPort = -1;
        natpmpPulse(state, &publicPort);
        if (publicPort != -1) {
            publicPorts.push_back(publicPort);
        }
        // Loopback delivers at once, but let the kernel pass the datagram before reading.
        for (int i = 0; i < 20; ++i) {
            if (auto request = gateway.receive()) {
                script(*request);
                break;
            }
            if (state->request == nullptr || state->request->nextSend > nowMs() + advanceMs) {
                break;
            }
            usleep(100);
        }
        usleep(200);
        clock.advance(advanceMs);
    }
    bool until(const std::function<bool()> &done, int steps = 20000, std::uint64_t advanceMs = 10)
    {
        for (int i = 0; i < steps; ++i) {
            if (done()) {
                return true;
            }
            step(advanceMs);
        }
        return done();
    }
};

struct Fixture {
    FakeClock clock{kStart};
    ScriptedGateway gateway;
    std::unique_ptr<NatpmpState> state = natpmpCreateWith(gateway.endpoints);
    Driver driver{state.get(), gateway, clock};
    ~Fixture() { natpmpFree(state); }
};

std::uint32_t epochNow(std::uint32_t base)
{
    return base + static_cast<std::uint32_t>((nowMs() - kStart) / 1000);
}

TEST(Natpmp, MapsRenewsAtHalfTheLifetimeAndRemovesWhenUnset)
{
    Fixture f;
    f.driver.script = [&](const Request &r) {
        f.gateway.answer(
            answerBytes(0, epochNow(500), r.privatePort, r.privatePort, r.lifetime == 0 ? 0 : 3600));
    };
    EXPECT_EQ(natpmpStatus(f.state.get()), NAT_STATUS_OFF);
    natpmpStart(f.state.get());
    f.driver.step();
    EXPECT_EQ(f.gateway.requests.size(), 0u) << "starting maps nothing without a port";
    natpmpSetPort(f.state.get(), 9090);
    EXPECT_EQ(natpmpStatus(f.state.get()), NAT_STATUS_MAPPING);
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_MAPPED; }));
    EXPECT_EQ(natpmpStatus(f.state.get()), NAT_STATUS_MAPPED);
    ASSERT_EQ(f.gateway.requests.size(), 1u);
    EXPECT_EQ(f.gateway.requests[0].privatePort, 9090);
    EXPECT_EQ(f.gateway.requests[0].publicPort, 9090);
    EXPECT_EQ(f.gateway.requests[0].lifetime, 3600u);
    EXPECT_EQ(f.driver.publicPorts, std::vector<int>{9090});
    const std::uint64_t mappedAt = nowMs();

    // Renewal after half of the 3600 s granted, not before.
    ASSERT_TRUE(f.driver.until([&] { return f.gateway.requests.size() == 2; }, 2000, 1000));
    EXPECT_GE(f.gateway.requests[1].at - mappedAt, 1800000u);
    EXPECT_LE(f.gateway.requests[1].at - mappedAt, 1802000u);
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_MAPPED; }));

    natpmpUnsetPort(f.state.get());
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_IDLE; }));
    // (The renewal may have been sent twice: the test's clock jumped past its first resend.)
    const Request removal = f.gateway.requests.back();
    EXPECT_EQ(removal.privatePort, 9090);
    EXPECT_EQ(removal.publicPort, 0);
    EXPECT_EQ(removal.lifetime, 0u);
    EXPECT_EQ(f.gateway.requests[f.gateway.requests.size() - 2].lifetime, 3600u);
    EXPECT_EQ(f.state->mappedPort, -1);
    EXPECT_EQ(natpmpStatus(f.state.get()), NAT_STATUS_MAPPING);
}

TEST(Natpmp, AnotherPublicPortGrantedIsReportedAndTheMappingStaysOnOurPort)
{
    Fixture f;
    f.driver.script = [&](const Request &r) {
        f.gateway.answer(answerBytes(0, epochNow(10), r.privatePort, r.lifetime == 0 ? 0 : 40000,
                                     r.lifetime == 0 ? 0 : 600));
    };
    StderrCapture log;
    ScopedLogLevel level("2");
    natpmpStart(f.state.get());
    natpmpSetPort(f.state.get(), 9090);
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_MAPPED; }));
    EXPECT_EQ(f.state->mappedPort, 40000);
    EXPECT_EQ(f.driver.publicPorts, std::vector<int>{40000});
    // Renewed after 300 s: still our private port, asking for the public port it has.
    ASSERT_TRUE(f.driver.until([&] { return f.gateway.requests.size() == 2; }, 1000, 1000));
    EXPECT_EQ(f.gateway.requests[1].privatePort, 9090);
    EXPECT_EQ(f.gateway.requests[1].publicPort, 40000);
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_MAPPED; }));
    natpmpStop(f.state.get());
    EXPECT_EQ(natpmpStatus(f.state.get()), NAT_STATUS_UNMAPPING);
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_IDLE; }));
    EXPECT_EQ(f.gateway.requests.back().privatePort, 9090);
    EXPECT_EQ(f.gateway.requests.back().lifetime, 0u);
    EXPECT_EQ(natpmpStatus(f.state.get()), NAT_STATUS_OFF);
    const std::string text = log.text();
    EXPECT_NE(text.find("nat-pmp mapped port 40000"), std::string::npos) << text;
    EXPECT_NE(text.find("nat-pmp unmapped port 40000"), std::string::npos) << text;
}

TEST(Natpmp, SilentGatewayTimesOutAndItsAnnouncementBringsItBack)
{
    Fixture f;
    natpmpStart(f.state.get());
    ASSERT_GE(f.state->multicastSocket, 0);
    natpmpSetPort(f.state.get(), 9090);
    const std::uint64_t start = nowMs();
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_NOTFOUND; }, 20000, 50));
    EXPECT_EQ(natpmpStatus(f.state.get()), NAT_STATUS_NO_GATEWAY);
    std::vector<std::uint64_t> offsets;
    for (const Request &r : f.gateway.requests) {
        offsets.push_back(r.at - start);
    }
    // Sends at 0, 0.25, 0.75, 1.75, 3.75 ... s (the pulse after the add step sends the first).
    ASSERT_GE(offsets.size(), 8u);
    const std::uint64_t first = offsets[0];
    const std::uint64_t expected[] = {0, 250, 750, 1750, 3750, 7750, 15750, 31750};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(offsets[i] - first, expected[i]);
        EXPECT_LE(offsets[i] - first, expected[i] + 60);
    }
    EXPECT_GE(nowMs() - start - first, 120000u);
    EXPECT_LE(nowMs() - start - first, 120200u);

    // Nothing happens in notfound until the gateway speaks; a stranger's announcement does not count.
    const std::size_t sent = f.gateway.requests.size();
    int strangerPort = 0;
    const int stranger = boundUdp("127.0.0.2", &strangerPort);
    f.gateway.announceFrom(stranger, 5);
    close(stranger);
    f.driver.until([] { return false; }, 20);
    EXPECT_EQ(f.state->state, NATPMP_STATE_NOTFOUND);
    EXPECT_EQ(f.gateway.requests.size(), sent);
    f.gateway.announce(5);
    ASSERT_TRUE(f.driver.until([&] { return f.gateway.requests.size() > sent; }, 50));
    EXPECT_EQ(f.state->state, NATPMP_STATE_ADD);
}

TEST(Natpmp, EpochGoingBackwardsRestartsTheRequest)
{
    Fixture f;
    std::uint32_t epochBase = 100000;
    int answered = 0;
    f.driver.script = [&](const Request &r) {
        ++answered;
        f.gateway.answer(answerBytes(0, epochNow(epochBase), r.privatePort, r.privatePort, 3600));
    };
    natpmpStart(f.state.get());
    natpmpSetPort(f.state.get(), 9090);
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_MAPPED; }));
    // The gateway restarts: its epoch starts again from 0, which the next renewal answer shows.
    epochBase = 0;
    f.state->renewAt = nowMs();
    StderrCapture log;
    ScopedLogLevel level("2");
    ASSERT_TRUE(f.driver.until([&] { return answered == 2; }));
    EXPECT_EQ(f.state->state, NATPMP_STATE_ADD) << "the answer after a reset is not taken as done";
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_MAPPED; }));
    EXPECT_EQ(answered, 3);
    EXPECT_NE(log.text().find("detected nat-pmp device reset"), std::string::npos);
}

TEST(Natpmp, AnnouncementOfARestartedGatewayRenewsAtOnce)
{
    Fixture f;
    std::uint32_t epochBase = 100000;
    f.driver.script = [&](const Request &r) {
        f.gateway.answer(answerBytes(0, epochNow(epochBase), r.privatePort, r.privatePort, 3600));
    };
    natpmpStart(f.state.get());
    natpmpSetPort(f.state.get(), 9090);
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_MAPPED; }));
    f.driver.until([] { return false; }, 100);
    f.gateway.announce(epochNow(epochBase)); // the gateway still counts on: nothing to do
    f.driver.until([] { return false; }, 20);
    EXPECT_EQ(f.gateway.requests.size(), 1u);
    epochBase = 0; // restarted: it has forgotten our mapping
    f.gateway.announce(epochNow(epochBase));
    ASSERT_TRUE(f.driver.until([&] { return f.gateway.requests.size() == 2; }, 50));
    EXPECT_EQ(f.gateway.requests[1].lifetime, 3600u);
    ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_MAPPED; }));
}

TEST(Natpmp, RefusalsAndFailures)
{
    {
        SCOPED_TRACE("network down: err, no new attempt until the port is set again");
        Fixture f;
        f.driver.script = [&](const Request &r) {
            f.gateway.answer(answerBytes(3, epochNow(100), r.privatePort, 0, 0).substr(0, 8));
        };
        natpmpStart(f.state.get());
        natpmpSetPort(f.state.get(), 9090);
        ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_ERR; }));
        EXPECT_EQ(natpmpStatus(f.state.get()), NAT_STATUS_ERROR);
        EXPECT_EQ(f.state->port, 0);
        f.driver.until([] { return false; }, 50);
        EXPECT_EQ(f.gateway.requests.size(), 1u);
        natpmpSetPort(f.state.get(), 9090);
        ASSERT_TRUE(f.driver.until([&] { return f.gateway.requests.size() == 2; }));
        // A refusal after an earlier answer carries no reset: it ends the request at once.
        ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_ERR; }, 5));
    }
    {
        SCOPED_TRACE("public port 0 granted: fail, and unsetting the port then removes nothing");
        Fixture f;
        f.driver.script = [&](const Request &r) {
            f.gateway.answer(answerBytes(0, 1, r.privatePort, 0, 3600));
        };
        natpmpStart(f.state.get());
        natpmpSetPort(f.state.get(), 9090);
        ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_FAIL; }));
        EXPECT_FALSE(f.state->mapped);
        natpmpUnsetPort(f.state.get());
        f.driver.until([] { return false; }, 20);
        EXPECT_EQ(f.gateway.requests.size(), 1u);
    }
    {
        SCOPED_TRACE("nobody listens on the gateway's port: not supported, notfound");
        Fixture f;
        int closedPort = 0;
        close(boundUdp("127.0.0.1", &closedPort));
        f.state->endpoints.gatewayPort = static_cast<std::uint16_t>(closedPort);
        natpmpStart(f.state.get());
        natpmpSetPort(f.state.get(), 9090);
        ASSERT_TRUE(f.driver.until([&] { return f.state->state == NATPMP_STATE_NOTFOUND; }, 200));
    }
    {
        SCOPED_TRACE("no default route: fail, never left");
        FakeClock clock(kStart);
        auto state = natpmpCreateWith(NatpmpEndpoints{std::nullopt, NATPMP_PORT, 0});
        natpmpStart(state.get());
        natpmpSetPort(state.get(), 9090);
        int ignored = 0;
        for (int i = 0; i < 3; ++i) {
            natpmpPulse(state.get(), &ignored);
        }
        EXPECT_EQ(state->state, NATPMP_STATE_FAIL);
        EXPECT_EQ(natpmpStatus(state.get()), NAT_STATUS_ERROR);
        natpmpSetPort(state.get(), 9091);
        natpmpPulse(state.get(), &ignored);
        EXPECT_EQ(state->state, NATPMP_STATE_FAIL);
        natpmpFree(state);
    }
}

TEST(NatpmpParseAnswer, TableOfPackets)
{
    struct Case {
        const char *name;
        std::string bytes;
        int opcode;
        int expected;
        bool gatewayError;
        bool hasEpoch;
    } cases[] = {
        {"mapping answer", answerBytes(0, 7, 9090, 9091, 3600), 2, NATPMP_PARSE_DONE, false, true},
        {"announcement", answerBytes(0, 7, 0, 0, 0, 128), 0, NATPMP_PARSE_DONE, false, true},
        {"truncated below 8", std::string("\0\x82\0\0", 4), 2, NATPMP_PARSE_FAILED, false, false},
        {"mapping answer of 12 bytes", answerBytes(0, 7, 9090, 9090, 1).substr(0, 12), 2, NATPMP_PARSE_FAILED,
         false, true},
        {"version 1", "\x01" + answerBytes(0, 7, 9090, 9090, 1).substr(1), 2, NATPMP_PARSE_FAILED, false,
         false},
        {"a request, not an answer", answerBytes(0, 7, 9090, 9090, 1, 2), 2, NATPMP_PARSE_IGNORED, false,
         false},
        {"other opcode", answerBytes(0, 7, 9090, 9090, 1, 129), 2, NATPMP_PARSE_FAILED, false, false},
        {"refused", answerBytes(2, 7, 9090, 0, 0), 2, NATPMP_PARSE_FAILED, true, true},
        {"network down", answerBytes(3, 7, 9090, 0, 0), 2, NATPMP_PARSE_FAILED, true, true},
        {"no resources", answerBytes(4, 7, 9090, 0, 0), 2, NATPMP_PARSE_FAILED, true, true},
        {"unknown result", answerBytes(9, 7, 9090, 0, 0), 2, NATPMP_PARSE_FAILED, false, true},
        {"another private port", answerBytes(0, 7, 9091, 9091, 1), 2, NATPMP_PARSE_IGNORED, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        NatpmpAnswer answer;
        EXPECT_EQ(natpmpParseAnswer(reinterpret_cast<const std::uint8_t *>(c.bytes.data()), c.bytes.size(),
                                    c.opcode, 9090, &answer),
                  c.expected);
        EXPECT_EQ(answer.gatewayError, c.gatewayError);
        EXPECT_EQ(answer.epoch.has_value(), c.hasEpoch);
    }
    NatpmpAnswer answer;
    const std::string good = answerBytes(0, 77, 9090, 9091, 3600);
    natpmpParseAnswer(reinterpret_cast<const std::uint8_t *>(good.data()), good.size(), 2, 9090, &answer);
    EXPECT_EQ(*answer.epoch, 77u);
    EXPECT_EQ(answer.publicPort, 9091);
    EXPECT_EQ(answer.lifetime, 3600u);
}

TEST(NatpmpGatewayFromRoutes, FirstDefaultRouteWithAGateway)
{
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    struct Case {
        const char *name;
        std::string table;
        std::optional<std::string> expected;
    } cases[] = {
        {"default route",
         header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                  "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "192.168.1.1"},
        {"first of two",
         header + "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                  "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "10.0.0.1"},
        {"default without the gateway flag skipped",
         header + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
                  "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "192.168.1.1"},
        {"no default route", header + "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         std::nullopt},
        {"gateway 0", header + "eth0\t00000000\t00000000\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
        {"garbage", "x\n\n\t\t\nnot a route\n" + std::string(1000, 'z'), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto gateway = natpmpGatewayFromRoutes(c.table);
        ASSERT_EQ(gateway.has_value(), c.expected.has_value());
        if (gateway) {
            char text[16];
            formatIPv4(&*gateway, text, sizeof text);
            EXPECT_EQ(std::string(text), *c.expected);
        }
    }
}

} // namespace
