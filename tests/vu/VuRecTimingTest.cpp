// Pipeline timing and flag instances: division flags on the pair the result reaches, status updates left out,
// the pairs that keep the MAC flag for the next block, the instance order at block ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/vu/VuRecFakeTranslators.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

const Pair kEnd = {nop() | kEBit, lowerNop()};
constexpr uint32_t kStall2Word = 0x0000'0030;
constexpr uint32_t kStall3Word = 0x0000'0031;
constexpr uint32_t kDivWord = 0x0200'0000;  // lower opcode 0x01 stands for the division here

TEST_F(VuRecFakeTest, DivisionFlagsAreDueOnThePairWhoseStallReachesTheResult) {
    tables().lower(kDivWord, vurec_fake::division<8, 0>);
    tables().upper(kStall2Word, vurec_fake::stall<2>);
    tables().upper(kStall3Word, vurec_fake::stall<3>);
    struct Case {
        const char* why;
        uint32_t stallWord;
        uint32_t duePair;
    };
    // The division's result comes 8 cycles after pair 0; pair 1 starts with 7 left, then stalls.
    const Case cases[] = {{"a 3-cycle stall leaves 4", kStall3Word, 1}, {"a 2-cycle stall leaves 5", kStall2Word, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        unit1().ResetUnit();
        load({{nop(), kDivWord}, {c.stallWord, lowerNop()}, {}, {}, kEnd, {}});
        startAt(0);
        for (uint32_t pair = 0; pair < 6; ++pair) EXPECT_EQ(analysed(pair).divFlagDue, pair == c.duePair) << pair;
    }
}

// Pair 0's result has a zero and a negative lane; pairs 1-4 rewrite the zero and sign bits before the program
// ends. Skipping unused updates, pair 0 writes no instance, yet its sticky bits reach the final status.
TEST_F(VuRecFakeTest, AStatusUpdateLeftOutStillAddsItsStickyBits) {
    tables().upper(add(0, 0, 0, 0), vurec_fake::add);
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip);
        reconfigure([skip](MqvuConfig& c) { c.skipUnusedFlags = skip; });
        regs1().vf[1] = {{1.0f, -2.0f, 0.0f, 4.0f}};
        regs1().vf[2] = {};
        regs1().vf[4] = {{1.0f, 1.0f, 1.0f, 1.0f}};
        regs1().vi[kViStatus] = {};
        const Pair positive = {add(kXyzw, 5, 4, 4), lowerNop()};
        load({{add(kXyzw, 3, 1, 2), lowerNop()}, positive, positive, positive, positive, kEnd, {}});
        startAt(0);
        EXPECT_EQ(analysed(0).statusUse.updates, !skip);
        EXPECT_EQ(analysed(0).statusUse.stickyIntoNewest, skip);
        EXPECT_TRUE(analysed(4).statusUse.updatesNonSticky) << "the program's last flags are read by the next one";
        EXPECT_EQ(regs1().vi[kViStatus].u[0], 0xC0u) << "sticky zero and sign, no zero or sign now";
    }
}

TEST_F(VuRecFakeTest, LastPairsKeepTheMacFlagWhenTheNextBlockReadsIt) {
    tables().upper(add(0, 0, 0, 0), vurec_fake::add);
    tables().lower(b(0), vurec_fake::branch<kVuBranchB>);
    tables().lower(fmand(0, 0), vurec_fake::flagReader<2>);
    const uint32_t a = add(kXyzw, 3, 1, 2);
    // Status updates in pairs 0, 1 and 4; the block ends with B in pair 5 (delay slot 6) to pair 8, which
    // reads the MAC flag.
    load({{a, lowerNop()},
          {a, lowerNop()},
          {},
          {},
          {a, lowerNop()},
          {nop(), b(2)},
          {},
          {},
          {nop() | kEBit, fmand(1, 0)},
          {}});
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_TRUE(analysed(4).macUse.updates);  // among the last three
    EXPECT_TRUE(analysed(1).macUse.updates);  // the nearest before them
    EXPECT_FALSE(analysed(0).macUse.updates);
}

