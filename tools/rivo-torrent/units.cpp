/*
 * Turns byte counts and seconds into short texts for people to read, showing negative input as
 * zero.
 */
#include "commands.h"

#include <cstdio>
#include <iterator>

std::string readableSize(double bytes)
{
    static constexpr const char *units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f B", bytes < 0 ? 0.0 : bytes);
        return text;
    }
    int unit = -1;
    // Stops at the last unit, so 5000 TiB stays in TiB; 1536 bytes takes one step and gives 1.5
    // KiB.
    while (bytes >= 1024 && unit + 1 < static_cast<int>(std::size(units))) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
    return text;
}

std::string readableDuration(int seconds)
{
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%d s", seconds < 0 ? 0 : seconds);
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%d min", seconds / 60);
    } else {
        // 7384 s gives 2 h, and 123 whole minutes leave 3 min.
        std::snprintf(text, sizeof text, "%d h %d min", seconds / 3600, seconds / 60 % 60);
    }
    return text;
}
