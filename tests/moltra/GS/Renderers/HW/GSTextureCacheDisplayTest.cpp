// Display targets, palette targets and the palette map.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Checks how the cache picks the target to display and the target a palette is read from, and how
// its palette map stays bounded. Targets or logged uploads are built by hand and their fields set,
// then a lookup runs and the returned pointer, the target lists and the counters are inspected.
// Display and Find fill in the arguments that do not vary. Options, the draw counter and the
// upload log are shared state, so a test with several cases resets what it needs between lookups.
class DisplayTargets : public TextureCacheTest {
protected:
    Cache::Target* Display(uint32_t bp, uint32_t bw, GSSize size) {
        return cache->ResolveDisplayTarget({Tex0(bp, bw, psm::C_32)}, size, 1.0f, false);
    }
};

TEST_F(DisplayTargets, AFrameRewrittenAtANewWidthKeepsItsTarget) {
    Cache::Target* t = MakeTarget(0, 10, psm::C_32, 640, 448);
    t->validRGB = 1;
    t->age = 2;
    t->drawnRect = {0, 0, 640, 448};
    // The dirty region is described at width 8 and covers the whole 512 x 448 request: memory was
    // rewritten in the new layout, so the target can be re-described instead of replaced.
    t->AddDirtyRegion({0, 0, 512, 448}, psm::C_32, 8, 0xF, true);
    EXPECT_EQ(Display(0, 8, {512, 448}), t);
    EXPECT_EQ(t->TEX0.tbw(), 8u);
    EXPECT_EQ(t->validRect, (GSRect{0, 0, 512, 448}));
    EXPECT_EQ(t->drawnRect, GSRect{});
    EXPECT_EQ(t->endBlock, GSLocalMemory::RectEndBlock(0, 8, psm::C_32, {0, 0, 512, 448}));
}

TEST_F(DisplayTargets, ATargetAtTheBaseOfAnotherWidthIsDeletedWithItsReason) {
    Cache::Target* t = MakeTarget(0, 10, psm::C_32, 640, 448);
    t->age = 2;
    // Just a 64 x 64 corner is newer in memory, and at the old width 10, so unlike the test above
    // nothing shows that a width 8 frame was written.
    t->AddDirtyRegion({0, 0, 64, 64}, psm::C_32, 10, 0xF, true);
    testing_support::LogCapture log;
    Cache::Target* shown = Display(0, 8, {512, 448});
    // Widths are logged in hexadecimal: 10 appears as a.
    EXPECT_TRUE(log.Contains("Wanted 0 psm 0 bw 8, got 0 psm 0 bw a, deleting"));
    ASSERT_NE(shown, nullptr);
    // The deleted target's address may be reused, so the width and not the pointer tells the new
    // target from the old.
    EXPECT_NE(shown->TEX0.tbw(), 10u);
    EXPECT_EQ(ListOf(Cache::kColorTarget).size(), 1u);
}

TEST_F(DisplayTargets, TheSecondOfTwoStackedFramesIsFoundOnlyWithTheInsideOption) {
    // 448 rows are 14 page rows of 32, so the second frame starts at block 14 * 10 * 32 = 4480.
    const uint32_t second = GSLocalMemory::RectStartBlock(0, 10, psm::C_32, {0, 448, 640, 449});
    for (const uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(mode);
        // A target left by the level 0 lookup could otherwise sit at the second base and be found
        // in the next pass.
        cache->DropAll(true, true, false);
        ActiveGSOptions.TargetInsideLookupLevel = mode;
        Cache::Target* t = MakeTarget(0, 10, psm::C_32, 640, 600);  // the second frame drawn only in part
        t->validRGB = 1;
        Cache::Target* shown = Display(second, 10, {640, 448});
        if (mode == 0) {
            EXPECT_NE(shown, t);
        } else {
            EXPECT_EQ(shown, t);
            EXPECT_EQ(t->unscaledSize.height, 896);  // grown to hold the whole second frame
        }
    }
}

TEST_F(DisplayTargets, AnUploadTooOldForTheLogLeavesADisplayLoadedFromLocalMemory) {
    GSState::drawCounter = 600;
    // The last argument is the draw stamp: 600 draws back is out of reach here, while 10 draws
    // back (590) is found below.
    LogUpload(0x400, 10, psm::C_32, {0, 0, 640, 448}, 0, 0);
    LogUpload(0x3000, 1, psm::C_32, {0, 0, 64, 32}, 0, 600);
    Cache::Target* t = Display(0x400, 10, {640, 448});
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(renderer->uploads.size(), 2u);  // the old upload was not found
    EXPECT_EQ(t->createdForDisplay, 1);
    ASSERT_EQ(t->dirtyRegions.size(), 1u);  // the whole frame from local memory
    EXPECT_EQ(t->dirtyRegions[0].rect, (GSRect{0, 0, 640, 448}));

    // An upload of exactly the frame, within reach, is taken from the log.
    cache->DropAll(true, true, false);
    renderer->uploads.clear();
    LogUpload(0x400, 10, psm::C_32, {0, 0, 640, 448}, 0, 590);
    Cache::Target* made = Display(0x400, 10, {640, 448});
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(renderer->uploads.empty());
    EXPECT_EQ(made->validRGB, 1);
    EXPECT_EQ(made->validAlphaLow, 1);
}

