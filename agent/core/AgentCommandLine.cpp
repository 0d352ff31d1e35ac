#include "AgentCommandLine.h"

#include <cstdio>
#include <cstring>

namespace AgentCommandLine {

std::optional<int> answer(int argc, char **argv)
{
    for (int index = 1; index < argc; ++index) {
        const char *argument = argv[index];
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            std::printf(
                "Usage: rivoAgent [--help] [--version] [Qt options such as -platform offscreen]\n\n"
                "The rivo download agent: takes enclosures from the rivo feed reader over the D-Bus\n"
                "session bus (rivo-send stands in for the feed reader), keeps their queue and downloads\n"
                "them. One agent runs per session: a second start shows the running agent's window and\n"
                "exits. It stops on SIGTERM or Ctrl-C, keeping what it downloaded so far.\n\n"
                "  -h, --help     print this help and exit\n"
                "  -v, --version  print the version and exit\n");
            return 0;
        }
        if (std::strcmp(argument, "--version") == 0 || std::strcmp(argument, "-v") == 0) {
            std::printf("rivoAgent %s\n", RIVO_VERSION);
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace AgentCommandLine
