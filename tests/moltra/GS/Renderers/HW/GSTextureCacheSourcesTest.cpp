// Sources made from local memory on the headless device: their block uploads, pages and palettes. Oracle for
// texels: GSLocalMemory::ReadTextureRect of the same rectangle with the source's TEXA (colour), and the
// format's 8-bit index reader (palette indices); exact.

#include <gtest/gtest.h>
#define XXH_STATIC_LINKING_ONLY  // the streaming state lives on the stack
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

class Sources : public TextureCacheTest {
protected:
    // The base SetUp has to run first, since the lines after it write to the renderer.
    void SetUp() override {
        TextureCacheTest::SetUp();
        ActiveGSOptions.TexturePreloading = 0;  // block uploads, no hash cache
        // The draw renders far from the textures, so their sources outlive it.
        renderer->cachedFRAME.raw = 0x100;
        renderer->cachedZBUF.raw = 0x101;
    }

    // The seed fixes the contents, so runs repeat exactly; a test that needs memory to change
    // fills again with another seed.
    void FillRandom(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect, uint32_t seed) {
        std::mt19937 rng(seed);
        WritePixels(bp, bw, psm, rect, [&](int32_t, int32_t) { return static_cast<uint32_t>(rng()); });
    }

    // Asks for a source straight from local memory: no target, no region and a CLAMP of 0. The
    // result is null when its texture cannot be allocated.
    Cache::Source* Make(uint64_t tex0, uint64_t texa = 0, GSTexture* paletteTexture = nullptr) {
        return cache->CreateSource({tex0}, {texa}, {0}, nullptr, 0, 0, nullptr, nullptr, paletteTexture, {}, false);
    }

    // Palette index textures hold one byte per texel. Widening it to 32 bits lets the same vector
    // comparison serve both indices and colours.
    static std::vector<uint32_t> TexelsOf(GSTexture* t, const GSRect& r) {
        std::vector<uint32_t> out;
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x)
                out.push_back(t->format == gs_texture_format::kUNorm8 ? *Headless(t).BlockAt(0, x, y)
                                                                      : TexelOf(t, x, y));
        return out;
    }

    // The reader fills bytes at a pitch of w, without gaps between rows, so the order matches that
    // of TexelsOf.
    std::vector<uint32_t> IndicesOf(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& r) {
        const int32_t w = r.right - r.left, h = r.bottom - r.top;
        std::vector<uint8_t> bytes(static_cast<size_t>(w) * h);
        GSPixelFormatTable[psm].readTextureIndexed(*memory, GSMakeBufferLayout(bp, bw, psm), r, bytes.data(), w, 0);
        return {bytes.begin(), bytes.end()};
    }

    // Counts UploadRect calls recorded since the last ClearCalls. Data written through a mapping
    // does not show here, so a test that has to see every upload refuses maps first.
    size_t Uploads() const { return CountOf(GSHeadlessCall::Object::Texture, "UploadRect"); }
};

struct UploadCase {
    const char* name;
    uint32_t psm;
    uint64_t texa;
    bool indices;  // sampled as 8-bit palette indices
};
// The C_16 case gives its two alpha values different numbers, 0x20 and 0x40, and sets AEM as well,
// so mixing them up would show in the texels.
constexpr UploadCase kUploadCases[] = {
    {"C_32", psm::C_32, 0, false},
    {"C_16 with TEXA and AEM", psm::C_16, uint64_t{0x40} << 32 | 0x8000 | 0x20, false},
    {"P_8, 256 entries", psm::P_8, 0, true},
    {"P_4, 16 entries", psm::P_4, 0, true},
    {"P_8H", psm::P_8H, 0, true},
};

