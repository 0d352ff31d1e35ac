// The engine against peers that do not play fair, through its calls and the wire only: a running
// engine on a loopback port, and scripted peers, each from its own 127.0.0.x, that trickle, flood,
// never read or lie. Each case shows one bound holding, or an honest peer still being served.
#include "engine/storage/fastresume.h"
#include "engine/base/platform.h"
#include "engine/storage/records.h"
#include "engine/session/torrent.h"

#include "engine_test_support.h"
#include "loopback_servers.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using namespace enginetest;
using namespace std::chrono_literals;

constexpr int pieceLength = 32768;
constexpr int pieceCount = 10;

std::string u32(std::uint32_t value)
{
    const std::uint32_t big = htonl(value);
    return std::string(reinterpret_cast<const char *>(&big), 4);
}

std::string frame(int id, const std::string &payload = {})
{
    return u32(static_cast<std::uint32_t>(payload.size() + 1)) + static_cast<char>(id) + payload;
}

// One scripted peer: a blocking connection to the engine's port from 127.0.0.n.
class Wire {
public:
    Wire(int n, int port, int receiveBuffer = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000000u + static_cast<std::uint32_t>(n));
        bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local);
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        target.sin_port = htons(static_cast<std::uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0;
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A send the engine never reads ends after a while instead of hanging the test.
        timeval limit{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~Wire() { close(fd_); }
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string &bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until at least `want` bytes are buffered, the connection ends or ms pass.
    void fill(std::size_t want, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!closed && buffer.size() < want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) != 1) {
                return;
            }
            char chunk[65536];
            const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed = true;
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Whether the engine closes the connection within ms (whatever it sends first is kept).
    bool closedWithin(int ms)
    {
        fill(SIZE_MAX, ms);
        return closed;
    }
    // The next whole message after the handshake: its id (-2 for a keep-alive) and payload, or -1
    // when none came within ms.
    int nextMessage(int ms, std::string *payload = nullptr)
    {
        fill(4, ms);
        if (buffer.size() < 4) {
            return -1;
        }
        std::uint32_t length = 0;
        std::memcpy(&length, buffer.data(), 4);
        length = ntohl(length);
        fill(4 + length, ms);
        if (buffer.size() < 4 + length) {
            return -1;
        }
        const int id = length == 0 ? -2 : static_cast<std::uint8_t>(buffer[4]);
        if (payload != nullptr) {
            *payload = length == 0 ? std::string() : buffer.substr(5, length - 1);
        }
        buffer.erase(0, 4 + length);
        return id;
    }
    // Skips messages until one with the id arrives; false when none did within ms.
    bool waitFor(int id, int ms, std::string *payload = nullptr)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            const int got = nextMessage(50, payload);
            if (got == id) {
                return true;
            }
            if (closed) {
                return false;
            }
        }
        return false;
    }

    std::string buffer;
    bool closed = false;

private:
    int fd_ = -1;
    bool connected_ = false;
};

// A running engine on a loopback port with one torrent of ten 32 KiB pieces, seeded or empty, whose
// tracker refuses connections.
class Hostile : public ::testing::Test {
protected:
    Hostile() : home_("HOME", dir / "home") {}
    ~Hostile() override
    {
        if (torrent != nullptr) {
            torrentStop(torrent);
            torrentClose(torrent);
        }
        if (handle != nullptr) {
            engineClose(handle);
        }
        platformForgetFolders();
    }

    void start(bool seeded)
    {
        platformForgetFolders();
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "data");
        content.resize(pieceCount * pieceLength);
        for (std::size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>((i * 7919) >> 5);
        }
        std::string hashes;
        for (std::size_t at = 0; at < content.size(); at += pieceLength) {
            std::uint8_t digest[20];
            sha1Of(content.data() + at, pieceLength, digest);
            hashes.append(reinterpret_cast<const char *>(digest), 20);
        }
        writeFile(dir / "a.torrent",
                  benDict({{"announce", benStr("http://127.0.0.1:" + std::to_string(refused.port()) + "/announce")},
                           {"info", benDict({{"length", benInt(static_cast<long long>(content.size()))},
                                             {"name", benStr("show.bin")},
                                             {"piece length", benInt(pieceLength)},
                                             {"pieces", benStr(hashes)}})}}));
        if (seeded) {
            writeFile(dir / "data/show.bin", content);
        }
        handle = engineOpen("test");
        // Port 0: the system picks a free one, so that tests side by side never race for one.
        engineSetBindPort(handle, 0);
        port = engineNatTraversalStatus(handle)->publicPort;
        ASSERT_GT(port, 0);
        int error = 0;
        torrent = torrentOpen(handle, (dir / "a.torrent").c_str(), nullptr, 0, &error);
        ASSERT_NE(torrent, nullptr);
        torrentSetFolder(torrent, (dir / "data").c_str());
        torrentStart(torrent);
        const int wanted = seeded ? STATE_SEEDING : STATE_DOWNLOADING;
        for (int i = 0; i < 500 && torrentStat(torrent)->status != wanted; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(torrentStat(torrent)->status, wanted);
    }

