// The alpha range of a draw, the alpha test it decides, and the draw predicates.

#include <gtest/gtest.h>

#include <memory>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/GSDrawFixture.h"

namespace {

using gs_test::AnalysisRenderer;
using gs_test::draw;
using gs_test::drawContext;
using gs_test::sequence;
using gs_test::Vertex;
namespace prim = gs_test::prim;

// Test methods written as bare numbers in the tables below are 1 always, 3 less or equal, 5
// greater or equal and 6 greater.
constexpr uint32_t kPsmC32 = 0x00, kPsmC24 = 0x01, kPsmC16 = 0x02;
constexpr uint32_t kAtstNever = 0, kAtstLess = 2, kAtstEqual = 4, kAtstNotEqual = 7;
constexpr uint32_t kAfailKeep = 0, kAfailFrameOnly = 1, kAfailColorOnly = 3;
constexpr uint32_t kTfxModulate = 0, kTfxDecal = 1;

// A Gouraud triangle whose vertex alphas run from lo to hi.
std::vector<GSVertexGuest> alphaTriangle(uint8_t lo, uint8_t hi) {
    // The first and last vertex have lo and the middle one hi, so with Gouraud shading the draw
    // spans the whole range.
    return {Vertex(0, 0).rgba(9, 9, 9, lo), Vertex(160, 0).rgba(9, 9, 9, hi), Vertex(0, 160).rgba(9, 9, 9, lo)};
}

// Each test gets a new renderer drawing untextured Gouraud triangles. Registers keep their values
// between draws, so the steps of a test build on the ones before.
class GSAlphaRangeTest : public testing::Test {
protected:
    void SetUp() override {
        gs = std::make_unique<AnalysisRenderer>();
        gs->drawEnv.PRIM.raw = prim::kTriangle | prim::kIip;
    }
    // The alpha range of the triangle with vertex alphas lo..hi and the texture alpha (tmin, tmax).
    GSAlphaRange rangeOf(uint8_t lo, uint8_t hi, int tmin = 0, int tmax = 500) {
        // The default tmax of 500 is above what an 8-bit alpha can reach. Tests that leave it in
        // place expect the range to come from the vertices or from TEXA.
        GSAlphaRange r{};
        // The range belongs to the current draw, so it is computed and copied out inside the
        // callback, and ComputeAlphaRange has to run before AlphaRange.
        draw(*gs, alphaTriangle(lo, hi), sequence(3), [&] {
            gs->ComputeAlphaRange(tmin, tmax);
            r = gs->AlphaRange();
        });
        return r;
    }
    std::unique_ptr<AnalysisRenderer> gs;
};

TEST_F(GSAlphaRangeTest, VertexAndTextureAlphaCombine) {
    GSAlphaRange r = rangeOf(0x20, 0x80);
    EXPECT_EQ(r.min, 32);
    EXPECT_EQ(r.max, 128);

    // Modulation multiplies both alphas and shifts right by 7, so 128 acts as 1.0: the low end is
    // 0 x 32 >> 7 = 0 and the high end 255 x 128 >> 7 = 255.
    gs->drawEnv.PRIM.raw |= prim::kTme;
    drawContext(*gs).TEX0.raw = gs_test::tex0(kPsmC32, 6, 6, 1, kTfxModulate);
    r = rangeOf(0x20, 0x80, 0, 255);
    EXPECT_EQ(r.min, 0);
    EXPECT_EQ(r.max, 255);
    r = rangeOf(0xFF, 0xFF, 255, 255);  // 255 x 255 >> 7 would be 508
    EXPECT_EQ(r.min, 255);
    EXPECT_EQ(r.max, 255);

    // Without TCC the texture gives no alpha.
    drawContext(*gs).TEX0.raw = gs_test::tex0(kPsmC32, 6, 6, 0, kTfxModulate);
    r = rangeOf(0x20, 0x80, 0, 255);
    EXPECT_EQ(r.min, 32);
    EXPECT_EQ(r.max, 128);
}

TEST_F(GSAlphaRangeTest, TwentyFourBitTexturesTakeTheirAlphaFromTexa) {
    gs->drawEnv.PRIM.raw |= prim::kTme;
    // Decal with TCC set replaces the vertex alpha, so the 0x10 of the vertices must not show up
    // in the results.
    drawContext(*gs).TEX0.raw = gs_test::tex0(kPsmC24, 6, 6, 1, kTfxDecal);
    gs->drawEnv.TEXA.raw = gs_test::texa(0x40, 0, 0x90);
    GSAlphaRange r = rangeOf(0x10, 0x10);
    EXPECT_EQ(r.min, 64);
    EXPECT_EQ(r.max, 64);
    // With AEM set, black texels get alpha 0 in place of TA0, which lowers the minimum to 0. TA1
    // has no effect on 24-bit texels.
    gs->drawEnv.TEXA.raw = gs_test::texa(0x40, 1, 0x90);
    r = rangeOf(0x10, 0x10);
    EXPECT_EQ(r.min, 0);
    EXPECT_EQ(r.max, 64);

    // 16-bit: TA0 and TA1 both.
    drawContext(*gs).TEX0.raw = gs_test::tex0(kPsmC16, 6, 6, 1, kTfxDecal);
    // TA0 is the larger value here, so the range must be ordered by value and not by register
    // field.
    gs->drawEnv.TEXA.raw = gs_test::texa(0x90, 0, 0x40);
    r = rangeOf(0x10, 0x10);
    EXPECT_EQ(r.min, 0x40);
    EXPECT_EQ(r.max, 0x90);
}

TEST_F(GSAlphaRangeTest, CoverageAntialiasingReplacesOrWidensTheRange) {
    gs->drawEnv.PRIM.raw |= prim::kAa1;
    GSAlphaRange r = rangeOf(0x20, 0x30);  // coverage not supported, no blending: a constant 1.0
    EXPECT_EQ(r.min, 128);
    EXPECT_EQ(r.max, 128);

    // With coverage supported, edge pixels can take any alpha from 0 to 128. The alpha test still
    // sees 128, which is why the test range is kept separately.
    gs->coverageAlpha = true;
    r = rangeOf(0x20, 0x30);
    EXPECT_EQ(r.min, 0);
    EXPECT_EQ(r.max, 128);
    EXPECT_EQ(r.testMin, 128);
    EXPECT_EQ(r.testMax, 128);

    // With blending on, the vertex alpha counts again, and its upper end 0x90 survives.
    gs->drawEnv.PRIM.raw |= prim::kAbe;
    r = rangeOf(0x70, 0x90);  // contains 128: coverage can bring it down to 0
    EXPECT_EQ(r.min, 0);
    EXPECT_EQ(r.max, 0x90);
    EXPECT_EQ(r.testMin, 0x70);
}

// The range shrinks to the alphas that can pass the test, starting from 0x20 to 0x80.
TEST_F(GSAlphaRangeTest, NarrowingFollowsTheTest) {
    struct Row {
        int atst, aref, lo, hi;
    };
    // Less than 0x50 leaves at most 0x4F, and greater than 0x50 at least 0x51. Greater than 0x90
    // passes nothing; the minimum then stops at 0x80, so the range never inverts. Methods 7 and 0
    // leave it unchanged.
    const Row rows[] = {{2, 0x50, 0x20, 0x4F}, {3, 0x50, 0x20, 0x50}, {4, 0x50, 0x50, 0x50}, {5, 0x50, 0x50, 0x80},
                        {6, 0x50, 0x51, 0x80}, {6, 0x90, 0x80, 0x80}, {7, 0x50, 0x20, 0x80}, {0, 0x50, 0x20, 0x80}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.atst);
        // Narrowing overwrites vertexTrace, so each row draws again to start from the full range.
        draw(*gs, alphaTriangle(0x20, 0x80), sequence(3), [&] {
            gs->NarrowAlphaRangeForTest(row.atst, row.aref);
            EXPECT_EQ(gs->vertexTrace.alphaMin, row.lo);
            EXPECT_EQ(gs->vertexTrace.alphaMax, row.hi);
            EXPECT_EQ(gs->vertexTrace.alphaTestMin, 0x20);  // the test range is left alone
        });
    }
}

