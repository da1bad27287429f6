/*
 * Checks three detectors that recognise a buffer clear drawn with sprites and replace it with one
 * write. Run sends the clear as register writes and flushes it; in the middle of that draw the
 * onDraw hook calls one detector on the renderer. The hook then copies the draw rectangle, the
 * cached FRAME and ZBUF and the first two vertices into an Outcome, because that state belongs to
 * the draw in progress. The tests compare the Outcome with the rewrite they expect, or with the
 * untouched clear when the detector has to refuse. Two tests also place targets in the texture
 * cache first and look up which of them survive.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace {

using testing_support::RendererTest;

// A clear as the GS receives it: FRAME and ZBUF of context 1, depth test ALWAYS with writes, untextured
// sprites of one colour and Z (rectangles in pixels), then the flush of the batch.
struct ClearDraw {
    // fbp and zbp count pages. The cache counts blocks, 32 to a page, so the tests multiply by 32
    // before they make or look up a target.
    uint32_t fbp, fbw, framePsm, fbmsk;
    uint32_t zbp, depthPsm;
    uint8_t r, g, b, a;
    uint32_t z;
    std::vector<GSRect> sprites;
};

// What a detector left.
struct Outcome {
    // These start false, so a detector that refuses and leaves its output flags alone reads as
    // having dropped neither buffer.
    bool rewritten = false, noColour = false, noDepth = false;
    GSRect rect;
    GIFRegFRAME frame{0};
    GIFRegZBUF zbuf{0};
    uint32_t vertices = 0;
    GSRect sprite;  // the first two vertices, in pixels
};

class ClearDetection : public RendererTest {
protected:
    using Detector = std::function<bool(GSRendererHW&, bool& noColour, bool& noDepth)>;

    // The detector's result travels through references to locals of this method, so the whole
    // exchange has to finish before it returns.
    Outcome Run(const ClearDraw& d, const Detector& detect) {
        using namespace gs_test;
        // The scissor and the zero XYOFFSET make vertex coordinates equal to frame pixels with
        // nothing clipped. PRIM 6 selects sprites and is written before the vertices that use it.
        Send(testing_support::RegisterWrites({
            {gs_reg::PRMODECONT, 1},
            {gs_reg::FRAME_1, regFrame(d.fbp, d.fbw, d.framePsm, d.fbmsk)},
            {gs_reg::ZBUF_1, testing_support::Zbuf(d.zbp, d.depthPsm)},
            {gs_reg::SCISSOR_1, regScissor(0, 2047, 0, 2047)},
            {gs_reg::XYOFFSET_1, regXyoffset(0, 0)},
            {gs_reg::TEST_1, testing_support::DepthTest(1)},
            {gs_reg::PRIM, regPrim(6)},
            {gs_reg::RGBAQ, regRgbaq(d.r, d.g, d.b, d.a, 0x3F800000)},
        }));
        for (const GSRect& s : d.sprites) {
            // GS vertex coordinates have four fractional bits, so pixel 32 is sent as 512. The
            // hook divides by 16 to get back to pixels.
            const auto px = [](int32_t v) { return static_cast<uint32_t>(v) * 16; };
            // A sprite takes two vertices, and the second XYZ2 write completes it. Both carry the
            // same Z, as a clear needs one depth for its whole area.
            Send(testing_support::RegisterWrites({{gs_reg::XYZ2, regXyz(px(s.left), px(s.top), d.z)},
                                                  {gs_reg::XYZ2, regXyz(px(s.right), px(s.bottom), d.z)}}));
        }
        Outcome o;
        renderer->onDraw = [&] {
            GSRendererHW& r = *renderer;
            o.rewritten = detect(r, o.noColour, o.noDepth);
            o.rect = r.renderRect;
            o.frame = r.cachedFRAME;
            o.zbuf = r.cachedZBUF;
            // A refused clear keeps its own vertices here, two for each sprite; a rewritten one
            // holds the pair that spans the enlarged rectangle.
            const GSVertexBuffer& vb = *r.currentVertexBuffer;
            o.vertices = vb.tail;
            const GSVertexGuest* v = vb.vertices;
            o.sprite = {v[0].XYZ.X / 16, v[0].XYZ.Y / 16, v[1].XYZ.X / 16, v[1].XYZ.Y / 16};
        };
        const int before = renderer->draws;
        renderer->FlushDraws(GSFlushReason::Unknown);
        // The hook holds references to o and detect, which end with this call, so it must not stay
        // installed for a later flush.
        renderer->onDraw = nullptr;
        // Exactly one draw shows that the flush kept the sprites in one batch. With none, the
        // Outcome would hold defaults that look like a refusal.
        EXPECT_EQ(renderer->draws, before + 1);
        return o;
    }

    static bool Striped(GSRendererHW& r, bool& c, bool& d) { return r.DetectStripedDoubleClear(c, d); }
    static bool DoubleHalf(GSRendererHW& r, bool& c, bool& d) { return r.DetectDoubleHalfClear(c, d); }
};

// Strips of half a page (32 pixels of PSMCT32), 32 pixels apart, from x 0 to 224.
std::vector<GSRect> HalfPageStrips() {
    std::vector<GSRect> strips;
    // Gives four strips, at x 0, 64, 128 and 192. In the GS page layouts the depth write of a left
    // half page in PSMZ32 lands in the blocks that PSMCT32 shows as the right half, so the depth
    // writes fill the gaps.
    for (int32_t x = 0; x < 256; x += 64) strips.push_back({x, 0, x + 32, 32});
    return strips;
}

// Frame and depth share base 0, so colour fills one half of each page and Z the other. One colour
// write can replace both when the two values are the same 32 bits. The last strip ends at x 224
// and its depth half at 256, which gives the expected right edge, and the eight vertices of four
// strips shrink to two.
TEST_F(ClearDetection, StripsAlternatingBetweenBuffersAtOneBaseBecomeOneColourWrite) {
    // The colour (R 0x78, G 0x56, B 0x34, A 0x12) read as one value equals Z.
    const ClearDraw clear{0, 4, psm::C_32, 0, 0, psm::Z_32, 0x78, 0x56, 0x34, 0x12, 0x12345678, HalfPageStrips()};
    const Outcome o = Run(clear, Striped);
    EXPECT_TRUE(o.rewritten);
    EXPECT_EQ(o.rect, (GSRect{0, 0, 256, 32}));
    EXPECT_EQ(o.vertices, 2u);
    EXPECT_EQ(o.sprite, (GSRect{0, 0, 256, 32}));
    EXPECT_EQ(o.zbuf.zmsk(), 1u);
    EXPECT_FALSE(o.noColour);
    EXPECT_TRUE(o.noDepth);

    ClearDraw other = clear;
    // One bit away from the colour is enough to refuse: the gaps would otherwise receive the wrong
    // value.
    other.z = 0x12345679;
    EXPECT_FALSE(Run(other, Striped).rewritten) << "colour and Z differ";
    other = clear;
    // These strips are 48 pixels wide with gaps of 16, so strip and gap no longer match the two
    // halves of a page.
    other.sprites = {{0, 0, 48, 32}, {64, 0, 112, 32}};
    EXPECT_FALSE(Run(other, Striped).rewritten) << "a step wider than half a page";
}

// The colour write grows over the memory that the depth write would have cleared, while FBP and
// FBW stay as they were. Depth writes must then be masked, and a cached depth target at the
// covered base must go, since its contents are out of date.
TEST_F(ClearDetection, AFrameAndDepthBufferSideBySideBecomeOneBufferTwiceTheSize) {
    struct Case {
        const char* why;
        uint32_t zbp;
        GSRect drawn;
        bool rewritten;
        GSRect rect;
    };
    // A 32-bit page is 64 by 32 pixels. A width of 320 is 5 pages, which is where ZBP 5 starts;
    // 640 by 64 is 10 pages times 2 rows, so the clear ends exactly at ZBP 20 and one page short
    // of 21.
    const Case cases[] = {
        // FBW 10: half a row of pages apart, the clear doubles to the right.
        {"horizontal", 5, {0, 0, 320, 224}, true, {0, 0, 640, 224}},
        // Two rows of pages apart: the clear doubles downwards.
        {"vertical", 20, {0, 0, 640, 64}, true, {0, 0, 640, 128}},
        // The 20 pages of the clear end before the depth buffer starts.
        {"farther apart than the clear's pages", 21, {0, 0, 640, 64}, false, {0, 0, 640, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        MakeTarget(c.zbp * 32, 10, psm::Z_32, 640, 448, GSTextureCache::kDepthTarget)->age = 2;
        const ClearDraw clear{0, 10, psm::C_32, 0, c.zbp, psm::Z_32, 0, 0, 0, 0, 0, {c.drawn}};
        const Outcome o = Run(clear, DoubleHalf);
        EXPECT_EQ(o.rewritten, c.rewritten);
        EXPECT_EQ(o.rect, c.rect);
        EXPECT_EQ(o.frame.fbp(), 0u);
        EXPECT_EQ(o.frame.fbw(), 10u);
        EXPECT_EQ(o.zbuf.zmsk(), c.rewritten ? 1u : 0u);
        EXPECT_EQ(o.noColour, false);
        EXPECT_EQ(o.noDepth, c.rewritten);
        if (c.rewritten) {
            EXPECT_EQ(o.sprite, c.rect);
        }
        // The depth buffer the clear covered is no longer cached.
        EXPECT_EQ(cache->FindTargetByBase(c.zbp * 32, 10, GSTextureCache::kDepthTarget, 0) == nullptr, c.rewritten);
        // Targets made for one case would still be found by the next one's lookups.
        cache->DropAll(true, true, true);
    }
}

// A refusal can still change the cache: the detector returns false and leaves the rectangle alone,
// yet targets at both bases are gone afterwards.
TEST_F(ClearDetection, IncompatibleFormatsDropBothBuffersTargetsAndRewriteNothing) {
    MakeTarget(0, 10, psm::C_32, 640, 448);
    MakeTarget(10 * 32, 10, psm::Z_16, 640, 448, GSTextureCache::kDepthTarget)->age = 2;
    const ClearDraw clear{0, 10, psm::C_32, 0, 10, psm::Z_16, 0, 0, 0, 0, 0, {{0, 0, 640, 64}}};
    const Outcome o = Run(clear, DoubleHalf);
    EXPECT_FALSE(o.rewritten);
    EXPECT_EQ(o.rect, (GSRect{0, 0, 640, 64}));
    // 320 is the depth base, page 10 times 32 blocks. Both target types are looked up at each
    // base, so a target of the other kind would be noticed too.
    for (const uint32_t bp : {0u, 320u})
        for (const int32_t type : {GSTextureCache::kColorTarget, GSTextureCache::kDepthTarget}) {
            SCOPED_TRACE(bp);
            EXPECT_EQ(cache->FindTargetByBase(bp, 10, type, 0), nullptr);
        }
}

// With both buffers at one base, one of the two writes is redundant. The detector picks the
// survivor from the bits being written, the left edge, the formats and Z, and masks the other in
// the cached registers as well as in the flags.
TEST_F(ClearDetection, AFrameAndDepthBufferAtOneBaseKeepTheWriteOfOne) {
    struct Case {
        const char* why;
        uint32_t framePsm, depthPsm;
        uint32_t z, writeMask;
        GSRect drawn;
        bool rewritten, colourOnly;
    };
    const Case cases[] = {
        {"all 32 bits written: the colour", psm::C_32, psm::Z_32, 0, 0xFFFFFFFF, {0, 0, 128, 32}, true, true},
        {"24 bits written of 32: the depth", psm::C_32, psm::Z_32, 0, 0x00FFFFFF, {0, 0, 128, 32}, true, false},
        {"starting at x 32", psm::C_32, psm::Z_32, 0, 0xFFFFFFFF, {32, 0, 128, 32}, false, false},
        // Formats of other sizes: a zero clear keeps the colour wherever it starts.
        {"at x 32, other sizes, zero", psm::C_16, psm::Z_32, 0, 0xFFFFFFFF, {32, 0, 128, 32}, true, true},
        {"at x 32, other sizes, Z not zero", psm::C_16, psm::Z_32, 5, 0xFFFFFFFF, {32, 0, 128, 32}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ClearDraw clear{0, 2, c.framePsm, 0, 0, c.depthPsm, 0, 0, 0, 0, c.z, {c.drawn}};
        // DetectSameBaseClear takes a third argument, the mask of written bits, so a lambda
        // supplies it to fit the Detector signature.
        const Outcome o = Run(clear, [&](GSRendererHW& r, bool& colour, bool& depth) {
            return r.DetectSameBaseClear(colour, depth, c.writeMask);
        });
        EXPECT_EQ(o.rewritten, c.rewritten);
        if (!c.rewritten) continue;
        EXPECT_EQ(o.noColour, !c.colourOnly);
        EXPECT_EQ(o.noDepth, c.colourOnly);
        EXPECT_EQ(o.zbuf.zmsk(), c.colourOnly ? 1u : 0u);
        // The dropped side is masked in full: keeping colour gives ZMSK 1 and FBMSK 0, keeping
        // depth gives ZMSK 0 and FBMSK with all 32 bits set.
        EXPECT_EQ(o.frame.fbmsk(), c.colourOnly ? 0u : 0xFFFFFFFFu);
    }
}

}  // namespace
