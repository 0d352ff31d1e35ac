// The tracker answer readers: what an HTTP tracker's answer to an announce or a scrape says, worked out
// from its bytes alone.
//
// Everything a tracker answers is outside input. The readers are functions over bytes that keep no
// state, so tests and fuzz targets call them directly, and any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Leading junk before the bencoded answer is skipped only this far, and only at this many candidate
// starts, so that a hostile body cannot make the decoding quadratic in its length.
inline constexpr std::size_t TRACKER_MAX_JUNK = 1024;
inline constexpr int TRACKER_MAX_JUNK_STARTS = 8;
// A tracker answer is a few kilobytes; a thousand peers in dictionary form take about 60 KiB. Answers
// are received up to TRACKER_MAX_ANSWER bytes (the HTTP client's general cap is 8 MiB), and their
// bodies decode to at most TRACKER_MAX_ELEMENTS bencoded values (under 3 MiB of values in the worst
// case), so that a hostile answer costs a small, bounded amount of memory and time even across the
// junk-skipping retries below.
inline constexpr std::size_t TRACKER_MAX_ANSWER = 256u << 10;
inline constexpr std::size_t TRACKER_MAX_ELEMENTS = 16384;
// The torrent keeps at most 60 peers; more than this many entries from one answer are not handed on.
inline constexpr int TRACKER_MAX_PEERS_KEPT = 1000;

enum class TrackerAnswerKind {
    BadStatusLine, // no parsable status line
    Redirect,      // 301 or 302; location holds the "Location" header (empty when none)
    BadStatus,     // any other status outside 2xx
    NoHeaderEnd,   // 2xx without the blank line that ends the headers
    NoDictionary,  // 2xx whose body holds no bencoded dictionary
    Dictionary,    // 2xx with a dictionary: the fields below
};

struct TrackerAnnounceAnswer {
    TrackerAnswerKind kind = TrackerAnswerKind::BadStatusLine;
    int statusCode = -1;
    std::string location;
    bool bodyDecoded = false; // some value decoded (a stop announce accepts an empty body)
    std::optional<std::string> failureReason;
    std::optional<std::string> warningMessage;
    std::optional<std::int64_t> interval;
    std::optional<std::int64_t> minInterval;
    std::optional<std::int64_t> complete;
    std::optional<std::int64_t> incomplete;
    std::optional<std::string> trackerId;
    bool hasPeers = false;           // a "peers" key was present, whatever its value
    int peerCount = 0;               // entries found (may exceed what is kept)
    std::vector<std::uint8_t> peers; // at most TRACKER_MAX_PEERS_KEPT compact entries
};

struct TrackerScrapeAnswer {
    TrackerAnswerKind kind = TrackerAnswerKind::BadStatusLine;
    int statusCode = -1;
    std::string location;
    // From the first entry of "files", each only when the one before it was present.
    std::optional<std::int64_t> complete;
    std::optional<std::int64_t> incomplete;
    std::optional<std::int64_t> downloaded;
    std::optional<std::int64_t> minRequestInterval; // "flags"; only read when all three counts are there
};

// Read a whole HTTP answer (status line, headers, body). Never fail: what cannot be used shows in kind
// and in the absent fields. Counts and intervals are integers only; other types count as absent.
TrackerAnnounceAnswer trackerReadAnnounce(const void *data, std::size_t length);
TrackerScrapeAnswer trackerReadScrape(const void *data, std::size_t length);
