// The VU unit's timed execution: when pairs issue, how results land, how programs end, budgets, faults, the
// predecode cache over a runtime's micro memory and the rounding mode of a call.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "runtime/ee/PS2Memory.h"
#include "tests/runtime/ee/VuTestSupport.h"

namespace {

using namespace vuasm;
using vu_test::endPair;
using vu_test::VuRig;

// Runs short hand-assembled programs on one VU unit and checks on which cycle each pair issued and
// what the registers hold afterwards. Most tests keep one order: write the pairs into the rig's
// micro memory, set registers or data memory, call start, then read registers, cycle count and
// fault state. The tables of cases build a new rig for each row, so no flag or pending result
// carries over to the next row. The cache test runs from the micro memory of a PS2Memory instead,
// and the rounding test changes the host thread's MXCSR and has to put it back.
TEST(Ps2VuUnitState, StartsAndResetsWithOnesInVf0WQAndR) {
    Ps2VuUnit unit(1);
    unit.registers().vf[3].f[0] = 5.0f;
    unit.registers().tpc = 0x40;
    // The first pass looks at a unit fresh from construction, the second at the same unit after
    // reset, and both must show the same values. VF3 and TPC were dirtied above so that a reset
    // leaving them alone would be noticed.
    for (int pass = 0; pass < 2; ++pass) {
        const Ps2VuRegisters& r = unit.registers();
        EXPECT_EQ(r.vf[0].f[3], 1.0f);
        EXPECT_EQ(r.q, 1.0f);
        // The bit pattern of 1.0f, since R is compared as raw bits.
        EXPECT_EQ(r.r, 0x3F80'0000u);
        EXPECT_EQ(unit.cycle(), 0u);
        EXPECT_FALSE(unit.pipelineBusy());
        unit.reset();
        EXPECT_EQ(unit.registers().vf[3].f[0], 0.0f);
        EXPECT_EQ(unit.registers().tpc, 0u);
    }
}

// The length of the issued list decides how many pairs are traced, so the programs need no E bit.
// Its entries are issue cycles counted from 0.
struct IssueCase {
    const char* what;
    std::vector<Pair> program;
    std::vector<uint64_t> issued;
};

TEST(Ps2VuUnitTiming, PairsIssueWhenWhatTheyReadIsReady) {
    // A pair issues one cycle after the one before it unless a value or unit it needs is not
    // ready. An ADD on cycle 0 can be read on cycle 4, so its reader issues on 4 whether it comes
    // second or, behind an unrelated pair on cycle 1, third. A DIV on cycle 0 holds back the next
    // DIV until 7 in the same way.
    const IssueCase cases[] = {
        {"a dependent ADD waits out the latency of 4", {{add(kXyzw, 1, 2, 3)}, {add(kXyzw, 4, 1, 3)}}, {0, 4}},
        {"an unrelated pair between does not move it",
         {{add(kXyzw, 1, 2, 3)}, {add(kXyzw, 5, 6, 7)}, {add(kXyzw, 4, 1, 3)}},
         {0, 1, 4}},
        {"only the lanes read count", {{add(kX, 1, 2, 3)}, {add(kY, 4, 1, 3)}}, {0, 1}},
        {"a second DIV waits for the first result", {{nop(), div(1, kFieldX, 2, kFieldX)}, {}, {nop(), div(1, kFieldX, 2, kFieldX)}},
         {0, 1, 7}},
        {"WAITQ waits for RSQRT", {{nop(), rsqrt(1, kFieldX, 2, kFieldX)}, {nop(), waitq()}}, {0, 13}},
        {"MULq does not wait for Q", {{nop(), div(1, kFieldX, 2, kFieldX)}, {mulq(kXyzw, 3, 1)}}, {0, 1}},
        {"an integer result is ready on the next cycle", {{nop(), iaddiu(1, 0, 5)}, {nop(), iadd(2, 1, 1)}}, {0, 1}},
        {"ILW takes 4 cycles", {{nop(), ilw(kX, 1, 0, 0)}, {nop(), iadd(2, 1, 1)}}, {0, 4}},
        {"LQI's pointer is ready at once, its vector after 4",
         {{nop(), lqi(kXyzw, 1, 2)}, {nop(), lqi(kXyzw, 3, 2)}, {add(kXyzw, 4, 1, 1)}},
         {0, 1, 4}},
        {"ACC is ready on the next cycle", {{mula(kXyzw, 1, 2)}, {madda(kXyzw, 3, 4)}}, {0, 1}},
        {"the EFU takes a new operation one cycle before its result",
         {{nop(), esadd(1)}, {nop(), ercpr(2, kFieldX)}},
         {0, 10}},
        {"WAITP waits for the EFU result", {{nop(), esadd(1)}, {nop(), waitp()}}, {0, 11}},
        {"a store is seen by the next pair", {{nop(), sq(kXyzw, 1, 0, 4)}, {nop(), lq(kXyzw, 2, 0, 4)}}, {0, 1}},
    };
    for (const IssueCase& c : cases) {
        SCOPED_TRACE(c.what);
        VuRig rig;
        vuasm::writeProgram(rig.micro.data(), c.program);
        EXPECT_EQ(rig.issueCycles(c.issued.size()), c.issued);
    }
}

TEST(Ps2VuUnitTiming, AStoreReachesDataMemoryOneCycleAfterIssue) {
    VuRig rig;
    rig.setVf(1, 1.0f, 2.0f, 3.0f, 4.0f);
    // Both accesses address quadword 4 through VI0, and the LQ issues one cycle after the SQ. The
    // 3.0 expected in lane z of VF2 can only come from VF1, so the store must be in memory by
    // then.
    rig.load({{nop(), sq(kXyzw, 1, 0, 4)}, {nop(), lq(kXyzw, 2, 0, 4)}, endPair()});
    rig.start();
    EXPECT_EQ(rig.vf(2).f[2], 3.0f);
}

TEST(Ps2VuUnitTiming, ASecondXgkickWaitsForTheFirstToEnd) {
    VuRig rig;
    // Three loops of one register make 3 data quadwords, which with the tag itself gives the 4
    // quadwords counted below. The tag lies at the start of data memory because both kicks take
    // their address from VI0, which is 0.
    const uint64_t tag[2] = {3 | (1ull << 15) | (1ull << 60), 0};  // NLOOP 3, EOP, PACKED, one register
    std::memcpy(rig.data.data(), tag, 16);
    rig.load({{nop(), xgkick(0)}, {nop(), xgkick(0)}});
    // The first kick moves 4 quadwords on cycles 1, 3, 5, 7 and ends on 7.
    EXPECT_EQ(rig.issueCycles(2), (std::vector<uint64_t>{0, 7}));
}

// Initial registers, a program, and what the registers hold once it has ended.
struct ProgramCase {
    const char* what;
    std::vector<Pair> program;
    // Called once the program is in micro memory and before start, to set the inputs.
    std::function<void(VuRig&)> before;
    // Called after start has returned, and holds the expectations of the row.
    std::function<void(VuRig&)> after;
};

TEST(Ps2VuUnitResults, HalvesAndOverlappingWritesResolveAsTheHardwareDoes) {
    // Each row picks inputs for which a read or write resolved in the wrong order would leave a
    // different number.
    const ProgramCase cases[] = {
        {"the lower half reads the value from before the upper half's write",
         {{add(kXyzw, 5, 1, 2), move(kXyzw, 6, 5)}, endPair()},
         [](VuRig& r) {
             // VF5 holds 7 when the pair issues and the ADD makes it 1 + 2 = 3. MOVE must copy the
             // 7, although the upper half of its own pair writes the register.
             r.setVf(5, 7, 7, 7, 7);
             r.setVf(1, 1, 1, 1, 1);
             r.setVf(2, 2, 2, 2, 2);
         },
         [](VuRig& r) {
             EXPECT_EQ(r.vf(6).f[0], 7.0f);
             EXPECT_EQ(r.vf(5).f[0], 3.0f);
         }},
        {"both halves writing one register keep the upper result",
         {{add(kXyzw, 5, 1, 2), move(kXyzw, 5, 3)}, endPair()},
         [](VuRig& r) {
             // The ADD gives 3 and the MOVE would give 9; the 3 must stay.
             r.setVf(1, 1, 1, 1, 1);
             r.setVf(2, 2, 2, 2, 2);
             r.setVf(3, 9, 9, 9, 9);
         },
         [](VuRig& r) { EXPECT_EQ(r.vf(5).f[3], 3.0f); }},
        {"an older LQ and a newer ADD to the same lanes keep the newer value",
         {{nop(), lq(kXyzw, 1, 0, 2)}, {add(kXyzw, 1, 2, 3)}, endPair()},
         [](VuRig& r) {
             // The LQ would bring in 8 and the ADD one pair later gives 1 + 1 = 2. The load must
             // not land over the newer sum.
             r.setQuad(2, Ps2VuVector{{8, 8, 8, 8}});
             r.setVf(2, 1, 1, 1, 1);
             r.setVf(3, 1, 1, 1, 1);
         },
         [](VuRig& r) { EXPECT_EQ(r.vf(1).f[1], 2.0f); }},
        {"a reader waits for the result it reads",
         {{add(kXyzw, 1, 2, 2)}, {nop(), move(kXyzw, 3, 1)}, endPair()},
         [](VuRig& r) {
             // A MOVE that did not wait would copy the old 5 instead of 1 + 1 = 2.
             r.setVf(1, 5, 5, 5, 5);
             r.setVf(2, 1, 1, 1, 1);
         },
         [](VuRig& r) { EXPECT_EQ(r.vf(3).f[0], 2.0f); }},
        {"writes to VF0 and VI0 are lost",
         {{add(kXyzw, 0, 1, 1), iaddiu(0, 0, 7)}, {nop(), move(kXyzw, 2, 0)}, endPair()},
         [](VuRig& r) { r.setVf(1, 1, 1, 1, 1); },
         [](VuRig& r) {
             // The ADD would have put 2 in each lane of VF0. Reading it back through a MOVE in the
             // next pair also shows that the lost result is not handed on to a later reader.
             EXPECT_EQ(r.vf(2).f[0], 0.0f);
             EXPECT_EQ(r.vf(2).f[3], 1.0f);
             EXPECT_EQ(r.regs().vi[0], 0);
         }},
        {"the I bit loads I from the lower word after the upper half ran",
         {{muli(kXyzw, 1, 2) | kIBit, floatBits(4.0f)}, {muli(kXyzw, 3, 2)}, endPair()},
         [](VuRig& r) {
             r.setVf(2, 2, 2, 2, 2);
             r.regs().i = 3.0f;
         },
         [](VuRig& r) {
             EXPECT_EQ(r.vf(1).f[0], 6.0f);
             EXPECT_EQ(r.vf(3).f[0], 8.0f);
             EXPECT_EQ(r.regs().i, 4.0f);
         }},
    };
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.what);
        VuRig rig;
        vuasm::writeProgram(rig.micro.data(), c.program);
        c.before(rig);
        rig.start();
        c.after(rig);
        // An ended program must have landed all its results, whichever row ran.
        EXPECT_FALSE(rig.unit.pipelineBusy());
    }
}

