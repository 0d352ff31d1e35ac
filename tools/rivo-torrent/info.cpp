// rivo-torrent info FILE.torrent: what the engine reads from a .torrent, one item a line.
#include "commands.h"

#include "engine/engine.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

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

// "YYYY-MM-DD HH:MM:SS UTC", or the number itself when it is no date the system can show.
std::string dateText(int seconds)
{
    const auto time = static_cast<std::time_t>(static_cast<std::uint32_t>(seconds));
    std::tm parts{};
    char text[32];
    if (gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return std::to_string(seconds);
    }
    return text;
}

} // namespace

int commandInfo(const std::vector<std::string> &arguments)
{
    if (arguments.size() != 1) {
        std::fprintf(stderr, "usage: rivo-torrent info FILE.torrent\n");
        return 2;
    }
    rivo::TorrentInfo info;
    rivo::logSetPrefix("rivo-torrent: " + arguments[0] + ": ");
    if (rivo::metainfoRead(arguments[0].c_str(), &info) != TR_OK) {
        return 1;
    }
    std::printf("name: %s\n", printable(info.name).c_str());
    std::printf("hash: %s\n", info.infoHashHex.c_str());
    std::printf("pieces: %d x %d\n", info.pieceCount, info.pieceLength);
    std::printf("size: %llu (%s)\n", static_cast<unsigned long long>(info.totalBytes),
                readableSize(static_cast<double>(info.totalBytes)).c_str());
    std::printf("private: %s\n", info.isPrivate ? "yes" : "no");
    for (std::size_t tier = 0; tier < info.trackerTiers.size(); ++tier) {
        for (const rivo::TrackerAddress &tracker : info.trackerTiers[tier]) {
            std::printf("tracker: %zu http://%s:%d%s\n", tier + 1, printable(tracker.host).c_str(),
                        tracker.port, printable(tracker.announcePath).c_str());
        }
    }
    // Silently leaving these out would make a torrent look as if it had fewer trackers than it names.
    for (const std::string &url : info.unusableTrackers) {
        std::printf("tracker: unusable %s (only http:// trackers are supported)\n", printable(url).c_str());
    }
    for (const rivo::TorrentFile &file : info.files) {
        std::printf("file: %llu %s\n", static_cast<unsigned long long>(file.length),
                    printable(file.name).c_str());
    }
    if (!info.comment.empty()) {
        std::printf("comment: %s\n", printable(info.comment).c_str());
    }
    if (!info.createdBy.empty()) {
        std::printf("created by: %s\n", printable(info.createdBy).c_str());
    }
    if (info.creationDate != 0) {
        std::printf("creation date: %s\n", dateText(info.creationDate).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
