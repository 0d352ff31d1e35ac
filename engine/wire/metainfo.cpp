/*
 * Turns a bencoded torrent, from a file or from memory, into a checked tr_info_s. metainfoLoad
 * reads the file and hands its bytes to metainfoLoadBuffer, which parses them and lets loadParsed
 * fill the structure. The steps there depend on each other: the info hash names the saved copy,
 * the torrent's name starts every path of a multi-file torrent, and the total of the file sizes is
 * compared with the number of piece hashes. The input bytes must stay in place until loading ends,
 * because the hash is taken from them and a private copy is written from them. Failures are logged
 * where they are found and come back as 1, with the lists in the structure emptied.
 */
#include "engine/wire/metainfo.h"

#include "engine/wire/bencode.h"
#include "engine/net/http.h"
#include "engine/base/platform.h"
#include "engine/base/utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace {

// Reads the whole file; logs and gives none on failure.
std::optional<std::string> readTorrentFile(const char *path)
{
    struct stat info {};
    if (stat(path, &info) != 0) {
        logMessage(TR_LOG_ERROR, "Could not stat file (%s) (%s)", path, std::strerror(errno));
        return std::nullopt;
    }
    // For a directory, pipe or device the size from stat says nothing about the bytes to read, and
    // opening a pipe could block.
    if (!S_ISREG(info.st_mode)) {
        logMessage(TR_LOG_ERROR, "Not a regular file (%s)", path);
        return std::nullopt;
    }
    const auto size = static_cast<unsigned long long>(info.st_size);
    // Checked before the buffer is allocated, so the size of a file cannot force a huge
    // allocation.
    if (size > METAINFO_MAX_SIZE) {
        logMessage(TR_LOG_ERROR, "Torrent file is too big (%llu bytes)", size);
        return std::nullopt;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        logMessage(TR_LOG_ERROR, "Could not open file (%s)", path);
        return std::nullopt;
    }
    std::string buffer;
    try {
        buffer.resize(static_cast<std::size_t>(size));
    } catch (const std::exception &) {
        // The descriptor is a plain int that nothing closes by itself, so this early return has to
        // do it.
        close(fd);
        logMessage(TR_LOG_ERROR, "Could not allocate memory (%llu bytes)", size);
        return std::nullopt;
    }
    int readError = 0;
    const std::size_t done = fileRead(fd, buffer.data(), buffer.size(), 0, &readError);
    close(fd);
    // A file that shrinks after the stat gives a short count without an error code; EIO then
    // stands in, so that the log does not show the text for error 0.
    if (done != buffer.size()) {
        logMessage(TR_LOG_ERROR, "Read error (%s)", std::strerror(readError != 0 ? readError : EIO));
        return std::nullopt;
    }
    return buffer;
}

// Replaces the destination, cutting the text to fit and ending it with a NUL. The source goes
// through "%s", so percent signs in it are copied as they stand.
void copyText(char (&destination)[TR_NAME_SIZE], const char *source)
{
    std::snprintf(destination, sizeof destination, "%s", source);
}

// The first key present decides, even when its value has the wrong type: an integer under
// "comment.utf-8" gives null and hides a valid "comment".
const BencodeValue *findString(const BencodeValue *dict, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        if (const BencodeValue *value = bencodeDictFind(dict, key); value != nullptr) {
            return value->type == TYPE_STR ? value : nullptr;
        }
    }
    return nullptr;
}

// The first present of keys, whatever its type.
const BencodeValue *findFirst(const BencodeValue *dict, std::initializer_list<std::string_view> keys)
{
    for (std::string_view key : keys) {
        if (const BencodeValue *value = bencodeDictFind(dict, key); value != nullptr) {
            return value;
        }
    }
    return nullptr;
}

// Called once a value has been rejected, so a non-null one can be reported as invalid without
// looking at it again.
const char *missingOrInvalid(const BencodeValue *value)
{
    return value == nullptr ? "Missing" : "Invalid";
}

// Only an absent entry or the integer 0 means not private. A value of another type, even the
// string "0", counts as private.
bool isPrivateValue(const BencodeValue *value)
{
    return value != nullptr && !(value->type == TYPE_INT && value->number == 0);
}

