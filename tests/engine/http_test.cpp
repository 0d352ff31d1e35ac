// The HTTP parsers, straight from bytes: URLs, status lines, headers, request lines and the framing of
// answers (including hostile ones), without any socket.
#include "engine/net/http.h"

#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using enginetest::StderrCapture;

TEST(HttpParseUrl, Table)
{
    struct Case {
        const char *url;
        int result;
        const char *host;
        int port;
        const char *path;
        const char *log;
    };
    const Case cases[] = {
        {"http://tracker.example/announce.php", 0, "tracker.example", 80, "/announce.php", ""},
        {"http://tracker.example:6969", 0, "tracker.example", 6969, "/", ""},
        {"HTTP://Tracker:6969/a?b=c:d", 0, "Tracker", 6969, "/a?b=c:d", ""},
        {"http://127.0.0.1:65534/", 0, "127.0.0.1", 65534, "/", ""},
        {"http://host:0/announce", 1, "", 0, "", "Invalid port (0)"},
        {"http://host:65535/announce", 1, "", 0, "", "Invalid port (65535)"},
        {"http://host:/announce", 1, "", 0, "", "Invalid port (0)"},
        {"https://host/announce", 1, "", 0, "", ""},
        {"http:/", 1, "", 0, "", ""},
        {"udp://host:80/announce", 1, "", 0, "", ""},
        {"http://", 0, "", 80, "/", ""}, // an empty host is the caller's to judge
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        std::string host;
        std::string path;
        int port = 0;
        StderrCapture capture;
        EXPECT_EQ(httpParseUrl(c.url, -1, &host, &port, &path), c.result);
        const std::string log = capture.text();
        if (c.result == 0) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(path, c.path);
        }
        // An empty expectation means that nothing was logged at all.
        if (*c.log == '\0') {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
    }
    // The length bounds the text: the port stops at the given length.
    std::string host;
    std::string path;
    int port = 0;
    EXPECT_EQ(httpParseUrl("http://h:6969999", 13, &host, &port, &path), 0);
    EXPECT_EQ(port, 6969);
}

TEST(HttpResponseCode, Table)
{
    struct Case {
        std::string status;
        int code;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200}, {"HTTP/1.0 301 Moved Permanently\r\n", 301},
        {"http/1.1\t  404\r\n", 404}, {"HTTP/1.1 200", 200}, // exactly 12 bytes, code at the end
        {"HTTP/1.1 2000 OK\r\n", -1}, {"HTTP/1.1 099 Low\r\n", -1},
        {"HTTP/1.2 200 OK\r\n", -1},  {"HTTP/2 200 OK\r\n\r\n", -1},
        {"HTTP/1.1 20 OK\r\n", -1},   {"HTTP/1.1", -1},
        {"ICY 200 OK\r\n\r\n", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(httpResponseCode(c.status.data(), c.status.size()), c.code);
    }
}

TEST(HttpFindHeaders, SeparatorsAndWantedValues)
{
    struct Case {
        std::string headers; // up to and with the separator
        std::string body;
        bool found;
        std::optional<std::string> length;
        std::optional<std::string> location;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", true, "5", std::nullopt},
        {"HTTP/1.1 302 Found\nlocation:\t http://a/b\nContent-length:7\n\n", "body\n\n", true, "7",
         "http://a/b"},
        {"HTTP/1.1 200 OK\rContent-Length: 3\r\r", "abc", true, "3", std::nullopt},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "", false, std::nullopt, std::nullopt},
        // Only whole names match, and the first of two wins.
        {"HTTP/1.1 200 OK\r\nContent: 9\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "x", true, "1",
         std::nullopt},
        // The first line is never a header, and lines without a colon are skipped.
        {"Content-Length: 4\r\n  no colon here\r\n   Location: x\r\n\r\n", "", true, std::nullopt, "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers);
        const std::string data = c.headers + c.body;
        HttpHeaderField wanted[] = {{"Content-Length", std::nullopt}, {"Location", std::nullopt}};
        const auto body = httpFindHeaders(data.data(), data.size(), wanted);
        ASSERT_EQ(body.has_value(), c.found);
        if (!body) {
            continue;
        }
        EXPECT_EQ(*body, c.headers.size());
        EXPECT_EQ(wanted[0].value ? std::optional<std::string>(std::string(*wanted[0].value)) : std::nullopt,
                  c.length);
        EXPECT_EQ(wanted[1].value ? std::optional<std::string>(std::string(*wanted[1].value)) : std::nullopt,
                  c.location);
    }
}

