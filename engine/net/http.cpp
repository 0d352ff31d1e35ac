// Design note. The answer is read into one buffer and the framing rule runs after every receive, so a
// chunked body is decoded while it arrives and the undecoded tail that has to move is never more than
// one receive. Every size the server states is checked against the answer cap before it is believed,
// which keeps the buffer, and the time spent on it, bounded whatever the server sends.
#include "engine/net/http.h"

#include "engine/base/utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/socket.h>

namespace {

bool isSpace(std::uint8_t c)
{
    return c == ' ' || c == '\t';
}

// CR and LF each end a line by themselves, so a CRLF pair reads as one line end followed by an
// empty line. The parsers below cope with that empty line: frameChunked skips it and
// httpFindHeaders finds no colon in it.
bool isLineEnd(std::uint8_t c)
{
    return c == '\r' || c == '\n';
}

// Returns -1 for anything that is not a hex digit, which frameChunked uses as the signal that the
// size has ended.
int hexValue(std::uint8_t c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A decimal Content-Length: digits, then nothing but spaces and tabs. None when it is not that or when
// it is larger than limit.
std::optional<std::size_t> parseLength(std::string_view text, std::size_t limit)
{
    std::size_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + static_cast<std::size_t>(text[i] - '0');
        // Tested after each digit, so a long number stops at the first digit that passes the
        // limit. With a limit of 800, "8000" goes 8, 80, 800 and is refused at 8000.
        if (value > limit) {
            return std::nullopt;
        }
    }
    if (i == 0) {
        return std::nullopt;
    }
    for (; i < text.size(); ++i) {
        if (!isSpace(static_cast<std::uint8_t>(text[i]))) {
            return std::nullopt;
        }
    }
    return value;
}

// Decodes chunks in place. The buffer holds headers, then decoded body, then undecoded tail; write
// stays at bodyStart + bodyLength while read runs ahead over size lines. With bodyStart 100 and
// "4\r\nWiki\r\n0\r\n\r\n", the size line moves read to 103, the four bytes are copied down to 100
// and *used ends at 104. The position inside a chunk is kept in framing.chunkRemaining, so a chunk
// may be spread over many calls.
int frameChunked(HttpResponseFraming &framing, std::uint8_t *data, std::size_t *used, bool closed)
{
    const std::size_t end = *used;
    std::size_t read = framing.bodyStart + framing.bodyLength;
    std::size_t write = read;
    int result = HTTP_IN_PROGRESS;
    while (result == HTTP_IN_PROGRESS) {
        if (framing.chunkRemaining > 0) {
            const std::size_t n = std::min(framing.chunkRemaining, end - read);
            // The chunk is not complete but the received bytes are used up; chunkRemaining lets
            // the next call carry on in the middle of it.
            if (n == 0) {
                break;
            }
            // Source and destination can overlap, since the data only slide down over the size
            // lines already consumed.
            std::memmove(data + write, data + read, n);
            write += n;
            read += n;
            framing.chunkRemaining -= n;
            framing.bodyLength += n;
            continue;
        }
        // The line ends after the previous chunk's data are skipped with the size line.
        std::size_t line = read;
        while (line < end && isLineEnd(data[line])) {
            ++line;
        }
        std::size_t lineEnd = line;
        while (lineEnd < end && !isLineEnd(data[lineEnd])) {
            ++lineEnd;
        }
        // The size line has no end yet. Its start is kept in the tail and parsed afresh on the
        // next call, while the line ends skipped before it are dropped. The length test keeps a
        // line that never ends from piling up.
        if (lineEnd == end) {
            if (end - line > HTTP_MAX_SIZE_LINE) {
                return HTTP_FAILED;
            }
            read = line;
            break;
        }
        std::size_t size = 0;
        std::size_t digits = 0;
        // Stops at the first byte that is not a hex digit, so a chunk extension is ignored:
        // "1a;x=1" gives 26. The cap is tested on each digit, before the next one multiplies the
        // size again.
        for (std::size_t i = line; i < lineEnd && hexValue(data[i]) >= 0; ++i, ++digits) {
            size = size * 16 + static_cast<std::size_t>(hexValue(data[i]));
            if (size > framing.maxResponse) {
                return HTTP_FAILED;
            }
        }
        if (digits == 0 || lineEnd - line > HTTP_MAX_SIZE_LINE) {
            return HTTP_FAILED;
        }
        // The zero chunk completes the answer at once, without waiting for the trailers or the
        // blank line after them. This test comes before the one for a lone CR because no data
        // follow that an LF could corrupt.
        if (size == 0) {
            write = framing.bodyStart + framing.bodyLength; // trailers are dropped
            read = end;
            result = HTTP_DONE;
            break;
        }
        if (data[lineEnd] == '\r' && lineEnd + 1 == end) {
            // Its LF may still come; taken as data it would corrupt the chunk.
            read = line;
            break;
        }
        // Each chunk was within the cap by itself; this bounds their sum together with the
        // headers.
        if (framing.bodyStart + framing.bodyLength + size > framing.maxResponse) {
            return HTTP_FAILED;
        }
        // Reading data[lineEnd + 1] stays inside the received bytes because a CR in the last
        // position has already left the loop above. A lone CR or LF is accepted as the end of the
        // line and skips one byte.
        read = lineEnd + (data[lineEnd] == '\r' && data[lineEnd + 1] == '\n' ? 2 : 1);
        framing.chunkRemaining = size;
    }
    // Closes the gap between the decoded body and the tail. The next call starts reading at
    // bodyStart + bodyLength, so the tail has to begin exactly there.
    if (read < end) {
        std::memmove(data + write, data + read, end - read);
    }
    *used = write + (end - read);
    // A connection that closes before the zero chunk means a truncated body, so what was decoded
    // is not passed off as complete.
    if (result == HTTP_IN_PROGRESS && closed) {
        return HTTP_FAILED;
    }
    return result;
}

std::string formatted(const char *format, va_list arguments)
{
    // Measuring uses up a va_list, so the first pass runs on a copy and leaves arguments for the
    // pass that writes.
    va_list measure;
    va_copy(measure, arguments);
    const int want = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    // Empty output and a formatting error both come back as an empty string.
    if (want > 0) {
        text.resize(static_cast<std::size_t>(want));
        // The extra byte is for the terminator vsnprintf writes, which lands on the one the string
        // already keeps after its last character.
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    }
    return text;
}

// The error state is let through so that a caller can make a row of add calls without checking
// each one; the failure then comes out of httpPulse.
void requireBuildingOrFailed(const HttpRequest *request)
{
    TR_ASSERT_TEXT(request->state == HTTP_STATE_BUILDING || request->state == HTTP_STATE_ERROR,
                   "HTTP_STATE_ERROR == http->state");
}

// A timerStart of 0 means the clock is not running, and the first call starts it. Setting it back
// to 0 therefore gives the next phase a full limit. The first comparison keeps the unsigned
// subtraction from wrapping.
bool phaseExpired(HttpRequest *request)
{
    const std::uint64_t now = monotonicMs();
    if (request->timerStart == 0) {
        request->timerStart = now;
    }
    return now > request->timerStart && now - request->timerStart > HTTP_PHASE_LIMIT_MS;
}

// A failed connect is not reported here: the state moves on to sending, and pulseSending turns a
// negative socket into HTTP_FAILED.
void connectRequest(HttpRequest *request, const in_addr &address)
{
    request->timerStart = 0; // the sending phase has a limit of its own
    request->socket =
        socketConnect(&address, htons(static_cast<std::uint16_t>(request->port)), SOCK_STREAM, true);
    request->state = HTTP_STATE_SENDING;
}

// Sends from text at position until all of it is gone: HTTP_DONE, HTTP_IN_PROGRESS or HTTP_FAILED.
int sendAll(int socket, const std::string &text, std::size_t &position)
{
    while (position < text.size()) {
        const int sent = socketSend(socket, text.data() + position, text.size() - position);
        if (sent & NET_CLOSED) {
            return HTTP_FAILED;
        }
        if (sent < 0) {
            return HTTP_IN_PROGRESS;
        }
        position += static_cast<std::size_t>(sent);
    }
    return HTTP_DONE;
}

int pulseSending(HttpRequest *request)
{
    if (request->socket < 0 || phaseExpired(request)) {
        return HTTP_FAILED;
    }
    int result = sendAll(request->socket, request->requestBuffer, request->sendPosition);
    if (result == HTTP_DONE) {
        result = sendAll(request->socket, request->requestBody, request->bodySent);
    }
    if (result != HTTP_DONE) {
        return result;
    }
    // The buffer that held the request is reused for the answer, so it must be empty and
    // bufferUsed zero before the first receive. Clearing timerStart gives the receiving phase its
    // own limit.
    request->requestBody = std::string();
    request->requestBuffer.clear();
    request->bufferUsed = 0;
    request->timerStart = 0;
    request->state = HTTP_STATE_RECEIVING;
    return HTTP_IN_PROGRESS;
}

int pulseReceiving(HttpRequest *request)
{
    // Sampled before reading but acted on only after the socket is drained, so an answer whose
    // last bytes are already waiting still succeeds on the pulse that finds the limit passed.
    const bool expired = phaseExpired(request);
    for (;;) {
        std::string &buffer = request->requestBuffer;
        // buffer.size() is the room and bufferUsed the filled part. Each receive gets at least
        // HTTP_RECEIVE_STEP free bytes; room that chunk decoding wins back is used before the
        // buffer grows.
        if (buffer.size() - request->bufferUsed < HTTP_RECEIVE_STEP) {
            try {
                buffer.resize(buffer.size() + HTTP_RECEIVE_STEP);
            } catch (const std::exception &) {
                return HTTP_FAILED;
            }
        }
        const int received = socketReceive(request->socket, buffer.data() + request->bufferUsed,
                                           buffer.size() - request->bufferUsed);
        const bool closed = (received & NET_CLOSED) != 0;
        if (!closed && received < 0) {
            break;
        }
        if (!closed) {
            request->bufferUsed += static_cast<std::size_t>(received);
            request->receivedTotal += static_cast<std::size_t>(received);
            // receivedTotal counts raw bytes, whereas bufferUsed shrinks as chunks are decoded.
            // Size lines thus count against the cap too: a body sent as "1\r\nx\r\n" costs six
            // bytes for each one kept.
            if (request->receivedTotal > request->response.maxResponse) {
                logMessage(TR_LOG_DEBUG, "HTTP answer from %s:%d is larger than %zu bytes",
                           request->host.c_str(), request->port, request->response.maxResponse);
                return HTTP_FAILED;
            }
        }
        const int framed = httpResponseFrame(
            request->response, reinterpret_cast<std::uint8_t *>(buffer.data()), &request->bufferUsed, closed);
        if (framed != HTTP_IN_PROGRESS) {
            return framed;
        }
        if (closed) {
            return HTTP_FAILED;
        }
    }
    return expired ? HTTP_FAILED : HTTP_IN_PROGRESS;
}

} // namespace