// A name that stays inside the download folder: relative, and no component empty, "." or "..".
bool staysInside(const std::string &name)
{
    if (name.empty()) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string_view component = std::string_view(name).substr(
            start, slash == std::string::npos ? std::string::npos : slash - start);
        // Empty components catch a leading slash, a doubled one and a trailing one: "/x", "a//b"
        // and "a/" are all refused.
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// The path of one file of a multi-file torrent, or none (logged).
std::optional<std::string> filePath(const tr_info_s &info, const BencodeValue *entry)
{
    // A "path.utf-8" of the wrong type fails the entry; "path" is consulted only when the first
    // key is absent.
    const BencodeValue *pathList = findFirst(entry, {"path.utf-8", "path"});
    if (pathList == nullptr || pathList->type != TYPE_LIST) {
        logMessage(TR_LOG_ERROR, "%s \"path\" entry", "Invalid");
        return std::nullopt;
    }
    std::vector<std::string> components;
    for (const BencodeValue &element : pathList->list) {
        if (element.type != TYPE_STR) {
            continue;
        }
        // Cut at the NUL, the name would silently become another one (and could match a second file).
        if (element.str.find('\0') != std::string::npos) {
            logMessage(TR_LOG_ERROR, "Invalid \"path\" entry (a name holds a NUL byte)");
            return std::nullopt;
        }
        const std::string raw = element.str;
        if (raw == ".") {
            continue;
        }
        // Resolved here and not passed on: "a", "..", "b" becomes just "b". With no component left
        // to remove, it has no effect, so the path cannot climb above the torrent's own folder.
        if (raw == "..") {
            if (!components.empty()) {
                components.pop_back();
            }
            continue;
        }
        // Works out what the component will be once its slashes are gone: "./" becomes "." and is
        // skipped, while "./." becomes ".." and fails the torrent.
        std::string dropped;
        for (char c : raw) {
            if (c != '/') {
                dropped.push_back(c);
            }
        }
        // Slashes inside a component are dropped; what only that leaves behind must not climb out.
        if (dropped.empty() || dropped == ".") {
            continue;
        }
        if (dropped == "..") {
            logMessage(TR_LOG_ERROR, "Invalid \"path\" entry (\"%s\" would leave the download folder)",
                       raw.c_str());
            return std::nullopt;
        }
        // The raw text is kept because appendUtf8 drops the slashes when the path is put together
        // below.
        components.push_back(raw);
    }
    // Reached for an empty list, and also when every component was skipped or cancelled by a "..".
    if (components.empty()) {
        logMessage(TR_LOG_ERROR, "%s \"path\" entry", "Invalid");
        return std::nullopt;
    }
    // Needs info.name to be set already. The name and all components share one buffer of
    // TR_NAME_SIZE bytes, and appendUtf8 stops at its end, so a long path is shortened without an
    // error.
    char name[TR_NAME_SIZE] = {};
    appendUtf8(name, sizeof name, info.name, false);
    for (const std::string &component : components) {
        appendUtf8(name, sizeof name, "/", false);
        appendUtf8(name, sizeof name, component.c_str(), true);
    }
    // For example, a component "..x" cut after two bytes would turn into "..", which the checks on
    // the single components could not see.
    std::string result = name;
    // A path cut at the name size may end in a shortened component.
    if (!staysInside(result)) {
        logMessage(TR_LOG_ERROR, "Invalid \"path\" entry (\"%s\" would leave the download folder)", name);
        return std::nullopt;
    }
    return result;
}

// Fills the file list and the total size. A "files" list wins over "length"; a "files" entry of
// another type is passed over when "length" is usable.
int loadFiles(tr_info_s *info, const BencodeValue *infoDict)
{
    const BencodeValue *files = bencodeDictFind(infoDict, "files");
    const BencodeValue *length = bencodeDictFind(infoDict, "length");
    std::uint64_t total = 0;
    if (files != nullptr && files->type == TYPE_LIST) {
        info->isMultiFile = 1;
        info->files.reserve(files->list.size());
        std::unordered_set<std::string> seen; // the names after the name rules
        for (const BencodeValue &entry : files->list) {
            std::optional<std::string> name = filePath(*info, &entry);
            if (!name) {
                return 1;
            }
            const BencodeValue *fileLength = bencodeDictFind(&entry, "length");
            // The sign is tested before the cast, since -1 would become a huge unsigned size. The
            // last condition also adds the size to total and fails if the sum passes 64 bits.
            if (fileLength == nullptr || fileLength->type != TYPE_INT || fileLength->number < 0 ||
                __builtin_add_overflow(total, static_cast<std::uint64_t>(fileLength->number), &total)) {
                logMessage(TR_LOG_ERROR, "%s \"length\" entry", missingOrInvalid(fileLength));
                return 1;
            }
            // Two entries for one file would write each other's bytes into it.
            if (!seen.insert(*name).second) {
                logMessage(TR_LOG_ERROR, "Invalid \"files\" entry (\"%s\" is listed twice)", name->c_str());
                return 1;
            }
            // The set holds its own copy of the name, so the string can be moved into the list
            // here.
            info->files.push_back({static_cast<std::uint64_t>(fileLength->number), std::move(*name)});
        }
    } else if (length != nullptr && length->type == TYPE_INT && length->number >= 0) {
        info->isMultiFile = 0;
        // A single file has no path of its own and is stored under the torrent's name, which
        // loadParsed has already checked.
        info->files.push_back({static_cast<std::uint64_t>(length->number), info->name});
        total = static_cast<std::uint64_t>(length->number);
    } else {
        logMessage(TR_LOG_ERROR, "%s \"files\" entry and %s \"length\" entry", missingOrInvalid(files),
                   length == nullptr ? "missing" : "invalid");
        return 1;
    }
    info->fileCount = static_cast<int>(info->files.size());
    info->totalBytes = total;
    return 0;
}

// Gives none only when the URL does not parse. A tracker whose announce path has no matching
// scrape path is still accepted, with scrapePath left empty.
std::optional<tr_tracker_info_s> trackerFromUrl(const char *url)
{
    tr_tracker_info_s tracker;
    if (httpParseUrl(url, -1, &tracker.host, &tracker.port, &tracker.announcePath) != 0) {
        return std::nullopt;
    }
    tracker.scrapePath = scrapePathFor(tracker.announcePath);
    return tracker;
}

// Fills the tiers from "announce-list" and falls back to the single "announce" URL. On success
// there is at least one tier, and every tier holds at least one tracker.
int loadTrackers(tr_info_s *info, const BencodeValue *top)
{
    const BencodeValue *announceList = bencodeDictFind(top, "announce-list");
    if (announceList != nullptr && announceList->type == TYPE_LIST && !announceList->list.empty()) {
        for (const BencodeValue &tierValue : announceList->list) {
            if (tierValue.type != TYPE_LIST || tierValue.list.empty()) {
                continue;
            }
            TrackerTier tier;
            for (const BencodeValue &url : tierValue.list) {
                if (url.type != TYPE_STR) {
                    continue;
                }
                std::optional<tr_tracker_info_s> tracker = trackerFromUrl(url.str.c_str());
                // A bad URL costs only itself; the rest of the tier is still used.
                if (!tracker) {
                    continue;
                }
                // Each tracker takes a uniformly random place among those accepted so far.
                const std::size_t k = tier.trackers.size();
                // With two trackers already placed, k is 2: an r of 0 or 1 swaps the new one with
                // that tracker, and 2 leaves it at the end. This shuffles the tier as it grows,
                // without a second pass.
                const auto r = static_cast<std::size_t>(randomInt(static_cast<int>(k) + 1));
                tier.trackers.push_back(std::move(*tracker));
                if (r < k) {
                    std::swap(tier.trackers[r], tier.trackers[k]);
                }
            }
            // A tier left without a usable URL is dropped, so that code walking the tiers never
            // meets an empty one.
            if (!tier.trackers.empty()) {
                tier.count = static_cast<int>(tier.trackers.size());
                info->trackerList.push_back(std::move(tier));
            }
        }
        if (info->trackerList.empty()) {
            logMessage(TR_LOG_INFO, "No valid entries in \"announce-list\"");
        }
    }
    // Covers both a missing "announce-list" and one in which no URL was usable.
    if (info->trackerList.empty()) {
        const BencodeValue *announce = bencodeDictFind(top, "announce");
        if (announce == nullptr || announce->type != TYPE_STR) {
            logMessage(TR_LOG_ERROR, "No \"announce\" entry");
            return 1;
        }
        std::optional<tr_tracker_info_s> tracker = trackerFromUrl(announce->str.c_str());
        // Unlike a bad URL in the list, this one is fatal, because no other tracker remains.
        if (!tracker) {
            logMessage(TR_LOG_ERROR, "Invalid announce URL (%s)", announce->str.c_str());
            return 1;
        }
        TrackerTier tier;
        tier.trackers.push_back(std::move(*tracker));
        tier.count = 1;
        info->trackerList.push_back(std::move(tier));
    }
    info->trackerTiers = static_cast<int>(info->trackerList.size());
    return 0;
}

// Writes the private copy beside its final name and renames it over, so a crash never leaves half a
// torrent file where the engine will look for it.
int savePrivateCopy(tr_info_s *info, const char *tag, const void *bytes, std::size_t length)
{
    const std::string folder = torrentsDir();
    // The copy is named after the info hash, so the hash text must be complete by now. A tag is
    // appended as "-tag", which keeps copies with different tags apart.
    std::string path = folder + "/" + info->infoHashHex;
    if (tag != nullptr) {
        path += "-";
        path += tag;
    }
    bool created = false;
    // An empty folder name is reported as ENOENT without touching the disk; otherwise the path
    // would start at the root directory.
    const int error = folder.empty() ? ENOENT : fileReplace(path, bytes, length, &created);
    if (error != 0) {
        logMessage(TR_LOG_ERROR, "Could not %s file (%s) (%s)", created ? "write" : "open", path.c_str(),
                   std::strerror(error));
        return 1;
    }
    // Set only after the write succeeded, so torrentPath never names a copy that could not be
    // stored.
    copyText(info->torrentPath, path.c_str());
    return 0;
}

// Checks and copies the parsed values in an order later steps rely on. It returns at the first
// error with info partly filled; metainfoLoadBuffer then empties the lists.
int loadParsed(tr_info_s *info, const char *tag, const BencodeValue *top, const void *bytes,
               std::size_t length, const char *path, int saveCopy)
{
    const BencodeValue *infoDict = bencodeDictFind(top, "info");
    if (infoDict == nullptr || infoDict->type != TYPE_DICT) {
        logMessage(TR_LOG_ERROR, "%s \"info\" dictionary", missingOrInvalid(infoDict));
        return 1;
    }
    // The hash is over the dictionary's bytes exactly as stored, never a re-encoding.
    if (!sha1Of(infoDict->rawBegin, static_cast<std::size_t>(infoDict->rawEnd - infoDict->rawBegin),
                info->infoHash)) {
        logMessage(TR_LOG_ERROR, "Could not allocate memory (%llu bytes)", 0ULL);
        return 1;
    }
    // Each round writes two digits and a NUL that the next round overwrites. The last NUL lands at
    // index 40, so infoHashHex needs 41 bytes.
    for (int i = 0; i < 20; ++i) {
        std::snprintf(info->infoHashHex + 2 * i, 3, "%02x", info->infoHash[i]);
    }

    if (const BencodeValue *comment = findString(top, {"comment.utf-8", "comment"})) {
        // Appending works as a plain copy here because the caller reset info, which leaves these
        // texts empty.
        appendUtf8(info->comment, sizeof info->comment, comment->str.c_str(), false);
    }
    if (const BencodeValue *createdBy = findString(top, {"created by.utf-8", "created by"})) {
        appendUtf8(info->createdBy, sizeof info->createdBy, createdBy->str.c_str(), false);
    }
    if (const BencodeValue *date = bencodeDictFind(top, "creation date");
        date != nullptr && date->type == TYPE_INT) {
        // Keeps the low 32 bits of the stored number: 4294967301, which is 2^32 + 5, becomes 5.
        info->creationDate = static_cast<int>(static_cast<std::uint32_t>(date->number));
    }
    // The flag is accepted inside the info dictionary and also at the top level; either one is
    // enough.
    if (isPrivateValue(bencodeDictFind(infoDict, "private")) ||
        isPrivateValue(bencodeDictFind(top, "private"))) {
        info->flags |= TR_FLAG_PRIVATE;
    }

    const BencodeValue *pieceLength = bencodeDictFind(infoDict, "piece length");
    // The value must be above zero because it is a divisor further down, and the INT_MAX bound
    // keeps the later cast to int exact.
    if (pieceLength == nullptr || pieceLength->type != TYPE_INT || pieceLength->number <= 0 ||
        pieceLength->number > INT_MAX) {
        logMessage(TR_LOG_ERROR, "%s \"piece length\" entry", missingOrInvalid(pieceLength));
        return 1;
    }
    if (pieceLength->number > METAINFO_MAX_PIECE_LENGTH) {
        logMessage(TR_LOG_ERROR, "Unsupported \"piece length\" entry (%lld bytes, more than %d)",
                   static_cast<long long>(pieceLength->number), METAINFO_MAX_PIECE_LENGTH);
        return 1;
    }
    info->pieceLength = static_cast<int>(pieceLength->number);

    const BencodeValue *pieces = bencodeDictFind(infoDict, "pieces");
    if (pieces == nullptr || pieces->type != TYPE_STR) {
        logMessage(TR_LOG_ERROR, "%s \"pieces\" entry", missingOrInvalid(pieces));
        return 1;
    }
    // One SHA-1 hash is 20 bytes, so 60 bytes mean three pieces, while 50 cannot be split into
    // whole hashes.
    if (pieces->str.size() % 20 != 0) {
        logMessage(TR_LOG_ERROR, "Invalid \"piece\" string (size is %d)",
                   static_cast<int>(pieces->str.size()));
        return 1;
    }
    info->pieceCount = static_cast<int>(pieces->str.size() / 20);
    info->pieceHashes.assign(pieces->str.begin(), pieces->str.end());

    const BencodeValue *name = findFirst(infoDict, {"name.utf-8", "name"});
    if (name == nullptr || name->type != TYPE_STR) {
        logMessage(TR_LOG_ERROR, "%s \"name\" string", missingOrInvalid(name));
        return 1;
    }
    // The name is passed on as a C string below, so a NUL would silently shorten it.
    if (name->str.find('\0') != std::string::npos) {
        logMessage(TR_LOG_ERROR, "Invalid \"name\" string (it holds a NUL byte)");
        return 1;
    }
    // Dropping slashes makes the name a single path component: "a/b" is stored as "ab". A name
    // made only of slashes ends up empty and is refused next.
    appendUtf8(info->name, sizeof info->name, name->str.c_str(), true);
    if (info->name[0] == '\0') {
        logMessage(TR_LOG_ERROR, "Invalid \"name\" string");
        return 1;
    }
    // Tested after the slashes are gone, because "./." is harmless to look at but has become ".."
    // by now.
    if (!staysInside(info->name)) {
        logMessage(TR_LOG_ERROR, "Invalid \"name\" string (\"%s\" would leave the download folder)",
                   info->name);
        return 1;
    }

    if (loadFiles(info, infoDict) != 0) {
        return 1;
    }
    const std::uint64_t pieceSize = static_cast<std::uint64_t>(info->pieceLength);
    // Rounded up without adding first: a total near 2^64 would wrap.
    const std::uint64_t piecesNeeded = info->totalBytes / pieceSize + (info->totalBytes % pieceSize != 0 ? 1 : 0);
    // With 100000 bytes in pieces of 32768, three full pieces leave 1696 bytes, so four hashes are
    // required. More or fewer would leave data without a hash or hashes without data.
    if (piecesNeeded != static_cast<std::uint64_t>(info->pieceCount)) {
        logMessage(TR_LOG_ERROR, "Size of hashes and files don't match");
        return 1;
    }
    if (loadTrackers(info, top) != 0) {
        return 1;
    }
    // Saving comes last, so only a torrent that passed every check above is written to disk.
    if (saveCopy != 0) {
        return savePrivateCopy(info, tag, bytes, length);
    }
    copyText(info->torrentPath, path != nullptr ? path : "");
    return 0;
}

} // namespace

