// The block compiler through the layer: programs end, stop on their budget and resume; blocks take the shapes
// their ends give them; the I immediate; the ranges a program depends on.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/vu/VuRecFakeTranslators.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

// Loads short micro programs into VU1, starts them through the unit's interface and checks
// registers, cycles, the stop position, the compiler's records of each pair and its log. The
// per-pair records belong to the compiler and not to a block, so they show the last compile of
// each pair, while a program's `blockSets` show which pairs became block starts. Positions in
// `tpc` and `blockSets` count pairs, whereas start addresses and code ranges count bytes, 8 to a
// pair. The range tests skip compilation and call `recVuTrackRange` on a program record of their
// own. Programs that stop by an E bit need one more pair after it, because that pair still runs.
const Pair kEnd = {nop() | kEBit, lowerNop()};

// ---------------------------------------------------------------------------------------------------------
// Round trip

TEST_F(VuRecFakeTest, NopThenNopWithEEndsAfterTheDelaySlot) {
    // Pair 0 does nothing, pair 1 carries the E bit and pair 2 is its delay slot: three pairs
    // without stalls, hence 3 cycles and a stop at pair 3.
    load({{}, kEnd, {}});
    const uint64_t before = regs1().cycle;
    EXPECT_EQ(mqvuStartVu1(0, 1000), 3u);
    EXPECT_FALSE(busy());
    EXPECT_EQ(recVuVpuStat() & kVpuStatVu1Busy, 0u);
    EXPECT_EQ(tpc(), 3u);
    EXPECT_EQ(regs1().cycle - before, 3u);
    EXPECT_TRUE(analysed(1).eBit);
    EXPECT_TRUE(analysed(2).endsBlock);
}

// What a run leaves behind, copied out of the unit's state so that it outlives the next run.
struct RunResult {
    VuQuad vf[10];
    uint32_t status, mac, clip, tpc;
};

class VuRecRoundTripTest : public VuRecFakeTest {
protected:
    // Two blocks: three ADDs ending in B (pair 1, delay slot pair 2) to pair 4, one ADD and the end.
    void SetUp() override {
        VuRecFakeTest::SetUp();
        // The final flags are compared bit for bit between runs, so no flag update may be left out
        // as unused.
        reconfigure([](MqvuConfig& c) { c.skipUnusedFlags = false; });
        tables().upper(add(kXyzw, 0, 0, 0), vurec_fake::add);
        tables().lower(b(0), vurec_fake::branch<kVuBranchB>);
        // The branch sits in pair 1, whose lower word is word 2: 2 + 2 + 2 * 2 is word 8, which is
        // pair 4.
        load({{add(kXyzw, 3, 1, 2), lowerNop()},
              {add(kXyzw, 4, 3, 1), b(2)},
              {add(kXyzw, 5, 4, 4), lowerNop()},
              {add(kXyzw, 9, 1, 1), lowerNop()},  // jumped over
              {add(kXyzw, 6, 5, 1), lowerNop()},
              kEnd,
              {}});
    }
    // Puts back everything a run changes and `expectSame` compares. The saved flag instances are
    // cleared along with the flag registers, since they are a second copy of flag state that would
    // carry over from one run to the next.
    static void setInitial() {
        VuUnitState& r = mqvuVu1State();
        for (int i = 1; i < 10; ++i) r.vf[i] = {};
        r.vf[1] = {{1.0f, 2.0f, 3.0f, 4.0f}};
        // VF1 + VF2 gives 0, 0, 3.5 and -6, so the first ADD produces zero, positive and negative
        // lanes and the flags have something to record.
        r.vf[2] = {{-1.0f, -2.0f, 0.5f, -10.0f}};
        for (int vi : {kViStatus, kViMac, kViClip}) r.vi[vi] = {};
        std::memset(r.savedStatusInstances, 0, sizeof r.savedStatusInstances);
        std::memset(r.savedMacInstances, 0, sizeof r.savedMacInstances);
        std::memset(r.savedClipInstances, 0, sizeof r.savedClipInstances);
    }
    static RunResult result() {
        const VuUnitState& r = mqvuVu1State();
        RunResult out{};
        std::copy(r.vf, r.vf + 10, out.vf);
        out.status = r.vi[kViStatus].u[0];
        out.mac = r.vi[kViMac].u[0];
        out.clip = r.vi[kViClip].u[0];
        out.tpc = r.vi[kViTpc].u[0];
        return out;
    }
    // Lanes are compared as raw bits, so 0 and -0 count as different and equal NaN patterns as the
    // same. VF0 is left out.
    static void expectSame(const RunResult& a, const RunResult& b) {
        for (int i = 1; i < 10; ++i)
            for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(a.vf[i].u[lane], b.vf[i].u[lane]) << "vf" << i << lane;
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.mac, b.mac);
        EXPECT_EQ(a.clip, b.clip);
        EXPECT_EQ(a.tpc, b.tpc);
    }
};

