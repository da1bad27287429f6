// What a new target takes from the upload log and from the older targets under it. Texel checks: oracle the
// headless device's plain copies (CopyTextureRect) of known patterns; exact.

#include <gtest/gtest.h>

#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Checks what PreloadTarget does to a freshly allocated target, to the upload log and to older
// targets sharing its memory. A test sets up older targets or logged uploads, allocates the new
// target with NewTarget, and then calls Run. It goes on to check the dirty regions, valid
// rectangles, target lists and sometimes single texels. Many expected numbers follow from the page
// size: a 32-bit page is 64x32 pixels and a 16-bit one 64x64, each 32 blocks long, so base 32 at
// buffer width 1 is the second page.
class Preload : public TextureCacheTest {
protected:
    // A target made but not yet preloaded, and the preload with the rectangles the target's size gives.
    Cache::Target* NewTarget(uint32_t bp, uint32_t bw, uint32_t psm, GSSize size, int32_t type = Cache::kColorTarget) {
        return cache->AllocateTarget({Tex0(bp, bw, psm)}, size.width, size.height, 1.0f, type, true);
    }
    // Passes the target's own registers and texture size, leaving validSize as the one size a test
    // can vary on its own. No source is passed along.
    bool Run(Cache::Target* t, GSSize validSize, bool isFrame, bool preload, bool preserve, const GSRect& drawRect) {
        return cache->PreloadTarget(t->TEX0, t->unscaledSize, validSize, isFrame, preload, preserve, drawRect, t,
                                    nullptr);
    }
};

TEST_F(Preload, AWidthlessTargetTallerThanAPageSkipsTheLogButStillTrimsOlderTargets) {
    // A 16-bit page is 64 rows high, so these 128 rows fill blocks 0 to 63 and the new target's
    // base 32 falls at row 64.
    Cache::Target* older = MakeTarget(0, 1, psm::C_16, 64, 128);
    LogUpload(32, 0, psm::C_32, {0, 0, 64, 64}, 3, 0);
    Cache::Target* t = NewTarget(32, 0, psm::C_32, {64, 64});
    EXPECT_FALSE(Run(t, {64, 64}, false, false, true, {}));
    EXPECT_TRUE(t->dirtyRegions.empty());
    EXPECT_EQ(t->validRect, GSRect{});
    // The upload matches the new target's base, width and format, yet it must stay logged because
    // this path does not consult the log.
    EXPECT_EQ(renderer->uploads.size(), 1u);
    EXPECT_EQ(older->validRect, (GSRect{0, 0, 64, 64}));  // cut at the new target's base
}

TEST_F(Preload, ARecentGpuClearOfAFrameIsConsumedAndReported) {
    GSState::drawCounter = 10;
    struct Row {
        uint64_t drawNumber;
        uint32_t bw;
        bool cleared;
    };
    // At draw 10 a clear from draw 9 or 10 still counts and one from draw 8 is too old. The last
    // row is recent enough but has another buffer width, so it is not taken for a clear of this
    // target.
    for (const Row& r : {Row{9, 1, true}, Row{10, 1, true}, Row{8, 1, false}, Row{10, 2, false}}) {
        SCOPED_TRACE(r.drawNumber);
        // Every row reuses the same base, so targets and log entries left by the row before would
        // change the result.
        cache->DropAll(true, true, false);
        renderer->uploads.clear();
        LogUpload(0x100, r.bw, psm::C_32, {0, 0, 64, 32}, 3, r.drawNumber);
        Cache::Target* t = NewTarget(0x100, 1, psm::C_32, {64, 32});
        EXPECT_EQ(Run(t, {64, 32}, true, false, false, {}), r.cleared);
        EXPECT_EQ(renderer->uploads.empty(), r.cleared);
        ASSERT_EQ(t->dirtyRegions.size(), 1u);  // a frame is loaded whole either way
        EXPECT_EQ(t->dirtyRegions[0].rect, (GSRect{0, 0, 64, 32}));
    }
}