// Outcome 1 means that all alphas in the range pass, 2 that all fail, and 0 that it depends on the
// pixel. Less than 0x80 over 0 to 0x80 gives 0 because the top value alone fails.
TEST(GSAlphaTestOutcome, DecidesOverARange) {
    struct Row {
        uint32_t atst;
        int aref, lo, hi, outcome;
    };
    const Row rows[] = {
        {kAtstNever, 0, 0, 255, 2},        {1, 0, 0, 255, 1},
        {kAtstLess, 0x80, 0, 0x7F, 1},     {kAtstLess, 0x80, 0x80, 0xFF, 2},
        {kAtstLess, 0x80, 0, 0x80, 0},     {3, 0x80, 0, 0x80, 1},
        {3, 0x80, 0x81, 0xFF, 2},          {kAtstEqual, 0x80, 0x80, 0x80, 1},
        {kAtstEqual, 0x80, 0, 0x7F, 2},    {kAtstEqual, 0x80, 0, 0xFF, 0},
        {5, 0x80, 0x80, 0xFF, 1},          {5, 0x80, 0, 0x7F, 2},
        {6, 0x80, 0x81, 0xFF, 1},          {6, 0x80, 0, 0x80, 2},
        {kAtstNotEqual, 0x80, 0, 0x7F, 1}, {kAtstNotEqual, 0x80, 0x80, 0x80, 2},
        {kAtstNotEqual, 0x80, 0, 0xFF, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.atst << " " << r.lo << ".." << r.hi);
        EXPECT_EQ(GSState::AlphaTestOutcome(r.atst, r.aref, r.lo, r.hi), r.outcome);
    }
}

