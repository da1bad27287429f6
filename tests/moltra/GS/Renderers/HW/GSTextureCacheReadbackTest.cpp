// Targets and sources written back into local memory. Oracle: local memory holds, at each pixel of the
// surface's layout (read through GSLocalMemory's pixel readers), the texel converted by the convert-shader
// rule of its path in the channels the target holds valid data for, and what it held before elsewhere; exact.

#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/HW/GSTextureCacheTestSupport.h"

namespace {

using testing_support::Tex0;
using testing_support::TextureCacheTest;
using Cache = GSTextureCache;

// Checks reading targets and sources back into local memory, pixel by pixel. A test fills the GPU
// texture with one pattern and memory with another, runs the readback, and compares each pixel
// with a mix of the two. The texel pattern is expected where the surface holds valid channels and
// the memory pattern elsewhere, so both a missing write and one that goes too far are caught.
constexpr auto texel = testing_support::TargetTexel;
constexpr auto before = testing_support::MemoryBefore;

// The RGB5A1_TO_16_BITS rule on an RGBA8 texel.
uint32_t rgb5a1Of(uint32_t c) {
    // Keeps the top five bits of each colour byte and the top bit of alpha. For 0x80402010 the
    // fields are 2, 4, 8 and 1, which pack to 0xA082.
    return ((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10 | (c >> 31) << 15;
}

class Readback : public TextureCacheTest {
protected:
    // Sets the valid flags by hand, as they decide which bits a readback may write, and marks the
    // whole valid area as drawn. The base 0x200 and width 1 must match those in At.
    Cache::Target* Drawn(uint32_t psm, GSSize size, uint8_t rgb, uint8_t low, uint8_t high,
                         int32_t type = Cache::kColorTarget) {
        Cache::Target* t = MakeTarget(0x200, 1, psm, size.width, size.height, type);
        t->validRGB = rgb;
        t->validAlphaLow = low;
        t->validAlphaHigh = high;
        t->drawnRect = t->validRect;
        return t;
    }
    // Reads through the format's own pixel reader, so x and y are target coordinates whatever the
    // order of the pixels in memory.
    uint32_t At(uint32_t psm, int32_t x, int32_t y) const {
        return GSPixelFormatTable[psm].readPixel(*memory, x, y, 0x200, 1);
    }
};

TEST_F(Readback, Colour32WritesOnlyTheChannelsItHoldsValidData) {
    struct Row {
        const char* why;
        uint8_t rgb, low, high;
        uint32_t mask;
    };
    // Colour stands for bits 0 to 23, the low alpha half for bits 24 to 27 and the high half for
    // bits 28 to 31.
    const Row rows[] = {
        {"colour alone keeps the alpha byte", 1, 0, 0, 0x00FFFFFF},
        {"the low alpha half", 0, 1, 0, 0x0F000000},
        {"everything", 1, 1, 1, 0xFFFFFFFF},
        {"no valid data writes nothing", 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        cache->DropAll(true, true, false);
        Cache::Target* t = Drawn(psm::C_32, {64, 32}, r.rgb, r.low, r.high);
        FillTexture(t->texture, texel);
        // Memory is refilled for each row because the previous readback has overwritten part of
        // it.
        WritePixels(0x200, 1, psm::C_32, {0, 0, 64, 32}, before);
        cache->ReadTargetToLocalMemory(*t, {0, 0, 64, 32});
        for (int32_t y = 0; y < 32; ++y)
            for (int32_t x = 0; x < 64; ++x)
                ASSERT_EQ(At(psm::C_32, x, y), (texel(x, y) & r.mask) | (before(x, y) & ~r.mask)) << x << "," << y;
    }
}

// Bit 15 of a 16-bit pixel is its alpha: it is written only when the target holds alpha, bits 0-14 only when
// it holds colour.
TEST_F(Readback, Colour16KeepsTheBitsOfChannelsItDoesNotHold) {
    struct Row {
        const char* why;
        uint8_t rgb, alpha;
        uint32_t mask;
    };
    const Row rows[] = {
        {"colour alone keeps bit 15", 1, 0, 0x7FFF},
        {"alpha alone keeps bits 0-14", 0, 1, 0x8000},
        {"a 16-bit draw's target writes the whole value", 1, 1, 0xFFFF},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        cache->DropAll(true, true, false);
        // A 16-bit pixel has a single alpha bit, so both alpha halves are set alike.
        Cache::Target* t = Drawn(psm::C_16, {64, 64}, r.rgb, r.alpha, r.alpha);
        FillTexture(t->texture, texel);
        WritePixels(0x200, 1, psm::C_16, {0, 0, 64, 64}, before);
        cache->ReadTargetToLocalMemory(*t, {0, 0, 64, 64});
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x)
                ASSERT_EQ(At(psm::C_16, x, y), (rgb5a1Of(texel(x, y)) & r.mask) | (before(x, y) & 0xFFFF & ~r.mask))
                    << x << "," << y;
    }
}

TEST_F(Readback, NothingIsWrittenOverPendingUploadsOrForFormatsWithoutAPath) {
    Cache::Target* dirty = Drawn(psm::C_32, {64, 32}, 1, 1, 1);
    // Covers only 8x8 pixels of the area read below, yet it holds back the entire read.
    dirty->AddDirtyRegion({32, 0, 40, 8}, psm::C_32, 1, 0xF, true);
    Cache::Target* indexed = MakeTarget(0x400, 2, psm::P_8, 128, 64);
    // With every channel marked valid, only the format can be the reason why nothing is written.
    indexed->validRGB = indexed->validAlphaLow = indexed->validAlphaHigh = 1;
    WritePixels(0, 16, psm::C_32, {0, 0, 1024, 32}, before);
    // A copy of the whole memory catches a stray write at any address.
    const std::vector<uint8_t> saved(memory->vm, memory->vm + kGSMemoryBytes);
    device->ClearCalls();
    cache->ReadTargetToLocalMemory(*dirty, {0, 0, 64, 32});
    // An empty rectangle must also end without a write.
    cache->ReadTargetToLocalMemory(*dirty, {0, 0, 0, 32});
    cache->ReadTargetToLocalMemory(*indexed, {0, 0, 128, 64});
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), memory->vm));
    EXPECT_TRUE(CallsOf(29).empty());  // no staging texture was even made
}

