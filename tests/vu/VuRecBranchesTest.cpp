// Branch ends and links: conditional ends on both sides, links to compiled blocks and to the block's own
// start, register jumps through the jump cache, the target words of branches in delay slots, and stops on
// enabled D and T bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/vu/VuRecFakeTranslators.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

const Pair kEnd = {nop() | kEBit, lowerNop()};
constexpr uint32_t kVu1InterruptBit = 1u << 7;
constexpr uint32_t kVpuStatVu1DStop = 0x200;
constexpr uint32_t kVpuStatVu1TStop = 0x400;
constexpr uint32_t kFbrstVu1DEnable = 0x400;
constexpr uint32_t kFbrstVu1TEnable = 0x800;

class VuRecBranchTest : public VuRecFakeTest {
protected:
    void SetUp() override {
        VuRecFakeTest::SetUp();
        tables().lower(b(0), vurec_fake::branch<kVuBranchB>);
        tables().lower(ibeq(0, 0, 0), vurec_fake::compareBranch<kVuBranchIbeq, kCondEqual>);
        tables().lower(ibne(0, 0, 0), vurec_fake::compareBranch<kVuBranchIbne, kCondNotEqual>);
        tables().lower(jr(0), vurec_fake::jr);
        tables().lower(iaddiu(0, 0, 0), vurec_fake::setVi);
    }
    static size_t blocksAt(const VuCompiledProgram& program, uint32_t pair) {
        return program.blockSets[pair] ? program.blockSets[pair]->lookup.size() : 0;
    }
    static void setVis(uint32_t a, uint32_t b, uint32_t c = 0, uint32_t d = 0) {
        const uint32_t values[] = {a, b, c, d};
        for (int i = 0; i < 4; ++i) mqvuVu1State().vi[i + 1].u[0] = values[i];
    }
};

TEST_F(VuRecBranchTest, ConditionalEndLinksToANotTakenSideCompiledBefore) {
    // Pair 0 branches to pair 4, which branches back to pair 2; there IBNE either leaves for pair 8 or falls
    // through to pair 4, already compiled under the same state.
    load({{nop(), b(3)}, {}, {nop(), ibne(2, 1, 5)}, {}, {}, {nop(), b(-4)}, {}, {}, kEnd, {}});
    setVis(1, 2);
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_EQ(tpc(), 10u);
    const VuCompiledProgram& program = *vu1().lists[0]->front();
    EXPECT_EQ(blocksAt(program, 4), 1u);
    EXPECT_EQ(blocksAt(program, 2), 1u);
    EXPECT_EQ(blocksAt(program, 8), 1u);
    // The not-taken side loops until the budget runs out, without compiling anything more.
    const uint8_t* const writePtr = vu1().writePtr;
    setVis(3, 3);
    startAt(0, 200);
    EXPECT_TRUE(busy());
    EXPECT_TRUE(tpc() == 2 || tpc() == 4) << tpc();
    EXPECT_EQ(vu1().writePtr, writePtr);
}

TEST_F(VuRecBranchTest, LinkToTheBlocksOwnStartJumpsBackToItsEntry) {
    load({{nop(), b(-1)}, {}});  // pair 0 branches to itself
    startAt(0, 500);
    EXPECT_TRUE(busy());  // it runs until its budget is used up
    EXPECT_EQ(tpc(), 0u);
    EXPECT_EQ(regs1().cycle, 500u);
    const VuCompiledProgram& program = *vu1().currentProgram;
    ASSERT_EQ(blocksAt(program, 0), 1u);
    const VuCompiledBlock& block = *program.blockSets[0]->lookup[0].block;
    // The block's last instruction jumps to its own entry.
    const std::vector<std::string> lines = disassemble(block.entry, static_cast<size_t>(vu1().writePtr - block.entry));
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_EQ(last.rfind("jmp ", 0), 0u) << last;
    const uint64_t target = std::stoull(last.substr(last.find("0x")), nullptr, 16);
    EXPECT_EQ(target, 0u);  // objdump counts from the dump's start: the entry
}

TEST_F(VuRecBranchTest, RegisterJumpGoesThroughTheJumpCache) {
    // VI1 = 4; JR VI1 to pair 4.
    load({{nop(), iaddiu(1, 0, 4)}, {nop(), jr(1)}, {}, {}, kEnd, {}});
    const uint64_t before = vu1().programSearches;
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_EQ(tpc(), 6u);
    EXPECT_EQ(vu1().programSearches - before, 2u);  // the start and the jump's target
    const VuCompiledBlock* from = vu1().lists[0]->front()->blockSets[0]->lookup[0].block;
    ASSERT_NE(from->targetCache, nullptr);
    EXPECT_NE(from->targetCache[4].entry, nullptr);
    startAt(0);
    EXPECT_EQ(tpc(), 6u);
    EXPECT_EQ(vu1().programSearches - before, 3u);  // the start only
}