    std::string handshake(const char *peerId = "-XX0100-hostilepeer1")
    {
        std::string bytes = std::string("\023BitTorrent protocol") + std::string(8, '\0');
        bytes.append(reinterpret_cast<const char *>(torrent->info.infoHash), 20);
        bytes += peerId;
        return bytes;
    }

    // Connects from 127.0.0.n, sends the handshake in one write and reads ours back.
    std::unique_ptr<Wire> handshaken(int n, const char *peerId, int receiveBuffer = 0)
    {
        auto wire = std::make_unique<Wire>(n, port, receiveBuffer);
        EXPECT_TRUE(wire->connected());
        EXPECT_TRUE(wire->send(handshake(peerId)));
        wire->fill(68, 3000);
        EXPECT_GE(wire->buffer.size(), 68U);
        if (wire->buffer.size() >= 68) {
            wire->buffer.erase(0, 68);
        }
        return wire;
    }

    // Whether an honest peer from 127.0.0.n is served: our bitfield arrives after its handshake.
    bool honestPeerServed(int n)
    {
        auto wire = std::make_unique<Wire>(n, port);
        if (!wire->connected() || !wire->send(handshake("-HO0100-honestpeer01"))) {
            return false;
        }
        wire->fill(68, 3000);
        if (wire->buffer.size() < 68) {
            return false;
        }
        wire->buffer.erase(0, 68);
        return wire->waitFor(5, 3000);
    }

    TempDir dir;
    HeldPort refused;
    std::string content;
    tr_handle_s *handle = nullptr;
    tr_torrent_s *torrent = nullptr;
    int port = 0;

private:
    ScopedEnv home_;
};

// A pure leecher sends its whole handshake at once and then waits to be answered.
TEST_F(Hostile, AHandshakeInOneWriteIsAnsweredAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    auto wire = handshaken(2, "-XX0100-leecherpeer1");
    std::string bitfield;
    ASSERT_TRUE(wire->waitFor(5, 3000, &bitfield));
    EXPECT_EQ(bitfield, std::string("\xff\xc0", 2));
}

TEST_F(Hostile, WhatFollowsABadHandshakeIsNotReadAndTheConnectionEnds)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    const std::string junk(4 << 20, 'j');
    std::string wrongHash = handshake();
    wrongHash[30] = static_cast<char>(wrongHash[30] ^ 1);
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"an unknown torrent", wrongHash + junk},
        {"not BitTorrent", std::string("\023BitTorrent protocoX") + junk},
        {"a message longer than any", handshake() + u32(0x7FFFFFFF) + junk},
    };
    int n = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Wire wire(n++, port);
        ASSERT_TRUE(wire.connected());
        // The engine hangs up long before it could have read all of it.
        std::thread sender([&] { wire.send(c.bytes); });
        EXPECT_TRUE(wire.closedWithin(5000));
        sender.join();
    }
    EXPECT_TRUE(honestPeerServed(3));
}

TEST_F(Hostile, AChokedPeerAskingWithoutEndIsToldOnceAndCannotGrowTheQueue)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    auto wire = handshaken(4, "-XX0100-requester001");
    std::string requests;
    for (int i = 0; i < 20000; ++i) {
        requests += frame(6, u32(static_cast<std::uint32_t>(i % pieceCount)) + u32(0) + u32(16384));
    }
    ASSERT_TRUE(wire->send(requests));
    int chokes = 0;
    for (int id = 0; (id = wire->nextMessage(1000)) != -1;) {
        chokes += id == 0 ? 1 : 0;
        EXPECT_NE(id, 7) << "a block went to a choked peer";
    }
    EXPECT_EQ(chokes, 1);
    EXPECT_FALSE(wire->closed);
}