TEST_F(Readback, Depth16GoesThroughTheDepthTo16BitShader) {
    Cache::Target* t = Drawn(psm::Z_16, {64, 64}, 1, 0, 0, Cache::kDepthTarget);
    // The largest value is 63 * 1000 + 63 * 13 = 63819, so nothing wraps and many values have bit
    // 15 set, which the final check needs.
    const auto z = [](int32_t x, int32_t y) { return uint32_t(y * 1000 + x * 13) & 0xFFFF; };
    // The depth texture holds floats, so each depth value is converted and its bit pattern stored.
    FillTexture(t->texture,
                [&](int32_t x, int32_t y) { return std::bit_cast<uint32_t>(GSConvertDepthOfWord(z(x, y))); });
    WritePixels(0x200, 1, psm::Z_16, {0, 0, 64, 64}, before);
    device->ClearCalls();
    cache->ReadTargetToLocalMemory(*t, {0, 0, 64, 64});
    const std::vector<GSHeadlessCall> draws = CallsOf(7);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(ConvertShaderOf(draws[0].shader), shader_convert::kDepth32To16Bits);
    // The target holds colour but no alpha, so bit 15 keeps what memory had, for depth as for
    // 16-bit colour.
    for (int32_t y = 0; y < 64; ++y)
        for (int32_t x = 0; x < 64; ++x)
            ASSERT_EQ(At(psm::Z_16, x, y), (z(x, y) & 0x7FFF) | (before(x, y) & 0x8000)) << x << "," << y;
}

