#pragma once

// Timing shared by the benchmark programs.

#include <chrono>
#include <functional>

namespace bench {

// Runs fn once to warm up, then again until at least minSeconds have passed; returns seconds per run.
inline double secondsPerRun(const std::function<void()>& fn, double minSeconds = 0.5) {
    using Clock = std::chrono::steady_clock;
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

}  // namespace bench