TEST_F(Sources, BlockUploadsHoldLocalMemoryAndASecondDrawUploadsNothing) {
    // Keeps palette indices in the texture and the palette in a texture of its own; the check on
    // paletteTexture below relies on this.
    ActiveGSOptions.GpuPaletteConversion = 1;
    for (const UploadCase& c : kUploadCases) {
        SCOPED_TRACE(c.name);
        FillRandom(0, 2, c.psm, {0, 0, 128, 128}, 3);
        device->RefuseMaps(true);  // every block goes through UploadRect
        Cache::Source* s = Make(Tex0(0, 2, c.psm, 7, 7), c.texa);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->paletteTexture != nullptr, c.indices);
        const GSRect rect{0, 0, 128, 128};
        s->UpdateRect(rect, 0);
        if (c.indices)
            EXPECT_EQ(TexelsOf(s->texture, rect), IndicesOf(0, 2, c.psm, rect));
        else
            EXPECT_EQ(TexelsOf(s->texture, rect), ReadTexels(0, 2, c.psm, rect, c.texa));

        device->ClearCalls();
        // The counter is a running total, so only its difference from this snapshot means
        // anything. Together with the upload count it shows that the second pass neither read
        // local memory nor sent anything to the device.
        const uint64_t unswizzled = GSUnswizzledBytes;
        // With the mark for the complete layer gone, UpdateRect cannot stop early; it has to find
        // from the record of each block that nothing is left to load.
        s->completeLayers = 0;  // asked again block by block
        s->UpdateRect(rect, 0);
        EXPECT_EQ(Uploads(), 0u);
        EXPECT_EQ(GSUnswizzledBytes, unswizzled);
        device->RefuseMaps(false);
        // Each case uses block 0 again, so the cache is emptied before the next one writes there
        // in another format; s must not be used after this.
        cache->DropAll(true, true, true);
    }
}

TEST_F(Sources, AWriteIntoOnePageReuploadsExactlyThatPagesBlocks) {
    FillRandom(0, 4, psm::C_32, {0, 0, 256, 256}, 5);
    Cache::Source* s = Make(Tex0(0, 4, psm::C_32, 8, 8));
    s->UpdateRect({0, 0, 256, 256}, 0);
    // The rectangle is exactly one 64 x 32 page of C_32, number 5 of the buffer (row 1 of four
    // pages, column 1). Memory is written first and the cache told afterwards, so that the next
    // update reads the new contents.
    FillRandom(0, 4, psm::C_32, {64, 32, 128, 64}, 6);
    cache->InvalidateCachedRange(0, 4, psm::C_32, {64, 32, 128, 64}, true);
    const uint64_t before = GSUnswizzledBytes;
    s->UpdateRect({0, 0, 256, 256}, 0);
    EXPECT_EQ(GSUnswizzledBytes - before, 32u * 8 * 8);  // the 32 blocks of one page
    // Comparing the whole texture also shows that the other 31 pages kept their texels.
    EXPECT_EQ(TexelsOf(s->texture, {0, 0, 256, 256}), ReadTexels(0, 4, psm::C_32, {0, 0, 256, 256}, 0));
}

TEST_F(Sources, TheQueueMergesRowsAndColumnsAndHoldsAtMostTwo) {
    Cache::Source* s = Make(Tex0(0, 4, psm::C_32, 8, 8));
    const GSBufferLayout layout = GSMakeBufferLayout(0, 4, psm::C_32);
    s->QueueUploadRect({0, 0, 8, 8}, 0, layout);
    s->QueueUploadRect({8, 0, 16, 8}, 0, layout);  // same row: one rectangle
    ASSERT_EQ(s->pendingUploadCount, 1u);
    EXPECT_EQ(s->pendingUploadRects[0], (GSRect{0, 0, 16, 8}));
    // Joining this to {0, 0, 16, 8} would give 16 x 16 and take in the block at (8, 8), which was
    // not asked for, so it waits as a second rectangle.
    s->QueueUploadRect({0, 8, 8, 16}, 0, layout);  // a new row stays apart
    ASSERT_EQ(s->pendingUploadCount, 2u);
    // Two rectangles are already waiting and this one touches neither, so the queue has to send
    // one out here as well.
    s->QueueUploadRect({32, 32, 40, 40}, 0, layout);
    device->ClearCalls();
    s->QueueUploadRect({64, 64, 72, 72}, 0, layout);  // the third apart sends the first out
    ASSERT_EQ(s->pendingUploadCount, 2u);
    EXPECT_EQ(s->pendingUploadRects[0], (GSRect{32, 32, 40, 40}));
    EXPECT_EQ(s->pendingUploadRects[1], (GSRect{64, 64, 72, 72}));
}