// Decides whether the answer is complete. The headers are parsed once, on the first call that sees
// their end, and the result is kept in framing for later calls. bodyLength is the expected length
// under HTTP_FRAMING_LENGTH but the amount decoded so far under HTTP_FRAMING_CHUNKED.
int httpResponseFrame(HttpResponseFraming &framing, std::uint8_t *data, std::size_t *used, bool closed)
{
    if (framing.framing == HTTP_FRAMING_UNKNOWN) {
        HttpHeaderField wanted[] = {{"Content-Length", std::nullopt}, {"Transfer-Encoding", std::nullopt}};
        const std::optional<std::size_t> body = httpFindHeaders(data, *used, wanted);
        if (!body) {
            return closed || *used > HTTP_MAX_HEADERS ? HTTP_FAILED : HTTP_IN_PROGRESS;
        }
        framing.bodyStart = *body;
        framing.bodyLength = 0;
        framing.chunkRemaining = 0;
        // Chunked wins over Content-Length when both are sent, since the length would not describe
        // the encoded bytes.
        if (wanted[1].value && startsWithCaseless(*wanted[1].value, "chunked")) {
            framing.framing = HTTP_FRAMING_CHUNKED;
        } else if (wanted[0].value && !wanted[0].value->empty()) {
            // The limit is the room left after the headers: with a cap of 1000 and a body starting
            // at 200, up to 800 is accepted. The min keeps the subtraction from wrapping when the
            // headers alone exceed the cap.
            const auto length = parseLength(*wanted[0].value, framing.maxResponse - std::min(framing.maxResponse, *body));
            if (!length) {
                return HTTP_FAILED;
            }
            framing.framing = HTTP_FRAMING_LENGTH;
            framing.bodyLength = *length;
        } else {
            framing.framing = HTTP_FRAMING_CLOSE;
        }
    }
    switch (framing.framing) {
    case HTTP_FRAMING_LENGTH:
        // Bytes beyond the stated length are cut off by lowering *used.
        if (*used >= framing.bodyStart + framing.bodyLength) {
            *used = framing.bodyStart + framing.bodyLength;
            return HTTP_DONE;
        }
        return closed ? HTTP_FAILED : HTTP_IN_PROGRESS;
    case HTTP_FRAMING_CHUNKED:
        return frameChunked(framing, data, used, closed);
    default:
        // With neither header, only the close of the connection marks the end, so closing means
        // success here and failure in the other framings.
        return closed ? HTTP_DONE : HTTP_IN_PROGRESS;
    }
}

