// The lower half: loads and stores, integer arithmetic, flag tests and settings, branches with integer
// forwarding, moves, R, FDIV and the EFU. Each case is an initial state, a program and the state it ends in.

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>

#include "tests/runtime/ee/VuTestSupport.h"

namespace {

using namespace vuasm;
using vu_test::endPair;
using vu_test::VuRig;

// A program with the state it needs and the checks on its result. `before` may be null when the
// starting state of a new rig will do; `after` is called without a test and must be set.
struct LowerCase {
    const char* what;
    std::vector<Pair> program;
    std::function<void(VuRig&)> before;
    std::function<void(VuRig&)> after;
};

// Runs each case on its own rig, so registers and data memory never carry over. `before` has to
// run ahead of start(), because top and itop are read from the registers to form its arguments.
void runCases(std::initializer_list<LowerCase> cases) {
    for (const LowerCase& c : cases) {
        SCOPED_TRACE(c.what);
        VuRig rig;
        vuasm::writeProgram(rig.micro.data(), c.program);
        if (c.before) c.before(rig);
        rig.start(0, 0x1'0000, rig.regs().top, rig.regs().itop);
        c.after(rig);
    }
}

TEST(Ps2VuLower, LoadsAndStoresWrapInsideDataMemory) {
    runCases({
        {"LQ with VI 0x3FF and offset 2 reads quadword 1",
         {{nop(), lq(kXyzw, 1, 2, 2)}, endPair()},
         [](VuRig& r) {
             // Addresses count quadwords and wrap at 0x400: 0x3FF + 2 = 0x401, which becomes 1.
             r.regs().vi[2] = 0x3FF;
             r.setQuad(1, Ps2VuVector{{1, 2, 3, 4}});
         },
         [](VuRig& r) { EXPECT_EQ(r.vf(1).f[3], 4.0f); }},
        {"SQ writes only its dest lanes",
         {{nop(), sq(kXz, 1, 2, -1)}, endPair()},
         [](VuRig& r) {
             r.setVf(1, 1, 2, 3, 4);
             r.regs().vi[2] = 3;
             r.setQuad(2, Ps2VuVector{{9, 9, 9, 9}});
         },
         [](VuRig& r) {
             // The address is 3 - 1 = 2, so the quadword begins at byte 0x20. Lane y was not
             // selected and keeps its old 9.
             EXPECT_EQ(r.dataWord(0x20), std::bit_cast<uint32_t>(1.0f));
             EXPECT_EQ(r.dataWord(0x24), std::bit_cast<uint32_t>(9.0f));
             EXPECT_EQ(r.dataWord(0x28), std::bit_cast<uint32_t>(3.0f));
         }},
        {"ILW reads the halfword of its first lane, sign-extended",
         {{nop(), ilw(kY | kW, 1, 0, 5)}, endPair()},
         [](VuRig& r) { r.setQuad(5, Ps2VuVector{.u = {1, 0xABCD'8001, 3, 4}}); },
         [](VuRig& r) { EXPECT_EQ(r.regs().vi[1], -32767); }},
        {"ISW stores the low 16 bits into each dest lane",
         {{nop(), isw(kX | kW, 1, 0, 6)}, endPair()},
         [](VuRig& r) { r.regs().vi[1] = -2; },
         [](VuRig& r) {
             // Quadword 6 begins at byte 0x60. The value -2 is stored as 0x0000'FFFE, with no sign
             // extension into the upper half, and lane y stays 0.
             EXPECT_EQ(r.dataWord(0x60), 0xFFFEu);
             EXPECT_EQ(r.dataWord(0x64), 0u);
             EXPECT_EQ(r.dataWord(0x6C), 0xFFFEu);
         }},
        {"LQI and SQI step their pointer after the access, LQD and SQD before",
         {{nop(), lqi(kXyzw, 1, 2)}, {nop(), sqd(kXyzw, 1, 3)}, {nop(), lqd(kXyzw, 4, 5)}, endPair()},
         [](VuRig& r) {
             r.regs().vi[2] = 7;
             r.regs().vi[3] = 9;
             r.regs().vi[5] = 3;
             r.setQuad(7, Ps2VuVector{{7, 7, 7, 7}});
             r.setQuad(2, Ps2VuVector{{2, 2, 2, 2}});
         },
         [](VuRig& r) {
             // LQI reads quadword 7 and leaves 8. SQD first steps 9 down to 8 and then stores the
             // loaded 7s at byte 0x80. LQD steps 3 down to 2 and reads the 2s from there.
             EXPECT_EQ(r.regs().vi[2], 8);
             EXPECT_EQ(r.regs().vi[3], 8);
             EXPECT_EQ(r.regs().vi[5], 2);
             EXPECT_EQ(r.dataWord(0x80), std::bit_cast<uint32_t>(7.0f));
             EXPECT_EQ(r.vf(4).f[0], 2.0f);
         }},
        {"ILWR and ISWR use VI[is] alone",
         {{nop(), ilwr(kZ, 1, 2)}, {nop(), iswr(kY, 1, 3)}, endPair()},
         [](VuRig& r) {
             r.regs().vi[2] = 4;
             r.regs().vi[3] = 5;
             r.setQuad(4, Ps2VuVector{.u = {0, 0, 0x1234, 0}});
         },
         [](VuRig& r) {
             // The value loaded by ILWR is stored again by ISWR, so both lane choices are tested:
             // lane z of quadword 4 in, lane y of quadword 5 (0x50 + 4) out.
             EXPECT_EQ(r.regs().vi[1], 0x1234);
             EXPECT_EQ(r.dataWord(0x54), 0x1234u);
         }},
    });
}

TEST(Ps2VuLower, IntegerOperationsGiveSixteenBitResults) {
    runCases({
        {"IADDIU to 0x8000 stores -32768",
         {{nop(), iaddiu(1, 2, 0x7FFF)}, endPair()},
         [](VuRig& r) { r.regs().vi[2] = 1; },
         [](VuRig& r) { EXPECT_EQ(r.regs().vi[1], -32768); }},
        {"ISUBIU, IADDI with a negative immediate, ISUB",
         {{nop(), isubiu(1, 0, 5)}, {nop(), iaddi(2, 0, -3)}, {nop(), isub(3, 2, 1)}, endPair()},
         nullptr,
         [](VuRig& r) {
             // The ISUB uses both earlier results: -3 - (-5) = 2.
             EXPECT_EQ(r.regs().vi[1], -5);
             EXPECT_EQ(r.regs().vi[2], -3);
             EXPECT_EQ(r.regs().vi[3], 2);
         }},
        {"IAND and IOR",
         {{nop(), iand(3, 1, 2)}, {nop(), ior(4, 1, 2)}, endPair()},
         [](VuRig& r) {
             r.regs().vi[1] = 0x0F0F;
             r.regs().vi[2] = 0x00FF;
         },
         [](VuRig& r) {
             EXPECT_EQ(r.regs().vi[3], 0x000F);
             EXPECT_EQ(r.regs().vi[4], 0x0FFF);
         }},
        {"MTIR, MFIR, XTOP and XITOP",
         {{nop(), mtir(1, 2, kFieldZ)}, {nop(), mfir(kXw, 3, 4)}, {nop(), xtop(5)}, {nop(), xitop(6)}, endPair()},
         [](VuRig& r) {
             r.setVfBits(2, 0, 0, 0x1234'F000, 0);
             r.regs().vi[4] = -7;
             r.regs().top = 0x7ABC;
             r.regs().itop = 0x1401;
         },
         [](VuRig& r) {
             // MTIR takes the low half of lane z, 0xF000, as a signed number: -4096. MFIR goes the
             // other way and extends -7 to 32 bits in the selected lanes only.
             EXPECT_EQ(r.regs().vi[1], -4096);
             EXPECT_EQ(r.vf(3).s[0], -7);
             EXPECT_EQ(r.vf(3).s[1], 0);
             EXPECT_EQ(r.vf(3).s[3], -7);
             // XTOP and XITOP deliver ten bits: 0x7ABC & 0x3FF = 0x2BC and 0x1401 & 0x3FF = 0x001.
             EXPECT_EQ(r.regs().vi[5], 0x2BC);
             EXPECT_EQ(r.regs().vi[6], 0x001);
         }},
    });
}

// Branch offsets count pairs from the delay slot. The IBEQ in pair 1 has offset 2, so it goes to
// pair 4 and skips the write to VI4 in pair 3. VI5 is set on both paths, because pair 4 is also
// the delay slot of the E bit in pair 3.
TEST(Ps2VuLower, BranchesSeeForwardedValuesAndTheirDelaySlot) {
    // IADD VI1 then IBEQ VI1: the branch compares the value from before the IADD.
    const std::vector<Pair> forwarded = {{nop(), iadd(1, 1, 2)},          {nop(), ibeq(3, 1, 2)}, {},
                                         {nop() | kEBit, iaddiu(4, 0, 1)}, {nop(), iaddiu(5, 0, 1)}, endPair()};
    // The extra empty pair separates the IADD from the branch. Both shift together with the
    // target, so the relative offset stays right.
    std::vector<Pair> spaced = forwarded;
    spaced.insert(spaced.begin() + 1, Pair{});
    runCases({
        {"IBEQ right after IADD compares the old VI1", forwarded,
         [](VuRig& r) { r.regs().vi[1] = r.regs().vi[2] = r.regs().vi[3] = 1; },
         [](VuRig& r) {
             // VI1 goes from 1 to 2. The branch still compares the old 1 with VI3, which is also
             // 1, and is taken; with the new value it would fall through.
             EXPECT_EQ(r.regs().vi[1], 2);
             EXPECT_EQ(r.regs().vi[4], 0);  // taken
             EXPECT_EQ(r.regs().vi[5], 1);
         }},
        {"one pair later it compares the new one", spaced,
         [](VuRig& r) { r.regs().vi[1] = r.regs().vi[2] = r.regs().vi[3] = 1; },
         [](VuRig& r) { EXPECT_EQ(r.regs().vi[4], 1); }},
        {"JR in a delay slot replaces the first target",
         {{nop(), b(8)}, {nop(), jr(1)}, {nop(), iaddiu(4, 0, 1)}, {}, {}, {nop() | kEBit, iaddiu(3, 0, 1)}, {}, {},
          {}, {nop() | kEBit, iaddiu(2, 0, 1)}, {}},
         [](VuRig& r) { r.regs().vi[1] = 5; },
         [](VuRig& r) {
             // B aims at pair 0 + 1 + 8 = 9, but the JR in its delay slot names pair 5 through
             // VI1. Pair 2 still runs as the delay slot of JR, so VI4 is set, and pair 9 with its
             // write to VI2 is never reached.
             EXPECT_EQ(r.regs().vi[2], 0);
             EXPECT_EQ(r.regs().vi[3], 1);
             EXPECT_EQ(r.regs().vi[4], 1);
         }},
        {"BAL links to the pair after its delay slot; the signed tests read 16 bits",
         {{nop(), bal(1, 2)}, {nop(), ibltz(2, 3)}, {}, endPair(), {}, endPair(iaddiu(6, 0, 1))},
         [](VuRig& r) { r.regs().vi[2] = 0x8000; },
         [](VuRig& r) {
             // BAL sits in pair 0 and its delay slot in pair 1, so the link is 2. IBLTZ sees
             // 0x8000 as -32768 and goes to pair 2 + 3 = 5, the one that sets VI6.
             EXPECT_EQ(r.regs().vi[1], 2);
             EXPECT_EQ(r.regs().vi[6], 1);  // IBLTZ in BAL's delay slot took over
         }},
    });
}

TEST(Ps2VuLower, FlagTestsReadCommittedFlagsAndSettingsOverrideTheirPair) {
    runCases({
        {"FCSET beside CLIP in one pair keeps FCSET's value",
         {{clip(1, 2), fcset(0x12'3456)}, endPair()},
         [](VuRig& r) {
             // All three coordinates lie beyond the w of 1, so CLIP has flags to record and would
             // change the register if its result won.
             r.setVf(1, 5, 5, 5, 0);
             r.setVf(2, 0, 0, 0, 1);
         },
         [](VuRig& r) { EXPECT_EQ(r.regs().clip, 0x12'3456u); }},
        {"FSSET beside a flagged upper keeps the MAC update and drops the status update",
         {{add(kX, 1, 2, 2), fsset(0xFC3)}, endPair()},
         [](VuRig& r) {
             r.setVf(2, -1, 0, 0, 0);
             r.regs().status = 0x005;
         },
         [](VuRig& r) {
             // The ADD gives -2 in lane x, which sets that lane's sign bit in MAC. FSSET replaces
             // only the sticky bits 6 to 11: 0xFC0 from its immediate joins the old low bits
             // 0x005, and the 3 in the immediate is ignored.
             EXPECT_EQ(r.regs().mac, 0x80u);
             EXPECT_EQ(r.regs().status, 0xFC5u);
         }},
        {"the clip tests",
         {{nop(), fceq(0xFF'FFC0)}, {nop(), iaddiu(4, 1, 0)}, {nop(), fcand(0x00'003F)}, {nop(), iaddiu(5, 1, 0)},
          {nop(), fcor(0x00'003F)}, {nop(), fcget(2)}, endPair()},
         [](VuRig& r) { r.regs().clip = 0xFF'FFC0; },
         [](VuRig& r) {
             // FCEQ, FCAND and FCOR all answer in VI1, so the program copies each answer away
             // before the next test. FCAND finds no common bit in 0xFF'FFC0 and 0x3F, while FCOR
             // fills the register to 24 ones. FCGET returns the low 12 bits.
             EXPECT_EQ(r.regs().vi[4], 1);
             EXPECT_EQ(r.regs().vi[5], 0);
             EXPECT_EQ(r.regs().vi[1], 1);
             EXPECT_EQ(r.regs().vi[2], 0xFC0);
         }},
        {"the status and MAC tests",
         {{nop(), fseq(1, 0x0C2)}, {nop(), fsand(2, 0x0F0)}, {nop(), fsor(3, 0x001)}, {nop(), fmeq(4, 5)},
          {nop(), fmor(6, 5)}, endPair()},
         [](VuRig& r) {
             r.regs().status = 0x0C2;
             r.regs().mac = 0x0088;
             r.regs().vi[5] = 0x0088;
         },
         [](VuRig& r) {
             // The EQ forms give 0 or 1, but FSAND, FSOR and FMOR return the combined bits: 0x0C2
             // & 0x0F0 = 0x0C0 and 0x0C2 | 0x001 = 0x0C3.
             EXPECT_EQ(r.regs().vi[1], 1);
             EXPECT_EQ(r.regs().vi[2], 0x0C0);
             EXPECT_EQ(r.regs().vi[3], 0x0C3);
             EXPECT_EQ(r.regs().vi[4], 1);
             EXPECT_EQ(r.regs().vi[6], 0x0088);
         }},
    });
}

TEST(Ps2VuLower, MovesAndTheRandomRegister) {
    runCases({
        {"RINIT of 0xFFFFFFFF, then RNEXT",
         {{nop(), rinit(1, kFieldX)}, {nop(), rnext(kX, 2)}, endPair()},
         [](VuRig& r) { r.setVfBits(1, 0xFFFF'FFFF, 0, 0, 0); },
         [](VuRig& r) {
             // R holds 23 random bits under a fixed 0x3F80'0000. RINIT makes them all ones; RNEXT
             // shifts left and feeds in bit 4 xor bit 22, which is 1 xor 1 = 0, so the lowest bit
             // clears.
             EXPECT_EQ(r.regs().r, 0x3FFF'FFFEu);
             EXPECT_EQ(r.vf(2).u[0], 0x3FFF'FFFEu);
         }},
        {"RXOR and RGET",
         {{nop(), rxor(1, kFieldY)}, {nop(), rget(kY | kZ, 2)}, endPair()},
         [](VuRig& r) {
             r.setVfBits(1, 0, 0x0000'00FF, 0, 0);
             r.regs().r = 0x3F80'000F;
         },
         [](VuRig& r) {
             // Only the low 23 bits take part in the xor: 0x0F ^ 0xFF = 0xF0, and the exponent
             // bits stay as they were.
             EXPECT_EQ(r.regs().r, 0x3F80'00F0u);
             EXPECT_EQ(r.vf(2).u[1], 0x3F80'00F0u);
             EXPECT_EQ(r.vf(2).u[0], 0u);
         }},
        {"MR32 rotates the lanes",
         {{nop(), mr32(kXyzw, 2, 1)}, endPair()},
         [](VuRig& r) { r.setVf(1, 1, 2, 3, 4); },
         [](VuRig& r) {
             // Each lane takes its right-hand neighbour and w takes x, so (1, 2, 3, 4) becomes (2,
             // 3, 4, 1).
             EXPECT_EQ(r.vf(2).f[0], 2.0f);
             EXPECT_EQ(r.vf(2).f[3], 1.0f);
         }},
    });
}

TEST(Ps2VuLower, FdivResultsAndTheirStatusBits) {
    // The operands go in lane x of VF1 (fs) and VF2 (ft). SQRT reads ft alone, so its row leaves
    // fs at 0.
    struct Case {
        const char* what;
        uint32_t lower;
        float fs, ft;
        float q;
        uint32_t status;
    };
    const Case cases[] = {
        {"1 / 0 gives +FLT_MAX with D", div(1, kFieldX, 2, kFieldX), 1.0f, 0.0f, FLT_MAX, 0x820},
        {"0 / 0 gives FLT_MAX with I", div(1, kFieldX, 2, kFieldX), 0.0f, 0.0f, FLT_MAX, 0x410},
        {"-1 / 0 gives -FLT_MAX", div(1, kFieldX, 2, kFieldX), -1.0f, 0.0f, -FLT_MAX, 0x820},
        {"6 / -4", div(1, kFieldX, 2, kFieldX), 6.0f, -4.0f, -1.5f, 0},
        {"SQRT of -4 gives 2 with I", vuasm::sqrt(2, kFieldX), 0, -4.0f, 2.0f, 0x410},
        {"RSQRT of 8 by 16", rsqrt(1, kFieldX, 2, kFieldX), 8.0f, 16.0f, 2.0f, 0},
        {"RSQRT by 0 gives FLT_MAX with fs's sign", rsqrt(1, kFieldX, 2, kFieldX), -3.0f, 0.0f, -FLT_MAX, 0x820},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VuRig rig;
        rig.load({{nop(), c.lower}, endPair()});
        rig.setVf(1, c.fs, 0, 0, 0);
        rig.setVf(2, c.ft, 0, 0, 0);
        rig.start();
        EXPECT_EQ(rig.regs().q, c.q);
        EXPECT_EQ(rig.regs().status, c.status);
    }
    // A later clean result clears I and D but keeps their sticky copies.
    VuRig rig;
    // The first DIV is 1 / 0 and sets 0x820. The second is 1 / 1, which drops the 0x20 and leaves
    // the sticky 0x800.
    rig.load({{nop(), div(1, kFieldX, 2, kFieldX)}, {nop(), div(1, kFieldX, 1, kFieldX)}, endPair()});
    rig.setVf(1, 1.0f, 0, 0, 0);
    rig.setVf(2, 0.0f, 0, 0, 0);
    rig.start();
    EXPECT_EQ(rig.regs().q, 1.0f);
    EXPECT_EQ(rig.regs().status, 0x800u);
}

TEST(Ps2VuLower, EfuResults) {
    struct Case {
        const char* what;
        uint32_t lower;
        Ps2VuVector fs;
        float p;
    };
    // The sums use x, y and z, so the 9 in w must not count: ESADD gives 1 + 4 + 9 = 14. ESUM is
    // the one that adds all four lanes. In the last row 1 / FLT_MAX is about 2.9e-39, below the
    // smallest normal float, hence 0.
    const Case cases[] = {
        {"ERCPR of 0 gives 0", ercpr(1, kFieldX), {{0, 0, 0, 0}}, 0.0f},
        {"ESQRT of -2 gives -2", esqrt(1, kFieldY), {{0, -2, 0, 0}}, -2.0f},
        {"ERSQRT of 4", ersqrt(1, kFieldZ), {{0, 0, 4, 0}}, 0.5f},
        {"ESADD", esadd(1), {{1, 2, 3, 9}}, 14.0f},
        {"ERSADD", ersadd(1), {{0, 2, 0, 9}}, 0.25f},
        {"ELENG", eleng(1), {{3, 4, 0, 0}}, 5.0f},
        {"ERLENG of a zero vector", erleng(1), {{0, 0, 0, 5}}, 0.0f},
        {"ESUM", esum(1), {{1, 2, 3, 4}}, 10.0f},
        {"EATANxy with x 0", eatanxy(1), {{0, 1, 0, 0}}, 0.0f},
        {"EATAN of 0 is its constant", eatan(1, kFieldW), {{5, 5, 5, 0}}, 0.7853982f},
        {"ESIN of 0", esin(1, kFieldX), {{0, 1, 1, 1}}, 0.0f},
        {"EEXP of 0", eexp(1, kFieldX), {{0, 1, 1, 1}}, 1.0f},
        {"ERCPR reads +infinity as FLT_MAX and its denormal result is clamped to 0", ercpr(1, kFieldX),
         {.u = {0x7F80'0000, 0, 0, 0}}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VuRig rig;
        // The EFU result reaches P some time after its instruction is issued. WAITP holds the
        // program until then, so that MFP does not copy an older P.
        rig.load({{nop(), c.lower}, {nop(), waitp()}, {nop(), mfp(kW, 2)}, endPair()});
        rig.vf(1) = c.fs;
        rig.start();
        EXPECT_EQ(rig.regs().p, c.p);
        EXPECT_EQ(rig.vf(2).f[3], c.p);  // MFP after WAITP sees it
    }
}

}  // namespace
