#pragma once

#include <cstdint>

// Stopwatch on the monotonic clock. Ticks are nanoseconds of CLOCK_MONOTONIC, so the conversions
// below are exact; the factor is kept so that code written against tick counts reads the same.
class TickTimer {
public:
    TickTimer() { Reset(); }

    void Reset() { m_start = GetCurrentTicks(); }

    static uint64_t GetCurrentTicks();

    double GetElapsedNanoseconds() const;
    double GetElapsedSeconds() const;
    double GetElapsedSecondsAndReset();

    static double ConvertTicksToSeconds(uint64_t ticks);
    static uint64_t ConvertNanosecondsToTicks(double nanoseconds);

private:
    uint64_t m_start = 0;
};

// Ticks of GetCurrentTicks() per second.
uint64_t TimerTicksPerSecond();

// Busy-wait of about half a microsecond made of blocks of 8 pause instructions; never yields.
uint32_t MeasureSpinPause();  // nanoseconds per block of 8 pauses, rounded up
void CalibrateSpinPause();    // measures the block cost once and keeps the fastest of 5 runs
uint32_t SpinPauseBriefly();  // nanoseconds spun: a multiple of the block cost, at least 500

// The block cost CalibrateSpinPause stored; 0 until it has run.
uint32_t SpinPauseUnitNanoseconds();
