// Found targets adapted to a request and target textures resized, on the headless device. Texel checks:
// oracle the headless device's nearest stretch copy (each destination pixel takes the source texel under its
// centre); exact.

#include <gtest/gtest.h>

#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Checks how the texture cache reshapes a target it already holds when a request needs another
// size, scale or pixel format. A test makes a target, calls a resize, adapt or grow entry point of
// the cache, then looks at the target's texels, rectangles and state, and in several tests at the
// calls the headless device recorded or at the cache's memory count. ClearCalls goes right before
// the step under test, because the call log would otherwise still hold the set-up. Three of the
// table-driven tests end each row with DropAll, so the next row's target at the same base meets no
// leftovers.
class Adaptation : public TextureCacheTest {
protected:
    // Each texel carries its own position, x in the low byte and y in the next, so a wrong texel
    // tells which source texel was taken: (63, 31) gives 0x40001F3F. Positions are distinct up to
    // 255 on either axis.
    static uint32_t Pattern(int32_t x, int32_t y) { return 0x40000000u | uint32_t(y) << 8 | uint32_t(x); }

    // Sets the format, size and draw rectangle; the other fields keep their defaults, and a test
    // that needs a frame mask or a source sets it on the returned request.
    Cache::TargetRequest Request(uint32_t bp, uint32_t bw, uint32_t psm, GSSize size, const GSRect& drawRect) {
        Cache::TargetRequest q;
        q.TEX0 = {Tex0(bp, bw, psm)};
        q.size = size;
        q.drawRect = drawRect;
        return q;
    }
    // The plan repeats the request's own size and scale, so whatever changes comes from the
    // difference between the target and the request.
    Cache::Target* Adapt(Cache::Target* t, const Cache::TargetRequest& q) {
        Cache::ResizePlan plan;
        plan.requested = q.size;
        plan.scale = q.scale;
        return cache->AdaptFoundTarget(plan, t, q, false);
    }
};

TEST_F(Adaptation, ResizingCarriesTheTextureOverByItsState) {
    struct Row {
        GSTextureState state;
        GSTextureState after;
        size_t copies;
    };
    // A valid texture has contents to copy. A pending clear or a discarded texture has none worth
    // copying, so the state moves to the new texture without a copy.
    for (const Row& r : {Row{GSTextureState::Valid, GSTextureState::Valid, 1},
                         Row{GSTextureState::ClearPending, GSTextureState::ClearPending, 0},
                         Row{GSTextureState::Discarded, GSTextureState::Discarded, 0}}) {
        SCOPED_TRACE(static_cast<int>(r.state));
        Cache::Target* t = MakeTarget(0, 1, psm::C_32, 64, 32);
        FillTexture(t->texture, Pattern);
        // Set after the fill, so that ResizeTexture meets exactly the row's state.
        t->texture->state = r.state;
        t->texture->clearValue = 0x12345678;
        GSTexture* old = t->texture;
        device->ClearCalls();
        ASSERT_TRUE(cache->ResizeTexture(*t, 64, 32, true, false, {}, false));  // the same size: nothing
        EXPECT_EQ(t->texture, old);
        EXPECT_TRUE(device->Calls().empty());

        // Grows both axes, which leaves new texels right of column 63 and below row 31.
        ASSERT_TRUE(cache->ResizeTexture(*t, 96, 48, true, false, {}, false));
        EXPECT_NE(t->texture, old);
        EXPECT_EQ(t->unscaledSize.width, 96);
        EXPECT_EQ(t->texture->height, 48);
        EXPECT_EQ(t->texture->state, r.after);
        EXPECT_EQ(CallsOf(30).size(), r.copies);  // CopyTextureRect
        if (r.state == GSTextureState::ClearPending) {
            EXPECT_EQ(t->texture->clearValue, 0x12345678u);
        }
        if (r.state == GSTextureState::Valid) {
            EXPECT_EQ(TexelOf(t->texture, 63, 31), Pattern(63, 31));
            EXPECT_EQ(TexelOf(t->texture, 64, 31), 0u);  // the new area is cleared
        }
        // The running count must equal a fresh sum over the targets: the replaced texture has to
        // be taken off and the new one added. Targets of earlier rows are not dropped here, so the
        // sum goes over the whole list and not over t alone.
        uint64_t counted = 0;
        for (const Cache::Target* each : Targets()) counted += Cache::CountedBytes(each->texture);
        EXPECT_EQ(cache->targetMemoryUsage, counted);
    }
}

TEST_F(Adaptation, AFailedResizeNamesTheNewSizeThenTheOld) {
    Cache::Target* t = MakeTarget(0, 1, psm::C_32, 64, 32);
    GSTexture* old = t->texture;
    testing_support::LogCapture log;
    // Both queued failures are needed if the allocation is tried a second time; a single one would
    // let that second try succeed. The target must then come out with its old texture and height.
    device->FailNextAllocations(2);
    EXPECT_FALSE(cache->ResizeTexture(*t, 64, 64, true, false, {}, false));
    EXPECT_TRUE(log.Contains("(ResizeTexture) Failed to allocate 64x64 texture from 64x32 texture"));
    EXPECT_EQ(t->texture, old);
    EXPECT_EQ(t->unscaledSize.height, 32);
}

