// Feeds arbitrary bytes to the metainfo loader. A load either fails and leaves a record that owns
// nothing, or gives a record that holds together: hashes for every piece, file lengths that add up,
// every file name inside the download folder and under the torrent's name, and usable trackers.
#include "engine/wire/metainfo.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "metainfo invariant broken: %s\n", what);
        std::abort();
    }
}

bool safeName(const std::string &name)
{
    if (name.empty() || name.size() >= TR_NAME_SIZE) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string component = name.substr(start, slash == std::string::npos ? slash : slash - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
        start = slash + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    tr_info_s info;
    if (metainfoLoadBuffer(&info, nullptr, data, size, "fuzz.torrent", 0) != 0) {
        require(info.files.empty() && info.pieceHashes.empty() && info.trackerList.empty(),
                "failed load kept something");
        return 0;
    }
    require(info.pieceLength > 0, "piece length");
    require(info.pieceHashes.size() == static_cast<std::size_t>(info.pieceCount) * 20, "piece hashes");
    require(info.files.size() == static_cast<std::size_t>(info.fileCount) && info.fileCount >= 1, "files");
    std::uint64_t total = 0;
    const std::string name = info.name;
    require(safeName(name) && name.find('/') == std::string::npos, "torrent name");
    for (const tr_file_s &file : info.files) {
        total += file.length;
        require(safeName(file.name), "file name leaves the folder");
        require(file.name == name || file.name.compare(0, name.size() + 1, name + "/") == 0,
                "file outside the torrent's folder");
    }
    require(total == info.totalBytes, "file lengths do not add up");
    require((info.totalBytes + static_cast<std::uint64_t>(info.pieceLength) - 1) /
                    static_cast<std::uint64_t>(info.pieceLength) ==
                static_cast<std::uint64_t>(info.pieceCount),
            "pieces do not cover the files");
    require(info.trackerTiers >= 1 && info.trackerList.size() == static_cast<std::size_t>(info.trackerTiers),
            "tiers");
    for (const TrackerTier &tier : info.trackerList) {
        require(tier.count >= 1 && tier.trackers.size() == static_cast<std::size_t>(tier.count),
                "tier count");
        for (const tr_tracker_info_s &tracker : tier.trackers) {
            require(tracker.port >= 1 && tracker.port <= 65534, "tracker port");
            require(!tracker.announcePath.empty() && tracker.announcePath[0] == '/', "announce path");
            require(!tracker.scrapePath || tracker.scrapePath->size() + 2 == tracker.announcePath.size(),
                    "scrape path");
        }
    }
    require(std::strlen(info.infoHashHex) == 40, "hash text");
    metainfoFree(&info);
    return 0;
}
