/*
 * Checks the clear that the renderer writes straight into local memory, byte for byte. The fixture
 * fills the memory with pseudo-random bytes, so a pixel left out, or one written by mistake,
 * differs from a snapshot taken before. One test works out each pixel from a table, another
 * compares the clear with the format's own pixel writer, and both put the snapshot back after each
 * case so that the cases start alike. The last test draws sprites instead and asks whether the
 * renderer would let the CPU do the copy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace {

using gs_test::Vertex;
using testing_support::RendererTest;

// The 4 MiB of GS local memory. Snapshots copy the whole of it, so stray writes far from the
// buffer show up as well.
constexpr size_t kMemoryBytes = 4u << 20;

// A 32-bit colour or mask as the 16-bit pixel: R 3-7, G 11-15, B 19-23 to 5-bit fields, alpha bit 31 to 15.
uint32_t Pixel16(uint32_t c) {
    // The low three bits of each channel are dropped. For 0x80FF00FF, red and blue become 31,
    // green 0 and alpha 1: 0x1F | 0x7C00 | 0x8000 = 0xFC1F. A mask goes through the same
    // conversion, which gives the bits to keep in a 16-bit pixel.
    const uint32_t r = (c >> 3) & 31, g = (c >> 11) & 31, b = (c >> 19) & 31, a = c >> 31;
    return r | g << 5 | b << 10 | a << 15;
}

class ClearWriter : public RendererTest {
protected:
    void SetUp() override {
        // The base class has to run first, as the lines below use the renderer.
        RendererTest::SetUp();
        // The fixed seed gives the same bytes on each run, so a failure can be repeated.
        std::mt19937 random(74);
        uint8_t* vm = renderer->localMemory.vm;
        for (size_t i = 0; i < kMemoryBytes; ++i) vm[i] = static_cast<uint8_t>(random());
    }

    // The clear of rect into (bp, fbw, psmCode) under fbmsk.
    void Clear(uint32_t bp, uint32_t fbw, uint32_t psmCode, uint32_t fbmsk, const GSRect& rect, uint32_t colour) {
        // FRAME supplies the mask and names PSMCT32 in each case; the format to clear goes in
        // through the buffer layout. FBP counts pages, so bp must be a multiple of 32.
        renderer->cachedFRAME.raw = gs_test::regFrame(bp / 32, fbw, psm::C_32, fbmsk);
        renderer->ClearLocalMemoryRect(GSMakeBufferLayout(bp, fbw, psmCode), rect, colour);
    }

    // The whole stored word: a 24-bit format is read as its 32-bit layout, top byte included.
    uint32_t Read(uint32_t bp, uint32_t fbw, uint32_t psmCode, int32_t x, int32_t y) {
        // Reading through the 24-bit format would hide the top byte, and the tests need to see
        // that a clear preserves it.
        if (psmCode == psm::C_24) psmCode = psm::C_32;
        return GSPixelFormatTable[psmCode].readPixel(renderer->localMemory, x, y, bp, fbw);
    }

    // Returns a copy, which stays as it was while the clear changes local memory.
    std::vector<uint8_t> Memory() const {
        const uint8_t* vm = renderer->localMemory.vm;
        return {vm, vm + kMemoryBytes};
    }
};

TEST_F(ClearWriter, EveryPixelTakesTheColourUnderTheMask) {
    struct Case {
        const char* why;
        uint32_t psmCode, fbmsk, colour, expected, keep;  // pixel = expected | (old & keep)
    };
    // In the 24-bit row the mask keeps the low byte and the format keeps the top one, so
    // 0x12345678 leaves 0x00345600 and the old pixel supplies the bits under 0xFF0000FF.
    const Case cases[] = {
        {"16-bit: red and blue 31, green 0, alpha set", psm::C_16, 0, 0x80FF00FF, 0xFC1F, 0},
        {"32-bit with FBMSK 0x00FFFFFF: only the alpha byte", psm::C_32, 0x00FFFFFF, 0x12345678, 0x12000000,
         0x00FFFFFF},
        {"32-bit with FBMSK 0xFF000000 writes as 24-bit", psm::C_32, 0xFF000000, 0x12345678, 0x00345678, 0xFF000000},
        {"24-bit keeps each top byte", psm::C_24, 0x000000FF, 0x12345678, 0x00345600, 0xFF0000FF},
        {"a depth format ignores FBMSK", psm::Z_32, 0xFFFFFFFF, 0x12345678, 0x12345678, 0},
    };
    // None of the four edges is a multiple of 8, so the clear begins and ends inside blocks and
    // has to treat partly covered blocks correctly.
    const GSRect rect{3, 5, 41, 29};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<uint8_t> before = Memory();
        // The old pixels are read before the clear because the expected value mixes in their kept
        // bits. The 64 by 64 area reaches beyond the rectangle on each side.
        std::vector<uint32_t> old;
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) old.push_back(Read(0, 1, c.psmCode, x, y));
        Clear(0, 1, c.psmCode, c.fbmsk, rect, c.colour);
        int wrong = 0;
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) {
                const uint32_t was = old[static_cast<size_t>(y * 64 + x)];
                const bool inside = x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
                // Right and bottom are exclusive: x 40 is cleared and x 41 must keep its old
                // value.
                const uint32_t want = inside ? c.expected | (was & c.keep) : was;
                // Mismatches are counted, so a broken clear gives one failure for the case and not
                // one for each of 4096 pixels.
                wrong += Read(0, 1, c.psmCode, x, y) != want;
            }
        EXPECT_EQ(wrong, 0);
        // Memory outside the buffer's first page is untouched.
        const std::vector<uint8_t> after = Memory();
        EXPECT_TRUE(std::equal(before.begin() + kGSPageBytes, before.end(), after.begin() + kGSPageBytes));
        std::memcpy(renderer->localMemory.vm, before.data(), kMemoryBytes);
    }
}

// Large aligned rectangles, where a clear can work in whole pages, must end in the same bytes as
// single pixel writes. The reference runs first, memory is put back, and then the clear runs from
// the same start.
TEST_F(ClearWriter, WholePagesLeaveWhatThePixelWritersLeave) {
    // Oracle: the format's own pixel reader and writer, pixel by pixel, under the same mask.
    struct Case {
        const char* why;
        uint32_t psmCode, fbw, fbmsk, colour;
        GSRect rect;
    };
    // A 32-bit page is 64 by 32 pixels, so 128 by 64 covers two by two pages, and 45 rows are one
    // row of pages plus 13 rows left over.
    const Case cases[] = {
        {"32-bit, masked, two by two pages", psm::C_32, 3, 0x0F0F00F0, 0xA5C3E187, {0, 0, 128, 64}},
        {"32-bit, unmasked, rows past the last whole band", psm::C_32, 2, 0, 0x11223344, {0, 0, 64, 45}},
        {"24-bit", psm::C_24, 2, 0x00FF0000, 0x55667788, {0, 0, 128, 64}},
        {"16-bit, masked", psm::C_16S, 2, 0x80F800F8, 0x7FFFFFFF, {0, 0, 128, 128}},
        {"16-bit depth", psm::Z_16, 2, 0xFFFFFFFF, 0x0000BEEF, {0, 0, 64, 64}},
        {"wider than FBW: every pixel by its address", psm::C_32, 1, 0, 0x01020304, {0, 0, 128, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Local memory has 16384 blocks and this is block 16352, so 32 blocks remain and the next
        // page lies at address 0.
        const uint32_t bp = 0x3FE0;  // the last page: whole pages wrap round local memory
        const std::vector<uint8_t> start = Memory();

        const GSPixelFormatInfo& f = GSPixelFormatTable[c.psmCode];
        const bool sixteen = f.colorClass == 2;
        // Depth formats ignore FBMSK, so the 16-bit depth case is written in full although its
        // mask has all bits set.
        const uint32_t mask = f.isDepth ? 0 : c.fbmsk;
        // The bits that must survive, in the format's own layout; the 24-bit class adds the top
        // byte. In the masked 16-bit case, mask 0x80F800F8 becomes 0xFC1F and colour 0x7FFFFFFF
        // becomes 0x7FFF, which leaves 0x03E0 to write: green alone.
        const uint32_t keep = sixteen ? Pixel16(mask) : f.colorClass == 1 ? mask | 0xFF000000 : mask;
        const uint32_t value = (sixteen ? Pixel16(c.colour) : c.colour) & ~keep;
        for (int32_t y = c.rect.top; y < c.rect.bottom; ++y)
            for (int32_t x = c.rect.left; x < c.rect.right; ++x) {
                const uint32_t old = f.readPixel(renderer->localMemory, x, y, bp, c.fbw);
                f.writePixel(renderer->localMemory, x, y, value | (old & keep), bp, c.fbw);
            }
        const std::vector<uint8_t> oracle = Memory();

        std::memcpy(renderer->localMemory.vm, start.data(), kMemoryBytes);
        Clear(bp, c.fbw, c.psmCode, c.fbmsk, c.rect, c.colour);
        const std::vector<uint8_t> after = Memory();
        // Without this, a clear and a reference that both wrote nothing would agree and pass.
        EXPECT_NE(after, start);
        size_t differing = 0;
        for (size_t i = 0; i < kMemoryBytes; ++i) differing += after[i] != oracle[i];
        EXPECT_EQ(differing, 0u);
        std::memcpy(renderer->localMemory.vm, start.data(), kMemoryBytes);
    }
}

// Whether a draw qualifies depends on its position and on the texture format, and an untextured
// fill qualifies too.
TEST_F(ClearWriter, ASmallWholeTextureCopyMayBeDrawnByTheCpu) {
    using namespace gs_test;
    struct Case {
        const char* why;
        int32_t left;
        uint32_t texturePsm;
        bool textured, qualifies;
    };
    const Case cases[] = {
        {"a 64 x 64 copy at (0, 0)", 0, psm::C_32, true, true},
        {"the same at left 1", 1, psm::C_32, true, false},
        {"a 16-bit texture", 0, psm::C_16, true, false},
        {"an untextured fill", 0, psm::C_32, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        GSDrawEnvironment& env = renderer->drawEnv;
        // Clears what the previous case set, so that each row is judged by its own registers.
        env.ResetRegisters();
        GSContextRegisters& ctx = DrawContext();
        namespace prim = gs_test::prim;
        env.PRIM.raw = prim::kSprite | (c.textured ? prim::kTme | prim::kFst : 0);
        ctx.FRAME.raw = regFrame(0, 2, psm::C_32, 0);
        ctx.ZBUF.raw = testing_support::Zbuf(100, psm::Z_32, true);
        // TW and TH are powers of two: 6 means 64 texels, the size of the sprite, so the draw
        // copies the whole texture at one texel per pixel.
        ctx.TEX0.raw = regTex0({.tbp0 = 64, .tbw = 1, .psm = c.texturePsm, .tw = 6, .th = 6});
        const uint16_t x0 = static_cast<uint16_t>(c.left * 16), x1 = static_cast<uint16_t>((c.left + 64) * 16);
        // Starts as the wrong answer, so the check fails if the callback never runs.
        bool qualifies = !c.qualifies;
        DrawList({Vertex(x0, 0).uv(0, 0), Vertex(x1, 64 * 16).uv(64 * 16, 64 * 16)}, {0, 1},
                 [&] { qualifies = renderer->CanUseSpriteCopy(); });
        EXPECT_EQ(qualifies, c.qualifies);
    }
}

}  // namespace
