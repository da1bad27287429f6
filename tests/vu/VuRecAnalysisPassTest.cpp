// What the translators' analysis pass records for one instruction: its stall, the registers it reads and
// writes, the latencies of its results and its flag use; and what the flag pass marks.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/vu/VuRecTestSupport.h"
#include "vu/VuRecOps.h"

using namespace vurec_test;
using namespace vuasm;

namespace {

// Feeds single instruction words to the recompiler's translators and checks what their analysis
// and flag passes leave behind, without compiling or running a program. `analyse` and `flagMarks`
// both prepare the compile state, pick the upper or lower dispatcher and read the result back from
// that same state. `analyse` returns the pair's record and leaves the latencies in `m_latency`, so
// a test has to look at that member before its next `analyse` call. The tests vary either the word
// or the pipeline state it starts from, since stalls depend on both.
class VuRecAnalysisPass : public VuRecTest {
protected:
    // Runs the analysis pass of one word on VU `index` from pipeline state `state`.
    VuInstructionInfo analyse(uint32_t word, bool upper, const VuPipelineState& state = {}, uint32_t index = 1) {
        VuProgramCache& vu = recVuProgramCache(index);
        vu.compile.state = state;
        vu.compile.latency = VuPairLatency{};
        // A pair is two words with the lower one first, so an upper op sits at the odd word.
        vu.compile.pcWord = upper ? 1 : 0;
        // The record is blanked before the pass, so a field the translator leaves alone cannot
        // show a value from the previous word.
        recVuCurrentPair(vu) = VuInstructionInfo{};
        vu.code = word;
        if (upper)
            recVuRunUpperOp(vu, kVuPassAnalysis);
        else
            recVuRunLowerOp(vu, kVuPassAnalysis);
        // The latencies live in the compile state and not in the pair's record, so they are kept
        // separately for the caller.
        m_latency = vu.compile.latency;
        return recVuCurrentPair(vu);
    }
    // The flag-pass mark bits one word sets in exactFlags.
    uint8_t flagMarks(uint32_t word, bool upper) {
        VuProgramCache& vu = vu1();
        // Marks accumulate in `exactFlags`, so each word starts from a fresh state; a mark left by
        // an earlier word would otherwise be counted again.
        vu.compile.state = VuPipelineState{};
        vu.compile.pcWord = upper ? 1 : 0;
        vu.code = word;
        if (upper)
            recVuRunUpperOp(vu, kVuPassFlags);
        else
            recVuRunLowerOp(vu, kVuPassFlags);
        return vu.compile.state.exactFlags;
    }
    VuPairLatency m_latency{};
};

TEST_F(VuRecAnalysisPass, RegistersLatenciesAndFlagUseByFamily) {
    struct Row {
        const char* name;
        uint32_t word;
        bool upper;
        uint8_t vfWriteReg;  // the VF written (0 none), with latency 4 in each dest field
        uint8_t vfReadReg;   // first VF read
        // `viLatency` is compared only when `viWriteReg` is not 0.
        uint8_t viWriteReg, viLatency;
        uint8_t q, p, r;
        bool status, clip;
    };
    // SQRT takes VF2 but expects 0 as its first read, while DIV and RSQRT have VF1 there: the
    // operand's position decides which read slot it fills.
    const Row rows[] = {
        {"ADD", add(kXyzw, 1, 2, 3), true, 1, 2, 0, 0, 0, 0, 0, true, false},
        {"MAX", max(kXyzw, 1, 2, 3), true, 1, 2, 0, 0, 0, 0, 0, false, false},
        {"FTOI4", ftoi(4, kXy, 5, 6), true, 5, 6, 0, 0, 0, 0, 0, false, false},
        {"CLIP", clip(7, 8), true, 0, 7, 0, 0, 0, 0, 0, false, true},
        {"MOVE", move(kXyzw, 4, 5), false, 4, 5, 0, 0, 0, 0, 0, false, false},
        {"LQ", lq(kXyzw, 4, 2, 1), false, 4, 0, 0, 0, 0, 0, 0, false, false},
        {"IADD", iadd(3, 1, 2), false, 0, 0, 3, 1, 0, 0, 0, false, false},
        {"ILW", ilw(kX, 3, 1, 0), false, 0, 0, 3, 4, 0, 0, 0, false, false},
        {"ILWR", ilwr(kX, 3, 1), false, 0, 0, 3, 4, 0, 0, 0, false, false},
        {"DIV", div(1, kFieldX, 2, kFieldY), false, 0, 1, 0, 0, 7, 0, 0, false, false},
        {"SQRT", sqrt(2, kFieldY), false, 0, 0, 0, 0, 7, 0, 0, false, false},
        {"RSQRT", rsqrt(1, kFieldX, 2, kFieldY), false, 0, 1, 0, 0, 13, 0, 0, false, false},
        {"ESADD", esadd(1), false, 0, 1, 0, 0, 0, 11, 0, false, false},
        {"EATAN", eatan(1, kFieldX), false, 0, 1, 0, 0, 0, 54, 0, false, false},
        {"ESIN", esin(1, kFieldX), false, 0, 1, 0, 0, 0, 29, 0, false, false},
        {"RNEXT", rnext(kXyzw, 4), false, 4, 0, 0, 0, 0, 0, 1, false, false},
        {"FCSET", fcset(5), false, 0, 0, 0, 0, 0, 0, 0, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const VuInstructionInfo info = analyse(row.word, row.upper);
        const VuVfUse& write = row.upper ? info.upperVfWrite : info.lowerVfWrite;
        const VuVfUse& read = row.upper ? info.upperVfReads[0] : info.lowerVfReads[0];
        EXPECT_EQ(write.reg, row.vfWriteReg);
        if (row.vfWriteReg != 0) {
            // The largest of the four fields is taken because a destination may be partial: FTOI4
            // writes only x and y here.
            EXPECT_EQ(std::max({write.x, write.y, write.z, write.w}), 4);
        }
        EXPECT_EQ(read.reg, row.vfReadReg);
        // The register number counts only while `used` is set, so an unused record is compared as
        // 0.
        EXPECT_EQ(info.viWrite.used ? info.viWrite.reg : 0, row.viWriteReg);
        if (row.viWriteReg != 0) {
            EXPECT_EQ(m_latency.vi, row.viLatency);
        }
        // Q, P and R are checked for every row, zeros included, so DIV must set Q to 7 and leave
        // the other two at 0.
        EXPECT_EQ(m_latency.q, row.q);
        EXPECT_EQ(m_latency.p, row.p);
        EXPECT_EQ(m_latency.r, row.r);
        EXPECT_EQ(info.statusUse.updates, row.status);
        EXPECT_EQ(info.clipUse.updates, row.clip);
        // The default state has no result pending, so nothing may stall.
        EXPECT_EQ(info.stall, 0);
    }
}

TEST_F(VuRecAnalysisPass, StallsFollowThePendingResults) {
    VuPipelineState q5{};
    q5.qWait = 5;
    EXPECT_EQ(analyse(div(1, kFieldX, 2, kFieldY), false, q5).stall, 5);
    EXPECT_EQ(analyse(waitq(), false, q5).stall, 5);
    VuPipelineState p5{};
    p5.pWait = 5;
    // P is ready one cycle earlier than Q for a waiting op: a wait of 5 stalls 4 cycles, where
    // `qWait` 5 stalls all 5.
    EXPECT_EQ(analyse(esqrt(1, kFieldX), false, p5).stall, 4);
    EXPECT_EQ(analyse(waitp(), false, p5).stall, 4);
    // At the lower edge a wait of 1 gives 1 - 1 = 0, and a wait of 0 must stay at 0 instead of
    // going below it.
    for (uint8_t p : {0, 1}) {
        VuPipelineState state{};
        state.pWait = p;
        EXPECT_EQ(analyse(waitp(), false, state).stall, 0) << "pWait " << int(p);
    }
    // A read of a VF field still being written waits for it.
    VuPipelineState vf{};
    vf.vfWait[2] = 0x0300;  // VF2.z: 3 cycles
    EXPECT_EQ(analyse(add(kZ, 1, 2, 3), true, vf).stall, 3);
    // The same registers with only x as destination do not touch VF2.z, so waits are tracked by
    // field and not by whole register.
    EXPECT_EQ(analyse(add(kX, 1, 2, 3), true, vf).stall, 0);
}

TEST_F(VuRecAnalysisPass, NoOperationsOfDestinationZeroAndOfVu0sEfu) {
    EXPECT_TRUE(analyse(ilw(kX, 0, 1, 0), false).lowerSkipped);
    EXPECT_TRUE(analyse(iadd(0, 1, 2), false).lowerSkipped);
    EXPECT_FALSE(analyse(iadd(3, 1, 2), false).lowerSkipped);
    VuPipelineState p5{};
    // On VU1 this wait costs ESQRT and WAITP 4 cycles; on VU0, which has no EFU, the same ops must
    // neither stall nor start a P latency.
    p5.pWait = 5;
    for (uint32_t word : {esqrt(1, kFieldX), eatan(1, kFieldX), esum(1), waitp()}) {
        const VuInstructionInfo info = analyse(word, false, p5, 0);
        EXPECT_EQ(info.stall, 0) << std::hex << word;
        EXPECT_EQ(m_latency.p, 0) << std::hex << word;
    }
}

TEST_F(VuRecAnalysisPass, TheFlagPassMarksWritersAndReaders) {
    struct Row {
        const char* name;
        uint32_t word;
        bool upper;
        uint8_t marks;
    };
    // The marks are single bits: 8 for an op that writes flags, 4, 2 and 1 for readers of the
    // clip, MAC and status flags. MAX and MINIi are upper ops that leave the flags alone, so they
    // give 0 like IADD.
    const Row rows[] = {
        {"ADD", add(kXyzw, 1, 2, 3), true, 8},  {"MADDAx", maddaBc(kFieldX, kXyzw, 1, 2), true, 8},
        {"OPMSUB", opmsub(1, 2, 3), true, 8},   {"MAX", max(kXyzw, 1, 2, 3), true, 0},
        {"MINIi", minii(kXyzw, 1, 2), true, 0}, {"FCAND", fcand(1), false, 4},
        {"FMAND", fmand(1, 2), false, 2},       {"FSAND", fsand(1, 2), false, 1},
        {"IADD", iadd(1, 2, 3), false, 0},
    };
    for (const Row& row : rows) EXPECT_EQ(flagMarks(row.word, row.upper), row.marks) << row.name;
}

}  // namespace
