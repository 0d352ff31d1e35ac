// rivo-torrent check FILE.torrent FOLDER: opens the torrent's storage on FOLDER as a start would (the
// fast-resume file first, else hashing every slot), reports how many pieces are present and closes the
// storage, which writes the fast-resume file. Only reads the data: a file longer than the torrent says
// is cut down, nothing is created, extended or moved. A FOLDER that is not a folder is refused before
// anything is read or written.
#include "commands.h"

#include "engine/engine.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace {

// The agent's tag, so that the resume file written here is the one the agent reads.
constexpr const char *engineTag = "macosx";

} // namespace

int commandCheck(const std::vector<std::string> &arguments)
{
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: rivo-torrent check FILE.torrent FOLDER\n");
        return 2;
    }
    // Read first on its own, so that what is wrong with the file is said under the file's name.
    rivo::logSetPrefix("rivo-torrent: " + arguments[0] + ": ");
    rivo::TorrentInfo info;
    if (rivo::metainfoRead(arguments[0].c_str(), &info) != TR_OK) {
        return 1;
    }
    rivo::logSetPrefix("rivo-torrent: " + arguments[1] + ": ");

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    auto lastShown = std::chrono::steady_clock::time_point{};
    auto progress = [&](int checked, int count) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastShown >= std::chrono::milliseconds(100) || checked == count) {
            lastShown = now;
            std::printf("\rchecking: %d/%d pieces", checked, count);
            std::fflush(stdout);
        }
    };
    const rivo::CheckResult result =
        rivo::torrentCheck(engineTag, arguments[0].c_str(), arguments[1].c_str(),
                           terminal ? std::function<void(int, int)>(progress) : std::function<void(int, int)>());
    if (result.code == TR_ERR_RESOURCES) {
        std::fprintf(stderr, "rivo-torrent: %s: %s\n", arguments[0].c_str(), result.message.c_str());
        return 1;
    }
    if (result.code != TR_OK) {
        if (!result.message.empty()) {
            std::fprintf(stderr, "rivo-torrent: %s: %s\n", arguments[1].c_str(), result.message.c_str());
        }
        return 1;
    }
    if (terminal) {
        std::printf("\r\033[K");
    }
    std::printf("have: %d/%d pieces\n", result.present, result.count);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
