// Torrent metainfo: reads a .torrent file into the tr_info_s record every other module works from.
//
// A loaded record owns its piece hashes, files and trackers; metainfoFree releases them, and a failed
// load leaves a record that owns nothing. Loading logs its reasons at level 1 (one level-2 message for
// an unusable "announce-list") and keeps no state, so any thread may load into a record it owns.
//
// File names are made safe at load: every file's name is a relative path inside the download folder,
// with no empty, "." or ".." component: "." components are skipped, ".." removes the component before
// it (never the torrent's own folder) and slashes inside a component are dropped. A torrent whose name
// is "." or "..", whose name or a path component holds a NUL byte, whose cleaned paths could only be
// read as leaving that folder, or whose file list names one path twice once cleaned, is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

inline constexpr int TR_FLAG_SAVE = 1;    // a private copy of the .torrent was requested
inline constexpr int TR_FLAG_PRIVATE = 2; // private torrent: no peer exchange
inline constexpr std::size_t METAINFO_MAX_SIZE = 5242880;
inline constexpr std::size_t TR_NAME_SIZE = 1024;
// The largest piece length accepted. Real torrents use at most 16 MiB; storage holds a few buffers of a
// piece each, so a declared length far beyond that would cost memory in proportion.
inline constexpr int METAINFO_MAX_PIECE_LENGTH = 64 << 20; // bytes, NUL included, of every name and text field

struct tr_tracker_info_s {
    std::string host;
    int port = 0;                          // 1..65534
    std::string announcePath;              // path and query, beginning with "/"
    std::optional<std::string> scrapePath; // none when it cannot be derived
};

struct TrackerTier {
    std::vector<tr_tracker_info_s> trackers; // in announce order, shuffled at load
    int count = 0;
};

struct tr_file_s {
    std::uint64_t length = 0;
    // Relative to the download folder, at most TR_NAME_SIZE - 1 bytes; kept as a string so that a
    // torrent of many small files costs memory in proportion to its names.
    std::string name;
};

struct tr_info_s {
    char torrentPath[TR_NAME_SIZE] = {};
    std::uint8_t infoHash[20] = {};
    char infoHashHex[41] = {};
    char name[TR_NAME_SIZE] = {};
    int flags = 0;
    std::vector<TrackerTier> trackerList;
    int trackerTiers = 0;
    char comment[TR_NAME_SIZE] = {};
    char createdBy[TR_NAME_SIZE] = {};
    int creationDate = 0;
    int pieceLength = 0;
    int pieceCount = 0;
    std::uint64_t totalBytes = 0;
    std::vector<std::uint8_t> pieceHashes; // pieceCount * 20 bytes
    int isMultiFile = 0;
    int fileCount = 0;
    std::vector<tr_file_s> files;
};

// Loads the .torrent at path. tag (may be null) names the private copy made when saveCopy is set.
// 0 on success, 1 on any failure.
int metainfoLoad(tr_info_s *info, const char *tag, const char *path, int saveCopy);
// The same from bytes already in memory; path becomes torrentPath when no copy is made.
int metainfoLoadBuffer(tr_info_s *info, const char *tag, const void *bytes, std::size_t length,
                       const char *path, int saveCopy);
void metainfoFree(tr_info_s *info);

// The scrape path of an announce path ("/x/announce.php?k=1" gives "/x/scrape.php?k=1"), or none.
std::optional<std::string> scrapePathFor(const std::string &announcePath);

// Appends source to the NUL-terminated text in destination (capacity bytes, NUL included): well-formed
// UTF-8 sequences whole, any other byte above 0x7F as its Latin-1 character in UTF-8, "/" dropped when
// asked; stops at the first unit that does not fit.
void appendUtf8(char *destination, std::size_t capacity, const char *source, bool dropSlash);
