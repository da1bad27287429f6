// Dirty regions uploaded into targets on the headless device. Oracle: GSLocalMemory::ReadTextureRect of the
// same rectangles with TEXA (0, 0, 0x80), and for corrected targets the correction rule of the convert shader
// (alpha a stored as min(255, round(a x 255 / 128))); exact.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Checks the path from local memory to a target's texture. A test writes pixels into local memory,
// marks rectangles of a target with AddDirtyRegion, and lets UploadDirtyRegions read, convert and
// draw them; the pixels must be in memory before that last call. The results are compared with
// texels read straight from local memory, and the device's recorded calls show how many batches,
// copies and temporary textures it took. Other tests cover the alpha range, the corrected alpha
// form, refused mappings and failed allocations.
class DirtyUpload : public TextureCacheTest {
protected:
    // The seed fixes the values, so a failure can be repeated. The mask clears bits in each pixel:
    // 0x7FFFFFFF, for example, keeps alpha at 0x7F or below.
    void FillRandom(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect, uint32_t seed,
                    uint32_t mask = 0xFFFFFFFF) {
        std::mt19937 rng(seed);
        WritePixels(bp, bw, psm, rect, [&](int32_t, int32_t) { return static_cast<uint32_t>(rng()) & mask; });
    }

    // Gives the texture one known value, against which both written and untouched texels stand
    // out. The rows are packed, so the pitch is the width times 4 bytes.
    void FillTexture(GSTexture* t, uint32_t texel) {
        const std::vector<uint32_t> texels(static_cast<size_t>(t->width) * t->height, texel);
        t->UploadRect({0, 0, t->width, t->height}, texels.data(), static_cast<uint32_t>(t->width) * 4, 0);
    }

    // Goes row by row with right and bottom exclusive, the order in which the expected texels are
    // compared. The rectangle is in texture texels, so on an upscaled target it has to be scaled
    // by the caller.
    std::vector<uint32_t> TexelsOf(GSTexture* t, const GSRect& r) {
        std::vector<uint32_t> out;
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x) out.push_back(PixelOf(Headless(t), x, y));
        return out;
    }

    // Counts the sampled textures allocated since the last ClearCalls, which is how the temporary
    // upload texture shows in the log.
    size_t SampledAllocations() const {
        size_t n = 0;
        for (const GSHeadlessCall& c : device->Calls())
            n += std::strcmp(c.name, "AllocateTexture") == 0 && c.usage == gs_texture_usage::kSampled;
        return n;
    }
};

TEST_F(DirtyUpload, RegionsReachTheTargetInOneBatchEachThroughItsChannels) {
    Cache::Target* t = MakeTarget(0, 2, psm::C_32, 128, 64);
    FillTexture(t->texture, 0x11111111);
    FillRandom(0, 2, psm::C_32, {0, 0, 128, 64}, 1);
    t->AddDirtyRegion({0, 0, 32, 16}, psm::C_32, 2, 15, true);
    // Mask 7 leaves alpha out, so this rectangle must keep the alpha of the background fill.
    t->AddDirtyRegion({64, 32, 96, 64}, psm::C_32, 2, 7, true);
    device->ClearCalls();
    cache->UploadDirtyRegions(*t, false);

    EXPECT_TRUE(t->dirtyRegions.empty());
    EXPECT_EQ(SampledAllocations(), 1u);
    const std::vector<GSHeadlessCall> batches = CallsOf(32);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].width, 2);  // records
    const std::vector<GSHeadlessCall> copies = CallsOf(7);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(ConvertShaderOf(copies[0].shader), shader_convert::kCopy);
    EXPECT_EQ(ConvertWriteMaskOf(copies[0].shader), 15u);
    EXPECT_EQ(ConvertWriteMaskOf(copies[1].shader), 7u);
    EXPECT_EQ(copies[0].source, copies[1].source);  // the one temporary texture, of the bounding size
    // The box around both regions runs from (0, 0) to (96, 64), hence the width of 96.
    EXPECT_EQ(static_cast<const GSTexture*>(copies[0].source)->width, 96);

    EXPECT_EQ(TexelsOf(t->texture, {0, 0, 32, 16}), ReadTexels(0, 2, psm::C_32, {0, 0, 32, 16}));
    std::vector<uint32_t> colourOnly = ReadTexels(0, 2, psm::C_32, {64, 32, 96, 64});
    // The expected value takes its colour from local memory and its alpha, 0x11, from the fill.
    for (uint32_t& texel : colourOnly) texel = (texel & 0xFFFFFF) | 0x11000000;
    EXPECT_EQ(TexelsOf(t->texture, {64, 32, 96, 64}), colourOnly);
    for (const GSRect& outside : {GSRect{32, 0, 128, 16}, GSRect{0, 16, 64, 64}, GSRect{96, 32, 128, 64}})
        for (const uint32_t texel : TexelsOf(t->texture, outside)) ASSERT_EQ(texel, 0x11111111u);
}

