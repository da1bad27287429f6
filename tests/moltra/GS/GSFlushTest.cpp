// The flush chain: which register changes matter to a buffered batch, the vsync hold, the draw with its
// trace and counters, the unfinished primitive carried over, the reasons the draw buffers get, and the
// texture-coordinate precision fix.

#include <gtest/gtest.h>

#include <bit>
#include <memory>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "tests/moltra/GS/GSDrawFixture.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::RecordingRenderer;
using R = GSDirtyRegister;

// Primitive type codes for PRIM's low three bits. A triangle and a strip belong to the same class,
// a sprite to another, and the relevance cases below rest on that difference.
constexpr uint64_t kTriangle = 3, kStrip = 4, kSprite = 6;
// PRIM switches for texturing (bit 4), fogging (bit 5) and blending (bit 6), to be combined with a
// type code by OR: kTriangle | kTme is 0x13.
constexpr uint64_t kTme = 1 << 4, kFge = 1 << 5, kAbe = 1 << 6;

// TEST: ATE 0, ATST [3:1], AFAIL [13:12], ZTE 16, ZTST [18:17].
constexpr uint64_t kAlphaNeverKeep = 1;
// ATE on with ATST 0 fails each pixel, and AFAIL 2 in bits 13:12 still lets the failed pixel write
// depth. ZBUF therefore matters to such a batch while FRAME does not. With kAlphaNeverKeep, AFAIL
// is 0 and neither is written.
constexpr uint64_t kAlphaNeverDepthOnly = 1 | uint64_t{2} << 12;

