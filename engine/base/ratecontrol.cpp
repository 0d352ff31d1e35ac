#include "engine/base/ratecontrol.h"

#include "engine/base/utils.h"

#include <algorithm>

namespace {
constexpr int smallestRecorded = 100;
// Bytes per millisecond to KiB per second: 1000 / 1024.
constexpr double kibPerSecondFactor = 0.9765625;

constexpr std::uint64_t busyStamp = ~std::uint64_t{0};
constexpr std::uint32_t generationMask = 0xFFF;
// A reader that meets a bucket being replaced this many times in a row leaves it out: the writer holds
// it for a few stores, so this only happens when the reader is preempted in between.
constexpr int readAttempts = 3;

constexpr std::uint64_t packStamp(std::uint32_t period, std::uint32_t generation, std::uint64_t first,
                                  std::uint64_t last)
{
    return (std::uint64_t{period} << 32) | (std::uint64_t{generation & generationMask} << 20) | (first << 10) | last;
}
constexpr std::uint32_t stampPeriod(std::uint64_t stamp)
{
    return static_cast<std::uint32_t>(stamp >> 32);
}
constexpr std::uint32_t stampGeneration(std::uint64_t stamp)
{
    return static_cast<std::uint32_t>(stamp >> 20) & generationMask;
}
constexpr std::uint64_t stampFirst(std::uint64_t stamp)
{
    return (stamp >> 10) & 0x3FF;
}
constexpr std::uint64_t stampLast(std::uint64_t stamp)
{
    return stamp & 0x3FF;
}
} // namespace

template <int periods, std::uint64_t periodMs>
void RateControl::Ring<periods, periodMs>::add(std::uint64_t bytes, std::uint64_t now, std::uint32_t generation)
{
    static_assert(periodMs <= 1024, "a bucket's offsets are kept in 10 bits");
    const std::uint64_t absolutePeriod = now / periodMs;
    const auto period = static_cast<std::uint32_t>(absolutePeriod);
    const std::uint64_t offset = now % periodMs;
    Bucket &bucket = buckets[static_cast<std::size_t>(absolutePeriod % (periods + 1))];
    // Only this thread writes the bucket, so its own reads need no ordering.
    const std::uint64_t stamp = bucket.stamp.load(std::memory_order_relaxed);
    std::uint64_t total = bytes;
    std::uint64_t first = offset;
    std::uint64_t last = offset;
    if (stamp != busyStamp && stampPeriod(stamp) == period &&
        stampGeneration(stamp) == (generation & generationMask)) {
        total += bucket.bytes.load(std::memory_order_relaxed);
        first = std::min(stampFirst(stamp), offset);
        last = std::max(stampLast(stamp), offset);
    }
    // A sequence lock of one writer: readers that see the stamp change around their read of the bytes
    // read again.
    bucket.stamp.store(busyStamp, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    bucket.bytes.store(total, std::memory_order_relaxed);
    bucket.stamp.store(packStamp(period, generation, first, last), std::memory_order_release);
}

template <int periods, std::uint64_t periodMs>
double RateControl::Ring<periods, periodMs>::held(std::uint64_t now, std::uint32_t generation) const
{
    const auto nowPeriod = static_cast<std::uint32_t>(now / periodMs);
    double total = 0;
    for (const Bucket &bucket : buckets) {
        std::uint64_t stamp = busyStamp;
        std::uint64_t bytes = 0;
        for (int attempt = 0; attempt < readAttempts; ++attempt) {
            const std::uint64_t before = bucket.stamp.load(std::memory_order_acquire);
            bytes = bucket.bytes.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (before != busyStamp && before == bucket.stamp.load(std::memory_order_relaxed)) {
                stamp = before;
                break;
            }
        }
        if (stamp == busyStamp || bytes == 0 || stampGeneration(stamp) != (generation & generationMask)) {
            continue;
        }
        // Periods wrap at 32 bits; a bucket more than the window's periods back (or ahead of a clock
        // that was set back) is stale.
        const std::uint32_t age = nowPeriod - stampPeriod(stamp);
        if (age > static_cast<std::uint32_t>(periods)) {
            continue;
        }
        const std::uint64_t start = (now / periodMs - age) * periodMs;
        const std::uint64_t firstTime = start + stampFirst(stamp);
        const std::uint64_t lastTime = start + stampLast(stamp);
        // "older than now - window", written so that a clock below the window cannot wrap.
        if (lastTime + windowMs < now) {
            continue;
        }
        if (firstTime + windowMs >= now) {
            total += static_cast<double>(bytes);
            continue;
        }
        // The window's edge falls inside the bucket's span: count the part of the span still inside.
        const std::uint64_t edge = now - windowMs;
        total += static_cast<double>(bytes) * static_cast<double>(lastTime - edge + 1) /
                 static_cast<double>(lastTime - firstTime + 1);
    }
    return total;
}

std::unique_ptr<RateControl> rateNew()
{
    return std::make_unique<RateControl>();
}

void rateReset(RateControl *rate)
{
    rate->generation.fetch_add(1, std::memory_order_acq_rel);
}

void rateSetLimit(RateControl *rate, int limit)
{
    rate->limit.store(limit, std::memory_order_relaxed);
}

void rateAdd(RateControl *rate, int bytes, std::uint64_t now)
{
    if (bytes < smallestRecorded) {
        return;
    }
    const std::uint32_t generation = rate->generation.load(std::memory_order_acquire);
    rate->shown.add(static_cast<std::uint64_t>(bytes), now, generation);
    rate->limited.add(static_cast<std::uint64_t>(bytes), now, generation);
}

void rateAdd(RateControl *rate, int bytes)
{
    if (bytes >= smallestRecorded) {
        rateAdd(rate, bytes, monotonicMs());
    }
}

float RateControl::limitRate(std::uint64_t now) const
{
    const double held = limited.held(now, generation.load(std::memory_order_acquire));
    return static_cast<float>(held * kibPerSecondFactor / static_cast<double>(decltype(limited)::windowMs));
}

int rateCanTransfer(RateControl *rate)
{
    const int limit = rate->limit.load(std::memory_order_relaxed);
    if (limit < 0) {
        return 1;
    }
    if (limit == 0) {
        return 0;
    }
    return static_cast<float>(limit) > rate->limitRate(monotonicMs()) ? 1 : 0;
}

int rateAllowance(RateControl *rate, int wanted)
{
    const int limit = rate->limit.load(std::memory_order_relaxed);
    if (limit < 0) {
        return wanted;
    }
    if (limit == 0) {
        return 0;
    }
    // Bytes the limit allows over its window, less what the window already holds.
    constexpr std::uint64_t windowMs = decltype(rate->limited)::windowMs;
    const double held = rate->limited.held(monotonicMs(), rate->generation.load(std::memory_order_acquire));
    const double room = static_cast<double>(limit) * 1024.0 * static_cast<double>(windowMs) / 1000.0 - held;
    if (room <= 0) {
        return 0;
    }
    // Below the smallest recorded transfer a call would go uncounted: allow at least that much.
    const double allowed = std::max(room, static_cast<double>(smallestRecorded));
    return allowed >= wanted ? wanted : static_cast<int>(allowed);
}

float rateGet(RateControl *rate)
{
    const double held = rate->shown.held(monotonicMs(), rate->generation.load(std::memory_order_acquire));
    return static_cast<float>(held * kibPerSecondFactor / static_cast<double>(decltype(rate->shown)::windowMs));
}
