// Design note. An answer is framed first (status line, headers) and its body decoded only for a 2xx
// status; the search for the bencoded body past leading junk is bounded, so no body can make the
// decoding quadratic in its length.
#include "engine/wire/trackeranswer.h"

#include "engine/wire/bencode.h"
#include "engine/net/http.h"
#include "engine/net/net.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

namespace {

// A missing key and a value of another type both come back as nullopt, so callers cannot tell them
// apart. A string such as "1800" is not converted to a number.
std::optional<std::int64_t> intField(const BencodeValue *dict, std::string_view key)
{
    const BencodeValue *value = bencodeDictFind(dict, key);
    if (value == nullptr || value->type != TYPE_INT) {
        return std::nullopt;
    }
    return value->number;
}

std::optional<std::string> stringField(const BencodeValue *dict, std::string_view key)
{
    const BencodeValue *value = bencodeDictFind(dict, key);
    if (value == nullptr || value->type != TYPE_STR) {
        return std::nullopt;
    }
    return value->str;
}

// Decodes the body, skipping leading junk: offset 0 first, then later starts of a dictionary within
// the first TRACKER_MAX_JUNK bytes. anyValue tells whether something decoded at all; true is returned
// only for a dictionary.
bool decodeBody(const std::uint8_t *body, std::size_t length, BencodeValue *value, bool *anyValue)
{
    *anyValue = false;
    // A value that decodes at offset 0 settles the result whatever its type: a body that is just
    // an integer sets anyValue and returns false, without a search for a dictionary further on.
    if (bencodeParse(body, length, value, nullptr, TRACKER_MAX_ELEMENTS) == 0) {
        *anyValue = true;
        return value->type == TYPE_DICT;
    }
    int starts = 0;
    // The smaller bound keeps body[offset] inside a short body; with a length of 0 or 1 the loop
    // does not run at all.
    const std::size_t limit = std::min(length, TRACKER_MAX_JUNK);
    for (std::size_t offset = 1; offset < limit && starts < TRACKER_MAX_JUNK_STARTS; ++offset) {
        if (body[offset] != 'd') {
            continue;
        }
        // Counted before the parse, so failed attempts use up the allowance too: after eight "d"
        // bytes that lead nowhere the search ends, even if the 1024-byte window is not used up.
        ++starts;
        if (bencodeParse(body + offset, length - offset, value, nullptr, TRACKER_MAX_ELEMENTS) == 0) {
            *anyValue = true;
            // No type check is needed here, because a bencoded value that begins with "d" is a
            // dictionary.
            return true;
        }
    }
    return false;
}

// The body pointer refers into the caller's buffer and is valid only as long as that buffer;
// location is a copy of its own.
struct Framed {
    TrackerAnswerKind kind = TrackerAnswerKind::BadStatusLine;
    int statusCode = -1;
    std::string location;
    const std::uint8_t *body = nullptr;
    std::size_t bodyLength = 0;
};

// The status line and headers of an answer; kind is Dictionary when the body is ready to decode.
Framed frameAnswer(const void *data, std::size_t length)
{
    Framed framed;
    framed.statusCode = httpResponseCode(data, length);
    if (framed.statusCode < 0) {
        framed.kind = TrackerAnswerKind::BadStatusLine;
        return framed;
    }
    HttpHeaderField wanted[] = {{"Location", std::nullopt}};
    const std::optional<std::size_t> bodyStart = httpFindHeaders(data, length, wanted);
    // Tested before the missing-header-end case, so a redirect cut off within its headers is still
    // reported as Redirect, with an empty location.
    if (framed.statusCode == 301 || framed.statusCode == 302) {
        framed.kind = TrackerAnswerKind::Redirect;
        if (bodyStart && wanted[0].value) {
            framed.location = std::string(*wanted[0].value);
        }
        return framed;
    }
    if (framed.statusCode < 200 || framed.statusCode > 299) {
        framed.kind = TrackerAnswerKind::BadStatus;
        return framed;
    }
    if (!bodyStart) {
        framed.kind = TrackerAnswerKind::NoHeaderEnd;
        return framed;
    }
    framed.kind = TrackerAnswerKind::Dictionary;
    framed.body = static_cast<const std::uint8_t *>(data) + *bodyStart;
    // bodyStart is an offset from the start of the answer: with 200 bytes and a body at 150,
    // bodyLength is 50.
    framed.bodyLength = length - *bodyStart;
    return framed;
}

void appendPeer(TrackerAnnounceAnswer &answer, const std::uint8_t (&entry)[6])
{
    // Counting goes on past the cap while storing stops: 1200 usable entries give a peerCount of
    // 1200 and 6000 bytes in peers.
    ++answer.peerCount;
    if (answer.peerCount <= TRACKER_MAX_PEERS_KEPT) {
        answer.peers.insert(answer.peers.end(), std::begin(entry), std::end(entry));
    }
}

void readPeers(const BencodeValue *peers, TrackerAnnounceAnswer &answer)
{
    if (peers->type == TYPE_STR && peers->str.size() >= 6) {
        // Compact form packs six bytes per peer, four of address and two of port. Division drops a
        // trailing partial entry, so 20 bytes give 3 peers. A string under six bytes fails the
        // test above and leaves the answer without peers.
        const std::size_t count = peers->str.size() / 6;
        const std::size_t kept = std::min<std::size_t>(count, TRACKER_MAX_PEERS_KEPT);
        answer.peerCount = static_cast<int>(std::min<std::size_t>(count, INT_MAX));
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(peers->str.data());
        answer.peers.assign(bytes, bytes + kept * 6);
        return;
    }
    if (peers->type != TYPE_LIST) {
        return;
    }
    for (const BencodeValue &element : peers->list) {
        if (element.type != TYPE_DICT) {
            continue;
        }
        const BencodeValue *ip = bencodeDictFind(&element, "ip");
        const std::optional<std::int64_t> port = intField(&element, "port");
        in_addr address{};
        if (ip == nullptr || ip->type != TYPE_STR || ip->str.find('\0') != std::string::npos || !port ||
            *port < 0 || *port > 65535 || parseIPv4(ip->str.c_str(), &address) != 0) {
            continue;
        }
        std::uint8_t entry[6];
        // s_addr is already in network byte order, so its bytes are copied as they lie. The port
        // is written high byte first to match the compact form: 6881 becomes 26 and 225.
        std::memcpy(entry, &address.s_addr, 4);
        entry[4] = static_cast<std::uint8_t>(*port >> 8);
        entry[5] = static_cast<std::uint8_t>(*port & 0xFF);
        appendPeer(answer, entry);
    }
}

// Frames an answer into its kind, status and location; true when root then holds its dictionary
// (anyValue tells whether the body decoded to anything at all).
template <typename Answer>
bool readDictionary(Answer &answer, const void *data, std::size_t length, BencodeValue *root, bool *anyValue)
{
    Framed framed = frameAnswer(data, length);
    // Copied before any early return, so a failed answer still tells its caller the kind, status
    // and location.
    answer.kind = framed.kind;
    answer.statusCode = framed.statusCode;
    answer.location = std::move(framed.location);
    if (framed.kind != TrackerAnswerKind::Dictionary) {
        return false;
    }
    if (!decodeBody(framed.body, framed.bodyLength, root, anyValue)) {
        // Framing set Dictionary on the strength of the status and headers alone; the kind is
        // lowered here once the body proves otherwise.
        answer.kind = TrackerAnswerKind::NoDictionary;
        return false;
    }
    return true;
}

} // namespace

