#pragma once

// Timing shared by the benchmark programs.

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Seconds from start until now.
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs fn once to warm up, then again until at least minSeconds have passed; returns seconds per run.
inline double secondsPerRun(const std::function<void()>& fn, double minSeconds = 0.5) {
    fn();
    int runs = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        fn();
        ++runs;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < minSeconds);
    return seconds / runs;
}

// The middle value of a set of timings (the upper one of the middle two for an even count).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace bench