TEST_F(Sources, ASmallTextureIsLoadedWholeAndReloadedOnlyWhenItsContentsChange) {
    ActiveGSOptions.TexturePreloading = 1;  // whole loads; the hash cache takes no C_32 texture
    FillRandom(0, 4, psm::C_32, {0, 0, 256, 256}, 7);
    device->RefuseMaps(true);
    Cache::Source* s = Make(Tex0(0, 4, psm::C_32, 8, 8));
    ASSERT_EQ(s->hashCacheEntry, nullptr);
    device->ClearCalls();
    // Only 16 x 16 texels are asked for; the comparison over 256 x 256 below shows that the rest
    // came with them.
    s->UpdateRect({0, 0, 16, 16}, 0);
    EXPECT_EQ(Uploads(), 1u);  // the whole texture in one band
    EXPECT_EQ(TexelsOf(s->texture, {0, 0, 256, 256}), ReadTexels(0, 4, psm::C_32, {0, 0, 256, 256}, 0));

    cache->InvalidateCachedRange(0, 4, psm::C_32, {0, 0, 64, 32}, true);  // written, same contents
    device->ClearCalls();
    // In block mode the invalidation alone would bring the page in again. With whole loads the
    // contents are compared first, and as they are unchanged the upload is skipped.
    s->UpdateRect({0, 0, 16, 16}, 0);
    EXPECT_EQ(Uploads(), 0u);

    // The same page with a new seed: now the contents differ, and the texture has to follow
    // memory.
    FillRandom(0, 4, psm::C_32, {0, 0, 64, 32}, 8);
    cache->InvalidateCachedRange(0, 4, psm::C_32, {0, 0, 64, 32}, true);
    s->UpdateRect({0, 0, 16, 16}, 0);
    EXPECT_EQ(TexelsOf(s->texture, {0, 0, 256, 256}), ReadTexels(0, 4, psm::C_32, {0, 0, 256, 256}, 0));
}

TEST_F(Sources, WithFullPreloadingA256TextureIsHashedAndLoadedOnce) {
    ActiveGSOptions.TexturePreloading = 2;
    FillRandom(0, 4, psm::C_32, {0, 0, 256, 256}, 9);
    Cache::Source* s = Make(Tex0(0, 4, psm::C_32, 8, 8));
    ASSERT_NE(s->hashCacheEntry, nullptr);
    // No UpdateRect has run yet, so these texels were loaded while the source was being created.
    EXPECT_EQ(TexelsOf(s->texture, {0, 0, 256, 256}), ReadTexels(0, 4, psm::C_32, {0, 0, 256, 256}, 0));
    device->ClearCalls();
    const uint64_t before = GSUnswizzledBytes;
    s->UpdateRect({0, 0, 256, 256}, 0);
    // Equal contents lead to the same hash cache entry, so the second source gets the first one's
    // texture instead of a copy, with no further unswizzling.
    Cache::Source* again = Make(Tex0(0, 4, psm::C_32, 8, 8));
    EXPECT_EQ(again->texture, s->texture);
    EXPECT_EQ(Uploads(), 0u);
    EXPECT_EQ(GSUnswizzledBytes, before);
}

TEST_F(Sources, RepetitionFollowsWidthAndSizeAndNumbersBitsByBlockRow) {
    struct Case {
        uint32_t tw, th;
        bool repeating;
    };
    // A P_8 page is 128 x 64. Both textures are 128 wide; 2^6 = 64 rows fit in one page, while 2^7
    // = 128 rows do not, and at a buffer width of 1 only the taller one counts as repeating.
    for (const Case c : {Case{7, 6, false}, Case{7, 7, true}}) {
        SCOPED_TRACE(c.th);
        Cache::Source* s = Make(Tex0(0, 1, psm::P_8, c.tw, c.th));
        EXPECT_EQ(s->repeating, c.repeating);
        cache->DropAll(true, true, true);
    }
    // A repeating source's bit of block (column 2, row 1) is 1 x 128 + 2.
    Cache::Source* s = Make(Tex0(0, 1, psm::P_8, 7, 7));
    s->UpdateRect({32, 16, 48, 32}, 0);  // P_8 blocks are 16 x 16
    // Bit 130 is bit 2 of word 4 (130 / 32 = 4, remainder 2). Comparing the whole word also shows
    // that no other block in it was marked.
    EXPECT_EQ(s->validBlocks[(128 + 2) >> 5], 1u << ((128 + 2) & 31));
}

