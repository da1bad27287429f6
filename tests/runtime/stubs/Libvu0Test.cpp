/*
 * Runs the vector and matrix stubs on operands placed in guest memory and compares what they leave
 * there or in v0. A test stores its operands at fixed addresses, sets float arguments in ctx.fpr
 * from index 12 up, invokes the stub through call with guest addresses, then reads the result
 * back. Registers and memory keep their values between calls within a test, so later steps often
 * reuse earlier operands. Small integers and simple fractions are compared exactly, while results
 * of trigonometry or normalisation mostly go through expectNear. Several tests withdraw the
 * scratchpad to make 0x7000'0000 an address that cannot be translated.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "tests/runtime/stubs/StubTestSupport.h"

namespace {

using namespace ps2_stubs;
using Vec = std::array<float, 4>;
using Mat = std::array<Vec, 4>;
using IVec = std::array<int32_t, 4>;

// The slots are 0x100 bytes apart and a matrix takes 64, so a matrix or a short vertex array in
// one slot does not reach the next.
constexpr uint32_t kA = 0x1000, kB = 0x1100, kC = 0x1200, kD = 0x1300, kOut = 0x2000;
constexpr Mat kUnit = {Vec{1, 0, 0, 0}, Vec{0, 1, 0, 0}, Vec{0, 0, 1, 0}, Vec{0, 0, 0, 1}};
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

class Libvu0 : public GuestMachine {
protected:
    // Copies the host bytes unchanged, so T must be a plain value whose layout matches the
    // guest's: 16 bytes for a vector, four such rows for a matrix.
    template <typename T>
    void store(uint32_t address, const T& value) {
        put(address, &value, sizeof value);
    }
    template <typename T>
    T load(uint32_t address) {
        // Zeroed first, so a failed read gives a defined value next to the recorded failure.
        T value{};
        EXPECT_TRUE(readGuestBlock(rdram, address, &value, sizeof value));
        return value;
    }
    Vec vec(uint32_t address) { return load<Vec>(address); }
    Mat mat(uint32_t address) { return load<Mat>(address); }
    // The tolerance is absolute, 1e-5 per element, which suits values around one; large expected
    // values have to match almost to the bit.
    void expectNear(const Mat& got, const Mat& want) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) EXPECT_NEAR(got[i][j], want[i][j], 1e-5f) << "[" << i << "][" << j << "]";
    }
    void expectNear(const Vec& got, const Vec& want) {
        for (int j = 0; j < 4; ++j) EXPECT_NEAR(got[j], want[j], 1e-5f) << "lane " << j;
    }
};

// Every element differs, so a swapped row or column shows up. All the sums of products stay small
// integers, which floats hold exactly, and EXPECT_EQ can be used on them.
const Mat kSample = {Vec{1, 2, 3, 4}, Vec{5, 6, 7, 8}, Vec{9, 10, 11, 12}, Vec{13, 14, 15, 16}};
const Mat kOther = {Vec{2, 0, 1, 0}, Vec{0, 1, 0, 3}, Vec{1, 1, 1, 1}, Vec{0, 2, 0, 1}};

TEST_F(Libvu0, LaneByLaneVectorOperations) {
    store(kA, Vec{1, 2, 3, 4});
    store(kB, Vec{10, 20, 30, 40});
    struct Row {
        RecompiledFunction fn;
        Vec want;
    };
    // B is ten times A, so the two are parallel and each lane of the outer product cancels, such
    // as 2 * 30 - 3 * 20 = 0.
    const Row rows[] = {{sceVu0AddVector, {11, 22, 33, 44}},
                        {sceVu0SubVector, {-9, -18, -27, -36}},
                        {sceVu0MulVector, {10, 40, 90, 160}},
                        {sceVu0OuterProduct, {2 * 30 - 3 * 20, 3 * 10 - 1 * 30, 1 * 20 - 2 * 10, 0}}};
    for (const auto& r : rows) {
        // Leaves non-zero values in both halves of v0, so the zeros checked below must come from
        // the call.
        setV0(9, 9);
        call(r.fn, {kOut, kA, kB});
        EXPECT_EQ(vec(kOut), r.want);
        EXPECT_EQ(v0(), 0u);
        EXPECT_EQ(v0High(), 0u);
    }
    // The destination may be a source.
    call(sceVu0AddVector, {kA, kA, kB});
    EXPECT_EQ(vec(kA), (Vec{11, 22, 33, 44}));
}

TEST_F(Libvu0, ScalarVectorOperations) {
    store(kA, Vec{2, 4, 8, 16});
    struct Row {
        RecompiledFunction fn;
        float f12;
        Vec want;
    };
    // Dividing by zero or NaN gives zeros instead of infinities or NaN. The XYZ forms carry the
    // source's w through, so 16 survives even a zero divisor.
    const Row rows[] = {{sceVu0ScaleVector, 0.5f, {1, 2, 4, 8}},  {sceVu0ScaleVectorXYZ, 0.5f, {1, 2, 4, 16}},
                        {sceVu0DivVector, 2.0f, {1, 2, 4, 8}},    {sceVu0DivVectorXYZ, 4.0f, {0.5f, 1, 2, 16}},
                        {sceVu0DivVector, 0.0f, {0, 0, 0, 0}},    {sceVu0DivVector, kNan, {0, 0, 0, 0}},
                        {sceVu0DivVectorXYZ, 0.0f, {0, 0, 0, 16}}};
    for (const auto& r : rows) {
        ctx.fpr[12] = r.f12;
        call(r.fn, {kOut, kA});
        EXPECT_EQ(vec(kOut), r.want);
    }
    // f12 is the low bound and f13 the high one. The NaN lane is not checked here, only under the
    // crossed bounds below, where it too becomes the high bound.
    store(kA, Vec{-5, 0.5f, 7, kNan});
    ctx.fpr[12] = 0.0f;
    ctx.fpr[13] = 1.0f;
    call(sceVu0ClampVector, {kOut, kA});
    const Vec clamped = vec(kOut);
    EXPECT_EQ(clamped[0], 0.0f);
    EXPECT_EQ(clamped[1], 0.5f);
    EXPECT_EQ(clamped[2], 1.0f);
    ctx.fpr[12] = 2.0f;  // low above high: every lane is the high bound
    call(sceVu0ClampVector, {kOut, kA});
    EXPECT_EQ(vec(kOut), (Vec{1, 1, 1, 1}));
}

TEST_F(Libvu0, InterpolationAndCopies) {
    store(kA, Vec{10, 20, 30, 40});
    store(kB, Vec{0, 0, 0, 0});
    // The weight belongs to the first vector: 10 * 0.25 + 0 * 0.75 = 2.5. The XYZ form takes w
    // from the first vector without weighting it, hence 40.
    ctx.fpr[12] = 0.25f;
    call(sceVu0InterVector, {kOut, kA, kB});
    EXPECT_EQ(vec(kOut), (Vec{2.5f, 5, 7.5f, 10}));
    call(sceVu0InterVectorXYZ, {kOut, kA, kB});
    EXPECT_EQ(vec(kOut), (Vec{2.5f, 5, 7.5f, 40}));

    // The -1 in w shows that the XYZ copy leaves the destination's fourth lane alone, unlike the
    // XYZ interpolation above, which writes it.
    store(kOut, Vec{-1, -1, -1, -1});
    call(sceVu0CopyVectorXYZ, {kOut, kA});
    EXPECT_EQ(vec(kOut), (Vec{10, 20, 30, -1}));
    call(sceVu0CopyVector, {kOut, kA});
    EXPECT_EQ(vec(kOut), (Vec{10, 20, 30, 40}));
    store(kC, kSample);
    call(sceVu0CopyMatrix, {kOut, kC});
    EXPECT_EQ(mat(kOut), kSample);
}

TEST_F(Libvu0, ConversionsTruncateAndSaturateToTheMostNegativeInteger) {
    // FTOI4 multiplies by 16 before truncating, so 1.5 becomes 24. FTOI0 truncates toward zero, so
    // -1.5 becomes -1. 3.0e9 is past the int32 range and, like NaN, gives INT32_MIN, although it
    // is positive.
    store(kA, Vec{1.5f, -1.5f, 3.0e9f, kNan});
    call(sceVu0FTOI4Vector, {kOut, kA});
    EXPECT_EQ(load<IVec>(kOut), (IVec{24, -24, INT32_MIN, INT32_MIN}));
    call(sceVu0FTOI0Vector, {kOut, kA});
    EXPECT_EQ(load<IVec>(kOut), (IVec{1, -1, INT32_MIN, INT32_MIN}));

    // ITOF4 divides by 16 (3 / 16 = 0.1875) and ITOF12 by 4096, so the same 4096 reads as 256 or
    // as 1.
    store(kB, IVec{4096, -16, 3, 0});
    call(sceVu0ITOF0Vector, {kOut, kB});
    EXPECT_EQ(vec(kOut), (Vec{4096, -16, 3, 0}));
    call(sceVu0ITOF4Vector, {kOut, kB});
    EXPECT_EQ(vec(kOut), (Vec{256, -1, 0.1875f, 0}));
    call(sceVu0ITOF12Vector, {kOut, kB});
    EXPECT_EQ(vec(kOut), (Vec{1, -16.0f / 4096, 3.0f / 4096, 0}));
}

TEST_F(Libvu0, InnerProductAnswersInF0AndV0) {
    // 1 * 4 - 2 * 5 + 3 * 6 = 12. The two w values of 100 would add 10000 if the fourth lane
    // counted.
    store(kA, Vec{1, 2, 3, 100});
    store(kB, Vec{4, -5, 6, 100});
    call(sceVu0InnerProduct, {kA, kB});
    EXPECT_EQ(ctx.fpr[0], 12.0f);
    EXPECT_EQ(v0(), std::bit_cast<uint32_t>(12.0f));
    store(kB, Vec{-4, -5, -6, 0});
    call(sceVu0InnerProduct, {kA, kB});
    // v0 holds the float's bits sign-extended from 32 to 64 bits. A negative result has bit 31
    // set, so the upper word is all ones; for 12.0f above it was zero.
    EXPECT_EQ(v0(), 0xFFFF'FFFF'0000'0000u | std::bit_cast<uint32_t>(-32.0f));
    // With the scratchpad gone the first operand cannot be read, and the answer is zero in both
    // registers instead of the old -32.
    unpublishScratchpad();
    call(sceVu0InnerProduct, {0x7000'0000, kB});
    EXPECT_EQ(ctx.fpr[0], 0.0f);
    EXPECT_EQ(v0(), 0u);
}

TEST_F(Libvu0, MatrixProductsApplyRowsInOrder) {
    store(kA, kSample);
    store(kB, kOther);
    call(sceVu0MulMatrix, {kOut, kA, kB});
    // Row n of A·B is A[0]·B[n].x + A[1]·B[n].y + A[2]·B[n].z + A[3]·B[n].w.
    Mat want{};
    for (int n = 0; n < 4; ++n)
        for (int j = 0; j < 4; ++j)
            want[n][j] = kSample[0][j] * kOther[n][0] + kSample[1][j] * kOther[n][1] + kSample[2][j] * kOther[n][2] +
                         kSample[3][j] * kOther[n][3];
    EXPECT_EQ(mat(kOut), want);
    // The product has to be complete before it is stored: writing row 0 over A early would spoil
    // the rows that follow, as each of them reads all of A.
    call(sceVu0MulMatrix, {kA, kA, kB});  // destination aliases a source
    EXPECT_EQ(mat(kA), want);

    store(kA, kSample);
    // The vector's lanes weight the matrix rows: x = 1 * 1 + 0 * 5 + 2 * 9 + 1 * 13 = 32.
    store(kC, Vec{1, 0, 2, 1});
    call(sceVu0ApplyMatrix, {kOut, kA, kC});
    EXPECT_EQ(vec(kOut), (Vec{1 + 18 + 13, 2 + 20 + 14, 3 + 22 + 15, 4 + 24 + 16}));

    call(sceVu0TransposeMatrix, {kOut, kA});
    const Mat t = mat(kOut);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(t[i][j], kSample[j][i]);

    // The translation is added to row 3 in x, y and z only: 13 + 100 = 113, while w stays 16 in
    // spite of the 400.
    store(kC, Vec{100, 200, 300, 400});
    call(sceVu0TransMatrix, {kOut, kA, kC});
    EXPECT_EQ(mat(kOut)[3], (Vec{113, 214, 315, 16}));
    EXPECT_EQ(mat(kOut)[0], kSample[0]);

    store(kA, Vec{1, 2, 3, 4});
    store(kB, Vec{5, 6, 7, 8});
    store(kC, Vec{9, 10, 11, 12});
    store(kD, Vec{13, 14, 15, 16});
    // The fifth argument travels in register 8 and is set by hand. The four vectors become rows 0
    // to 3 in argument order, which rebuilds kSample.
    ctx.gpr[8].u64[0] = kD;  // t0
    call(sceVu0LightColorMatrix, {kOut, kA, kB, kC});
    EXPECT_EQ(mat(kOut), kSample);
}

TEST_F(Libvu0, Rotations) {
    store(kA, kUnit);
    ctx.fpr[12] = 0.0f;
    call(sceVu0RotMatrixZ, {kOut, kA});
    EXPECT_EQ(mat(kOut), kUnit);
    // The quarter turn stays in f12 for all three axes. About Z it carries row (1, 0, 0) to (0, 1,
    // 0) and (0, 1, 0) to (-1, 0, 0).
    ctx.fpr[12] = std::numbers::pi_v<float> / 2;
    call(sceVu0RotMatrixZ, {kOut, kA});
    expectNear(mat(kOut), {Vec{0, 1, 0, 0}, Vec{-1, 0, 0, 0}, Vec{0, 0, 1, 0}, Vec{0, 0, 0, 1}});
    call(sceVu0RotMatrixX, {kOut, kA});
    expectNear(mat(kOut), {Vec{1, 0, 0, 0}, Vec{0, 0, 1, 0}, Vec{0, -1, 0, 0}, Vec{0, 0, 0, 1}});
    call(sceVu0RotMatrixY, {kOut, kA});
    expectNear(mat(kOut), {Vec{0, 0, -1, 0}, Vec{0, 1, 0, 0}, Vec{1, 0, 0, 0}, Vec{0, 0, 0, 1}});

    // RotMatrix applies Z, then Y, then X: the same as the three single rotations in that order.
    store(kB, Vec{0.3f, -0.7f, 1.1f, 99});
    call(sceVu0RotMatrix, {kOut, kA, kB});
    const Mat combined = mat(kOut);
    // The angles come from the vector's lanes: 1.1 is z, -0.7 is y and 0.3 is x, and the 99 in w
    // has no effect. Each rotation after the first works in place on kC, so the order of the calls
    // is the order of the turns.
    ctx.fpr[12] = 1.1f;
    call(sceVu0RotMatrixZ, {kC, kA});
    ctx.fpr[12] = -0.7f;
    call(sceVu0RotMatrixY, {kC, kC});
    ctx.fpr[12] = 0.3f;
    call(sceVu0RotMatrixX, {kC, kC});
    expectNear(combined, mat(kC));
}

TEST_F(Libvu0, NormalisationAndItsThreshold) {
    // Only x, y and z count for the length: sqrt(9 + 16) = 5 gives 0.6 and 0.8. The 7 in w becomes
    // 0.
    store(kA, Vec{3, 0, 4, 7});
    call(sceVu0Normalize, {kOut, kA});
    expectNear(vec(kOut), {0.6f, 0, 0.8f, 0});
    // A length of 1e-7 falls under the threshold and gives a zero vector, not (1, 0, 0).
    store(kA, Vec{1.0e-7f, 0, 0, 1});
    call(sceVu0Normalize, {kOut, kA});
    EXPECT_EQ(vec(kOut), (Vec{0, 0, 0, 0}));

    // Each light direction is normalised, negated and laid down a column. (0, 3, 4) becomes (0,
    // -0.6, -0.8) in column 2, read from rows 0 to 2.
    store(kA, Vec{2, 0, 0, 0});
    store(kB, Vec{0, 0, 5, 0});
    store(kC, Vec{0, 3, 4, 0});
    call(sceVu0NormalLightMatrix, {kOut, kA, kB, kC});
    expectNear(mat(kOut), {Vec{-1, 0, 0, 0}, Vec{0, 0, -0.6f, 0}, Vec{0, -1, -0.8f, 0}, Vec{0, 0, 0, 1}});
}

TEST_F(Libvu0, CameraAndInverseMatrices) {
    store(kA, Vec{1, 2, 3, 1});  // position
    // Length 2 on purpose: the Z axis expected below is (0, 0, 1), so the direction must be
    // normalised.
    store(kB, Vec{0, 0, 2, 0});  // direction
    store(kC, Vec{0, 1, 0, 0});  // up
    call(sceVu0CameraMatrix, {kOut, kA, kB, kC});
    // X = up × dir = (1, 0, 0), Z = (0, 0, 1), Y = Z × X = (0, 1, 0).
    expectNear(mat(kOut), {Vec{1, 0, 0, 0}, Vec{0, 1, 0, 0}, Vec{0, 0, 1, 0}, Vec{-1, -2, -3, 1}});

    const float c = std::cos(0.5f), s = std::sin(0.5f);
    // A rotation plus a translation. The inverse transposes the rotation and turns the translation
    // (4, 5, 6) back through it, so its x is -(4c + 5s).
    const Mat m = {Vec{c, s, 0, 0}, Vec{-s, c, 0, 0}, Vec{0, 0, 1, 0}, Vec{4, 5, 6, 1}};
    store(kD, m);
    call(sceVu0InversMatrix, {kOut, kD});
    const Mat inv = mat(kOut);
    expectNear(inv,
               {Vec{c, -s, 0, 0}, Vec{s, c, 0, 0}, Vec{0, 0, 1, 0}, Vec{-(c * 4 + s * 5), -(-s * 4 + c * 5), -6, 1}});
    // Moves the inverse out of kOut, which the product overwrites. The product check does not
    // depend on the formula written out above.
    store(kA, inv);
    call(sceVu0MulMatrix, {kOut, kA, kD});  // inverse · m = unit
    expectNear(mat(kOut), kUnit);
}

TEST_F(Libvu0, DropShadowMatrixBothModes) {
    // r is the dot product of (1, 2, 4) with f12 to f14. Mode 1 puts f * v + 1 - r on the
    // diagonal, so the first element is 0.5 - 4 = -3.5. Mode 0 uses f * v - r and scales by k = -1
    // / r, which brings the last element to -5 * k = 1.
    store(kA, Vec{1, 2, 4, 0});
    ctx.fpr[12] = 0.5f;
    ctx.fpr[13] = 0.25f;
    ctx.fpr[14] = 1.0f;  // r = 0.5 + 0.5 + 4 = 5
    call(sceVu0DropShadowMatrix, {kOut, kA, 1});
    expectNear(mat(kOut), {Vec{1 - 5 + 0.5f, 1, 2, 0.5f}, Vec{0.25f, 1 - 5 + 0.5f, 1, 0.25f}, Vec{1, 2, 1 - 5 + 4, 1},
                           Vec{-1, -2, -4, -5}});
    call(sceVu0DropShadowMatrix, {kOut, kA, 0});
    const float k = -1.0f / 5;
    expectNear(mat(kOut), {Vec{(0.5f - 5) * k, 1 * k, 2 * k, 0}, Vec{0.25f * k, (0.5f - 5) * k, 1 * k, 0},
                           Vec{1 * k, 2 * k, (4 - 5) * k, 0}, Vec{-k, -2 * k, -4 * k, 1}});
    // With k forced to 0 there is no division by r. The products may be negative zeros, which
    // compare equal to 0, and the corner element is still 1.
    ctx.fpr[12] = ctx.fpr[13] = ctx.fpr[14] = 0.0f;  // r = 0: k = 0
    call(sceVu0DropShadowMatrix, {kOut, kA, 0});
    EXPECT_EQ(mat(kOut)[3], (Vec{-0.0f, -0.0f, -0.0f, 1}));
}

TEST_F(Libvu0, ScreenClipFlags) {
    struct Row {
        Vec v;
        uint32_t flags;
    };
    // An x of exactly 0 or 4096 gives 0x40 and an x of -1 gives 0x80. The row whose w is negative
    // zero expects both bits, and a NaN x gives 0x40.
    const Row rows[] = {{{100, 200, 5, 1}, 0},      {{0, 200, 5, 1}, 0x40},  {{-1, 200, 5, 1}, 0x80},
                        {{4097, 200, 5, -1}, 0x80}, {{4096, 1, 5, 1}, 0x40}, {{1, 1, -9, -0.0f}, 0xC0},
                        {{kNan, 1, 1, 1}, 0x40}};
    for (const auto& r : rows) {
        store(kA, r.v);
        call(sceVu0ClipScreen, {kA});
        EXPECT_EQ(v0(), r.flags) << r.v[0] << "," << r.v[1] << "," << r.v[3];
    }
    store(kA, Vec{100, 200, 5, 1});
    store(kB, Vec{0, 200, 5, 1});
    store(kC, Vec{-1, 200, 5, 1});
    // The answer joins the flags of the three vectors: 0 | 0x40 | 0x80 = 0xC0.
    call(sceVu0ClipScreen3, {kA, kB, kC});
    EXPECT_EQ(v0(), 0xC0u);
    unpublishScratchpad();
    call(sceVu0ClipScreen3, {kA, 0x7000'0000, kB});  // the missing vector contributes nothing
    EXPECT_EQ(v0(), 0x40u);
}

// Answers 0 as soon as one vertex is inside and 1 when none is. With w = 1 the bounds are -1 to 1,
// so x = 5 is outside and 0.5 inside. Vertices lie 16 bytes apart, and their number goes in
// register 8.
TEST_F(Libvu0, ClipAllFindsAnyVertexInside) {
    store(kA, Vec{-1, -1, 0, 0});  // minimum: x, y scaled by w; w itself
    store(kB, Vec{1, 1, 0, 10});   // maximum
    store(kC, kUnit);
    const Vec outside = {5, 0, 0, 1}, inside = {0.5f, 0.5f, 0, 1};
    store(kD, outside);
    store(kD + 16, inside);
    store(kD + 32, outside);
    ctx.gpr[8].u64[0] = 0;  // count 0
    call(sceVu0ClipAll, {kA, kB, kC, kD});
    EXPECT_EQ(v0(), 1u);
    // A count of 1 looks at the first vertex only; the one inside comes second and is reached with
    // a count of 3.
    ctx.gpr[8].u64[0] = 1;
    call(sceVu0ClipAll, {kA, kB, kC, kD});
    EXPECT_EQ(v0(), 1u);
    ctx.gpr[8].u64[0] = 3;
    call(sceVu0ClipAll, {kA, kB, kC, kD});
    EXPECT_EQ(v0(), 0u);
    store(kD + 16, Vec{1, 0.5f, 0, 1});  // on the boundary is not inside
    call(sceVu0ClipAll, {kA, kB, kC, kD});
    EXPECT_EQ(v0(), 1u);
}

TEST_F(Libvu0, PerspectiveTransforms) {
    const Mat m = {Vec{2, 0, 0, 0}, Vec{0, 3, 0, 0}, Vec{0, 0, 4, 0}, Vec{0, 0, 0, 2}};
    store(kA, m);
    // x is 2 * 0.5 * 16 = 16 and y is 3 * 0.5 * 16 = 24, in sixteenths. Mode 0 scales z and w by
    // 16 too (2 becomes 32); mode 1 leaves them as whole numbers.
    store(kB, Vec{1, 1, 1, 1});  // (X, Y, Z, W) = (2, 3, 4, 2), q = 0.5
    call(sceVu0RotTransPers, {kOut, kA, kB, 0});
    EXPECT_EQ(load<IVec>(kOut), (IVec{16, 24, 32, 32}));
    call(sceVu0RotTransPers, {kOut, kA, kB, 1});
    EXPECT_EQ(load<IVec>(kOut), (IVec{16, 24, 2, 2}));
    store(kB, Vec{1, 1, 1, 0});  // W = 0
    call(sceVu0RotTransPers, {kOut, kA, kB, 0});
    EXPECT_EQ(load<IVec>(kOut), (IVec{0, 0, 0, 0}));

    store(kC, Vec{1, 1, 1, 1});
    store(kC + 16, Vec{2, 2, 2, 1});
    // Two vertices fill 32 bytes, so byte 32 must keep its 0xEE. The count is signed: -1 writes
    // nothing, where an unsigned reading would run over memory.
    std::memset(at(kOut), 0xEE, 64);
    ctx.gpr[8].u64[0] = 1;  // mode in t0
    call(sceVu0RotTransPersN, {kOut, kA, kC, 2});
    EXPECT_EQ(load<IVec>(kOut), (IVec{16, 24, 2, 2}));
    EXPECT_EQ(load<IVec>(kOut + 16), (IVec{32, 48, 4, 2}));
    EXPECT_EQ(at(kOut)[32], 0xEE);
    call(sceVu0RotTransPersN, {kOut + 32, kA, kC, static_cast<uint32_t>(-1)});
    EXPECT_EQ(at(kOut)[32], 0xEE);
}

TEST_F(Libvu0, ViewScreenMatrixTakesFarzFromTheStack) {
    const float scrz = 512, ax = 1, ay = 0.5f, cx = 2048, cy = 2048, zmin = 1, zmax = 65535, nearz = 1;
    const float values[] = {scrz, ax, ay, cx, cy, zmin, zmax, nearz};
    // Eight floats fill f12 to f19 in order; the ninth, farz, is read from the word at the stack
    // pointer, register 29.
    for (int i = 0; i < 8; ++i) ctx.fpr[12 + i] = values[i];
    const float farz = 100;
    store(ctx.gpr[29].u32[0], farz);
    call(sceVu0ViewScreenMatrix, {kOut});
    // These repeat the expected depth terms. With farz 100 and nearz 1, az is 100 * 65534 / 99 and
    // cz is (100 - 65535) / 99.
    const float az = farz * nearz * (zmax - zmin) / (farz - nearz);
    const float cz = (zmin * farz - nearz * zmax) / (farz - nearz);
    expectNear(mat(kOut), {Vec{scrz * ax, 0, 0, 0}, Vec{0, scrz * ay, 0, 0}, Vec{cx, cy, cz, 1}, Vec{0, 0, az, 0}});
    store(ctx.gpr[29].u32[0], nearz);  // farz = nearz: az and cz are 0
    call(sceVu0ViewScreenMatrix, {kOut});
    EXPECT_EQ(mat(kOut)[2], (Vec{cx, cy, 0, 1}));
    EXPECT_EQ(mat(kOut)[3], (Vec{0, 0, 0, 0}));
}

TEST_F(Libvu0, EcossinAndUnitMatrix) {
    ctx.fpr[12] = 0.0f;
    call(sceVu0ecossin, {kOut});
    EXPECT_EQ(vec(kOut), (Vec{1, 0, 0, 0}));

    // A scratchpad destination lands in the scratchpad, with or without bit 31.
    testing::internal::CaptureStderr();
    call(sceVu0UnitMatrix, {0x7000'0100});
    // The address with bit 31 set is read back below through 0x7000'0200, so both forms must name
    // the same bytes.
    call(sceVu0UnitMatrix, {0xF000'0200});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mat(0x7000'0100), kUnit);
    EXPECT_EQ(mat(0x7000'0200), kUnit);
    EXPECT_EQ(rdram[0x100], 0);

    // Without a scratchpad and without PS2Memory the write fails: eight lines per process at most.
    unpublishScratchpad();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) call(sceVu0UnitMatrix, {0x7000'0040});
    const std::string err = testing::internal::GetCapturedStderr();
    // The line limit is shared by the whole process, so at least one line must still be left when
    // this test starts. Earlier failures can lower the number seen here, which is why the count is
    // only bounded from above.
    EXPECT_THAT(err, testing::StartsWith("sceVu0UnitMatrix: failed to write matrix at 0x70000040\n"));
    EXPECT_LE(std::count(err.begin(), err.end(), '\n'), 8);
    EXPECT_EQ(v0(), 0u);
}

TEST_F(Libvu0, UntranslatableOperandsWriteNothing) {
    unpublishScratchpad();
    // The sevens must survive: one unreadable source is enough to cancel the whole write.
    store(kOut, Vec{7, 7, 7, 7});
    store(kA, Vec{1, 1, 1, 1});
    call(sceVu0AddVector, {kOut, kA, 0x7000'0000});
    EXPECT_EQ(vec(kOut), (Vec{7, 7, 7, 7}));
    EXPECT_EQ(v0(), 0u);
    call(sceVu0AddVector, {0x7000'0000, kA, kA});  // unwritable destination: nothing happens
    // Called directly because call would supply the fixture's RDRAM pointer.
    sceVu0CopyVector(nullptr, &ctx, nullptr);      // no RDRAM at all
    EXPECT_EQ(v0(), 0u);
}

}  // namespace
