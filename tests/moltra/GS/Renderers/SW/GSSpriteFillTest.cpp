/*
 * Compares the fast rectangle fill for sprites with the scanline path it stands in for, byte by
 * byte over local memory. Each test builds a SpanBuilder, edits its masks or offsets, and then
 * calls plainSpriteKey, which ends by preparing b.local from b.data; later calls read that local
 * state, so the edits have to come first. The first test runs both paths from the same memory
 * contents, while the edge cases compare the fill with worked-out pixel values or untouched
 * memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/moltra/GS/Renderers/SW/GSSetupPrimC.h"
#include "tests/moltra/GS/Renderers/SW/GSScanlineTestSupport.h"

namespace {

using gs_sw_test::SpanBuilder;
using F = GSScanlineField;

// A plain sprite: one colour and one depth, written without any test.
void plainSpriteKey(SpanBuilder& b, bool fba) {
    b.key.set(F::Prim, 3).set(F::Tfx, 4).set(F::Atst, 1).set(F::Fwrite, 1).set(F::Rfb, 1).set(F::Zw, 1);
    b.key.set(F::Fba, fba ? 1 : 0);
    // The key is held in the builder and again in its context, so both copies must agree before
    // the local state is prepared.
    b.c().key = b.key;
    isa_native::GSDrawScanline::InitLocalForDraw(b.data, b.local);
}

// Colour channels are scaled by 128, so the integer part starts at bit 7. The added 5 and 127 are
// fractions that must be dropped, not rounded: (99 * 128 + 127) >> 7 is still 99.
GSVertexSW spriteVertex(uint32_t depth) {
    GSVertexSW v{};
    v.c = {200 * 128 + 5, 17 * 128, 99 * 128 + 127, 0x41 * 128};
    // The depth travels as raw integer bits inside a float field; an assignment would convert the
    // value and change those bits.
    std::memcpy(&v.t.f, &depth, sizeof depth);
    return v;
}

// Prefills frame and depth with a pattern the masks keep visible.
void prefill(SpanBuilder& b) {
    // 64 x 48 pixels cover every rectangle used below, the furthest of which reach x 50 and y 40.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            b.setFrame(x, y, 0xA5C3E1F0u ^ static_cast<uint32_t>(x * 7 + y * 131));
            b.setDepth(x, y, 0x5A3C1E0Fu ^ static_cast<uint32_t>(x * 13 + y * 17));
        }
}

struct FillCase {
    const char* why;
    uint32_t framePsm, depthPsm;
    // Bits kept beyond those the format does not store; a depth buffer is written whole or not at all.
    uint32_t frameMask, depthMask;
    // Right and bottom are exclusive: {3, 5, 37, 29} is 34 pixels wide and 24 high.
    GSRect rect;
    bool fba;
};

TEST(FillSpriteRect, WritesWhatTheScanlinePathWrites) {
    const FillCase cases[] = {
        {"32-bit, unmasked, unaligned on every side", psm::C_32, psm::Z_32, 0, 0, {3, 5, 37, 29}, false},
        {"32-bit, masked, block-aligned", psm::C_32, psm::Z_32, 0x00FF00F0, 0, {8, 8, 40, 24}, false},
        {"narrower than a block", psm::C_32, psm::Z_32, 0, 0, {5, 2, 9, 6}, true},
        {"24-bit frame and depth", psm::C_24, psm::Z_24, 0x0000FF00, 0, {1, 1, 50, 40}, false},
        {"16-bit frame and depth, unaligned", psm::C_16, psm::Z_16, 0, 0, {3, 3, 45, 30}, true},
        {"16-bit, masked", psm::C_16S, psm::Z_16S, 0x801F, 0, {0, 0, 48, 16}, false},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.why);
        // One local memory at a time: the fill's result is kept, the memory put back, the spans drawn.
        auto b = std::make_unique<SpanBuilder>(c.framePsm, c.depthPsm);
        // A set bit keeps the old memory bit. ORing preserves what the builder has already masked
        // for the format.
        b->c().frame_mask |= c.frameMask;
        b->c().depth_mask |= c.depthMask;
        plainSpriteKey(*b, c.fba);
        prefill(*b);
        // The snapshot spans 4 MiB, not just the rectangle, so a stray write outside it also shows
        // up.
        const std::vector<uint8_t> before(b->mem.vm, b->mem.vm + (4u << 20));
        const GSVertexSW v[2] = {spriteVertex(0x00C0FFEE), spriteVertex(0x00C0FFEE)};
        isa_native::GSDrawScanline::FillSpriteRect(c.rect, v[1], b->local);
        const std::vector<uint8_t> filled(b->mem.vm, b->mem.vm + (4u << 20));
        // Without this check, two paths that both did nothing would compare equal.
        EXPECT_NE(filled, before) << "the fill wrote nothing";

        // Masked bits come from the old contents, so the scanline path must start from the same
        // bytes as the fill did.
        std::memcpy(b->mem.vm, before.data(), before.size());
        const uint16_t index[2] = {0, 1};
        // The setup takes the same local state as the spans and has to run before the first of
        // them.
        SetupPrimC(v, index, GSVertexSW{}, b->local);
        for (int y = c.rect.top; y < c.rect.bottom; ++y)
            DrawScanlineC(c.rect.right - c.rect.left, c.rect.left, y, v[1], b->local);
        EXPECT_TRUE(std::memcmp(b->mem.vm, filled.data(), filled.size()) == 0);
    }
}

TEST(FillSpriteRect, EdgeCases) {
    const GSRect r{2, 3, 30, 20};
    {
        SCOPED_TRACE("both masks all ones write nothing");
        auto b = std::make_unique<SpanBuilder>();
        b->c().frame_mask = b->c().depth_mask = 0xFFFFFFFFu;
        plainSpriteKey(*b, false);
        prefill(*b);
        const std::vector<uint8_t> before(b->mem.vm, b->mem.vm + (4u << 20));
        isa_native::GSDrawScanline::FillSpriteRect(r, spriteVertex(7), b->local);
        EXPECT_TRUE(std::memcmp(b->mem.vm, before.data(), before.size()) == 0);
    }
    {
        SCOPED_TRACE("a 24-bit frame keeps every top byte");
        auto b = std::make_unique<SpanBuilder>(psm::C_24, psm::Z_32);
        plainSpriteKey(*b, true);
        // These rows cover the whole rectangle and give each pixel the top byte 0x9A, which has to
        // survive.
        for (int y = 0; y < 24; ++y) b->fillFrame(0, 32, y, 0x9A000000u | static_cast<uint32_t>(y));
        isa_native::GSDrawScanline::FillSpriteRect(r, spriteVertex(7), b->local);
        // Blue 0x63, green 0x11 and red 0xC8 are replaced; neither alpha 0x41 nor fba reaches the
        // top byte.
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) ASSERT_EQ(b->frameWord(x, y), 0x9A6311C8u) << x << "," << y;
    }
    {
        SCOPED_TRACE("fba on a 16-bit frame sets bit 15");
        auto b = std::make_unique<SpanBuilder>(psm::C_16, psm::Z_32);
        plainSpriteKey(*b, true);
        isa_native::GSDrawScanline::FillSpriteRect(r, spriteVertex(7), b->local);
        // alpha 0x41 has bit 7 clear; fba sets it; r 200, g 17, b 99 keep their top five bits.
        const uint32_t expected = (200 >> 3) | (17 >> 3) << 5 | (99 >> 3) << 10 | 0x8000;
        // Here expected is 25 | 2 << 5 | 12 << 10 | 0x8000, or 0xB059.
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) ASSERT_EQ(b->frame(x, y), expected) << x << "," << y;
    }
    {
        SCOPED_TRACE("frame and depth in the same memory: the frame ends on top");
        auto b = std::make_unique<SpanBuilder>();
        // With one offset and one format, each pixel's depth and colour share a word. Were depth
        // written last, 0x01020304 would remain.
        b->c().depth_offset = b->c().frame_offset;
        b->c().depth_offset.psm = psm::C_32;
        plainSpriteKey(*b, false);
        isa_native::GSDrawScanline::FillSpriteRect(r, spriteVertex(0x01020304), b->local);
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x) ASSERT_EQ(b->frame(x, y), 0x416311C8u) << x << "," << y;
    }
}

}  // namespace
