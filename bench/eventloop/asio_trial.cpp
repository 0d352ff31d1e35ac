// The loop trials on standalone Asio: readiness waits on descriptors the program owns, steady timers
// and posts from another thread, the three things the engine's network loop needs.
#include "common.h"

#include <asio.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using Descriptor = asio::posix::stream_descriptor;

// Watches many quiet sockets and one timer a second: what a seeding laptop does most of the day.
void idle(int sockets, double seconds)
{
    asio::io_context loop(1);
    std::vector<std::unique_ptr<Descriptor>> watched;
    std::vector<int> partners;
    for (int i = 0; i < sockets; ++i) {
        auto [mine, theirs] = socketPair();
        partners.push_back(theirs);
        watched.push_back(std::make_unique<Descriptor>(loop, mine));
        watched.back()->async_wait(Descriptor::wait_read, [](const asio::error_code &) {});
    }
    asio::steady_timer tick(loop);
    int ticks = 0;
    std::function<void()> arm = [&] {
        tick.expires_after(std::chrono::seconds(1));
        tick.async_wait([&](const asio::error_code &error) {
            if (!error && ++ticks < seconds)
                arm();
            else
                for (auto &descriptor : watched)
                    descriptor->cancel();
        });
    };
    arm();
    const Usage before = usageNow();
    const double start = wallNow();
    loop.run();
    report("asio", "idle: sockets + 1 s timer", wallNow() - start, before, usageNow(), sockets, "sockets");
    for (int fd : partners)
        close(fd);
}

// Tokens bouncing between socket pairs: the cost of one readiness event, a read and a write.
void pingPong(int pairs, long events)
{
    asio::io_context loop(1);
    struct End {
        std::unique_ptr<Descriptor> descriptor;
        int partner = -1;
    };
    std::vector<End> ends;
    for (int i = 0; i < pairs; ++i) {
        auto [a, b] = socketPair();
        ends.push_back({std::make_unique<Descriptor>(loop, a), b});
        ends.push_back({std::make_unique<Descriptor>(loop, b), a});
    }
    long done = 0;
    std::function<void(End &)> wait = [&](End &end) {
        end.descriptor->async_wait(Descriptor::wait_read, [&](const asio::error_code &error) {
            if (error)
                return;
            char byte;
            while (read(end.descriptor->native_handle(), &byte, 1) == 1) {
                if (++done >= events) {
                    loop.stop();
                    return;
                }
                [[maybe_unused]] auto sent = write(end.descriptor->native_handle(), &byte, 1);
            }
            wait(end);
        });
    };
    for (auto &end : ends)
        wait(end);
    for (int i = 0; i < pairs; ++i) {
        char byte = 1;
        [[maybe_unused]] auto sent = write(ends[2 * i].descriptor->native_handle(), &byte, 1);
    }
    const Usage before = usageNow();
    const double start = wallNow();
    loop.run();
    const double wall = wallNow() - start;
    report("asio", "ping-pong: readiness + read + write", wall, before, usageNow(), double(done) / wall, "events/s");
    for (auto &end : ends)
        end.descriptor->release(), close(end.partner);
}

// Many timers re-armed at a short period: keep-alives, announces and pulses of many torrents.
void timers(int count, int periodMs, double seconds)
{
    asio::io_context loop(1);
    std::vector<std::unique_ptr<asio::steady_timer>> all;
    long fired = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::function<void(asio::steady_timer &)> arm = [&](asio::steady_timer &timer) {
        timer.expires_after(std::chrono::milliseconds(periodMs));
        timer.async_wait([&](const asio::error_code &error) {
            ++fired;
            if (!error && std::chrono::steady_clock::now() < end)
                arm(timer);
        });
    };
    for (int i = 0; i < count; ++i) {
        all.push_back(std::make_unique<asio::steady_timer>(loop));
        arm(*all.back());
    }
    const Usage before = usageNow();
    const double start = wallNow();
    loop.run();
    const double wall = wallNow() - start;
    report("asio", "timers: re-armed every period", wall, before, usageNow(), double(fired) / wall, "fires/s");
}

// A caller's thread handing work to the loop and waiting for its answer, as a torrent operation does.
void crossThread(long calls)
{
    asio::io_context loop(1);
    auto guard = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    std::mutex mutex;
    std::condition_variable answered;
    const Usage before = usageNow();
    const double start = wallNow();
    for (long i = 0; i < calls; ++i) {
        bool done = false;
        asio::post(loop, [&] {
            std::lock_guard lock(mutex);
            done = true;
            answered.notify_one();
        });
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return done; });
    }
    const double wall = wallNow() - start;
    guard.reset();
    runner.join();
    report("asio", "cross-thread: post and wait", wall, before, usageNow(), wall / double(calls) * 1e6, "us/call");
}

} // namespace

int main(int argc, char **argv)
{
    const int sockets = argc > 1 ? std::atoi(argv[1]) : 1000;
    idle(sockets, 10);
    pingPong(100, 2000000);
    timers(10000, 100, 5);
    crossThread(100000);
}