// Connections that trickle their handshake, or never send one, from many addresses.
TEST_F(Hostile, SlowHandshakesCannotKeepThePortClosed)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    // One address gets a few pending handshakes; the next connection from it is closed at once.
    std::vector<std::unique_ptr<Wire>> pending;
    for (int i = 0; i < 3; ++i) {
        pending.push_back(std::make_unique<Wire>(20, port));
        ASSERT_TRUE(pending.back()->connected());
    }
    std::this_thread::sleep_for(200ms);
    Wire extra(20, port);
    EXPECT_TRUE(extra.closedWithin(2000));
    for (const auto &wire : pending) {
        EXPECT_FALSE(wire->closedWithin(0));
    }
    // Every place taken by silent connections from other addresses: an honest peer still gets in.
    for (int i = 0; i < 45; ++i) {
        pending.push_back(std::make_unique<Wire>(100 + i, port));
        pending.back()->send(std::string("\023Bit", 4));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(honestPeerServed(5));
}

TEST_F(Hostile, AHandshakeHasADeadlineFromAcceptThatTricklingDoesNotMove)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    FakeClock clock(monotonicMs());
    Wire wire(21, port);
    ASSERT_TRUE(wire.connected());
    const std::string bytes = handshake();
    // One byte every few (fake) seconds: never idle for long, but slower than any real handshake.
    for (std::size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(wire.send(bytes.substr(i, 1)));
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(wire.closedWithin(0));
        clock.advance(3000);
    }
    ASSERT_TRUE(wire.send(bytes.substr(4, 1)));
    EXPECT_TRUE(wire.closedWithin(3000));
}

// Peer exchange naming 60 listeners that accept and never speak, over and over: we connect to them at
// a measured pace, never to more than leaves room for incoming peers, and an honest peer gets in.
TEST_F(Hostile, PeerExchangeCannotFillTheConnectionsWithSilentAddresses)
{
    ASSERT_NO_FATAL_FAILURE(start(true));
    std::vector<int> listeners;
    std::string compact;
    for (int i = 0; i < 60; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000300u + static_cast<std::uint32_t>(i + 1));
        socklen_t size = sizeof local;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        ASSERT_EQ(listen(fd, 64), 0);
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size);
        compact.append(reinterpret_cast<const char *>(&local.sin_addr.s_addr), 4);
        compact.append(reinterpret_cast<const char *>(&local.sin_port), 2);
        listeners.push_back(fd);
    }
    std::vector<int> accepted;
    auto acceptAll = [&] {
        for (const int fd : listeners) {
            for (int got; (got = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                accepted.push_back(got);
            }
        }
        return accepted.size();
    };
    std::string reserved(8, '\0');
    reserved[5] = 0x10;
    std::string extendedHandshake = handshake("-XX0100-pexflooder01");
    extendedHandshake.replace(20, 8, reserved);
    Wire flooder(50, port);
    ASSERT_TRUE(flooder.send(extendedHandshake + frame(20, std::string("\0d1:md6:ut_pexi1eee", 20))));
    const std::string pex = frame(20, std::string(1, '\1') + "d5:added360:" + compact + "e");
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(flooder.send(pex));
        std::this_thread::sleep_for(200ms);
        flooder.fill(SIZE_MAX, 0);
    }
    // One address about every 200 ms: a second brings a handful, not all of them.
    EXPECT_LE(acceptAll(), 10U);
    EXPECT_TRUE(honestPeerServed(6));
    for (int i = 0; i < 40; ++i) {
        flooder.send(pex);
        std::this_thread::sleep_for(100ms);
        flooder.fill(SIZE_MAX, 0);
        acceptAll();
    }
    EXPECT_LE(accepted.size(), static_cast<std::size_t>(TR_MAX_OUTGOING_LEARNED));
    EXPECT_TRUE(honestPeerServed(7));
    for (const int fd : accepted) {
        close(fd);
    }
    for (const int fd : listeners) {
        close(fd);
    }
}

