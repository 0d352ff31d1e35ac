/*
 * Turns byte counts and two timestamps into a percentage, a rate and a remaining time, keeping
 * nothing between calls.
 */
#include "TransferProgress.h"

namespace TransferProgress {

float percentage(qint64 received, qint64 expected)
{
    return expected != 0 ? static_cast<float>(received) / static_cast<float>(expected) * 100.0f : 0.0f;
}

std::optional<Speed> speed(qint64 received, qint64 offset, qint64 expected, const QDateTime &start,
                           const QDateTime &now)
{
    if (!start.isValid())
        return std::nullopt;
    const double elapsed = static_cast<double>(start.msecsTo(now)) / 1000.0;
    if (elapsed <= 0)
        return std::nullopt;
    // With offset 400, received 1000, expected 1600 and 2 seconds elapsed, the rate is 300 and the
    // estimate 2.
    const double rate = static_cast<double>(received - offset) / elapsed;
    return Speed{rate, rate > 0 ? static_cast<double>(expected - received) / rate : 0};
}

} // namespace TransferProgress
