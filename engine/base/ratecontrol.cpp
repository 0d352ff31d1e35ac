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
    std::lock_guard<std::mutex> guard(rate->lock);
    rate->oldest = 0;
    rate->newest = 0;
}

void rateSetLimit(RateControl *rate, int limit)
{
    std::lock_guard<std::mutex> guard(rate->lock);
    rate->limit = limit;
}

void rateAdd(RateControl *rate, int bytes)
{
    if (bytes < smallestRecorded) {
        return;
    }
    const std::uint64_t now = monotonicMs();
    std::lock_guard<std::mutex> guard(rate->lock);
    rate->newest = (rate->newest + 1) % RateControl::sampleCount;
    if (rate->newest == rate->oldest) {
        rate->oldest = (rate->oldest + 1) % RateControl::sampleCount;
    }
    rate->samples[static_cast<std::size_t>(rate->newest)] = {now, bytes};
}

float RateControl::rateOver(std::uint64_t windowMs, std::uint64_t now) const
{
    double total = 0;
    bool allInside = true;
    for (int i = newest; i != oldest; i = (i + sampleCount - 1) % sampleCount) {
        const Sample &sample = samples[static_cast<std::size_t>(i)];
        // "older than now - window", written so that a clock below the window cannot wrap.
        if (sample.time + windowMs < now) {
            allInside = false;
            break;
        }
        total += sample.bytes;
    }
    std::uint64_t divisor = windowMs;
    const bool full = (newest + 1) % sampleCount == oldest;
    if (full && allInside) {
        // The ring does not reach back over the whole window: measure over the span it covers. At least
        // one millisecond, so that a ring filled within one millisecond gives a rate and not infinity.
        const Sample &first = samples[static_cast<std::size_t>((oldest + 1) % sampleCount)];
        divisor = now > first.time ? now - first.time : 1;
    }
    return static_cast<float>(total * kibPerSecondFactor / static_cast<double>(divisor));
}

int rateCanTransfer(RateControl *rate)
{
    const std::uint64_t now = monotonicMs();
    std::lock_guard<std::mutex> guard(rate->lock);
    if (rate->limit < 0) {
        return 1;
    }
    if (rate->limit == 0) {
        return 0;
    }
    return static_cast<float>(rate->limit) > rate->rateOver(limitWindowMs, now) ? 1 : 0;
}

int rateAllowance(RateControl *rate, int wanted)
{
    const std::uint64_t now = monotonicMs();
    std::lock_guard<std::mutex> guard(rate->lock);
    if (rate->limit < 0) {
        return wanted;
    }
    if (rate->limit == 0 || static_cast<float>(rate->limit) <= rate->rateOver(limitWindowMs, now)) {
        return 0;
    }
    // Bytes the limit allows over its window, less what the window already holds.
    double held = 0;
    for (int i = rate->newest; i != rate->oldest; i = (i + RateControl::sampleCount - 1) % RateControl::sampleCount) {
        const auto &sample = rate->samples[static_cast<std::size_t>(i)];
        if (sample.time + limitWindowMs < now) {
            break;
        }
        held += sample.bytes;
    }
    const double room = static_cast<double>(rate->limit) * 1024.0 * static_cast<double>(limitWindowMs) / 1000.0 - held;
    // Below the smallest recorded transfer a call would go uncounted: allow at least that much.
    const double allowed = std::max(room, static_cast<double>(smallestRecorded));
    return allowed >= wanted ? wanted : static_cast<int>(allowed);
}

float rateGet(RateControl *rate)
{
    const std::uint64_t now = monotonicMs();
    std::lock_guard<std::mutex> guard(rate->lock);
    return rate->rateOver(displayWindowMs, now);
}
