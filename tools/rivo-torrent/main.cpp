// rivo-torrent: looks at torrents with the engine's own code, without the agent.
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const Command commands[] = {
    {"info", "FILE.torrent",
     "print the name, info hash, pieces, size, private flag, trackers (tier by tier) and files", commandInfo},
    {"check", "FILE.torrent FOLDER",
     "check the download in FOLDER as a start would (resume file, else hashing every piece), print "
     "\"have: PRESENT/COUNT pieces\" and write the resume file; only reads the data",
     commandCheck},
    {"nat", "[--port N] [--seconds S]", natSummary, commandNat},
    {"download", "FILE.torrent FOLDER [--port N] [--peer ADDRESS:PORT]... [--seed]",
     "download into FOLDER from the tracker's peers and each --peer (listening on --port, default 9090); "
     "prints \"have: N/N pieces\" and exits 0 when complete, or keeps seeding with --seed until SIGINT or "
     "SIGTERM; a signal during the download stops it cleanly and exits 3; a storage error exits 1",
     commandDownload},
};

void printHelp(std::FILE *to)
{
    std::fprintf(to, "usage: rivo-torrent COMMAND ARGUMENTS...\n\ncommands:\n");
    for (const Command &command : commands) {
        std::fprintf(to, "  %s %s\n      %s\n", command.name, command.usage, command.summary);
    }
    std::fprintf(to, "\nA torrent that does not load prints the engine's reason on standard error and "
                     "exits with status 1.\nSet TR_DEBUG=1 or 2 for more of the engine's messages.\n");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        printHelp(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        printHelp(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("rivo-torrent %s\n", RIVO_VERSION);
        return 0;
    }
    for (const Command &command : commands) {
        if (std::strcmp(argv[1], command.name) == 0) {
            const std::vector<std::string> arguments(argv + 2, argv + argc);
            if (arguments.size() == 1 && arguments[0] == "--help") {
                std::printf("usage: rivo-torrent %s %s\n  %s\n", command.name, command.usage,
                            command.summary);
                return 0;
            }
            return command.run(arguments);
        }
    }
    std::fprintf(stderr, "rivo-torrent: unknown command '%s'\n\n", argv[1]);
    printHelp(stderr);
    return 2;
}