// DrawStateChanged both answers and edits the dirty mask: bits that cannot affect the buffered
// batch are dropped, bits that do affect it stay set. For PRIM | TEST with a strip following a
// triangle, the PRIM bit goes, TEST stays and the answer is true.
TEST(GSFlushRelevance, OnlyChangesThatMatterToTheBatchFlush) {
    struct Case {
        const char* why;
        // drawPrim is the PRIM the buffered batch was built with, livePrim the one written since.
        // A PRIM change is judged by comparing the two, so a dirty bit alone is not enough to
        // flush.
        uint64_t drawPrim, livePrim;
        uint32_t dirty;
        uint64_t test = 0, dthe = 0, tex1 = 0;
        bool changed;
        uint32_t dirtyAfter;
    };
    const uint32_t prim = GSDirtyBit(R::PRIM);
    // TEX1's maximum mip level field starts at bit 2, so this asks for one level beyond the base.
    // MIPTBP1 matters to a textured batch only once such a level can be read.
    const uint64_t mxl1 = 1 << 2;
    const Case cases[] = {
        {"PRIM within its class, bits 3-10 equal", kTriangle, kStrip, prim, 0, 0, 0, false, 0},
        {"PRIM within its class, then TEST", kTriangle, kStrip, prim | GSDirtyBit(R::TEST), 0, 0, 0, true,
         GSDirtyBit(R::TEST)},
        {"PRIM of another class", kTriangle, kSprite, prim, 0, 0, 0, true, prim},
        {"PRIM with TME switched on", kTriangle, kTriangle | kTme, prim, 0, 0, 0, true, prim},
        {"DIMX without dithering", kTriangle, kTriangle, GSDirtyBit(R::DIMX), 0, 0, 0, false, 0},
        {"DIMX with dithering", kTriangle, kTriangle, GSDirtyBit(R::DIMX), 0, 1, 0, true, GSDirtyBit(R::DIMX)},
        {"ALPHA without blending", kTriangle, kTriangle, GSDirtyBit(R::ALPHA), 0, 0, 0, false, 0},
        {"ALPHA with blending", kTriangle | kAbe, kTriangle | kAbe, GSDirtyBit(R::ALPHA), 0, 0, 0, true,
         GSDirtyBit(R::ALPHA)},
        {"FOGCOL without fogging", kTriangle, kTriangle, GSDirtyBit(R::FOGCOL), 0, 0, 0, false, 0},
        {"FOGCOL with fogging", kTriangle | kFge, kTriangle | kFge, GSDirtyBit(R::FOGCOL), 0, 0, 0, true,
         GSDirtyBit(R::FOGCOL)},
        {"CLAMP without texturing", kTriangle, kTriangle, GSDirtyBit(R::CLAMP), 0, 0, 0, false, 0},
        {"CLAMP with texturing", kTriangle | kTme, kTriangle | kTme, GSDirtyBit(R::CLAMP), 0, 0, 0, true,
         GSDirtyBit(R::CLAMP)},
        {"MIPTBP1 with texturing, one level", kTriangle | kTme, kTriangle | kTme, GSDirtyBit(R::MIPTBP1), 0, 0, 0,
         false, 0},
        {"MIPTBP1 with texturing and mip levels", kTriangle | kTme, kTriangle | kTme, GSDirtyBit(R::MIPTBP1), 0, 0,
         mxl1, true, GSDirtyBit(R::MIPTBP1)},
        {"FRAME", kTriangle, kTriangle, GSDirtyBit(R::FRAME), 0, 0, 0, true, GSDirtyBit(R::FRAME)},
        {"FRAME, alpha never and keep", kTriangle, kTriangle, GSDirtyBit(R::FRAME), kAlphaNeverKeep, 0, 0, false, 0},
        {"FBA, alpha never and keep", kTriangle, kTriangle, GSDirtyBit(R::FBA), kAlphaNeverKeep, 0, 0, false, 0},
        {"COLCLAMP, alpha never and keep", kTriangle, kTriangle, GSDirtyBit(R::COLCLAMP), kAlphaNeverKeep, 0, 0, false,
         0},
        {"ZBUF, alpha never and keep", kTriangle, kTriangle, GSDirtyBit(R::ZBUF), kAlphaNeverKeep, 0, 0, false, 0},
        {"ZBUF, alpha never and depth only", kTriangle, kTriangle, GSDirtyBit(R::ZBUF), kAlphaNeverDepthOnly, 0, 0,
         true, GSDirtyBit(R::ZBUF)},
        {"FRAME, alpha never and depth only", kTriangle, kTriangle, GSDirtyBit(R::FRAME), kAlphaNeverDepthOnly, 0, 0,
         false, 0},
        {"SCISSOR", kTriangle, kTriangle, GSDirtyBit(R::SCISSOR), kAlphaNeverKeep, 0, 0, true, GSDirtyBit(R::SCISSOR)},
    };
    // One renderer serves the whole table, so the loop must rewrite each register that a case can
    // vary. A value left over from the previous row, such as TEST failing every pixel, would
    // change the next answer.
    auto gs = std::make_unique<RecordingRenderer>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs->drawEnv.PRIM.raw = c.drawPrim;
        gs->env.PRIM.raw = c.livePrim;
        gs->drawEnv.ctx[0].TEST.raw = c.test;
        gs->drawEnv.ctx[0].TEX1.raw = c.tex1;
        gs->drawEnv.DTHE.raw = c.dthe;
        gs->dirtyRegisters = c.dirty;
        // The call comes before the mask check because it is what clears the irrelevant bits.
        // Calling it a second time would work on the mask already reduced.
        EXPECT_EQ(gs->DrawStateChanged(), c.changed);
        EXPECT_EQ(gs->dirtyRegisters, c.dirtyAfter);
    }
}

// FlushIfRegistersChanged acts on the answer above. An irrelevant change leaves the batch buffered
// and clears its dirty bit; a relevant one draws the batch under the ContextChange reason and
// empties the index buffer.
TEST(GSFlushRelevance, RegisterChangeThatMattersFlushesWithContextChange) {
    auto gs = std::make_unique<RecordingRenderer>();
    gs->drawEnv.PRIM.raw = kTriangle;
    gs->env.PRIM.raw = kTriangle;
    gs_test::bufferTriangle(*gs, {0, 0, 8, 8});
    gs->dirtyRegisters = GSDirtyBit(R::ALPHA);
    gs->FlushIfRegistersChanged();  // no blending: nothing happens
    EXPECT_TRUE(gs->draws.empty());
    EXPECT_EQ(gs->dirtyRegisters, 0u);

    // The same batch is still waiting here, because the ALPHA change did not draw it. Exactly one
    // recorded draw shows that it was neither lost nor drawn twice.
    gs->dirtyRegisters = GSDirtyBit(R::TEST);
    gs->FlushIfRegistersChanged();
    ASSERT_EQ(gs->draws.size(), 1u);
    EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::ContextChange));
    EXPECT_EQ(gs->currentIndexBuffer->count, 0u);
}

