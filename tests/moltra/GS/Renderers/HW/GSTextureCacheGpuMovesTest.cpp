// Local-to-local moves on the GPU, on the headless device: which moves the cache declines, which copies it
// makes (direct, through a temporary texture, alpha only), the continuation of page-sized pieces, destinations
// vouched for by the size memory, and the half swap's draw record. Oracle for texels: the source target's own
// texels (filled by the test), moved by the rectangle arithmetic of the GS move; exact.

#include <gtest/gtest.h>

#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

class GpuMoves : public TextureCacheTest {
protected:
    void SetUp() override {
        TextureCacheTest::SetUp();
        m_kind = ActiveGSRendererKind;
        ActiveGSRendererKind = gs_renderer_kind::kVulkan;
    }
    void TearDown() override {
        ActiveGSRendererKind = m_kind;
        TextureCacheTest::TearDown();
    }

    // A used target whose texel (x, y) is x << 16 | y with the given alpha byte.
    Cache::Target* Drawn(uint32_t bp, uint32_t bw, uint32_t psm, int32_t w, int32_t h, uint32_t alpha = 0x80) {
        Cache::Target* t = MakeTarget(bp, bw, psm, w, h);
        t->used = 1;
        t->validRGB = t->validAlphaLow = t->validAlphaHigh = 1;
        FillTexture(t->texture, [alpha](int32_t x, int32_t y) { return alpha << 24 | uint32_t(x) << 12 | uint32_t(y); });
        return t;
    }
    bool Move(uint32_t sbp, uint32_t sbw, uint32_t spsm, GSPoint from, uint32_t dbp, uint32_t dbw, uint32_t dpsm,
              GSPoint to, int32_t w, int32_t h) {
        return cache->GpuMove(sbp, sbw, spsm, from.x, from.y, dbp, dbw, dpsm, to.x, to.y, w, h);
    }
    size_t RectCopies() const { return CallsOf(30).size(); }

private:
    uint8_t m_kind = 0;
};

TEST_F(GpuMoves, DifferentDepthsAndPaletteFormatsAreDeclinedAtOnce) {
    Drawn(0, 1, psm::C_32, 64, 32);
    Drawn(256, 1, psm::C_32, 64, 32);
    device->ClearCalls();
    EXPECT_FALSE(Move(0, 1, psm::C_32, {0, 0}, 256, 1, psm::C_16, {0, 0}, 16, 16));
    EXPECT_FALSE(Move(0, 1, psm::P_8, {0, 0}, 256, 1, psm::P_8, {0, 0}, 16, 16));
    EXPECT_TRUE(device->Calls().empty());
    EXPECT_EQ(Targets().size(), 2u);
}

TEST_F(GpuMoves, AlphaPlaneMovesCopyOnlyAlpha) {
    Cache::Target* src = Drawn(0, 1, psm::C_32, 64, 32, 0x11);
    Cache::Target* dst = Drawn(256, 1, psm::C_32, 64, 32, 0x77);
    FillTexture(dst->texture, [](int32_t, int32_t) { return 0x77ABCDEFu; });
    ASSERT_TRUE(Move(0, 1, psm::P_8H, {0, 0}, 256, 1, psm::P_8H, {0, 0}, 64, 32));
    EXPECT_EQ(TexelOf(dst->texture, 10, 10), 0x11ABCDEFu);
    EXPECT_EQ(TexelOf(src->texture, 10, 10), 0x11u << 24 | 10u << 12 | 10u);
}

TEST_F(GpuMoves, SameBaseMovesGoThroughATemporaryWhenTheyOverlapOrOnDirect3D) {
    Cache::Target* t = Drawn(0, 2, psm::C_32, 128, 64);
    const uint32_t original = TexelOf(t->texture, 5, 3);
    device->ClearCalls();
    ASSERT_TRUE(Move(0, 2, psm::C_32, {0, 0}, 0, 2, psm::C_32, {0, 16}, 32, 32));  // overlapping
    EXPECT_EQ(RectCopies(), 2u);
    EXPECT_EQ(TexelOf(t->texture, 5, 19), original);

    struct Case {
        uint8_t kind;
        size_t copies;
    };
    for (const Case c : {Case{gs_renderer_kind::kVulkan, 1}, Case{gs_renderer_kind::kDirect3D11, 2},
                         Case{gs_renderer_kind::kDirect3D12, 2}}) {
        SCOPED_TRACE(int(c.kind));
        ActiveGSRendererKind = c.kind;
        device->ClearCalls();
        ASSERT_TRUE(Move(0, 2, psm::C_32, {0, 0}, 0, 2, psm::C_32, {64, 0}, 32, 32));
        EXPECT_EQ(RectCopies(), c.copies);
    }
}

TEST_F(GpuMoves, APageSizedPieceIsFollowedByItsPredictedNext) {
    Cache::Target* src = Drawn(0, 2, psm::C_32, 128, 64);
    Cache::Target* dst = Drawn(512, 2, psm::C_32, 128, 64, 0x20);
    ASSERT_TRUE(Move(0, 2, psm::C_32, {0, 0}, 512, 2, psm::C_32, {0, 0}, 64, 32));
    EXPECT_EQ(cache->pendingMove.sourceBase, 32u);
    EXPECT_EQ(cache->pendingMove.destinationBase, 544u);
    EXPECT_EQ(cache->pendingMove.sourceContinuation, 0u);
    EXPECT_EQ(cache->pendingMove.destinationContinuation, 512u);
    // The next piece names the next page's bases and is placed in the first call's targets.
    ASSERT_TRUE(Move(32, 2, psm::C_32, {0, 0}, 544, 2, psm::C_32, {0, 0}, 64, 32));
    EXPECT_EQ(TexelOf(dst->texture, 64 + 5, 7), TexelOf(src->texture, 64 + 5, 7));
}