TEST(VuRecFlagInstances, SortPicksTheNewestVisibleInstancePerCycle) {
    struct Case {
        const char* why;
        int32_t times[4];
        int32_t cycles;
        int32_t out[4];
        int changes;
    };
    const Case cases[] = {
        {"nothing written", {-1, -1, -1, -1}, 0, {0, 0, 0, 0}, 1},
        {"one each cycle", {2, 3, 4, 5}, 2, {0, 1, 2, 3}, 4},
        {"ties keep the lower index", {4, 4, -1, 1}, 4, {0, 0, 0, 0}, 1},
        {"a write becomes visible", {0, 6, -1, -1}, 4, {0, 0, 1, 1}, 2},
        {"not yet visible", {7, 8, 9, -1}, 2, {0, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        int32_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(recVuSortFlagInstances(c.times, c.cycles, out), c.changes);
        EXPECT_EQ(std::vector<int32_t>(out, out + 4), std::vector<int32_t>(c.out, c.out + 4));
    }
}

TEST_F(VuRecTest, BlockEndRotatesQAndPOnlyWhenTheirInstancesMoved) {
    struct Case {
        uint32_t q, p;
        std::vector<std::string> lines;
    };
    const Case cases[] = {{0, 0, {}},
                          {1, 0, {"pshufd xmm15,xmm15,0xe1"}},
                          {0, 1, {"pshufd xmm15,xmm15,0xb4"}},
                          {1, 1, {"pshufd xmm15,xmm15,0xb1"}}};
    const ScopedAvx sse(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.q * 2 + c.p);
        vu1().allocator->resetAllocator(false);
        vu1().compile.state = {};
        vu1().qInstance = c.q;
        vu1().pInstance = c.p;
        VuFlagTimes times{};
        EXPECT_EQ(disassembleEmitted([&] { recVuPrepareBranch(vu1(), times); }), c.lines);
        EXPECT_EQ(vu1().qInstance, 0u);
        EXPECT_EQ(vu1().pInstance, 0u);
    }
}

// The status instances r12d-r15d after the reorder, for instance values 0x100 * (i + 1) on entry.
uint32_t g_instances[4];

TEST_F(VuRecTest, BlockEndMovesTheStatusInstancesIntoTheirNewOrder) {
    struct Case {
        const char* why;
        int32_t times[4];
        int32_t cycles;
    };
    const Case cases[] = {
        {"one instance", {-1, -1, 0, -1}, 5},               // n = 1
        {"two", {1, -1, -1, 6}, 4},                         // 0, 0, 3, 3
        {"two from a higher one", {-1, 2, 5, -1}, 3},       // 1, 1, 2, 2
        {"two, the first once", {0, 5, -1, -1}, 4},         // 0, 1, 1, 1
        {"three", {0, 5, 6, -1}, 4},                        // 0, 1, 2, 2
        {"three, the middle one twice", {0, 5, 7, -1}, 4},  // 0, 1, 1, 2
        {"three, the first twice", {0, -1, 6, 7}, 4},       // 0, 0, 2, 3
        {"four", {7, 4, 5, 6}, 4},                          // 1, 2, 3, 0
        {"four, backwards", {7, 6, 5, 4}, 4},               // 3, 2, 1, 0
    };
    JitHarness jit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        int32_t order[4];
        recVuSortFlagInstances(c.times, c.cycles, order);
        vu1().allocator->resetAllocator(false);
        vu1().compile.state = {};
        vu1().compile.state.exactFlags = 1;
        vu1().qInstance = vu1().pInstance = 0;
        VuFlagTimes times{};
        std::copy(c.times, c.times + 4, times.status);
        times.cycles = c.cycles;
        jit.run([&] {
            for (int i = 0; i < 4; ++i) emitMovImm(recVuStatusReg(i), 0x100 * (i + 1));
            recVuPrepareBranch(vu1(), times);
            for (int i = 0; i < 4; ++i) emitMov(recVuAt(&g_instances[i], 4), recVuStatusReg(i));
        });
        for (int i = 0; i < 4; ++i) EXPECT_EQ(g_instances[i], 0x100u * (order[i] + 1)) << i;
    }
}

}  // namespace
