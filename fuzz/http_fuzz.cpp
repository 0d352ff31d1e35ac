// Feeds arbitrary bytes to the HTTP answer parsers. The answer arrives in pieces whose size the first
// byte picks, as receives would deliver it, and then the server closes. Whatever the bytes, the framing
// must end in done or failed at the close, a finished answer must hold exactly its headers and body, and
// the header and status parsers must only point inside the input.
#include "engine/net/http.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "http invariant broken: %s\n", what);
        std::abort();
    }
}

void checkFraming(const std::uint8_t *data, std::size_t size, std::size_t step)
{
    std::vector<std::uint8_t> buffer;
    buffer.reserve(size);
    HttpResponseFraming framing;
    std::size_t used = 0;
    std::size_t offset = 0;
    int result = HTTP_IN_PROGRESS;
    while (result == HTTP_IN_PROGRESS) {
        const bool closed = offset == size;
        const std::size_t n = std::min(step, size - offset);
        // Only the first `used` bytes belong to the answer; new bytes go after them, as in a receive.
        buffer.resize(used + n);
        if (n > 0) {
            std::memcpy(buffer.data() + used, data + offset, n);
        }
        offset += n;
        used += n;
        const std::size_t before = used;
        result = httpResponseFrame(framing, buffer.data(), &used, closed);
        require(used <= before, "framing grew the answer");
        buffer.resize(used);
        require(result == HTTP_DONE || result == HTTP_FAILED || !closed, "no verdict at the close");
    }
    if (result == HTTP_DONE) {
        require(framing.bodyStart <= used, "body starts after the answer");
        if (framing.framing == HTTP_FRAMING_LENGTH || framing.framing == HTTP_FRAMING_CHUNKED) {
            require(used == framing.bodyStart + framing.bodyLength, "body length differs from the framing");
        }
        require(used <= HTTP_MAX_RESPONSE, "answer above the cap");
        require(framing.chunkRemaining == 0 || framing.framing != HTTP_FRAMING_CHUNKED ||
                    used == framing.bodyStart + framing.bodyLength,
                "chunk left open");
    }
}

void checkViews(const std::uint8_t *data, std::size_t size)
{
    HttpHeaderField wanted[] = {
        {"Content-Length", std::nullopt}, {"Location", std::nullopt}, {"transfer-encoding", std::nullopt}};
    const auto body = httpFindHeaders(data, size, wanted);
    if (body) {
        require(*body <= size, "body position outside the input");
        for (const HttpHeaderField &field : wanted) {
            if (field.value) {
                const auto *begin = reinterpret_cast<const std::uint8_t *>(field.value->data());
                require(begin >= data && begin + field.value->size() <= data + *body, "header value outside");
            }
        }
    }
    const int code = httpResponseCode(data, size);
    require(code == -1 || (code >= 100 && code <= 999), "status code out of range");
    std::string method;
    std::string target;
    const int version = httpParseRequestLine(data, size, &method, &target);
    require(version == -1 || version == 10 || version == 11, "request line version");
    std::string host;
    std::string path;
    int port = 0;
    if (httpParseUrl(reinterpret_cast<const char *>(data), static_cast<int>(size), &host, &port, &path) ==
        0) {
        require(port >= 1 && port <= 65534, "url port out of range");
        require(!path.empty() && path[0] == '/', "url path without its slash");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t step = 1 + data[0] % 64;
    checkFraming(data + 1, size - 1, step);
    checkFraming(data + 1, size - 1, size);
    checkViews(data + 1, size - 1);
    return 0;
}