TEST(Ps2VuUnitEnd, TheEBitRunsOneMorePairThenDrains) {
    VuRig rig;
    // The DIV sits in the delay slot so that its result, 6 / 3 = 2, is still on its way when the
    // last pair has issued. Q can then only be right if the end waits for it.
    rig.load({{nop() | kEBit, nop()}, {nop(), div(1, kFieldX, 2, kFieldX)}, {nop(), iaddiu(1, 0, 9)}});
    rig.setVf(1, 6, 0, 0, 0);
    rig.setVf(2, 3, 0, 0, 0);
    rig.start();
    EXPECT_EQ(rig.regs().tpc, 16u);        // past the delay slot
    EXPECT_EQ(rig.regs().vi[1], 0);        // the pair after it never ran
    EXPECT_EQ(rig.regs().q, 2.0f);         // landed while draining
    EXPECT_EQ(rig.unit.cycle(), 1u + 7u);  // DIV issued on cycle 1
    EXPECT_FALSE(rig.unit.pipelineBusy());
    EXPECT_EQ(rig.regs().endPending, 0);
}

TEST(Ps2VuUnitEnd, AnEBitInADelaySlotRunsThePairAtTheTarget) {
    VuRig rig;
    // The branch counts from its delay slot, so an offset of 3 in pair 0 leads to pair 1 + 3 = 4.
    // The E bit is in pair 1, and the one pair that still runs after it is the next in execution
    // order, pair 4, not pair 2.
    rig.load({{nop(), b(3)}, {nop() | kEBit, iaddiu(1, 0, 1)}, {nop(), iaddiu(2, 0, 2)}});
    rig.load({{nop(), iaddiu(3, 0, 3)}, {nop(), iaddiu(4, 0, 4)}}, 4);  // the target: 8 + 3 pairs
    rig.start();
    EXPECT_EQ(rig.regs().vi[1], 1);
    EXPECT_EQ(rig.regs().vi[2], 0);
    EXPECT_EQ(rig.regs().vi[3], 3);  // the E bit's delay slot, at the target
    EXPECT_EQ(rig.regs().vi[4], 0);
    // Pair 4 was the last to run, so TPC stands at pair 5, byte 40.
    EXPECT_EQ(rig.regs().tpc, 5u * 8);
}

