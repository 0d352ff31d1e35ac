// What the two event-loop trials share: socket pairs, the process's CPU time and context switches.
#pragma once

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

// Samples cumulative process counters and a monotonic clock, so that a trial takes one snapshot
// before its loop runs and one after, and the report prints the difference. The counters cover
// every thread of the process, so a trial's helper thread is included.
struct Usage {
    double cpu = 0;
    long switches = 0;
};

inline Usage usageNow()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &value) { return double(value.tv_sec) + double(value.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

inline double wallNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline std::pair<int, int> socketPair()
{
    int fds[2];
    // Both ends are non-blocking, so a callback can read until nothing is left without stalling
    // its loop. Failure ends the process, so callers need no check.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) {
        std::perror("socketpair");
        std::exit(1);
    }
    return {fds[0], fds[1]};
}

inline void report(const char *library, const char *trial, double wall, Usage before, Usage after, double count,
                   const char *unit)
{
    std::printf("%-6s %-34s wall %6.2f s  cpu %6.3f s  switches %7ld  %12.0f %s\n", library, trial, wall,
                after.cpu - before.cpu, after.switches - before.switches, count, unit);
    std::fflush(stdout);
}
