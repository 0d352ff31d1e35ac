// Small fixtures shared by the engine's tests: a temporary folder, a capture of standard error (where
// the engine logs), environment variables set for one scope, and a hand-driven clock.
#pragma once

#include "engine/base/utils.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <csignal>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace enginetest {

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "rivo-engine-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &leaf) const { return path_ + "/" + leaf; }

private:
    std::string path_;
};

// Sends file descriptor 2 to a temporary file until text() is called or the scope ends.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        saved_ = dup(2);
        std::string pattern = (std::filesystem::temp_directory_path() / "rivo-stderr-XXXXXX").string();
        const int fd = mkstemp(pattern.data());
        file_ = pattern;
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture()
    {
        restore();
        std::remove(file_.c_str());
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    // Everything written so far; stops the capture.
    std::string text()
    {
        restore();
        std::ifstream in(file_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    int saved_ = -1;
    std::string file_;
};

// Sets (or, with no value, unsets) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, std::optional<std::string> value) : name_(name)
    {
        if (const char *old = std::getenv(name)) {
            old_ = old;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

// Sets the engine's log threshold (TR_DEBUG) for the scope.
class ScopedLogLevel {
public:
    explicit ScopedLogLevel(std::optional<std::string> trDebug) : env_("TR_DEBUG", std::move(trDebug))
    {
        logForgetThreshold();
    }
    ~ScopedLogLevel() { logForgetThreshold(); }

private:
    ScopedEnv env_;
};

// While in scope, both engine clocks (nowMs() and monotonicMs()) return what the test sets.
class FakeClock {
public:
    explicit FakeClock(std::uint64_t start)
    {
        now().store(start);
        nowMsReplace(&read);
        monotonicMsReplace(&read);
    }
    ~FakeClock()
    {
        nowMsReplace(nullptr);
        monotonicMsReplace(nullptr);
    }
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    void set(std::uint64_t ms) { now().store(ms); }
    void advance(std::uint64_t ms) { now().fetch_add(ms); }

private:
    static std::atomic<std::uint64_t> &now()
    {
        static std::atomic<std::uint64_t> value{0};
        return value;
    }
    static std::uint64_t read() { return now().load(); }
};

// While in scope, no file of this process can grow past limit bytes: a write beyond it fails with
// EFBIG (SIGXFSZ is ignored meanwhile), which stands in for a disk that fills up mid-download.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        savedHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, savedHandler_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit saved_{};
    void (*savedHandler_)(int) = SIG_DFL;
};

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace enginetest
