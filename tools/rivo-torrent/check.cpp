// rivo-torrent check FILE.torrent FOLDER: opens the torrent's storage on FOLDER as a start would (the
// fast-resume file first, else hashing every slot), reports how many pieces are present and closes the
// storage, which writes the fast-resume file. Only reads the data: a file longer than the torrent says
// is cut down, nothing is created, extended or moved. A FOLDER that is not a folder is refused before
// anything is read or written.
#include "commands.h"

#include "engine/storage/completion.h"
#include "engine/base/fdlimit.h"
#include "engine/storage/inout.h"
#include "engine/wire/metainfo.h"
#include "engine/storage/records.h"
#include "engine/base/utils.h"

#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The agent's tag, so that the resume file written here is the one the agent reads.
constexpr const char *engineTag = "macosx";

// Owns what the command sets up, in the order it is torn down.
struct CheckSession {
    tr_handle_s handle;
    std::unique_ptr<tr_torrent_s> torrent = std::make_unique<tr_torrent_s>();
    bool infoLoaded = false;

    CheckSession() { tr_fdInit(); }
    ~CheckSession()
    {
        completionFree(torrent->completion);
        if (infoLoaded) {
            metainfoFree(&torrent->info);
        }
        fdClose();
    }
    CheckSession(const CheckSession &) = delete;
    CheckSession &operator=(const CheckSession &) = delete;
};

} // namespace

int commandCheck(const std::vector<std::string> &arguments)
{
    if (arguments.size() != 2) {
        std::fprintf(stderr, "usage: rivo-torrent check FILE.torrent FOLDER\n");
        return 2;
    }
    CheckSession session;
    tr_torrent_s *torrent = session.torrent.get();
    session.handle.tag = engineTag;
    logSetPrefix("rivo-torrent: " + arguments[0] + ": ");
    if (metainfoLoad(&torrent->info, engineTag, arguments[0].c_str(), 0) != 0) {
        return 1;
    }
    logSetPrefix("rivo-torrent: " + arguments[1] + ": ");
    // A missing folder would pass for a download with nothing in it, and its resume file would say so.
    struct stat folder {};
    if (stat(arguments[1].c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        std::fprintf(stderr, "rivo-torrent: %s: %s\n", arguments[1].c_str(), errorText(TR_ERR_FOLDER_MISSING));
        return 1;
    }
    session.infoLoaded = true;
    torrent->handle = &session.handle;
    torrent->folder = arguments[1];
    torrentInitGeometry(torrent);
    torrent->completion = completionNew(torrent);
    if (torrent->completion == nullptr) {
        std::fprintf(stderr, "rivo-torrent: %s: cannot keep track of this torrent's pieces\n",
                     arguments[0].c_str());
        return 1;
    }
    torrent->status = STATE_CHECKING;

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    std::uint64_t lastShown = 0;
    auto progress = [&](int checked, int count) {
        const std::uint64_t now = nowMs();
        if (now - lastShown >= 100 || checked == count) {
            lastShown = now;
            std::printf("\rchecking: %d/%d pieces", checked, count);
            std::fflush(stdout);
        }
    };

    LockHolder holder(torrent->lock);
    PieceIO *io = ioOpen(torrent, terminal ? IoCheckProgress(progress) : IoCheckProgress());
    if (io == nullptr) {
        std::fprintf(stderr, "rivo-torrent: %s: the check could not finish\n", arguments[1].c_str());
        return 1;
    }
    if (terminal) {
        std::printf("\r\033[K");
    }
    int present = 0;
    for (int piece = 0; piece < torrent->info.pieceCount; ++piece) {
        present += completionHasPiece(torrent->completion, piece);
    }
    std::printf("have: %d/%d pieces\n", present, torrent->info.pieceCount);
    ioClose(io);
    torrent->status = STATE_INACTIVE;
    return std::fflush(stdout) == 0 ? 0 : 1;
}