// Clears info before reading the other arguments, so path must not point into that same structure,
// for example at its torrentPath. The fixed texts filled before a failure may remain in info.
int metainfoLoadBuffer(tr_info_s *info, const char *tag, const void *bytes, std::size_t length,
                       const char *path, int saveCopy)
{
    *info = tr_info_s{};
    BencodeValue top;
    if (bencodeParse(bytes, length, &top) != 0) {
        logMessage(TR_LOG_ERROR, "Error while parsing bencoded data");
        return 1;
    }
    // Starts as failure, so an exception thrown inside loadParsed ends in the same cleanup as an
    // ordinary error.
    int result = 1;
    try {
        result = loadParsed(info, tag, &top, bytes, length, path, saveCopy);
    } catch (const std::exception &) {
        logMessage(TR_LOG_ERROR, "Could not allocate memory (%llu bytes)",
                   static_cast<unsigned long long>(length));
    }
    if (result != 0) {
        metainfoFree(info);
    }
    return result;
}

// The path serves twice: it is the file to read, and with saveCopy 0 it is also stored as
// torrentPath. It must not point into info, which is cleared first.
int metainfoLoad(tr_info_s *info, const char *tag, const char *path, int saveCopy)
{
    *info = tr_info_s{};
    const std::optional<std::string> buffer = readTorrentFile(path);
    if (!buffer) {
        return 1;
    }
    return metainfoLoadBuffer(info, tag, buffer->data(), buffer->size(), path, saveCopy);
}

