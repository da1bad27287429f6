/*
 * Checks two caches of the CPU rasteriser by what they leave behind: the palette buffer that
 * LoadClut fills and the texture pages that sampling reads. The palette tests write source pixels
 * into local memory, load them, then compare buffer entries and the generation number, which shows
 * whether a load took place. The page tests draw sprites that sample memory which is drawn over
 * before or during the draw, so a stale or a live read gives a different pixel. The last test
 * drives TexturePageCache directly and follows its access counter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/gscpu/GSRasterBackend.h"
#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using gscpu_test::AttachedBackend;
using gscpu_test::record;
using gscpu_test::vertex;

GsTex0 clutTex0(uint8_t psm, uint32_t cbp, uint8_t cld, uint8_t cpsm = kPsmCt32, uint8_t csa = 0) {
    GsTex0 t;
    t.psm = psm;
    t.cbp = cbp;
    t.cld = cld;
    t.cpsm = cpsm;
    t.csa = csa;
    return t;
}

// The braces hold two pointers, which cannot become uint16_t elements, so they select the range
// constructor and copy all 512 entries.
std::vector<uint16_t> clutOf(const GSCpuBackend& b) {
    return {b.ClutBuffer(), b.ClutBuffer() + 512};
}

TEST(GSCpuClut, Cld4ReloadsOnlyForAnotherBasePointer) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    b.WritePixel(kPsmCt32, 64, 1, 0, 0, 0x1111'1111);
    b.WritePixel(kPsmCt32, 96, 1, 0, 0, 0x3333'3333);
    b.LoadClut(clutTex0(kPsmT8, 64, 2), {});
    ASSERT_EQ(b.ClutBuffer()[0], 0x1111);
    const uint64_t loaded = b.ClutGeneration();

    // Changes the source behind the loaded palette: had the next call reloaded, entry 0 would read
    // 0x2222 instead of 0x1111.
    b.WritePixel(kPsmCt32, 64, 1, 0, 0, 0x2222'2222);
    b.LoadClut(clutTex0(kPsmT8, 64, 4), {});
    EXPECT_EQ(b.ClutBuffer()[0], 0x1111);
    EXPECT_EQ(b.ClutGeneration(), loaded);

    b.LoadClut(clutTex0(kPsmT8, 96, 4), {});
    EXPECT_EQ(b.ClutBuffer()[0], 0x3333);
    EXPECT_EQ(b.ClutBasePointer0(), 96u);
    EXPECT_NE(b.ClutGeneration(), loaded);
}

TEST(GSCpuClut, Csm1FourBitLoadWithOffsetFillsSixteenEntriesOfEachHalf) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    // The 8 x 2 block at CBP: entry i sits at (i & 7, i >> 3).
    for (uint32_t i = 0; i < 16; ++i) b.WritePixel(kPsmCt32, 64, 1, i & 7, i >> 3, 0xCC00'BB00 + i * 0x0001'0001);
    // CSA counts in steps of sixteen entries, so 3 starts the load at entry 48, and the upper
    // halves of the colours go 256 further on, at 304. Source pixel 5 is 0xCC05'BB05: entry 53
    // gets 0xBB05 and entry 309 gets 0xCC05.
    b.LoadClut(clutTex0(kPsmT4, 64, 1, kPsmCt32, 3), {});
    const std::vector<uint16_t> clut = clutOf(b);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(clut[48 + i], 0xBB00 + i) << i;
        EXPECT_EQ(clut[304 + i], 0xCC00 + i) << i;
    }
    // No loaded half is zero, so exactly 480 zeros means that nothing outside the two groups of
    // sixteen was touched.
    EXPECT_EQ(std::count(clut.begin(), clut.end(), uint16_t{0}), 512 - 32);
}

TEST(GSCpuClut, AClutFormatThatIsNoColourFormatChangesNothing) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    b.WritePixel(kPsmCt32, 64, 1, 0, 0, 0x1234'5678);
    const uint64_t generation = b.ClutGeneration();
    b.LoadClut(clutTex0(kPsmT8, 64, 1, kPsmT8), {});
    EXPECT_EQ(b.ClutGeneration(), generation);
    const std::vector<uint16_t> clut = clutOf(b);
    EXPECT_EQ(std::count(clut.begin(), clut.end(), uint16_t{0}), 512);
}

// A one-pixel FST sprite at frame pixel (x, 0) sampling texel (0, 0) of the PSMCT32 texture at block 64.
GsPrimitiveRecord sampleSprite(int x) {
    GsPrimitiveRecord r = record(6, {vertex(static_cast<float>(x), 0), vertex(static_cast<float>(x + 1), 1)});
    gscpu_test::texture(r, 64);
    r.prim.fst = 1;
    // FST coordinates carry four fraction bits, so 16 is one whole texel across the one-pixel
    // sprite.
    r.vertices[1].u = 16;
    r.vertices[1].v = 16;
    return r;
}

TEST(GSCpuTexturePageCache, SamplingKeepsTheOldTexelsOfAPageDrawnIntoUntilTextureFlush) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    b.WritePixel(kPsmCt32, 64, 1, 0, 0, 0x80AA'AAAA);
    b.DrawPrimitive(sampleSprite(0));
    ASSERT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 0, 0), 0x80AA'AAAAu);

    // Draw into the texture's page: the sampled page is copied first.
    GsPrimitiveRecord over = record(6, {vertex(0, 0, 0x80BB'BBBB), vertex(1, 1, 0x80BB'BBBB)});
    // The frame base counts pages of 32 blocks: page 2 is block 64, where the texture lies.
    over.context.fbp = 2;
    b.DrawPrimitive(over);
    ASSERT_EQ(b.ReadPixel(kPsmCt32, 64, 1, 0, 0), 0x80BB'BBBBu);

    // Draws to column 1, because column 0 already holds the old colour from the first sprite and
    // would prove nothing.
    b.DrawPrimitive(sampleSprite(1));
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 1, 0), 0x80AA'AAAAu);
    b.TextureFlush();
    b.DrawPrimitive(sampleSprite(2));
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 2, 0), 0x80BB'BBBBu);
}

TEST(GSCpuTexturePageCache, ASpriteSamplingItsOwnFrameReadsThePageAsItWasBeforeItsWrites) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    for (uint32_t y = 0; y < 32; ++y)
        for (uint32_t x = 0; x < 64; ++x) b.WritePixel(kPsmCt32, 0, 1, x, y, 0x8000'0000 | y << 8 | x);
    // Rows 1..31 take the texels one row up, from the frame's own page.
    GsPrimitiveRecord r = record(6, {vertex(0, 1), vertex(64, 32)});
    gscpu_test::texture(r, 0);
    r.prim.fst = 1;
    // 64 texels over 64 columns and 31 over 31 rows give one texel a pixel, so row y samples row y
    // - 1. Reading rows already written would smear row 0 down the whole frame.
    r.vertices[1].u = 64 * 16;
    r.vertices[1].v = 31 * 16;
    b.DrawPrimitive(r);
    for (uint32_t y = 0; y < 32; ++y) {
        const uint32_t from = y == 0 ? 0 : y - 1;
        for (uint32_t x = 0; x < 64; ++x)
            ASSERT_EQ(b.ReadPixel(kPsmCt32, 0, 1, x, y), 0x8000'0000 | from << 8 | x) << x << "," << y;
    }
}

TEST(GSCpuTexturePageCache, ResolveRecordsTheAccessTraceOfATrackedJob) {
    std::vector<uint8_t> memory(kGsLocalMemoryBytes);
    TexturePageCache cache;
    cache.tracking = true;
    // The last member is the access counter. Each Resolve records the key it was given in lastKey
    // and then advances the counter, so two calls leave lastKey at 1 and key at 2.
    cache.key = {4, 7, 9, 0};
    cache.Resolve(memory.data(), 0x4000);
    cache.Resolve(memory.data(), 0x4004);
    EXPECT_EQ(cache.lastKey, (TextureAccessKey{4, 7, 9, 1}));
    cache.Resolve(memory.data(), 0x8000);  // another page within the same pixel
    EXPECT_EQ(cache.lastPage, 0x8000u);
    EXPECT_TRUE(cache.samePixel);
    // previousKey keeps the final access to the page before the switch, counter 1, while the
    // access at 0x8000 itself took counter 2.
    EXPECT_EQ(cache.previousKey, (TextureAccessKey{4, 7, 9, 1}));
    cache.NoteQuadAccess();  // three more accesses of that fetch
    EXPECT_EQ(cache.lastKey.counter, 5u);
    EXPECT_EQ(cache.key.counter, 6u);
}

}  // namespace
