// The large texture-coordinate rewrite of STQ draws.

#include <gtest/gtest.h>

#include <memory>

#include "moltra/GS/GSState.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/GSDrawFixture.h"

namespace {

using gs_test::AnalysisRenderer;
using gs_test::draw;
using gs_test::drawContext;
using gs_test::sequence;
using gs_test::Vertex;
namespace prim = gs_test::prim;

constexpr float kLimit16[4] = {16, 16, 16, 16};

class GSTexCoordRewriteTest : public testing::Test {
protected:
    void SetUp() override {
        gs = std::make_unique<AnalysisRenderer>();
        drawContext(*gs).TEX0.raw = gs_test::tex0(0, 0, 0);  // 1 x 1 texels: quotients are texels
    }
    // The draw's vertex list after the rewrite, in index order.
    std::vector<GSVertexGuest> rewritten(uint64_t primBits, const std::vector<GSVertexGuest>& v,
                                         const std::vector<uint16_t>& idx, bool clampModesOnly = false) {
        gs->drawEnv.PRIM.raw = primBits;
        std::vector<GSVertexGuest> out;
        draw(*gs, v, idx, [&] {
            gs->RewriteLargeTexCoords(kLimit16, clampModesOnly);
            const GSIndexBuffer& ib = *gs->currentIndexBuffer;
            for (uint32_t i = 0; i < ib.count; ++i) out.push_back(gs->currentVertexBuffer->vertices[ib.indices[i]]);
            deindexed = true;
            for (uint32_t i = 0; i < ib.count; ++i) deindexed = deindexed && ib.indices[i] == i;
            minU = gs->vertexTrace.minUvq[0];
            maxU = gs->vertexTrace.maxUvq[0];
            equalFlags = gs->vertexTrace.equalFlags;
        });
        return out;
    }
    std::unique_ptr<AnalysisRenderer> gs;
    bool deindexed = false;
    float minU = 0, maxU = 0;
    uint32_t equalFlags = 0;
};

TEST_F(GSTexCoordRewriteTest, SpriteTakesTheSecondVertexQ) {
    // S/Q of a sprite uses the second vertex's Q for both: 0 and 40.
    const auto out = rewritten(prim::kSprite | prim::kTme,
                               {Vertex(0, 0).stq(0, 0.25f, 0.5f), Vertex(16, 16).stq(20, 0.25f, 0.5f)}, sequence(2));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].ST.S, 8.0f);  // 16 x Q(second vertex)
    EXPECT_EQ(out[1].ST.S, 8.0f);
    EXPECT_EQ(out[0].ST.T, 0.25f);
    EXPECT_EQ(out[1].RGBAQ.Q, 0.5f);
    EXPECT_EQ(minU, 16.0f);
    EXPECT_EQ(maxU, 16.0f);
    EXPECT_NE(equalFlags & (1u << 20), 0u);
}

TEST_F(GSTexCoordRewriteTest, TrianglesAndPointsClampPerPrimitive) {
    // Quotients on both sides of the limit: the lane becomes 0; the list is de-indexed in index order.
    auto out = rewritten(
        prim::kTriangle | prim::kTme,
        {Vertex(0, 0).stq(-20, 0.5f, 1), Vertex(16, 0).stq(20, 0.5f, 1), Vertex(0, 16).stq(2, 0.5f, 1)}, {2, 0, 1});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(deindexed);
    for (const auto& v : out) {
        EXPECT_EQ(v.ST.S, 0.0f);
        EXPECT_EQ(v.ST.T, 0.5f);
        EXPECT_EQ(v.RGBAQ.Q, 1.0f);
    }
    EXPECT_EQ(out[0].XYZ.Y, 16);  // old vertex 2 comes first

    // A point beyond the limit in both lanes: Q 1 and both coordinates at the limit.
    out = rewritten(prim::kPoint | prim::kTme, {Vertex(0, 0).stq(200, 200, 2), Vertex(0, 0).stq(0.5f, 0.5f, 1)},
                    sequence(2));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].RGBAQ.Q, 1.0f);
    EXPECT_EQ(out[0].ST.S, 16.0f);
    EXPECT_EQ(out[0].ST.T, 16.0f);
    EXPECT_EQ(out[1].ST.S, 0.5f);  // the other point is judged alone
}