TrackerAnnounceAnswer trackerReadAnnounce(const void *data, std::size_t length)
{
    TrackerAnnounceAnswer answer;
    BencodeValue root;
    // bodyDecoded is filled in through the pointer, so it can be true even when this returns
    // early, as for a body holding only a list. It stays false when framing fails.
    if (!readDictionary(answer, data, length, &root, &answer.bodyDecoded)) {
        return answer;
    }
    answer.failureReason = stringField(&root, "failure reason");
    answer.warningMessage = stringField(&root, "warning message");
    answer.interval = intField(&root, "interval");
    answer.minInterval = intField(&root, "min interval");
    answer.complete = intField(&root, "complete");
    answer.incomplete = intField(&root, "incomplete");
    answer.trackerId = stringField(&root, "tracker id");
    if (const BencodeValue *peers = bencodeDictFind(&root, "peers")) {
        // Set before the value is looked at, so an empty or unusable "peers" gives hasPeers true
        // with a peerCount of 0.
        answer.hasPeers = true;
        readPeers(peers, answer);
    }
    return answer;
}

TrackerScrapeAnswer trackerReadScrape(const void *data, std::size_t length)
{
    TrackerScrapeAnswer answer;
    BencodeValue root;
    bool anyValue = false;
    if (!readDictionary(answer, data, length, &root, &anyValue)) {
        return answer;
    }
    const BencodeValue *files = bencodeDictFind(&root, "files");
    // A dictionary's list holds keys and values in turn, so fewer than two elements means "files"
    // is empty, and element 1 below is the value of its first key.
    if (files == nullptr || files->type != TYPE_DICT || files->list.size() < 2) {
        return answer;
    }
    const BencodeValue *first = &files->list[1];
    answer.complete = intField(first, "complete");
    // Each later field starts out as nullopt, so one missing count makes every following test
    // fail: without "incomplete", neither "downloaded" nor the "flags" interval is read.
    if (answer.complete) {
        answer.incomplete = intField(first, "incomplete");
    }
    if (answer.incomplete) {
        answer.downloaded = intField(first, "downloaded");
    }
    if (answer.downloaded) {
        const BencodeValue *flags = bencodeDictFind(&root, "flags");
        if (flags != nullptr && flags->type == TYPE_DICT) {
            answer.minRequestInterval = intField(flags, "min_request_interval");
        }
    }
    return answer;
}
