// The loop trials on libuv: poll handles on descriptors the program owns, timers and async wake-ups
// from another thread, the three things the engine's network loop needs.
#include "common.h"

#include <uv.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Runs four trials in turn, each on a fresh loop: set up handles, take a snapshot, run the loop
// until a callback ends it, report, then tear down. Callbacks reach their trial's state through
// the handle's data pointer, and that state lives on the trial's stack, so the loop must finish
// before the function returns. Teardown has a fixed order: handles are closed, the loop runs once
// more to complete the closing, and only then are the loop and the descriptors closed.
void closeAll(uv_loop_t *loop)
{
    uv_walk(loop, [](uv_handle_t *handle, void *) { if (!uv_is_closing(handle)) uv_close(handle, nullptr); }, nullptr);
    uv_run(loop, UV_RUN_DEFAULT);
}

// Watches many quiet sockets and one timer a second: what a seeding laptop does most of the day.
void idle(int sockets, double seconds)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    std::vector<std::unique_ptr<uv_poll_t>> watched;
    std::vector<int> fds;
    for (int i = 0; i < sockets; ++i) {
        // Nothing is ever written to the far end, so the watched end stays quiet. The far end must
        // stay open too, since closing it would make the watched end readable.
        auto [mine, theirs] = socketPair();
        fds.push_back(mine);
        fds.push_back(theirs);
        // The loop keeps the handle's address, so each handle has its own allocation; a growing
        // vector then moves only the pointers.
        watched.push_back(std::make_unique<uv_poll_t>());
        uv_poll_init(&loop, watched.back().get(), mine);
        uv_poll_start(watched.back().get(), UV_READABLE, [](uv_poll_t *, int, int) {});
    }
    struct State {
        int ticks = 0;
        double seconds;
    } state{0, seconds};
    uv_timer_t tick;
    uv_timer_init(&loop, &tick);
    tick.data = &state;
    uv_timer_start(&tick, [](uv_timer_t *timer) {
        auto *state = static_cast<State *>(timer->data);
        // With 10 seconds the tenth tick stops the loop. The poll handles are still active, so it
        // would not end by itself.
        if (++state->ticks >= state->seconds)
            uv_stop(timer->loop);
    }, 1000, 1000);
    const Usage before = usageNow();
    const double start = wallNow();
    uv_run(&loop, UV_RUN_DEFAULT);
    report("libuv", "idle: sockets + 1 s timer", wallNow() - start, before, usageNow(), sockets, "sockets");
    closeAll(&loop);
    uv_loop_close(&loop);
    for (int fd : fds)
        close(fd);
}

struct Bounce {
    long done = 0;
    long events = 0;
};

// Tokens bouncing between socket pairs: the cost of one readiness event, a read and a write.
void pingPong(int pairs, long events)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    Bounce bounce{0, events};
    std::vector<std::unique_ptr<uv_poll_t>> polls;
    std::vector<int> fds;
    for (int i = 0; i < pairs; ++i) {
        auto [a, b] = socketPair();
        for (int fd : {a, b}) {
            fds.push_back(fd);
            polls.push_back(std::make_unique<uv_poll_t>());
            uv_poll_init(&loop, polls.back().get(), fd);
            polls.back()->data = &bounce;
            // One callback without captures serves both ends of each pair, so the descriptor is
            // recovered from the handle.
            uv_poll_start(polls.back().get(), UV_READABLE, [](uv_poll_t *poll, int status, int) {
                if (status < 0)
                    return;
                auto *bounce = static_cast<Bounce *>(poll->data);
                uv_os_fd_t fd;
                uv_fileno(reinterpret_cast<uv_handle_t *>(poll), &fd);
                char byte;
                // Each pair has one token and both ends run on this thread, so the second read
                // normally finds nothing and ends the loop. One bounce thus costs two reads and
                // one write.
                while (read(fd, &byte, 1) == 1) {
                    if (++bounce->done >= bounce->events) {
                        // Stopping takes effect after the current round of callbacks, so others
                        // may still count a token. The rate therefore uses the final count, not
                        // the requested one.
                        uv_stop(poll->loop);
                        return;
                    }
                    [[maybe_unused]] auto sent = write(fd, &byte, 1);
                }
            });
        }
        char byte = 1;
        [[maybe_unused]] auto sent = write(a, &byte, 1);
    }
    const Usage before = usageNow();
    const double start = wallNow();
    uv_run(&loop, UV_RUN_DEFAULT);
    const double wall = wallNow() - start;
    report("libuv", "ping-pong: readiness + read + write", wall, before, usageNow(), double(bounce.done) / wall,
           "events/s");
    closeAll(&loop);
    uv_loop_close(&loop);
    for (int fd : fds)
        close(fd);
}