TEST_F(Sources, ReloadMipLevelIgnoresLayersPastSix) {
    Cache::Source* s = Make(Tex0(0, 4, psm::C_32, 8, 8));
    device->ClearCalls();
    s->ReloadMipLevel({Tex0(0x100, 2, psm::C_32, 7, 7)}, {0, 0, 128, 128}, 7);
    EXPECT_TRUE(device->Calls().empty());
    // Still null: creating the source did not allocate the record of valid blocks, and the ignored
    // layer must not do so either.
    EXPECT_EQ(s->validBlocks, nullptr);
}

TEST_F(Sources, EqualPalettesAreSharedAndClearingLeavesNoAlphaRange) {
    // The two sources have different bases but read the same CLUT, so their palettes have equal
    // contents and one palette object serves both.
    Cache::Source* a = Make(Tex0(0, 2, psm::P_8, 7, 7));
    Cache::Source* b = Make(Tex0(0x200, 2, psm::P_8, 7, 7));
    ASSERT_NE(a->palette, nullptr);
    EXPECT_EQ(a->palette, b->palette);
    cache->ClearSourcePalette(*a, nullptr);
    EXPECT_EQ(a->palette, nullptr);
    // The upper bound goes back to 255, the widest value, and the range is marked as not valid, so
    // that nothing relies on bounds taken from the palette that has gone.
    EXPECT_EQ(a->alphaMax, 255);
    EXPECT_EQ(a->alphaRangeValid, 0);
}

TEST_F(Sources, AFailedTextureLogsAndLeavesTheCountersAlone) {
    testing_support::LogCapture log;
    ActiveGSOptions.GpuPaletteConversion = 1;
    const uint64_t sources = cache->sourceMemoryUsage;
    device->FailNextAllocations(2);  // the pool retries once after purging
    EXPECT_EQ(Make(Tex0(0, 4, psm::C_32, 8, 8)), nullptr);
    EXPECT_TRUE(log.Contains("Failed to allocate 256x256 source texture"));
    // Both failures were used up by the first Make, so they are set again. This source is 8-bit
    // with GPU palette conversion on, and so takes the path with the other message.
    device->FailNextAllocations(2);  // the pool retries once after purging
    EXPECT_EQ(Make(Tex0(0, 4, psm::P_8, 8, 7)), nullptr);
    EXPECT_TRUE(log.Contains("Failed to allocate 256x128 paltex texture"));
    EXPECT_EQ(cache->sourceMemoryUsage, sources);
    EXPECT_TRUE(cache->sourceMap.sources.empty());
}

TEST_F(Sources, ARegionPastTheTextureWidensItAndTheUploadLogEstimatesOne) {
    Cache::SourceRegion wide;
    wide.SetX(16, 320);
    Cache::Source* s =
        cache->CreateSource({Tex0(0, 8, psm::C_32, 8, 8)}, {0}, {0}, nullptr, 0, 0, nullptr, nullptr, nullptr, wide, false);
    // The region runs from 16 to 320, past the 256 texels that a TW of 8 gives, and the texture
    // takes the region's width: 320 - 16 = 304.
    EXPECT_EQ(s->unscaledSize.width, 304);

    // CLAMP on both axes, a draw reading 0..40 x 0..20: an upload of 64 x 48 at the base, 10 draws behind the
    // newest record, names the region; 11 behind it does not.
    const GIFRegCLAMP clamp{1 | 1 << 2};
    const GSRect used{0, 0, 40, 20};
    for (const uint64_t behind : {10u, 11u}) {
        SCOPED_TRACE(behind);
        // Both rounds log the same base, so records left from the first would otherwise take part
        // in the second.
        renderer->uploads.clear();
        LogUpload(0x800, 4, psm::C_32, {0, 0, 64, 48}, 0, 100);
        // This record lies at another base; it only serves as the newest one, from which the age
        // of the first is measured, here 10 or 11 draws.
        LogUpload(0x1000, 4, psm::C_32, {0, 0, 64, 64}, 0, 100 + behind);
        Cache::Source* e = cache->CreateSource({Tex0(0x800, 4, psm::C_32, 8, 8)}, {0}, clamp, nullptr, 0, 0, nullptr,
                                               &used, nullptr, {}, false);
        if (behind == 10) {
            // The 40 x 20 that the draw reads rounds out to one 64 x 32 page, which lies inside
            // the 64 x 48 upload, so the upload sets the size.
            EXPECT_EQ(e->region.RectFor(256, 256), (GSRect{0, 0, 64, 48}));  // the upload; the draw's page is less
        } else {
            EXPECT_EQ(e->region.bits, 0u);
        }
        cache->DropAll(true, true, true);
    }
}

}  // namespace

