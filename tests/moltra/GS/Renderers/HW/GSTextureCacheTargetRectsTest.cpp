/*
 * Checks the state a render target keeps about itself: its valid and drawn rectangles, its end
 * block, the channels that hold data, and whether its alpha is in the corrected range. The
 * rectangle and channel tests call the target's methods directly and compare its fields after each
 * step, so the order of the calls matters. The conversion tests also look at the recorded device
 * calls and read the texels back. A last test covers the descriptor of draw scratch memory held by
 * the cache.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

class TargetRects : public TextureCacheTest {};

TEST_F(TargetRects, ValidAndDrawnRectanglesFollowTheirRulesWithTheEndBlock) {
    Cache::Target* t = MakeTarget(0x200, 2, psm::C_32, 128, 64);
    t->validRect = {};
    t->drawnRect = {4, 4, 8, 8};
    t->endBlock = 0x200;
    t->ClampValidRect({0, 0, 2, 2});  // unset: nothing changes, the drawn rectangle included
    EXPECT_EQ(t->validRect, GSRect{});
    EXPECT_EQ(t->drawnRect, (GSRect{4, 4, 8, 8}));

    // An empty valid rectangle is simply set, even with false. Once it holds something, false
    // leaves it as it is and true merges the new rectangle into it.
    t->SetOrMergeValidRect({0, 0, 64, 32}, false);
    EXPECT_EQ(t->validRect, (GSRect{0, 0, 64, 32}));
    EXPECT_EQ(t->endBlock, 0x200u + 31);  // the first page of the buffer
    t->SetOrMergeValidRect({64, 32, 128, 64}, false);
    EXPECT_EQ(t->validRect, (GSRect{0, 0, 64, 32}));
    EXPECT_EQ(t->endBlock, 0x200u + 31);
    t->SetOrMergeValidRect({64, 32, 128, 64}, true);
    EXPECT_EQ(t->validRect, (GSRect{0, 0, 128, 64}));
    // 128 x 64 at a buffer width of 2 is two pages by two: 4 x 32 = 128 blocks, the last one 127
    // past the base.
    EXPECT_EQ(t->endBlock, 0x200u + 127);  // four pages

    t->drawnRect = {};
    t->ExtendDrawnRect({-8, 16, 200, 40}, true);  // not proper: clamped into the valid area
    EXPECT_EQ(t->drawnRect, (GSRect{0, 16, 128, 40}));
    // The drawn rectangle follows the same rule: it already holds something, so false changes
    // nothing.
    t->ExtendDrawnRect({0, 0, 8, 300}, false);
    EXPECT_EQ(t->drawnRect, (GSRect{0, 16, 128, 40}));
    t->ExtendDrawnRect({0, 0, 8, 300}, true);  // a union, not clamped
    EXPECT_EQ(t->drawnRect, (GSRect{0, 0, 128, 300}));

    t->ClampValidRect({0, 0, 64, 64});
    EXPECT_EQ(t->validRect, (GSRect{0, 0, 64, 64}));
    EXPECT_EQ(t->drawnRect, (GSRect{0, 0, 64, 64}));
    // The left column holds pages 0 and 2 of the buffer. The end block is the last block of page
    // 2, 2 x 32 + 31 = 95 past the base, although page 1 in between is no longer valid.
    EXPECT_EQ(t->endBlock, 0x200u + 95);  // the left page of both rows
    t->ClampDrawnRect({8, 8, 16, 16});
    EXPECT_EQ(t->drawnRect, (GSRect{8, 8, 16, 16}));
}

TEST_F(TargetRects, WrittenChannelsFollowTheTransferWidthAndTheFrameMask) {
    struct Row {
        uint32_t psm;
        uint32_t fbmsk;
        bool low, high, rgb;
    };
    // Columns: format, frame mask, then the expected low alpha, high alpha and colour. A set mask
    // bit blocks writing, and one open bit is enough for its group: 0xEFFFFFFF leaves just bit 28,
    // so high alpha counts as written. The 24-bit formats never write alpha, and the 16-bit ones
    // count as writing everything whatever the mask.
    const Row rows[] = {
        {psm::C_32, 0x00000000, true, true, true},    {psm::C_32, 0x0F000000, false, true, true},
        {psm::C_32, 0xF0000000, true, false, true},   {psm::C_32, 0xFF000000, false, false, true},
        {psm::C_32, 0x00FFFFFF, true, true, false},   {psm::C_32, 0xEFFFFFFF, false, true, false},
        {psm::C_24, 0x00000000, false, false, true},  {psm::C_24, 0xFF000000, false, false, true},
        {psm::C_24, 0x00FFFFFF, false, false, false}, {psm::C_16, 0xFFFFFFFF, true, true, true},
        {psm::Z_32, 0xFF000000, false, false, true},  {psm::Z_24, 0x00000000, false, false, true},
        {psm::Z_16, 0xFFFFFFFF, true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "psm " << row.psm << " fbmsk " << std::hex << row.fbmsk);
        Cache::Target t;
        t.NoteWrittenChannels(row.psm, row.fbmsk);
        EXPECT_EQ(t.validAlphaLow != 0, row.low);
        EXPECT_EQ(t.validAlphaHigh != 0, row.high);
        EXPECT_EQ(t.validRGB != 0, row.rgb);
        // Set by hand, because some rows leave it at 0; a further draw that writes no colour must
        // not take it away.
        t.validRGB = 1;
        t.NoteWrittenChannels(row.psm, 0xFFFFFFFF);  // never clears
        EXPECT_EQ(t.validRGB, 1);
    }
}

class RtaConversion : public TextureCacheTest {
protected:
    // A 16 x 9 colour target whose alpha runs 0 to 128 along its texels, at scale 2 (a 32 x 18 texture).
    Cache::Target* AlphaRamp() {
        Cache::Target* t = MakeTarget(0, 1, psm::C_32, 16, 9, Cache::kColorTarget, 2.0f);
        std::vector<uint32_t> texels(32 * 18);
        // The 576 texels run through alphas 0 to 128 more than four times, and the colour bits
        // change with each texel, so a texel that moved or lost its colour would show.
        for (size_t i = 0; i < texels.size(); ++i)
            texels[i] = static_cast<uint32_t>(i % 129) << 24 | (static_cast<uint32_t>(i * 0x010203) & 0xFFFFFF);
        t->texture->UploadRect({0, 0, 32, 18}, texels.data(), 32 * 4, 0);
        // The upload goes straight to the texture, so the target has to be told its highest alpha;
        // with 0 the conversion would make no copy.
        t->alphaMax = 128;
        ramp = texels;
        return t;
    }
    // Covers the texture at its scaled size, 32 x 18, not the target's 16 x 9.
    std::vector<uint32_t> TexelsOf(GSTexture* texture) {
        auto* t = static_cast<GSTextureHeadless*>(texture);
        std::vector<uint32_t> out(static_cast<size_t>(t->width) * t->height);
        for (int32_t y = 0; y < t->height; ++y)
            for (int32_t x = 0; x < t->width; ++x) out[static_cast<size_t>(y) * t->width + x] = PixelOf(*t, x, y);
        return out;
    }
    std::vector<uint32_t> ramp;
};

// Oracle: the texels as uploaded; exact, as correction then decorrection gives back every alpha up to 128.
TEST_F(RtaConversion, CorrectionThenDecorrectionLeavesEveryTexel) {
    Cache::Target* t = AlphaRamp();
    device->ClearCalls();
    t->ConvertWithRtaCorrection();
    EXPECT_TRUE(t->rtaCorrected);
    const std::vector<GSHeadlessCall> copies = CallsOf(7);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ConvertShaderOf(copies[0].shader), shader_convert::kRtaCorrection);
    EXPECT_EQ(copies[0].destinationRect, (GSRectF{0, 0, 32, 18}));
    EXPECT_EQ(TexelsOf(t->texture)[128], ramp[128] | 0xFF000000);  // alpha 128 stands for 255 now
    t->ConvertWithRtaCorrection();                                 // already corrected
    EXPECT_EQ(CallsOf(7).size(), 1u);

    t->ConvertWithRtaDecorrection();
    EXPECT_FALSE(t->rtaCorrected);
    EXPECT_EQ(ConvertShaderOf(CallsOf(7).back().shader), shader_convert::kRtaDecorrection);
    EXPECT_EQ(TexelsOf(t->texture), ramp);
    // Each conversion draws into a new texture that replaces the old one, yet the total is still
    // that of a single 32 x 18 texture at four bytes a texel.
    EXPECT_EQ(cache->targetMemoryUsage, 32u * 18 * 4);
}

TEST_F(RtaConversion, WithoutAlphaOrWithoutATextureOnlyTheFlagChanges) {
    Cache::Target* t = AlphaRamp();
    // Tells the target that its alpha is 0 throughout. Zero stays zero under the correction, so
    // the flag can change without a copy.
    t->alphaMax = 0;
    device->ClearCalls();
    t->ConvertWithRtaCorrection();
    EXPECT_TRUE(t->rtaCorrected);
    EXPECT_TRUE(device->Calls().empty());

    t->alphaMax = 128;
    GSTexture* before = t->texture;
    device->FailNextAllocations(2);  // the pool retries once after purging
    // No new texture can be had, so the target keeps its old one and its texels, but the flag is
    // cleared all the same.
    t->ConvertWithRtaDecorrection();
    EXPECT_FALSE(t->rtaCorrected);
    EXPECT_EQ(t->texture, before);
    EXPECT_TRUE(CallsOf(7).empty());
    EXPECT_EQ(TexelsOf(t->texture), ramp);

    // A depth target has no alpha to correct, so here even the flag stays as it was.
    Cache::Target* depth = MakeTarget(0x800, 1, psm::Z_32, 16, 16, Cache::kDepthTarget);
    depth->alphaMax = 128;
    depth->ConvertWithRtaCorrection();
    EXPECT_FALSE(depth->rtaCorrected);
}

TEST_F(TargetRects, ScratchDescriptorKeepsItsFourthWord) {
    Cache::DrawScratchDescriptor d;
    // Different values in all eight words show which ones a later call replaces.
    for (uint32_t i = 0; i < 8; ++i) d.words[i] = 100 + i;
    cache->SetDrawScratchInfoFrom(d);
    EXPECT_EQ(cache->DrawScratchInfo().words[7], 107u);
    // Replaces words 0 to 2, keeps word 3 (103 from the descriptor set before) and clears words 4
    // to 7.
    cache->SetDrawScratchInfo(0x1234, 5, 6);
    const Cache::DrawScratchDescriptor now = cache->DrawScratchInfo();
    EXPECT_EQ((std::vector<uint32_t>(now.words, now.words + 8)),
              (std::vector<uint32_t>{0x1234, 5, 6, 103, 0, 0, 0, 0}));
}

}  // namespace
