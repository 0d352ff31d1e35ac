// A scripted NAT-PMP gateway for the tests: a UDP socket on loopback that the test reads and answers
// between pulses (no thread), with the endpoints that point the engine's NAT-PMP at it.
#pragma once

#include "engine/net/natpmp.h"
#include "engine/base/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace enginetest {

inline in_addr loopback(const char *text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

inline int boundUdp(const char *host, int *port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = loopback(host);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        throw std::runtime_error("cannot bind a UDP socket");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

struct Request {
    int privatePort = 0;
    int publicPort = 0;
    std::uint32_t lifetime = 0;
    std::uint64_t at = 0; // the engine's clock when it arrived
};

inline std::string answerBytes(int result, std::uint32_t epoch, int privatePort, int publicPort,
                               std::uint32_t lifetime, int opcode = 130)
{
    std::string bytes = {0, static_cast<char>(opcode), static_cast<char>(result >> 8),
                         static_cast<char>(result)};
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>(epoch >> shift));
    }
    if (opcode == 128) {
        return bytes;
    }
    bytes += {static_cast<char>(privatePort >> 8), static_cast<char>(privatePort),
              static_cast<char>(publicPort >> 8), static_cast<char>(publicPort)};
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>(lifetime >> shift));
    }
    return bytes;
}

// The gateway's side: its socket, the requests it got, and the announcement port of the engine.
class ScriptedGateway {
public:
    ScriptedGateway()
    {
        fd_ = boundUdp("127.0.0.1", &port_);
        int announcePort = 0;
        close(boundUdp("127.0.0.1", &announcePort));
        endpoints.gateway = loopback("127.0.0.1");
        endpoints.gatewayPort = static_cast<std::uint16_t>(port_);
        endpoints.announcePort = static_cast<std::uint16_t>(announcePort);
    }
    ~ScriptedGateway() { close(fd_); }

    // The next request, if one came.
    std::optional<Request> receive()
    {
        std::uint8_t bytes[64];
        socklen_t size = sizeof client_;
        const ssize_t n =
            recvfrom(fd_, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr *>(&client_), &size);
        if (n < 0) {
            return std::nullopt;
        }
        EXPECT_EQ(n, 12);
        EXPECT_EQ(bytes[0], 0);
        EXPECT_EQ(bytes[1], 2);
        Request request;
        request.privatePort = bytes[4] << 8 | bytes[5];
        request.publicPort = bytes[6] << 8 | bytes[7];
        request.lifetime =
            static_cast<std::uint32_t>(bytes[8] << 24 | bytes[9] << 16 | bytes[10] << 8 | bytes[11]);
        request.at = nowMs();
        requests.push_back(request);
        return request;
    }
    void answer(const std::string &bytes)
    {
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&client_),
               sizeof client_);
    }
    // An announcement to the engine's multicast socket, sent from the gateway's own address.
    void announce(std::uint32_t epoch) { announceFrom(fd_, epoch); }
    void announceFrom(int fd, std::uint32_t epoch)
    {
        const std::string bytes = answerBytes(0, epoch, 0, 0, 0, 128);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr = loopback("127.0.0.1");
        target.sin_port = htons(endpoints.announcePort);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&target), sizeof target);
    }

    NatpmpEndpoints endpoints;
    std::vector<Request> requests;

private:
    int fd_ = -1;
    int port_ = 0;
    sockaddr_in client_{};
};

} // namespace enginetest
