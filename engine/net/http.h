// The engine's HTTP/1.1 client and its parsers, for tracker announces and UPnP control requests.
//
// A request is built (state 1), then pulsed by its owner's thread until the pulse reports done or failed;
// a pulse never blocks: host names are looked up on the resolver thread and sockets are non-blocking.
// Every request asks the server to close the connection. Each of the three network phases (the host-name
// lookup, sending, which includes connecting, and receiving) may last at most HTTP_PHASE_LIMIT_MS by
// the engine's interval clock, so a test that replaces the clock can run the limit out at once.
//
// What a server answers is outside input. An answer is held to HTTP_MAX_RESPONSE bytes (or the request's
// own lower cap) as received and
// its headers to HTTP_MAX_HEADERS; a length or chunk size that does not fit, a chunk-size line that cannot
// be read, or a connection that closes before the answer's own framing says it is complete (length or
// chunked) ends the request in failure. Only an answer framed by the close itself ends at the close.
//
// The answer parser (httpResponseFrame) and the other parsers are functions over bytes and keep no state
// beyond what they are handed, so tests and fuzz targets call them directly. A request is owned by one
// thread at a time; the parsers may be called from any thread.
#pragma once

#include "engine/net/net.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

inline constexpr int HTTP_METHOD_GET = 1;
inline constexpr int HTTP_METHOD_POST = 2;
inline constexpr int HTTP_METHOD_M_POST = 3;

inline constexpr std::uint8_t HTTP_STATE_BUILDING = 1;
inline constexpr std::uint8_t HTTP_STATE_RESOLVING = 2;
inline constexpr std::uint8_t HTTP_STATE_SENDING = 3;
inline constexpr std::uint8_t HTTP_STATE_RECEIVING = 4;
inline constexpr std::uint8_t HTTP_STATE_DONE = 5;
inline constexpr std::uint8_t HTTP_STATE_ERROR = 6;

inline constexpr std::uint8_t HTTP_FRAMING_UNKNOWN = 1;
inline constexpr std::uint8_t HTTP_FRAMING_CLOSE = 2;
inline constexpr std::uint8_t HTTP_FRAMING_LENGTH = 3;
inline constexpr std::uint8_t HTTP_FRAMING_CHUNKED = 4;

inline constexpr std::uint64_t HTTP_PHASE_LIMIT_MS = 60000;
// Tracker answers and UPnP descriptions are a few kilobytes; 8 MiB leaves room for a huge peer list.
inline constexpr std::size_t HTTP_MAX_RESPONSE = 8u << 20;
inline constexpr std::size_t HTTP_MAX_HEADERS = 64u << 10;
// A chunk-size line (hex digits and any extension) longer than this is refused.
inline constexpr std::size_t HTTP_MAX_SIZE_LINE = 1024;
// The receive buffer grows in these steps.
inline constexpr std::size_t HTTP_RECEIVE_STEP = 1500;

// Pulse results (and httpResponseFrame results).
inline constexpr int HTTP_DONE = 0;
inline constexpr int HTTP_FAILED = 1;
inline constexpr int HTTP_IN_PROGRESS = 2;

// What is known about the framing of an answer received so far. Chunked answers are decoded in place:
// the decoded body is [bodyStart, bodyStart + bodyLength) and undecoded bytes follow it.
struct HttpResponseFraming {
    std::uint8_t framing = HTTP_FRAMING_UNKNOWN;
    std::size_t bodyStart = 0;
    std::size_t bodyLength = 0;     // length: Content-Length; chunked: decoded bytes so far
    std::size_t chunkRemaining = 0; // chunked: bytes of the current chunk still to come
    std::size_t maxResponse = HTTP_MAX_RESPONSE; // the answer's cap, headers included
};

