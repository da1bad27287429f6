#pragma once

// What the renderer has done, as running counts and per-frame averages, with the frame number.

#include <cstdint>

struct GSPerfCounters {
    static constexpr int kCounterCount = 13;

    // counts, averages, frameNumber and framesSinceAverage become 0; displayedFrameDrawCount stays.
    void Reset() {
        for (int i = 0; i < kCounterCount; ++i) counters[i] = averages[i] = 0.0;
        frameNumber = 0;
        framesSinceAverage = 0;
    }

    double counters[kCounterCount] = {};
    double averages[kCounterCount] = {};
    uint64_t frameNumber = 0;
    int32_t framesSinceAverage = 0;
    int32_t displayedFrameDrawCount = 0;
};

// The running totals of the whole process, with the frame number the dumps select frames by.
extern GSPerfCounters GSGlobalPerfCounters;
