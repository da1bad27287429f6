// The draw's source lookup on the headless device: cached sources, targets as sources, depth targets and
// merged sources. Oracles: local memory read through GSLocalMemory::ReadTextureRect for sources made from
// it, and the target's own texels (filled by the test) for views and copies of targets; exact.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Exercises the lookup that gives a draw its texture, which may be a cached source, a fresh load
// from local memory, a view of a target, a converted copy or a merge of several targets. Local
// memory or target texels are filled with known values, a source is resolved, and the test checks
// which texture came back, which device calls were made and what the memory counters say. Tests of
// the whole path go through Resolve, while those of one stage call CreateSource, FindCachedSource
// or CreateMergedSource directly. Where device calls are counted, those of the setup are cleared
// first.
constexpr GIFRegCLAMP kRepeat{0};
constexpr GIFRegCLAMP kClamp{1 | 1 << 2};

class DrawSource : public TextureCacheTest {
protected:
    void SetUp() override {
        TextureCacheTest::SetUp();
        ActiveGSOptions.TexturePreloading = 0;  // block uploads, no hash cache
        renderer->cachedFRAME.raw = 0x100;      // the draw renders far from the textures
        renderer->cachedZBUF.raw = 0x101;
    }

    // Writes seeded pseudo-random pixels, so contents repeat from run to run, and another seed
    // over the same area gives changed data.
    void FillRandom(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect, uint32_t seed) {
        std::mt19937 rng(seed);
        WritePixels(bp, bw, psm, rect, [&](int32_t, int32_t) { return static_cast<uint32_t>(rng()); });
    }

    Cache::Source* Resolve(uint64_t tex0, const GSRect& rect, GIFRegCLAMP clamp = kRepeat, bool shuffle = false,
                           const Cache::Source::LodRange* lod = nullptr) {
        return cache->ResolveDrawSource(true, {tex0}, {0}, clamp, rect, lod, shuffle, false,
                                        renderer->cachedFRAME, true, true);
    }

    // A used colour target whose texture holds texel(x, y) and whose channels are all valid.
    Cache::Target* DrawnTarget(uint32_t bp, uint32_t bw, uint32_t psm, int32_t w, int32_t h,
                               int32_t type = Cache::kColorTarget) {
        Cache::Target* t = MakeTarget(bp, bw, psm, w, h, type);
        t->used = 1;
        t->validRGB = t->validAlphaLow = t->validAlphaHigh = 1;
        t->is32BitFormat = GSPixelFormatTable[psm].bitsPerPixel == 32;
        t->drawnRect = t->validRect;
        t->alphaMax = 0x80;
        // Every texel encodes its own position: (9, 4) becomes 0x80090004, so a wrong offset shows
        // up as a wrong value.
        FillTexture(t->texture, [](int32_t x, int32_t y) { return uint32_t(x) << 16 | uint32_t(y) | 0x80000000u; });
        return t;
    }

    // Counts the uploads into textures, which stand for reads of local memory.
    size_t Reads() const { return CountOf(GSHeadlessCall::Object::Texture, "UploadRect"); }
};

TEST_F(DrawSource, ASecondDrawFindsTheSourceAndUploadsOnlyWhatWasWritten) {
    FillRandom(0, 4, psm::C_32, {0, 0, 256, 256}, 1);
    // With maps refused, texel data has to go through UploadRect, the call that Reads counts.
    device->RefuseMaps(true);
    Cache::Source* first = Resolve(Tex0(0, 4, psm::C_32, 8, 8), {0, 0, 256, 256});
    ASSERT_NE(first, nullptr);
    device->ClearCalls();
    EXPECT_EQ(Resolve(Tex0(0, 4, psm::C_32, 8, 8), {0, 0, 256, 256}), first);
    EXPECT_EQ(Reads(), 0u);

    FillRandom(0, 4, psm::C_32, {0, 0, 64, 32}, 2);
    // Writing memory alone does not tell the cache; this call reports the 64 x 32 page as changed
    // to the sources over it.
    cache->InvalidateCachedRange(0, 4, psm::C_32, {0, 0, 64, 32}, true);
    const uint64_t before = GSUnswizzledBytes;
    EXPECT_EQ(Resolve(Tex0(0, 4, psm::C_32, 8, 8), {0, 0, 256, 256}), first);
    // The counter moves by 64 * 32 = 2048, one for each texel rather than four bytes, which shows
    // that the other 31 pages of the 256 x 256 texture were not read again.
    EXPECT_EQ(GSUnswizzledBytes - before, 64u * 32);
    EXPECT_EQ(TexelOf(first->texture, 5, 5), ReadTexels(0, 4, psm::C_32, {0, 0, 8, 8}, 0)[5 * 8 + 5]);
}