class GSFlushChainTest : public ::testing::Test {
protected:
    // Gives the batch a 640-pixel-wide C_32 target at page 0x20. Tests that rebuild the renderer
    // inside a loop call this again by hand, since these registers live in the renderer and gtest
    // runs SetUp once per test.
    void SetUp() override {
        gs->drawEnv.PRIM.raw = kTriangle;
        gs->drawEnv.ctx[0].FRAME.raw = gs_test::regFrame(0x20, 10, psm::C_32, 0);
    }
    // Enables circuit i as a 640x448 display. fbw counts units of 64 pixels, so 10 matches the 640
    // width, and fbp uses the same page numbering as FRAME, which lets a test aim a circuit at the
    // batch's target by passing 0x20.
    void showCircuit(int i, int32_t fbp) {
        GSDisplayCircuit& c = gs->displayCircuits.circuits[i];
        c.enabled = 1;
        c.fbp = fbp;
        c.fbw = 10;
        c.psm = psm::C_32;
        c.framebufferRect[2] = 640;
        c.framebufferRect[3] = 448;
    }
    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
};

// At vsync a batch is drawn if an enabled circuit reads the memory it writes, and otherwise stays
// buffered. The 32x32 triangle lies in page 0x20. A circuit at 0x100 spans 10 by 14 pages, 0x100
// to 0x18B, so it misses the batch; one at 0x20 starts right on it.
TEST_F(GSFlushChainTest, VsyncHoldsABatchNoShownCircuitReads) {
    struct Case {
        const char* why;
        int circuitFbp;  // -1: no circuit enabled
        bool drawn;
    };
    const Case cases[] = {
        {"no circuit enabled", -1, false},
        {"a circuit over other blocks", 0x100, false},
        {"a circuit over the batch", 0x20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        SetUp();
        if (c.circuitFbp >= 0) showCircuit(1, c.circuitFbp);
        gs_test::bufferTriangle(*gs, {0, 0, 32, 32});
        // A pending TEST change is planted so the hold can be checked for leaving it alone. Were
        // the bit cleared, the later register check would not notice that the batch was built
        // under older state.
        gs->dirtyRegisters = GSDirtyBit(R::TEST);
        gs->FlushDraws(GSFlushReason::VSync);
        if (c.drawn) {
            ASSERT_EQ(gs->draws.size(), 1u);
            EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::VSync));
            continue;
        }
        // A held batch must remain complete: its three indices, its dirty bits and its draw
        // rectangle all survive. lastFlushReason reads 1 even though nothing was drawn, so it does
        // not tell a held flush from a finished one.
        EXPECT_TRUE(gs->draws.empty());
        EXPECT_EQ(gs->currentIndexBuffer->count, 3u);
        EXPECT_EQ(gs->dirtyRegisters, GSDirtyBit(R::TEST)) << "the held batch keeps its state";
        EXPECT_EQ(gs->drawRect[2], 32);
        EXPECT_EQ(gs->lastFlushReason, 1u);
        // The hold applies to the vsync reason, so the next flush with another reason draws the
        // same batch. The recorded reason is that of the flush which really drew it, not the
        // earlier VSync.
        gs->FlushDraws(GSFlushReason::UploadOverwritesFrame);
        ASSERT_EQ(gs->draws.size(), 1u);
        EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::UploadOverwritesFrame));
    }
}

