// Primitive geometry: overlap groups, quad pairs and chains, gap coverage, sprite tiling and the
// rectangles of a quad.

#include <gtest/gtest.h>

#include <memory>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/GSDrawFixture.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::AnalysisRenderer;
using gs_test::draw;
using gs_test::drawContext;
using gs_test::sequence;
using gs_test::Vertex;
namespace prim = gs_test::prim;

using Groups = std::vector<uint64_t>;

// A quad as the strip (top-left, bottom-left, top-right), (bottom-left, top-right, bottom-right).
struct Quad {
    Vertex tl, tr, bl, br;
};
// The base index is taken before the vertices are added, so quads can be appended one after
// another. A second quad starts at 4 and gets indices 4,5,6 and 5,6,7, the pair sharing the edge
// from bottom-left to top-right.
void addStripQuad(std::vector<GSVertexGuest>& v, std::vector<uint16_t>& idx, const Quad& q) {
    const uint16_t b = static_cast<uint16_t>(v.size());
    v.insert(v.end(), {q.tl, q.bl, q.tr, q.br});
    idx.insert(idx.end(), {b, uint16_t(b + 1), uint16_t(b + 2), uint16_t(b + 1), uint16_t(b + 2), uint16_t(b + 3)});
}

// An axis-aligned rectangle as two right triangles (corner top-left, then corner bottom-right).
void addRectangle(std::vector<GSVertexGuest>& v, std::vector<uint16_t>& idx, uint16_t x0, uint16_t y0, uint16_t x1,
                  uint16_t y1) {
    const uint16_t b = static_cast<uint16_t>(v.size());
    v.insert(v.end(), {Vertex(x0, y0), Vertex(x1, y0), Vertex(x0, y1), Vertex(x1, y1)});
    // Here the shared edge runs from top-right to bottom-left, and the second triangle lists its
    // right-angle corner in the middle: 0,1,2 then 1,3,2. This is a plain triangle list, not the
    // strip order that addStripQuad makes.
    idx.insert(idx.end(), {b, uint16_t(b + 1), uint16_t(b + 2), uint16_t(b + 1), uint16_t(b + 3), uint16_t(b + 2)});
}

// A parallelogram leaning right as it goes down, starting at (x, y) in 1/16 units: its neighbours
// below share an edge with it, yet their bounding boxes (and diagonal boxes) overlap.
Quad skewed(uint16_t x, uint16_t y) {
    // Moving by (16, 64) lands on the next quad down: skewed(16, 64) has its top corners at (16,
    // 64) and (80, 80), exactly the bottom corners of skewed(0, 0).
    return {Vertex(x, y), Vertex(x + 64, y + 16), Vertex(x + 16, y + 64), Vertex(x + 80, y + 80)};
}

class GSGeometryTest : public testing::Test {
protected:
    void SetUp() override { gs = std::make_unique<AnalysisRenderer>(); }
    // Runs the overlap pass inside a draw and copies the group list out. Entries count primitives,
    // not indices: a group of two quads reads 4 triangles. The pass returns 1 when primitives
    // overlap and 2 when they do not, passed on through result if the caller wants it.
    Groups groupsOf(uint64_t primBits, const std::vector<GSVertexGuest>& v, const std::vector<uint16_t>& idx,
                    int* result = nullptr) {
        gs->drawEnv.PRIM.raw = primBits;
        Groups g;
        draw(*gs, v, idx, [&] {
            // The first flag asks for the group list, the second for the boxes. The scale applies
            // to the boxes, and the last argument is an optional limit, left out here.
            const int r = gs->ComputeOverlapDrawList(true, false, 1.0f, nullptr);
            if (result) *result = r;
            g = gs->overlapDrawList;
        });
        return g;
    }
    std::unique_ptr<AnalysisRenderer> gs;
};

