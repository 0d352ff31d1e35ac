// rivo-torrent info FILE.torrent: what the engine reads from a .torrent, one item a line.
#include "commands.h"

#include "engine/metainfo.h"

#include <cstdio>
#include <string>

namespace {

// Names come from the torrent: control characters are shown escaped so that no name can break a line
// into what looks like another item.
std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

} // namespace

int commandInfo(const std::vector<std::string> &arguments)
{
    if (arguments.size() != 1) {
        std::fprintf(stderr, "usage: rivo-torrent info FILE.torrent\n");
        return 2;
    }
    tr_info_s info;
    if (metainfoLoad(&info, nullptr, arguments[0].c_str(), 0) != 0) {
        return 1;
    }
    std::printf("name: %s\n", printable(info.name).c_str());
    std::printf("hash: %s\n", info.infoHashHex);
    std::printf("pieces: %d x %d\n", info.pieceCount, info.pieceLength);
    std::printf("size: %llu\n", static_cast<unsigned long long>(info.totalBytes));
    std::printf("private: %s\n", (info.flags & TR_FLAG_PRIVATE) != 0 ? "yes" : "no");
    for (std::size_t tier = 0; tier < info.trackerList.size(); ++tier) {
        for (const tr_tracker_info_s &tracker : info.trackerList[tier].trackers) {
            std::printf("tracker: %zu http://%s:%d%s\n", tier + 1, printable(tracker.host).c_str(),
                        tracker.port, printable(tracker.announcePath).c_str());
        }
    }
    for (const tr_file_s &file : info.files) {
        std::printf("file: %llu %s\n", static_cast<unsigned long long>(file.length),
                    printable(file.name).c_str());
    }
    if (info.comment[0] != '\0') {
        std::printf("comment: %s\n", printable(info.comment).c_str());
    }
    if (info.createdBy[0] != '\0') {
        std::printf("created by: %s\n", printable(info.createdBy).c_str());
    }
    if (info.creationDate != 0) {
        std::printf("creation date: %d\n", info.creationDate);
    }
    metainfoFree(&info);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
