// rivo-torrent download FILE.torrent FOLDER [--port N] [--peer ADDRESS:PORT]... [--seed]: downloads the
// torrent into FOLDER with the engine, exactly as the agent drives it (the same tag, so the same resume
// file), and with --seed keeps seeding until told to stop.
//
// Exit status: 0 when every piece is present after a clean stop, 3 when a signal stopped an unfinished
// download, 1 when the torrent does not load or a storage error stopped it, 2 for a usage error.
#include "commands.h"

#include "engine/storage/completion.h"
#include "engine/net/net.h"
#include "engine/storage/records.h"
#include "engine/session/torrent.h"
#include "engine/swarm/tracker.h"
#include "engine/base/utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *engineTag = "macosx";
constexpr const char *usage = "usage: rivo-torrent download FILE.torrent FOLDER [--port N] [--peer ADDRESS:PORT]... [--seed]\n";

volatile std::sig_atomic_t stopSignal = 0;

void onSignal(int)
{
    stopSignal = 1;
}

struct Options {
    std::string torrent;
    std::string folder;
    int port = 9090;
    std::string compactPeers;
    bool seed = false;
};

bool parsePeer(const std::string &text, std::string &compact)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    in_addr address{};
    if (parseIPv4(text.substr(0, colon).c_str(), &address) != 0) {
        return false;
    }
    char *end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) {
        return false;
    }
    const std::uint16_t networkPort = htons(static_cast<std::uint16_t>(port));
    compact.append(reinterpret_cast<const char *>(&address.s_addr), 4);
    compact.append(reinterpret_cast<const char *>(&networkPort), 2);
    return true;
}

bool parseOptions(const std::vector<std::string> &arguments, Options &options)
{
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (argument == "--seed") {
            options.seed = true;
        } else if ((argument == "--port" || argument == "--peer") && i + 1 < arguments.size()) {
            const std::string &value = arguments[++i];
            if (argument == "--peer") {
                if (!parsePeer(value, options.compactPeers)) {
                    std::fprintf(stderr, "rivo-torrent: not a peer address: %s\n", value.c_str());
                    return false;
                }
            } else {
                char *end = nullptr;
                const long port = std::strtol(value.c_str(), &end, 10);
                // 0 lets the system pick; with TR_DEBUG=1 the engine says which.
                if (*end != '\0' || port < 0 || port > 65535) {
                    std::fprintf(stderr, "rivo-torrent: not a port: %s\n", value.c_str());
                    return false;
                }
                options.port = static_cast<int>(port);
            }
        } else if (argument.rfind("--", 0) == 0) {
            return false;
        } else {
            positional.push_back(argument);
        }
    }
    if (positional.size() != 2) {
        return false;
    }
    options.torrent = positional[0];
    options.folder = positional[1];
    return true;
}

int piecesPresent(tr_torrent_s *torrent)
{
    LockHolder holder(torrent->lock);
    int present = 0;
    for (int piece = 0; piece < torrent->info.pieceCount; ++piece) {
        present += completionHasPiece(torrent->completion, piece);
    }
    return present;
}

// The tracker has taken the "completed" announce (or there is nothing to wait for).
bool completedAnnounced(tr_torrent_s *torrent)
{
    LockHolder holder(torrent->lock);
    const TrackerClient *tracker = torrent->tracker;
    return tracker == nullptr || tracker->trackerUnreachable ||
           (tracker->completedPending == 0 && tracker->announceRequest == nullptr);
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Stops the torrent and waits, a bounded time, for the tracker to hear "stopped".
void stopCleanly(tr_torrent_s *torrent)
{
    const tr_stat_s *stat = torrentStat(torrent);
    if ((stat->status & TR_STATUS_ACTIVE) != 0) {
        torrentStop(torrent);
    }
    for (int i = 0; i < 150; ++i) {
        if (torrentStat(torrent)->status == STATE_INACTIVE) {
            return;
        }
        sleepMs(100);
    }
}

void showProgress(const tr_stat_s *stat, std::uint64_t totalBytes, bool terminal)
{
    if (!terminal) {
        return;
    }
    const std::uint64_t have = totalBytes - std::min(totalBytes, stat->left);
    std::string left;
    if (stat->left > 0 && stat->etaSeconds >= 0) {
        left = "  " + readableDuration(stat->etaSeconds) + " left";
    }
    std::printf("\r\033[K%5.1f%%  %s of %s  down %s/s  up %s/s  peers %d%s", stat->progress * 100.0F,
                readableSize(static_cast<double>(have)).c_str(), readableSize(static_cast<double>(totalBytes)).c_str(),
                readableSize(stat->downloadRate * 1024.0).c_str(), readableSize(stat->uploadRate * 1024.0).c_str(),
                stat->peersTotal, left.c_str());
    std::fflush(stdout);
}

} // namespace

int commandDownload(const std::vector<std::string> &arguments)
{
    Options options;
    if (!parseOptions(arguments, options)) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    // Without its folder the engine would wait for peers before it noticed, for as long as none come.
    struct stat folder {};
    if (stat(options.folder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        std::fprintf(stderr, "rivo-torrent: %s: %s\n", options.folder.c_str(), errorText(TR_ERR_FOLDER_MISSING));
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    tr_handle_s *handle = engineOpen(engineTag);
    if (handle == nullptr) {
        std::fprintf(stderr, "rivo-torrent: %s\n", errorText(TR_ERR_RESOURCES));
        return 1;
    }
    engineSetBindPort(handle, options.port);
    logSetPrefix("rivo-torrent: " + options.torrent + ": ");
    int error = 0;
    tr_torrent_s *torrent = torrentOpen(handle, options.torrent.c_str(), nullptr, 0, &error);
    if (torrent == nullptr) {
        engineClose(handle);
        return 1;
    }
    logSetPrefix("rivo-torrent: ");
    torrentSetUploadLimit(torrent, -1);
    torrentSetFolder(torrent, options.folder.c_str());
    torrentStart(torrent);
    if (!options.compactPeers.empty()) {
        LockHolder holder(torrent->lock);
        torrentAddCompactPeers(torrent, TR_PEER_FROM_ANNOUNCE,
                               reinterpret_cast<const std::uint8_t *>(options.compactPeers.data()),
                               static_cast<int>(options.compactPeers.size() / 6));
    }

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    const int pieceCount = torrent->info.pieceCount;
    int status = 0;
    bool complete = false;
    for (;;) {
        const tr_stat_s *stat = torrentStat(torrent);
        showProgress(stat, torrent->info.totalBytes, terminal);
        if (errorIsStorage(stat->error)) {
            if (terminal) {
                std::printf("\n");
            }
            std::fprintf(stderr, "rivo-torrent: %s: %s\n", options.folder.c_str(), stat->errorText);
            status = 1;
            break;
        }
        if (stat->status == STATE_SEEDING && !complete) {
            complete = true;
            if (!options.seed) {
                // The tracker hears "completed" before it hears "stopped".
                for (int i = 0; i < 100 && !completedAnnounced(torrent); ++i) {
                    sleepMs(100);
                }
                break;
            }
        }
        if (stopSignal) {
            status = complete ? 0 : 3;
            break;
        }
        sleepMs(200);
    }
    stopCleanly(torrent);
    if (terminal) {
        std::printf("\r\033[K");
    }
    if (status != 1) {
        std::printf("have: %d/%d pieces\n", piecesPresent(torrent), pieceCount);
    }
    torrentClose(torrent);
    engineClose(handle);
    return std::fflush(stdout) == 0 ? status : 1;
}
