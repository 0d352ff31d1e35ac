// Runs a program (no shell) with its output captured, for tests that drive command-line tools.
#pragma once

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace enginetest {

struct ProgramResult {
    int status = -1; // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// In a forked child: replaces it with arguments[0] (looked up in PATH), or ends it with 127.
[[noreturn]] inline void execArguments(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments) {
        argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Runs arguments[0] (looked up in PATH) with the arguments; outputs go through files in folder.
inline ProgramResult runProgram(const std::vector<std::string> &arguments, const std::string &folder)
{
    const std::string outPath = folder + "/program.out";
    const std::string errPath = folder + "/program.err";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        execArguments(arguments);
    }
    ProgramResult result;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    }
    auto slurp = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

// Minimal bencode writers for hand-made torrents; dictionaries keep the order given, so tests can write
// keys out of order on purpose.
inline std::string benStr(const std::string &s)
{
    return std::to_string(s.size()) + ":" + s;
}
inline std::string benInt(long long n)
{
    return "i" + std::to_string(n) + "e";
}
inline std::string benList(const std::vector<std::string> &items)
{
    std::string out = "l";
    for (const std::string &item : items) {
        out += item;
    }
    return out + "e";
}
inline std::string benDict(const std::vector<std::pair<std::string, std::string>> &entries)
{
    std::string out = "d";
    for (const auto &[key, value] : entries) {
        out += benStr(key) + value;
    }
    return out + "e";
}

} // namespace enginetest