TEST_F(Preload, MemoryCountsAsClearedOnlyWhenEveryUploadUnderTheTargetWasAGpuClear) {
    for (const bool mixed : {false, true}) {
        SCOPED_TRACE(mixed);
        cache->DropAll(true, true, false);
        renderer->uploads.clear();
        // The newest first: the older one reaches the target's end and ends the walk.
        LogUpload(0x100, 1, psm::C_32, {0, 16, 64, 32}, mixed ? 0 : 3, 1);
        LogUpload(0x100, 1, psm::C_32, {0, 0, 64, 16}, 3, 2);
        Cache::Target* t = NewTarget(0x100, 1, psm::C_32, {64, 32});
        // The return value reports a clear. One ordinary upload among the two is enough to turn it
        // false, although the dirty region is the same in both cases.
        EXPECT_EQ(Run(t, {64, 32}, false, false, false, {0, 0, 8, 8}), !mixed);
        // The two uploads cover rows 0 to 16 and 16 to 32, and end up as a single region over the
        // whole target.
        ASSERT_EQ(t->dirtyRegions.size(), 1u);
        EXPECT_EQ(t->dirtyRegions[0].rect, (GSRect{0, 0, 64, 32}));
    }
}

TEST_F(Preload, TheLogIsSearchedBackOnly500DrawsFromTheNewestUpload) {
    for (const uint64_t newest : {uint64_t{400}, uint64_t{600}}) {
        SCOPED_TRACE(newest);
        cache->DropAll(true, true, false);
        renderer->uploads.clear();
        LogUpload(0x200, 1, psm::C_32, {0, 0, 64, 32}, 0, 0);
        // Lies far from the target and serves only to set the draw number from which the search
        // distance is measured.
        LogUpload(0x2000, 1, psm::C_32, {0, 0, 64, 32}, 0, newest);
        Cache::Target* t = NewTarget(0x200, 1, psm::C_32, {64, 32});
        Run(t, {64, 32}, false, false, false, {0, 0, 8, 8});
        // The upload under the target is from draw 0: with the newest at 400 it is 400 draws back
        // and found, with the newest at 600 it is beyond the 500 limit and ignored.
        EXPECT_EQ(t->dirtyRegions.size(), newest == 400 ? 1u : 0u);
    }
}

TEST_F(Preload, AnUploadOfTheWholeTargetInItsLayoutLeavesTheLog) {
    struct Row {
        GSRect rect;
        bool removed;
    };
    // The first upload covers the target exactly and is used up. The second reaches 32 rows past
    // its end, so it has to stay in the log for whatever lies there.
    for (const Row& r : {Row{{0, 0, 64, 32}, true}, Row{{0, 0, 64, 64}, false}}) {
        cache->DropAll(true, true, false);
        renderer->uploads.clear();
        LogUpload(0x200, 1, psm::C_32, r.rect, 0, 0);
        Cache::Target* t = NewTarget(0x200, 1, psm::C_32, {64, 32});
        // The valid size is smaller than either upload, so a valid rectangle equal to the upload's
        // can only come from the merge.
        Run(t, {32, 32}, false, false, false, {0, 0, 8, 8});
        EXPECT_EQ(renderer->uploads.empty(), r.removed);
        EXPECT_EQ(t->validRect, r.rect);  // merged with the upload's rectangle
        ASSERT_EQ(t->dirtyRegions.size(), 1u);
        // The dirty region is clipped to the 64x32 texture even when the valid rectangle has grown
        // to 64 rows.
        EXPECT_EQ(t->dirtyRegions[0].rect, (GSRect{0, 0, 64, 32}));
    }
}

TEST_F(Preload, ATargetInTheMiddleOfAnOlderOneTakesItsLowerHalf) {
    Cache::Target* older = MakeTarget(0, 1, psm::C_32, 64, 64);
    older->drawnRect = {0, 0, 64, 64};
    // Marks all channels as valid, so that the older target has data worth copying.
    older->validRGB = older->validAlphaLow = older->validAlphaHigh = 1;
    // Each texel encodes its own position, x in the low byte and y in the next, so a copy from the
    // wrong row or column shows up at once.
    FillTexture(older->texture, [](int32_t x, int32_t y) { return 0x80000000u | uint32_t(y) << 8 | uint32_t(x); });
    Cache::Target* t = NewTarget(32, 1, psm::C_32, {64, 32});
    EXPECT_FALSE(Run(t, {64, 32}, false, false, true, {0, 0, 64, 32}));
    EXPECT_TRUE(t->dirtyRegions.empty());  // the copy covers what memory would have supplied
    EXPECT_EQ(t->validRGB, 1);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x)
            ASSERT_EQ(TexelOf(t->texture, x, y), 0x80000000u | uint32_t(y + 32) << 8 | uint32_t(x)) << x << "," << y;
    EXPECT_EQ(older->validRect, (GSRect{0, 0, 64, 32}));
    EXPECT_EQ(older->drawnRect, (GSRect{0, 0, 64, 32}));
    // The 32 rows left are one page, blocks 0 to 31, which ends right before the new target's
    // base.
    EXPECT_EQ(older->endBlock, 31u);
}

