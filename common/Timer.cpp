/*
 * Reads the monotonic clock as a single nanosecond count and builds a stopwatch and a calibrated
 * busy-wait on it. The busy-wait does not read the clock while spinning: it adds up a stored cost
 * per pause block until the budget is met. That cost is shared by all threads through one atomic,
 * and the first caller to find it at zero runs the calibration.
 */
#include "common/Timer.h"

#include "common/Console.h"

#include <immintrin.h>
#include <algorithm>
#include <atomic>
#include <ctime>

namespace {

constexpr uint64_t kTicksPerSecond = 1'000'000'000;
constexpr double kTicksPerNanosecond = static_cast<double>(kTicksPerSecond) / 1e9;
constexpr uint32_t kSpinBudgetNs = 500;

// Several threads may calibrate at once; each stores one of its own measurements.
std::atomic<uint32_t> s_spinUnitNs{0};

inline void pauseBlock() {
    for (int i = 0; i < 8; ++i) _mm_pause();
}

}  // namespace

uint64_t TickTimer::GetCurrentTicks() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * kTicksPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

double TickTimer::GetElapsedNanoseconds() const {
    return static_cast<double>(GetCurrentTicks() - m_start) / kTicksPerNanosecond;
}

double TickTimer::GetElapsedSeconds() const {
    return GetElapsedNanoseconds() / 1e9;
}

double TickTimer::GetElapsedSecondsAndReset() {
    // One reading both ends this interval and starts the next, so no time is lost between
    // successive calls.
    const uint64_t now = GetCurrentTicks();
    const double seconds = static_cast<double>(now - m_start) / kTicksPerNanosecond / 1e9;
    m_start = now;
    return seconds;
}

double TickTimer::ConvertTicksToSeconds(uint64_t ticks) {
    return static_cast<double>(ticks) / kTicksPerNanosecond / 1e9;
}

uint64_t TickTimer::ConvertNanosecondsToTicks(double nanoseconds) {
    const double ticks = nanoseconds * kTicksPerNanosecond;
    // Written as a negated comparison so that NaN, like zero and negative values, returns 0.
    if (!(ticks > 0.0)) return 0;
    // Values of 2^63 and above do not fit a signed conversion; take them as unsigned.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (ticks >= kTwo63) return static_cast<uint64_t>(static_cast<int64_t>(ticks - kTwo63)) + (uint64_t{1} << 63);
    return static_cast<uint64_t>(ticks);
}

uint64_t TimerTicksPerSecond() {
    return kTicksPerSecond;
}

uint32_t MeasureSpinPause() {
    // Doubles the block count until the run exceeds 100 ticks, so that clock granularity does not
    // swamp the result. For example, 64 blocks in 4000 ns give 62 + 1 = 63. The added 1 also keeps
    // the result above zero, which SpinPauseBriefly needs for its loop to end and for 0 to mean
    // "not calibrated".
    for (uint64_t blocks = 64;; blocks *= 2) {
        const uint64_t start = TickTimer::GetCurrentTicks();
        for (uint64_t i = 0; i < blocks; ++i) pauseBlock();
        const uint64_t elapsed = TickTimer::GetCurrentTicks() - start;
        if (elapsed > 100) return static_cast<uint32_t>(elapsed * 1'000'000'000 / TimerTicksPerSecond() / blocks + 1);
    }
}

void CalibrateSpinPause() {
    // Spin for 10 ms first so that the processor leaves its idle clock before we measure.
    const uint64_t warmStart = TickTimer::GetCurrentTicks();
    while (TickTimer::GetCurrentTicks() - warmStart < TimerTicksPerSecond() / 100) {
    }
    uint32_t best = MeasureSpinPause();
    // Interruptions can only lengthen a run, so the smallest result is the closest to the true
    // cost.
    for (int i = 0; i < 4; ++i) best = std::min(best, MeasureSpinPause());
    s_spinUnitNs.store(best, std::memory_order_relaxed);
    ConsoleDevf("MultiPause time: %uns", best);
}

uint32_t SpinPauseBriefly() {
    uint32_t unit = s_spinUnitNs.load(std::memory_order_relaxed);
    if (unit == 0) {
        CalibrateSpinPause();
        unit = s_spinUnitNs.load(std::memory_order_relaxed);
    }
    uint32_t spun = 0;
    // At 60 ns a block this runs 9 blocks and returns 540. The sum is an estimate from the stored
    // cost, so time lost to preemption is not counted.
    while (spun < kSpinBudgetNs) {
        pauseBlock();
        spun += unit;
    }
    return spun;
}

uint32_t SpinPauseUnitNanoseconds() {
    return s_spinUnitNs.load(std::memory_order_relaxed);
}