// A depth test of never cannot produce pixels, so the renderer gets no draw. The bookkeeping still
// runs: the draw counter, both performance counters and the vertex trace advance as for a visible
// draw.
TEST_F(GSFlushChainTest, DepthNeverIsCountedAndTracedButNotDrawn) {
    gs->drawEnv.ctx[0].TEST.raw = uint64_t{1} << 16;  // ZTE, ZTST never
    std::vector<GSVertexGuest> v(3);
    // The X of one vertex is made distinctive so the trace result proves that the vertices were
    // scanned: 0x1230 in sixteenths of a pixel is 291.
    v[2].XYZ.X = 0x1230;
    gs_test::bufferBatch(*gs, v, {0, 1, 2}, {0, 0, 8, 8});
    // These counters are static or global and carry over from other tests, so the checks compare
    // against values read just before the flush instead of absolute numbers.
    const uint64_t drawn = GSState::drawCounter;
    const double draws = GSGlobalPerfCounters.counters[1], prims = GSGlobalPerfCounters.counters[0];
    gs->FlushDraws(GSFlushReason::ContextChange);
    EXPECT_TRUE(gs->draws.empty());
    EXPECT_EQ(GSState::drawCounter, drawn + 1);
    EXPECT_EQ(GSGlobalPerfCounters.counters[1], draws + 1) << "Draw";
    EXPECT_EQ(GSGlobalPerfCounters.counters[0], prims + 1) << "Prim";
    EXPECT_EQ(gs->vertexTrace.primClass, 2u);
    EXPECT_EQ(gs->vertexTrace.maxXyzf[0], 0x1230 / 16.0f) << "scanned";
}

// A draw counts toward the displayed frame when its FRAME page equals the DISPFB page of a circuit
// enabled in PMODE. The first flush targets 0x20 with circuit 2 reading 0x20, and the count rises
// by one.
TEST_F(GSFlushChainTest, DrawIntoAShownFramebufferIsCountedForTheFrame) {
    GSPrivilegedRegisters regs{};
    regs.PMODE = 2;       // EN2
    regs.DISPFB2 = 0x20;  // FBP
    gs->privRegs = &regs;
    const int32_t shown = GSGlobalPerfCounters.displayedFrameDrawCount;
    gs_test::bufferTriangle(*gs, {0, 0, 8, 8});
    gs->FlushDraws(GSFlushReason::ContextChange);
    EXPECT_EQ(GSGlobalPerfCounters.displayedFrameDrawCount, shown + 1);
    // DISPFB2 still holds 0x20 here, but its circuit is now off and circuit 1 reads page 0. The
    // unchanged count shows that the enable bits are honoured and not just the addresses.
    regs.PMODE = 1;  // EN1 with DISPFB1 0
    gs_test::bufferTriangle(*gs, {0, 0, 8, 8});
    gs->FlushDraws(GSFlushReason::ContextChange);
    EXPECT_EQ(GSGlobalPerfCounters.displayedFrameDrawCount, shown + 1);
    // The register block is a local of this test while the fixture's renderer outlives the test
    // body, so the pointer has to be dropped before regs goes out of scope.
    gs->privRegs = nullptr;
}