// Primitives join the current group until one overlaps it, which starts a new group. Two points on
// one pixel give {1, 1}; points a pixel apart share one group.
TEST_F(GSGeometryTest, PointsAndSpritesGroupByOverlap) {
    int result = 0;
    EXPECT_EQ(groupsOf(prim::kPoint, {Vertex(32, 32), Vertex(32, 32)}, sequence(2), &result), (Groups{1, 1}));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(groupsOf(prim::kPoint, {Vertex(32, 32), Vertex(48, 32)}, sequence(2), &result), (Groups{2}));
    EXPECT_EQ(result, 2);

    // The sprites cover pixels 0 to 10 and 10 to 20. Sharing the edge at X 160 does not count as
    // overlap, so they form one group.
    const std::vector<GSVertexGuest> touching = {Vertex(0, 0), Vertex(160, 160), Vertex(160, 0), Vertex(320, 160)};
    EXPECT_EQ(groupsOf(prim::kSprite, touching, sequence(4), &result), (Groups{2}));
    EXPECT_EQ(result, 2);
    // The second sprite starts at 144, one pixel inside the first, and opens a new group. The
    // third, from 400 to 480, is clear of the second and joins it, giving {1, 2}.
    const std::vector<GSVertexGuest> overlapping = {Vertex(0, 0),     Vertex(160, 160), Vertex(144, 0),
                                                    Vertex(320, 160), Vertex(400, 0),   Vertex(480, 16)};
    EXPECT_EQ(groupsOf(prim::kSprite, overlapping, sequence(6), &result), (Groups{1, 2}));
    EXPECT_EQ(result, 1);

    // Coverage antialiasing widens every box by a pixel's sixteenth on each side: touching is overlap.
    gs->coverageAlpha = true;
    EXPECT_EQ(groupsOf(prim::kSprite, touching, sequence(4)), (Groups{1, 1}));
}

// The limit is both input and output. Five points on the same pixel need five groups: a limit of 3
// is reached and stays 3, while a limit of 10 comes back lowered to 5. The overlap answer is 1 in
// each case.
TEST_F(GSGeometryTest, LimitAndEarlyAnswers) {
    gs->drawEnv.PRIM.raw = prim::kPoint;
    const std::vector<GSVertexGuest> same(5, Vertex(32, 32));
    draw(*gs, same, sequence(5), [&] {
        uint32_t limit = 3;
        EXPECT_EQ(gs->ComputeOverlapDrawList(false, false, 1.0f, &limit), 1);
        EXPECT_EQ(limit, 3u);
        limit = 10;
        EXPECT_EQ(gs->ComputeOverlapDrawList(false, false, 1.0f, &limit), 1);
        EXPECT_EQ(limit, 5u);
        // Without a limit or a request for the list, the pass still answers 1 but leaves
        // overlapDrawList empty, so a caller that needs the groups must ask for them.
        EXPECT_EQ(gs->ComputeOverlapDrawList(false, false, 1.0f, nullptr), 1);
        EXPECT_TRUE(gs->overlapDrawList.empty());
    });
}

// Saved boxes are widened by one pixel on each side. A sprite from 0 to 16 sixteenths covers one
// pixel, 0 to 1, and is saved as -1 to 2.
TEST_F(GSGeometryTest, BoxesAreSavedInPixels) {
    gs->drawEnv.PRIM.raw = prim::kSprite;
    draw(*gs, {Vertex(0, 0), Vertex(16, 16)}, sequence(2), [&] {
        gs->ComputeOverlapDrawList(false, true, 1.0f, nullptr);
        ASSERT_EQ(gs->overlapBoxes.size(), 1u);
        EXPECT_EQ(gs->overlapBoxes[0], (GSRect{-1, -1, 2, 2}));
    });
    // Relative to the offset, and scaled.
    drawContext(*gs).XYOFFSET.raw = gs_test::xyoffset(1600, 800);
    gs->ResetDrawAnalysis();
    // Subtracting XYOFFSET leaves 0 to 160 sixteenths, or 0 to 10 pixels. The scale of 2 makes
    // that 0 to 20 and the margin is added afterwards, so the result is -1 to 21 and not -2 to 22.
    draw(*gs, {Vertex(1600, 800), Vertex(1760, 960)}, sequence(2), [&] {
        gs->ComputeOverlapDrawList(false, true, 2.0f, nullptr);
        ASSERT_EQ(gs->overlapBoxes.size(), 1u);
        EXPECT_EQ(gs->overlapBoxes[0], (GSRect{-1, -1, 21, 21}));
    });
}