TEST(Ps2VuUnitEnd, DAndTBitsStopOnlyWithTheirEnable) {
    struct Case {
        const char* what;
        uint32_t bits;
        bool dEnable, tEnable;
        bool byD, byT;
        int32_t reached;  // VI1 at the end
    };
    // The pair with the bit runs whole before the stop, which leaves VI1 at 1. A bit that does not
    // stop lets the program go on to its E bit, leaving 3. The last row turns on the other bit's
    // enable to show that the two are independent.
    const Case cases[] = {
        {"D with its enable", kDBit, true, false, true, false, 1},
        {"T with its enable", kTBit, false, true, false, true, 1},
        {"D without its enable", kDBit, false, true, false, false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VuRig rig;
        rig.load({{nop() | c.bits, iaddiu(1, 0, 1)}, {nop(), iaddiu(1, 0, 2)}, {nop() | kEBit, iaddiu(1, 0, 3)}, {}});
        rig.regs().dBitStopEnable = c.dEnable;
        rig.regs().tBitStopEnable = c.tEnable;
        rig.start();
        EXPECT_EQ(rig.regs().stoppedByD, c.byD);
        EXPECT_EQ(rig.regs().stoppedByT, c.byT);
        EXPECT_EQ(rig.regs().vi[1], c.reached);
    }
}

TEST(Ps2VuUnitEnd, ADBitOnABranchStopsAfterItsDelaySlot) {
    VuRig rig;
    // The stop has to wait for the delay slot, so pair 1 runs and pair 2 does not. The target is
    // pair 1 + 5 = 6, which is where TPC must be left for the program to be resumed.
    rig.load({{nop() | kDBit, b(5)}, {nop(), iaddiu(1, 0, 1)}, {nop(), iaddiu(2, 0, 2)}});
    rig.regs().dBitStopEnable = 1;
    rig.start();
    EXPECT_EQ(rig.regs().vi[1], 1);
    EXPECT_EQ(rig.regs().vi[2], 0);
    EXPECT_EQ(rig.regs().stoppedByD, 1);
    EXPECT_EQ(rig.regs().tpc, 6u * 8);  // the branch was taken
    EXPECT_EQ(rig.regs().stopAfterDelayPending, 0);
}

TEST(Ps2VuUnitBudget, AProgramCutByTheBudgetContinuesOnTheNextCall) {
    // VI1 counts down from 10, and the branch in pair 3 goes back to pair 4 - 3 = 1. That makes
    // ten passes of four pairs before the DIV, far more than the budgets below cover in one call.
    // The DIV gives 8 / 2 = 4.
    const std::vector<Pair> program = {{nop(), iaddiu(1, 0, 10)},
                                       {nop(), isubiu(1, 1, 1)},
                                       {},
                                       {nop(), ibne(1, 0, -3)},
                                       {},
                                       {nop(), div(2, kFieldX, 3, kFieldX)},
                                       endPair()};
    VuRig whole;
    vuasm::writeProgram(whole.micro.data(), program);
    whole.setVf(2, 8, 0, 0, 0);
    whole.setVf(3, 2, 0, 0, 0);
    whole.start();

    VuRig cut;
    vuasm::writeProgram(cut.micro.data(), program);
    cut.setVf(2, 8, 0, 0, 0);
    cut.setVf(3, 2, 0, 0, 0);
    // A budget of 7 cycles ends inside the loop, so the unit stops on exactly cycle 7 with VI1
    // still counting.
    cut.start(0, 7);
    EXPECT_EQ(cut.unit.cycle(), 7u);
    EXPECT_NE(cut.regs().vi[1], 0);
    int calls = 1;
    // Q becomes 4 only when the DIV at the end has landed, which makes it the sign that the
    // program is done. The limit of 50 calls keeps a unit that makes no progress from hanging the
    // test.
    while (cut.regs().q != 4.0f && calls < 50) {
        cut.run(5);
        ++calls;
    }
    EXPECT_GT(calls, 3);
    EXPECT_EQ(cut.regs().vi[1], 0);
    EXPECT_EQ(cut.regs().tpc, whole.regs().tpc);
    // Cutting the run into pieces must neither add nor lose a cycle.
    EXPECT_EQ(cut.unit.cycle(), whole.unit.cycle());
    EXPECT_EQ(whole.regs().q, 4.0f);
}

TEST(Ps2VuUnitBudget, ADrainAtTheEndIgnoresTheBudget) {
    VuRig rig;
    // RSQRT issues on cycle 0 and its result, 4 / sqrt(4) = 2, is ready on cycle 13, well past the
    // budget of 3.
    rig.load({{nop(), rsqrt(1, kFieldX, 1, kFieldX)}, endPair()});
    rig.setVf(1, 4, 0, 0, 0);
    rig.start(0, 3);
    EXPECT_EQ(rig.regs().q, 2.0f);
    EXPECT_EQ(rig.unit.cycle(), 13u);
}

TEST(Ps2VuUnitFault, AReservedUpperOpcodeStopsBeforeItsLowerHalf) {
    VuRig rig;
    // The reserved word is in pair 1, hence cycle 1 and pc 0x8 in the message. The first pair must
    // have taken effect, while the lower half beside the reserved word must not.
    rig.load({{nop(), iaddiu(1, 0, 1)}, {0x30, iaddiu(2, 0, 2)}, endPair()});
    // Capturing has to begin before start, since the message is written while the program runs.
    testing::internal::CaptureStderr();
    rig.start();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::HasSubstr("[VU1 reserved upper] cycle=1 pc=0x8 instruction=0x30\n"));
    EXPECT_EQ(rig.regs().vi[1], 1);
    EXPECT_EQ(rig.regs().vi[2], 0);
    // TPC stays on the faulting pair instead of moving past it.
    EXPECT_EQ(rig.regs().tpc, 8u);
    EXPECT_TRUE(rig.unit.faulted());

    // A faulted unit does nothing until the next start.
    rig.regs().tpc = 16;
    // TPC was moved to a pair that could run, so any progress would change it.
    rig.run();
    EXPECT_EQ(rig.regs().tpc, 16u);
    // Pair 1, the one with the reserved word, is overwritten here. The end pair loaded earlier is
    // still in pair 2 and ends this program.
    rig.load({{}, {nop(), iaddiu(2, 0, 2)}});
    rig.start(8);
    EXPECT_FALSE(rig.unit.faulted());
    EXPECT_EQ(rig.regs().vi[2], 2);
}