TEST_F(DirtyUpload, DepthTargetsLoseTheirRegionsWhenDepthIsOff) {
    Cache::Target* d = MakeTarget(0x800, 1, psm::Z_32, 64, 32, Cache::kDepthTarget);
    d->AddDirtyRegion({0, 0, 64, 32}, psm::Z_32, 1, 15, true);
    // A nonzero age makes the reset visible: it happens even though nothing is uploaded.
    d->age = 3;
    ActiveGSOptions.UserHacks_DisableDepthSupport = 1;
    device->ClearCalls();
    cache->UploadDirtyRegions(*d, false);
    EXPECT_TRUE(d->dirtyRegions.empty());
    EXPECT_EQ(d->age, 0u);
    EXPECT_TRUE(device->Calls().empty());
}

TEST_F(DirtyUpload, AWholeTargetOfLowAlphaIsStoredCorrected) {
    Cache::Target* t = MakeTarget(0, 1, psm::C_32, 64, 32);
    FillRandom(0, 1, psm::C_32, {0, 0, 64, 32}, 2, 0x00FFFFFF);
    // Puts the same alpha, 0x40, over the random colours. With the whole target covered and no
    // alpha above 0x80, the upload may store the corrected form.
    WritePixels(0, 1, psm::C_32, {0, 0, 64, 32}, [&](int32_t x, int32_t y) {
        return (GSPixelFormatTable[psm::C_32].readPixel(*memory, x, y, 0, 1) & 0xFFFFFF) | 0x40000000;
    });
    t->AddDirtyRegion(t->validRect, psm::C_32, 1, 15, true);
    cache->UploadDirtyRegions(*t, false);
    EXPECT_TRUE(t->rtaCorrected);
    const std::vector<GSHeadlessCall> copies = CallsOf(7);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(ConvertShaderOf(copies[0].shader), shader_convert::kRtaCorrection);
    // The range is kept in the GS's own scale, 0x40, although the texture now stores 0x80: 64 x
    // 255 / 128 is 127.5, which rounds to 128.
    EXPECT_EQ(t->alphaMin, 0x40);
    EXPECT_EQ(t->alphaMax, 0x40);
    EXPECT_EQ(t->alphaVaries, 0);
    std::vector<uint32_t> corrected = ReadTexels(0, 1, psm::C_32, {0, 0, 64, 32});
    for (uint32_t& texel : corrected) texel = (texel & 0xFFFFFF) | 0x80000000;  // round(0x40 x 255 / 128)
    EXPECT_EQ(TexelsOf(t->texture, {0, 0, 64, 32}), corrected);

    // Kept in plain form when asked.
    Cache::Target* plain = MakeTarget(0, 1, psm::C_32, 64, 32);
    plain->AddDirtyRegion(plain->validRect, psm::C_32, 1, 15, true);
    // The second argument asks for plain alpha, so the same memory that was corrected above now
    // arrives unchanged.
    cache->UploadDirtyRegions(*plain, true);
    EXPECT_FALSE(plain->rtaCorrected);
    EXPECT_EQ(TexelsOf(plain->texture, {0, 0, 64, 32}), ReadTexels(0, 1, psm::C_32, {0, 0, 64, 32}));
}