// Two triangles sharing an edge make a quad only if their remaining vertices lie on opposite sides
// of it. The shared edge is the line X + Y = 160; vertex 0 has the sum 0 and (160, 160) the sum
// 320, so they are on opposite sides.
TEST_F(GSGeometryTest, SixIndexQuadNeedsThirdVerticesOnBothSides) {
    gs->drawEnv.PRIM.raw = prim::kTriangle;
    const std::vector<GSVertexGuest> quad = {Vertex(0, 0), Vertex(0, 160), Vertex(160, 0), Vertex(160, 160)};
    draw(*gs, quad, {0, 1, 2, 1, 2, 3}, [&] {
        EXPECT_TRUE(gs->TrianglePairsFormQuads(false));
        EXPECT_EQ(gs->ClassifyPrimitiveOverlap(false), 2);
    });
    // The last vertex, (80, 40), has the sum 120 and falls on the same side as vertex 0. The
    // triangles then fold over each other, and the overlap answer becomes 0 instead of the 2 that
    // means no overlap.
    const std::vector<GSVertexGuest> folded = {Vertex(0, 0), Vertex(0, 160), Vertex(160, 0), Vertex(80, 40)};
    draw(*gs, folded, {0, 1, 2, 1, 2, 3}, [&] {
        EXPECT_FALSE(gs->TrianglePairsFormQuads(false));
        EXPECT_EQ(gs->ClassifyPrimitiveOverlap(false), 0);
    });
}

// The quad test runs once and its result is reused, even if vertices change meanwhile. Code that
// edits vertices and needs a new answer has to call ResetDrawAnalysis first, as the last check
// does.
TEST_F(GSGeometryTest, QuadAnswerIsCachedUntilTheNextDraw) {
    gs->drawEnv.PRIM.raw = prim::kTriangle;
    std::vector<GSVertexGuest> v;
    std::vector<uint16_t> idx;
    addRectangle(v, idx, 0, 0, 128, 128);
    addRectangle(v, idx, 128, 0, 256, 128);
    draw(*gs, v, idx, [&] {
        EXPECT_TRUE(gs->TrianglePairsFormQuads(false));
        // Vertex 7 is the second rectangle's bottom-right corner. Moving it from 256 to 999 breaks
        // the right angle, so a fresh test would have to say no.
        gs->currentVertexBuffer->vertices[7].XYZ.X = 999;  // the cached answer stands within the draw
        EXPECT_TRUE(gs->TrianglePairsFormQuads(false));
        gs->ResetDrawAnalysis();
        EXPECT_FALSE(gs->TrianglePairsFormQuads(false));
    });
}

// The flag selects which spacing counts as a continuation. Rectangles that touch pass the plain
// test, and those separated by a gap as wide as themselves pass the shuffle test. Both are asked
// within the same draw, so a cached answer for one mode must not be returned for the other.
TEST_F(GSGeometryTest, RectangleListsFormQuadsWhenTheyContinue) {
    gs->drawEnv.PRIM.raw = prim::kTriangle;
    struct Row {
        uint16_t secondX;
        bool plain, shuffle;
    };
    // Two 8-pixel rectangles: adjacent, and 8 pixels further right.
    for (const Row& r : {Row{128, true, false}, Row{256, false, true}}) {
        SCOPED_TRACE(r.secondX);
        std::vector<GSVertexGuest> v;
        std::vector<uint16_t> idx;
        addRectangle(v, idx, 0, 0, 128, 128);
        addRectangle(v, idx, r.secondX, 0, static_cast<uint16_t>(r.secondX + 128), 128);
        draw(*gs, v, idx, [&] {
            gs->ResetDrawAnalysis();
            EXPECT_EQ(gs->TrianglePairsFormQuads(false), r.plain);
            EXPECT_EQ(gs->TrianglePairsFormQuads(true), r.shuffle);
        });
    }
}

