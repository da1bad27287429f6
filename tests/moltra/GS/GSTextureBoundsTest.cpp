// The texels a draw can read, region repeat ranges and mip-level TEX0 values.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "moltra/GS/GSState.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/GSDrawFixture.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::AnalysisRenderer;
using gs_test::draw;
using gs_test::drawContext;
using gs_test::sequence;
using gs_test::Vertex;
namespace prim = gs_test::prim;

using Rect = std::vector<int32_t>;

// Copies the four ints into a vector so that one EXPECT_EQ compares and prints the whole
// rectangle.
Rect rectOf(const GSTextureBounds& b) {
    return Rect(b.rect, b.rect + 4);
}

// A sprite from pixel (x0, y0) to (x1, y1) mapping texels u0..u1 and v0..v1 (UV coordinates).
std::vector<GSVertexGuest> uvSprite(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint16_t u0, uint16_t v0,
                                    uint16_t u1, uint16_t v1) {
    // Positions and UV carry four fraction bits, so pixel or texel 64 is passed as 1024.
    return {Vertex(x0 * 16, y0 * 16).uv(u0 * 16, v0 * 16), Vertex(x1 * 16, y1 * 16).uv(u1 * 16, v1 * 16)};
}

// Each test draws a small batch and asks for the texel rectangle while that draw is current. Right
// and bottom edges are exclusive.
class GSTextureBoundsTest : public testing::Test {
protected:
    void SetUp() override {
        gs = std::make_unique<AnalysisRenderer>();
        gs->drawEnv.PRIM.raw = prim::kSprite | prim::kTme | prim::kFst;
        drawContext(*gs).TEX0.raw = gs_test::tex0(0, 7, 7);  // 128 x 128
        // The wide scissor cuts nothing, so only the scissor test sees trimmed coordinates.
        drawContext(*gs).SCISSOR.raw = gs_test::scissor(0, 2047, 0, 2047);
    }
    // Asks for the bounds inside the draw callback, where currentContext and the vertex trace
    // belong to this batch. gapCoverage is assigned there too, just before the call; 2 permits
    // scissor trimming and 1 prevents it.
    GSTextureBounds boundsOf(const std::vector<GSVertexGuest>& v, uint64_t clamp, bool linear, bool clampToSize = false,
                             int gapCoverage = 2) {
        GSTextureBounds b{};
        draw(*gs, v, sequence(v.size()), [&] {
            gs->gapCoverage = gapCoverage;
            const GSContextRegisters& ctx = *gs->currentContext;
            b = gs->TextureSampleBounds(ctx.TEX0, GIFRegCLAMP{clamp}, linear, clampToSize);
        });
        return b;
    }
    // Declared before gs, so it is destroyed after gs; the tests below assign the global
    // ActiveGSRendererKind.
    gs_test::GlobalsGuard globals;
    std::unique_ptr<AnalysisRenderer> gs;
};

// The renderer kind changes the result, the filter does not: the software renderer gets one more
// texel to the right and below, 65 in place of 64.
TEST_F(GSTextureBoundsTest, ClampedSpriteReadsWhatItMaps) {
    const auto sprite = uvSprite(0, 0, 64, 64, 0, 0, 64, 64);
    for (const bool linear : {false, true}) {
        SCOPED_TRACE(linear);
        ActiveGSRendererKind = gs_renderer_kind::kDirect3D11;
        GSTextureBounds b = boundsOf(sprite, gs_test::clamp(1, 1), linear);
        EXPECT_EQ(rectOf(b), (Rect{0, 0, 64, 64}));
        EXPECT_EQ(b.edgeFlags, 0);
        ActiveGSRendererKind = gs_renderer_kind::kSoftware;
        b = boundsOf(sprite, gs_test::clamp(1, 1), linear);
        EXPECT_EQ(rectOf(b), (Rect{0, 0, 65, 65}));
    }
}

