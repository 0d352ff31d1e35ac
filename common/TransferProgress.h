// How far a transfer into a file has come, how fast it runs and how long it has left: the arithmetic
// that the agent's enclosure downloads and the updater's archive download report alike.
#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <optional>

namespace TransferProgress {

// `received` bytes as a percentage of `expected`; 0 while nothing is expected.
float percentage(qint64 received, qint64 expected);

struct Speed {
    double rate;     // bytes a second
    double estimate; // seconds left at that rate; 0 without a rate
};

// The speed of a transfer that started at `start` from byte `offset` (what a continuation did not have
// to fetch does not count) and has `received` of `expected` bytes by `now`. None when `start` is not
// set or no time has passed yet: within the first millisecond there is no rate to speak of.
std::optional<Speed> speed(qint64 received, qint64 offset, qint64 expected, const QDateTime &start,
                           const QDateTime &now = QDateTime::currentDateTimeUtc());

} // namespace TransferProgress