// A peer that seeds garbage: every block of a piece from it fails the hash test.
TEST_F(Hostile, APoisonerIsBannedByAddressAndStaysBannedWhenItReconnects)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    auto wire = handshaken(30, "-XX0100-poisoner0001");
    ASSERT_TRUE(wire->send(frame(5, std::string("\xff\xc0", 2)) + frame(1)));
    std::string request;
    for (int answered = 0; answered < 40 && !wire->closed;) {
        const int id = wire->nextMessage(2000, &request);
        if (id == -1) {
            break;
        }
        if (id == 6 && request.size() == 12) {
            std::uint32_t length = 0;
            std::memcpy(&length, request.data() + 8, 4);
            wire->send(frame(7, request.substr(0, 8) + std::string(ntohl(length), 'x')));
            ++answered;
        }
    }
    EXPECT_TRUE(wire->closedWithin(3000));
    // Back from the same address with another peer id: refused before anything is said.
    Wire again(30, port);
    ASSERT_TRUE(again.connected());
    again.send(handshake("-XX0100-poisoner0002"));
    EXPECT_TRUE(again.closedWithin(3000));
    EXPECT_EQ(again.buffer.size(), 0U) << "not even our handshake";
    // The verdicts of the pieces it filled come back from the disk worker one by one: none passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (torrentStat(torrent)->progress != 0.0F && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(torrentStat(torrent)->progress, 0.0F);
}

// An honest seed on the wire: when the last piece is in, the resume file already says so, so that a crash
// while seeding costs no full check.
TEST_F(Hostile, ACompletedDownloadIsInItsResumeFileBeforeAnyStop)
{
    ASSERT_NO_FATAL_FAILURE(start(false));
    auto wire = handshaken(40, "-XX0100-honestseed01");
    ASSERT_TRUE(wire->send(frame(5, std::string("\xff\xc0", 2)) + frame(1)));
    std::string request;
    for (int answered = 0; answered < 200 && torrentStat(torrent)->status != STATE_SEEDING;) {
        const int id = wire->nextMessage(3000, &request);
        if (id == -1) {
            break; // done (a seed drops seeds) or stalled: the status below tells
        }
        if (id == 6 && request.size() == 12) {
            std::uint32_t index = 0;
            std::uint32_t begin = 0;
            std::uint32_t length = 0;
            std::memcpy(&index, request.data(), 4);
            std::memcpy(&begin, request.data() + 4, 4);
            std::memcpy(&length, request.data() + 8, 4);
            const std::size_t at = std::size_t{ntohl(index)} * pieceLength + ntohl(begin);
            wire->send(frame(7, request.substr(0, 8) + content.substr(at, ntohl(length))));
            ++answered;
        }
    }
    for (int i = 0; i < 300 && torrentStat(torrent)->status != STATE_SEEDING; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(torrentStat(torrent)->status, STATE_SEEDING);
    // Version 1, the progress section first: one file time, then 20 blocks of bits.
    std::string file;
    for (int i = 0; i < 300; ++i) {
        file = readFile(resumeFileName(torrent, true));
        if (file.size() >= 4 + 5 + 4 + 3 && file.substr(13, 3) == std::string("\xff\xff\xf0", 3)) {
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(file.size(), 16U);
    EXPECT_EQ(file.substr(0, 5), std::string("\x01\0\0\0\x01", 5));
    EXPECT_EQ(file.substr(13, 3), std::string("\xff\xff\xf0", 3));
}

// Addresses no connection can go to (multicast, broadcast), as a hostile peer list names them: the
// failures are the peer's problem, not errors worth a line each at the default level.
TEST_F(Hostile, FailedConnectsToPeersStayOutOfTheDefaultLog)
{
    ScopedLogLevel quiet(std::nullopt);
    ASSERT_NO_FATAL_FAILURE(start(false));
    std::string compact;
    for (const std::uint32_t ip : {0xE0000001u, 0xE00000FBu, 0xEFFFFFFAu, 0xFFFFFFFFu}) {
        const std::uint32_t address = htonl(ip);
        const std::uint16_t peerPort = htons(6881);
        compact.append(reinterpret_cast<const char *>(&address), 4);
        compact.append(reinterpret_cast<const char *>(&peerPort), 2);
    }
    StderrCapture capture;
    torrentOfferPeers(torrent, TR_PEER_FROM_ANNOUNCE, reinterpret_cast<const std::uint8_t *>(compact.data()),
                      static_cast<int>(compact.size() / 6));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(capture.text().find("Could not connect socket"), std::string::npos);
}

} // namespace