TEST_F(Adaptation, AnUpscaledColourTargetIsDownscaledWithTheNativeHalfPixelMinimum) {
    renderer->upscale = 2.0f;
    // The 128 x 64 texture shrinks to 64 x 32 in both modes. What differs is the source's first
    // texel: 2 on both axes in mode 4, 0 in mode 0.
    for (const uint8_t mode : {uint8_t{4}, uint8_t{0}}) {
        SCOPED_TRACE(mode);
        ActiveGSOptions.TexelOffsetMode = mode;
        Cache::Target* t = MakeTarget(0, 1, psm::C_32, 64, 32, Cache::kColorTarget, 2.0f);
        device->ClearCalls();
        Cache::Target* adapted = Adapt(t, Request(0, 1, psm::C_32, {64, 32}, {0, 0, 8, 8}));
        ASSERT_EQ(adapted, t);
        const std::vector<GSHeadlessCall> downscales = CallsOf(35);
        ASSERT_EQ(downscales.size(), 1u);
        EXPECT_EQ(downscales[0].shader, 2u);  // the factor
        EXPECT_EQ(downscales[0].rect.left, mode == 4 ? 2 : 0);
        EXPECT_EQ(downscales[0].rect.top, mode == 4 ? 2 : 0);
        EXPECT_EQ(downscales[0].destinationRect, (GSRectF{0, 0, 64, 32}));
        EXPECT_EQ(t->scale, 1.0f);
        EXPECT_EQ(t->texture->width, 64);
        EXPECT_EQ(t->downscaleAllowed, 1);
        cache->DropAll(true, true, false);
    }
}

// A 64-pixel-wide page holds 32 rows at 32 bits and 64 rows at 16 bits, so the same memory has
// twice the rows after the first change and half of them after the second. Going up, row 33 shows
// old row 16.
TEST_F(Adaptation, ThirtyTwoTo16BitsDoublesTheValidRowsAndTheReverseHalvesThem) {
    Cache::Target* wide = MakeTarget(0, 1, psm::C_32, 64, 32);
    wide->validRGB = 1;
    FillTexture(wide->texture, Pattern);
    ASSERT_EQ(Adapt(wide, Request(0, 1, psm::C_16, {64, 32}, {0, 0, 8, 8})), wide);
    EXPECT_EQ(wide->TEX0.psm(), psm::C_16);
    EXPECT_EQ(wide->validRect, (GSRect{0, 0, 64, 64}));
    EXPECT_EQ(wide->unscaledSize.height, 64);
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(TexelOf(wide->texture, x, y), Pattern(x, y / 2)) << x << "," << y;

    // Halving puts each destination row's centre on the border of two source rows, and the lower
    // one is taken: row 5 has its centre at 5.5 x 2 = 11, which is source row 11, or 2 x 5 + 1.
    Cache::Target* tall = MakeTarget(0x400, 1, psm::C_16, 64, 64);
    tall->validRGB = 1;
    FillTexture(tall->texture, Pattern);
    ASSERT_EQ(Adapt(tall, Request(0x400, 1, psm::C_32, {64, 64}, {0, 0, 8, 8})), tall);
    EXPECT_EQ(tall->TEX0.psm(), psm::C_32);
    EXPECT_EQ(tall->validRect, (GSRect{0, 0, 64, 32}));
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x)
            ASSERT_EQ(TexelOf(tall->texture, x, y), Pattern(x, 2 * y + 1)) << x << "," << y;
}

TEST_F(Adaptation, ADrawOverTheWholeValidAreaDropsWhatItOverwrites) {
    struct Row {
        const char* why;
        bool alpha;
        uint32_t frameMask;
        size_t regionsLeft;
        GSTextureState state;
    };
    // Frame mask bits that are set keep the old bits, so 0xFF000000 protects alpha. That matters
    // in the last row alone, where the old alpha is valid: its pending alpha upload and the
    // texture's contents must survive the draw.
    const Row rows[] = {
        {"no valid alpha", false, 0xFF000000, 0, GSTextureState::Discarded},
        {"alpha written", true, 0, 0, GSTextureState::Discarded},
        {"alpha kept", true, 0xFF000000, 1, GSTextureState::Valid},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        Cache::Target* t = MakeTarget(0, 1, psm::C_32, 64, 32);
        t->texture->state = GSTextureState::Valid;
        t->validRGB = 1;
        t->validAlphaLow = t->validAlphaHigh = r.alpha;
        // One region waits for colour (mask 0x7) and one for alpha (0x8), so that the draw can
        // drop one and leave the other.
        t->AddDirtyRegion({0, 0, 32, 32}, psm::C_32, 1, 0x7, true);
        t->AddDirtyRegion({32, 0, 64, 16}, psm::C_32, 1, 0x8, true);
        Cache::TargetRequest q = Request(0, 1, psm::C_32, {64, 32}, {0, 0, 64, 32});
        q.frameMask = r.frameMask;
        ASSERT_EQ(Adapt(t, q), t);
        EXPECT_EQ(t->dirtyRegions.size(), r.regionsLeft);
        EXPECT_EQ(t->texture->state, r.state);
        cache->DropAll(true, true, false);
    }
}

