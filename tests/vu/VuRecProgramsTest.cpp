// Whole VU1 programs run on the interpreter and on the recompiler from one initial state, under every
// combination of the XGKICK timing, I-bit and flag switches, at clamp levels 0 and 1, in one run and in slices
// of a few cycles: both must leave the same VU state, data memory and GS packets.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <random>

#include "tests/support/VuTransformProgram.h"
#include "tests/vu/VuRandomPrograms.h"
#include "tests/vu/VuRecDiffSupport.h"

using namespace vurec_diff;
using namespace vuasm;

namespace {

constexpr uint32_t kYz = kY | kZ, kYw = kY | kW, kZw = kZ | kW;

float bitsFloat(uint32_t u) {
    return std::bit_cast<float>(u);
}

std::vector<Pair> transformProgram() {
    return {vu_transform::kProgram.begin(), vu_transform::kProgram.end()};
}

using VuRecPrograms = VuRecDiffTest;

// The branch offset from the pair at `from` to the pair at `to`.
constexpr int32_t to(int from, int target) {
    return target - (from + 1);
}

TEST_F(VuRecPrograms, VertexTransformLoop) {
    compareEverywhere(
        "transform", [](VuUnitState& s) { vu_transform::writeInput(s.dataMem, 12); }, transformProgram());
}

// Three outer passes of four inner passes; the inner body adds into VF10 and VI5, the outer one calls a
// subroutine through BAL/JR that sums VI5 into VI7 and counts calls in its delay slot.
TEST_F(VuRecPrograms, NestedLoopsAndASubroutine) {
    const std::vector<Pair> program = {
        {nop(), iaddiu(1, 0, 3)},
        {nop(), iaddiu(5, 0, 0)},
        {nop(), iaddiu(2, 0, 4)},                            // 2: outer
        {addBc(kFieldX, kXyzw, 10, 10, 11), iadd(5, 5, 2)},  // 3: inner
        {nop(), isubiu(2, 2, 1)},
        {mulBc(kFieldY, kXyz, 12, 10, 11), ibgtz(2, to(5, 3))},
        {nop(), iaddi(6, 6, 1)},  // delay slot
        {nop(), bal(15, to(7, 14))},
        {nop(), lowerNop()},
        {nop(), isubiu(1, 1, 1)},
        {nop(), ibne(1, 0, to(10, 2))},
        {nop(), lowerNop()},
        {nop(), ibeq(0, 0, to(12, 17))},
        {nop(), lowerNop()},
        {add(kXyzw, 13, 13, 10), iadd(7, 7, 5)},  // 14: subroutine
        {nop(), jr(15)},
        {nop(), iaddi(8, 8, 1)},
        {nop() | kEBit, lowerNop()},  // 17
        {},
    };
    compareEverywhere(
        "loops", [](VuUnitState& s) { setVf(s, 11, 0.25f, 1.5f, -2.0f, 3.0f); }, program);
}

// DIV, SQRT and RSQRT read through WAITQ and without it, then an EFU chain read through WAITP and MFP.
TEST_F(VuRecPrograms, DivisionAndElementaryFunctions) {
    const std::vector<Pair> program = ending({
        {nop(), div(1, kFieldX, 2, kFieldY)},
        {nop(), waitq()},
        {mulq(kXyzw, 3, 1), sqrt(2, kFieldZ)},
        {nop(), waitq()},
        {addq(kXyzw, 4, 1), rsqrt(1, kFieldW, 2, kFieldX)},
        {nop(), lowerNop()},
        {mulq(kXyzw, 5, 1), lowerNop()},  // Q still the square root
        {nop(), waitq()},
        {mulq(kXyzw, 6, 1), eleng(1)},
        {nop(), waitp()},
        {nop(), mfp(kXyzw, 7)},
        {nop(), esadd(2)},
        {nop(), ercpr(1, kFieldX)},  // waits for ESADD
        {nop(), mfp(kX, 8)},
        {nop(), waitp()},
        {nop(), mfp(kY, 8)},
        {nop(), esin(9, kFieldX)},
        {nop(), eatan(9, kFieldY)},
        {nop(), eexp(9, kFieldZ)},
        {nop(), ersqrt(2, kFieldW)},
        {nop(), erleng(2)},
        {nop(), eatanxy(9)},
        {nop(), waitp()},
        {nop(), mfp(kZw, 8)},
    });
    compareEverywhere(
        "fdiv and efu",
        [](VuUnitState& s) {
            setVf(s, 1, 3.0f, 5.0f, 7.0f, 2.0f);
            setVf(s, 2, 0.5f, 4.0f, 9.0f, 16.0f);
            setVf(s, 9, 0.3f, 0.7f, 0.5f, 1.0f);
        },
        program);
}

// CLIP results read by FCAND, FCOR, FCEQ and FCGET, one of them before the last CLIP's flag is visible;
// FCSET then replaces the flag.
TEST_F(VuRecPrograms, ClipThenClipFlagTests) {
    const std::vector<Pair> program = ending({
        {clip(1, 2), lowerNop()},
        {clip(3, 2), lowerNop()},
        {clip(4, 5), fcand(0x3F)},
        {nop(), iadd(5, 1, 0)},
        {nop(), lowerNop()},
        {nop(), lowerNop()},
        {nop(), fcand(0x3F)},
        {nop(), iadd(6, 1, 0)},
        {nop(), fcor(0xFFFFC0)},
        {nop(), iadd(7, 1, 0)},
        {nop(), fceq(0x000000)},
        {nop(), fcget(8)},
        {nop(), fcset(0x123456)},
        {nop(), fcget(9)},
        {clip(4, 2), fcor(0)},
    });
    compareEverywhere(
        "clip",
        [](VuUnitState& s) {
            setVf(s, 1, 2.0f, -2.0f, 0.5f, 0.0f);
            setVf(s, 2, 0.0f, 0.0f, 0.0f, -1.0f);
            setVf(s, 3, -0.25f, 3.0f, -7.0f, 0.0f);
            setVf(s, 4, 10.0f, 10.0f, -10.0f, 0.0f);
            setVf(s, 5, 0.0f, 0.0f, 0.0f, 4.0f);
        },
        program);
}

// FMAC results with zero and negative lanes, read by the status and MAC flag tests at once and after their
// latency.
TEST_F(VuRecPrograms, FmacChainsReadByFlagTests) {
    const std::vector<Pair> program = ending({
        {sub(kXyzw, 3, 1, 2), iaddiu(3, 0, 0xFFFF)},
        {mul(kXyzw, 4, 3, 3), lowerNop()},
        {add(kXyz, 5, 4, 1), fsand(1, 0xFFF)},
        {sub(kXy, 6, 2, 1), fmand(2, 3)},
        {nop(), fseq(4, 0x0C0)},
        {nop(), lowerNop()},
        {nop(), lowerNop()},
        {nop(), lowerNop()},
        {nop(), fsand(5, 0xFFF)},
        {nop(), fmand(6, 3)},
        {nop(), fsor(7, 0)},
        {nop(), fmor(8, 0)},
        {nop(), fmeq(9, 3)},
        {msubBc(kFieldW, kXyzw, 7, 1, 1), fsand(10, 0x0F)},
        {mula(kXyzw, 1, 1), lowerNop()},
        {nop(), lowerNop()},
        {nop(), lowerNop()},
        {nop(), lowerNop()},
        {nop(), fsand(11, 0xFFF)},
        {nop(), fmand(12, 3)},
        {nop(), fsset(0x000)},
        {nop(), fsand(13, 0xFFF)},
    });
    compareEverywhere(
        "flags",
        [](VuUnitState& s) {
            setVf(s, 1, 1.0f, -2.0f, 3.0f, 0.5f);
            setVf(s, 2, 1.0f, 4.0f, -3.0f, 0.5f);
        },
        program);
}

// Register shuffles between VF and VI; walks through data memory with post-increment and pre-decrement;
// integer tables read and written by field.
TEST_F(VuRecPrograms, MovesAndMemoryWalks) {
    const std::vector<Pair> program = ending({
        {nop(), mr32(kXyzw, 2, 1)},   {nop(), move(kXz, 3, 1)},      {nop(), mfir(kXyzw, 4, 1)},
        {nop(), mtir(2, 1, kFieldY)}, {nop(), lqi(kXyzw, 5, 3)},     {nop(), lqi(kXyzw, 6, 3)},
        {nop(), sqi(kXyzw, 5, 4)},    {nop(), sqi(kYw, 6, 4)},       {nop(), sqd(kXyzw, 6, 4)},
        {nop(), lqd(kXy, 7, 3)},      {nop(), ilw(kX, 5, 6, 2)},     {nop(), isw(kYw, 5, 6, 3)},
        {nop(), ilwr(kZ, 7, 6)},      {nop(), iswr(kX, 7, 4)},       {nop(), sq(kXyzw, 2, 6, 5)},
        {nop(), lq(kYz, 8, 6, 5)},    {nop(), mr32(kYw, 9, 8)},      {nop(), iadd(10, 5, 7)},
        {nop(), mfir(kX, 10, 10)},    {nop(), ilw(kW, 11, 0, 0x3F)}, {nop(), isw(kXyzw, 11, 0, 0x3E)},
    });
    compareEverywhere(
        "moves and memory",
        [](VuUnitState& s) {
            setVf(s, 1, 1.5f, bitsFloat(0x00012345), -3.0f, 4.0f);
            s.vi[1].u[0] = 0xFFFF;
            s.vi[3].u[0] = 0x20;
            s.vi[4].u[0] = 0x40;
            s.vi[6].u[0] = 0x30;
            setDataFloats(s, 0x20, 1, 2, 3, 4);
            setDataFloats(s, 0x21, 5, 6, 7, 8);
            setDataWords(s, 0x32, 0x1234, 0x5678, 0x9ABC, 0xDEF0);
            setDataWords(s, 0x30, 0x1111, 0x2222, 0x3333, 0x4444);
            setDataWords(s, 0x3F, 1, 2, 3, 0x7777);
        },
        program);
}

TEST_F(VuRecPrograms, RandomNumberRegister) {
    const std::vector<Pair> program = ending({
        {nop(), rinit(1, kFieldX)},
        {nop(), rnext(kXyzw, 2)},
        {nop(), rget(kXz, 3)},
        {nop(), rxor(1, kFieldY)},
        {nop(), rnext(kY, 4)},
        {nop(), rget(kXyzw, 5)},
        {nop(), rnext(kXyzw, 6)},
        {nop(), rinit(1, kFieldW)},
        {nop(), rget(kW, 7)},
    });
    compareEverywhere(
        "random numbers", [](VuUnitState& s) { setVf(s, 1, 1.25f, 0.75f, 0, 3.5f); }, program);
}

// Two kicks, the second of a packet that starts at the last quadword of data memory and wraps to its start;
// FMAC work and a store outside both packets go on meanwhile.
TEST_F(VuRecPrograms, TwoKicksOneWrapping) {
    const std::vector<Pair> program = ending({
        {nop(), iaddiu(1, 0, 0x3FF)},
        {add(kXyzw, 3, 1, 1), xgkick(0)},
        {mul(kXyzw, 4, 3, 1), lowerNop()},
        {nop(), sq(kXyzw, 4, 0, 0x200)},
        {nop(), xgkick(1)},
        {add(kXyzw, 5, 4, 4), lowerNop()},
        {nop(), sq(kXyzw, 5, 0, 0x201)},
        {nop(), lowerNop()},
    });
    compareEverywhere(
        "kicks",
        [](VuUnitState& s) {
            setVf(s, 1, 1, 2, 3, 4);
            // PACKED tags with one A+D register: 3 loops at 0 (EOP), 2 loops at 0x3FF (EOP).
            const uint64_t first[2] = {3 | (uint64_t{1} << 15) | (uint64_t{1} << 60), 0xE};
            std::memcpy(s.dataMem, first, 16);
            for (uint32_t q = 1; q <= 3; ++q) setDataWords(s, q, q, q * 2, q * 3, q * 4);
            const uint64_t second[2] = {2 | (uint64_t{1} << 15) | (uint64_t{1} << 60), 0xE};
            std::memcpy(s.dataMem + 0x3FF * 16, second, 16);
        },
        program);
}

TEST_F(VuRecPrograms, SeededRandomStraightLinePrograms) {
    std::mt19937 rng(0x5EED);
    for (int k = 0; k < 8; ++k) {
        const std::vector<Pair> program = vurec_random::straightLineProgram(rng, 40);
        compareEverywhere(
            "random program " + std::to_string(k),
            [k](VuUnitState& s) {
                std::mt19937 values(k + 1);
                std::uniform_real_distribution<float> in(-2.0f, 2.0f);
                for (int r = 1; r < 16; ++r) setVf(s, r, in(values), in(values), in(values), in(values));
                for (int r = 1; r < 15; ++r) s.vi[r].u[0] = values() & 0xFFFF;
                s.vi[kViI].u[0] = floatBits(0.75f);
            },
            program);
        if (HasFailure()) return;
    }
}

}  // namespace