namespace {

// Adds targets that look already drawn to, so that CreateSource can take its texels from them
// instead of local memory.
class SourcesFromTargets : public Sources {
protected:
    // Sets by hand what a draw of every channel would leave behind: the target is used, and its
    // colour and both halves of its alpha are valid.
    Cache::Target* Drawn(uint32_t bp, uint32_t bw, uint32_t psm, int32_t w, int32_t h) {
        Cache::Target* t = MakeTarget(bp, bw, psm, w, h);
        t->used = 1;
        t->validRGB = t->validAlphaLow = t->validAlphaHigh = 1;
        t->is32BitFormat = 1;
        return t;
    }
    // x and y say where in the target the texture begins.
    Cache::Source* FromTarget(uint64_t tex0, Cache::Target* t, int32_t x = 0, int32_t y = 0) {
        return cache->CreateSource({tex0}, {0}, {0}, t, x, y, nullptr, nullptr, nullptr, {}, false);
    }
};

TEST_F(SourcesFromTargets, AViewWithOffsetsSharesTheTextureAndCountsNoMemory) {
    Cache::Target* t = Drawn(0, 4, psm::C_32, 256, 256);
    const uint64_t targets = cache->targetMemoryUsage, sources = cache->sourceMemoryUsage;
    Cache::Source* s = FromTarget(Tex0(0, 4, psm::C_32, 6, 6), t, 8, 0);
    // The texture is 2^6 = 64 wide and begins at column 8 of the target, so the region is 8 to 72
    // within the target's own texture.
    EXPECT_EQ(s->region.Left(), 8);
    EXPECT_EQ(s->region.Right(), 8 + 64);
    EXPECT_EQ(s->texture, t->texture);
    EXPECT_TRUE(s->sharedTexture);
    // The target already accounts for the shared texture. Counting it for the source too would
    // count the same memory twice.
    EXPECT_EQ(cache->targetMemoryUsage, targets);
    EXPECT_EQ(cache->sourceMemoryUsage, sources);
}

TEST_F(SourcesFromTargets, P8AtAnotherBaseOfA32BitTargetIsTwiceItsWidthAndHeight) {
    Cache::Target* t = Drawn(0, 2, psm::C_32, 128, 64);
    Cache::Source* s = FromTarget(Tex0(0x20, 2, psm::P_8, 8, 7), t);
    // A page holds 64 x 32 texels in C_32 but 128 x 64 in P_8, so the same memory seen as P_8
    // doubles both sides: 128 x 64 becomes 256 x 128.
    EXPECT_EQ(s->unscaledSize.width, 256);
    EXPECT_EQ(s->unscaledSize.height, 128);
}

TEST_F(SourcesFromTargets, ASourceOfTheFramesOwnChannelsLivesOnlyForTheDraw) {
    // Undoes the fixture's distant frame, so that the texture and the render target now share
    // memory.
    renderer->cachedFRAME.raw = 0;  // the draw renders at block 0 in C_32, every channel
    Cache::Source* s = Make(Tex0(0, 2, psm::C_32, 7, 7));
    // Held only in temporarySource and absent from the source map, so a later draw cannot find it
    // there and read texels that this draw has since replaced.
    EXPECT_EQ(cache->temporarySource, s);
    EXPECT_TRUE(cache->sourceMap.sources.empty());
}

TEST_F(SourcesFromTargets, P8HOverATargetWithAlphaScansThePaletteBetweenItsAlphaBounds) {
    Cache::Target* t = Drawn(0, 2, psm::C_32, 128, 64);
    t->alphaMin = 4;
    t->alphaMax = 6;
    // P_8H takes its index from the target's alpha, so only entries 4 to 6 can be looked up. Their
    // alphas are 0x40, 0x50 and 0x60; the others are 0xFF, so scanning beyond the bounds would
    // raise the maximum to 0xFF.
    std::vector<uint32_t> clut(256, 0xFF000000);
    for (uint32_t i = 4; i <= 6; ++i) clut[i] = (0x10u * i) << 24;
    // Built directly and never added to the source map, so the test has to destroy it itself at
    // the end. The link to the target must be set before AttachPalette, which takes the alpha
    // bounds from it.
    auto* s = new Cache::Source({Tex0(0, 2, psm::P_8H, 7, 6)}, {0});
    s->fromTarget = 1;
    s->fromTargetPtr = t;
    cache->AttachPalette(*s, 256, true, clut.data(), true);
    EXPECT_EQ(s->alphaMin, 0x40);
    EXPECT_EQ(s->alphaMax, 0x60);
    cache->DestroySource(s);
}

TEST_F(Sources, WideTexturesAreReadAndHashedInBandsOfTheUnswizzleBuffer) {
    // 2048 x 2048 C_16 rows are 8 KiB: 16 MiB in all, more than the 9 MiB buffer holds.
    FillRandom(0, 32, psm::C_16, {0, 0, 2048, 2048}, 11);
    std::vector<uint32_t> rows(size_t{2048} * 2048);
    // The picture covers 32 x 32 = 1024 pages, twice what local memory has, so parts of it
    // overwrite others. The expected rows are therefore read back after the fill instead of being
    // taken from the random numbers.
    memory->ReadTextureRect(GSMakeBufferLayout(0, 32, psm::C_16), {0, 0, 2048, 2048},
                            reinterpret_cast<uint8_t*>(rows.data()), 2048 * 4, 0);
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    // At 8 KiB a row the buffer holds 1152 rows, so 2048 rows need more than one band. A streaming
    // XXH3 digest does not depend on how its input is split, so it must equal the hash of all rows
    // at once.
    cache->HashTextureLevel({Tex0(0, 32, psm::C_16, 11, 11)}, {0}, {}, &state);
    EXPECT_EQ(XXH3_64bits_digest(&state), XXH3_64bits(rows.data(), rows.size() * 4));

    // TW 12 uploads its first 2048 columns.
    device->RefuseMaps(true);
    Cache::Source* s = cache->CreateSource({Tex0(0, 63, psm::C_32, 12, 4)}, {0}, {0}, nullptr, 0, 0, nullptr,
                                           nullptr, nullptr, {}, false);
    ASSERT_NE(s, nullptr);
    device->ClearCalls();
    s->UpdateRect({0, 0, 4096, 16}, 0);
    // The furthest right edge of all uploads. With maps refused, each upload is recorded as a
    // call, so none can pass 2048 unseen.
    int32_t right = 0;
    for (const GSHeadlessCall& c : device->Calls())
        if (std::strcmp(c.name, "UploadRect") == 0) right = std::max(right, c.rect.right);
    EXPECT_EQ(right, 2048);
}

}  // namespace

namespace {

TEST_F(Sources, BlocksMergedPastBothSidesOfARegionKeepTheirRowsApart) {
    // Region 7..17 of a C_32 texture: its blocks span 0..24, wider than the region's own rows.
    FillRandom(0, 1, psm::C_32, {0, 0, 64, 32}, 13);
    Cache::SourceRegion region;
    region.SetX(7, 17);
    device->RefuseMaps(true);
    Cache::Source* s = cache->CreateSource({Tex0(0, 1, psm::C_32, 6, 3)}, {0}, {0}, nullptr, 0, 0, nullptr, nullptr,
                                           nullptr, region, false);
    ASSERT_EQ(s->texture->width, 10);
    s->UpdateRect({0, 0, 64, 8}, 0);
    // The expected rows are 24 texels wide and the texture's are 10, so column x of the texture is
    // column 7 + x here. Using one width as the other's pitch would shift each row after the
    // first.
    const std::vector<uint32_t> aligned = ReadTexels(0, 1, psm::C_32, {0, 0, 24, 8}, 0);
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 10; ++x) EXPECT_EQ(TexelOf(s->texture, x, y), aligned[y * 24 + 7 + x]) << x << "," << y;
}

}  // namespace
