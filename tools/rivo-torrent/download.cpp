// rivo-torrent download FILE.torrent FOLDER [--port N] [--peer ADDRESS:PORT]... [--seed]: downloads the
// torrent into FOLDER with the engine, exactly as the agent drives it (the same tag, so the same resume
// file), and with --seed keeps seeding until told to stop.
//
// Exit status: 0 when every piece is present after a clean stop, 3 when a signal stopped an unfinished
// download, 1 when the torrent does not load or a storage error stopped it, 2 for a usage error.
#include "commands.h"

#include "engine/engine.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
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
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) != 1) {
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

// The status is what the engine last published, so reading it often costs next to nothing: a short
// poll notices the end of a download or of a stop within a few milliseconds. The progress line and
// the settling, which asks the engine's thread, keep their slower pace.
constexpr int pollMs = 5;
constexpr int progressEveryMs = 200;
constexpr int settleWhileStoppingMs = 50;

// One sleep that SIGINT or SIGTERM cuts short (a handler interrupts nanosleep; sleep_for would go on
// sleeping), so a signal is answered at once even at the seeding pace.
void sleepMs(int ms)
{
    const timespec span{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&span, nullptr);
}

std::int64_t clockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Stops the torrent and waits, at most 15 s, for the tracker to hear "stopped".
void stopCleanly(rivo::Torrent *torrent)
{
    rivo::torrentSettle(torrent);
    if ((rivo::torrentStatus(torrent).status & rivo::TR_STATUS_ACTIVE) != 0) {
        rivo::torrentStop(torrent);
    }
    const std::int64_t start = clockMs();
    std::int64_t settled = start;
    for (std::int64_t now = start; now - start < 15000; now = clockMs()) {
        // Settling lets go of a STOPPED torrent at once; one STOPPING too long only at its slower pace.
        if (rivo::torrentStatus(torrent).status == rivo::STATE_STOPPED || now - settled >= settleWhileStoppingMs) {
            rivo::torrentSettle(torrent);
            settled = now;
        }
        if (rivo::torrentStatus(torrent).status == rivo::STATE_INACTIVE) {
            return;
        }
        sleepMs(pollMs);
    }
}

void showProgress(const rivo::TorrentStatus &stat, std::uint64_t totalBytes, bool terminal)
{
    if (!terminal) {
        return;
    }
    const std::uint64_t have = totalBytes - std::min(totalBytes, stat.left);
    std::string left;
    if (stat.left > 0 && stat.etaSeconds >= 0) {
        left = "  " + readableDuration(stat.etaSeconds) + " left";
    }
    std::printf("\r\033[K%5.1f%%  %s of %s  down %s/s  up %s/s  peers %d%s", stat.progress * 100.0F,
                readableSize(static_cast<double>(have)).c_str(), readableSize(static_cast<double>(totalBytes)).c_str(),
                readableSize(stat.downloadRate * 1024.0).c_str(), readableSize(stat.uploadRate * 1024.0).c_str(),
                stat.peersTotal, left.c_str());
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

    rivo::Session *session = rivo::sessionOpen(engineTag);
    if (session == nullptr) {
        std::fprintf(stderr, "rivo-torrent: %s\n", errorText(TR_ERR_RESOURCES));
        return 1;
    }
    rivo::sessionSetPort(session, options.port);
    rivo::logSetPrefix("rivo-torrent: " + options.torrent + ": ");
    int error = 0;
    rivo::Torrent *torrent = rivo::torrentOpen(session, options.torrent.c_str(), &error);
    if (torrent == nullptr) {
        rivo::sessionClose(session);
        return 1;
    }
    rivo::logSetPrefix("rivo-torrent: ");
    rivo::torrentSetUploadLimit(torrent, -1);
    rivo::torrentSetFolder(torrent, options.folder.c_str());
    rivo::torrentStart(torrent);
    for (std::size_t at = 0; at + 6 <= options.compactPeers.size(); at += 6) {
        std::uint32_t address = 0;
        std::uint16_t port = 0;
        std::memcpy(&address, options.compactPeers.data() + at, 4);
        std::memcpy(&port, options.compactPeers.data() + at + 4, 2);
        rivo::torrentAddPeer(torrent, address, port);
    }

    const bool terminal = isatty(STDOUT_FILENO) != 0;
    const rivo::TorrentInfo info = rivo::torrentInfo(torrent);
    const int pieceCount = info.pieceCount;
    int status = 0;
    bool complete = false;
    for (int elapsed = 0;; elapsed += pollMs) {
        const bool shown = elapsed % progressEveryMs == 0;
        if (shown) {
            rivo::torrentSettle(torrent);
        }
        const rivo::TorrentStatus stat = rivo::torrentStatus(torrent);
        if (shown) {
            showProgress(stat, info.totalBytes, terminal);
        }
        if (errorIsStorage(stat.error)) {
            if (terminal) {
                std::printf("\n");
            }
            std::fprintf(stderr, "rivo-torrent: %s: %s\n", options.folder.c_str(), stat.errorText.c_str());
            status = 1;
            break;
        }
        if (stat.status == rivo::STATE_SEEDING && !complete) {
            complete = true;
            if (!options.seed) {
                // The tracker hears "completed" before it hears "stopped".
                const std::int64_t since = clockMs();
                while (clockMs() - since < 10000 && rivo::torrentAnnouncePending(torrent)) {
                    sleepMs(pollMs);
                }
                break;
            }
        }
        if (stopSignal) {
            status = complete ? 0 : 3;
            break;
        }
        // Seeding until told to stop, nothing is waited for: the slow pace is enough.
        sleepMs(complete ? progressEveryMs : pollMs);
        elapsed += complete ? progressEveryMs - pollMs : 0;
    }
    stopCleanly(torrent);
    if (terminal) {
        std::printf("\r\033[K");
    }
    if (status != 1) {
        std::printf("have: %d/%d pieces\n", rivo::torrentPiecesPresent(torrent), pieceCount);
    }
    rivo::torrentClose(torrent);
    rivo::sessionClose(session);
    return std::fflush(stdout) == 0 ? status : 1;
}