TEST_F(DirtyUpload, AnAlphaAbove0x80ReturnsACorrectedTargetToPlainFormFirst) {
    Cache::Target* t = MakeTarget(0, 1, psm::C_32, 64, 32);
    t->rtaCorrected = 1;
    t->alphaMax = 0x80;
    FillRandom(0, 1, psm::C_32, {0, 0, 64, 32}, 3, 0x7FFFFFFF);
    // 0x81 is the first alpha the corrected form cannot tell apart: 0x80 already maps to 255, and
    // 129 x 255 / 128 is limited to 255 as well.
    WritePixels(0, 1, psm::C_32, {8, 8, 16, 16}, [](int32_t, int32_t) { return 0x81000000u; });
    // Covers half of the target, so the other half holds corrected alpha that has to be converted
    // and not simply overwritten.
    t->AddDirtyRegion({0, 0, 32, 32}, psm::C_32, 1, 15, true);
    cache->UploadDirtyRegions(*t, false);
    EXPECT_FALSE(t->rtaCorrected);
    const std::vector<GSHeadlessCall> copies = CallsOf(7);
    ASSERT_EQ(copies.size(), 2u);
    // The order matters: the old contents go back to plain form first, then the region is copied
    // in. The other way round, the fresh plain alpha would be converted too.
    EXPECT_EQ(ConvertShaderOf(copies[0].shader), shader_convert::kRtaDecorrection);
    EXPECT_EQ(ConvertShaderOf(copies[1].shader), shader_convert::kCopy);
    EXPECT_EQ(TexelsOf(t->texture, {0, 0, 32, 32}), ReadTexels(0, 1, psm::C_32, {0, 0, 32, 32}));
    EXPECT_EQ(t->alphaMax, 0x81);
    EXPECT_EQ(t->alphaVaries, 1);
}

TEST_F(DirtyUpload, ARegionOutsideTheTargetAddsNoRecord) {
    // The buffer is 256 pixels wide (4 x 64) but the target 128, so a region can lie inside the
    // buffer and still miss the target. It is removed all the same, without a record in the batch.
    Cache::Target* t = MakeTarget(0, 4, psm::C_32, 128, 64);
    t->AddDirtyRegion({0, 0, 32, 16}, psm::C_32, 4, 15, true);
    t->AddDirtyRegion({192, 0, 256, 16}, psm::C_32, 4, 15, true);  // past the target's width
    cache->UploadDirtyRegions(*t, false);
    ASSERT_EQ(CallsOf(32).size(), 1u);
    EXPECT_EQ(CallsOf(32)[0].width, 1);
    EXPECT_TRUE(t->dirtyRegions.empty());
}

TEST_F(DirtyUpload, UploadingInAnUntouchedRectangleOnlyResetsTheAge) {
    Cache::Target* t = MakeTarget(0, 2, psm::C_32, 128, 64);
    t->AddDirtyRegion({0, 0, 32, 16}, psm::C_32, 2, 15, true);
    t->age = 5;
    device->ClearCalls();
    // This rectangle starts right of and below the dirty region, so the region stays pending and
    // the device is not touched.
    cache->UploadDirtyRegionsIn(*t, {64, 32, 128, 64});
    EXPECT_EQ(t->age, 0u);
    EXPECT_EQ(t->dirtyRegions.size(), 1u);
    EXPECT_TRUE(device->Calls().empty());
    // Now the two share the pixels from (16, 8) to (32, 16). That overlap is enough for the region
    // to be uploaded and taken off the list.
    cache->UploadDirtyRegionsIn(*t, {16, 8, 128, 64});
    EXPECT_TRUE(t->dirtyRegions.empty());
    EXPECT_EQ(CallsOf(32).size(), 1u);
}

TEST_F(DirtyUpload, MappedAndUnmappedUploadsGiveTheSameTexels) {
    FillRandom(0x400, 2, psm::C_16, {0, 0, 128, 64}, 4);
    std::vector<uint32_t> results[2];
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "through the unswizzle buffer" : "straight into the mapping");
        device->RefuseMaps(refuse);
        // At scale 2 the 128 x 64 target has 256 x 128 texels, which is the rectangle compared
        // below. The second region starts at x = 100, inside a 16-pixel-wide block of this format,
        // so block-aligned reads alone would not match it.
        Cache::Target* t = MakeTarget(0x400, 2, psm::C_16, 128, 64, Cache::kColorTarget, 2.0f);
        t->AddDirtyRegion({0, 0, 96, 64}, psm::C_16, 2, 15, true);
        t->AddDirtyRegion({100, 8, 128, 40}, psm::C_16, 2, 15, true);
        cache->UploadDirtyRegions(*t, true);
        results[refuse] = TexelsOf(t->texture, {0, 0, 256, 128});
    }
    EXPECT_EQ(results[0], results[1]);
}

