// RateControl: the meter and limiter of one transfer direction (a peer's, a torrent's or the engine's).
//
// A meter keeps the last 2047 transfers of 100 bytes or more in a fixed ring, so adding never allocates.
// Rates are KiB/s over a window: 30 s for what is shown and compared, 1 s for the limit.
//
// One writer: a meter is added to by one thread at a time (its session's network loop), without a lock.
// Any thread may read a rate, ask the limiter, set the limit or reset the meter at any time: every field
// is atomic, the writer publishes a sample before it moves the newest index, and a reader that races
// with the writer at most sees a slot of the ring replaced by a newer sample, which shifts a rate
// by one transfer and nothing worse.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class RateControl {
public:
    static constexpr int sampleCount = 2048;

    RateControl() = default;
    RateControl(const RateControl &) = delete;
    RateControl &operator=(const RateControl &) = delete;

private:
    struct Sample {
        std::atomic<std::uint64_t> time{0};
        std::atomic<int> bytes{0};
    };

    // Bytes of the samples inside the window, and whether the ring reaches back beyond it.
    double heldOver(std::uint64_t windowMs, std::uint64_t now, bool *allInside) const;
    float rateOver(std::uint64_t windowMs, std::uint64_t now) const;

    std::atomic<int> limit{-1}; // KiB/s: -1 unlimited, 0 nothing allowed
    std::array<Sample, sampleCount> samples{};
    // The slot at oldest never holds a sample; equal indexes mean an empty ring.
    std::atomic<int> oldest{0};
    std::atomic<int> newest{0};

    friend void rateReset(RateControl *rate);
    friend void rateSetLimit(RateControl *rate, int limit);
    friend void rateAdd(RateControl *rate, int bytes, std::uint64_t now);
    friend int rateCanTransfer(RateControl *rate);
    friend int rateAllowance(RateControl *rate, int wanted);
    friend float rateGet(RateControl *rate);
};

// A new meter: unlimited and empty. Freed by its owner dropping the pointer.
std::unique_ptr<RateControl> rateNew();
// Empties the ring; the limit stays.
void rateReset(RateControl *rate);
// KiB/s; -1 for unlimited, 0 to allow nothing.
void rateSetLimit(RateControl *rate, int limit);
// Records a transfer, at now (monotonicMs()) when given: one clock reading serves every meter of a
// batch. Fewer than 100 bytes (protocol chatter) are not recorded. The meter's one writer only.
void rateAdd(RateControl *rate, int bytes, std::uint64_t now);
void rateAdd(RateControl *rate, int bytes);
// 1 when more may be moved now under the limit, else 0.
int rateCanTransfer(RateControl *rate);
// How many of wanted bytes may be moved now under the limit (0 when nothing may): what the last second
// leaves of the limit, so that one large call cannot overshoot it.
int rateAllowance(RateControl *rate, int wanted);
// KiB/s over the last 30 seconds.
float rateGet(RateControl *rate);