TEST_F(DrawSource, AChangedPaletteMakesANewSourceUnlessTheSourceSamplesIndices) {
    FillRandom(0, 2, psm::P_8, {0, 0, 128, 128}, 3);
    const uint64_t tex0 = Tex0(0, 2, psm::P_8, 7, 7);
    Cache::Source* a = Resolve(tex0, {0, 0, 128, 128});
    // The palette is changed without telling the cache, so the lookup itself has to compare the
    // entries.
    memory->clut.palette32[0] ^= 0x01010101;  // the CLUT changes
    Cache::Source* b = Resolve(tex0, {0, 0, 128, 128});
    EXPECT_NE(a, b);
    // Both stay cached: their index data is the same, and the palette is what tells them apart.
    EXPECT_EQ(cache->sourceMap.sources.size(), 2u);

    cache->DropAll(true, true, true);
    ActiveGSOptions.GpuPaletteConversion = 1;  // indices sampled through a palette texture
    Cache::Source* c = Resolve(tex0, {0, 0, 128, 128});
    ASSERT_NE(c->paletteTexture, nullptr);
    memory->clut.palette32[0] ^= 0x01010101;
    EXPECT_EQ(Resolve(tex0, {0, 0, 128, 128}), c);
    // The same source is kept, so its palette must have been brought up to date with the changed
    // entry.
    EXPECT_TRUE(c->ClutMatches(memory->clut.palette32, 256));
}

TEST_F(DrawSource, TooWideWithoutRegionIsNotSampled) {
    // TW 11 means 2^11 = 2048 texels. The repeat mode gives no region to narrow that, so the
    // lookup returns null although the draw reads just 16 x 16.
    EXPECT_EQ(Resolve(Tex0(0, 32, psm::C_32, 11, 4), {0, 0, 16, 16}), nullptr);
}

TEST_F(DrawSource, ARegionStartingInAnotherPageIsFiledThere) {
    // Region clamp 64..127 x 0..31 of a C_32 texture 256 wide: its first texel lies in page 1.
    const GIFRegCLAMP clamp{2 | 2 << 2 | uint64_t{64} << 4 | uint64_t{127} << 14 | uint64_t{0} << 24 |
                            uint64_t{31} << 34};
    FillRandom(0, 4, psm::C_32, {0, 0, 256, 64}, 4);
    Cache::Source* s = Resolve(Tex0(0, 4, psm::C_32, 8, 6), {64, 0, 128, 32}, clamp);
    ASSERT_NE(s, nullptr);
    // The source is listed under the page of its first texel: x = 64 is one 64-texel page to the
    // right of base 0. The repeated lookup below must search that same page.
    const FastList<Cache::Source*>& page1 = cache->sourceMap.pageSources[1];
    ASSERT_FALSE(page1.empty());
    EXPECT_EQ(page1.Value(page1.First()), s);
    EXPECT_EQ(Resolve(Tex0(0, 4, psm::C_32, 8, 6), {64, 0, 128, 32}, clamp), s);
}

TEST_F(DrawSource, AFrameSampledAtItsBaseIsADirectViewReadingNoLocalMemory) {
    Cache::Target* t = DrawnTarget(0, 4, psm::C_32, 256, 256);
    device->ClearCalls();
    Cache::Source* s = Resolve(Tex0(0, 4, psm::C_32, 8, 8), {0, 0, 256, 256});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->texture, t->texture);
    EXPECT_TRUE(s->targetDirect);
    EXPECT_EQ(s->fromTargetPtr, t);
    EXPECT_EQ(Reads(), 0u);
    // A direct view borrows the target's texture, so it adds nothing to source memory.
    EXPECT_EQ(cache->sourceMemoryUsage, 0u);
}