// A set mask bit blocks writing. When the outcome is certain the result is true and the test can
// be dropped, because the masks already express what AFAIL leaves writable; otherwise the result
// is false and the masks stay as they were.
TEST_F(GSAlphaRangeTest, TryAlphaTestFoldsCertainOutcomesIntoTheMasks) {
    struct Row {
        const char* what;
        uint32_t atst, aref, afail, framePsm;
        uint8_t alphaLo, alphaHi;
        uint32_t frameIn, depthIn;
        bool result;
        uint32_t frameOut, depthOut;
    };
    // Colour only protects the alpha byte, 0xFF000000, and all of depth. The last row shows that
    // bits are added to the incoming mask: 0x00FF00FF becomes all ones.
    const Row rows[] = {
        {"equal always passes", kAtstEqual, 0x80, kAfailKeep, kPsmC32, 0x80, 0x80, 0, 0, true, 0, 0},
        {"equal depends", kAtstEqual, 0x80, kAfailKeep, kPsmC32, 0, 0xFF, 0, 0, false, 0, 0},
        {"never, keep", kAtstNever, 0, kAfailKeep, kPsmC32, 0, 0xFF, 0, 0, true, 0xFFFFFFFF, 0xFFFFFFFF},
        {"never, colour only", kAtstNever, 0, kAfailColorOnly, kPsmC32, 0, 0xFF, 0, 0, true, 0xFF000000, 0xFFFFFFFF},
        {"never, colour only on C_16 acts as frame only", kAtstNever, 0, kAfailColorOnly, kPsmC16, 0, 0xFF, 0, 0, true,
         0, 0xFFFFFFFF},
        {"frame only without depth writes changes nothing", kAtstNever, 0, kAfailFrameOnly, kPsmC32, 0, 0xFF, 0,
         0xFFFFFFFF, true, 0, 0xFFFFFFFF},
        {"less always fails, keep", kAtstLess, 0x10, kAfailKeep, kPsmC32, 0x20, 0x80, 0x00FF00FF, 0, true, 0xFFFFFFFF,
         0xFFFFFFFF},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        drawContext(*gs).TEST.raw = gs_test::test(r.atst, r.aref, r.afail);
        drawContext(*gs).FRAME.raw = gs_test::frame(r.framePsm, 0);
        draw(*gs, alphaTriangle(r.alphaLo, r.alphaHi), sequence(3), [&] {
            uint32_t frameMask = r.frameIn, depthMask = r.depthIn;
            EXPECT_EQ(gs->TryAlphaTest(frameMask, depthMask), r.result);
            EXPECT_EQ(frameMask, r.frameOut);
            EXPECT_EQ(depthMask, r.depthOut);
        });
    }
}

