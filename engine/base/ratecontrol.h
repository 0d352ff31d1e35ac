// RateControl: the meter and limiter of one transfer direction (a peer's, a torrent's or the engine's).
//
// A meter sums transfers of 100 bytes or more into buckets of fixed length, in two small rings: 31
// buckets of one second for the 30 s rate that is shown and compared, and 11 of 100 ms for the 1 s
// window of the limit. A bucket also remembers the first and last millisecond it was added to, so a
// bucket that the window's edge cuts counts in proportion to the part of that span still inside, and a
// lone transfer leaves the window exactly when its time does. A meter is well under a KiB: the engine
// keeps three per torrent and two per peer.
//
// One writer: a meter is added to by one thread at a time (its session's network loop), without a lock.
// Any thread may read a rate, ask the limiter, set the limit or reset the meter at any time: every field
// is atomic, and each bucket's stamp is written around its bytes, so a reader that races with the writer
// sees either the bucket before or after the change (or skips it), never the bytes of one second under
// the stamp of another. A reset moves the meter to a new generation; buckets of an older one count as
// empty, and the writer clears them as it reuses them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class RateControl {
public:
    RateControl() = default;
    RateControl(const RateControl &) = delete;
    RateControl &operator=(const RateControl &) = delete;

    struct Bucket {
        // period (32 bits, wrapping) | generation (12) | first ms in the period (10) | last ms (10);
        // all ones while the writer replaces the bucket. An unused bucket holds no bytes.
        std::atomic<std::uint64_t> stamp{0};
        std::atomic<std::uint64_t> bytes{0};
    };

    // Buckets of periodMs covering a window of periods * periodMs, plus the one being filled.
    template <int periods, std::uint64_t periodMs>
    struct Ring {
        static constexpr std::uint64_t windowMs = periods * periodMs;
        std::array<Bucket, periods + 1> buckets{};

        void add(std::uint64_t bytes, std::uint64_t now, std::uint32_t generation);
        // Bytes inside the window that ends at now.
        double held(std::uint64_t now, std::uint32_t generation) const;
    };

private:
    std::atomic<int> limit{-1}; // KiB/s: -1 unlimited, 0 nothing allowed
    std::atomic<std::uint32_t> generation{0};
    Ring<30, 1000> shown;
    Ring<10, 100> limited;

    float limitRate(std::uint64_t now) const;

    friend void rateReset(RateControl *rate);
    friend void rateSetLimit(RateControl *rate, int limit);
    friend void rateAdd(RateControl *rate, int bytes, std::uint64_t now);
    friend int rateCanTransfer(RateControl *rate);
    friend int rateAllowance(RateControl *rate, int wanted);
    friend float rateGet(RateControl *rate);
};

// A new meter: unlimited and empty. Freed by its owner dropping the pointer.
std::unique_ptr<RateControl> rateNew();
// Empties the meter; the limit stays.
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