TEST(Ps2VuUnitFault, VuOneOnlyOperationsAreReservedOnVuZero) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"EFU", esadd(1)}, {"XGKICK", xgkick(0)}, {"WAITP", waitp()}, {"MFP", mfp(kXyzw, 1)}};
    for (const auto& [what, lower] : cases) {
        SCOPED_TRACE(what);
        VuRig rig(0);
        rig.load({{nop(), lower}, endPair()});
        testing::internal::CaptureStderr();
        rig.start();
        EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("[VU0 reserved lower] cycle=0 pc=0x0"));
        EXPECT_TRUE(rig.unit.faulted());

        // The same word on VU1 must run, which ties the fault to the unit number and not to the
        // encoding.
        VuRig vu1(1);
        vu1.load({{nop(), lower}, endPair()});
        vu1.start();
        EXPECT_FALSE(vu1.unit.faulted());
    }
}

TEST(Ps2VuUnitCache, DecodedPairsFollowTheMicroMemoryChangeCounter) {
    PS2Memory memory;
    ASSERT_TRUE(memory.initialize());
    VuRig rig;
    rig.memory = &memory;
    // Passes the memory object along with its arrays, so the unit can reach the change counter.
    auto call = [&] {
        return Ps2VuCall{memory.vu1Micro, PS2Memory::kVu1MemorySize, memory.vu1Data, PS2Memory::kVu1MemorySize,
                         nullptr, &memory};
    };
    const Pair first[] = {{nop(), iaddiu(1, 0, 1)}, endPair(), {}};
    vuasm::writeProgram(memory.vu1Micro, first);
    rig.unit.startMicroProgram(call(), 0, 0, 0, 1000);
    EXPECT_EQ(rig.regs().vi[1], 1);

    // Replaces pair 0 only; the end pair and the empty pair after it stay from the first program.
    const Pair second[] = {{nop(), iaddiu(1, 0, 2)}};
    vuasm::writeProgram(memory.vu1Micro, second);  // behind the counter's back: the cached pair still runs
    rig.unit.startMicroProgram(call(), 0, 0, 0, 1000);
    EXPECT_EQ(rig.regs().vi[1], 1);

    // With the counter moved on, the next start must decode pair 0 again and give 2.
    ++memory.vu1MicroChangeCount;
    rig.unit.startMicroProgram(call(), 0, 0, 0, 1000);
    EXPECT_EQ(rig.regs().vi[1], 2);
}