struct Timers {
    long fired = 0;
    std::chrono::steady_clock::time_point end;
};

// Many timers re-armed at a short period: keep-alives, announces and pulses of many torrents.
void timers(int count, int periodMs, double seconds)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    Timers state{0, std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(seconds))};
    std::vector<std::unique_ptr<uv_timer_t>> all;
    for (int i = 0; i < count; ++i) {
        all.push_back(std::make_unique<uv_timer_t>());
        uv_timer_init(&loop, all.back().get());
        all.back()->data = &state;
        uv_timer_start(all.back().get(), [](uv_timer_t *timer) {
            auto *state = static_cast<Timers *>(timer->data);
            ++state->fired;
            // Each timer stops itself at its first firing past the deadline. The loop returns once
            // none is active, up to about a period late, so the rate divides by measured time.
            if (std::chrono::steady_clock::now() >= state->end)
                uv_timer_stop(timer);
        }, periodMs, periodMs);
    }
    const Usage before = usageNow();
    const double start = wallNow();
    uv_run(&loop, UV_RUN_DEFAULT);
    const double wall = wallNow() - start;
    report("libuv", "timers: re-armed every period", wall, before, usageNow(), double(state.fired) / wall, "fires/s");
    closeAll(&loop);
    uv_loop_close(&loop);
}

// The mutex guards both the queue and the quit flag, which the caller's thread writes and the
// loop's thread reads.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable answered;
    std::deque<std::function<void()>> queue;
    bool quit = false;
};

// A caller's thread handing work to the loop and waiting for its answer, as a torrent operation does.
// libuv has no post: an async handle wakes the loop, which drains a queue of its own.
void crossThread(long calls)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    Mailbox mailbox;
    uv_async_t wake;
    wake.data = &mailbox;
    uv_async_init(&loop, &wake, [](uv_async_t *handle) {
        auto *mailbox = static_cast<Mailbox *>(handle->data);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(mailbox->mutex);
            // Several wake-ups may merge into one callback, so the whole queue is taken at once.
            // The swap lets the items run without holding the mutex.
            work.swap(mailbox->queue);
            if (mailbox->quit)
                uv_close(reinterpret_cast<uv_handle_t *>(handle), nullptr);
        }
        for (auto &item : work)
            item();
    });
    // The async handle is registered before the thread starts; without an active handle the run
    // would return at once.
    std::thread runner([&] { uv_run(&loop, UV_RUN_DEFAULT); });
    std::mutex mutex;
    std::condition_variable answered;
    const Usage before = usageNow();
    const double start = wallNow();
    for (long i = 0; i < calls; ++i) {
        bool done = false;
        {
            std::lock_guard lock(mailbox.mutex);
            // The item refers to this iteration's flag, which stays alive because the caller waits
            // until it is set.
            mailbox.queue.push_back([&] {
                std::lock_guard inner(mutex);
                done = true;
                answered.notify_one();
            });
        }
        // Waking comes after queueing, so the callback cannot miss this item.
        uv_async_send(&wake);
        std::unique_lock lock(mutex);
        // The predicate covers an answer that arrives before the wait begins.
        answered.wait(lock, [&] { return done; });
    }
    const double wall = wallNow() - start;
    {
        std::lock_guard lock(mailbox.mutex);
        mailbox.quit = true;
    }
    uv_async_send(&wake);
    // The loop may be closed only after its thread has left it.
    runner.join();
    report("libuv", "cross-thread: post and wait", wall, before, usageNow(), wall / double(calls) * 1e6, "us/call");
    uv_loop_close(&loop);
}

} // namespace

int main(int argc, char **argv)
{
    // Each socket watched takes two descriptors, so 1000 needs 2000 under the open-file limit.
    // Text that is not a number gives 0, leaving only the timer.
    const int sockets = argc > 1 ? std::atoi(argv[1]) : 1000;
    idle(sockets, 10);
    pingPong(100, 2000000);
    timers(10000, 100, 5);
    crossThread(100000);
}