TEST_F(GpuMoves, ADestinationWithoutTargetNeedsARecentSizeMemory) {
    for (const int vsyncs : {11, 10}) {
        SCOPED_TRACE(vsyncs);
        cache->DropAll(true, true, true);
        Drawn(0, 1, psm::C_32, 64, 32);
        cache->KnownTargetSize(256, 1, psm::C_32, 64, 32, false);
        for (int v = 0; v < vsyncs; ++v) cache->AgeTargetHeights();
        EXPECT_EQ(Move(0, 1, psm::C_32, {0, 0}, 256, 1, psm::C_32, {8, 0}, 32, 32), vsyncs == 10);
        EXPECT_EQ(Targets().size(), vsyncs == 10 ? 2u : 1u);
    }
}

TEST_F(GpuMoves, ADestinationTallerThan1280IsDeclined) {
    Drawn(0, 1, psm::C_32, 64, 1300);
    Drawn(0x2000, 1, psm::C_32, 64, 32);
    EXPECT_FALSE(Move(0, 1, psm::C_32, {0, 0}, 0x2000, 1, psm::C_32, {0, 0}, 64, 1300));
}

TEST_F(GpuMoves, TheHalfSwapDrawsTheMovingHalvesAndOpensTheAlphaRange) {
    Cache::Target* t = Drawn(0, 1, psm::C_32, 64, 32);
    t->alphaMin = t->alphaMax = 0x80;
    device->ClearCalls();
    ASSERT_TRUE(Move(0, 1, psm::C_16, {0, 0}, 0, 1, psm::C_16, {8, 0}, 8, 8));  // 8 pixels to the right
    EXPECT_EQ(CallsOf(36).size(), 1u);
    const GSHWDrawPacket& p = renderer->drawPacket;
    EXPECT_EQ(p.colormask & 0xF, 0xC);  // blue and alpha
    EXPECT_EQ(p.ps.shuffle(), 1u);
    EXPECT_EQ(p.ps.shuffle_across(), 1u);
    EXPECT_EQ(p.ps.write_rg(), 0u);
    EXPECT_EQ(p.ps.process_rg(), 0u);
    EXPECT_EQ(p.ps.process_ba(), 2u);
    EXPECT_EQ(t->alphaMin, 0);
    EXPECT_EQ(t->alphaMax, 255);
    EXPECT_TRUE(t->alphaVaries);
}

// The 16-bit rows of a half swap lie in the 32-bit blocks that hold them: C_16 block 1 (rows 8-15 of the first
// 16 columns) is the 32-bit block at (8, 0). Moving left writes red and green from blue and alpha, so the
// texture's alpha is taken. Moves that leave their half, or go to another group's half, are left to memory.
TEST_F(GpuMoves, TheHalfSwapDrawsThe32BitBlocksOfItsRowsAndDeclinesWhatIsNoSwap) {
    struct Row {
        const char* what;
        GSPoint from, to;
        int32_t w, h;
        bool done;
        GSRect drawn;  // 32-bit pixels of the last draw
        uint8_t mask;
    };
    const Row rows[] = {
        {"right over two block rows", {0, 0}, {8, 0}, 8, 16, true, {0, 0, 16, 8}, 0xC},
        {"left inside the second block", {8, 10}, {0, 10}, 8, 4, true, {8, 2, 16, 6}, 0x3},
        {"wider than its half", {0, 0}, {8, 0}, 16, 8, false, {}, 0},
        {"into the next group", {8, 0}, {16, 0}, 8, 8, false, {}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Drawn(0, 1, psm::C_32, 64, 32);
        device->ClearCalls();
        ASSERT_EQ(cache->HalfSwapMove(0, 1, psm::C_16, row.from.x, row.from.y, row.to.x, row.to.y, row.w, row.h),
                  row.done);
        if (!row.done) {
            EXPECT_TRUE(CallsOf(36).empty());
            continue;
        }
        ASSERT_EQ(CallsOf(36).size(), 1u);
        const GSHWDrawPacket& p = renderer->drawPacket;
        const GSVertexGuest* v = p.vertex_array;
        EXPECT_EQ((GSRect{v[0].XYZ.X / 16, v[0].XYZ.Y / 16, v[3].XYZ.X / 16, v[3].XYZ.Y / 16}), row.drawn);
        EXPECT_EQ(p.colormask & 0xF, row.mask);
        EXPECT_EQ(p.ps.tcc(), 1u);
    }
}

TEST_F(GpuMoves, AFailedTemporaryIsLoggedAndDeclined) {
    testing_support::LogCapture log;
    Drawn(0, 2, psm::C_32, 128, 64);
    device->FailNextAllocations(2);  // the pool retries once after purging
    EXPECT_FALSE(Move(0, 2, psm::C_32, {0, 0}, 0, 2, psm::C_32, {0, 16}, 32, 32));
    EXPECT_TRUE(log.Contains("(HW Move) Failed to allocate temporary 32x32 texture on HW move"));
}

}  // namespace