TEST_F(DrawSource, AnUploadOverTheWholeReadDeletesTheTarget) {
    Cache::Target* t = DrawnTarget(0, 4, psm::C_32, 256, 256);
    FillRandom(0, 2, psm::C_32, {0, 0, 128, 128}, 5);
    // Local memory now holds width 2 data under the width 4 target. The dirty region and the
    // logged upload describe that same write, which covers all that the texture reads.
    t->AddDirtyRegion({0, 0, 128, 128}, psm::C_32, 2, 15, true);
    LogUpload(0, 2, psm::C_32, {0, 0, 128, 128}, 0, 7);
    Cache::Source* s = Resolve(Tex0(0, 2, psm::C_32, 7, 7), {0, 0, 128, 128});
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(Targets().empty());
    EXPECT_FALSE(s->fromTarget);
    EXPECT_EQ(TexelOf(s->texture, 3, 3), ReadTexels(0, 2, psm::C_32, {0, 0, 8, 8}, 0)[3 * 8 + 3]);
}

TEST_F(DrawSource, AP4TextureAtATargetsBaseWritesTheTargetBackAndReadsMemory) {
    // With this option the P_4 texture is read from local memory, so the target's pixels have to
    // be written there first. The test never writes them itself, so finding them at the end proves
    // the write-back.
    ActiveGSOptions.UserHacks_CPUFBConversion = 1;
    DrawnTarget(0, 2, psm::C_32, 128, 128);
    Cache::Source* s = Resolve(Tex0(0, 2, psm::P_4, 7, 7), {0, 0, 128, 128});
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->fromTarget);
    // The target's texel (x, y) is x << 16 | y | 0x80000000 in local memory now.
    EXPECT_EQ(GSPixelFormatTable[psm::C_32].readPixel(*memory, 9, 4, 0, 2), 9u << 16 | 4u | 0x80000000u);
}

TEST_F(DrawSource, AtInsideLevelZeroATextureMidTargetIsReadFromMemory) {
    DrawnTarget(0, 4, psm::C_32, 256, 256);
    const uint32_t mid = GSBlockAddress(psm::C_32, 0, 4, 0, 64);  // two page rows down
    Cache::Source* s = Resolve(Tex0(mid, 4, psm::C_32, 8, 6), {0, 0, 256, 64});
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->fromTarget);

    // At level 1 the same texture is a view of the target at offset (0, 64).
    cache->DropAll(true, false, false);
    // The cached sources were dropped and the target kept, so the target can still be found and
    // the source read from memory cannot answer again.
    ActiveGSOptions.TargetInsideLookupLevel = 1;
    Cache::Source* inside = Resolve(Tex0(mid, 4, psm::C_32, 8, 6), {0, 0, 256, 64});
    ASSERT_NE(inside, nullptr);
    EXPECT_TRUE(inside->fromTarget);
    EXPECT_EQ(inside->region.Top(), 64);
}

TEST_F(DrawSource, TheAgeZeroDepthTargetWinsOverANearerAgeOneOne) {
    Cache::Target* older = DrawnTarget(0, 4, psm::Z_32, 256, 256, Cache::kDepthTarget);
    Cache::Target* newer = DrawnTarget(0, 4, psm::Z_32, 256, 256, Cache::kDepthTarget);
    // Both cover the same pixels, and the second one made is in front. List order alone would pick
    // it, but age zero takes precedence.
    newer->age = 1;  // nearer the front
    older->age = 0;
    Cache::Source* s = cache->FindCachedSource(false, {Tex0(0, 4, psm::Z_32, 8, 8)}, {0}, kRepeat, {0, 0, 64, 64},
                                               false, false, renderer->cachedFRAME, true, true, false);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fromTargetPtr, older);
}

