#pragma once

// What the renderer has done, as running counts and per-frame averages, with the frame number.

#include <cstdint>
#include <string>

struct GSPerfCounters {
    static constexpr int kCounterCount = 13;

    // counts, averages, frameNumber and framesSinceAverage become 0; displayedFrameDrawCount stays.
    void Reset() {
        for (int i = 0; i < kCounterCount; ++i) counters[i] = averages[i] = 0.0;
        frameNumber = 0;
        framesSinceAverage = 0;
    }

    // One more frame; an idle one is not counted towards the averages.
    void CountFrame(bool idle);
    // The averages become the counts per non-idle frame since the last averaging (kept when there was none);
    // the counts are cleared in every case.
    void UpdateAverages();

    // A record whose counts are a's minus b's; every other field is 0.
    static GSPerfCounters Difference(const GSPerfCounters& a, const GSPerfCounters& b);
    // The counts of values as text, one "name: count" line per counter, into the file at path (13 lines for
    // the GPU renderers, 8 for the software renderer).
    static void WriteCounters(const GSPerfCounters& values, const std::string& path, bool gpuRenderer);

    double counters[kCounterCount] = {};
    double averages[kCounterCount] = {};
    uint64_t frameNumber = 0;
    int32_t framesSinceAverage = 0;
    int32_t displayedFrameDrawCount = 0;
};

// Indices of the counters the GPU devices increase.
namespace gs_perf_counter {
inline constexpr int kDrawCalls = 2;
inline constexpr int kReadbacks = 3;
inline constexpr int kTextureCopies = 6;
inline constexpr int kTextureUploads = 7;
inline constexpr int kBarriers = 8;
inline constexpr int kRenderPasses = 9;
inline constexpr int kRasterOrderedDraws = 11;
}  // namespace gs_perf_counter

// The running totals of the whole process, with the frame number the dumps select frames by.
extern GSPerfCounters GSGlobalPerfCounters;
