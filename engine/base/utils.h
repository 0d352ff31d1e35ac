// Small services every engine module uses: the message log, error codes from the system, the random
// source, the clock, text buffers and string routines, the Bitfield and the failed-assertion report.
//
// Everything here may be called from any engine thread. The message log holds a process-wide leaf lock
// (standard error is the process's); the random source is each thread's own; nothing else here keeps
// state.
#pragma once

#include "engine/base/codes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ---- failed-assertion report ------------------------------------------------------------------------
// A broken internal contract ends the process: "%s:%u: failed assertion `%s'\n" on standard error with
// the source module, the line and the expression, then abort(). Always on, in every build type.
[[noreturn]] void assertFailed(const char *file, unsigned line, const char *expression);

#define TR_ASSERT(expression)                                                                                \
    ((expression) ? static_cast<void>(0) : assertFailed(__FILE__, __LINE__, #expression))
// For checks whose report keeps a historic wording that no longer matches the C++ expression.
#define TR_ASSERT_TEXT(expression, text)                                                                     \
    ((expression) ? static_cast<void>(0) : assertFailed(__FILE__, __LINE__, text))

// ---- message log ------------------------------------------------------------------------------------
inline constexpr int TR_LOG_ERROR = 1;
inline constexpr int TR_LOG_INFO = 2;
inline constexpr int TR_LOG_DEBUG = 3;

// Writes the formatted text and a newline to standard error when level is at most the threshold. The
// threshold is read from TR_DEBUG at the first message (its value + 1, at least 1; 1 when unset). One
// process-wide lock keeps lines of different threads apart.
void logMessage(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Whether a message of this level would be written: lets a caller skip building an expensive text.
bool logWanted(int level);

// Text put before every message from now on (empty: none), for a program that wants to say whose
// messages they are ("rivo-torrent: FILE: ").
void logSetPrefix(const std::string &prefix);

// Tests only: forget the threshold so that the next message reads TR_DEBUG again.
void logForgetThreshold();

// ---- error codes ------------------------------------------------------------------------------------
// Maps the current errno to a storage code: permissions or read-only volume, no space, too many files
// or file too large; anything else is TR_ERR_IO (and logged at debug level).
int errorFromErrno();

// ---- random source ----------------------------------------------------------------------------------
// A pseudo-random integer in 0..n-1 from the calling thread's generator, seeded from the clock and the
// thread on its first use. Not for secrets. n must be > 0.
int randomInt(int n);

// ---- clocks -----------------------------------------------------------------------------------------
// Milliseconds since the epoch (seconds * 1000 + microseconds / 1000): for dates that are stored or
// shown (resume data, start times, status snapshots). The wall clock may be stepped, backwards too, so
// it measures no interval.
std::uint64_t nowMs();
// Milliseconds of a clock that never steps (CLOCK_MONOTONIC): for every interval and time-out (meters,
// HTTP phase limits, tracker waits, descriptor ages). Its zero is arbitrary but never reached.
std::uint64_t monotonicMs();

// Tests only: replace the clock seen by nowMs(), or by monotonicMs(). A null function restores the real
// clock. The product never calls these.
using ClockFunction = std::uint64_t (*)();
void nowMsReplace(ClockFunction clock);
void monotonicMsReplace(ClockFunction clock);

// ---- text buffers and string routines -----------------------------------------------------------------
// The growable buffers of the engine are std::string: always NUL-terminated after their bytes. Both
// return 0, or 1 when memory runs out (the buffer is then unchanged).
int bufferAppendBytes(std::string &buffer, const void *bytes, std::size_t n); // null bytes: room only
int bufferAppendFormat(std::string &buffer, const char *format, ...) __attribute__((format(printf, 2, 3)));

// First occurrence of pattern in data; null when absent or when either length is 0.
const std::uint8_t *memFind(const void *data, std::size_t length, const void *pattern,
                            std::size_t patternLength);

// The engine's one caseless comparison: ASCII letters only (protocol words, header names, schemes),
// byte by byte, a shorter text that is a prefix of the other sorting first. 0 equal, 1 when a sorts
// after b, -1 before. The two below are this comparison on the texts' own lengths.
int compareCaseless(std::string_view a, std::string_view b);
bool equalCaseless(std::string_view a, std::string_view b);
bool startsWithCaseless(std::string_view text, std::string_view prefix);

// compareCaseless over at most n characters of each, stopping after a NUL; a negative n compares the
// length of the shorter string.
int strncaseCompare(const char *a, const char *b, int n);

// A copy of n bytes (the string's own NUL follows them).
inline std::string copyBytes(const void *bytes, std::size_t n)
{
    return std::string(static_cast<const char *>(bytes), n);
}

// ---- SHA-1 -----------------------------------------------------------------------------------------
// The digest of info hashes and piece tests, in three steps: construct (start), update, finish. A
// finished or failed digest reports false from finish; the object is then spent.
class Sha1 {
public:
    static constexpr std::size_t digestSize = 20;
    Sha1();
    ~Sha1();
    Sha1(const Sha1 &) = delete;
    Sha1 &operator=(const Sha1 &) = delete;

    void update(const void *bytes, std::size_t n);
    bool finish(std::uint8_t (&digest)[digestSize]);

private:
    struct evp_md_ctx_st *context_ = nullptr;
    bool failed_ = false;
};

// The digest of n bytes in one call; false only when the library fails (no memory).
bool sha1Of(const void *bytes, std::size_t n, std::uint8_t (&digest)[Sha1::digestSize]);

// ---- Bitfield ---------------------------------------------------------------------------------------
// Bit i is bit 7 - (i % 8) of byte i / 8, most significant first: the order of the peer bitfield message.
struct Bitfield {
    std::vector<std::uint8_t> bits;
    std::size_t len() const { return bits.size(); }
};

// A zero-filled field for bitCount bits (ceil(bitCount / 8) bytes); none when memory runs out.
std::optional<Bitfield> bitfieldNew(std::size_t bitCount);
// An index whose byte lies outside the field is a broken contract.
bool bitfieldHas(const Bitfield &bitfield, std::size_t i);
void bitfieldAdd(Bitfield &bitfield, std::size_t i);
void bitfieldRemove(Bitfield &bitfield, std::size_t i);