TEST_F(DrawSource, LevelTwoRemovesAFoundSourceWhoseTargetEndsEarly) {
    ActiveGSOptions.TargetInsideLookupLevel = 2;
    Cache::Target* t = DrawnTarget(0, 4, psm::C_32, 256, 64);
    Cache::Source* s = Resolve(Tex0(0, 4, psm::C_32, 8, 6), {0, 0, 256, 64});
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->fromTargetPtr, t);
    // The target shrinks; the texture reads past its end.
    t->validRect = {0, 0, 256, 32};
    // The end block is derived from validRect, so it has to be recomputed after the shrink; the
    // lookup would otherwise compare with the old end.
    t->RecomputeEndBlock();
    Cache::Source* again = Resolve(Tex0(0, 4, psm::C_32, 8, 6), {0, 0, 256, 64});
    // s may be destroyed by now, so its address serves as a key and is not read through.
    EXPECT_EQ(cache->sourceMap.sources.count(s), 0u);
    ASSERT_NE(again, nullptr);
}

TEST_F(DrawSource, TargetTextureFormatsChooseTheConvertSelector) {
    // RGBA8: a view; depth: a copy through shader 14 (0xF0E).
    Cache::Target* colour = DrawnTarget(0, 4, psm::C_32, 256, 256);
    Cache::Source* view = cache->CreateSource({Tex0(0, 4, psm::C_32, 8, 8)}, {0}, kRepeat, colour, 0, 0, nullptr,
                                              nullptr, nullptr, {}, false);
    EXPECT_TRUE(view->targetDirect);
    EXPECT_EQ(view->texture, colour->texture);

    Cache::Target* depth = DrawnTarget(0x1000, 4, psm::Z_32, 256, 256, Cache::kDepthTarget);
    device->ClearCalls();
    Cache::Source* copy = cache->CreateSource({Tex0(0x1000, 4, psm::C_32, 8, 8)}, {0}, kRepeat, depth, 0, 0, nullptr,
                                              nullptr, nullptr, {}, false);
    EXPECT_FALSE(copy->targetDirect);
    EXPECT_NE(copy->texture, depth->texture);
    ASSERT_FALSE(CallsOf(7).empty());
    EXPECT_EQ(CallsOf(7).back().shader, 0xF0Eu);
    // Colour target, depth target and copy take 256 * 256 * 4 = 262144 bytes each, 786432
    // together; the copy is counted as target memory.
    EXPECT_EQ(cache->targetMemoryUsage, 3 * 256u * 256 * 4);

    // P_8 read from a 32-bit target: 8-bit indices (0xF18 in the conversion), from a 16-bit target 0xF19.
    for (const uint32_t targetPsm : {psm::C_32, psm::C_16}) {
        SCOPED_TRACE(targetPsm);
        Cache::Target* t = DrawnTarget(0x2000, 4, targetPsm, 256, 256);
        device->ClearCalls();
        Cache::Source* indices = cache->CreateSource({Tex0(0x2000, 4, psm::P_8, 8, 8)}, {0}, kRepeat, t, 0, 0,
                                                     nullptr, nullptr, nullptr, {}, false);
        ASSERT_NE(indices, nullptr);
        const std::vector<GSHeadlessCall> conversions = CallsOf(34);
        ASSERT_EQ(conversions.size(), 1u);
        EXPECT_NE(indices->texture, t->texture);
        EXPECT_EQ(conversions[0].shader, targetPsm);

        // Oracle: the target's texels written to local memory in its own format, read as the P_8 texture
        // (TBW 4) reads them.
        const GSPixelFormatInfo& f = GSPixelFormatTable[targetPsm];
        // Memory is written after the conversion was made, so the indices cannot have come from
        // it. A 256 x 256 P_8 texture at TBW 4 spans 2 x 4 pages, which the target covers in full.
        for (int32_t y = 0; y < 256; ++y)
            for (int32_t x = 0; x < 256; ++x) {
                // A 16-bit format keeps the top 5 bits of each colour and the top alpha bit: texel
                // (200, 100) is 0x80C80064 and packs to 0x8000 | 25 << 10 | 0 << 5 | 12 = 0xE40C.
                uint32_t c = TexelOf(t->texture, x, y);
                if (f.bitsPerPixel == 16)
                    c = (c >> 3 & 0x1F) | (c >> 6 & 0x3E0) | (c >> 9 & 0x7C00) | (c >> 16 & 0x8000);
                f.writePixel(*memory, x, y, c, 0x2000, 4);
            }
        const GSPixelFormatInfo& p8 = GSPixelFormatTable[psm::P_8];
        for (const auto& [x, y] : {std::pair{0, 0}, {17, 3}, {200, 100}, {255, 255}}) {
            SCOPED_TRACE(x);
            EXPECT_EQ(TexelOf(indices->texture, x, y) & 0xFF,
                      p8.readPixel(*memory, x, y, 0x2000, 4));
        }
        cache->DeleteTarget(t);
    }
}

