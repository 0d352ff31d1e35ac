/*
 * Gives the engine its low-level helpers: logging to standard error, error translation, clocks,
 * random numbers, byte and text routines, bit arrays and SHA-1. The shared state is the log
 * prefix, kept behind a mutex, plus a cached threshold and two replacement clocks held as atomics.
 * A log call passes through logWanted, then appendFormatted, which bufferAppendFormat uses as
 * well. The caseless helpers all end in compareCaseless, and randomInt takes part of its seed from
 * nowMs. Broken preconditions go to assertFailed and end the process, while buffer, bitfield and
 * digest failures come back as return values.
 */
#include "engine/base/utils.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <new>
#include <openssl/evp.h>
#include <random>
#include <thread>
#include <sys/time.h>

namespace {

// Leaf locks: nothing else is taken while they are held.
std::mutex messageLock;
// Guarded by messageLock. Never destroyed: the detached "resolve" threads may still log their exit
// while the process runs its static destructors after main has returned.
std::string &messagePrefix()
{
    static auto *prefix = new std::string;
    return *prefix;
}
std::atomic<int> logThreshold{0}; // 0: not read yet


// Null means the real clock is in use; the same holds for the monotonic one.
std::atomic<ClockFunction> replacedClock{nullptr};
std::atomic<ClockFunction> replacedMonotonicClock{nullptr};

int readThreshold()
{
    const char *value = std::getenv("TR_DEBUG");
    if (value == nullptr) {
        return 1;
    }
    const long level = std::strtol(value, nullptr, 10);
    // Text that is not a number parses as 0 and so gives 1, the same as an unset variable; "2"
    // gives 3. Clamping before the + 1 keeps the result in 1..1001, so it never collides with the
    // 0 that marks an unread threshold.
    return static_cast<int>(std::clamp(level, 0L, 1000L)) + 1;
}

// The result points into the given path, so it lives only as long as that string.
const char *moduleName(const char *file)
{
    const char *slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// vsnprintf that appends to buffer; 0, or 1 when memory runs out or the format fails.
int appendFormatted(std::string &buffer, const char *format, va_list arguments)
{
    // Measuring consumes an argument list, so it runs on a copy and leaves the original unread for
    // the real write below.
    va_list measure;
    va_copy(measure, arguments);
    const int want = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (want < 0) {
        return 1;
    }
    const std::size_t used = buffer.size();
    try {
        buffer.resize(used + static_cast<std::size_t>(want));
    } catch (const std::bad_alloc &) {
        return 1;
    }
    // resize() keeps room for the terminating NUL, which vsnprintf writes.
    std::vsnprintf(buffer.data() + used, static_cast<std::size_t>(want) + 1, format, arguments);
    return 0;
}

} // namespace

void assertFailed(const char *file, unsigned line, const char *expression)
{
    std::fprintf(stderr, "%s:%u: failed assertion `%s'\n", moduleName(file), line, expression);
    // abort() need not flush stdio streams, so the report is pushed out first.
    std::fflush(stderr);
    std::abort();
}

bool logWanted(int level)
{
    // Threads that find 0 together each read the environment and store what they got; no lock is
    // taken for this.
    int threshold = logThreshold.load(std::memory_order_acquire);
    if (threshold == 0) {
        threshold = readThreshold();
        logThreshold.store(threshold, std::memory_order_release);
    }
    return level <= threshold;
}

void logMessage(int level, const char *format, ...)
{
    if (!logWanted(level)) {
        return;
    }
    // The text is built before the lock is taken, so a slow format does not hold up other threads'
    // messages.
    std::string line;
    va_list arguments;
    va_start(arguments, format);
    const int failed = appendFormatted(line, format, arguments);
    va_end(arguments);
    if (failed != 0) {
        return;
    }
    line.push_back('\n');
    // Held across prefix, text and flush, so a prefix stays joined to its own line and cannot
    // change halfway.
    std::lock_guard<std::mutex> guard(messageLock);
    const std::string &prefix = messagePrefix();
    if (!prefix.empty()) {
        std::fwrite(prefix.data(), 1, prefix.size(), stderr);
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void logSetPrefix(const std::string &prefix)
{
    std::lock_guard<std::mutex> guard(messageLock);
    messagePrefix() = prefix;
}

void logForgetThreshold()
{
    logThreshold.store(0, std::memory_order_release);
}

const char *errorText(int code)
{
    // The codes from 0x80000001 up have the top bit set and are negative as int; the cast lets
    // them match the unsigned labels.
    switch (static_cast<std::uint32_t>(code)) {
    case 0:
        return "No error";
    case 0x80000001u:
        return "Download folder does not exist";
    case 0x80000002u:
        return "Insufficient permissions";
    case 0x80000004u:
        return "Insufficient free space";
    case 0x80000008u:
        return "Insufficient resources";
    case 0x8000000Au:
        return "Already active transfer with same name and download folder";
    case 0x80000010u:
        return "Generic I/O error";
    case 0x81000000u:
        return "Generic error";
    case 0x82000000u:
        return "Assert error";
    default:
        return "Unknown error";
    }
}

int errorFromErrno()
{
    // Copied at once, because later library calls, logging included, may overwrite errno.
    const int error = errno;
    switch (error) {
    case EACCES:
    case EROFS:
        return TR_ERR_PERMISSIONS;
    case ENOSPC:
        return TR_ERR_NO_SPACE;
    case EMFILE:
    case EFBIG:
        return TR_ERR_RESOURCES;
    default:
        logMessage(TR_LOG_DEBUG, "generic i/o errno from errno: %s", std::strerror(error));
        return TR_ERR_IO;
    }
}

int randomInt(int n)
{
    // Zero would divide by zero below, and a negative n would turn into a huge unsigned modulus.
    TR_ASSERT(n > 0);
    // One generator per thread: each session's loop draws from its own, and no draw waits for another
    // thread's. Seeded from the clock and the thread, so two loops started in the same millisecond
    // still differ.
    thread_local std::mt19937 generator(static_cast<std::mt19937::result_type>(
        nowMs() ^ std::hash<std::thread::id>{}(std::this_thread::get_id())));
    // The remainder is taken unsigned, so it is never negative: a draw of 4294967295 with n = 10
    // gives 5.
    return static_cast<int>(generator() % static_cast<unsigned>(n));
}

std::uint64_t nowMs()
{
    // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
    // call.
    if (ClockFunction clock = replacedClock.load(std::memory_order_acquire)) {
        return clock();
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    // Seconds are widened before multiplying, and the microseconds are truncated: 5 s and 250999
    // us give 5250.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_usec) / 1000u;
}

void nowMsReplace(ClockFunction clock)
{
    replacedClock.store(clock, std::memory_order_release);
}

std::uint64_t monotonicMs()
{
    // A replacement's reading is returned as it is, without the one-day offset added below.
    if (ClockFunction clock = replacedMonotonicClock.load(std::memory_order_acquire)) {
        return clock();
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Offset by a day so that no reading is ever 0 or small, which callers may treat as "not started".
    return 86400000u + static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

void monotonicMsReplace(ClockFunction clock)
{
    replacedMonotonicClock.store(clock, std::memory_order_release);
}

int bufferAppendBytes(std::string &buffer, const void *bytes, std::size_t n)
{
    try {
        if (bytes == nullptr) {
            // Only capacity may grow here; size and contents stay as they were.
            buffer.reserve(buffer.size() + n);
        } else {
            buffer.append(static_cast<const char *>(bytes), n);
        }
    } catch (const std::exception &) { // bad_alloc, or length_error past max_size()
        return 1;
    }
    return 0;
}

int bufferAppendFormat(std::string &buffer, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int result = appendFormatted(buffer, format, arguments);
    va_end(arguments);
    return result;
}

const std::uint8_t *memFind(const void *data, std::size_t length, const void *pattern,
                            std::size_t patternLength)
{
    // memmem would report an empty pattern as found at the start; this test makes it count as
    // absent.
    if (length == 0 || patternLength == 0 || patternLength > length) {
        return nullptr;
    }
    return static_cast<const std::uint8_t *>(memmem(data, length, pattern, patternLength));
}

int compareCaseless(std::string_view a, std::string_view b)
{
    auto lower = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Going through unsigned char makes bytes above 127 sort after ASCII whatever the
        // signedness of char, and the fixed A-Z range ignores the locale.
        return u >= 'A' && u <= 'Z' ? static_cast<unsigned>(u + ('a' - 'A')) : static_cast<unsigned>(u);
    };
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned ca = lower(a[i]);
        const unsigned cb = lower(b[i]);
        if (ca != cb) {
            return ca > cb ? 1 : -1;
        }
    }
    // Reached when the common part matches: "abc" against "ABCD" agrees on three characters, then
    // gives -1 for the shorter length.
    return a.size() == b.size() ? 0 : a.size() > b.size() ? 1 : -1;
}

bool equalCaseless(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && compareCaseless(a, b) == 0;
}

bool startsWithCaseless(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && compareCaseless(text.substr(0, prefix.size()), prefix) == 0;
}

int strncaseCompare(const char *a, const char *b, int n)
{
    // The longer string's tail is ignored here: "http" against "HTTP/1.1" gives 0, whereas n = 8
    // would give -1.
    if (n < 0) {
        const std::size_t shorter = std::min(std::strlen(a), std::strlen(b));
        return compareCaseless(std::string_view(a, shorter), std::string_view(b, shorter));
    }
    const auto limit = static_cast<std::size_t>(n);
    // strnlen reads no further than n characters, so neither text needs a NUL within that range.
    return compareCaseless(std::string_view(a, strnlen(a, limit)), std::string_view(b, strnlen(b, limit)));
}

std::optional<Bitfield> bitfieldNew(std::size_t bitCount)
{
    try {
        Bitfield bitfield;
        // Rounds up without adding to bitCount first, which could overflow near the maximum: 10
        // bits give 1 + 1 = 2 bytes.
        bitfield.bits.assign(bitCount / 8 + (bitCount % 8 != 0 ? 1 : 0), 0);
        return bitfield;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool bitfieldHas(const Bitfield &bitfield, std::size_t i)
{
    // The check works on whole bytes: a field made for 10 bits has 2 bytes, so index 15 passes and
    // 16 aborts. Spare bits at the end are not caught.
    TR_ASSERT_TEXT(i / 8 < bitfield.len(), "piece / 8 < bitfield->len");
    // For i = 10 this tests byte 1 with mask 0x80 >> 2 = 0x20.
    return (bitfield.bits[i / 8] & (0x80u >> (i % 8))) != 0;
}

void bitfieldAdd(Bitfield &bitfield, std::size_t i)
{
    TR_ASSERT_TEXT(i / 8 < bitfield.len(), "piece / 8 < bitfield->len");
    bitfield.bits[i / 8] = static_cast<std::uint8_t>(bitfield.bits[i / 8] | (0x80u >> (i % 8)));
}

void bitfieldRemove(Bitfield &bitfield, std::size_t i)
{
    TR_ASSERT_TEXT(i / 8 < bitfield.len(), "piece / 8 < bitfield->len");
    // The complement is computed in a wider type; the cast back keeps the low eight bits. Clearing
    // a bit that is already clear changes nothing.
    bitfield.bits[i / 8] = static_cast<std::uint8_t>(bitfield.bits[i / 8] & ~(0x80u >> (i % 8)));
}

Sha1::Sha1() : context_(EVP_MD_CTX_new())
{
    // A constructor has no result to return, so a failed start is remembered here; update then
    // does nothing and finish reports false.
    failed_ = context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) != 1;
}

Sha1::~Sha1()
{
    // Freeing a null context does nothing, so this also covers a failed allocation.
    EVP_MD_CTX_free(context_);
}

void Sha1::update(const void *bytes, std::size_t n)
{
    // The first failure sticks, and later input is skipped. An empty update never reaches the
    // library, so its pointer is not used.
    if (!failed_ && n > 0 && EVP_DigestUpdate(context_, bytes, n) != 1) {
        failed_ = true;
    }
}

bool Sha1::finish(std::uint8_t (&digest)[digestSize])
{
    unsigned int length = 0;
    // On false the digest array may hold no usable value, so the result has to be checked before
    // it is read.
    if (failed_ || EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != digestSize) {
        failed_ = true;
        return false;
    }
    // Reusing the failure flag makes a second finish return false and later updates do nothing, so
    // the finalized context is not touched again until it is freed.
    failed_ = true; // spent
    return true;
}

bool sha1Of(const void *bytes, std::size_t n, std::uint8_t (&digest)[Sha1::digestSize])
{
    Sha1 sha1;
    // The result of update is not needed here, since finish reports a failure from any of the
    // three steps.
    sha1.update(bytes, n);
    return sha1.finish(digest);
}
