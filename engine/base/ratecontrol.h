// RateControl: the meter and limiter of one transfer direction (a peer's, a torrent's or the engine's).
//
// A meter keeps the last 2047 transfers of 100 bytes or more in a fixed ring, so adding never allocates.
// Rates are KiB/s over a window: 30 s for what is shown and compared, 1 s for the limit. Each meter has
// its own leaf lock, so any thread may add to or query any meter at any time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

class RateControl {
public:
    static constexpr int sampleCount = 2048;

    RateControl() = default;
    RateControl(const RateControl &) = delete;
    RateControl &operator=(const RateControl &) = delete;

private:
    struct Sample {
        std::uint64_t time = 0;
        int bytes = 0;
    };

    float rateOver(std::uint64_t windowMs, std::uint64_t now) const; // lock held

    mutable std::mutex lock;
    int limit = -1; // KiB/s: -1 unlimited, 0 nothing allowed
    std::array<Sample, sampleCount> samples{};
    // The slot at oldest never holds a sample; equal indexes mean an empty ring.
    int oldest = 0;
    int newest = 0;

    friend void rateReset(RateControl *rate);
    friend void rateSetLimit(RateControl *rate, int limit);
    friend void rateAdd(RateControl *rate, int bytes);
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
// Records a transfer; fewer than 100 bytes (protocol chatter) are not recorded.
void rateAdd(RateControl *rate, int bytes);
// 1 when more may be moved now under the limit, else 0.
int rateCanTransfer(RateControl *rate);
// How many of wanted bytes may be moved now under the limit (0 when nothing may): what the last second
// leaves of the limit, so that one large call cannot overshoot it.
int rateAllowance(RateControl *rate, int wanted);
// KiB/s over the last 30 seconds.
float rateGet(RateControl *rate);