// A draw is opaque when the blend result equals the source colour, when no colour bit is written,
// or when blending is off.
TEST_F(GSAlphaRangeTest, OpaqueWhenBlendingCannotChangeTheFrame) {
    gs->drawEnv.PRIM.raw |= prim::kAbe;
    drawContext(*gs).FRAME.raw = gs_test::frame(kPsmC32, 0);
    struct Row {
        uint64_t alpha;
        bool opaque;
    };
    // The equation is (A - B) x C + D with 128 as 1.0. In the last row C is the source alpha,
    // which reaches 1.0 only at the top of its range, so the draw is not opaque.
    const Row rows[] = {
        {gs_test::alpha(0, 1, 2, 1, 128), true},   // (Cs - Cd) x 1.0 + Cd = Cs
        {gs_test::alpha(0, 1, 2, 1, 127), false},  // a mix
        {gs_test::alpha(0, 0, 0, 0, 0), true},     // (Cs - Cs) x As + Cs
        {gs_test::alpha(0, 1, 0, 1, 0), false},    // source alpha 0x20..0x80
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.alpha);
        drawContext(*gs).ALPHA.raw = r.alpha;
        draw(*gs, alphaTriangle(0x20, 0x80), sequence(3), [&] { EXPECT_EQ(gs->DrawIsOpaque(), r.opaque); });
    }
    drawContext(*gs).ALPHA.raw = gs_test::alpha(0, 1, 2, 1, 127);
    // Blending affects colour but not alpha, so the alpha byte may stay writable.
    drawContext(*gs).FRAME.raw = gs_test::frame(kPsmC32, 0x00FFFFFF);  // every colour bit masked
    draw(*gs, alphaTriangle(0x20, 0x80), sequence(3), [&] { EXPECT_TRUE(gs->DrawIsOpaque()); });
    gs->drawEnv.PRIM.raw &= ~prim::kAbe;
    draw(*gs, alphaTriangle(0x20, 0x80), sequence(3), [&] { EXPECT_TRUE(gs->DrawIsOpaque()); });
}

TEST_F(GSAlphaRangeTest, Predicates) {
    const std::vector<GSVertexGuest> mixed = {Vertex(0, 0).rgba(1, 2, 3, 4), Vertex(16, 0).rgba(5, 6, 7, 8),
                                              Vertex(0, 16).rgba(1, 2, 3, 4)};
    draw(*gs, mixed, sequence(3), [&] { EXPECT_FALSE(gs->ColorIsConstant()); });
    // A flat triangle takes the colour of its last vertex, so a single triangle has one colour
    // even though its vertices differ.
    gs->drawEnv.PRIM.raw = prim::kTriangle;  // flat shading
    draw(*gs, mixed, sequence(3), [&] { EXPECT_TRUE(gs->ColorIsConstant()); });

    gs->drawEnv.PRIM.raw = prim::kTriangle | prim::kAa1;
    // coverageAlpha keeps its initial value here, so antialiasing is in use but needs the
    // fallback.
    draw(*gs, mixed, sequence(3), [&] {
        EXPECT_TRUE(gs->UsesCoverageAntialias());
        EXPECT_TRUE(gs->NeedsCoverageFallback());
    });
    // Antialiasing applies to lines and triangles; on a sprite the AA1 bit has no effect.
    gs->drawEnv.PRIM.raw = prim::kSprite | prim::kAa1;
    draw(*gs, mixed, sequence(2), [&] { EXPECT_FALSE(gs->UsesCoverageAntialias()); });

    // Mipmapping: a LINEAR_MIPMAP filter over a minified draw.
    gs->drawEnv.PRIM.raw = prim::kSprite | prim::kTme;
    // K has four fraction bits, so 16 is a level of detail of 1.0.
    drawContext(*gs).TEX1.raw = gs_test::tex1(1, 2, 0, 5, 0, 16);  // LOD fixed at K = 1
    // The filter check depends on the registers alone, while actual mipmap sampling also needs
    // mipmapEnabled.
    for (const bool enabled : {false, true}) {
        gs->mipmapEnabled = enabled;
        draw(*gs, mixed, sequence(2), [&] {
            EXPECT_TRUE(gs->HasMipmapFilter());
            EXPECT_EQ(gs->UsesMipmapSampling(), enabled);
        });
    }
}

}  // namespace