TEST_F(VuRecBranchTest, BranchesInDelaySlotsContinueWhereTheirWordsSay) {
    // IBNE in pair 0 to pair 8 with IBEQ to pair 16 in its delay slot.
    std::vector<Pair> program(18, Pair{});
    program[0].lower = ibne(2, 1, 7);
    program[1].lower = ibeq(4, 3, 14);
    program[3] = kEnd;   // IBNE and IBEQ not taken: delayReturn (pair 2) + 8
    program[9] = kEnd;   // IBNE taken, IBEQ not: pair 8 + 8
    program[16] = kEnd;  // IBEQ taken
    load(program);
    struct Case {
        const char* why;
        uint32_t vi[4];
        uint32_t tpc;
        uint32_t delayReturn;
    };
    const Case cases[] = {{"both taken", {1, 2, 3, 3}, 18, 64},
                          {"IBNE taken, IBEQ not", {1, 2, 3, 4}, 11, 64},
                          {"IBNE not, IBEQ taken", {5, 5, 3, 3}, 18, 16},
                          {"neither", {5, 5, 3, 4}, 5, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        setVis(c.vi[0], c.vi[1], c.vi[2], c.vi[3]);
        vu1().delayReturn = 0xDEAD;
        startAt(0);
        EXPECT_FALSE(busy());
        EXPECT_EQ(tpc(), c.tpc);
        EXPECT_EQ(vu1().delayReturn, c.delayReturn);
    }
    EXPECT_TRUE(analysed(0).branchHasDelayBranch);
    EXPECT_TRUE(analysed(1).branchInDelaySlot);
}

TEST_F(VuRecBranchTest, EBitOnABranchTargetRunAsADelaySlotEndsAtTheSecondTarget) {
    // B to pair 3 with B to pair 8 in its delay slot; pair 3 has the E bit.
    load({{nop(), b(2)}, {nop(), b(6)}, {}, kEnd, {}, {}, {}, {}, {}, {}});
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_EQ(tpc(), 8u);
}

TEST_F(VuRecBranchTest, BranchToThePairAfterItsDelaySlotIsNothingAtABlocksStart) {
    testing_support::LogCapture log;
    // B in pair 1 to pair 2, its own delay slot, which holds B to pair 4 (the pair after its delay slot).
    // In the first block that B is a branch in a delay slot; at the start of the next block it is nothing,
    // whatever the branch before it in memory.
    load({{}, {nop(), b(0)}, {nop(), b(1)}, {}, kEnd, {}});
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_EQ(tpc(), 6u);
    EXPECT_TRUE(analysed(2).lowerSkipped);
    EXPECT_EQ(analysed(2).branchKind, 0u);
    EXPECT_TRUE(log.Contains("microVU1: Branch Optimization"));
}

// ---------------------------------------------------------------------------------------------------------
// D and T bits

TEST_F(VuRecBranchTest, EnabledStopBitStopsTheProgramAtTheNextPair) {
    // The stop bit in pair 0; B in pair 1 links to the end at pair 4.
    struct Case {
        const char* why;
        uint32_t bit;
        uint32_t fbrst;
        bool stops;
        uint32_t vpuStat;
    };
    const Case cases[] = {{"T enabled", kTBit, kFbrstVu1TEnable, true, kVpuStatVu1TStop},
                          {"T, D enabled", kTBit, kFbrstVu1DEnable, false, 0},
                          {"D enabled", kDBit, kFbrstVu1DEnable, true, kVpuStatVu1DStop},
                          {"nothing enabled", kTBit, 0, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        unit1().ResetUnit();
        load({{nop() | c.bit, lowerNop()}, {nop(), b(2)}, {}, {}, kEnd, {}});
        mqvuSetVuControl(c.fbrst);
        mqvuThreadLocals().eeInterruptStatus = 0;
        startAt(0);
        EXPECT_FALSE(busy());
        EXPECT_EQ(tpc(), c.stops ? 1u : 6u);
        EXPECT_EQ(recVuVpuStat() & (kVpuStatVu1DStop | kVpuStatVu1TStop), c.vpuStat);
        EXPECT_EQ(mqvuThreadLocals().eeInterruptStatus, c.stops ? kVu1InterruptBit : 0u);
        EXPECT_EQ(regs1().flags & 4, 0u);  // the request was consumed
        mqvuThreadLocals().eeInterruptStatus = 0;
        unit1().RunCycles(100);  // idle now: nothing raised again
        EXPECT_EQ(mqvuThreadLocals().eeInterruptStatus, 0u);
    }
}

TEST_F(VuRecBranchTest, TBitOnAConditionalBranchStopsOnTheSideItTakes) {
    // IBNE with the T bit in pair 0 to pair 6; not taken goes on at pair 2.
    load({{nop() | kTBit, ibne(2, 1, 5)}, {}, kEnd, {}, {}, {}, kEnd, {}});
    mqvuSetVuControl(kFbrstVu1TEnable);
    struct Case {
        const char* why;
        uint32_t vi1, vi2;
        uint32_t tpc;
    };
    const Case cases[] = {{"taken", 1, 2, 6}, {"not taken", 3, 3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        setVis(c.vi1, c.vi2);
        startAt(0);
        EXPECT_FALSE(busy());
        EXPECT_EQ(tpc(), c.tpc);
        EXPECT_NE(recVuVpuStat() & kVpuStatVu1TStop, 0u);
    }
    // With the enable clear the branch goes on into the linked blocks.
    mqvuSetVuControl(0);
    setVis(1, 2);
    startAt(0);
    EXPECT_EQ(tpc(), 8u);
    EXPECT_EQ(recVuVpuStat() & kVpuStatVu1TStop, 0u);
}

}  // namespace
