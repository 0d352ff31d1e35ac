// rivo-engine-many FOLDER COUNT [--port N]: opens FOLDER/t0.torrent .. t<COUNT-1>.torrent in one session,
// each with its content in FOLDER, starts them all and looks at them every 0.7 s as the agent does.
// Prints "seeding: COUNT after S s" once every torrent seeds (or "failed: ..." and exits 1 when one
// reports an error), then idles until SIGINT or SIGTERM, stops and closes everything and prints
// "stopped after S s". Exit status 0 after a clean stop, 1 on an error, 2 for a usage error.
#include "engine/engine.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopAsked = 0;

void askStop(int)
{
    stopAsked = 1;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr auto refresh = std::chrono::milliseconds(700);
// A stop that has not finished by then is reported and the torrent closed anyway.
constexpr int stopRounds = 300;

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--port")) {
        std::fprintf(stderr, "usage: rivo-engine-many FOLDER COUNT [--port N]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int count = std::atoi(argv[2]);
    const int port = argc == 5 ? std::atoi(argv[4]) : 0;
    if (count < 1 || port < 0 || port > 65535) {
        std::fprintf(stderr, "usage: rivo-engine-many FOLDER COUNT [--port N]\n");
        return 2;
    }
    std::signal(SIGINT, askStop);
    std::signal(SIGTERM, askStop);

    const auto start = std::chrono::steady_clock::now();
    rivo::Session *session = rivo::sessionOpen("engine-many");
    if (session == nullptr) {
        std::fprintf(stderr, "rivo-engine-many: %s\n", errorText(TR_ERR_RESOURCES));
        return 1;
    }
    rivo::sessionSetPort(session, port);
    std::vector<rivo::Torrent *> torrents;
    int status = 0;
    for (int i = 0; i < count && status == 0; ++i) {
        const std::string path = folder + "/t" + std::to_string(i) + ".torrent";
        int error = 0;
        rivo::Torrent *torrent = rivo::torrentOpen(session, path.c_str(), &error);
        if (torrent == nullptr) {
            std::fprintf(stderr, "rivo-engine-many: %s: cannot open (%d)\n", path.c_str(), error);
            status = 1;
            break;
        }
        torrents.push_back(torrent);
        rivo::torrentSetUploadLimit(torrent, -1);
        rivo::torrentSetFolder(torrent, folder.c_str());
        rivo::torrentStart(torrent);
    }

    bool allSeeding = false;
    while (status == 0 && stopAsked == 0) {
        int seeding = 0;
        for (rivo::Torrent *torrent : torrents) {
            rivo::torrentSettle(torrent);
            const rivo::TorrentStatus now = rivo::torrentStatus(torrent);
            if (errorIsStorage(now.error)) {
                std::printf("failed: %s: %s\n", rivo::torrentInfo(torrent).name.c_str(), now.errorText.c_str());
                status = 1;
                break;
            }
            seeding += now.status == rivo::STATE_SEEDING ? 1 : 0;
        }
        if (!allSeeding && seeding == count) {
            allSeeding = true;
            std::printf("seeding: %d after %.2f s\n", count, secondsSince(start));
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(refresh);
    }

    const auto stopStart = std::chrono::steady_clock::now();
    for (rivo::Torrent *torrent : torrents) {
        if ((rivo::torrentStatus(torrent).status & rivo::TR_STATUS_ACTIVE) != 0) {
            rivo::torrentStop(torrent);
        }
    }
    for (int round = 0; round < stopRounds; ++round) {
        int inactive = 0;
        for (rivo::Torrent *torrent : torrents) {
            rivo::torrentSettle(torrent);
            inactive += rivo::torrentStatus(torrent).status == rivo::STATE_INACTIVE ? 1 : 0;
        }
        if (inactive == static_cast<int>(torrents.size())) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (rivo::Torrent *torrent : torrents) {
        rivo::torrentClose(torrent);
    }
    rivo::sessionClose(session);
    std::printf("stopped after %.2f s\n", secondsSince(stopStart));
    return std::fflush(stdout) == 0 ? status : 1;
}