// Read back through the 16-bit and the 32-bit depth conversions, the texels are the stored values again.
TEST_F(DirtyUpload, SixteenBitColourAndDepthComeBackAsStored) {
    FillRandom(0, 1, psm::C_16, {0, 0, 64, 64}, 5);
    FillRandom(0x800, 1, psm::Z_24, {0, 0, 64, 32}, 6);
    Cache::Target* colour = MakeTarget(0, 1, psm::C_16, 64, 64);
    Cache::Target* depth = MakeTarget(0x800, 1, psm::Z_24, 64, 32, Cache::kDepthTarget);
    colour->AddDirtyRegion(colour->validRect, psm::C_16, 1, 15, true);
    depth->AddDirtyRegion(depth->validRect, psm::Z_24, 1, 7, true);
    cache->UploadDirtyRegions(*colour, false);
    cache->UploadDirtyRegions(*depth, false);
    // Depth was uploaded second, so the last recorded copy is its conversion.
    EXPECT_EQ(ConvertShaderOf(CallsOf(7).back().shader), shader_convert::kRgba8ToDepth32);

    // Draws the whole texture through a conversion shader into an integer target that the test
    // owns, so stored bits can be compared and not colours or floats. The source rectangle is in
    // normalised coordinates, the destination in texels.
    const auto readBack = [&](Cache::Target* t, uint32_t shader, uint8_t format) {
        std::unique_ptr<GSTexture> out(
            device->AllocateTexture(gs_texture_usage::kRenderTarget, t->texture->width, t->texture->height, 1, format));
        const GSRectF whole{0, 0, static_cast<float>(out->width), static_cast<float>(out->height)};
        device->StretchCopy(t->texture, {0, 0, 1, 1}, out.get(), whole,
                            MakeConvertShaderDescriptor(shader, 0xF, false, false), false);
        return out;
    };
    const auto colourWords = readBack(colour, shader_convert::kRgb5a1To16Bits, gs_texture_format::kUInt16);
    const auto depthWords = readBack(depth, shader_convert::kDepth32To32Bits, gs_texture_format::kUInt32);
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            uint16_t c;
            std::memcpy(&c, Headless(colourWords.get()).BlockAt(0, x, y), 2);
            ASSERT_EQ(c, GSPixelFormatTable[psm::C_16].readPixel(*memory, x, y, 0, 1)) << x << "," << y;
            // The depth target has 32 rows against the colour target's 64, so the lower half is
            // checked for colour alone.
            if (y >= 32) continue;
            uint32_t z;
            std::memcpy(&z, Headless(depthWords.get()).BlockAt(0, x, y), 4);
            ASSERT_EQ(z, GSPixelFormatTable[psm::Z_24].readPixel(*memory, x, y, 0x800, 1)) << x << "," << y;
        }
}

TEST_F(DirtyUpload, ADepthTargetMirroredInTheScratchTextureUpdatesItAtTheOffset) {
    FillRandom(0x800, 1, psm::Z_32, {0, 0, 64, 64}, 7, 0x00FFFFFF);
    Cache::Target* d = MakeTarget(0x800, 1, psm::Z_32, 64, 64, Cache::kDepthTarget, 2.0f);
    GSTexture* scratch = device->ObtainRenderTarget(128, 256, gs_texture_format::kFloat32, true, true);
    cache->SetDrawScratchTexture(scratch);
    // Ties the scratch texture to the target's base 0x800 with an offset of 16 rows, which is 32
    // texels at scale 2.
    cache->SetDrawScratchInfo(0x800, 16, 0);
    d->AddDirtyRegion({0, 0, 32, 16}, psm::Z_32, 1, 15, true);
    cache->UploadDirtyRegions(*d, false);

    // The mirror copy comes last because it reads the target's texture, which must already hold
    // the new depth.
    const GSHeadlessCall mirror = CallsOf(7).back();
    EXPECT_EQ(mirror.source, d->texture);
    EXPECT_EQ(mirror.destination, scratch);
    EXPECT_EQ(ConvertShaderOf(mirror.shader), shader_convert::kDepthCopy);
    EXPECT_EQ(mirror.destinationRect, (GSRectF{0, 32, 65, 65}));  // (0, 16 + 16, 32.5, 32.5) x 2, truncated
    // The source reaches half a pixel past the 32 x 16 region and is divided by the target's size
    // of 64, as source rectangles are normalised.
    EXPECT_EQ(mirror.sourceRect, (GSRectF{0, 0, 32.5f / 64, 16.5f / 64}));
    float mirrored, original;
    // Texel (10, 10) of the target lands at row 32 + 10 = 42 of the scratch texture.
    std::memcpy(&mirrored, Headless(scratch).BlockAt(0, 10, 32 + 10), 4);
    std::memcpy(&original, Headless(d->texture).BlockAt(0, 10, 10), 4);
    EXPECT_EQ(mirrored, original);
}