TEST_F(Readback, ACorrectedTargetIsReadBackInThePlainForm) {
    Cache::Target* t = Drawn(psm::C_32, {64, 32}, 1, 1, 1);
    t->rtaCorrected = 1;
    // Full alpha in the corrected form is 0xFF; the readback must turn it into 0x80 and leave the
    // colour bits alone.
    FillTexture(t->texture, [](int32_t x, int32_t y) { return (texel(x, y) & 0xFFFFFF) | 0xFF000000u; });
    device->ClearCalls();
    cache->ReadTargetToLocalMemory(*t, {0, 0, 64, 32});
    ASSERT_EQ(CallsOf(7).size(), 1u);
    EXPECT_EQ(ConvertShaderOf(CallsOf(7)[0].shader), shader_convert::kRtaDecorrection);
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x)
            ASSERT_EQ(At(psm::C_32, x, y), (texel(x, y) & 0xFFFFFF) | 0x80000000u) << x << "," << y;
}

TEST_F(Readback, StagingTexturesOnlyGrow) {
    Cache::Target* t = MakeTarget(0, 10, psm::C_32, 640, 512);
    t->validRGB = 1;
    cache->ReadTargetToLocalMemory(*t, {0, 0, 640, 448});
    // Narrower but taller than the first read: each dimension keeps its own maximum, giving
    // 640x512 rather than 512x512.
    cache->ReadTargetToLocalMemory(*t, {0, 0, 512, 512});
    ASSERT_NE(cache->readbackTextures[0], nullptr);
    EXPECT_EQ(cache->readbackTextures[0]->width, 640);
    EXPECT_EQ(cache->readbackTextures[0]->height, 512);
    device->ClearCalls();
    cache->ReadTargetToLocalMemory(*t, {0, 0, 320, 200});
    EXPECT_TRUE(CallsOf(29).empty());
}

TEST_F(Readback, AMissingTemporaryTargetIsReportedAndLeavesMemoryAlone) {
    // At scale 2 the texture is larger than the 64x32 area in memory, so the readback first needs
    // a temporary target at the plain size.
    Cache::Target* t = MakeTarget(0x200, 1, psm::C_32, 64, 32, Cache::kColorTarget, 2.0f);
    t->validRGB = 1;
    WritePixels(0x200, 1, psm::C_32, {0, 0, 64, 32}, before);
    testing_support::LogCapture log;
    // The pool tries again once after a failure, so a single failure would not reach the error
    // path.
    device->FailNextAllocations(2);
    cache->ReadTargetToLocalMemory(*t, {0, 0, 64, 32});
    EXPECT_TRUE(log.Contains("Failed to allocate temporary 64x32 target for read."));
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(At(psm::C_32, x, y), before(x, y));
}

TEST_F(Readback, ASourceIsWrittenBackInWholeWords) {
    auto* source = new Cache::Source({Tex0(0x200, 1, psm::C_32)}, {0});
    source->texture = device->ObtainSampledTexture(64, 32, 1, gs_texture_format::kColor, false);
    FillTexture(source->texture, texel);
    // Hands the source to the cache as its temporary one instead of entering it in the source map.
    cache->temporarySource = source;
    WritePixels(0x200, 1, psm::C_32, {0, 0, 64, 32}, before);
    cache->ReadSourceToLocalMemory(*source, {8, 4, 40, 20});
    for (int32_t y = 0; y < 32; ++y)
        for (int32_t x = 0; x < 64; ++x) {
            // The right and bottom edges are exclusive. Rows 4 and 20 fall inside 8x8 blocks, so
            // the rest of those blocks must keep the old memory. Inside the rectangle all 32 bits
            // are replaced, with no channel mask.
            const bool inside = x >= 8 && x < 40 && y >= 4 && y < 20;
            ASSERT_EQ(At(psm::C_32, x, y), inside ? texel(x, y) : before(x, y)) << x << "," << y;
        }
}

}  // namespace