TEST_F(Preload, AnOlderNeighbourStartingInsideGivesItsTexelsAtItsPageOffsetAndGoes) {
    Cache::Target* neighbour = MakeTarget(32, 1, psm::C_32, 64, 32);
    neighbour->validRGB = neighbour->validAlphaLow = neighbour->validAlphaHigh = 1;
    FillTexture(neighbour->texture, [](int32_t x, int32_t y) { return 0x40000000u | uint32_t(y) << 8 | uint32_t(x); });
    Cache::Target* t = NewTarget(0, 1, psm::C_32, {64, 96});
    EXPECT_FALSE(Run(t, {64, 96}, false, false, false, {}));
    // The neighbour has left the list, so its pointer must not be used after this point.
    EXPECT_EQ(ListOf(Cache::kColorTarget), std::vector<Cache::Target*>{t});
    EXPECT_EQ(t->validRGB, 1);
    for (int32_t y = 0; y < 96; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            const bool moved = y >= 32 && y < 64;
            // Base 32 is one page into the new target, hence row 32: row 40 must hold the
            // neighbour's row 8. Rows outside 32 to 63 were not written and read as zero.
            const uint32_t expected = moved ? 0x40000000u | uint32_t(y - 32) << 8 | uint32_t(x) : 0u;
            ASSERT_EQ(TexelOf(t->texture, x, y), expected) << x << "," << y;
        }
}

TEST_F(Preload, ANeighbourThatWouldNeedALargerTextureStaysWhenNoneCanBeHad) {
    Cache::Target* neighbour = MakeTarget(32, 1, psm::C_32, 64, 64);
    // The neighbour would land at rows 32 to 95, so taking it in needs 96 rows where this texture
    // has 64.
    Cache::Target* t = NewTarget(0, 1, psm::C_32, {64, 64});
    GSState::drawCounter = 77;
    testing_support::LogCapture log;
    // Two failures are needed because the pool tries again once after purging.
    device->FailNextAllocations(2);
    Run(t, {64, 96}, false, false, false, {});
    EXPECT_TRUE(log.Contains("Failed to resize target on preload? Draw 77"));
    EXPECT_EQ(ListOf(Cache::kColorTarget).size(), 2u);
    EXPECT_EQ(neighbour->validRect, (GSRect{0, 0, 64, 64}));
    EXPECT_EQ(t->unscaledSize.height, 64);
}

TEST_F(Preload, ADepthTargetInsideAnOlderOneOnlyCutsItWithoutTheInsideOption) {
    Cache::Target* older = MakeTarget(0, 1, psm::Z_32, 64, 96, Cache::kDepthTarget);
    older->drawnRect = {0, 0, 64, 96};
    Cache::Target* t = NewTarget(64, 1, psm::Z_32, {64, 32}, Cache::kDepthTarget);
    Run(t, {64, 32}, false, false, false, {0, 0, 64, 32});
    // Base 64 is two pages in, at row 64, so the older target keeps rows 0 to 63 and blocks 0 to
    // 63.
    EXPECT_EQ(older->validRect, (GSRect{0, 0, 64, 64}));
    EXPECT_EQ(older->drawnRect, (GSRect{0, 0, 64, 64}));
    EXPECT_EQ(older->endBlock, 63u);
    EXPECT_EQ(t->TEX0.tbp0(), 64u);
    EXPECT_EQ(ListOf(Cache::kDepthTarget).size(), 2u);
}