// The request owns its lookup and its socket, so destroying it in any state abandons whatever is
// under way.
HttpRequest::~HttpRequest()
{
    resolverRelease(resolve);
    if (socket >= 0) {
        socketClose(socket);
    }
}

// Writes the request line and the fixed headers but leaves the header block open: httpAddHeader
// appends to it, and the first httpPulse adds the length and the blank line. Returns null for an
// unknown method or when building fails.
std::unique_ptr<HttpRequest> httpRequestNew(int method, const std::string &host, int port, const char *format,
                                            ...)
{
    const char *methodName = method == HTTP_METHOD_GET      ? "GET"
                             : method == HTTP_METHOD_POST   ? "POST"
                             : method == HTTP_METHOD_M_POST ? "M-POST"
                                                            : nullptr;
    if (methodName == nullptr) {
        return nullptr;
    }
    std::unique_ptr<HttpRequest> request(new (std::nothrow) HttpRequest);
    if (request == nullptr) {
        return nullptr;
    }
    try {
        request->host = host;
        request->port = port;
        va_list arguments;
        va_start(arguments, format);
        const std::string target = formatted(format, arguments);
        va_end(arguments);
        // Kept apart from the request text because that buffer is later overwritten by the answer,
        // while httpResolveReference still needs the target.
        request->target = target;
        if (bufferAppendFormat(
                request->requestBuffer,
                "%s %s HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: rivo/1.0\r\nConnection: close\r\n", methodName,
                target.c_str(), host.c_str(), port) != 0) {
            return nullptr;
        }
    } catch (const std::exception &) {
        return nullptr;
    }
    return request;
}

