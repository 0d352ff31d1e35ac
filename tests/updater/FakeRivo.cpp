// Stands in for the feed reader in the updater's tests. Copied into a bundle as
// "rivo.app/Contents/MacOS/rivo", it runs as a process named "rivo" whose executable lies in that bundle.
// It appends "started PID VERSION" to the file named by RIVO_TEST_RECORD (VERSION is the first line of
// the bundle's "Contents/version"), then waits for SIGTERM and appends "quit PID VERSION". With
// RIVO_TEST_IGNORE_TERM set it ignores SIGTERM. It ends by itself after a minute at most.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t terminated = 0;

void onTerminate(int)
{
    terminated = 1;
}

std::string bundleVersion()
{
    char executable[4096];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0)
        return "unknown";
    std::string path(executable, static_cast<size_t>(length));
    path = path.substr(0, path.rfind('/')); // Contents/MacOS
    path = path.substr(0, path.rfind('/')); // Contents
    std::ifstream file(path + "/version");
    std::string version;
    std::getline(file, version);
    return version.empty() ? "unknown" : version;
}

void record(const char *what, const std::string &version)
{
    const char *file = std::getenv("RIVO_TEST_RECORD");
    if (!file)
        return;
    std::ofstream out(file, std::ios::app);
    out << what << ' ' << ::getpid() << ' ' << version << '\n';
}

} // namespace

int main()
{
    const std::string version = bundleVersion();
    if (std::getenv("RIVO_TEST_IGNORE_TERM"))
        std::signal(SIGTERM, SIG_IGN);
    else
        std::signal(SIGTERM, onTerminate);
    record("started", version);
    for (int step = 0; step < 600 && !terminated; ++step)
        ::usleep(100000);
    if (terminated)
        record("quit", version);
    return 0;
}