TEST_F(Preload, ADepthTargetInsideAnOlderOneTakesItsPlaceWithTheInsideOption) {
    ActiveGSOptions.TargetInsideLookupLevel = 1;
    Cache::Target* older = MakeTarget(0, 1, psm::Z_32, 64, 96, Cache::kDepthTarget);
    older->drawnRect = {0, 0, 64, 96};
    older->validRGB = 1;
    Cache::Target* t = NewTarget(64, 1, psm::Z_32, {64, 32}, Cache::kDepthTarget);
    Run(t, {64, 32}, false, false, false, {0, 0, 64, 32});
    // The new target gives up its base 64 and takes over the older one's base, 96 rows and end
    // block 95, along with its valid colour flag, which the older target loses.
    EXPECT_EQ(t->TEX0.tbp0(), 0u);
    EXPECT_EQ(t->validRect, (GSRect{0, 0, 64, 96}));
    EXPECT_EQ(t->endBlock, 95u);
    EXPECT_EQ(t->unscaledSize.height, 96);
    EXPECT_EQ(t->validRGB, 1);
    EXPECT_EQ(older->validRGB, 0);
    EXPECT_EQ(older->depthAliased, 1);
    // A write at the base it took reaches it there.
    cache->InvalidateCachedRange(0, 1, psm::Z_32, {0, 0, 64, 32}, true);
    // Block 0 lies outside the range the target was allocated with, so this shows that
    // invalidation finds it under its new base.
    EXPECT_EQ(t->dirtyRegions.size(), 1u);
}

// A source that keeps the texture of a target the preload removes, or is pointed at the new target, leaves
// every memory counter the sum of what it counts.
TEST_F(Preload, SourcesOfRemovedTargetsKeepTheCountersTrue) {
    // Recomputes both counters from the live objects. A source's own texture counts as target
    // memory while the source is linked to a target and as source memory otherwise; a shared
    // texture adds nothing, since its owner already counts it.
    const auto countersHold = [&] {
        uint64_t targets = 0, sources = 0;
        for (const Cache::Target* t : Targets()) targets += Cache::CountedBytes(t->texture);
        for (const Cache::Source* s : cache->sourceMap.sources)
            (s->fromTargetPtr ? targets : sources) += s->sharedTexture ? 0 : Cache::CountedBytes(s->texture);
        EXPECT_EQ(cache->targetMemoryUsage, targets);
        EXPECT_EQ(cache->sourceMemoryUsage, sources);
    };
    // Builds a source linked to the target, either with a copy of its own, whose bytes are added
    // to target memory as countersHold expects, or as a view sharing the target's texture. The
    // pages are filled in before the source enters the map, which keeps lists of sources by page.
    const auto sourceOf = [&](Cache::Target* t, bool ownCopy) {
        auto* s = new Cache::Source(t->TEX0, {0});
        s->pages = GSPageWalker::ForRect(GSMakeBufferLayout(t->TEX0.tbp0(), 1, t->TEX0.psm()), {0, 0, 64, 32});
        s->fromTarget = 1;
        s->fromTargetPtr = t;
        if (ownCopy) {
            s->texture = device->ObtainSampledTexture(64, 32, 1, gs_texture_format::kColor, false);
            cache->targetMemoryUsage += Cache::CountedBytes(s->texture);
        } else {
            s->texture = t->texture;
            s->sharedTexture = s->targetDirect = 1;
        }
        cache->sourceMap.Add(s);
        return s;
    };

    // A depth target whose older neighbour starting inside it goes: the source takes the neighbour's texture.
    Cache::Target* olderDepth = MakeTarget(32, 1, psm::Z_32, 64, 32, Cache::kDepthTarget);
    Cache::Source* depthView = sourceOf(olderDepth, false);
    Cache::Target* depth = NewTarget(0, 1, psm::Z_32, {64, 64}, Cache::kDepthTarget);
    cache->PreloadTarget(depth->TEX0, {64, 64}, {64, 64}, false, false, false, {}, depth, depthView);
    EXPECT_EQ(ListOf(Cache::kDepthTarget), std::vector<Cache::Target*>{depth});
    EXPECT_EQ(depthView->fromTargetPtr, nullptr);
    // The view now owns the texture and has no target, so its bytes must have moved from the
    // target counter to the source counter.
    EXPECT_EQ(depthView->sharedTexture, 0);
    countersHold();

    // A colour neighbour moved into the new target: a source with a copy of its own lets the copy go.
    Cache::Target* olderColour = MakeTarget(0x420, 1, psm::C_32, 64, 32);
    Cache::Source* copy = sourceOf(olderColour, true);
    Cache::Target* colour = NewTarget(0x400, 1, psm::C_32, {64, 96});
    cache->PreloadTarget(colour->TEX0, {64, 96}, {64, 96}, false, false, false, {}, colour, copy);
    EXPECT_EQ(copy->fromTargetPtr, colour);
    // The source now shares the new target's texture, so the bytes of its former copy must have
    // left the target counter.
    EXPECT_EQ(copy->texture, colour->texture);
    countersHold();
}

}  // namespace