TEST_F(VuRecRoundTripTest, RunsInSmallBudgetsEndWhereOneRunEnds) {
    setInitial();
    // A budget far larger than the program needs gives the uninterrupted run that the others are
    // measured against.
    startAt(0, 100'000);
    ASSERT_FALSE(busy());
    const RunResult whole = result();
    EXPECT_EQ(whole.tpc, 7u);
    EXPECT_EQ(whole.vf[9].u[0], 0u);  // pair 3 was jumped over
    EXPECT_NE(whole.status, 0u);      // the ADDs set flags

    const VuCompiledProgram& program = *vu1().currentProgram;
    // The budgets lie on both sides of the first block's 9 cycles, so some runs stop before the
    // second block and others may get past it.
    for (uint32_t budget = 1; budget <= 12; ++budget) {
        SCOPED_TRACE(budget);
        setInitial();
        startAt(0, budget);
        int stops = 0;
        // The limit of 50 stops turns a program that never advances into a failure instead of an
        // endless loop.
        while (busy() && stops < 50) {
            // The program stopped at a block's start, with that block's entry state kept for the next run.
            const uint32_t at = tpc();
            ASSERT_TRUE(at == 0 || at == 4) << at;
            const VuBlockSet* set = program.blockSets[at];
            ASSERT_NE(set, nullptr);
            // One lookup entry means the block was compiled for a single entry state; a resume
            // with a different state would have added another.
            ASSERT_EQ(set->lookup.size(), 1u);
            // The comparison covers the whole state byte by byte, because a resumed run looks its
            // block up by that state.
            EXPECT_EQ(std::memcmp(&vu1().lastState, &set->lookup[0].block->pState, sizeof(VuPipelineState)), 0);
            mqvuRunVu1(budget);
            ++stops;
        }
        EXPECT_FALSE(busy());
        // The 9 cycles are three pairs plus two stalls of 3: pair 1 waits for VF3 and pair 2 for
        // VF4, each written by the pair before.
        if (budget < 9) {
            EXPECT_GT(stops, 0);  // the first block alone takes 9 cycles
        }
        expectSame(result(), whole);
        EXPECT_EQ(vu1().programCount, 1);  // every run found the one program and its two blocks
    }

    // The interpreter computes the same registers.
    MqvuConfig interpreter = recompilerConfig();
    // Both settings match the recompiled run except for the engine, and the program from `SetUp`
    // is still the one that runs. Only the VF registers and the stop position are compared with
    // the interpreter, not the flags.
    interpreter.skipUnusedFlags = false;
    interpreter.vu1Recompiler = false;
    mqvuApplyConfig(interpreter);
    setInitial();
    startAt(0, 100'000);
    const RunResult oracle = result();
    for (int i = 1; i < 10; ++i)
        for (int lane = 0; lane < 4; ++lane) EXPECT_EQ(whole.vf[i].u[lane], oracle.vf[i].u[lane]) << "vf" << i << lane;
    EXPECT_EQ(oracle.tpc, whole.tpc);
}

// ---------------------------------------------------------------------------------------------------------
// Block shapes

TEST_F(VuRecFakeTest, EBitEndsTheBlockOnePairLater) {
    load({{}, {}, kEnd, {}, {}});
    startAt(0);
    // Pairs 0 to 3 make 4: the E bit in pair 2 lets pair 3 run, and the fifth pair is not
    // compiled.
    EXPECT_EQ(vu1().compile.pairCount, 4u);
    EXPECT_TRUE(analysed(2).eBit);
    EXPECT_FALSE(analysed(2).endsBlock);
    EXPECT_TRUE(analysed(3).endsBlock);
    // `inDelaySlot` is set for the pair after a branch, not for the one after an E bit.
    EXPECT_FALSE(analysed(3).inDelaySlot);
    EXPECT_EQ(tpc(), 4u);
}

TEST_F(VuRecFakeTest, BranchEndsTheBlockAfterItsDelaySlot) {
    tables().lower(b(0), vurec_fake::branch<kVuBranchB>);
    tables().lower(bal(0, 0), vurec_fake::branch<kVuBranchBal>);
    struct Case {
        const char* why;
        uint32_t branch;
        uint32_t kind;
    };
    // The branch's lower word is word 2: 2 + 2 + 2 * 5 is word 14, pair 7.
    const Case cases[] = {{"B", b(5), kVuBranchB}, {"BAL", bal(5, 5), kVuBranchBal}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // The reset drops the previous case's program, so each branch is compiled from nothing.
        unit1().ResetUnit();
        load({{}, {nop(), c.branch}, {}, {}, {}, {}, {}, kEnd, {}});
        startAt(0);
        EXPECT_FALSE(busy());
        EXPECT_EQ(tpc(), 9u);
        const VuCompiledProgram& program = *vu1().currentProgram;
        ASSERT_NE(program.blockSets[7], nullptr);  // the target block was linked
        // Pair 3 follows the delay slot, but an unconditional branch never falls through to it, so
        // no block starts there.
        EXPECT_EQ(program.blockSets[3], nullptr);
        // The first block's records (the second block compiled pairs 7 and 8 since).
        EXPECT_EQ(analysed(1).branchKind, c.kind);
        EXPECT_FALSE(analysed(1).endsBlock);
        EXPECT_TRUE(analysed(2).endsBlock);
        EXPECT_TRUE(analysed(2).inDelaySlot);
    }
}

TEST_F(VuRecFakeTest, BranchInADelaySlotMakesTheNextBlockOnePair) {
    tables().lower(b(0), vurec_fake::branch<kVuBranchB>);
    // B to pair 3 with B to pair 8 in its delay slot: pair 3 runs as the second branch's delay slot, then the
    // program goes on at pair 8.
    load({{nop(), b(2)}, {nop(), b(6)}, {}, {}, {}, kEnd, {}, {}, kEnd, {}});
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_EQ(tpc(), 10u);
    const VuCompiledProgram& program = *vu1().lists[0]->front();
    ASSERT_NE(program.blockSets[3], nullptr);
    ASSERT_EQ(program.blockSets[3]->lookup.size(), 1u);
    // Pair mode 2 in the entry state is what limits the block at pair 3 to a single pair before
    // control moves on to pair 8.
    EXPECT_EQ(program.blockSets[3]->lookup[0].block->pState.pairMode, 2);
    EXPECT_TRUE(analysed(0).branchHasDelayBranch);
    EXPECT_TRUE(analysed(1).branchInDelaySlot);
    EXPECT_TRUE(analysed(1).endsBlock);
    EXPECT_EQ(program.blockSets[4], nullptr);  // pair 4 never ran
}

TEST_F(VuRecFakeTest, IllegalUpperEndsTheBlockButTheLowerNopWordDoesNot) {
    testing_support::LogCapture log;
    constexpr uint32_t kExempt = 0x8000'033C;  // the lower-slot no-op in the upper slot
    constexpr uint32_t kUndefined = 0x0000'0030;
    tables().upper(kExempt, vurec_fake::illegal);
    tables().upper(kUndefined, vurec_fake::illegal);
    load({{kExempt, vuasm::floatBits(1.0f)}, {}, {kUndefined, lowerNop()}, {}, {}, kEnd, {}});
    startAt(0);
    EXPECT_FALSE(busy());
    EXPECT_TRUE(analysed(0).illegal);
    EXPECT_FALSE(analysed(0).endsBlock);
    EXPECT_TRUE(analysed(0).iBit);
    EXPECT_TRUE(analysed(2).endsBlock);
    EXPECT_EQ(vu1().compile.pairCount, 3u);
    EXPECT_EQ(tpc(), 3u);  // the program ends after the illegal pair
    const auto lines = log.Lines();
    // Two pairs are marked illegal but the warning appears once, so the exempt word does not raise
    // it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "microVU Warning: Block contains an illegal opcode..."), 1);
}

TEST_F(VuRecFakeTest, ProgramWithoutAnEndStopsCompilingAfterEveryPair) {
    testing_support::LogCapture log;
    startAt(0x100);  // micro memory holds no E bit
    EXPECT_TRUE(log.Contains("microVU1: Possible infinite compiling loop!"));
    // 16 KiB of micro memory at 8 bytes a pair is 2048 pairs, so the compiler gives up after
    // seeing each pair once. Byte 0x100 is pair 0x20, which is also where the program stops.
    EXPECT_EQ(vu1().compile.pairCount, 2048u);
    EXPECT_FALSE(busy());
    EXPECT_EQ(tpc(), 0x20u);  // all the way round
}

TEST_F(VuRecFakeTest, EntryWithAPairModeCompilesOnePair) {
    load({{}, {}, {}, kEnd, {}});
    for (uint8_t mode : {1, 2}) {
        SCOPED_TRACE(int{mode});
        // `recVuCompileBlock` is called directly below and needs a current program to add its
        // block to, which this start provides.
        startAt(0);  // the program exists
        VuPipelineState entry{};
        entry.pairMode = mode;
        // The emitter has its own write position. It is set from the cache's pointer before
        // compiling and stored back afterwards, or later code would be written over this block.
        emitSetWritePtr(vu1().writePtr);
        recVuCompileBlock(vu1(), 8, entry);
        vu1().writePtr = emitWritePtr();
        // None of the plain pairs would end a block here, so a count of 1 can only come from the
        // pair mode.
        EXPECT_EQ(vu1().compile.pairCount, 1u);
        EXPECT_EQ(vu1().compile.state.exactFlags, 7);  // a one-pair block links with exact flags
    }
}

// ---------------------------------------------------------------------------------------------------------
// I immediate

TEST_F(VuRecFakeTest, ClampedIImmediates) {
    testing_support::LogCapture log;
    reconfigure([](MqvuConfig& c) { c.vu1ClampMode = 1; });
    struct Case {
        uint32_t immediate;
        uint32_t stored;
        bool clamped;
    };
    // Infinities and NaNs become the largest finite float of the same sign: 0x7F800000 turns into
    // 0x7F7FFFFF and 0xFF800000 into 0xFF7FFFFF. An ordinary number such as -2.5 passes through
    // unchanged and logs nothing.
    const Case cases[] = {{0x7F80'0000, 0x7F7F'FFFF, true},
                          {0xFF80'0000, 0xFF7F'FFFF, true},
                          {0x7FC0'0001, 0x7F7F'FFFF, true},
                          {vuasm::floatBits(-2.5f), vuasm::floatBits(-2.5f), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.immediate);
        // Without this the clamp message of an earlier case would still be found in the last one,
        // which expects none.
        log.Clear();
        unit1().ResetUnit();
        load({{nop() | kIBit, c.immediate}, kEnd, {}});
        startAt(0);
        EXPECT_EQ(regs1().vi[kViI].u[0], c.stored);
        EXPECT_EQ(log.Contains("microVU1: Clamping I Reg"), c.clamped);
    }
    // Without the clamp the value stays as it is.
    reconfigure([](MqvuConfig& c) { c.vu1ClampMode = 0; });
    load({{nop() | kIBit, 0x7F80'0000}, kEnd, {}});
    startAt(0);
    EXPECT_EQ(regs1().vi[kViI].u[0], 0x7F80'0000u);
}

TEST_F(VuRecFakeTest, IImmediateFromMemoryIsReadWhenItRuns) {
    reconfigure([](MqvuConfig& c) {
        c.iBitFromMemory = true;
        c.vu1ClampMode = 1;
    });
    load({{}, {nop() | kIBit, 0x7F80'0000}, kEnd, {}});
    startAt(0);
    EXPECT_EQ(regs1().vi[kViI].u[0], 0x7F80'0000u);  // not clamped
    // The lower word of the I-bit pair is no part of the program's ranges.
    const VuCompiledProgram* program = vu1().currentProgram;
    // The immediate fills bytes 8 to 11 and a range excludes its end, so this is the overlap test
    // of the range with [8, 12).
    for (const VuCodeRange& r : *program->codeRanges)
        EXPECT_FALSE(r.start < 12 && r.end > 8) << r.start << " " << r.end;

    const uint32_t searches = static_cast<uint32_t>(vu1().programSearches);
    const uint8_t* const writePtr = vu1().writePtr;
    const uint32_t changed = vuasm::floatBits(3.0f);
    // Only the 4 bytes of the immediate change. As no range covers them, the program still matches
    // micro memory and stays valid.
    mqvuWriteVu1Micro(8, reinterpret_cast<const uint8_t*>(&changed), 4);
    startAt(0);
    EXPECT_EQ(regs1().vi[kViI].u[0], changed);
    EXPECT_EQ(vu1().currentProgram, program);
    EXPECT_EQ(vu1().writePtr, writePtr);  // nothing compiled
    // The write makes the next start search for its program once more, and that search has to end
    // at the existing one.
    EXPECT_EQ(vu1().programSearches, searches + 1u);
}

// ---------------------------------------------------------------------------------------------------------
// Ranges

// The program's ranges match micro memory, and a start after the slot references were forgotten finds it
// again without compiling.
void expectFoundAgain(VuProgramCache& vu, BaseVUmicroCPU& unit, uint32_t startPc) {
    VuCompiledProgram* const program = vu.currentProgram;
    EXPECT_TRUE(recVuProgramMatches(*program, mqvuVu1MicroMem()));
    const uint8_t* const writePtr = vu.writePtr;
    // An empty range is enough to drop the references. Micro memory stays the same, so the search
    // has to succeed on the program's recorded contents.
    unit.InvalidateRange(0, 0);
    mqvuStartVu1(startPc, 1000);
    EXPECT_EQ(vu.currentProgram, program);
    EXPECT_EQ(vu.writePtr, writePtr);
}

TEST_F(VuRecFakeTest, BlockRunningIntoTheEndOfMemoryContinuesAtZeroAndSplitsItsRanges) {
    // Pair 2046 starts at byte 2046 * 8 = 0x3FF0, which leaves room for two pairs before the end
    // of memory at 0x4000.
    load({{}, {}}, 2046);
    load({{}, kEnd, {}});
    startAt(0x3FF0);
    EXPECT_FALSE(busy());
    EXPECT_EQ(tpc(), 3u);
    std::vector<std::pair<int32_t, int32_t>> ranges;
    for (const VuCodeRange& r : *vu1().currentProgram->codeRanges) ranges.emplace_back(r.start, r.end);
    // The order of the ranges depends on their use, so they are sorted before the comparison.
    std::sort(ranges.begin(), ranges.end());
    // The two pairs at the top give [0x3FF0, 0x4000), and the three from zero give 3 * 8 = 24
    // bytes.
    EXPECT_EQ(ranges, (std::vector<std::pair<int32_t, int32_t>>{{0, 24}, {0x3FF0, 0x4000}}));
    expectFoundAgain(vu1(), unit1(), 0x3FF0);
}

TEST_F(VuRecFakeTest, RangeClosedBelowItsStartWrapsAndLogs) {
    testing_support::LogCapture log;
    reconfigure([](MqvuConfig& c) { c.iBitFromMemory = true; });
    load({{}, {}}, 2046);
    // The immediate in pair 1 is read from memory and stays out of the ranges, so the range opened
    // at 0x3FF0 has to close at byte 8, which lies below its start.
    load({{}, {nop() | kIBit, 0}, kEnd, {}});
    startAt(0x3FF0);
    EXPECT_TRUE(log.Contains("microVU1: Prog Range Wrap [3ff0] [4000] PC 8"));
    EXPECT_EQ(tpc(), 4u);
    expectFoundAgain(vu1(), unit1(), 0x3FF0);
}

// Calls `recVuTrackRange` on a bare program record. The last argument is true to open a range at a
// position and false to close the front one there.
class VuRecRangeTest : public VuRecTest {
protected:
    void SetUp() override {
        VuRecTest::SetUp();
        m_program = new VuCompiledProgram{};
        m_program->codeRanges = new std::deque<VuCodeRange>();
        vu1().currentProgram = m_program;
        // The pattern runs 1, 8, 15 and so on and repeats only after 256 bytes, so a copy that is
        // missing or shifted by less than that shows up in the comparisons.
        for (uint32_t i = 0; i < kMqvuVu1MemorySize; ++i) mqvuVu1MicroMem()[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    void TearDown() override {
        // The record belongs to the test, so it is detached from the cache before it is freed and
        // the base class never meets a dangling pointer.
        vu1().currentProgram = nullptr;
        delete m_program->codeRanges;
        delete m_program;
        VuRecTest::TearDown();
    }
    // Keeps the deque's own order, because the tests also check which range is at the front.
    std::vector<std::pair<int32_t, int32_t>> ranges() const {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const VuCodeRange& r : *m_program->codeRanges) out.emplace_back(r.start, r.end);
        return out;
    }
    VuCompiledProgram* m_program = nullptr;
};

TEST_F(VuRecRangeTest, PositionBeyondMemoryIsReportedAndTheCopyStaysInside) {
    testing_support::LogCapture log;
    std::memset(mqvuVu1DataMem(), 0xA5, kMqvuVu1MemorySize);  // what lies past micro memory
    recVuTrackRange(vu1(), 0x3F00, true);
    recVuTrackRange(vu1(), 0x4100, false);
    EXPECT_TRUE(log.Contains("microVU1: PC outside of VU memory PC=0x4100"));
    // The range keeps the end it was given, 0x4100, but only the 0x100 bytes from 0x3F00 up to the
    // end of memory can be copied.
    EXPECT_EQ(ranges(), (std::vector<std::pair<int32_t, int32_t>>{{0x3F00, 0x4100}}));
    EXPECT_EQ(std::memcmp(m_program->snapshot + 0x3F00, mqvuVu1MicroMem() + 0x3F00, 0x100), 0);
    // Nothing past the 16 KiB image was written: the record's next field is untouched.
    for (VuBlockSet* set : m_program->blockSets) ASSERT_EQ(set, nullptr);
}

TEST_F(VuRecRangeTest, ClosesMergeOverlappingRangesAndStartsReuseThem) {
    recVuTrackRange(vu1(), 0x100, true);
    recVuTrackRange(vu1(), 0x180, false);
    recVuTrackRange(vu1(), 0x200, true);
    recVuTrackRange(vu1(), 0x280, false);
    // A new range goes to the front, so the latest one comes first.
    EXPECT_EQ(ranges(), (std::vector<std::pair<int32_t, int32_t>>{{0x200, 0x280}, {0x100, 0x180}}));
    recVuTrackRange(vu1(), 0x140, true);  // inside a range: it comes to the front
    EXPECT_EQ(ranges(), (std::vector<std::pair<int32_t, int32_t>>{{0x100, 0x180}, {0x200, 0x280}}));
    // The front range already reaches 0x180, and a close at 0x120 must not shorten it, since code
    // up to the old end still depends on those bytes.
    recVuTrackRange(vu1(), 0x120, false);  // closed before its end: nothing
    EXPECT_EQ(ranges().front(), (std::pair<int32_t, int32_t>{0x100, 0x180}));
    // The front range grows to [0x100, 0x240), which overlaps [0x200, 0x280), and the two become
    // [0x100, 0x280).
    recVuTrackRange(vu1(), 0x240, false);  // reaches the other range: one range
    EXPECT_EQ(ranges(), (std::vector<std::pair<int32_t, int32_t>>{{0x100, 0x280}}));
    // The 0x180 bytes compared include the former gap from 0x180 to 0x200. The merged range covers
    // it, so the snapshot must hold it too or the program would no longer match.
    EXPECT_EQ(std::memcmp(m_program->snapshot + 0x100, mqvuVu1MicroMem() + 0x100, 0x180), 0);
    EXPECT_TRUE(recVuProgramMatches(*m_program, mqvuVu1MicroMem()));
}

// ---------------------------------------------------------------------------------------------------------
// Code memory

TEST_F(VuRecFakeTest, BlockIsNotStartedWithLessThanAMegabyteOfCodeMemoryLeft) {
    // In this style the child process runs the test again from its start instead of going on from
    // a fork, which is more dependable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    load({kEnd, {}});
    startAt(0);
    // The position leaves (1 << 20) - 1 bytes, one less than required, and the exit happens in a
    // child process, so the cache of this one is not disturbed.
    EXPECT_EXIT(
        {
            emitSetWritePtr(vu1().codeRegionEnd - (1 << 20) + 1);
            recVuCompileBlock(vu1(), 0x40, VuPipelineState{});
        },
        testing::ExitedWithCode(1), "microVU1: code cache region overrun");
    // A megabyte left is enough.
    emitSetWritePtr(vu1().codeRegionEnd - (1 << 20));
    recVuCompileBlock(vu1(), 0x40, VuPipelineState{});
    // The emitter was moved close to the region's end without storing the position in
    // `vu1().writePtr`, so the reset discards this block and starts the cache afresh.
    unit1().ResetUnit();
}

}  // namespace