std::unique_ptr<HttpRequest> httpRequestNewFromUrl(int method, const char *format, ...)
{
    std::string url;
    std::string host;
    std::string path;
    int port = 0;
    try {
        va_list arguments;
        va_start(arguments, format);
        url = formatted(format, arguments);
        va_end(arguments);
    } catch (const std::exception &) {
        return nullptr;
    }
    if (httpParseUrl(url.c_str(), static_cast<int>(url.size()), &host, &port, &path) != 0) {
        logMessage(TR_LOG_ERROR, "Invalid HTTP URL: %s", url.c_str());
        return nullptr;
    }
    // The path goes through "%s" because it may hold percent signs: "%20" used as the format
    // itself would be read as a conversion.
    return httpRequestNew(method, host, port, "%s", path.c_str());
}

void httpAddHeader(HttpRequest *request, const char *name, const char *value)
{
    requireBuildingOrFailed(request);
    if (request->state == HTTP_STATE_BUILDING &&
        bufferAppendFormat(request->requestBuffer, "%s: %s\r\n", name, value) != 0) {
        request->state = HTTP_STATE_ERROR;
    }
}

// Calls add up, and the length is taken from the total at the first httpPulse, so the whole body
// has to be added before that.
void httpAddBody(HttpRequest *request, const char *format, ...)
{
    requireBuildingOrFailed(request);
    if (request->state != HTTP_STATE_BUILDING) {
        return;
    }
    try {
        va_list arguments;
        va_start(arguments, format);
        request->requestBody += formatted(format, arguments);
        va_end(arguments);
    } catch (const std::exception &) {
        request->state = HTTP_STATE_ERROR;
    }
}