// Quads that share an edge are chained and treated as one unit, so their overlapping bounding
// boxes do not split the group. Two strip quads give one group of 4 triangles, and a third below
// them extends it to 6.
TEST_F(GSGeometryTest, StripQuadsChainIntoOneUnit) {
    gs->drawEnv.PRIM.raw = prim::kTriangle;
    std::vector<GSVertexGuest> v;
    std::vector<uint16_t> idx;
    addStripQuad(v, idx, skewed(0, 0));
    addStripQuad(v, idx, skewed(16, 64));  // below: its top edge is the first one's bottom edge
    EXPECT_EQ(groupsOf(prim::kTriangle, v, idx), (Groups{4}));

    // The same quads one by one overlap by their boxes.
    {
        // The pairing option is global, so the change is kept inside this block with its guard.
        // The checks that follow need pairing switched on again.
        gs_test::GlobalsGuard globals;
        ActiveGSOptions.DisableTrianglePairing = 1;
        EXPECT_NE(groupsOf(prim::kTriangle, v, idx), (Groups{4}));
    }

    std::vector<GSVertexGuest> below = v;
    std::vector<uint16_t> belowIdx = idx;
    addStripQuad(below, belowIdx, skewed(32, 128));
    EXPECT_EQ(groupsOf(prim::kTriangle, below, belowIdx), (Groups{6}));

    // Listed the same way over the first quad, a third one turns the other way: the chain ends at 12
    // indices and the quad overlaps it.
    std::vector<GSVertexGuest> over = v;
    std::vector<uint16_t> overIdx = idx;
    addStripQuad(over, overIdx, skewed(0, 0));
    EXPECT_EQ(groupsOf(prim::kTriangle, over, overIdx), (Groups{4, 2}));

    // The same with a three-triangle strip run over the first quad: the side alone ends the chain.
    over = v;
    overIdx = idx;
    // The index of the extra vertex is worked out before the quad is appended: 8 existing vertices
    // plus the quad's 4 make 12. The added triangle 10,11,12 then continues the quad's 8,9,10 and
    // 9,10,11 as a strip.
    const uint16_t e = static_cast<uint16_t>(over.size() + 4);
    addStripQuad(over, overIdx, skewed(0, 0));
    over.push_back(Vertex(128, 32));
    overIdx.insert(overIdx.end(), {uint16_t(e - 2), uint16_t(e - 1), e});
    EXPECT_EQ(groupsOf(prim::kTriangle, over, overIdx), (Groups{4, 3}));
}

// When the draw is already known to be a list of quads, the pass reports no overlap with a single
// group for all 4 triangles and one box around the whole draw. The rectangles span 16 by 8 pixels,
// so with the margin the box is -1,-1 to 17,9.
TEST_F(GSGeometryTest, KnownQuadListIsOneGroup) {
    gs->drawEnv.PRIM.raw = prim::kTriangle;
    std::vector<GSVertexGuest> v;
    std::vector<uint16_t> idx;
    addRectangle(v, idx, 0, 0, 128, 128);
    addRectangle(v, idx, 128, 0, 256, 128);
    draw(*gs, v, idx, [&] {
        ASSERT_TRUE(gs->TrianglePairsFormQuads(false));
        EXPECT_EQ(gs->ComputeOverlapDrawList(true, true, 1.0f, nullptr), 2);
        EXPECT_EQ(gs->overlapDrawList, (Groups{4}));
        ASSERT_EQ(gs->overlapBoxes.size(), 1u);
        EXPECT_EQ(gs->overlapBoxes[0], (GSRect{-1, -1, 17, 9}));
    });
}