TEST_F(GSTexCoordRewriteTest, NaNQuotientsBecomeZero) {
    const auto out =
        rewritten(prim::kLine | prim::kTme, {Vertex(0, 0).stq(0, 0, 0), Vertex(16, 0).stq(1, 1, 2)}, sequence(2));
    ASSERT_EQ(out.size(), 2u);
    for (const auto& v : out) {
        EXPECT_EQ(v.ST.S, 0.0f);
        EXPECT_EQ(v.ST.T, 0.0f);
        EXPECT_EQ(v.RGBAQ.Q, 1.0f);
    }
}

TEST_F(GSTexCoordRewriteTest, ClampModesOnlyTouchesClampedAxes) {
    drawContext(*gs).CLAMP.raw = gs_test::clamp(0, 1);  // S repeats, T clamps
    auto out = rewritten(prim::kTriangle | prim::kTme,
                         {Vertex(0, 0).stq(100, 100, 2), Vertex(16, 0).stq(120, 120, 2), Vertex(0, 16).stq(80, 80, 2)},
                         sequence(3), true);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].ST.S, 100.0f);
    EXPECT_EQ(out[1].ST.S, 120.0f);
    for (const auto& v : out) {
        EXPECT_EQ(v.ST.T, 32.0f);  // Q x Lt
        EXPECT_EQ(v.RGBAQ.Q, 2.0f);
    }

    // Only the minimum lanes start a rewrite: T/Q from 0 to far beyond the limit is left alone.
    const std::vector<GSVertexGuest> v = {Vertex(0, 0).stq(0, 0, 1), Vertex(16, 0).stq(0, 500, 1),
                                          Vertex(0, 16).stq(0, 250, 1)};
    out = rewritten(prim::kTriangle | prim::kTme, v, {1, 2, 0}, true);
    EXPECT_FALSE(deindexed);
    EXPECT_EQ(out[0].ST.T, 500.0f);
}

TEST_F(GSTexCoordRewriteTest, OtherDrawsAreLeftAlone) {
    const std::vector<GSVertexGuest> big = {Vertex(0, 0).stq(500, 500, 1).uv(16, 16), Vertex(16, 16).stq(600, 600, 1)};
    for (const uint64_t bits : {prim::kSprite | prim::kTme | prim::kFst, prim::kSprite}) {
        SCOPED_TRACE(bits);
        const auto out = rewritten(bits, big, {1, 0});
        EXPECT_FALSE(deindexed);
        EXPECT_EQ(out[0].ST.S, 600.0f);
    }

    // Too many indices for a de-indexed list.
    testing_support::LogCapture log;
    std::vector<uint16_t> many(70000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(i % 2);
    const auto out = rewritten(prim::kPoint | prim::kTme, big, many);
    EXPECT_EQ(out[0].ST.S, 500.0f);
    EXPECT_FALSE(deindexed);
    EXPECT_TRUE(log.Contains("Large ST detected but too many vertices to rewrite safely."));
}

TEST_F(GSTexCoordRewriteTest, GrowsTheBuffersForLongLists) {
    // 30000 indices over two vertices: the de-indexed list needs more vertices than the buffer holds.
    std::vector<uint16_t> idx(30000);
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<uint16_t>(i % 2);
    const auto out = rewritten(prim::kPoint | prim::kTme, {Vertex(0, 0).stq(64, 0, 1), Vertex(0, 0).stq(1, 0, 1)}, idx);
    ASSERT_EQ(out.size(), idx.size());
    EXPECT_TRUE(deindexed);
    EXPECT_GE(gs->maxVertices + 3, idx.size());
    EXPECT_EQ(out[29998].ST.S, 16.0f);
    EXPECT_EQ(out[29999].ST.S, 1.0f);
}

}  // namespace