void httpSetMaxResponse(HttpRequest *request, std::size_t maxResponse)
{
    requireBuildingOrFailed(request);
    request->response.maxResponse = std::min(maxResponse, HTTP_MAX_RESPONSE);
}

// Moves the request on by as much as is possible now and is called again while it returns
// HTTP_IN_PROGRESS. *data and *length are set only with HTTP_DONE, and *data points into the
// request's own buffer, so it must not be used after httpFree. Repeated calls after the end give
// the same answer again.
int httpPulse(HttpRequest *request, const char **data, std::size_t *length)
{
    switch (request->state) {
    case HTTP_STATE_BUILDING: {
        // Runs once, as every path out of this case leaves the building state. The blank line
        // closes the headers.
        if (bufferAppendFormat(request->requestBuffer, "Content-length: %i\r\n\r\n",
                               static_cast<int>(request->requestBody.size())) != 0) {
            request->state = HTTP_STATE_ERROR;
            return HTTP_FAILED;
        }
        in_addr address{};
        // A host that is already a dotted address skips the resolver and connects straight away.
        if (parseIPv4(request->host.c_str(), &address) == 0) {
            connectRequest(request, address);
            return HTTP_IN_PROGRESS;
        }
        request->resolve = resolverSubmit(request->host);
        request->state = request->resolve != nullptr ? HTTP_STATE_RESOLVING : HTTP_STATE_ERROR;
        request->timerStart = 0;
        phaseExpired(request); // starts the lookup's clock
        return request->state == HTTP_STATE_ERROR ? HTTP_FAILED : HTTP_IN_PROGRESS;
    }
    case HTTP_STATE_RESOLVING: {
        in_addr address{};
        const int status = resolverPoll(request->resolve, &address);
        if (status == RESOLVE_PENDING) {
            if (phaseExpired(request)) {
                logMessage(TR_LOG_DEBUG, "HTTP: looking up %s took too long", request->host.c_str());
                resolverRelease(request->resolve);
                request->state = HTTP_STATE_ERROR;
                return HTTP_FAILED;
            }
            return HTTP_IN_PROGRESS;
        }
        resolverRelease(request->resolve);
        if (status != RESOLVE_DONE) {
            request->state = HTTP_STATE_ERROR;
            return HTTP_FAILED;
        }
        connectRequest(request, address);
        [[fallthrough]];
    }
    case HTTP_STATE_SENDING: {
        const int result = pulseSending(request);
        if (result == HTTP_FAILED) {
            request->state = HTTP_STATE_ERROR;
        }
        return result;
    }
    case HTTP_STATE_RECEIVING: {
        const int result = pulseReceiving(request);
        if (result == HTTP_FAILED) {
            request->state = HTTP_STATE_ERROR;
            return HTTP_FAILED;
        }
        if (result == HTTP_IN_PROGRESS) {
            return HTTP_IN_PROGRESS;
        }
        request->state = HTTP_STATE_DONE;
        [[fallthrough]];
    }
    case HTTP_STATE_DONE:
        // Drops the unused room and any undecoded tail. The result is the headers followed by the
        // body; a chunked body is already decoded, although its Transfer-Encoding header is still
        // there.
        request->requestBuffer.resize(request->bufferUsed);
        *data = request->requestBuffer.c_str();
        *length = request->bufferUsed;
        return HTTP_DONE;
    default:
        return HTTP_FAILED;
    }
}

std::optional<std::string> httpLocalAddress(const HttpRequest *request)
{
    if (request->socket < 0) {
        return std::nullopt;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(request->socket, reinterpret_cast<sockaddr *>(&local), &size) != 0) {
        return std::nullopt;
    }
    char text[16];
    formatIPv4(&local.sin_addr, text, sizeof text);
    return std::string(text);
}

void httpFree(std::unique_ptr<HttpRequest> &request)
{
    request.reset();
}