// gapCoverage takes three values here: 3 for one sprite filling the render rectangle, 2 for
// several sprites that tile without gaps, and 1 when a gap is found. The first sprite ends at 1024
// and 512 sixteenths, exactly the 64 by 32 rectangle.
TEST_F(GSGeometryTest, GapCoverageAndSpriteTiling) {
    gs->drawEnv.PRIM.raw = prim::kSprite;
    gs->renderRect = {0, 0, 64, 32};
    draw(*gs, {Vertex(0, 0), Vertex(1024, 512)}, sequence(2), [&] {
        gs->ClassifyGapCoverage();
        EXPECT_EQ(gs->gapCoverage, 3);
    });

    // Full-width rows stacked down the draw, from an origin other than (0, 0).
    gs->renderRect = {0, 16, 64, 48};
    gs->renderRectInitial = {0, 0, 64, 48};
    // The second row ends at 512 and the third begins at 520, half a pixel lower. That is still
    // accepted as gapless, so the tiling test cannot demand identical edges.
    const std::vector<GSVertexGuest> rows = {Vertex(0, 0),      Vertex(1024, 256), Vertex(0, 256),
                                             Vertex(1024, 512), Vertex(0, 520),    Vertex(1024, 768)};
    draw(*gs, rows, sequence(6), [&] {
        EXPECT_TRUE(gs->SpritesTileWithoutGaps());
        gs->ClassifyGapCoverage();
        EXPECT_EQ(gs->gapCoverage, 2);
    });
    std::vector<GSVertexGuest> gap = rows;
    // Starting the last row at 600 leaves 88 sixteenths, five and a half pixels, uncovered below
    // the second row. This is enough to reject the tiling.
    gap[4].XYZ.Y = 600;
    gap[5].XYZ.Y = 856;
    draw(*gs, gap, sequence(6), [&] {
        EXPECT_FALSE(gs->SpritesTileWithoutGaps());
        gs->ClassifyGapCoverage();
        EXPECT_EQ(gs->gapCoverage, 1);
    });

    // Page-high (32 lines for C_32) columns filled from the top.
    gs->renderRectInitial = {0, 0, 100, 100};
    drawContext(*gs).FRAME.raw = gs_test::frame(0, 0);
    // The mode left by the row checks is cleared, so the 2 expected below has to come from the
    // column layout.
    gs->spriteTilingMode = 0;
    const std::vector<GSVertexGuest> columns = {Vertex(0, 0),      Vertex(256, 512), Vertex(0, 512),
                                                Vertex(256, 1024), Vertex(256, 0),   Vertex(512, 512)};
    draw(*gs, columns, sequence(6), [&] { EXPECT_TRUE(gs->SpritesTileWithoutGaps()); });
    EXPECT_EQ(gs->spriteTilingMode, 2);
}