// Runs the framing rule over data[0 .. *used), the whole answer so far; closed says the server has
// closed the connection. HTTP_DONE: the answer is complete and *used is cut to its end (bytes beyond a
// Content-Length, the chunk framing and any trailers are dropped). HTTP_IN_PROGRESS: more is needed;
// *used may have shrunk by decoded chunk framing, and the next call gets the same bytes plus what
// arrived. HTTP_FAILED: the answer can never be valid.
int httpResponseFrame(HttpResponseFraming &framing, std::uint8_t *data, std::size_t *used, bool closed);

struct HttpRequest {
    std::uint8_t state = HTTP_STATE_BUILDING;
    HttpResponseFraming response;
    ResolveHandle resolve;
    std::string host;
    int port = 0;
    std::string target; // the path and query asked for: the base of a relative redirect
    int socket = -1;
    // First the request line and headers, then the answer: bufferUsed bytes, always followed by room.
    std::string requestBuffer;
    std::size_t bufferUsed = 0;
    std::size_t sendPosition = 0;
    std::string requestBody;
    std::size_t bodySent = 0;
    std::size_t receivedTotal = 0;
    std::uint64_t timerStart = 0;

    HttpRequest() = default;
    HttpRequest(const HttpRequest &) = delete;
    HttpRequest &operator=(const HttpRequest &) = delete;
    ~HttpRequest(); // drops the lookup and closes the socket through the descriptor budget
};

// A request for the target formatted from format (a path with its query, or an absolute URL for UPnP)
// at host:port; null for an unknown method or when memory runs out.
std::unique_ptr<HttpRequest> httpRequestNew(int method, const std::string &host, int port, const char *format,
                                            ...) __attribute__((format(printf, 4, 5)));
// The same from a full URL; an unparsable one logs "Invalid HTTP URL: %s" and gives null.
std::unique_ptr<HttpRequest> httpRequestNewFromUrl(int method, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Lowers the cap on the answer's size (status line, headers and body as received) below
// HTTP_MAX_RESPONSE, for callers that know their answers are small. Only while building.
void httpSetMaxResponse(HttpRequest *request, std::size_t maxResponse);
// Only while building; after a failure they do nothing.
void httpAddHeader(HttpRequest *request, const char *name, const char *value);
void httpAddBody(HttpRequest *request, const char *format, ...) __attribute__((format(printf, 2, 3)));
// HTTP_DONE with data at the whole answer (status line and headers included, NUL-terminated, owned by the
// request), HTTP_FAILED, or HTTP_IN_PROGRESS.
int httpPulse(HttpRequest *request, const char **data, std::size_t *length);
// Our side's address of the connection, or none when not connected.
std::optional<std::string> httpLocalAddress(const HttpRequest *request);
void httpFree(std::unique_ptr<HttpRequest> &request);

// "http://" (any case), host, optional ":port" (1..65534, else "Invalid port (%i)"), path ("/" when
// none). length -1 reads up to the first NUL. 0 on success, 1 otherwise.
int httpParseUrl(const char *text, int length, std::string *host, int *port, std::string *path);
// The absolute address a Location header names, resolved against the request that got the answer
// (RFC 3986: "/path", "path", "../path", "?query" and "//host/path" forms); an absolute reference comes
// back as it stands.
std::string httpResolveReference(const HttpRequest &base, const std::string &reference);
// The status code of an answer, or -1.
int httpResponseCode(const void *data, std::size_t length);

// A header wanted by httpFindHeaders; value views point into the data.
struct HttpHeaderField {
    std::string_view name;
    std::optional<std::string_view> value;
};
// The position just after the blank line that ends the headers, or none. Fills the values of the
// wanted headers (names compared whole, ignoring case; the first occurrence wins).
std::optional<std::size_t> httpFindHeaders(const void *data, std::size_t length,
                                           std::span<HttpHeaderField> wanted = {});
// 11 for an HTTP/1.1 request line, 10 for HTTP/1.0, -1 otherwise; method and target copied when asked.
int httpParseRequestLine(const void *data, std::size_t length, std::string *method, std::string *target);
