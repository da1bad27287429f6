// The recompiler units through the layer: their names, the run slot's guards and the run control of the
// generated dispatchers.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/vu/VuRecTestSupport.h"

using namespace vurec_test;

namespace {

constexpr uint32_t kVu1InterruptBit = 1u << 7;

using vuasm::Pair;

// NOP, then NOP with the E bit and its delay slot: a block of three cycles that ends the program.
const std::vector<Pair> kShortProgram = {{}, {vuasm::nop() | vuasm::kEBit, vuasm::lowerNop()}, {}};

TEST_F(VuRecTest, UnitsAnswerTheirNames) {
    const MqvuUnits units = vuMqvuUnits();
    EXPECT_STREQ(units.recMicroVu1.unit->ShortTag(), "mVU1");
    EXPECT_STREQ(units.recMicroVu1.unit->DisplayName(), "microVU1 Recompiler");
    EXPECT_STREQ(units.recMicroVu0.unit->ShortTag(), "mVU0");
    EXPECT_STREQ(units.recMicroVu0.unit->DisplayName(), "microVU0 Recompiler");
    EXPECT_TRUE(units.recMicroVu1.available);
    EXPECT_TRUE(units.recMicroVu0.available);
}

TEST_F(VuRecTest, InitSetsTheWindowsAndTheLayerMovesVu1sEnd) {
    VuProgramCache& vu0 = recVuProgramCache(0);
    EXPECT_EQ(vu0.cacheBase, mqvuCodeMemoryBase());
    EXPECT_EQ(vu0.codeLimit, mqvuCodeMemoryBase() + 0x400'0000 - 0x30'0000);
    EXPECT_EQ(vu0.microMemBytes, 0x1000u);
    EXPECT_EQ(vu0.programMask, 1023u);
    EXPECT_EQ(vu1().cacheBase, mqvuCodeMemoryBase() + 0x400'0000);
    EXPECT_EQ(vu1().codeLimit, mqvuCodeMemoryBase() + mqvuCodeMemorySize() - 0x30'0000);
    EXPECT_EQ(vu1().programWords, 4096u);
    EXPECT_EQ(vu1().programMask, 4095u);
    ASSERT_NE(vu1().allocator, nullptr);
    EXPECT_EQ(vu1().allocator->index(), 1);
    // The reset generated the routines and left an empty list per start slot.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(vu1().startFunc), vu1().cacheBase);
    EXPECT_GT(vu1().codeStart, vu1().cacheBase);
    EXPECT_EQ(vu1().writePtr, vu1().codeStart);
    EXPECT_EQ(vu1().invalidated, 1);
    for (uint32_t slot : {0u, 2047u}) {
        ASSERT_NE(vu1().lists[slot], nullptr);
        EXPECT_TRUE(vu1().lists[slot]->empty());
    }
}

TEST_F(VuRecTest, IdleVuRunsNothing) {
    regs1().vi[kViTpc].u[0] = 7;
    regs1().flags = 4;  // an interrupt request that a run would turn into the EE interrupt
    recVuVpuStat() &= ~kVpuStatVu1Busy;
    mqvuThreadLocals().eeInterruptStatus = 0;
    unit1().RunCycles(1000);
    EXPECT_EQ(regs1().vi[kViTpc].u[0], 7u);
    EXPECT_EQ(regs1().flags, 4u);
    EXPECT_EQ(mqvuThreadLocals().eeInterruptStatus, 0u);
    EXPECT_EQ(vu1().programCount, 0);
}

TEST_F(VuRecTest, TpcIsAPairIndexAroundTheRun) {
    testing_support::LogCapture log;
    load(kShortProgram, 5);
    regs1().vi[kViTpc].u[0] = 5;
    startAt(0xFFFFFFFF);                     // continue at TPC
    EXPECT_EQ(regs1().vi[kViTpc].u[0], 8u);  // after the E bit's delay slot
    EXPECT_EQ(regs1().startPc, 40u);
    // The entry routine was given the byte address: the program and its block stand at 40.
    ASSERT_EQ(vu1().lists[5]->size(), 1u);
    const VuCompiledProgram* program = vu1().lists[5]->front();
    EXPECT_EQ(program->startSlot, 5u);
    EXPECT_NE(program->blockSets[5], nullptr);
    EXPECT_TRUE(log.Contains("microVU1: Cached Prog = [000] [PC=0028] [List=01] (Cache=0.000%) [0.0mb]"));
}

TEST_F(VuRecTest, InterruptRequestIsConsumedOnce) {
    load(kShortProgram);
    mqvuThreadLocals().eeInterruptStatus = 0;
    regs1().flags = 4;
    recVuVpuStat() |= kVpuStatVu1Busy;
    unit1().RunCycles(100);
    EXPECT_EQ(mqvuThreadLocals().eeInterruptStatus, kVu1InterruptBit);
    EXPECT_EQ(regs1().flags & 4, 0u);
    mqvuThreadLocals().eeInterruptStatus = 0;
    recVuVpuStat() |= kVpuStatVu1Busy;
    unit1().RunCycles(100);
    EXPECT_EQ(mqvuThreadLocals().eeInterruptStatus, 0u);
}

TEST_F(VuRecTest, RunCountsTheBudgetItUsedAndStopsWhenNoneIsLeft) {
    load(kShortProgram);
    struct Case {
        uint32_t budget;
        uint64_t counted;  // a block runs whole once a cycle of budget is left
        bool busy;
    };
    const Case cases[] = {{1000, 3, false}, {3, 3, false}, {2, 2, false}, {1, 1, false}, {0, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.budget);
        mqvuStopVu1();
        const uint64_t before = regs1().cycle;
        EXPECT_EQ(mqvuStartVu1(0, c.budget), c.counted);
        EXPECT_EQ(regs1().cycle - before, c.counted);
        EXPECT_EQ(vu1().cyclesLeft, static_cast<int32_t>(c.counted));
        EXPECT_EQ(mqvuIsVu1Busy(), c.busy);
        EXPECT_EQ(tpc(), c.busy ? 0u : 3u);
    }
}

TEST_F(VuRecTest, EqualMxcsrWordsGiveNoLdmxcsr) {
    const auto routines = [&] {
        return disassemble(vu1().cacheBase, static_cast<size_t>(vu1().codeStart - vu1().cacheBase));
    };
    const auto countLdmxcsr = [](const std::vector<std::string>& lines) {
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("ldmxcsr", 0) == 0; });
    };
    const std::vector<std::string> equal = routines();
    ASSERT_FALSE(equal.empty());
    EXPECT_EQ(countLdmxcsr(equal), 0);

    // Words that differ: the entry loads the VU's word and the exit tail the host's.
    mqvuLayer().settings.mxcsr.vu1Mxcsr = 0x7F80;
    unit1().ResetUnit();
    EXPECT_EQ(countLdmxcsr(routines()), 2);
    mqvuLayer().settings.mxcsr.vu1Mxcsr = kMqvuVuMxcsr;
}

TEST_F(VuRecTest, OverflowingTheCacheResetsItAfterTheRun) {
    testing_support::LogCapture log;
    load(kShortProgram);
    load(kShortProgram, 0x20);
    startAt(0);
    ASSERT_EQ(vu1().programCount, 1);
    // A program at another start compiles a block that runs past the cache's end.
    uint8_t* const limit = vu1().codeLimit;
    vu1().codeLimit = vu1().writePtr + 1;
    testing::internal::CaptureStderr();
    startAt(0x100);
    const std::string err = testing::internal::GetCapturedStderr();
    vu1().codeLimit = limit;
    EXPECT_TRUE(log.Contains("microVU1: Program cache limit reached."));
    EXPECT_NE(err.find("[mqvu] microVU1 program cache full ("), std::string::npos) << err;
    EXPECT_NE(err.find("): reset 1, recompiling"), std::string::npos) << err;
    EXPECT_EQ(vu1().programCount, 0);
    EXPECT_EQ(vu1().writePtr, vu1().codeStart);
    EXPECT_TRUE(vu1().lists[0]->empty());
    EXPECT_TRUE(vu1().lists[0x20]->empty());

    // The next run compiles again into the empty cache.
    log.Clear();
    startAt(0);
    EXPECT_EQ(vu1().programCount, 1);
    EXPECT_TRUE(log.Contains("microVU1: Cached Prog = [000] [PC=0000] [List=01] (Cache=0.000%) [0.0mb]"));
}

TEST_F(VuRecTest, ResetMakesAListForASlotThatHadNone) {
    delete vu1().lists[3];
    vu1().lists[3] = nullptr;
    startAt(0);
    unit1().ResetUnit();
    ASSERT_NE(vu1().lists[3], nullptr);
    EXPECT_TRUE(vu1().lists[3]->empty());
    EXPECT_TRUE(vu1().lists[0]->empty());
    EXPECT_EQ(vu1().slotTable[0].program, nullptr);
}

TEST_F(VuRecTest, ReleaseFreesEveryProgramAndList) {
    startAt(0);
    startAt(0x100);
    unit1().Release();
    for (uint32_t slot = 0; slot < kVuMaxPcSlots; ++slot) ASSERT_EQ(vu1().lists[slot], nullptr) << slot;
    EXPECT_EQ(vu1().currentProgram, nullptr);
}

}  // namespace
