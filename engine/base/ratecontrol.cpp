#include "engine/base/ratecontrol.h"

#include "engine/base/utils.h"

#include <algorithm>

namespace {
constexpr std::uint64_t displayWindowMs = 30000;
constexpr std::uint64_t limitWindowMs = 1000;
constexpr int smallestRecorded = 100;
// Bytes per millisecond to KiB per second: 1000 / 1024.
constexpr double kibPerSecondFactor = 0.9765625;
} // namespace

std::unique_ptr<RateControl> rateNew()
{
    return std::make_unique<RateControl>();
}

void rateReset(RateControl *rate)
{
    rate->oldest.store(rate->newest.load(std::memory_order_acquire), std::memory_order_release);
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
    const int next = (rate->newest.load(std::memory_order_relaxed) + 1) % RateControl::sampleCount;
    if (next == rate->oldest.load(std::memory_order_acquire)) {
        rate->oldest.store((next + 1) % RateControl::sampleCount, std::memory_order_release);
    }
    RateControl::Sample &sample = rate->samples[static_cast<std::size_t>(next)];
    sample.time.store(now, std::memory_order_relaxed);
    sample.bytes.store(bytes, std::memory_order_relaxed);
    rate->newest.store(next, std::memory_order_release);
}

void rateAdd(RateControl *rate, int bytes)
{
    if (bytes >= smallestRecorded) {
        rateAdd(rate, bytes, monotonicMs());
    }
}

double RateControl::heldOver(std::uint64_t windowMs, std::uint64_t now, bool *allInside) const
{
    const int last = newest.load(std::memory_order_acquire);
    const int first = oldest.load(std::memory_order_acquire);
    double total = 0;
    *allInside = true;
    for (int i = last; i != first; i = (i + sampleCount - 1) % sampleCount) {
        const Sample &sample = samples[static_cast<std::size_t>(i)];
        // "older than now - window", written so that a clock below the window cannot wrap.
        if (sample.time.load(std::memory_order_relaxed) + windowMs < now) {
            *allInside = false;
            break;
        }
        total += sample.bytes.load(std::memory_order_relaxed);
    }
    return total;
}

float RateControl::rateOver(std::uint64_t windowMs, std::uint64_t now) const
{
    bool allInside = true;
    const double total = heldOver(windowMs, now, &allInside);
    std::uint64_t divisor = windowMs;
    const int first = oldest.load(std::memory_order_acquire);
    const bool full = (newest.load(std::memory_order_acquire) + 1) % sampleCount == first;
    if (full && allInside) {
        // The ring does not reach back over the whole window: measure over the span it covers. At least
        // one millisecond, so that a ring filled within one millisecond gives a rate and not infinity.
        const std::uint64_t firstTime =
            samples[static_cast<std::size_t>((first + 1) % sampleCount)].time.load(std::memory_order_relaxed);
        divisor = now > firstTime ? now - firstTime : 1;
    }
    return static_cast<float>(total * kibPerSecondFactor / static_cast<double>(divisor));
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
    return static_cast<float>(limit) > rate->rateOver(limitWindowMs, monotonicMs()) ? 1 : 0;
}

int rateAllowance(RateControl *rate, int wanted)
{
    const int limit = rate->limit.load(std::memory_order_relaxed);
    if (limit < 0) {
        return wanted;
    }
    const std::uint64_t now = monotonicMs();
    if (limit == 0 || static_cast<float>(limit) <= rate->rateOver(limitWindowMs, now)) {
        return 0;
    }
    // Bytes the limit allows over its window, less what the window already holds.
    bool allInside = true;
    const double held = rate->heldOver(limitWindowMs, now, &allInside);
    const double room = static_cast<double>(limit) * 1024.0 * static_cast<double>(limitWindowMs) / 1000.0 - held;
    // Below the smallest recorded transfer a call would go uncounted: allow at least that much.
    const double allowed = std::max(room, static_cast<double>(smallestRecorded));
    return allowed >= wanted ? wanted : static_cast<int>(allowed);
}

float rateGet(RateControl *rate)
{
    return rate->rateOver(displayWindowMs, monotonicMs());
}