TEST_F(Adaptation, ADisplayGrowsItsTargetAtMostTo1280Rows) {
    Cache::Target* t = MakeTarget(0, 10, psm::C_32, 640, 448);
    // Of the 1400 rows asked for, 1280 are granted. Rows 0 to 447 keep their texels, and the added
    // rows are marked dirty so that they get filled from local memory.
    cache->GrowDisplayTarget(*t, {Tex0(0, 10, psm::C_32)}, 640, 1400);
    EXPECT_EQ(t->unscaledSize.height, 1280);
    EXPECT_EQ(t->texture->height, 1280);
    EXPECT_EQ(t->validRect, (GSRect{0, 0, 640, 1280}));
    ASSERT_EQ(t->dirtyRegions.size(), 1u);
    EXPECT_EQ(t->dirtyRegions[0].rect, (GSRect{0, 448, 640, 1280}));
    EXPECT_EQ(cache->KnownTargetSize(0, 10, psm::C_32, 0, 0, false).height, 1280);
    device->ClearCalls();
    cache->GrowDisplayTarget(*t, {Tex0(0, 10, psm::C_32)}, 640, 448);  // already large enough
    EXPECT_TRUE(device->Calls().empty());
}

TEST_F(Adaptation, ASampledTargetGrowsByTwoStripsOnlyWhenItsValidAreaFillsIt) {
    struct Row {
        const char* why;
        GSRect valid;
        GSRect read;
        size_t strips;
    };
    // Growth needs a valid area that fills the target and a read that goes clearly past it; a
    // single row and column beyond is not enough.
    const Row rows[] = {
        {"valid over the whole size", {0, 0, 64, 32}, {0, 0, 80, 48}, 2},
        {"valid over part of it", {0, 0, 32, 32}, {0, 0, 80, 48}, 0},
        {"a pixel beyond", {0, 0, 64, 32}, {0, 0, 65, 33}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        Cache::Target* t = MakeTarget(0, 1, psm::C_32, 64, 32);
        t->validRect = r.valid;
        cache->GrowTargetToRect(*t, r.read, 0, psm::C_32, 1);
        ASSERT_EQ(t->dirtyRegions.size(), r.strips);
        if (r.strips == 0) {
            EXPECT_EQ(t->unscaledSize.height, 32);
        } else {
            // The bottom strip takes the full new width and the right strip stops at old row 32,
            // so the new corner from (64, 32) to (80, 48) is uploaded once.
            EXPECT_EQ(t->dirtyRegions[0].rect, (GSRect{0, 32, 80, 48}));
            EXPECT_EQ(t->dirtyRegions[1].rect, (GSRect{64, 0, 80, 32}));
            EXPECT_EQ(t->validRect, (GSRect{0, 0, 80, 48}));
            EXPECT_EQ(t->unscaledSize.width, 80);
            EXPECT_EQ(t->unscaledSize.height, 48);
        }
        cache->DropAll(true, true, false);
    }
}

// The draw's source made from the target keeps the target's old texture when the target changes format; a copy
// the source held of its own is let go.
TEST_F(Adaptation, ASourceOfTheTargetKeepsItsOldTextureAcrossAFormatChange) {
    Cache::Target* t = MakeTarget(0, 1, psm::C_16, 64, 64);
    t->validRGB = 1;
    auto* source = new Cache::Source(t->TEX0, {0});
    source->fromTarget = 1;
    source->fromTargetPtr = t;
    source->texture = device->ObtainSampledTexture(64, 64, 1, gs_texture_format::kColor, false);
    // The source's texture was obtained outside the cache's own paths, so its bytes are added by
    // hand. Without this the count would be off once the cache lets that texture go.
    cache->targetMemoryUsage += Cache::CountedBytes(source->texture);
    cache->temporarySource = source;
    GSTexture* old = t->texture;
    Cache::TargetRequest q = Request(0, 1, psm::C_32, {64, 64}, {0, 0, 8, 8});
    q.source = source;
    ASSERT_EQ(Adapt(t, q), t);
    EXPECT_EQ(source->texture, old);
    EXPECT_NE(t->texture, old);
    // Two textures remain counted, the target's new one and the old one the source now holds; the
    // source's first texture has left the count.
    EXPECT_EQ(cache->targetMemoryUsage, Cache::CountedBytes(t->texture) + Cache::CountedBytes(old));
}

}  // namespace
