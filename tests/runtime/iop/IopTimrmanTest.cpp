/*
 * Drives the emulated timrman library through its numbered functions and checks ids, error codes
 * and counts against the timer state the emulator holds. A timer is allocated with function 4,
 * given a compare handler with 20, set up with 22 and started with 23; starting before setup is
 * refused. Time moves either through runCycles, which also runs handlers that fall due, or by
 * setting the clock directly.
 */
#include <gtest/gtest.h>

#include "tests/runtime/iop/IopLibraryTestSupport.h"

namespace {

using namespace orun::iop::detail;
using iop_test::IopLibraryTest;
using iop_test::libraryCase;

struct IopTimrmanTest : IopLibraryTest {
    // The first value is the function index and the rest are its arguments; those left out are
    // passed as 0.
    int32_t timer(std::initializer_list<uint32_t> a) {
        const uint32_t* v = a.begin();
        const auto at = [&](size_t i) { return i < a.size() ? v[i] : 0u; };
        return call("timrman", static_cast<uint16_t>(at(0)), at(1), at(2), at(3), at(4));
    }
    // Allocates, sets up and starts a timer with a compare handler; returns its id.
    uint32_t started(uint32_t source, uint32_t size, uint32_t compare, uint32_t handler) {
        const auto id = static_cast<uint32_t>(timer({4, source, size, 1}));
        EXPECT_EQ(timer({20, id, compare, handler, 0}), 0);
        EXPECT_EQ(timer({22, id, source, 0, 1}), 0);
        EXPECT_EQ(timer({23, id}), 0);
        return id;
    }
};

TEST_F(IopTimrmanTest, AllocationFollowsTheTimerOrderAndItsLimits) {
    // The top four bits of an id are the timer's index plus 1, so 0x3BF8'0112 is timers[2].
    EXPECT_EQ(static_cast<uint32_t>(timer({4, 1, 16, 1})), 0x3BF8'0112u) << "timer 2 first";
    EXPECT_EQ(static_cast<uint32_t>(timer({4, 1, 16, 1})), 0x1BF8'0110u);
    EXPECT_EQ(static_cast<uint32_t>(timer({4, 1, 16, 1})), 0x2BF8'0111u);
    EXPECT_EQ(timer({4, 1, 16, 1}), -150);
    EXPECT_EQ(timer({4, 1, 32, 257}), -150);
    EXPECT_EQ(static_cast<uint32_t>(timer({4, 1, 32, 256})), 0x6BF8'014Au) << "timer 5";

    const uint32_t id = 0x3BF8'0112;
    EXPECT_EQ(timer({22, id, 1, 2, 1}), -405);
    EXPECT_EQ(timer({22, id, 1, 1, 0}), -153);
    EXPECT_EQ(timer({22, id, 1, 1, 9}), -153) << "above its max prescale of 8";
    EXPECT_EQ(timer({22, id, 2, 1, 1}), -152) << "timer 2 counts only the IOP clock";
    EXPECT_EQ(timer({23, id}), -155) << "not set up";
    EXPECT_EQ(timer({24, id}), -156) << "not running";
    EXPECT_EQ(timer({16, id}), 6);

    EXPECT_EQ(timer({6, id}), 0);
    EXPECT_EQ(timer({10, id}), -151) << "a freed timer";
    EXPECT_EQ(timer({10, 0x3BF8'0113}), -151) << "a forged low part";
    EXPECT_EQ(timer({10, 0x7BF8'0112}), -151);

    EXPECT_EQ(timer({13, 3, 0x1A}), 0);
    // 0x1A comes back as its low four bits, 0xA, and 11 reaches the same field as 3 because 11 & 7
    // is 3.
    EXPECT_EQ(timer({14, 3}), 0xA);
    EXPECT_EQ(timer({14, 11}), 0xA) << "hold fields 0 to 7";
}

TEST_F(IopTimrmanTest, AnHblankCompareFiresAfterExactlyOneSecond) {
    const uint32_t id = started(4, 32, 15'734, libraryCase("return_0"));
    EXPECT_EQ(id >> 28, 4u) << "timer 3 takes source 4";
    EXPECT_EQ(timer({8, id}), static_cast<int32_t>(0x8000'0000u));
    const IopHardTimer& t = iop.timers.timers[3];
    // One tick lasts 36'864'000 / 15'734, about 2'342.95 cycles, so a tick length rounded to whole
    // cycles would miss this time.
    EXPECT_EQ(t.nextCompareTime, 36'864'000u);

    iop.runCycles(36'863'999);
    EXPECT_TRUE(t.running);
    EXPECT_EQ(timer({10, id}), 15'733);
    iop.runCycles(2);
    EXPECT_FALSE(t.running) << "the handler ran when due and returned 0";
    EXPECT_EQ(t.mode, 0u);
    EXPECT_EQ(timer({10, id}), 15'734);
    iop.runCycles(100'000);
    EXPECT_EQ(timer({10, id}), 15'734) << "its count stays frozen";
}

TEST_F(IopTimrmanTest, AHandlersResultIsTheNextIntervalInTicks) {
    const uint32_t id = started(1, 16, 50, libraryCase("return_100"));
    const IopHardTimer& t = iop.timers.timers[2];
    EXPECT_EQ(t.nextCompareTime, 50u);
    iop.runCycles(51);
    EXPECT_TRUE(t.running);
    EXPECT_EQ(t.compare, 100u);
    // The interval is counted from the due time of 50, not from the clock's 51.
    EXPECT_EQ(t.nextCompareTime, 150u) << "100 ticks after it fired at 50";
    EXPECT_EQ(timer({20, id, 1, 0, 0}), -156) << "no handler change while running";
    EXPECT_EQ(timer({24, id}), 0);
    EXPECT_EQ(timer({24, id}), -156);
}

TEST_F(IopTimrmanTest, A16BitCounterWrapsAndCountsSurviveLongGaps) {
    const auto id = static_cast<uint32_t>(timer({4, 1, 16, 1}));
    timer({22, id, 1, 0, 1});
    timer({23, id});
    // The clock moves without running anything, so the count has to come from elapsed cycles:
    // 0x1'0005 ticks less one 16-bit round of 0x1'0000 leaves 5.
    iop.clock = 0x1'0005;
    EXPECT_EQ(timer({10, id}), 5);
    timer({9, id, 0x1'FFFF});
    EXPECT_EQ(timer({10, id}), 0xFFFF) << "written counts are cut to 16 bits";

    // A 32-bit timer with prescale 256 read after about 16 years of IOP time.
    const auto wide = static_cast<uint32_t>(timer({4, 1, 32, 256}));
    timer({22, wide, 1, 0, 256});
    timer({23, wide});
    const uint64_t start = iop.clock;
    iop.clock = start + 0x4000'0000'0000'0000ull;
    // 2^62 cycles at 256 per tick are 2^54 ticks, whose low 32 bits are 0, so the count read back
    // is 0.
    EXPECT_EQ(timer({10, wide}), static_cast<int32_t>(0x4000'0000'0000'0000ull / 256));
}

}  // namespace