// Releases the lists and sets their counts to zero with them, so that a count never exceeds its
// list. Texts, hash and sizes stay as they are, and a second call changes nothing.
void metainfoFree(tr_info_s *info)
{
    info->pieceHashes = {};
    info->pieceCount = 0;
    info->files = {};
    info->fileCount = 0;
    info->trackerList = {};
    info->trackerTiers = 0;
}

// Looks only at what follows the last slash and swaps a leading "announce" for "scrape", keeping
// the rest: "/x/announce.php" gives "/x/scrape.php", while "/announce/x" gives none.
std::optional<std::string> scrapePathFor(const std::string &announcePath)
{
    const std::size_t slash = announcePath.rfind('/');
    const std::size_t last = slash == std::string::npos ? 0 : slash + 1;
    // The start is at most the string's length, which compare accepts; a path ending in a slash
    // simply compares as empty and fails.
    if (announcePath.compare(last, 8, "announce") != 0) {
        return std::nullopt;
    }
    return announcePath.substr(0, last) + "scrape" + announcePath.substr(last + 8);
}

// Appends source to the NUL-terminated text already in destination, so the buffer must be
// initialised. Well-formed sequences are copied, and other bytes are converted one by one.
// Capacity counts the final NUL.
void appendUtf8(char *destination, std::size_t capacity, const char *source, bool dropSlash)
{
    std::size_t used = std::strlen(destination);
    const auto *in = reinterpret_cast<const unsigned char *>(source);
    auto fits = [&](std::size_t n) { return used + n + 1 <= capacity; };
    while (*in != 0) {
        const unsigned char c = *in;
        if (dropSlash && c == '/') {
            ++in;
            continue;
        }
        std::size_t sequence = 0;
        if (c < 0x80) {
            sequence = 1;
        } else if ((c & 0xE0) == 0xC0) {
            sequence = 2;
        } else if ((c & 0xF0) == 0xE0) {
            sequence = 3;
        } else if ((c & 0xF8) == 0xF0) {
            sequence = 4;
        }
        // Each following byte must have the form 10xxxxxx. A NUL does not, so the check never runs
        // past the end of source.
        for (std::size_t i = 1; i < sequence; ++i) {
            if ((in[i] & 0xC0) != 0x80) { // also stops at the NUL
                sequence = 0;
                break;
            }
        }
        if (sequence > 0) {
            // A sequence goes in whole or not at all, so cutting at the capacity never leaves half
            // a character.
            if (!fits(sequence)) {
                break;
            }
            std::memcpy(destination + used, in, sequence);
            used += sequence;
            in += sequence;
        } else {
            // A byte that starts no valid sequence is taken as a Latin-1 character and written as
            // two bytes: 0xE9 becomes 0xC3 0xA9.
            if (!fits(2)) {
                break;
            }
            destination[used++] = static_cast<char>(0xC0 | (c >> 6));
            destination[used++] = static_cast<char>(0x80 | (c & 0x3F));
            ++in;
        }
    }
    // The old terminator is overwritten by the first byte appended, and every exit from the loop
    // comes through here to put it back.
    destination[used] = '\0';
}