TEST_F(DisplayTargets, AGpuClearInTheNewestBatchShowsNothing) {
    LogUpload(0x400, 10, psm::C_32, {0, 0, 640, 448}, 3, 5);
    EXPECT_EQ(Display(0x400, 10, {640, 448}), nullptr);
    EXPECT_TRUE(ListOf(Cache::kColorTarget).empty());
}

class PaletteTargets : public TextureCacheTest {
protected:
    GSTexture* Find(uint32_t cbp, GSPoint& offset, float& scale) {
        return cache->FindPaletteTarget(cbp, psm::C_32, 0, offset, scale, {16, 16});
    }
};

TEST_F(PaletteTargets, ANativeScalingOptionBringsAnUpscaledPaletteTargetToScaleOne) {
    ActiveGSOptions.TargetDownscaleMode = 1;
    Cache::Target* t = MakeTarget(0x100, 1, psm::C_32, 64, 32, Cache::kColorTarget, 2.0f);
    device->ClearCalls();
    GSPoint offset{5, 5};
    float scale = 0;
    GSTexture* texture = Find(0x100, offset, scale);
    ASSERT_EQ(texture, t->texture);
    EXPECT_EQ(texture->width, 64);
    EXPECT_EQ(scale, 1.0f);
    EXPECT_EQ(offset, (GSPoint{0, 0}));
    EXPECT_EQ(t->downscaleAllowed, 1);
    EXPECT_EQ(CallsOf(7).size(), 1u);
    // The bytes of the scale 2 texture must have been taken off again, leaving the 64-wide one
    // counted alone.
    EXPECT_EQ(cache->targetMemoryUsage, Cache::CountedBytes(texture));
}

TEST_F(PaletteTargets, APaletteInsideATargetIsPlacedUnlessMemoryIsNewerThere) {
    Cache::Target* t = MakeTarget(0, 1, psm::C_32, 64, 32);
    GSPoint offset;
    float scale = 0;
    EXPECT_EQ(Find(4, offset, scale), nullptr);  // inside targets only with the option
    ActiveGSOptions.GpuTargetClutLevel = 2;
    EXPECT_EQ(Find(4, offset, scale), t->texture);
    EXPECT_EQ(offset, (GSPoint{16, 0}));         // block 4 of a 32-bit page
    EXPECT_EQ(Find(5, offset, scale), nullptr);  // 16 x 16 spans blocks, so the bases must agree in their low bits
    // This makes block 4 newer in memory: 8 x 8 texels of the 16 x 16 palette are enough to refuse
    // it.
    t->AddDirtyRegion({16, 0, 24, 8}, psm::C_32, 1, 0xF, true);
    EXPECT_EQ(Find(4, offset, scale), nullptr);
    t->used = 0;
    // Cleared so that the zero used flag alone explains the refusal.
    t->dirtyRegions.clear();
    EXPECT_EQ(Find(4, offset, scale), nullptr);  // unused targets hold no palette
}

TEST_F(PaletteTargets, ATargetDrawnAfterTheClutStampMakesTheGpuPaletteStale) {
    Cache::Target* t = MakeTarget(0x100, 1, psm::C_32, 64, 32);
    GSClut& clut = memory->clut;
    clut.gpuSource = t->texture;
    clut.gpuPaletteDirty = 0;
    clut.gpuSourceDrawNumber = 5;
    GSPoint offset;
    float scale = 0;
    // Equal stamps mean that the palette already holds the last draw; a later draw, 9 after 5,
    // marks it dirty and moves the stamp on.
    t->lastDrawNumber = 5;
    Find(0x100, offset, scale);
    EXPECT_EQ(clut.gpuPaletteDirty, 0);
    t->lastDrawNumber = 9;
    Find(0x100, offset, scale);
    EXPECT_EQ(clut.gpuPaletteDirty, 1);
    EXPECT_EQ(clut.gpuSourceDrawNumber, 9u);
}

TEST_F(PaletteTargets, The4097thPaletteMakesRoomByTheOnesNoSourceHolds) {
    std::vector<std::shared_ptr<Cache::Palette>> held;
    uint32_t entries[16] = {};
    for (uint32_t i = 0; i < Cache::kPalettesReserved; ++i) {
        entries[0] = i;
        auto p = cache->LookupPalette(entries, 16, false);
        // A palette not pushed here is held by the map alone once p goes out of scope. If
        // kPalettesReserved is 4096, as the test's name suggests, i = 0, 1000, 2000, 3000 and 4000
        // stay held and the map ends with 5 + 1 = 6 entries.
        if (i % 1000 == 0) held.push_back(p);
    }
    EXPECT_EQ(cache->paletteMap[0].size(), Cache::kPalettesReserved);
    entries[0] = 0;
    EXPECT_EQ(cache->LookupPalette(entries, 16, false), held[0]);  // found, nothing dropped
    EXPECT_EQ(cache->paletteMap[0].size(), Cache::kPalettesReserved);
    entries[0] = 99999;
    const auto fresh = cache->LookupPalette(entries, 16, true);
    EXPECT_NE(fresh->texture, nullptr);
    EXPECT_EQ(cache->paletteMap[0].size(), held.size() + 1);
    for (const auto& p : held) EXPECT_TRUE(cache->paletteMap[0].count({p->clut, 16}));
}

}  // namespace