int httpParseUrl(const char *text, int length, std::string *host, int *port, std::string *path)
{
    const std::size_t size = length < 0 ? std::strlen(text) : static_cast<std::size_t>(length);
    const std::string_view url(text, size);
    if (size < 7 || !startsWithCaseless(url, "http://")) {
        return 1;
    }
    const std::string_view rest = url.substr(7);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::size_t colon = authority.rfind(':');
    int portNumber = 80;
    if (colon != std::string_view::npos) {
        char digits[6] = {};
        authority.substr(colon + 1, 5).copy(digits, 5);
        portNumber = static_cast<int>(std::strtol(digits, nullptr, 10));
        if (portNumber < 1 || portNumber > 65534) {
            logMessage(TR_LOG_ERROR, "Invalid port (%i)", portNumber);
            return 1;
        }
    }
    try {
        *host = std::string(authority.substr(0, colon));
        *path = slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
    } catch (const std::exception &) {
        return 1;
    }
    *port = portNumber;
    return 0;
}

int httpResponseCode(const void *data, std::size_t length)
{
    const std::string_view text(static_cast<const char *>(data), length);
    // Twelve bytes are the shortest usable status line: eight for "HTTP/1.1", one space and three
    // digits.
    if (length < 12 || !startsWithCaseless(text, "HTTP/1.") || (text[7] != '0' && text[7] != '1') ||
        !isSpace(static_cast<std::uint8_t>(text[8]))) {
        return -1;
    }
    std::size_t i = 9;
    while (i < length && isSpace(static_cast<std::uint8_t>(text[i]))) {
        ++i;
    }
    int code = 0;
    for (int n = 0; n < 3; ++n, ++i) {
        if (i >= length || text[i] < '0' || text[i] > '9') {
            return -1;
        }
        code = code * 10 + (text[i] - '0');
    }
    // A fourth digit makes the code invalid, so "2000" is not taken for 200.
    if (i < length && text[i] >= '0' && text[i] <= '9') {
        return -1;
    }
    return code < 100 ? -1 : code;
}

// Returns the offset of the body, or none while the end of the headers has not arrived, in which
// case wanted is left untouched. The values are views into data, so they must be used before that
// buffer is moved or grown.
std::optional<std::size_t> httpFindHeaders(const void *data, std::size_t length,
                                           std::span<HttpHeaderField> wanted)
{
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    std::size_t headersEnd = 0;
    std::size_t body = 0;
    bool found = false;
    for (const char *separator : {"\r\n\r\n", "\n\n", "\r\r"}) {
        const std::size_t separatorLength = std::strlen(separator);
        if (const std::uint8_t *at = memFind(bytes, length, separator, separatorLength)) {
            headersEnd = static_cast<std::size_t>(at - bytes);
            body = headersEnd + separatorLength;
            found = true;
            break;
        }
    }
    if (!found) {
        return std::nullopt;
    }
    for (HttpHeaderField &field : wanted) {
        field.value.reset();
    }
    std::size_t missing = wanted.size();
    std::size_t position = 0;
    bool firstLine = true;
    while (missing > 0 && position < headersEnd) {
        std::size_t lineEnd = position;
        while (lineEnd < headersEnd && !isLineEnd(bytes[lineEnd])) {
            ++lineEnd;
        }
        const std::string_view line(reinterpret_cast<const char *>(bytes) + position, lineEnd - position);
        position = lineEnd + 1;
        // The request or status line is not a header, even if it contains a colon, as a target
        // with a port does.
        if (firstLine) {
            firstLine = false;
            continue;
        }
        std::size_t nameStart = 0;
        while (nameStart < line.size() && isSpace(static_cast<std::uint8_t>(line[nameStart]))) {
            ++nameStart;
        }
        const std::size_t colon = line.find(':', nameStart);
        if (colon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(nameStart, colon - nameStart);
        std::size_t valueStart = colon + 1;
        while (valueStart < line.size() && isSpace(static_cast<std::uint8_t>(line[valueStart]))) {
            ++valueStart;
        }
        for (HttpHeaderField &field : wanted) {
            // The first occurrence of a header wins, since a field that has a value is passed
            // over. Once nothing is missing the outer loop stops early.
            if (!field.value && equalCaseless(name, field.name)) {
                field.value = line.substr(valueStart);
                --missing;
                break;
            }
        }
    }
    return body;
}

// Returns 11 or 10 for the version and -1 for anything else. Method and target may be null when
// the caller does not need them.
int httpParseRequestLine(const void *data, std::size_t length, std::string *method, std::string *target)
{
    const std::string_view text(static_cast<const char *>(data), length);
    std::size_t lineEnd = 0;
    while (lineEnd < length && !isLineEnd(static_cast<std::uint8_t>(text[lineEnd]))) {
        ++lineEnd;
    }
    const std::string_view line = text.substr(0, lineEnd);
    std::string_view fields[3];
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(static_cast<std::uint8_t>(line[i]))) {
            ++i;
        }
        if (i == line.size()) {
            break;
        }
        const std::size_t start = i;
        while (i < line.size() && !isSpace(static_cast<std::uint8_t>(line[i]))) {
            ++i;
        }
        // A fourth word makes the line invalid, while spaces after the third do not, because they
        // are skipped before this point.
        if (count == 3) {
            return -1;
        }
        fields[count++] = line.substr(start, i - start);
    }
    if (count != 3) {
        return -1;
    }
    int version = -1;
    if (startsWithCaseless(fields[2], "HTTP/1.1")) {
        version = 11;
    } else if (startsWithCaseless(fields[2], "HTTP/1.0")) {
        version = 10;
    } else {
        return -1;
    }
    try {
        if (method != nullptr) {
            *method = std::string(fields[0]);
        }
        if (target != nullptr) {
            *target = std::string(fields[1]);
        }
    } catch (const std::exception &) {
        return -1;
    }
    return version;
}