// An 8-bit view of an upscaled target is converted at the guest's resolution: the target is first scaled
// down by a stretch copy, or by the filtered downscale under native scaling; with native palette draws it is
// converted at its own scale.
TEST_F(DrawSource, AnEightBitViewOfAnUpscaledTargetIsConvertedAtScaleOne) {
    struct Row {
        const char* name;
        uint8_t nativeScaling;
        bool nativePalette;
        // Expected numbers of filtered downscales and of stretch copies; at most one of the two
        // runs in a case.
        size_t filtered, stretched;
        float scale;  // of the converted texture
    };
    const Row rows[] = {
        {"stretched", 0, false, 0, 1, 1.0f},
        {"filtered under native scaling", 2, false, 1, 0, 1.0f},
        {"native palette draws", 2, true, 0, 0, 2.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ActiveGSOptions.TargetDownscaleMode = row.nativeScaling;
        ActiveGSOptions.UserHacks_NativePaletteDraw = row.nativePalette;
        Cache::Target* t = MakeTarget(0x2000, 4, psm::C_32, 256, 256, Cache::kColorTarget, 2.0f);
        t->used = 1;
        t->validRGB = t->validAlphaLow = t->validAlphaHigh = 1;
        t->is32BitFormat = 1;
        device->ClearCalls();
        Cache::Source* indices = cache->CreateSource({Tex0(0x2000, 4, psm::P_8, 8, 8)}, {0}, kRepeat, t, 0, 0,
                                                     nullptr, nullptr, nullptr, {}, false);
        ASSERT_NE(indices, nullptr);
        const std::vector<GSHeadlessCall> conversions = CallsOf(34);
        ASSERT_EQ(conversions.size(), 1u);
        EXPECT_EQ(conversions[0].constants[0], row.scale);
        // At scale 1 the conversion reads an intermediate texture and the target keeps its
        // upscaled one; at scale 2 it reads the target's texture directly.
        EXPECT_EQ(conversions[0].source == t->texture, row.scale == 2.0f);
        const std::vector<GSHeadlessCall> downscales = CallsOf(35);
        ASSERT_EQ(downscales.size(), row.filtered);
        if (row.filtered) {
            EXPECT_EQ(downscales[0].source, t->texture);
            EXPECT_EQ(downscales[0].shader, 2u);  // the factor
        }
        EXPECT_EQ(CallsOf(7).size(), row.stretched);
        cache->DeleteTarget(t);
    }
}

TEST_F(DrawSource, AMergeBuildsOneTextureFromTwoStackedFrames) {
    // Two width-10 frames, one above the other: 640 x 224 each (7 page rows of 32).
    const uint32_t secondBase = 10 * 7 * 32;
    Cache::Target* top = DrawnTarget(0, 10, psm::C_32, 640, 224);
    Cache::Target* bottom = DrawnTarget(secondBase, 10, psm::C_32, 640, 224);
    // Refilled so that the two frames differ: merged texel (100, 224) is the bottom frame's (100,
    // 0), which holds 0x406400E0.
    FillTexture(bottom->texture, [](int32_t x, int32_t y) { return uint32_t(x) << 16 | uint32_t(y + 224) | 0x40000000u; });
    device->ClearCalls();
    Cache::SourceRegion region;
    // The region cuts the height to 448 from the 2^9 = 512 that TH gives. The width comes out as
    // 10 * 64 = 640, the buffer width, although TW gives 1024.
    region.SetY(0, 448);
    Cache::Source* s = cache->CreateMergedSource({Tex0(0, 10, psm::C_32, 10, 9)}, {0}, region, 1.0f);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CallsOf(32).size(), 1u);  // one batch
    EXPECT_EQ(s->unscaledSize.width, 640);
    EXPECT_EQ(s->unscaledSize.height, 448);
    for (const auto& [x, y] : {std::pair{0, 0}, {639, 223}, {100, 224}, {639, 447}}) {
        SCOPED_TRACE(y);
        const uint32_t expected = y < 224 ? TexelOf(top->texture, x, y) : TexelOf(bottom->texture, x, y - 224);
        EXPECT_EQ(TexelOf(s->texture, x, y), expected);
    }
}