TEST(Ps2VuUnitRounding, ArithmeticRoundsTowardZeroAndTheCallersModeComesBack) {
    VuRig rig;
    rig.setVf(1, 1.0f, -1.0f, 0, 0);
    // The spacing of floats just above 1 is 2^-23, so 1.5 * 2^-24 is three quarters of a step.
    // Rounding to nearest would go to the next float, and rounding toward zero drops it. The
    // negative lane mirrors this and also catches rounding down, which the positive lane cannot
    // tell from rounding toward zero.
    rig.setVf(2, 1.5f * 0x1p-24f, -1.5f * 0x1p-24f, 0, 0);
    rig.load({{add(kXy, 3, 1, 2)}, endPair()});
    const uint32_t host = _mm_getcsr();
    // Bits 13 and 14 of MXCSR select the rounding. Up is neither the default nor the mode the unit
    // needs, so a unit that left its own mode or the default behind would show.
    _mm_setcsr((host & ~0x6000u) | 0x4000u);  // round up
    rig.start();
    EXPECT_EQ(_mm_getcsr() & 0x6000u, 0x4000u);
    // Put back before the remaining checks so that later tests in this process run in the usual
    // mode.
    _mm_setcsr(host);
    EXPECT_EQ(rig.vf(3).f[0], 1.0f);   // to nearest or up would give the next float above 1
    EXPECT_EQ(rig.vf(3).f[1], -1.0f);
}

}  // namespace