namespace {

// RFC 3986 5.2.4: removes the "." and ".." segments of a path.
std::string removeDotSegments(std::string input)
{
    std::string output;
    auto dropLastSegment = [&output] {
        const std::size_t slash = output.rfind('/');
        // With nothing left to drop this does nothing, so a ".." above the root is ignored.
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        if (input.rfind("../", 0) == 0) {
            input.erase(0, 3);
        } else if (input.rfind("./", 0) == 0 || input.rfind("/./", 0) == 0) {
            // Removing two characters from "/./x" leaves "/x", which keeps the slash that starts
            // the next segment.
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.rfind("/../", 0) == 0) {
            input.erase(0, 3);
            dropLastSegment();
        } else if (input == "/..") {
            input = "/";
            dropLastSegment();
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            // The search starts at 1 to step over the segment's own leading slash.
            const std::size_t end = input.find('/', 1);
            output += input.substr(0, end);
            input.erase(0, end == std::string::npos ? input.size() : end);
        }
    }
    return output;
}

} // namespace

// Turns a reference found in an answer into a full URL, relative to the request that fetched it.
// With a base target of "/dir/desc.xml?v=1", "ctl" resolves to "/dir/ctl", "/ctl" to "/ctl" and
// "?v=2" to "/dir/desc.xml?v=2", each behind the base's host and port.
std::string httpResolveReference(const HttpRequest &base, const std::string &reference)
{
    // A colon before any slash, question mark or hash means the reference has a scheme of its own,
    // as in "urn:x", whereas the colon in "/a:b" is part of a path.
    if (startsWithCaseless(reference, "http://") || startsWithCaseless(reference, "https://") ||
        reference.find(':') < reference.find_first_of("/?#")) {
        return reference;
    }
    const std::string origin = "http://" + base.host + ":" + std::to_string(base.port);
    if (reference.rfind("//", 0) == 0) {
        return "http:" + reference;
    }
    const std::string_view target = base.target;
    // The query is cut off first, so that a slash inside it is not taken for the end of the
    // directory.
    const std::string_view basePath = target.substr(0, target.find('?'));
    if (reference.empty()) {
        return origin + base.target;
    }
    if (reference[0] == '?') {
        return origin + std::string(basePath) + reference;
    }
    // The query is set aside while dot segments are removed, so "ctl?x=/../y" keeps its query
    // unchanged. Without a question mark, queryAt is the full length and the query is empty.
    const std::size_t queryAt = std::min(reference.find('?'), reference.size());
    const std::string_view referencePath = std::string_view(reference).substr(0, queryAt);
    std::string merged;
    if (!referencePath.empty() && referencePath[0] == '/') {
        merged = referencePath;
    } else {
        const std::size_t slash = basePath.rfind('/');
        merged = std::string(slash == std::string_view::npos ? "/" : basePath.substr(0, slash + 1));
        merged += referencePath;
    }
    return origin + removeDotSegments(std::move(merged)) + reference.substr(queryAt);
}
