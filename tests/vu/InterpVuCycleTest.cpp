// The instruction-pair cycle: control bits, the pair's read-before-write rule, the I bit, branch delay slots,
// budgets and the M-bit pause.

#include "tests/vu/InterpVuTestSupport.h"
#include "vu/InterpVu.h"

namespace interp_vu_test {
namespace {

using namespace vuasm;

class InterpVuCycle : public InterpVuTest {};

// The E bit lets one more pair run, its delay slot, so VI1 and VI2 are written, VI3 stays 0 and
// two cycles are counted. TPC is a pair index here and rests on pair 2, the next one not run.
TEST_F(InterpVuCycle, AnEBitOnTheFirstPairRunsExactlyTwoPairs) {
    for (unsigned vu = 0; vu < 2; ++vu) {
        SCOPED_TRACE(vu);
        resetMachine();
        MqvuVifRegisters& vif = vu == 1 ? mqvuVif1Registers() : mqvuVif0Registers();
        vif.stat.value = 0x4 | 0x1;  // VEW and another bit
        load(vu, {{nop() | kEBit, iaddiu(1, 0, 1)}, {nop(), iaddiu(2, 0, 2)}, {nop(), iaddiu(3, 0, 3)}});
        start(vu, 1000);
        EXPECT_EQ(read(vu, vi(1)), 1u);
        EXPECT_EQ(read(vu, vi(2)), 2u);
        EXPECT_EQ(read(vu, vi(3)), 0u);
        EXPECT_EQ(read(vu, kCycle), 2u);
        EXPECT_FALSE(busy(vu));
        EXPECT_EQ(vif.stat.value, 0x1u);
        EXPECT_EQ(state(vu).vi[kViTpc].u[0], 2u);
        vif.stat.value = 0;
    }
}

TEST_F(InterpVuCycle, EnabledDAndTBitsStopAtTheEndOfTheirPair) {
    struct Row {
        const char* name;
        unsigned vu;
        uint32_t bit;
        uint32_t fbrst;
        uint32_t stopBits;  // VPU_STAT afterwards
        uint32_t interrupts;
        uint32_t pairsRun;
    };
    // The disabled rows turn on enables that must not count: 0x004 | 0x800 is VU0's D enable with
    // VU1's T enable, so VU1's D bit is ignored and the program goes on to the E bit in pair 1 and
    // its delay slot, three pairs in all. In the last row the D stop wins over E: not even the
    // delay slot runs.
    const Row rows[] = {
        {"VU1 D enabled", 1, kDBit, 0x400, 0x200, 1u << 7, 1},
        {"VU1 T enabled", 1, kTBit, 0x800, 0x400, 1u << 7, 1},
        {"VU1 D disabled", 1, kDBit, 0x004 | 0x800, 0, 0, 3},
        {"VU0 D enabled", 0, kDBit, 0x004, 0x002, 1u << 6, 1},
        {"VU0 T enabled", 0, kTBit, 0x008, 0x004, 1u << 6, 1},
        {"VU0 T disabled", 0, kTBit, 0x404, 0, 0, 3},
        {"VU1 D with E on the same pair", 1, kDBit | kEBit, 0x400, 0x200, 1u << 7, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        resetMachine();
        mqvuThreadLocals().eeInterruptStatus = 0;
        if (row.vu == 1)
            mqvuSetVuControl(row.fbrst);  // the layer copies it into FBRST at every run
        else
            mqvuVu0State().vi[kViFbrst].u[0] = row.fbrst;
        load(row.vu, {{nop() | row.bit, iaddiu(1, 0, 1)}, {nop() | kEBit, iaddiu(2, 0, 2)}, {nop(), iaddiu(3, 0, 3)}});
        start(row.vu, 1000);
        EXPECT_FALSE(busy(row.vu));
        // The mask keeps the D and T stop bits of both units, 0x002 and 0x004 for VU0 and 0x200
        // and 0x400 for VU1, so a stop recorded for the wrong unit fails too.
        EXPECT_EQ(vpuStat() & 0x0606, row.stopBits);
        EXPECT_EQ(mqvuThreadLocals().eeInterruptStatus, row.interrupts);
        EXPECT_EQ(read(row.vu, vi(1)), 1u);
        EXPECT_EQ(read(row.vu, vi(3)), row.pairsRun == 3 ? 3u : 0u);
        EXPECT_EQ(read(row.vu, kCycle), row.pairsRun);
    }
}

TEST_F(InterpVuCycle, BothHalvesReadTheirSourcesBeforeEitherWrites) {
    const auto vf2 = quadf(2, 1, 2, 3, 4), vf3 = quadf(3, 10, 20, 30, 40), vf5 = quadf(5, 7, 7, 7, 7);
    // VI1 = 2 addresses quadword 2, byte 0x20. In the LQI case a load would put 0x1234 in VF5.x
    // and raise VI1 to 3; neither may happen. For CLIP, w is 2: x = 3 exceeds it (bit 0x1) and y =
    // -3 lies below -2 (bit 0x8), giving 0x9.
    runOnBoth({
        {"lower MOVE reads the VF5 the upper ADD writes", vf2 + vf3 + vf5,
         ending({{add(kXyzw, 5, 2, 3), move(kXyzw, 6, 5)}}), quadf(6, 7, 7, 7, 7) + quadf(5, 11, 22, 33, 44)},
        {"lower SQ stores the old VF5",
         vf2 + vf3 + vf5 + std::vector<Word>{{vi(1), 2}},
         ending({{add(kX, 5, 2, 3), sq(kX, 5, 1, 0)}}),
         {{data(0x20), bits(7)}, {vf(5, 0), bits(11)}}},
        {"both write VF5: the lower LQI does nothing at all",
         vf2 + vf3 + vf5 + std::vector<Word>{{vi(1), 2}, {data(0x20), 0x1234}},
         ending({{add(kXyzw, 5, 2, 3), lqi(kX, 5, 1)}}), quadf(5, 11, 22, 33, 44) + std::vector<Word>{{vi(1), 2}}},
        {"CLIP beside FCSET: the FCSET is dropped",
         quadf(2, 3, -3, 1, 0) + quadf(3, 0, 0, 0, 2),
         ending({{clip(2, 3), fcset(0x123)}}),
         {{kClipWork, 0x9}, {vi(kViClip), 0x9}}},
        {"CLIP beside FCGET: FCGET reads the clip flag from before the pair",
         quadf(2, 3, -3, 1, 0) + quadf(3, 0, 0, 0, 2) + std::vector<Word>{{vi(kViClip), 0x5A5}},
         ending({{clip(2, 3), fcget(4)}}),
         {{vi(4), 0x5A5}, {vi(kViClip), 0x9}}},
    });
}

TEST_F(InterpVuCycle, AnIBitPairRunsItsUpperWithThePreviousI) {
    // The lower word of an I-bit pair is the float 3.0 itself, not an instruction. MULi still
    // multiplies by the earlier 2.0, giving 2, 4, 6, 8; the next pair's ADDi sees 3.0 and gives 1
    // + 3 = 4.
    runOnBoth({{"MULi", quadf(2, 1, 2, 3, 4) + std::vector<Word>{{vi(kViI), bits(2.0f)}},
                ending({{muli(kXyzw, 1, 2) | kIBit, floatBits(3.0f)}, {addi(kX, 3, 2), lowerNop()}}),
                quadf(1, 2, 4, 6, 8) + std::vector<Word>{{vi(kViI), bits(3.0f)}, {vf(3, 0), bits(4.0f)}}}});
}

TEST_F(InterpVuCycle, ABranchInADelaySlotTakesOverAfterOnePairAtTheFirstTarget) {
    std::vector<Pair> program(10);
    // Branch offsets count from the pair after the branch: 0 + 1 + 3 = 4 here, 1 + 1 + 6 = 8 for
    // the next one.
    program[0] = {nop(), b(3)};                         // to pair 4
    program[1] = {addBc(kFieldW, kX, 11, 0, 0), b(6)};  // delay slot, to pair 8
    program[2] = {nop(), iaddiu(1, 0, 1)};              // skipped
    program[4] = {nop(), iaddiu(2, 0, 2)};              // one pair at the first target
    program[5] = {nop(), iaddiu(3, 0, 3)};              // skipped
    program[8] = {nop() | kEBit, iaddiu(4, 0, 4)};      // the second target
    runOnBoth({{"B in the delay slot of B",
                {},
                program,
                {{vi(1), 0}, {vi(2), 2}, {vi(3), 0}, {vi(4), 4}, {vf(11, 0), bits(1.0f)}, {kCycle, 6}}}});
}

TEST_F(InterpVuCycle, ABudgetOfZeroExecutesNothing) {
    for (unsigned vu = 0; vu < 2; ++vu) {
        SCOPED_TRACE(vu);
        resetMachine();
        load(vu, ending({{nop(), iaddiu(1, 0, 1)}}), 5);
        start(vu, 0, 5);
        EXPECT_TRUE(busy(vu));
        EXPECT_EQ(state(vu).vi[kViTpc].u[0], 5u);
        EXPECT_EQ(read(vu, kCycle), 0u);
        EXPECT_EQ(read(vu, vi(1)), 0u);
        resume(vu, 100);
        EXPECT_FALSE(busy(vu));
        EXPECT_EQ(read(vu, vi(1)), 1u);
    }
}

TEST_F(InterpVuCycle, Vu0PausesAfterAnMBitPairAndVu1IgnoresIt) {
    const std::vector<Pair> program = ending({{nop() | kMBit, iaddiu(1, 0, 1)}, {nop(), iaddiu(2, 0, 2)}});
    load(0, program);
    start(0, 1000);
    EXPECT_TRUE(busy(0));
    EXPECT_EQ(read(0, vi(1)), 1u);
    EXPECT_EQ(read(0, vi(2)), 0u);
    // TPC already names the pair after the M bit, so the resume neither repeats the first pair nor
    // skips the second.
    EXPECT_EQ(mqvuVu0State().vi[kViTpc].u[0], 1u);
    resume(0, 1000);
    EXPECT_FALSE(busy(0));
    EXPECT_EQ(read(0, vi(2)), 2u);

    load(1, program);
    start(1, 1000);
    EXPECT_FALSE(busy(1));
    EXPECT_EQ(read(1, vi(2)), 2u);
}

TEST_F(InterpVuCycle, ABranchInTheEBitDelaySlotMovesTpcToItsTarget) {
    for (unsigned vu = 0; vu < 2; ++vu) {
        SCOPED_TRACE(vu);
        resetMachine();
        load(vu, {{nop() | kEBit, lowerNop()}, {nop(), b(10)}});
        start(vu, 1000);
        EXPECT_FALSE(busy(vu));
        // The branch sits in pair 1, so its target is 1 + 1 + 10 = 12. The unit halts there
        // without running it, and no branch stays pending for a later run.
        EXPECT_EQ(state(vu).vi[kViTpc].u[0], 12u);
        EXPECT_EQ(state(vu).branch, 0u);
    }
}

TEST_F(InterpVuCycle, StepOneRunsThePairAtTpcAlignedDown) {
    resetMachine();
    load(0, {{nop(), iaddiu(1, 0, 7)}}, 0x1FF);  // VU0's last pair, byte 0xFF8
    // StepOne takes TPC as a byte address: 0xFFF rounds down to 0xFF8, pair 0x1FF, and the step
    // leaves 0x1000 without wrapping to 0.
    mqvuVu0State().vi[kViTpc].u[0] = 0xFFF;
    mqvuUnitSettings().currentVu0Unit->StepOne();
    EXPECT_EQ(read(0, vi(1)), 7u);
    EXPECT_EQ(read(0, kCycle), 1u);
    EXPECT_EQ(mqvuVu0State().vi[kViTpc].u[0], 0x1000u);
}

TEST(InterpVuCycleRate, ScalesAVu0RunsCyclesByTheRate) {
    struct Row {
        uint64_t cycles;
        int8_t rate;
        uint8_t vuSync;
        uint64_t scaled;
    };
    // Negative rates lengthen the run and rates 1 to 3 shorten it; 4 changes nothing. Two cycles
    // at rate 3 would truncate to 0 but must give 1. With vuSync set, a shortening rate is ignored
    // (100 stays 100) while a lengthening one still applies.
    const Row rows[] = {
        {100, 0, 0, 100}, {100, -3, 0, 200}, {100, -2, 0, 166}, {100, -1, 0, 133}, {100, 1, 0, 76},
        {100, 2, 0, 55},  {100, 3, 0, 33},   {100, 4, 0, 100},  {2, 3, 0, 1},      {100, 2, 1, 100},
        {100, -3, 1, 200},
    };
    for (const Row& row : rows)
        EXPECT_EQ(interpVuScaleRunCycles(row.cycles, row.rate, row.vuSync), row.scaled)
            << row.cycles << " cycles, rate " << int{row.rate} << ", sync " << int{row.vuSync};
}

}  // namespace
}  // namespace interp_vu_test