TEST_F(GSTextureBoundsTest, WrapModesShapeTheRectangle) {
    ActiveGSRendererKind = gs_renderer_kind::kDirect3D11;
    // Repeat across a tile boundary: the whole width.
    GSTextureBounds b = boundsOf(uvSprite(0, 0, 40, 8, 100, 0, 140, 8), gs_test::clamp(0, 1), false);
    // u 100..140 crosses 128 and wraps to two pieces, at the end and the start of the texture. One
    // rectangle must cover both, hence 0 to 128.
    EXPECT_EQ(b.rect[0], 0);
    EXPECT_EQ(b.rect[2], 128);
    // Repeat inside one tile: the texels of that tile.
    b = boundsOf(uvSprite(0, 0, 40, 8, 140, 0, 180, 8), gs_test::clamp(0, 1), false);
    // Both ends lie in the second tile, so 128 comes off each: 140 becomes 12 and 180 becomes 52.
    EXPECT_EQ(b.rect[0], 12);
    EXPECT_EQ(b.rect[2], 52);

    // Region repeat: u 0..15 with MINU 0x0F, MAXU 0x30 reaches 0x30..0x3F.
    b = boundsOf(uvSprite(0, 0, 15, 64, 0, 0, 15, 64), gs_test::clamp(3, 1, 0x0F, 0x30), false);
    EXPECT_EQ(b.rect[0], 0x30);
    EXPECT_EQ(b.rect[2], 0x40);
    // Bits 0 and 2 are set, and u is the axis the region repeat moved; v stays within the texture
    // and sets no bit.
    EXPECT_EQ(b.edgeFlags, 0b0101);

    // Region clamp keeps the sampled part of its region.
    b = boundsOf(uvSprite(0, 0, 16, 16, 8, 8, 24, 24), gs_test::clamp(2, 2, 4, 40, 4, 20), false);
    // u 8..24 lies within 4..40 and is kept. v is cut at MAXV 20, which as an exclusive end is 21.
    EXPECT_EQ(rectOf(b), (Rect{8, 8, 24, 21}));
    // With MIN above MAX every texel read is MAX.
    b = boundsOf(uvSprite(0, 0, 16, 16, 0, 0, 16, 16), gs_test::clamp(2, 2, 20, 3, 9, 8), false);
    EXPECT_EQ(rectOf(b), (Rect{3, 8, 4, 9}));
}

TEST_F(GSTextureBoundsTest, AreaLessAxisGainsOneTexel) {
    ActiveGSRendererKind = gs_renderer_kind::kDirect3D11;
    // Switches from UV to STQ coordinates because u has to be negative here.
    gs->drawEnv.PRIM.raw = prim::kSprite | prim::kTme;
    // u from -20 to -10 over 10 pixels (clamped to texel 0), v from 0 to 64.
    const std::vector<GSVertexGuest> v = {Vertex(0, 0).stq(-20.0f / 128, 0, 1),
                                          Vertex(160, 1024).stq(-10.0f / 128, 0.5f, 1)};
    const GSTextureBounds b = boundsOf(v, gs_test::clamp(1, 1), false);
    // Both ends of u clamp to 0, which would leave an empty width, so the right edge moves to 1. v
    // is 0.5 x 128 = 64 and keeps its extent.
    EXPECT_EQ(rectOf(b), (Rect{0, 0, 1, 64}));
    EXPECT_EQ(b.edgeFlags, 0b0001);
}

TEST_F(GSTextureBoundsTest, UnboundedCoordinatesGiveTheWholeRegion) {
    GSTextureBounds b{};
    draw(*gs, uvSprite(0, 0, 16, 16, 0, 0, 16, 16), sequence(2), [&] {
        // Put into the trace after the vertices were analysed. One infinite lane is enough to give
        // up on both axes: u gets its whole region, 8..23, and v all 128 texels although its own
        // coordinates are finite.
        gs->vertexTrace.maxUvq[0] = INFINITY;
        b = gs->TextureSampleBounds(gs->currentContext->TEX0, GIFRegCLAMP{gs_test::clamp(2, 1, 8, 23)}, false, false);
    });
    EXPECT_EQ(rectOf(b), (Rect{8, 0, 24, 128}));
    EXPECT_EQ(b.edgeFlags, 0xF);
}

TEST_F(GSTextureBoundsTest, ScissorCutsTheSampledTexels) {
    ActiveGSRendererKind = gs_renderer_kind::kDirect3D11;
    drawContext(*gs).SCISSOR.raw = gs_test::scissor(16, 2047, 0, 2047);
    struct Row {
        const char* what;
        uint16_t u0, u1;
        int gapCoverage;
        int32_t x0, x1;
    };
    // The sprite maps one texel to a pixel and the scissor removes pixels 0..15. With u rising,
    // the first visible texel is 16; with u falling from 64, pixel 16 is at 64 - 16 = 48, so the
    // maximum drops instead.
    const Row rows[] = {
        {"increasing u: the minimum rises", 0, 64, 2, 16, 64},
        {"decreasing u: the maximum falls", 64, 0, 2, 0, 48},
        {"no trimming when the primitives may leave gaps", 0, 64, 1, 0, 64},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const GSTextureBounds b =
            boundsOf(uvSprite(0, 0, 64, 64, r.u0, 0, r.u1, 64), gs_test::clamp(1, 1), false, false, r.gapCoverage);
        EXPECT_EQ(b.rect[0], r.x0);
        EXPECT_EQ(b.rect[2], r.x1);
    }
}

