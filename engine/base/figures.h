// The figures of a torrent's status snapshot, the same in the engine's own snapshot and in the one the
// public header hands out, so that a figure added here reaches callers without a copy to keep in step.
// Rates are KiB/s; counts of -1 are unknown (no tracker answer yet).
#pragma once

#include <cstdint>

struct TorrentFigures {
    float progress = 0;
    float downloadRate = 0;
    float uploadRate = 0;
    int etaSeconds = -1;
    int peersTotal = 0;
    int peersBySource[4] = {};
    int peersSendingToUs = 0;
    int peersGettingFromUs = 0;
    int seeders = -1;
    int leechers = -1;
    int completedCount = -1;
    std::uint64_t left = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    float swarmRate = 0;
    float ratio = -1;
    std::uint64_t startTime = 0;
    std::uint64_t lastTransferTime = 0;
};