// A quad reduces to two opposite corners, which then become a position and a texel rectangle. The
// corners picked are (0, 0) and (128, 64), giving 8 by 4 pixels. UV is set to twice the position,
// so the texels span 16 by 8.
TEST_F(GSGeometryTest, QuadCornersAndRects) {
    gs->drawEnv.PRIM.raw = prim::kTriangle | prim::kTme | prim::kFst;
    std::vector<GSVertexGuest> v;
    std::vector<uint16_t> idx;
    addRectangle(v, idx, 0, 0, 128, 64);
    for (GSVertexGuest& x : v) x.UV = {static_cast<uint16_t>(x.XYZ.X * 2), static_cast<uint16_t>(x.XYZ.Y * 2)};
    draw(*gs, v, idx, [&] {
        GSVertexGuest c0{}, c1{};
        ASSERT_TRUE(gs->QuadCornerVertices(gs->currentVertexBuffer->vertices, gs->currentIndexBuffer->indices, c0, c1));
        EXPECT_EQ(c0.XYZ.X, 0);
        EXPECT_EQ(c1.XYZ.X, 128);
        EXPECT_EQ(c1.XYZ.Y, 64);
        float pos[4], tex[4];
        gs->VertexPairRects(c0, c1, pos, tex, false);
        EXPECT_EQ(std::vector<float>(pos, pos + 4), (std::vector<float>{0, 0, 8, 4}));
        EXPECT_EQ(std::vector<float>(tex, tex + 4), (std::vector<float>{0, 0, 16, 8}));
    });
    // The hypotenuse ends must agree in UV too: the second triangle's copy of the top-right corner
    // differs.
    std::vector<GSVertexGuest> apart;
    // The triangles are expanded to separate vertices because through the shared index a corner
    // has one UV for both. Entry 3 comes from index 1, the top-right corner that entry 1 also
    // holds, and moving its U by 16 makes the two copies disagree by one texel.
    for (uint16_t i : idx) apart.push_back(v[i]);
    apart[3].UV.U += 16;
    draw(*gs, apart, sequence(6), [&] {
        GSVertexGuest c0{}, c1{};
        EXPECT_FALSE(
            gs->QuadCornerVertices(gs->currentVertexBuffer->vertices, gs->currentIndexBuffer->indices, c0, c1));
    });

    // A sprite drawn right to left with STQ: the texel rectangle keeps its mapping and runs backwards.
    gs->drawEnv.PRIM.raw = prim::kSprite | prim::kTme;
    drawContext(*gs).TEX0.raw = gs_test::tex0(0, 6, 6);
    // The texture is 64 by 64, so the corner with S 1 and Q 0.5 lands on texel 1 / 0.5 * 64 = 128.
    // Positions are sorted to 0..10 and the texels are swapped along with them: the left edge,
    // drawn second, keeps 128 and the right edge keeps 0.
    const std::vector<GSVertexGuest> sprite = {Vertex(160, 0).stq(0.0f, 0.0f, 2.0f),
                                               Vertex(0, 160).stq(1.0f, 1.0f, 0.5f)};
    draw(*gs, sprite, sequence(2), [&] {
        float pos[4], tex[4];
        gs->VertexPairRects(sprite[0], sprite[1], pos, tex, true);
        EXPECT_EQ(std::vector<float>(pos, pos + 4), (std::vector<float>{0, 0, 10, 10}));
        EXPECT_EQ(std::vector<float>(tex, tex + 4), (std::vector<float>{128, 0, 0, 128}));
    });
}

TEST(GSNormalizeRectPair, SnapsToCoveredPixelCentres) {
    float pos[4] = {0.5f, 0.5f, 4.0f, 4.0f}, tex[4] = {0, 0, 7, 7};
    NormalizeRectPair(pos, tex, false);
    EXPECT_EQ(std::vector<float>(pos, pos + 4), (std::vector<float>{1, 1, 3, 3}));
    EXPECT_EQ(std::vector<float>(tex, tex + 4), (std::vector<float>{1, 1, 5, 5}));

    // The same span with X reversed must give the same pairs in the reversed order: position 3
    // keeps texel 5 and position 1 keeps texel 1.
    float back[4] = {4.0f, 0.5f, 0.5f, 4.0f}, backTex[4] = {7, 0, 0, 7};
    NormalizeRectPair(back, backTex, true);
    EXPECT_EQ(std::vector<float>(back, back + 4), (std::vector<float>{3, 1, 1, 3}));
    EXPECT_EQ(std::vector<float>(backTex, backTex + 4), (std::vector<float>{5, 1, 1, 5}));

    // With both X ends at 2 there is no width to divide by when finding the slope, so the
    // horizontal texels must stay at their input value of 4.
    float line[4] = {2.0f, 1.0f, 2.0f, 3.0f}, lineTex[4] = {4, 4, 4, 8};  // no width: texels stay finite
    NormalizeRectPair(line, lineTex, false);
    EXPECT_EQ(lineTex[0], 4.0f);
    EXPECT_EQ(lineTex[2], 4.0f);
}

}  // namespace