TEST_F(DrawSource, ATargetReadPastItsRowsFromInsideIsStale) {
    // A C_32 target 4 pages wide; a texture 2 pages wide starting at its page 3 wraps past the target's row.
    DrawnTarget(0, 4, psm::C_32, 256, 256);
    // Block 96 is page 3, the last in the target's row. The 64 x 32 read fits that page, but a
    // buffer two pages wide would need page 4 beside it, so the target is dropped and memory is
    // used.
    Cache::Source* s = Resolve(Tex0(96, 2, psm::C_32, 6, 5), {0, 0, 64, 32});
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->fromTarget);
    EXPECT_TRUE(Targets().empty());
}

TEST_F(DrawSource, AColourTargetAliasingDepthTakesTheDepthsColourWhenTheTextureNeedsIt) {
    Cache::Target* z = DrawnTarget(0, 4, psm::Z_32, 256, 256, Cache::kDepthTarget);
    Cache::Target* t = DrawnTarget(0, 4, psm::C_32, 256, 256);
    // The target shares its base with a depth target and has no valid colour of its own, the state
    // in which the lookup has to turn to the depth target's data.
    t->depthAliased = 1;
    t->validRGB = 0;
    Resolve(Tex0(0, 4, psm::C_32, 8, 8), {0, 0, 256, 256});
    EXPECT_TRUE(t->validRGB);
    // The whole register value is taken over, so the colour target now carries the Z_32 format
    // too.
    EXPECT_EQ(t->TEX0.raw, z->TEX0.raw);
}

TEST_F(DrawSource, TexturesInsideATargetAreViewsAtTheirPageOffsets) {
    ActiveGSOptions.TargetInsideLookupLevel = 1;
    Cache::Target* t = DrawnTarget(0, 4, psm::C_32, 256, 256);
    struct Case {
        const char* why;
        uint32_t bp, tw, th;
        int32_t left, top;
    };
    // From blocks to texels: 256 / 32 is page 8, which is row 2 at 4 pages a row, so top is 2 * 32
    // = 64; block 32 is page 1 of row 0, so left is 64.
    for (const Case c : {Case{"two page rows down", 2 * 4 * 32, 8, 6, 0, 64}, Case{"one page right", 32, 6, 5, 64, 0}}) {
        SCOPED_TRACE(c.why);
        Cache::Source* s = Resolve(Tex0(c.bp, 4, psm::C_32, c.tw, c.th), {0, 0, 1 << c.tw, 1 << c.th});
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->texture, t->texture);
        EXPECT_EQ(s->region.RectFor(0, 0).left, c.left);
        EXPECT_EQ(s->region.RectFor(0, 0).top, c.top);
        // The source's texel (3, 5) is the target's at the offsets.
        EXPECT_EQ(TexelOf(s->texture, s->region.Left() + 3, s->region.Top() + 5), TexelOf(t->texture, c.left + 3, c.top + 5));
        // Drops the source and keeps the target for the next case.
        cache->DropAll(true, false, false);
    }
}

