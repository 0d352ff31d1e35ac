// The HTTP client over real loopback connections: against nginx for plain, chunked and keep-alive
// answers, and against a scripted server for the request's exact bytes and for hostile answers.
#include "engine/base/fdlimit.h"
#include "engine/net/http.h"
#include "engine/net/net.h"

#include "loopback_servers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <random>
#include <thread>

namespace {

using enginetest::FakeClock;
using enginetest::NginxServer;
using enginetest::ScriptedServer;
using Step = ScriptedServer::Step;
using End = ScriptedServer::End;

const auto *const environment = ::testing::AddGlobalTestEnvironment(new enginetest::NetworkEnvironment);

struct Outcome {
    int result = HTTP_IN_PROGRESS;
    std::string answer;
};

// Pulses until the request ends or 20 real seconds pass (a hang shows as HTTP_IN_PROGRESS).
Outcome run(HttpRequest *request)
{
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (outcome.result == HTTP_IN_PROGRESS && std::chrono::steady_clock::now() < deadline) {
        const char *data = nullptr;
        std::size_t length = 0;
        outcome.result = httpPulse(request, &data, &length);
        if (outcome.result == HTTP_DONE) {
            outcome.answer.assign(data, length);
        } else if (outcome.result == HTTP_IN_PROGRESS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return outcome;
}

Outcome get(int port, const std::string &path, const char *extraHeader = nullptr)
{
    auto request = httpRequestNew(HTTP_METHOD_GET, "127.0.0.1", port, "%s", path.c_str());
    if (extraHeader != nullptr) {
        httpAddHeader(request.get(), "Connection", extraHeader);
    }
    return run(request.get());
}

std::string bodyOf(const std::string &answer)
{
    const auto body = httpFindHeaders(answer.data(), answer.size());
    return body ? answer.substr(*body) : std::string("<no headers>");
}

std::string header(const std::string &answer, std::string_view name)
{
    HttpHeaderField wanted[] = {{name, std::nullopt}};
    httpFindHeaders(answer.data(), answer.size(), wanted);
    return wanted[0].value ? std::string(*wanted[0].value) : std::string();
}

std::string randomBytes(std::size_t n)
{
    std::mt19937 generator(42);
    std::string bytes(n, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

TEST(HttpClient, SendsTheRequestExactly)
{
    ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}, End::Close);
    auto request = httpRequestNew(HTTP_METHOD_GET, "127.0.0.1", server.port(),
                                  "/announce?info_hash=%s&left=%d", "%00%ab", 7);
    const Outcome outcome = run(request.get());
    EXPECT_EQ(outcome.result, HTTP_DONE);
    EXPECT_EQ(bodyOf(outcome.answer), "ok");
    EXPECT_EQ(
        server.request(),
        "GET /announce?info_hash=%00%ab&left=7 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
            "\r\nUser-Agent: rivo/1.0\r\nConnection: close\r\nContent-length: 0\r\n\r\n");

    ScriptedServer soap({{"HTTP/1.1 200 OK\r\n\r\n<ok/>"}}, End::Close);
    auto post = httpRequestNewFromUrl(HTTP_METHOD_M_POST, "http://127.0.0.1:%d/ctl/IPConn", soap.port());
    ASSERT_NE(post, nullptr);
    httpAddHeader(post.get(), "SOAPACTION", "\"urn:x#GetExternalIPAddress\"");
    httpAddBody(post.get(), "<%s/>", "body");
    const Outcome posted = run(post.get());
    EXPECT_EQ(posted.result, HTTP_DONE);
    EXPECT_EQ(bodyOf(posted.answer), "<ok/>");
    EXPECT_EQ(httpLocalAddress(post.get()), std::optional<std::string>("127.0.0.1"));
    EXPECT_EQ(soap.request(),
              "M-POST /ctl/IPConn HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(soap.port()) +
                  "\r\nUser-Agent: rivo/1.0\r\nConnection: close\r\n"
                  "SOAPACTION: \"urn:x#GetExternalIPAddress\"\r\nContent-length: 7\r\n\r\n<body/>");
}

TEST(HttpClient, RefusedBadAndUnresolvableTargets)
{
    enginetest::StderrCapture capture;
    EXPECT_EQ(httpRequestNewFromUrl(HTTP_METHOD_GET, "https://127.0.0.1/x"), nullptr);
    EXPECT_EQ(httpRequestNew(7, "127.0.0.1", 80, "/"), nullptr);
    EXPECT_NE(capture.text().find("Invalid HTTP URL: https://127.0.0.1/x"), std::string::npos);

    // Nobody listens on a port held by a socket that never listens: the connection is refused.
    const enginetest::HeldPort refusing;
    EXPECT_EQ(get(refusing.port(), "/").result, HTTP_FAILED);
    // An empty host name never resolves.
    auto request = httpRequestNew(HTTP_METHOD_GET, "", 80, "/");
    EXPECT_EQ(run(request.get()).result, HTTP_FAILED);
}

// A look-up that never ends runs out the same minute as the other phases.
bool neverAnswers(const std::string &, in_addr *)
{
    static std::mutex lock;
    static std::condition_variable never;
    std::unique_lock<std::mutex> holder(lock);
    never.wait_for(holder, std::chrono::seconds(2));
    return false;
}

TEST(HttpClient, AHangingLookupRunsOutItsMinute)
{
    FakeClock clock(1'000'000);
    resolverReplaceLookup(&neverAnswers);
    auto request = httpRequestNew(HTTP_METHOD_GET, "hangs.test", 80, "/");
    const char *data = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(httpPulse(request.get(), &data, &length), HTTP_IN_PROGRESS);
    clock.advance(HTTP_PHASE_LIMIT_MS);
    EXPECT_EQ(httpPulse(request.get(), &data, &length), HTTP_IN_PROGRESS);
    EXPECT_EQ(request->state, HTTP_STATE_RESOLVING);
    clock.advance(1);
    EXPECT_EQ(httpPulse(request.get(), &data, &length), HTTP_FAILED);
    request.reset();
    resolverReplaceLookup(nullptr);
}

TEST(HttpClient, LooksUpHostNames)
{
    ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nname"}}, End::Close);
    auto request = httpRequestNewFromUrl(HTTP_METHOD_GET, "http://localhost:%d/", server.port());
    const Outcome outcome = run(request.get());
    EXPECT_EQ(outcome.result, HTTP_DONE);
    EXPECT_EQ(bodyOf(outcome.answer), "name");
}

TEST(HttpClient, ChunksSplitOverManyReceivesArriveWhole)
{
    std::vector<Step> steps;
    for (char c : std::string(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n")) {
        steps.push_back({std::string(1, c), 2});
    }
    ScriptedServer server(steps, End::Hold);
    const Outcome outcome = get(server.port(), "/");
    EXPECT_EQ(outcome.result, HTTP_DONE);
    EXPECT_EQ(outcome.answer, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nabcdefg");
}

TEST(HttpClient, HostileAnswersFailWithoutHanging)
{
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char *what;
        std::string bytes;
        End end;
        std::string endless;
        int result;
        std::string body;
    };
    const Case cases[] = {
        {"length overflows", "HTTP/1.1 200 OK\r\nContent-Length: 184467440737095516160\r\n\r\nx", End::Hold,
         "", HTTP_FAILED, ""},
        {"length above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n", End::Hold, "",
         HTTP_FAILED, ""},
        {"chunk size overflows", chunked + "10000000000000000\r\n", End::Hold, "", HTTP_FAILED, ""},
        {"chunk size unreadable", chunked + "zz\r\n", End::Hold, "", HTTP_FAILED, ""},
        {"endless header", "HTTP/1.1 200 OK\r\n", End::Endless,
         "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n", HTTP_FAILED, ""},
        {"endless size line", chunked, End::Endless, std::string(512, '0'), HTTP_FAILED, ""},
        {"endless body without length", "HTTP/1.1 200 OK\r\n\r\n", End::Endless, std::string(65536, 'b'),
         HTTP_FAILED, ""},
        {"endless chunk", chunked + "7ff000\r\n", End::Endless, std::string(65536, 'c'), HTTP_FAILED, ""},
        {"body larger than announced", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", End::Endless,
         std::string(65536, 'x'), HTTP_DONE, "hello"},
        {"closed at once", "", End::Close, "", HTTP_FAILED, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({{c.bytes}}, c.end, c.endless);
        const Outcome outcome = get(server.port(), "/");
        EXPECT_EQ(outcome.result, c.result);
        if (c.result == HTTP_DONE) {
            EXPECT_EQ(bodyOf(outcome.answer), c.body);
        }
    }
}

TEST(HttpClient, ConnectionCutAtAnyByte)
{
    struct Case {
        std::string answer;
        std::size_t completeAt; // bytes after which the answer is whole
        std::string body;
    };
    const std::string length = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n";
    const Case cases[] = {
        {length, length.size(), "0123456789"},
        {chunked, chunked.rfind("0\r\n") + 2, "abcdefg"},
    };
    for (const Case &c : cases) {
        for (std::size_t cut = 0; cut <= c.answer.size(); ++cut) {
            SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes of " + c.answer);
            ScriptedServer server({{c.answer.substr(0, cut)}}, End::Close);
            const Outcome outcome = get(server.port(), "/");
            EXPECT_EQ(outcome.result, cut >= c.completeAt ? HTTP_DONE : HTTP_FAILED);
            if (outcome.result == HTTP_DONE) {
                EXPECT_EQ(bodyOf(outcome.answer), c.body);
            }
        }
    }
}

// Pulses a request to a silent server into its receiving phase, whose timer the last pulse starts.
bool untilReceiving(HttpRequest *request)
{
    const char *data = nullptr;
    std::size_t length = 0;
    for (int i = 0; i < 2000 && request->state != HTTP_STATE_RECEIVING; ++i) {
        if (httpPulse(request, &data, &length) != HTTP_IN_PROGRESS) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return request->state == HTTP_STATE_RECEIVING && httpPulse(request, &data, &length) == HTTP_IN_PROGRESS;
}

TEST(HttpClient, SilentServerFailsAfterTheReceiveLimit)
{
    FakeClock clock(1'000'000);
    ScriptedServer server({}, End::Hold);
    auto request = httpRequestNew(HTTP_METHOD_GET, "127.0.0.1", server.port(), "/");
    ASSERT_TRUE(untilReceiving(request.get()));
    const char *data = nullptr;
    std::size_t length = 0;
    clock.advance(HTTP_PHASE_LIMIT_MS);
    EXPECT_EQ(httpPulse(request.get(), &data, &length), HTTP_IN_PROGRESS);
    clock.advance(1);
    EXPECT_EQ(httpPulse(request.get(), &data, &length), HTTP_FAILED);
    EXPECT_EQ(request->state, HTTP_STATE_ERROR);
    EXPECT_EQ(httpPulse(request.get(), &data, &length), HTTP_FAILED);
}

// The wall clock is stepped back a day while the server is silent: the limit, measured on the clock
// that never steps, still runs out.
std::uint64_t aDayEarlier()
{
    return 1'000'000'000'000ull - 86'400'000ull;
}

TEST(HttpClient, AWallClockSteppedBackDoesNotStopTheLimit)
{
    FakeClock clock(1'000'000'000'000ull);
    ScriptedServer server({}, End::Hold);
    auto request = httpRequestNew(HTTP_METHOD_GET, "127.0.0.1", server.port(), "/");
    ASSERT_TRUE(untilReceiving(request.get()));
    const char *data = nullptr;
    std::size_t length = 0;
    nowMsReplace(&aDayEarlier);
    clock.advance(HTTP_PHASE_LIMIT_MS + 1);
    EXPECT_EQ(httpPulse(request.get(), &data, &length), HTTP_FAILED);
}

TEST(HttpClient, ReleasesItsDescriptor)
{
    const FdSocketCounts before = fdSocketCounts();
    {
        ScriptedServer server({}, End::Hold);
        auto request = httpRequestNew(HTTP_METHOD_GET, "127.0.0.1", server.port(), "/");
        const char *data = nullptr;
        std::size_t length = 0;
        httpPulse(request.get(), &data, &length);
        EXPECT_EQ(fdSocketCounts().reserved, before.reserved + 1);
        httpFree(request);
    }
    EXPECT_EQ(fdSocketCounts().reserved, before.reserved);
}

class HttpNginx : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        nginx = new NginxServer("    location /chunked/ { ssi on; ssi_types *; }\n"
                                "    location = /hello { return 200 \"hello from nginx\\n\"; }\n");
        std::filesystem::create_directories(nginx->root() + "/chunked");
        content = randomBytes(300000);
        std::ofstream(nginx->root() + "/plain.bin", std::ios::binary) << content;
        std::ofstream(nginx->root() + "/chunked/page.html", std::ios::binary) << content;
    }
    static void TearDownTestSuite()
    {
        delete nginx;
        nginx = nullptr;
    }
    static NginxServer *nginx;
    static std::string content;
};
NginxServer *HttpNginx::nginx = nullptr;
std::string HttpNginx::content;

TEST_F(HttpNginx, PlainAnswers)
{
    Outcome outcome = get(nginx->port(), "/plain.bin");
    ASSERT_EQ(outcome.result, HTTP_DONE) << nginx->errorLog();
    EXPECT_EQ(httpResponseCode(outcome.answer.data(), outcome.answer.size()), 200);
    EXPECT_EQ(header(outcome.answer, "Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(bodyOf(outcome.answer) == content);

    outcome = get(nginx->port(), "/hello");
    ASSERT_EQ(outcome.result, HTTP_DONE);
    EXPECT_EQ(bodyOf(outcome.answer), "hello from nginx\n");

    outcome = get(nginx->port(), "/missing");
    ASSERT_EQ(outcome.result, HTTP_DONE);
    EXPECT_EQ(httpResponseCode(outcome.answer.data(), outcome.answer.size()), 404);
}

TEST_F(HttpNginx, ChunkedAnswers)
{
    const Outcome outcome = get(nginx->port(), "/chunked/page.html");
    ASSERT_EQ(outcome.result, HTTP_DONE) << nginx->errorLog();
    EXPECT_EQ(header(outcome.answer, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(header(outcome.answer, "Content-Length"), "");
    EXPECT_TRUE(bodyOf(outcome.answer) == content);
}

// A server that keeps the connection open after the answer: the framing ends the request, not the close
// (nginx holds the connection for 30 s, so waiting for the close would run past the 20 s bound).
TEST_F(HttpNginx, KeepAliveAnswersEndByTheirFraming)
{
    for (const char *path : {"/plain.bin", "/chunked/page.html"}) {
        SCOPED_TRACE(path);
        auto request = httpRequestNew(HTTP_METHOD_GET, "127.0.0.1", nginx->port(), "%s", path);
        httpAddHeader(request.get(), "Connection", "keep-alive");
        const Outcome outcome = run(request.get());
        ASSERT_EQ(outcome.result, HTTP_DONE);
        EXPECT_EQ(header(outcome.answer, "Connection"), "keep-alive");
        EXPECT_TRUE(bodyOf(outcome.answer) == content);
        // Ended by its framing: the server still holds the connection open, nothing more to read.
        char byte = 0;
        EXPECT_EQ(socketReceive(request->socket, &byte, 1), NET_WOULD_BLOCK);
    }
}

} // namespace