TEST(HttpParseRequestLine, Table)
{
    struct Case {
        std::string line;
        int version;
        const char *method;
        const char *target;
    };
    const Case cases[] = {
        {"GET /announce?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 11, "GET", "/announce?x=1"},
        {"M-POST\t/ctl\thttp/1.0\n", 10, "M-POST", "/ctl"},
        {"NOTIFY * HTTP/1.1", 11, "NOTIFY", "*"},
        {"GET / HTTP/2.0\r\n", -1, "", ""},
        {"GET /\r\n", -1, "", ""},
        {"GET / b HTTP/1.1\r\n", -1, "", ""},
        {"", -1, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string method;
        std::string target;
        EXPECT_EQ(httpParseRequestLine(c.line.data(), c.line.size(), &method, &target), c.version);
        if (c.version > 0) {
            EXPECT_EQ(method, c.method);
            EXPECT_EQ(target, c.target);
        }
    }
}

// Feeds an answer to the framing rule in pieces of the given size, then closes; the verdict and the
// answer as the client would hand it out.
std::pair<int, std::string> frame(const std::string &answer, std::size_t step, bool close = true)
{
    HttpResponseFraming framing;
    std::vector<std::uint8_t> buffer;
    std::size_t used = 0;
    std::size_t offset = 0;
    for (;;) {
        const std::size_t n = std::min(step, answer.size() - offset);
        buffer.resize(used + n);
        std::copy(answer.begin() + static_cast<long>(offset), answer.begin() + static_cast<long>(offset + n),
                  buffer.begin() + static_cast<long>(used));
        used += n;
        offset += n;
        const bool closed = close && offset == answer.size() && n == 0;
        const int result = httpResponseFrame(framing, buffer.data(), &used, closed);
        buffer.resize(used);
        if (result != HTTP_IN_PROGRESS || (n == 0 && !closed)) {
            return {result, std::string(buffer.begin(), buffer.end())};
        }
    }
}

TEST(HttpResponseFrame, AnswersInAnySplit)
{
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
                                "4\r\nabcd\r\n3;name=value\r\nefg\r\n0\r\nTrailer: dropped\r\n\r\n";
    const std::string chunkedHeaders = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n";
    struct Case {
        const char *what;
        std::string answer;
        int result;
        std::string delivered;
    };
    const Case cases[] = {
        {"length cuts extra bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", HTTP_DONE,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
        {"length zero", "HTTP/1.1 204 No\r\nContent-Length: 0\r\n\r\n", HTTP_DONE,
         "HTTP/1.1 204 No\r\nContent-Length: 0\r\n\r\n"},
        {"chunked decoded in place", chunked, HTTP_DONE, chunkedHeaders + "abcdefg"},
        {"chunked with bare line feeds", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nab\n0\n",
         HTTP_DONE, "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nab"},
        {"until close", "HTTP/1.0 200 OK\n\nd8:intervali60ee", HTTP_DONE,
         "HTTP/1.0 200 OK\n\nd8:intervali60ee"},
        {"bare line feeds end headers", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", HTTP_DONE,
         "HTTP/1.1 200 OK\nContent-Length: 2\n\nok"},
        {"closed before the length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", HTTP_FAILED, ""},
        {"closed inside a chunk", chunkedHeaders + "4\r\nab", HTTP_FAILED, ""},
        {"closed before the last chunk", chunkedHeaders + "4\r\nabcd\r\n", HTTP_FAILED, ""},
        {"closed inside the headers", "HTTP/1.1 200 OK\r\nContent-Le", HTTP_FAILED, ""},
        {"nothing at all", "", HTTP_FAILED, ""},
        {"length overflows", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nx",
         HTTP_FAILED, ""},
        {"length above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n", HTTP_FAILED, ""},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", HTTP_FAILED, ""},
        {"chunk size overflows", chunkedHeaders + "FFFFFFFFFFFFFFFFFFFFFFFF\r\nx", HTTP_FAILED, ""},
        {"chunk size above the cap", chunkedHeaders + "800001\r\nx", HTTP_FAILED, ""},
        {"chunk size unreadable", chunkedHeaders + "zz\r\nab\r\n0\r\n\r\n", HTTP_FAILED, ""},
        {"chunk longer than its size", chunkedHeaders + "4\r\nabcdXYZ\r\n0\r\n\r\n", HTTP_FAILED, ""},
    };
    for (const Case &c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
            const auto [result, delivered] = frame(c.answer, step);
            EXPECT_EQ(result, c.result);
            if (c.result == HTTP_DONE) {
                EXPECT_EQ(delivered, c.delivered);
            }
        }
    }
}

TEST(HttpResponseFrame, HeadersAndSizeLinesAreBounded)
{
    // Neither a header nor a size line that never ends may grow the answer without limit.
    std::string endlessHeader = "HTTP/1.1 200 OK\r\n";
    while (endlessHeader.size() <= HTTP_MAX_HEADERS) {
        endlessHeader += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    }
    EXPECT_EQ(frame(endlessHeader, 1500, false).first, HTTP_FAILED);
    EXPECT_EQ(frame(endlessHeader.substr(0, HTTP_MAX_HEADERS - 100), 1500, false).first, HTTP_IN_PROGRESS);

    const std::string endlessSizeLine =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(HTTP_MAX_SIZE_LINE + 1, '0');
    EXPECT_EQ(frame(endlessSizeLine, 100, false).first, HTTP_FAILED);
    // The CR of a size line waits for its LF instead of taking it for chunk data.
    EXPECT_EQ(frame("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r", 4096, false).first,
              HTTP_IN_PROGRESS);
}

} // namespace

TEST(HttpResolveReference, RelativeLocationsFollowTheRequest)
{
    HttpRequest base;
    base.host = "tracker.example";
    base.port = 8080;
    base.target = "/a/b/announce?info_hash=x";
    struct Case {
        const char *reference;
        const char *expected;
    } cases[] = {
        {"http://other:1/x", "http://other:1/x"},
        {"HTTP://other/x", "HTTP://other/x"},
        {"//other:2/y", "http://other:2/y"},
        {"/root?q=1", "http://tracker.example:8080/root?q=1"},
        {"next", "http://tracker.example:8080/a/b/next"},
        {"../up/announce", "http://tracker.example:8080/a/up/announce"},
        {"../../../../top", "http://tracker.example:8080/top"},
        {"./same/./x", "http://tracker.example:8080/a/b/same/x"},
        {"?k=v", "http://tracker.example:8080/a/b/announce?k=v"},
        {"dir/", "http://tracker.example:8080/a/b/dir/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(httpResolveReference(base, c.reference), c.expected);
    }
}
