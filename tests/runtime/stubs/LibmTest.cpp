/*
 * Runs the guest-facing math, random number and 64-bit division services against a guest context
 * and checks the registers and memory they leave behind. A test puts operands into the context's
 * float or integer registers, calls the service and reads the result from f0, v0 or the guest
 * address it passed. Many float results are compared as bit patterns, because an ordinary
 * comparison treats -0.0 as equal to 0.0 and a NaN as unequal to itself. The random state is
 * shared by the whole process, so it has to be seeded before a sequence can be checked.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "tests/runtime/stubs/StubTestSupport.h"

namespace {

using namespace ps2_stubs;

class Libm : public GuestMachine {
protected:
    uint32_t f0Bits() const { return std::bit_cast<uint32_t>(ctx.fpr[0]); }
    void setF(int n, float value) { ctx.fpr[n] = value; }
    void setFBits(int n, uint32_t bits) { ctx.fpr[n] = std::bit_cast<float>(bits); }
};

TEST_F(Libm, UnaryFunctionsAreSinglePrecisionOnF12) {
    struct Row {
        RecompiledFunction fn;
        float in;
        float (*reference)(float);
    };
    // The captureless lambdas convert to plain function pointers and pin the float overloads, so
    // the reference is computed in single precision and can match bit for bit.
    const Row rows[] = {
        {sqrt, 2.0f, [](float x) { return std::sqrt(x); }},      {sin, 0.5f, [](float x) { return std::sin(x); }},
        {cos, 0.5f, [](float x) { return std::cos(x); }},        {tan, 0.5f, [](float x) { return std::tan(x); }},
        {exp, 1.5f, [](float x) { return std::exp(x); }},        {log, 10.0f, [](float x) { return std::log(x); }},
        {log10, 1000.0f, [](float x) { return std::log10(x); }}, {ceil, 1.25f, [](float x) { return std::ceil(x); }},
        {floor, -1.25f, [](float x) { return std::floor(x); }},
    };
    for (const auto& r : rows) {
        setF(12, r.in);
        setV0(5);
        call(r.fn, {});
        EXPECT_EQ(f0Bits(), std::bit_cast<uint32_t>(r.reference(r.in))) << r.in;
        EXPECT_EQ(v0(), 5u);  // float services leave v0 alone
    }
}

TEST_F(Libm, SignsOfZeroAndNansPassThrough) {
    setF(12, -0.5f);
    call(ceil, {});
    EXPECT_EQ(f0Bits(), 0x8000'0000u);  // -0.0
    setFBits(12, 0x8000'0000);
    call(fabs, {});
    EXPECT_EQ(f0Bits(), 0u);
    setFBits(12, 0xFFC0'0001);  // a negative NaN keeps its payload
    call(fabs, {});
    EXPECT_EQ(f0Bits(), 0x7FC0'0001u);
    setF(12, -std::numeric_limits<float>::infinity());
    call(floor, {});
    EXPECT_EQ(f0Bits(), 0xFF80'0000u);
}

TEST_F(Libm, TwoOperandFunctionsTakeTheSecondFromF14) {
    setF(12, 1.0f);
    // f13 holds a decoy: atan2(1, 0) would be pi/2 instead of pi/4, and pow(2, 0) would be 1
    // instead of 1024.
    setF(13, 0.0f);
    setF(14, 1.0f);
    call(atan2, {});
    EXPECT_EQ(ctx.fpr[0], std::atan2(1.0f, 1.0f));
    setF(12, 2.0f);
    setF(14, 10.0f);
    call(pow, {});
    EXPECT_EQ(ctx.fpr[0], 1024.0f);
}

TEST_F(Libm, AtanTakesItsOperandFromA0WhenF12IsZeroOrNan) {
    setF(12, 0.0f);
    call(atan, {0x3F80'0000});  // 1.0
    EXPECT_EQ(f0Bits(), 0x3F49'0FDBu);
    EXPECT_EQ(v0(), 0x3F49'0FDBu);
    setFBits(12, 0x7FC0'0000);
    call(atan, {0xBF80'0000});  // -1.0: result sign-extends into v0
    EXPECT_EQ(v0(), 0xFFFF'FFFF'BF49'0FDBu);
    setF(12, 1.0f);
    // f12 is 1.0 here, so the 2.0 in a0 must be ignored and the result stays pi/4.
    call(atan, {0x4000'0000});
    EXPECT_EQ(f0Bits(), 0x3F49'0FDBu);
}

TEST_F(Libm, KernelSineAndCosineFolding) {
    setF(12, 0.25f);
    setF(13, 0.5f);
    call(__kernel_sinf, {0});
    EXPECT_EQ(ctx.fpr[0], std::sin(0.25f));
    // The flag in a0 decides whether f13 is added: 0 gives sin(0.25), 1 gives sin(0.25 + 0.5). The
    // cosine adds f13 even with a0 at 0.
    call(__kernel_sinf, {1});
    EXPECT_EQ(ctx.fpr[0], std::sin(0.75f));
    call(__kernel_cosf, {0});
    EXPECT_EQ(ctx.fpr[0], std::cos(0.75f));
}

TEST_F(Libm, RemPio2fGivesQuadrantAndRemainder) {
    struct Row {
        float x;
        int32_t n;
        uint32_t remainderBits;
    };
    // n is x divided by pi/2 and rounded to the nearest integer, so the remainder can be negative:
    // 3.0 / 1.5708 = 1.91 gives 2 and 3 - pi = -0.1416.
    const Row rows[] = {{3.0f, 2, 0xBE10'FDB0}, {100.0f, 64, 0xBF07'ED80}, {0.5f, 0, 0x3F00'0000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.x);
        // Filling both words with ones proves that the second one is really written as 0. The
        // pointer 0x80000800 must reach the same memory as 0x800.
        putWord(0x800, 0xFFFF'FFFF);
        putWord(0x804, 0xFFFF'FFFF);
        setF(12, r.x);
        call(__ieee754_rem_pio2f, {0x8000'0800});
        EXPECT_EQ(v0s(), r.n);
        EXPECT_EQ(word(0x800), r.remainderBits);
        EXPECT_EQ(word(0x804), 0u);
    }
    setF(12, 1e30f);  // quadrant out of the 32-bit range
    call(__ieee754_rem_pio2f, {0x800});
    EXPECT_EQ(v0(), 0xFFFF'FFFF'8000'0000u);
}

TEST_F(Libm, RandIsTheSixtyFourBitLcg) {
    // The seed is process-wide: set it to 1 to see the start-up sequence.
    call(srand, {1});
    EXPECT_EQ(v0(), 0u);
    // The results are the upper half of the 64-bit state. From seed 0 the first step leaves a
    // state too small to reach that half, hence the 0 at the end.
    const uint32_t expected[] = {0x5851'F42D, 0x40B1'8CCF, 0x4BB5'F646};
    for (uint32_t e : expected) {
        call(rand, {});
        EXPECT_EQ(v0(), e);
    }
    // Dirties both halves of v0 to show that srand clears the full 128-bit register.
    setV0(1, 1);
    call(srand, {0});
    EXPECT_EQ(v0(), 0u);
    EXPECT_EQ(v0High(), 0u);
    call(rand, {});
    EXPECT_EQ(v0(), 0u);
}

TEST_F(Libm, AbsSaturatesTheMostNegativeValue) {
    // 0x80000000 has no positive counterpart in 32 bits, so the result is the largest positive
    // value.
    call(abs, {0x8000'0000});
    EXPECT_EQ(v0(), 0x7FFF'FFFFu);
    call(abs, {static_cast<uint32_t>(-5)});
    EXPECT_EQ(v0(), 5u);
    call(abs, {9});
    EXPECT_EQ(v0(), 9u);
}

TEST_F(Libm, DivDi3FillsV0AndV1) {
    struct Row {
        int64_t a, b;
        uint64_t v0, v1;
    };
    // The quotient truncates toward zero: 7 / -2 = -3 and -9 / 4 = -2. INT64_MIN / -1 overflows
    // and stays INT64_MIN, and a zero divisor gives 0. v1 receives the quotient's upper 32 bits,
    // zero-extended.
    const Row rows[] = {
        {7, -2, 0xFFFF'FFFF'FFFF'FFFD, 0xFFFF'FFFF},
        {INT64_MIN, -1, 0x8000'0000'0000'0000, 0x8000'0000},
        {5, 0, 0, 0},
        {0x1234'5678'9ABC'DEF0, 0x10, 0x0123'4567'89AB'CDEF, 0x0123'4567},
        {-9, 4, static_cast<uint64_t>(-2), 0xFFFF'FFFF},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.a);
        // The operands go into the registers directly because they need the full 64 bits. The junk
        // values in v0 and v1 show that the unused upper halves are cleared.
        ctx.gpr[4].s64[0] = r.a;
        ctx.gpr[5].s64[0] = r.b;
        ctx.gpr[2].u64[1] = ctx.gpr[3].u64[1] = 0x55;
        ctx.gpr[3].u64[0] = 0x77;
        __divdi3(rdram, &ctx, nullptr);
        EXPECT_EQ(ctx.gpr[2].u64[0], r.v0);
        EXPECT_EQ(ctx.gpr[3].u64[0], r.v1);
        EXPECT_EQ(ctx.gpr[2].u64[1], 0u);
        EXPECT_EQ(ctx.gpr[3].u64[1], 0u);
    }
}

}  // namespace
