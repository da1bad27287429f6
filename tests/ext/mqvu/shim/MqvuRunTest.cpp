// VU1 runs in cycle budgets, with a scripted stand-in unit.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "ext/mqvu/shim/MqvuInternal.h"
#include "tests/common/LogCapture.h"
#include "tests/ext/mqvu/shim/MqvuTestSupport.h"

using namespace mqvu_test;

namespace {

// Starts VU1 programs through the layer and checks the cycles run, the busy state, the status
// bits, MXCSR and the cache reset reports. A test queues program lengths in recVu1.script; a start
// sets the entry PC, which takes the next length, and then runs the unit with the given budget. A
// program longer than its budget stays busy, and the next start first runs it on for up to
// 3,000,000 cycles and stops it if that is not enough. recVu1.onRun is called inside a run, so
// tests use it to observe or change state there.
constexpr const char* kForceStopWarning = "mqvu: force-stopping VU1, it ran for too long";
constexpr uint32_t kCallerMxcsr = 0x3F80;  // the default word with rounding toward minus infinity

// VU1's status bits share this word with VU0's, so it is read from VU0's registers.
uint32_t& vpuStat() {
    return mqvuVu0State().vi[kViVpuStat].u[0];
}

TEST_F(MqvuLayerTest, StartAddressGivesTpcAndEntryPc) {
    init();
    struct Case {
        uint32_t byteAddr;
        uint32_t tpcBefore;
        uint32_t tpc;
    };
    const Case cases[] = {
        {0x4008, 0, 1},  // (addr >> 3) & 0x7FF
        {0x3FF8, 0, 0x7FF},
        {0x0010, 9, 2},
        {0xFFFFFFFF, 5, 5},  // continue at TPC
        {0xFFFFFFFF, 0x123, 0x123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byteAddr);
        mqvuVu1State().vi[kViTpc].u[0] = c.tpcBefore;
        recVu1.script = {10};
        EXPECT_EQ(mqvuStartVu1(c.byteAddr, 1000), 10u);
        EXPECT_EQ(mqvuVu1State().vi[kViTpc].u[0], c.tpc);
        // TPC counts 8-byte steps while the unit takes bytes: 0x123 becomes 0x918.
        EXPECT_EQ(recVu1.entryPcs.back(), c.tpc << 3);
        EXPECT_FALSE(mqvuIsVu1Busy());
    }
}

TEST_F(MqvuLayerTest, BusyProgramThatEndsWithinTheForceStopBudgetIsFinishedAndCounted) {
    init();
    testing_support::LogCapture log;
    // The first start uses 1000 of the 5000 cycles and leaves 4000 for the second to finish.
    recVu1.script = {5000, 200};
    EXPECT_EQ(mqvuStartVu1(0, 1000), 1000u);
    EXPECT_TRUE(mqvuIsVu1Busy());
    EXPECT_EQ(mqvuStartVu1(0x100, 1000), 4000u + 200u);
    EXPECT_FALSE(mqvuIsVu1Busy());
    // The middle entry is the run that finishes the old program before the new one gets its own
    // budget.
    EXPECT_EQ(recVu1.budgets, (std::vector<uint32_t>{1000, 3'000'000, 1000}));
    EXPECT_EQ(mqvuVu1State().cycle, 5200u);
    EXPECT_FALSE(log.Contains(kForceStopWarning));
}

TEST_F(MqvuLayerTest, ProgramThatNeverEndsIsForceStoppedAtTheNextStart) {
    init();
    testing_support::LogCapture log;
    recVu1.script = {kNeverEnds, 50};
    EXPECT_EQ(mqvuStartVu1(0, 1000), 1000u);
    // A kick in progress: the force-stop ends it.
    const uint8_t half[16] = {};
    mqvuKickAppendTail(half, sizeof half);
    mqvuVu1State().xgkickEnable = 1;
    // Starts as true so that the check also fails if the third run never happens.
    bool kickSeenByNewProgram = true;
    recVu1.onRun = [&] {
        // The unit records the budget before calling onRun, so a size of 3 marks the new program,
        // after the first start and the force-stop run.
        if (recVu1.budgets.size() == 3) kickSeenByNewProgram = mqvuVu1State().xgkickEnable != 0;
    };
    // The cycles spent on the stopped program are counted in the result.
    EXPECT_EQ(mqvuStartVu1(0x40, 1000), 3'000'000u + 50u);
    EXPECT_TRUE(log.Contains(kForceStopWarning));
    EXPECT_FALSE(kickSeenByNewProgram);
    EXPECT_EQ(recVu1.entryPcs.back(), 0x40u);
    EXPECT_FALSE(mqvuIsVu1Busy());
    EXPECT_TRUE(mqvuLayer().kick.buffer.empty());
}

TEST_F(MqvuLayerTest, CallersMxcsrIsBackOnEveryWayOut) {
    init();
    // This word differs from the VU's and from the usual default, so restoring a fixed word would
    // not pass.
    _mm_setcsr(kCallerMxcsr);
    recVu1.script = {10};
    mqvuStartVu1(0, 100);
    EXPECT_EQ(_mm_getcsr(), kCallerMxcsr);
    EXPECT_EQ(recVu1.mxcsrSeen.back(), kMqvuVuMxcsr);
    EXPECT_EQ(mqvuThreadLocals().hostMxcsr, kCallerMxcsr);

    recVu1.script = {10};
    recVu1.onRun = [] { throw std::runtime_error("unit failed"); };
    EXPECT_THROW(mqvuStartVu1(0, 100), std::runtime_error);
    EXPECT_EQ(_mm_getcsr(), kCallerMxcsr);

    // Also when the program still busy from before throws during its force-stop run.
    recVu1.onRun = {};
    // onRun is cleared for this start so that it leaves a busy program behind; the next start then
    // throws.
    recVu1.script = {kNeverEnds};
    mqvuStartVu1(0, 100);
    recVu1.onRun = [] { throw std::runtime_error("unit failed"); };
    EXPECT_THROW(mqvuStartVu1(0, 100), std::runtime_error);
    EXPECT_EQ(_mm_getcsr(), kCallerMxcsr);
}

TEST_F(MqvuLayerTest, StopEndsTheProgramAndStatusBitsAreVu1sHalf) {
    init();
    recVu1.script = {kNeverEnds};
    recVu1.onRun = [] { vpuStat() |= 0x60F; };  // VU0 bits and VU1's D-bit and T-bit stops
    mqvuStartVu1(0, 100);
    EXPECT_TRUE(mqvuIsVu1Busy());
    // 0x600 from the run plus the busy bit 0x100; VU0's 0x00F is masked out.
    EXPECT_EQ(mqvuVu1StatusBits(), 0x700u);
    mqvuStopVu1();
    EXPECT_FALSE(mqvuIsVu1Busy());
    // Stopping clears the busy bit alone and keeps the stop reasons readable until the next start.
    EXPECT_EQ(mqvuVu1StatusBits(), 0x600u);
    // A new start clears VU1's bits but leaves VU0's.
    recVu1.onRun = {};
    recVu1.script = {10};
    mqvuStartVu1(0, 100);
    EXPECT_EQ(vpuStat(), 0x0Fu);
    EXPECT_EQ(mqvuVu1StatusBits(), 0u);
}

TEST_F(MqvuLayerTest, RunSeesTheControlWordEnablesTopsAndEeCycle) {
    init();
    mqvuVu1State().cycle = 12345;
    mqvuSetVuControl(0xFFFF'FFFF);
    mqvuSetTops(0x1234, 0x7FF);
    uint32_t fbrst = 0;
    uint64_t eeCycle = 0;
    recVu1.onRun = [&] {
        fbrst = mqvuVu0State().vi[kViFbrst].u[0];
        // onRun comes before the unit advances its counter, so the EE cycle must equal VU1's cycle
        // at the start.
        eeCycle = mqvuEeState().cycle;
    };
    recVu1.script = {10};
    mqvuStartVu1(0, 100);
    // Of a control word with all bits set, only these four are kept.
    EXPECT_EQ(fbrst, 0xC0Cu);
    EXPECT_EQ(eeCycle, 12345u);
    // Both values keep their low ten bits: 0x1234 becomes 0x234 and 0x7FF becomes 0x3FF.
    EXPECT_EQ(mqvuVif1Registers().top.value, 0x234u);
    EXPECT_EQ(mqvuVif1Registers().itop.value, 0x3FFu);
}

TEST_F(MqvuLayerTest, CacheUsageDropReportsAResetAndEmptiesTheMemo) {
    init([](MqvuConfig& c) { c.vu1CacheMegabytes = 8; });
    hookLog().usedBytes = 3 * (1 << 20) + (1 << 19);
    hookLog().programs = 12;
    // Usage that is lower after a run than before it is what counts as a reset; the report shows
    // the figures from before.
    recVu1.onRun = [] {
        hookLog().usedBytes = 4096;
        hookLog().programs = 1;
    };
    recVu1.script = {10};
    testing::internal::CaptureStderr();
    mqvuStartVu1(0, 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mqvu] microVU1 program cache full (8 MB, 3.5 MB used, 12 programs): reset 1, recompiling\n");
    EXPECT_EQ(hookLog().clearStateMemo, 1);

    // Growth is no reset; a second drop counts on, also when the run throws.
    recVu1.onRun = [] { hookLog().usedBytes += 100; };
    recVu1.script = {10};
    testing::internal::CaptureStderr();
    mqvuStartVu1(0, 100);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    recVu1.onRun = [] {
        // Only the program count drops here, from 1 to 0, and that is enough.
        hookLog().programs = 0;
        throw std::runtime_error("unit failed");
    };
    recVu1.script = {10};
    testing::internal::CaptureStderr();
    EXPECT_THROW(mqvuStartVu1(0, 100), std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mqvu] microVU1 program cache full (8 MB, 0.0 MB used, 1 programs): reset 2, recompiling\n");
    EXPECT_EQ(hookLog().clearStateMemo, 2);
}

TEST_F(MqvuLayerTest, InterruptBitsAreRaisedPerThread) {
    mqvuThreadLocals().eeInterruptStatus = 0;
    mqvuRaiseEeInterrupt(7);
    mqvuRaiseEeInterrupt(38);  // bit numbers wrap at 32
    // 38 wraps to bit 6, so 0x80 | 0x40 gives 0xC0.
    EXPECT_EQ(mqvuThreadLocals().eeInterruptStatus, 0xC0u);
    // A nonzero start value shows that the zero was really read in the other thread.
    uint32_t other = 1;
    VuUnitState* otherVu0 = nullptr;
    std::thread([&] {
        other = mqvuThreadLocals().eeInterruptStatus;
        otherVu0 = mqvuThreadLocals().vu0StatePtr;
    }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(otherVu0, &mqvuVu0State());  // every thread starts on the one VU0 block
}

}  // namespace
