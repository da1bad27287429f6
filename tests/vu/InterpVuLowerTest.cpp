// Integer arithmetic, memory addressing, the R register, the flag tests and the branches.

#include "tests/vu/InterpVuTestSupport.h"

namespace interp_vu_test {
namespace {

using namespace vuasm;

// Runs short programs of lower instructions on the interpreters and compares the VU state they
// leave. Table tests go through runOnBoth to runCase, which resets the machine, writes the initial
// words, loads the program at pair 0, runs it and checks the final words, so one row does not
// depend on another. Tests that need another start address, an exact cycle budget or both units'
// registers call resetMachine, load and start themselves. They must set registers after the reset,
// which clears them.
class InterpVuLower : public InterpVuTest {};

// Integer results are compared as the slot's full 32 bits, so 5 - 6 must leave 0x0000FFFF and not
// 0xFFFFFFFF. MFIR does sign-extend: 0xFFFE becomes 0xFFFFFFFE in the lanes it writes. MTIR takes
// just the low half of its lane, 0x8765 here.
TEST_F(InterpVuLower, IntegerArithmeticWrapsAt16Bits) {
    const std::vector<Word> regs = {{vi(1), 5}, {vi(2), 6}, {vi(3), 0xFFFF}};
    runOnBoth({
        {"IADD into VI0 changes nothing", regs, ending({{nop(), iadd(0, 1, 2)}}), {{vi(0), 0}}},
        {"IADD, ISUB, IAND, IOR",
         regs,
         ending({{nop(), iadd(4, 1, 2)}, {nop(), isub(5, 1, 2)}, {nop(), iand(6, 1, 2)}, {nop(), ior(7, 1, 2)}}),
         {{vi(4), 11}, {vi(5), 0xFFFF}, {vi(6), 4}, {vi(7), 7}}},
        {"IADDI with imm5 0x1F adds -1", regs, ending({{nop(), iaddi(8, 1, -1)}}), {{vi(8), 4}}},
        {"ISUBIU 0 - 1 and IADDIU 0xFFFF + 1",
         regs,
         ending({{nop(), isubiu(9, 0, 1)}, {nop(), iaddiu(10, 3, 1)}}),
         {{vi(9), 0xFFFF}, {vi(10), 0}}},
        {"IADDIU takes a 15-bit immediate", {}, ending({{nop(), iaddiu(11, 0, 0x7ABC)}}), {{vi(11), 0x7ABC}}},
        {"a write changes only the low 16 bits of the slot",
         {{vi(12), 0xABCD'0000}},
         ending({{nop(), iaddiu(12, 0, 0x1234)}}),
         {{vi(12), 0xABCD'1234}}},
        {"MTIR and MFIR",
         quad(1, 0, 0, 0x1234'8765, 0) + std::vector<Word>{{vi(3), 0xFFFE}},
         ending({{nop(), mtir(4, 1, kFieldZ)}, {nop(), mfir(kX | kW, 2, 3)}}),
         {{vi(4), 0x8765}, {vf(2, 0), 0xFFFF'FFFE}, {vf(2, 1), 0}, {vf(2, 3), 0xFFFF'FFFE}}},
    });
}

// After `before`, IBEQ VI1, VI0 branches to a pair that sets VI7, or falls through to one that sets VI8.
std::vector<Pair> branchOnVi1(std::vector<Pair> before) {
    const size_t at = before.size();
    // Six pairs are the branch, its delay slot, and two E-bit pairs with a delay slot each. The
    // target counts from the delay slot: with one pair in `before` the branch sits at 1 and goes
    // to 1 + 1 + 3 = 5. Ending at both exits keeps the fall-through path from running on into the
    // target and setting VI7 as well.
    before.resize(at + 6);
    before[at] = {nop(), ibeq(1, 0, 3)};                // to at + 4; at + 1 is the delay slot
    before[at + 2] = {nop() | kEBit, iaddiu(8, 0, 1)};  // fall-through
    before[at + 4] = {nop() | kEBit, iaddiu(7, 0, 1)};  // target
    return before;
}

TEST_F(InterpVuLower, BranchesReadTheValueFromBeforeARecentIntegerWrite) {
    // VI1 is 0 after the reset, equal to VI0, and the pairs before the branch make it nonzero. A
    // taken branch therefore means IBEQ compared the old 0. In the last row VI1 goes 0, 3, 6 and
    // the branch is still taken, so the 3 in between was not what it compared.
    const std::vector<Word> taken = {{vi(7), 1}, {vi(8), 0}}, notTaken = {{vi(7), 0}, {vi(8), 1}};
    runOnBoth({
        {"IADD, then IBEQ in the next pair compares the old VI1",
         {{vi(2), 3}},
         branchOnVi1({{nop(), iadd(1, 2, 0)}}),
         taken + std::vector<Word>{{vi(1), 3}}},
        {"two pairs later it sees the sum", {{vi(2), 3}}, branchOnVi1({{nop(), iadd(1, 2, 0)}, {}}), notTaken},
        {"ILW does not record", {{data(0x10), 3}}, branchOnVi1({{nop(), ilw(kX, 1, 0, 1)}}), notTaken},
        {"two recorded writes in a row keep the value from before the first",
         {{vi(2), 3}},
         branchOnVi1({{nop(), iadd(1, 2, 0)}, {nop(), iadd(1, 1, 2)}}),
         taken + std::vector<Word>{{vi(1), 6}}},
    });
}

// The integer register and the immediate count qwords, and the lane picks the word inside. With
// VI2 = 3, LQ at +1 reads from 0x40 and SQ at -1 writes lane y to 0x24, leaving 0x20 alone. SQI
// stores and then increments, SQD decrements and then stores: base 2 writes 0x20, goes to 3, back
// to 2 for 0x2C, then to 1 for 0x14.
TEST_F(InterpVuLower, LoadsAndStoresMapTheirQwordIndex) {
    runOnBoth({
        {"LQ, SQ with imm11",
         quadf(5, 1, 2, 3, 4) + std::vector<Word>{{vi(2), 3}, {data(0x40), 0x11}, {data(0x4C), 0x44}},
         ending({{nop(), lq(kX | kW, 6, 2, 1)}, {nop(), sq(kY | kZ, 5, 2, -1)}}),
         {{vf(6, 0), 0x11}, {vf(6, 3), 0x44}, {vf(6, 1), 0}, {data(0x24), bits(2)}, {data(0x20), 0}}},
        {"LQD with is = 0 reads address 0; LQI with ft = 0 still increments",
         {{data(0), 0x77}, {vi(3), 9}},
         ending({{nop(), lqd(kX, 1, 0)}, {nop(), lqi(kXyzw, 0, 3)}}),
         {{vf(1, 0), 0x77}, {vi(0), 0}, {vi(3), 10}}},
        {"SQI and SQD move their base",
         quadf(5, 1, 2, 3, 4) + std::vector<Word>{{vi(4), 2}},
         ending({{nop(), sqi(kX, 5, 4)}, {nop(), sqd(kW, 5, 4)}, {nop(), sqd(kY, 5, 4)}}),
         {{data(0x20), bits(1)}, {data(0x2C), bits(4)}, {data(0x14), bits(2)}, {vi(4), 1}}},
        {"ILW with all four dest bits keeps the w word's low half; ISW with it = 0 writes zeros",
         {{data(0x30), 0x1111},
          {data(0x34), 0x2222},
          {data(0x38), 0x3333},
          {data(0x3C), 0x1234'4444},
          {data(0x50), 9},
          {data(0x5C), 9}},
         ending({{nop(), ilw(kXyzw, 5, 0, 3)}, {nop(), isw(kX | kW, 0, 0, 5)}}),
         {{vi(5), 0x4444}, {data(0x50), 0}, {data(0x5C), 0}}},
        {"ISW zero-extends, ILWR and ISWR use VI[is]",
         {{vi(2), 0x9876}, {vi(3), 6}},
         ending({{nop(), iswr(kY, 2, 3)}, {nop(), ilwr(kY, 4, 3)}}),
         {{data(0x64), 0x9876}, {vi(4), 0x9876}}},
        {"MOVE and MR32", quad(1, 1, 2, 3, 4), ending({{nop(), move(kX | kZ, 2, 1)}, {nop(), mr32(kXyzw, 1, 1)}}),
         quad(2, 1, 0, 3, 0) + quad(1, 2, 3, 4, 1)},
    });
}

TEST_F(InterpVuLower, Vu1DataAddressesWrapAtItsMemory) {
    // 0x3FF + 1 is qword 0x400, byte 0x4000, one past the end of VU1's data memory. The row runs
    // on VU1 alone because on VU0 the same address selects VU1's registers, as the next test
    // shows.
    runCase(1, {"LQ with VI 0x3FF and imm11 1 reads offset 0",
                {{vi(2), 0x3FF}, {data(0), 0x1234'5678}},
                ending({{nop(), lq(kX, 1, 2, 1)}}),
                {{vf(1, 0), 0x1234'5678}}});
}

TEST_F(InterpVuLower, Vu0ReachesVu1sRegistersThroughAddressBit14) {
    resetMachine();
    VuUnitState& vu1 = mqvuVu1State();
    VuUnitState& vu0 = mqvuVu0State();
    vu1.vi[0].u[1] = 0xABCD;  // an unused word of VU1's VI0 slot
    vu0.vf[5].u[2] = 0x5555;
    *dataWord(0, 0) = 0x77;
    // Qword index 0x400 is byte 0x4000, where bit 14 is set. From there each VF register takes one
    // qword, so 0x405 is VF05, and the VI slots follow the 32 VF registers, so 0x420 is VI0. Index
    // 0x100 is byte 0x1000, with bit 14 clear, and stays in VU0's own memory.
    vu0.vi[1].u[0] = 0x400;
    vu0.vi[2].u[0] = 0x405;
    vu0.vi[3].u[0] = 0x420;
    vu0.vi[4].u[0] = 0x100;
    load(0, ending({{nop(), lq(kXyzw, 6, 1, 0)},
                    {nop(), sq(kZ, 5, 2, 0)},
                    {nop(), lq(kY, 7, 3, 0)},
                    {nop(), lq(kX, 8, 4, 0)}}));
    start(0, 1000);
    EXPECT_EQ(vu0.vf[6].f[3], 1.0f);  // VU1's VF00
    EXPECT_EQ(vu1.vf[5].u[2], 0x5555u);
    EXPECT_EQ(vu0.vf[7].u[1], 0xABCDu);
    EXPECT_EQ(vu0.vf[8].u[0], 0x77u);  // 0x100 wraps to VU0's offset 0
}

TEST_F(InterpVuLower, TheRandomNumberRegister) {
    // R holds a float from 1.0 up to but not including 2.0: fixed sign and exponent bits over a
    // 23-bit mantissa. That is why RINIT from 0xFFFFFFFF leaves 0x3FFFFFFF.
    const auto r = [](uint32_t mantissa) { return 0x3F80'0000u | mantissa; };
    std::vector<VuCase> cases = {
        {"RINIT 0xFFFFFFFF",
         quad(1, 0, 0xFFFF'FFFF, 0, 0),
         ending({{nop(), rinit(1, kFieldY)}}),
         {{vi(kViR), 0x3FFF'FFFF}}},
        {"RXOR",
         quad(1, 0x0000'00F0, 0, 0, 0) + std::vector<Word>{{vi(kViR), r(0x0F)}},
         ending({{nop(), rxor(1, kFieldX)}}),
         {{vi(kViR), r(0xFF)}}},
        {"RNEXT with ft = 0 leaves R", {{vi(kViR), r(1)}}, ending({{nop(), rnext(kXyzw, 0)}}), {{vi(kViR), r(1)}}},
        {"RGET", {{vi(kViR), r(5)}}, ending({{nop(), rget(kY, 2)}}), {{vf(2, 1), r(5)}, {vf(2, 0), 0}}},
    };
    // The rows fit a 23-bit left shift whose new bit 0 is bit 4 xor bit 22: 0x10 gives 0x20 | 1 =
    // 0x21, and 0x400000 loses its top bit and gives 1. The last row starts from a raw 0 without
    // exponent bits, and the result must still carry them.
    const struct { uint32_t from, to; } steps[] = {{1, 2}, {0x10, 0x21}, {0x40'0000, 1}, {0, 0}};
    for (const auto& step : steps)
        cases.push_back({"RNEXT from " + std::to_string(step.from),
                         {{vi(kViR), step.from == 0 ? 0 : r(step.from)}},
                         ending({{nop(), rnext(kX, 3)}}),
                         {{vi(kViR), r(step.to)}, {vf(3, 0), r(step.to)}}});
    runOnBoth(cases);
}

// The rows preset the visible flag slots, not the working words, since the visible ones are what
// the tests read. FCOR gives 1 only if the OR fills all 24 bits: 0x7FFFFF | 0x10 still lacks bit
// 23. FCSET runs the other way, and its value must have reached the visible slot by the end of the
// program.
TEST_F(InterpVuLower, FlagTestsReadTheVisibleFlags) {
    runOnBoth({
        {"FCAND with imm24 0 gives 0",
         {{vi(kViClip), 0xFF'FFFF}, {vi(1), 7}},
         ending({{nop(), fcand(0)}}),
         {{vi(1), 0}}},
        {"FCOR against 0xFFFFFF gives 1", {{vi(kViClip), 0xFF'FFFF}}, ending({{nop(), fcor(0)}}), {{vi(1), 1}}},
        {"FCOR with a bit missing gives 0", {{vi(kViClip), 0x7F'FFFF}}, ending({{nop(), fcor(0x10)}}), {{vi(1), 0}}},
        {"FCEQ and FCGET keep 24 and 12 bits",
         {{vi(kViClip), 0xAB'CDEF}},
         ending({{nop(), fceq(0xAB'CDEF)}, {nop(), fcget(5)}}),
         {{vi(1), 1}, {vi(5), 0xDEF}}},
        {"FSEQ, FSOR, FSAND",
         {{vi(kViStatus), 0x0C3}},
         ending({{nop(), fseq(2, 0x0C3)}, {nop(), fsor(3, 0x800)}, {nop(), fsand(4, 0x0F0)}}),
         {{vi(2), 1}, {vi(3), 0x8C3}, {vi(4), 0x0C0}}},
        {"FMEQ, FMOR, FMAND",
         {{vi(kViMac), 0x00F0}, {vi(6), 0x00F0}, {vi(7), 0x0F0F}},
         ending({{nop(), fmeq(2, 6)}, {nop(), fmor(3, 7)}, {nop(), fmand(4, 7)}}),
         {{vi(2), 1}, {vi(3), 0x0FFF}, {vi(4), 0}}},
        {"FCSET writes the working clip word",
         {},
         ending({{nop(), fcset(0x12'3456)}}),
         {{kClipWork, 0x12'3456}, {vi(kViClip), 0x12'3456}}},
    });
}

TEST_F(InterpVuLower, BranchTargetsAndLinks) {
    for (unsigned vu = 0; vu < 2; ++vu) {
        SCOPED_TRACE(vu);
        // B with imm11 -1 branches to itself after its delay slot.
        resetMachine();
        load(vu, {{nop(), b(-1)}, {nop(), iaddi(1, 1, 1)}});
        // A budget of 5 stops between the third B and its slot, so VI1 has counted two slots and
        // TPC points at pair 1.
        start(vu, 5);  // B, slot, B, slot, B
        EXPECT_EQ(read(vu, vi(1)), 2u);
        EXPECT_EQ(state(vu).vi[kViTpc].u[0], 1u);
        // The loop has no E bit, so the running bits of VU0 (0x1) and VU1 (0x100) are cleared by
        // hand.
        vpuStat() &= ~0x101u;

        // BAL at 0x100 links 0x22; in the delay slot of a taken branch to 0x200 it links 0x41.
        resetMachine();
        std::vector<Pair> p(0x52);
        p[0x1F] = {nop(), b(0x20)};        // to 0x200
        // This BAL is the delay slot of the branch at 0x1F, so pair 0x40 runs as BAL's own delay
        // slot before control moves to 0x50. The link is the pair after that slot, 0x41 rather
        // than 0x22. VI1 = 1 shows that 0x40 ran.
        p[0x20] = {nop(), bal(15, 0x2F)};  // to pair 0x50
        p[0x40] = {nop(), iaddiu(1, 0, 1)};
        p[0x50] = {nop() | kEBit, iaddiu(2, 0, 2)};
        load(vu, p);
        start(vu, 1000, 0x1F);
        EXPECT_FALSE(busy(vu));
        EXPECT_EQ(read(vu, vi(15)), 0x41u);
        EXPECT_EQ(read(vu, vi(1)), 1u);
        EXPECT_EQ(read(vu, vi(2)), 2u);

        resetMachine();
        load(vu, ending({{nop(), bal(15, 0)}, {}}), 0x20);
        start(vu, 1000, 0x20);
        EXPECT_EQ(read(vu, vi(15)), 0x22u);

        // JALR with it = is jumps to the old value.
        resetMachine();
        std::vector<Pair> j(0x12);
        j[0] = {nop(), jalr(3, 3)};
        j[0x10] = {nop() | kEBit, iaddiu(2, 0, 2)};
        load(vu, j);
        // The target is a pair index. Linking first would overwrite it with 2 and the jump would
        // miss pair 0x10.
        state(vu).vi[3].u[0] = 0x10;
        start(vu, 1000);
        EXPECT_EQ(read(vu, vi(2)), 2u);
        EXPECT_EQ(read(vu, vi(3)), 2u);
    }
}

TEST_F(InterpVuLower, Vu1BranchTargetsWrapAtMicroMemory) {
    // A branch at 0x3FF8 with imm11 1 targets 0x0008; its delay slot is at 0.
    std::vector<Pair> p(3);
    p[0] = {nop(), iaddiu(1, 0, 1)};
    p[1] = {nop() | kEBit, iaddiu(2, 0, 2)};
    load(1, p);
    // Pair 0x7FF is the last in VU1's micro memory. The target is 0x7FF + 1 + 1 = 0x801, which
    // wraps to pair 1.
    load(1, {{nop(), b(1)}}, 0x7FF);
    start(1, 1000, 0x7FF);
    EXPECT_FALSE(busy(1));
    EXPECT_EQ(read(1, vi(1)), 1u);
    EXPECT_EQ(read(1, vi(2)), 2u);

    // JR to VI 0x900 (byte 0x4800) continues at 0x0800.
    resetMachine();
    std::vector<Pair> j(0x102);
    j[0] = {nop(), jr(1)};
    j[0x100] = {nop() | kEBit, iaddiu(2, 0, 3)};
    load(1, j);
    // 0x900 pairs wrap modulo 0x800 to pair 0x100, where the E-bit pair sits.
    mqvuVu1State().vi[1].u[0] = 0x900;
    start(1, 1000);
    EXPECT_FALSE(busy(1));
    EXPECT_EQ(read(1, vi(2)), 3u);
}

TEST_F(InterpVuLower, XtopAndXitopReadTheUnitsVif) {
    const std::vector<Pair> program = ending({{nop(), xtop(1)}, {nop(), xitop(2)}});
    for (unsigned vu = 0; vu < 2; ++vu) {
        SCOPED_TRACE(vu);
        resetMachine();
        mqvuSetTops(0x123, 0x2AB);
        mqvuVif0Registers().itop.value = 0x45;
        load(vu, program);
        start(vu, 1000);
        EXPECT_EQ(read(vu, vi(1)), vu == 1 ? 0x123u : 0u);  // VU0 has no XTOP
        EXPECT_EQ(read(vu, vi(2)), vu == 1 ? 0x2ABu : 0x45u);
    }
    // TearDown does not set this register itself, so it is zeroed here to keep 0x45 from reaching
    // a later test.
    mqvuVif0Registers().itop.value = 0;
}

}  // namespace
}  // namespace interp_vu_test