// Checks the range by brute force: each u in lo..hi is mapped on its own and has to fall inside
// first..end. A range wider than necessary also passes.
TEST(GSRegionRepeatRange, CoversEveryReachedTexel) {
    struct Row {
        uint32_t fix, mask;
        int lo, hi;
    };
    const Row rows[] = {
        {0x30, 0x0F, 0, 15},    {0x30, 0x0F, 0, 100},    {0x00, 0x3F, 10, 20},  {0x40, 0x1F, 30, 70},
        {0x05, 0x1A, 3, 200},   {0x00, 0xFF, -20, 40},   {0x10, 0x0F, -40, -3}, {0x2A, 0x15, 100, 101},
        {0x00, 0x3FF, 0, 1023}, {0x100, 0x7F, 250, 260}, {0x03, 0xF0, 17, 95},  {0x0, 0x0, 5, 9},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.fix << " " << r.mask << " " << std::dec << r.lo << ".."
                                        << r.hi);
        int first = 0, end = 0;
        const bool changes = RegionRepeatRange(r.fix, r.mask, r.lo, r.hi, first, end);
        bool identity = true;
        for (int u = r.lo; u <= r.hi; ++u) {
            // The unsigned cast makes negative coordinates wrap in two's complement: -20 & 0xFF is
            // 236.
            const int texel = static_cast<int>((static_cast<uint32_t>(u) & r.mask) | r.fix);
            EXPECT_GE(texel, first) << u;
            EXPECT_LT(texel, end) << u;
            identity = identity && texel == u;
        }
        // A false result promises that the mapping changes no coordinate in the range. A true
        // result promises nothing, so it is not checked.
        if (!changes) {
            EXPECT_TRUE(identity);
        }
    }
    int first = 0, end = 0;
    EXPECT_FALSE(RegionRepeatRange(0, 0x3F, 4, 20, first, end));  // u & 0x3F is u itself
    EXPECT_EQ(first, 4);
    EXPECT_EQ(end, 21);
}

TEST_F(GSTextureBoundsTest, MipLevels) {
    GSContextRegisters& ctx = drawContext(*gs);
    ctx.TEX0.raw = gs_test::tex0(0, 8, 2) | 0x100;  // TBP0 0x100
    // MIPTBP1: TBP1 [13:0], TBW1 [19:14], TBP2 [33:20], TBW2 [39:34], TBP3 [53:40], TBW3 [59:54].
    ctx.MIPTBP1.raw = 0x200 | uint64_t{2} << 14 | uint64_t{0x300} << 20 | uint64_t{3} << 34 | uint64_t{0x400} << 40 |
                      uint64_t{4} << 54;
    // Levels 4 to 6 come from this register with the same field layout as levels 1 to 3.
    ctx.MIPTBP2.raw = 0x500 | uint64_t{5} << 14 | uint64_t{0x600} << 20 | uint64_t{0x700} << 40;
    testing_support::LogCapture log;
    draw(*gs, uvSprite(0, 0, 8, 8, 0, 0, 8, 8), sequence(2), [&] {
        EXPECT_EQ(gs->MipLevelTex0(0).raw, ctx.TEX0.raw);
        // Each level halves the size: TW is 8 - 3 = 5, while TH would be 2 - 3 and stops at 0, one
        // texel high.
        const GIFRegTEX0 l3 = gs->MipLevelTex0(3);
        EXPECT_EQ(l3.tw(), 5u);
        EXPECT_EQ(l3.th(), 0u);
        EXPECT_EQ(l3.tbp0(), 0x400u);
        EXPECT_EQ(l3.tbw(), 4u);
        const GIFRegTEX0 l4 = gs->MipLevelTex0(4);
        EXPECT_EQ(l4.tbp0(), 0x500u);
        EXPECT_EQ(l4.tbw(), 5u);
        EXPECT_EQ(gs->MipLevelTex0(6).tbp0(), 0x700u);
        // Has to come before the level 7 request below, which logs this very message.
        EXPECT_FALSE(log.Contains("GS: Invalid guest lod setting. Please report: "));

        // There is no register field for level 7, so the base pointer stays that of level 0. The
        // size still shrinks, TW to 8 - 7 = 1, and the message is logged.
        const GIFRegTEX0 bad = gs->MipLevelTex0(7);
        EXPECT_EQ(bad.tbp0(), 0x100u);
        EXPECT_EQ(bad.tw(), 1u);
        EXPECT_EQ(bad.th(), 0u);
        EXPECT_EQ(bad.psm(), ctx.TEX0.psm());
        EXPECT_TRUE(log.Contains("GS: Invalid guest lod setting. Please report: "));
    });
}

}  // namespace
