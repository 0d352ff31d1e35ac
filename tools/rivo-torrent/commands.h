// The subcommands of rivo-torrent. Each takes the arguments after its name and returns the exit status;
// it prints its results to standard output and the engine's messages go to standard error.
#pragma once

#include <string>
#include <vector>

struct Command {
    const char *name;
    const char *usage;   // the arguments after the name
    const char *summary; // one line for --help
    int (*run)(const std::vector<std::string> &arguments);
};

int commandInfo(const std::vector<std::string> &arguments);
int commandCheck(const std::vector<std::string> &arguments);
int commandNat(const std::vector<std::string> &arguments);
extern const char *const natSummary;
int commandDownload(const std::vector<std::string> &arguments);

// "512 B", "48.8 KiB", "1.2 MiB", "3.4 GiB": for people, beside the exact figures.
std::string readableSize(double bytes);
// "45 s", "12 min", "2 h 5 min".
std::string readableDuration(int seconds);
