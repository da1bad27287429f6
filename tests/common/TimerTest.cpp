#include "common/Timer.h"

#include "tests/common/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(TickTimer, MeasuresElapsedTimeOnTheMonotonicClock) {
    TickTimer timer;
    const uint64_t before = TickTimer::GetCurrentTicks();
    std::this_thread::sleep_for(20ms);
    EXPECT_GE(TickTimer::GetCurrentTicks(), before + TimerTicksPerSecond() / 50);
    EXPECT_GE(timer.GetElapsedSeconds(), 0.020);
    EXPECT_GE(timer.GetElapsedNanoseconds(), 20e6);

    timer.Reset();
    EXPECT_LT(timer.GetElapsedSeconds(), 0.020);
}

TEST(TickTimer, ElapsedAndResetMeasuresFromTheLastCall) {
    TickTimer timer;
    std::this_thread::sleep_for(10ms);
    const double first = timer.GetElapsedSecondsAndReset();
    const double second = timer.GetElapsedSecondsAndReset();
    EXPECT_GE(first, 0.010);
    EXPECT_GE(second, 0.0);
    EXPECT_LT(second, first);
}

TEST(TickTimer, ConvertsBetweenTicksAndTime) {
    EXPECT_EQ(TimerTicksPerSecond(), 1'000'000'000u);
    EXPECT_DOUBLE_EQ(TickTimer::ConvertTicksToSeconds(TimerTicksPerSecond() * 3 / 2), 1.5);
    EXPECT_EQ(TickTimer::ConvertNanosecondsToTicks(2.5e9), TimerTicksPerSecond() * 5 / 2);
    EXPECT_EQ(TickTimer::ConvertNanosecondsToTicks(1234.9), 1234u);  // truncated
    // Values past the signed range still convert.
    EXPECT_EQ(TickTimer::ConvertNanosecondsToTicks(1.8e19), 18'000'000'000'000'000'000u);
    EXPECT_EQ(TickTimer::ConvertNanosecondsToTicks(-5.0), 0u);
}

TEST(SpinPause, CalibratesOnceAndSpinsWholeBlocksUpToTheBudget) {
    EXPECT_GT(MeasureSpinPause(), 0u);

    testing_support::LogCapture log;
    CalibrateSpinPause();
    const uint32_t unit = SpinPauseUnitNanoseconds();
    ASSERT_GT(unit, 0u);
    EXPECT_TRUE(log.Contains("MultiPause time: " + std::to_string(unit) + "ns"));

    const uint32_t spun = SpinPauseBriefly();
    EXPECT_GE(spun, 500u);
    EXPECT_LT(spun - unit, 500u);  // the block that crossed the budget is the last one
    EXPECT_EQ(spun % unit, 0u);

    // The calibration keeps the fastest run, so real spins take about what they report or longer
    // (the 1 ns rounding of the block cost can double a very short one).
    const uint64_t start = TickTimer::GetCurrentTicks();
    uint64_t reported = 0;
    for (int i = 0; i < 200; ++i) reported += SpinPauseBriefly();
    const uint64_t elapsedNs = TickTimer::GetCurrentTicks() - start;
    EXPECT_GE(elapsedNs * 4, reported);
}
