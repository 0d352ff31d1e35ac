// A program a test starts and leaves running beside it (a seeding peer, the tool under test), with
// its output in a file, waited for with a bound, and ended at the latest when the scope ends: only the
// process this started, by its id.
#pragma once

#include "engine_test_support.h"
#include "loopback_servers.h"
#include "run_program.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace enginetest {

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string> &arguments, std::string logPath, const std::vector<std::string> &environment = {})
        : log_(std::move(logPath))
    {
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            for (const std::string &variable : environment) {
                putenv(const_cast<char *>(variable.c_str()));
            }
            execArguments(arguments);
        }
    }
    ~ChildProcess()
    {
        if (pid_ > 0 && !exited_) {
            endChild(pid_);
        }
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The exit status once the program has ended within the bound; none when it did not (it keeps
    // running) or did not exit normally (-1).
    std::optional<int> wait(std::chrono::milliseconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!exited_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    void signal(int number)
    {
        if (!exited_) {
            kill(pid_, number);
        }
    }
    // Waits (bounded) until the output holds text.
    bool waitForOutput(const std::string &text, std::chrono::milliseconds bound)
    {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    std::string output() const { return readFile(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

} // namespace enginetest