// After a flush, vertices that a strip or fan still needs move to the front of the buffer, and
// head and next are rebased to match. A strip with tail 5, head 3 and next 4 keeps vertices 3 and
// 4 as 0 and 1, and next becomes 4 - 3 = 1. A fan keeps its hub at head and its latest vertex:
// with head 2 and tail 6, those are 2 and 5.
TEST_F(GSFlushChainTest, TheUnfinishedPrimitiveMovesToTheStart) {
    struct Case {
        const char* why;
        uint64_t livePrim;
        uint32_t tail, head, next;
        std::vector<uint32_t> kept;  // old positions of the kept vertices
        uint32_t nextAfter;
    };
    const Case cases[] = {
        {"triangle strip", kStrip, 5, 3, 4, {3, 4}, 1},
        {"triangle strip, one vertex pending", kStrip, 5, 4, 4, {4}, 0},
        {"triangle fan", 5, 6, 2, 3, {2, 5}, 1},
        {"line strip", 2, 4, 3, 3, {3}, 0},
        {"points", 0, 4, 3, 3, {}, 0},
        {"nothing pending", kTriangle, 3, 3, 3, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        SetUp();
        // The carry-over follows the live PRIM, because the pending vertices belong to the
        // primitive now being assembled. The batch itself is still drawn as the triangle that
        // SetUp put in drawEnv.
        gs->env.PRIM.raw = c.livePrim;
        std::vector<GSVertexGuest> v(c.tail);
        // Vertex i sits at pixel i + 1, so its X names its old position after the move. Starting
        // at 16 and not 0 keeps vertex 0 distinct from a zeroed slot.
        for (uint32_t i = 0; i < c.tail; ++i) v[i].XYZ.X = static_cast<uint16_t>(16 * (i + 1));
        gs_test::bufferBatch(*gs, v, {0, 1, 2}, {0, 0, 8, 8});
        GSVertexBuffer& vb = *gs->currentVertexBuffer;
        // The assembly positions are written after the batch has been buffered, so the flush sees
        // exactly the values from the table.
        vb.head = c.head;
        vb.next = c.next;
        gs->FlushDraws(GSFlushReason::ContextChange);
        ASSERT_EQ(gs->draws.size(), 1u);
        // The draw must see the whole buffer, pending vertices included, so the move to the front
        // may happen only after the renderer has run.
        EXPECT_EQ(gs->draws[0].vertexCount, c.tail);
        EXPECT_EQ(vb.tail, c.kept.size());
        EXPECT_EQ(vb.head, 0u);
        EXPECT_EQ(vb.next, c.nextAfter);
        for (size_t k = 0; k < c.kept.size(); ++k) EXPECT_EQ(vb.vertices[k].XYZ.X, 16 * (c.kept[k] + 1)) << k;
        // The fan skips the vertices between hub and tail, so the parallel xy positions must be
        // repacked the same way. Entry 1 has to hold old vertex 5, whose X is 16 * 6 = 96.
        if (c.livePrim == 5) {
            EXPECT_EQ(vb.xyTail, 2u);
            EXPECT_EQ(vb.xy[1][0], 16 * 6);
        }
    }
}

// One flush draws every open draw buffer in order. For an upload, the current buffer 1 records the
// caller's 64 while buffers 0 and 2 record 4. VSync is the exception: its 8192 goes to all three.
TEST_F(GSFlushChainTest, OnlyTheCurrentBufferGetsTheCallersReason) {
    struct Case {
        uint32_t reason;
        std::vector<uint32_t> reasons;
    };
    const Case cases[] = {
        {GSFlushReason::UploadOverwritesFrame, {4, 64, 4}},
        {GSFlushReason::VSync, {8192, 8192, 8192}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        gs_test::rebuild(gs);
        SetUp();
        // The circuit shows the batch's own target; without it the VSync case would be held and
        // record no draws.
        showCircuit(0, 0x20);
        // bufferTriangle writes through the current pointers, so they are moved to each buffer in
        // turn. Each snapshot then takes the environment and rectangle its buffer is drawn with.
        for (int i = 0; i < 3; ++i) {
            gs->currentVertexBuffer = &gs->vertexBuffers[i];
            gs->currentIndexBuffer = &gs->indexBuffers[i];
            gs_test::bufferTriangle(*gs, {0, 0, 8, 8});
            GSDrawBufferSnapshot& snap = gs->drawBufferSnapshots[i];
            snap.env = gs->drawEnv;
            snap.contextIndex = 0;
            std::copy(gs->drawRect, gs->drawRect + 4, snap.drawRect);
        }
        gs->drawBufferCount = 3;
        gs->currentDrawBuffer = 1;
        // The current pointers must agree with currentDrawBuffer. The loop left them on buffer 2,
        // so they are set back to buffer 1 before the flush.
        gs->currentVertexBuffer = &gs->vertexBuffers[1];
        gs->currentIndexBuffer = &gs->indexBuffers[1];
        gs->FlushDraws(c.reason);
        ASSERT_EQ(gs->draws.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(gs->draws[i].reason, c.reasons[i]) << i;
        // Once everything is drawn, a single open buffer remains at index 0, and the current
        // pointers must follow it there.
        EXPECT_EQ(gs->drawBufferCount, 1);
        EXPECT_EQ(gs->currentDrawBuffer, 0);
        EXPECT_EQ(gs->currentIndexBuffer, &gs->indexBuffers[0]);
        EXPECT_EQ(gs->lastFlushReason, 1u);
    }
}

// A name exists for a single reason value. Two reasons joined by OR, or no reason at all, match no
// entry and give "UNKNOWN".
TEST(GSFlushReasonNames, EveryReasonHasItsPrintedName) {
    EXPECT_STREQ(GSFlushReasonName(GSFlushReason::ContextChange), "CONTEXT CHANGE");
    EXPECT_STREQ(GSFlushReasonName(GSFlushReason::ClutChange), "CLUT CHANGE (RELOAD REQ)");
    EXPECT_STREQ(GSFlushReasonName(GSFlushReason::LocalMoveOverwritesTexture),
                 "GS LOCAL TO LOCAL OVERWRITES CURRENT TEXTURE OR CLUT");
    EXPECT_STREQ(GSFlushReasonName(GSFlushReason::VertexCount), "VERTEX COUNT");
    EXPECT_STREQ(GSFlushReasonName(GSFlushReason::VSync | GSFlushReason::Reset), "UNKNOWN");
    EXPECT_STREQ(GSFlushReasonName(0), "UNKNOWN");
}

// Before the renderer sees a sprite textured through STQ, low mantissa bits are cut from its
// coordinates. S and T lose 10 bits, 0x3F4003FF becoming 0x3F400000, and Q loses 8, 0x3F8000CD
// becoming 0x3F800000. Both corners end up with the same Q.
TEST(GSFlushPrecision, StqSpriteCoordinatesKeepTheDividedPrecision) {
    auto gs = std::make_unique<gs_test::AnalysisRenderer>();
    gs->drawEnv.PRIM.raw = kSprite | kTme;
    gs_test::drawContext(*gs).TEX0.raw = gs_test::tex0(psm::C_32, 6, 6);
    const float s = std::bit_cast<float>(0x3F4003FFu);
    const float q0 = std::bit_cast<float>(0x3F8000ABu), q1 = std::bit_cast<float>(0x3F8000CDu);
    const std::vector<GSVertexGuest> v = {gs_test::Vertex(0, 0).stq(s, s, q0), gs_test::Vertex(160, 160).stq(s, s, q1)};
    uint32_t bits[2][3] = {};
    // The values are copied out inside the callback, while the draw's vertices are in the buffer,
    // and compared later as raw bits, since a float comparison with tolerance would hide
    // differences this small.
    gs_test::draw(*gs, v, {0, 1}, [&] {
        for (int i = 0; i < 2; ++i) {
            const GSVertexGuest& x = gs->currentVertexBuffer->vertices[i];
            bits[i][0] = std::bit_cast<uint32_t>(x.ST.S);
            bits[i][1] = std::bit_cast<uint32_t>(x.ST.T);
            bits[i][2] = std::bit_cast<uint32_t>(x.RGBAQ.Q);
        }
    });
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(bits[i][0], 0x3F400000u) << "10 low bits of S cleared";
        EXPECT_EQ(bits[i][1], 0x3F400000u);
    }
    EXPECT_EQ(bits[1][2], 0x3F800000u) << "the second corner's Q loses its low 8 bits";
    EXPECT_EQ(bits[0][2], bits[1][2]) << "the first corner takes the second's Q";
}

// With FST set the texture is addressed by the integer UV field, so S must come through bit for
// bit, its ten low bits still set.
TEST(GSFlushPrecision, FixedPointTexturesAreLeftAlone) {
    auto gs = std::make_unique<gs_test::AnalysisRenderer>();
    gs->drawEnv.PRIM.raw = kSprite | kTme | gs_test::prim::kFst;
    const float s = std::bit_cast<float>(0x3F4003FFu);
    const std::vector<GSVertexGuest> v = {gs_test::Vertex(0, 0).stq(s, s, 1.0f),
                                          gs_test::Vertex(16, 16).stq(s, s, 1.0f)};
    uint32_t sBits = 0;
    gs_test::draw(*gs, v, {0, 1}, [&] { sBits = std::bit_cast<uint32_t>(gs->currentVertexBuffer->vertices[0].ST.S); });
    EXPECT_EQ(sBits, 0x3F4003FFu);
}

}  // namespace
