// Sockets through the descriptor budget, their three-way results, address text and the resolver, on
// loopback.
#include "engine/base/fdlimit.h"
#include "engine/net/net.h"

#include "loopback_servers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <thread>

namespace {

using enginetest::StderrCapture;

class Environment : public ::testing::Environment {
public:
    void SetUp() override { tr_fdInit(); }
    void TearDown() override { fdClose(); }
};
const auto *const environment = ::testing::AddGlobalTestEnvironment(new Environment);

in_addr loopback()
{
    in_addr address{};
    address.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int boundPort(int socket)
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr *>(&local), &size);
    return ntohs(local.sin_port);
}

// Retries a would-block result for up to two seconds.
template <typename Call> int untilMoved(Call call)
{
    int result = NET_WOULD_BLOCK;
    for (int i = 0; i < 2000 && !(result & NET_CLOSED) && result < 0; ++i) {
        result = call();
        if (result == NET_WOULD_BLOCK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return result;
}

TEST(NetAddress, ParseAndFormat)
{
    struct Case {
        const char *text;
        int result;
        const char *formatted;
    };
    const Case cases[] = {
        {"127.0.0.1", 0, "127.0.0.1"},
        {"10.1.2.3", 0, "10.1.2.3"},
        {"0x7f.1", 0, "127.0.0.1"},
        {"255.255.255.255", 1, ""},
        {"tracker.example", 1, ""},
        {"1.2.3.4.5", 1, ""},
        {"", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        in_addr address{};
        ASSERT_EQ(parseIPv4(c.text, &address) == 0 ? 0 : 1, c.result);
        if (c.result == 0) {
            char text[16];
            formatIPv4(&address, text, sizeof text);
            EXPECT_STREQ(text, c.formatted);
        }
    }
    in_addr address{};
    parseIPv4("192.168.100.200", &address);
    char small[8];
    formatIPv4(&address, small, sizeof small);
    EXPECT_STREQ(small, "192.168");
}

TEST(NetSocket, StreamRoundTripAndCleanClose)
{
    const int listening = socketBind(0, SOCK_STREAM);
    ASSERT_GE(listening, 0);
    ASSERT_EQ(listen(listening, 5), 0);
    const int port = boundPort(listening);
    const in_addr address = loopback();
    const int client = socketConnect(&address, htons(static_cast<std::uint16_t>(port)), SOCK_STREAM, false);
    ASSERT_GE(client, 0);
    EXPECT_NE(fcntl(client, F_GETFL) & O_NONBLOCK, 0);

    in_addr from{};
    std::uint16_t fromPort = 0;
    int accepted = -1;
    for (int i = 0; i < 2000 && accepted < 0; ++i) {
        accepted = socketAccept(listening, &from, &fromPort);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(from.s_addr, address.s_addr);
    EXPECT_NE(fcntl(accepted, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fdSocketCounts().ordinary, 2);

    char buffer[16];
    EXPECT_EQ(socketReceive(accepted, buffer, sizeof buffer), NET_WOULD_BLOCK);
    EXPECT_EQ(untilMoved([&] { return socketSend(client, "ping", 4); }), 4);
    EXPECT_EQ(untilMoved([&] { return socketReceive(accepted, buffer, sizeof buffer); }), 4);

    // An orderly close is NET_CLOSED, never a count of 0; and sending to it does not end the process.
    socketClose(client);
    EXPECT_EQ(untilMoved([&] { return socketReceive(accepted, buffer, sizeof buffer); }), NET_CLOSED);
    int sent = 0;
    for (int i = 0; i < 100 && !(sent & NET_CLOSED); ++i) {
        sent = socketSend(accepted, "pong", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(sent, NET_CLOSED);
    socketClose(accepted);
    socketClose(listening);
    EXPECT_EQ(fdSocketCounts().ordinary, 0);
    EXPECT_EQ(fdSocketCounts().reserved, 0);
}

TEST(NetSocket, RefusedConnectionShowsAsClosed)
{
    const in_addr address = loopback();
    const enginetest::HeldPort refusing;
    const int socket =
        socketConnect(&address, htons(static_cast<std::uint16_t>(refusing.port())), SOCK_STREAM, true);
    ASSERT_GE(socket, 0); // the failure comes later, from the transfer
    EXPECT_EQ(untilMoved([&] { return socketSend(socket, "x", 1); }), NET_CLOSED);
    socketClose(socket);
    EXPECT_EQ(fdSocketCounts().reserved, 0);
}

TEST(NetSocket, BindingSharedAndTakenPorts)
{
    const int first = socketBind(0, SOCK_DGRAM);
    ASSERT_GE(first, 0);
    const int port = boundPort(first);
    const int second = socketBind(port, SOCK_DGRAM);
    EXPECT_GE(second, 0) << "datagram ports are shared";

    const int stream = socketBind(0, SOCK_STREAM);
    ASSERT_GE(stream, 0);
    ASSERT_EQ(listen(stream, 5), 0);
    const int streamPort = boundPort(stream);
    StderrCapture capture;
    EXPECT_EQ(socketBind(streamPort, SOCK_STREAM), -1);
    EXPECT_NE(capture.text().find("Could not bind port " + std::to_string(streamPort)), std::string::npos);
    EXPECT_EQ(fdSocketCounts().reserved, second >= 0 ? 3 : 2);

    for (int socket : {first, second, stream}) {
        if (socket >= 0) {
            socketClose(socket);
        }
    }
}

TEST(NetSocket, DatagramsCarryTheirSender)
{
    const int receiver = socketBind(0, SOCK_DGRAM);
    ASSERT_GE(receiver, 0);
    const in_addr address = loopback();
    const int sender =
        socketConnect(&address, htons(static_cast<std::uint16_t>(boundPort(receiver))), SOCK_DGRAM, true);
    ASSERT_GE(sender, 0);
    EXPECT_EQ(socketSend(sender, "abc", 3), 3);
    char buffer[8];
    sockaddr_in from{};
    EXPECT_EQ(untilMoved([&] { return socketReceive(receiver, buffer, sizeof buffer, &from); }), 3);
    EXPECT_EQ(from.sin_addr.s_addr, address.s_addr);
    EXPECT_EQ(ntohs(from.sin_port), boundPort(sender));
    socketClose(sender);
    socketClose(receiver);
}

TEST(NetSocket, FullOrdinaryClassRefusesSilently)
{
    const FdSocketCounts counts = fdSocketCounts();
    std::vector<int> sockets;
    const in_addr address = loopback();
    StderrCapture capture;
    for (int i = 0; i < counts.ordinaryMax + 1; ++i) {
        const int socket = socketConnect(&address, htons(9), SOCK_DGRAM, false);
        if (socket < 0) {
            break;
        }
        sockets.push_back(socket);
    }
    EXPECT_EQ(static_cast<int>(sockets.size()), counts.ordinaryMax);
    EXPECT_EQ(capture.text(), "");
    for (int socket : sockets) {
        socketClose(socket);
    }
}

// Polls for up to five seconds while the request is pending.
int settle(const ResolveHandle &request, in_addr *address = nullptr)
{
    for (int i = 0; i < 5000 && resolverPoll(request, address) == RESOLVE_PENDING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return resolverPoll(request, address);
}

TEST(Resolver, AnswersAndFreesReleasedRequests)
{
    resolverStart();
    ResolveHandle first = resolverSubmit("localhost");
    ResolveHandle second = resolverSubmit("");
    ResolveHandle released = resolverSubmit("localhost");
    const std::weak_ptr<ResolveRequest> watch = released;
    resolverRelease(released);
    EXPECT_EQ(released, nullptr);
    ResolveHandle last = resolverSubmit("127.0.0.1");

    in_addr address{};
    ASSERT_EQ(settle(last, &address), RESOLVE_DONE);
    EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(settle(first, &address), RESOLVE_DONE);
    EXPECT_EQ(address.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(settle(second, nullptr), RESOLVE_FAILED);
    // Requests are taken in order, and one nobody holds is dropped when taken: before the last one.
    EXPECT_TRUE(watch.expired()) << "the resolver let go of the released request";
    resolverRelease(first);
    resolverRelease(second);
    resolverRelease(last);
    resolverStop();

    ResolveHandle afterStop = resolverSubmit("localhost");
    EXPECT_EQ(resolverPoll(afterStop, nullptr), RESOLVE_FAILED);
}

// A name that reaches the system's resolver and fails there: a 64-byte label cannot be put into a
// query, so the look-up fails inside the resolver library without any traffic (a ".invalid" name would
// be sent to the configured name server).
TEST(Resolver, ANameTheSystemResolverRefusesFails)
{
    resolverStart();
    ResolveHandle request = resolverSubmit(std::string(64, 'a') + ".test");
    EXPECT_EQ(settle(request), RESOLVE_FAILED);
    resolverRelease(request);
    resolverStop();
}

// One look-up that hangs must not hold up the others.
std::mutex hangLock;
std::condition_variable hangChanged;
bool hangReleased = false;

bool scriptedLookup(const std::string &host, in_addr *address)
{
    if (host == "hangs.test") {
        std::unique_lock<std::mutex> holder(hangLock);
        hangChanged.wait_for(holder, std::chrono::seconds(20), [] { return hangReleased; });
        return false;
    }
    address->s_addr = htonl(0x7F000002);
    return host == "answers.test";
}

TEST(Resolver, AHangingLookupDoesNotHoldUpTheOthers)
{
    {
        std::lock_guard<std::mutex> guard(hangLock);
        hangReleased = false;
    }
    resolverReplaceLookup(&scriptedLookup);
    resolverStart();
    ResolveHandle hanging = resolverSubmit("hangs.test");
    ResolveHandle quick = resolverSubmit("answers.test");
    in_addr address{};
    EXPECT_EQ(settle(quick, &address), RESOLVE_DONE);
    EXPECT_EQ(address.s_addr, htonl(0x7F000002));
    EXPECT_EQ(resolverPoll(hanging, nullptr), RESOLVE_PENDING);
    {
        std::lock_guard<std::mutex> guard(hangLock);
        hangReleased = true;
    }
    hangChanged.notify_all();
    EXPECT_EQ(settle(hanging), RESOLVE_FAILED);
    resolverRelease(hanging);
    resolverRelease(quick);
    resolverStop();
    resolverReplaceLookup(nullptr);
}

} // namespace