TEST_F(DrawSource, AnAlphaPlaneTextureOverADepthTargetIsAPaletteView) {
    Cache::Target* z = DrawnTarget(0, 4, psm::Z_32, 256, 256, Cache::kDepthTarget);
    // P_8H takes its index from the top byte of each 32-bit word, so texels keep their places and
    // the depth texture can be sampled as it is, with a palette applied.
    Cache::Source* s = Resolve(Tex0(0, 4, psm::P_8H, 8, 8), {0, 0, 128, 128});
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->fromTargetPtr, z);
    EXPECT_EQ(s->texture, z->texture);
    ASSERT_NE(s->palette, nullptr);
    EXPECT_NE(s->paletteTexture, nullptr);
}

TEST_F(DrawSource, APageRunOfOneSameWidthTargetIsOneRecordPerPage) {
    DrawnTarget(0, 2, psm::C_32, 128, 64);
    Cache::SourceRegion region;
    region.SetY(0, 64);
    device->ClearCalls();
    ASSERT_NE(cache->CreateMergedSource({Tex0(0, 2, psm::C_32, 7, 6)}, {0}, region, 1.0f), nullptr);
    const std::vector<GSHeadlessCall> batches = CallsOf(32);
    ASSERT_EQ(batches.size(), 1u);
    // The batch call's width is its number of records, so 4 shows that neighbouring pages of one
    // target are not joined.
    EXPECT_EQ(batches[0].width, 4);  // 2 x 2 pages
    EXPECT_EQ(batches[0].shader, 0xF00u);
}

TEST_F(DrawSource, FailedTexturesOfCopiesAndMergesAreLoggedAndChangeNoCounter) {
    Cache::Target* depth = DrawnTarget(0x1000, 4, psm::Z_32, 256, 256, Cache::kDepthTarget);
    DrawnTarget(0, 2, psm::C_32, 128, 64);
    Cache::SourceRegion region;
    region.SetY(0, 64);
    struct Case {
        const char* text;
        std::function<Cache::Source*()> make;
        bool preloadFrames;
    };
    // Three paths that allocate: a converted copy of the depth target, a merge over the target at
    // base 0, and preloading at 0x2000, which no target covers.
    const Case cases[] = {
        {"Failed to allocate 256x256 texture for target copy to source",
         [&] {
             return cache->CreateSource({Tex0(0x1000, 4, psm::C_32, 8, 8)}, {0}, kRepeat, depth, 0, 0, nullptr, nullptr,
                                        nullptr, {}, false);
         },
         false},
        {"Failed to allocate 128x64 merged dest texture",
         [&] { return cache->CreateMergedSource({Tex0(0, 2, psm::C_32, 7, 6)}, {0}, region, 1.0f); }, false},
        {"Failed to allocate 128x64 texture for page preloading",
         [&] { return cache->CreateMergedSource({Tex0(0x2000, 2, psm::C_32, 7, 6)}, {0}, region, 1.0f); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing_support::LogCapture log;
        ActiveGSOptions.TextureCacheOptionA = c.preloadFrames;
        // Taken after the targets exist and before the failure, so a counter raised ahead of a
        // failed allocation would show.
        const uint64_t sources = cache->sourceMemoryUsage, targets = cache->targetMemoryUsage;
        // With a single failure the retry would succeed and the error path would not run.
        device->FailNextAllocations(2);  // the pool retries once after purging
        EXPECT_EQ(c.make(), nullptr);
        EXPECT_TRUE(log.Contains(c.text));
        EXPECT_EQ(cache->sourceMemoryUsage, sources);
        EXPECT_EQ(cache->targetMemoryUsage, targets);
    }
}

TEST_F(DrawSource, AMergeWithoutCopiesGivesNone) {
    // Preloading frame data off: a page no target covers gets nothing, and no preloading texture is made.
    Cache::SourceRegion region;
    region.SetY(0, 64);
    device->ClearCalls();
    EXPECT_EQ(cache->CreateMergedSource({Tex0(0, 2, psm::C_32, 7, 6)}, {0}, region, 1.0f), nullptr);
    // No target covers the region, so the merge must find that there is nothing to copy before it
    // asks for a texture.
    EXPECT_EQ(CountOf(GSHeadlessCall::Object::Device, "AllocateTexture"), 0u);
}

}  // namespace