TEST_F(DirtyUpload, AFailedTemporaryTextureKeepsTheRegionsForTheNextCall) {
    testing_support::LogCapture log;
    Cache::Target* t = MakeTarget(0, 2, psm::C_32, 128, 64);
    FillRandom(0, 2, psm::C_32, {0, 0, 128, 64}, 8);
    t->AddDirtyRegion({0, 0, 96, 64}, psm::C_32, 2, 15, true);
    device->FailNextAllocations(2);  // the pool retries once after purging
    cache->UploadDirtyRegions(*t, false);
    EXPECT_TRUE(log.Contains("Failed to allocate 96x64 for update source"));
    // The region has to stay on the list after the failure, otherwise these pixels would not reach
    // the target at the next call, which has no other record of them.
    EXPECT_EQ(t->dirtyRegions.size(), 1u);
    cache->UploadDirtyRegions(*t, false);
    EXPECT_TRUE(t->dirtyRegions.empty());
    EXPECT_EQ(TexelsOf(t->texture, {0, 0, 96, 64}), ReadTexels(0, 2, psm::C_32, {0, 0, 96, 64}));
}

// Alpha that no region was read for tells nothing: a C_24 target written through a 32-bit region keeps its
// alpha range.
TEST_F(DirtyUpload, AnUnscannedUploadKeepsTheAlphaRange) {
    Cache::Target* t = MakeTarget(0, 1, psm::C_24, 64, 32);
    // A range set by hand, which the upload must leave as it is.
    t->alphaMin = t->alphaMax = 128;
    t->AddDirtyRegion(t->validRect, psm::C_32, 1, 15, true);
    cache->UploadDirtyRegions(*t, false);
    EXPECT_EQ(t->alphaMin, 128);
    EXPECT_EQ(t->alphaMax, 128);
    EXPECT_EQ(t->alphaVaries, 0);
}

// 2048 x 1280 texels of 4 bytes are 10 MiB, more than the 9 MiB unswizzle buffer holds: the upload reads them
// in bands. Oracle: the same rectangle read in 1024-row pieces.
TEST_F(DirtyUpload, ARegionLargerThanTheUnswizzleBufferIsReadInBands) {
    FillRandom(0, 32, psm::C_32, {0, 0, 2048, 1280}, 9);
    // With mappings refused the texels go through the unswizzle buffer, whose size is what forces
    // the bands. A row takes 8192 bytes, so 9 MiB hold 1152 rows and the 1280 rows need more than
    // one band.
    device->RefuseMaps(true);
    Cache::Target* t = MakeTarget(0, 32, psm::C_32, 2048, 1280);
    t->AddDirtyRegion(t->validRect, psm::C_32, 32, 15, true);
    cache->UploadDirtyRegions(*t, true);
    // Both pieces have the full width and are read row by row, so appending the last 256 rows
    // gives the same order as one read of the whole rectangle.
    std::vector<uint32_t> expected = ReadTexels(0, 32, psm::C_32, {0, 0, 2048, 1024});
    const std::vector<uint32_t> rest = ReadTexels(0, 32, psm::C_32, {0, 1024, 2048, 1280});
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(TexelsOf(t->texture, {0, 0, 2048, 1280}), expected);
}

}  // namespace
