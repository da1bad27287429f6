// Draw buffering: interleaved register states open and switch draw buffers instead of flushing, what
// matches a buffer and what refuses buffering, the ordering test of a freshly entered buffer, and held
// batches that outlive the option.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "tests/moltra/GS/GSDrawFixture.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::RecordingRenderer;
using R = GSDirtyRegister;

// PRIM: triangle, TME, ABE.
constexpr uint64_t kTexturedBlendedTriangle = 3 | 1 << 4 | 1 << 6;
// TEST: ZTE 16, ZTST [18:17] = 2 (greater or equal).
constexpr uint64_t kDepthGequal = uint64_t{1} << 16 | uint64_t{2} << 17;

class GSDrawBufferTest : public ::testing::Test {
protected:
    void SetUp() override {
        ActiveGSOptions.UserHacks_DrawBuffering = 1;
        useState(0x100);
    }

    // The live registers of one state: frame at FBP 0x10, depth at ZBP 0x20, GEQUAL, blending
    // (Cs - Cd) x As + Cd, the texture at tbp0 with its colour and alpha (TCC 1).
    void useState(uint32_t tbp0, uint64_t tex0Extra = 0) {
        GSDrawEnvironment& e = gs->env;
        e.PRIM.raw = kTexturedBlendedTriangle;
        GSContextRegisters& c = e.ctx[0];
        c.TEX0.raw =
            gs_test::regTex0({.tbp0 = tbp0, .tbw = 1, .psm = psm::C_32, .tw = 6, .th = 6, .tcc = 1}) | tex0Extra;
        c.FRAME.raw = gs_test::regFrame(0x10, 10, psm::C_32, 0);
        c.ZBUF.raw = 0x20 | uint64_t{psm::Z_32} << 24;
        c.TEST.raw = kDepthGequal;
        c.ALPHA.raw = gs_test::alpha(0, 1, 0, 1, 0);
        gs->currentVertex.RGBAQ.A = 64;
    }

    // What the kick handlers do for one triangle after the register-change test: the first primitive of
    // a batch takes the live registers into drawEnv and the buffer's snapshot, then the vertices and
    // indices are appended and drawRect grows.
    void kickTriangle(const GSRect& box) {
        GSVertexBuffer& vb = *gs->currentVertexBuffer;
        GSIndexBuffer& ib = *gs->currentIndexBuffer;
        if (ib.count == 0) {
            gs->drawEnv.CopyDrawRegisters(gs->env, static_cast<int>(gs->env.PRIM.ctxt()));
            gs->dirtyRegisters = 0;
            gs->drawContextIndex = static_cast<int32_t>(gs->env.PRIM.ctxt());
            gs->SnapshotDrawEnvironment();
            const int32_t r[4] = {box.left, box.top, box.right, box.bottom};
            std::copy(r, r + 4, gs->drawRect);
        } else {
            gs->drawRect[0] = std::min(gs->drawRect[0], box.left);
            gs->drawRect[1] = std::min(gs->drawRect[1], box.top);
            gs->drawRect[2] = std::max(gs->drawRect[2], box.right);
            gs->drawRect[3] = std::max(gs->drawRect[3], box.bottom);
        }
        for (int k = 0; k < 3; ++k) {
            vb.vertices[vb.tail] = GSVertexGuest{};
            ib.indices[ib.count++] = static_cast<uint16_t>(vb.tail++);
        }
        vb.head = vb.next = vb.tail;
    }

    // A change of TEX0 to the state's texture, followed by the register-change test of the next kick.
    void switchTo(uint32_t tbp0, uint64_t tex0Extra = 0) {
        useState(tbp0, tex0Extra);
        gs->dirtyRegisters |= GSDirtyBit(R::TEX0);
        gs->FlushIfRegistersChanged();
    }

    gs_test::GlobalsGuard globals;
    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
};

TEST_F(GSDrawBufferTest, InterleavedStatesOpenBuffersAndSwitchWithoutFlushing) {
    kickTriangle({0, 0, 16, 16});  // A
    switchTo(0x200);               // B: a second buffer opens
    EXPECT_EQ(gs->drawBufferCount, 2);
    EXPECT_EQ(gs->currentDrawBuffer, 1);
    EXPECT_EQ(gs->drawBufferFresh, 1);
    kickTriangle({16, 0, 32, 16});
    switchTo(0x100);  // A again: back to buffer 0
    EXPECT_EQ(gs->currentDrawBuffer, 0);
    kickTriangle({0, 16, 16, 32});
    switchTo(0x200);  // B
    EXPECT_EQ(gs->currentDrawBuffer, 1);
    kickTriangle({16, 16, 32, 32});
    EXPECT_TRUE(gs->draws.empty());
    EXPECT_EQ(gs->indexBuffers[0].count, 6u);
    EXPECT_EQ(gs->indexBuffers[1].count, 6u);

    switchTo(0x300);  // C, with the last-opened buffer current: a third buffer
    EXPECT_EQ(gs->drawBufferCount, 3);
    EXPECT_EQ(gs->currentDrawBuffer, 2);
    kickTriangle({0, 0, 8, 8});
    EXPECT_TRUE(gs->draws.empty());

    switchTo(0x400);  // matches none of three: all are drawn, in order, with reason 4
    ASSERT_EQ(gs->draws.size(), 3u);
    for (const auto& d : gs->draws) EXPECT_EQ(d.reason, static_cast<uint32_t>(GSFlushReason::ContextChange));
    EXPECT_EQ(gs->draws[0].indexCount, 6u);
    EXPECT_EQ(gs->draws[2].indexCount, 3u);
    EXPECT_EQ(gs->drawBufferCount, 1);
    EXPECT_EQ(gs->currentIndexBuffer->count, 0u);
}

TEST_F(GSDrawBufferTest, WhatMatchesAnOpenBuffer) {
    struct Case {
        const char* why;
        uint64_t tex0;  // the live TEX0 after the change; the buffer holds P_8 at 0x100, CBP 0x40
        bool matches;
    };
    const auto p8 = [](uint32_t cbp, uint32_t csa) {
        return gs_test::regTex0({.tbp0 = 0x100,
                                 .tbw = 1,
                                 .psm = psm::P_8,
                                 .tw = 6,
                                 .th = 6,
                                 .tcc = 1,
                                 .cbp = cbp,
                                 .cpsm = psm::C_32,
                                 .csa = csa});
    };
    // The same texture base with another palette cannot open a buffer of its own either.
    const Case cases[] = {
        {"another palette base, same CPSM and CSA", p8(0x80, 0), true},
        {"another palette offset (CSA)", p8(0x40, 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        SetUp();
        gs->env.ctx[0].TEX0.raw = p8(0x40, 0);
        kickTriangle({0, 0, 16, 16});
        gs->env.ctx[0].TEX0.raw = c.tex0;
        const uint32_t dirty = GSDirtyBit(R::TEX0) | GSDirtyBit(R::CLAMP);
        gs->dirtyRegisters = dirty;
        EXPECT_EQ(gs->TrySwitchDrawBuffer(), c.matches);
        EXPECT_EQ(gs->dirtyRegisters, c.matches ? 0u : dirty) << "a match with the current buffer only clears the mask";
        EXPECT_EQ(gs->drawBufferCount, 1);
        EXPECT_EQ(gs->currentIndexBuffer->count, 3u);
        EXPECT_TRUE(gs->draws.empty());
    }
}

TEST_F(GSDrawBufferTest, BuffersThatCannotBeKeptApartRefuse) {
    struct Case {
        const char* why;
        void (*change)(GSDrawEnvironment& first, GSDrawEnvironment& live);
    };
    const Case cases[] = {
        {"first buffer writes no depth (ZMSK)",
         [](GSDrawEnvironment& first, GSDrawEnvironment&) { first.ctx[0].ZBUF.raw |= uint64_t{1} << 32; }},
        {"another frame base", [](GSDrawEnvironment&, GSDrawEnvironment& live) { live.ctx[0].FRAME.raw += 1; }},
        {"another depth base", [](GSDrawEnvironment&, GSDrawEnvironment& live) { live.ctx[0].ZBUF.raw += 1; }},
        {"destination alpha in the blend",
         [](GSDrawEnvironment& first, GSDrawEnvironment&) { first.ctx[0].ALPHA.raw = gs_test::alpha(0, 1, 1, 1, 0); }},
        {"no depth test on the live state",
         [](GSDrawEnvironment&, GSDrawEnvironment& live) { live.ctx[0].TEST.raw = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        SetUp();
        kickTriangle({0, 0, 16, 16});
        useState(0x200);
        c.change(gs->drawBufferSnapshots[0].env, gs->env);
        EXPECT_FALSE(gs->TrySwitchDrawBuffer());
        EXPECT_EQ(gs->drawBufferCount, 1);
    }
}

TEST_F(GSDrawBufferTest, OptionOffNeverSwitches) {
    kickTriangle({0, 0, 16, 16});
    ActiveGSOptions.UserHacks_DrawBuffering = 0;
    gs->dirtyRegisters = GSDirtyBit(R::TEX0);  // the live registers still match the buffer exactly
    EXPECT_FALSE(gs->TrySwitchDrawBuffer());
    EXPECT_EQ(gs->dirtyRegisters, GSDirtyBit(R::TEX0));
    switchTo(0x200);
    ASSERT_EQ(gs->draws.size(), 1u);
    EXPECT_EQ(gs->drawBufferCount, 1);
}

// Three buffers A, B, C over areas apart from each other.
TEST_F(GSDrawBufferTest, AMatchBeyondTheNextBufferDrawsTheFirstOrAll) {
    kickTriangle({0, 0, 16, 16});
    switchTo(0x200);
    kickTriangle({32, 0, 48, 16});
    switchTo(0x300);
    kickTriangle({64, 0, 80, 16});
    ASSERT_EQ(gs->drawBufferCount, 3);
    ASSERT_TRUE(gs->draws.empty());

    // With C current, B is not the next buffer: A, apart from B, is drawn alone and B follows C.
    switchTo(0x200);
    ASSERT_EQ(gs->draws.size(), 1u);
    EXPECT_EQ(gs->drawBufferCount, 2);
    EXPECT_EQ(gs->currentDrawBuffer, 0) << "B, now the first buffer";
    EXPECT_EQ(gs->indexBuffers[1].count, 3u) << "C";

    // With A current and C's state live, A is drawn alone; C then holds more than the emptied first buffer,
    // so the search gives up and the change draws B and C too, in order.
    gs_test::rebuild(gs);
    SetUp();
    kickTriangle({0, 0, 16, 16});
    switchTo(0x200);
    kickTriangle({32, 0, 48, 16});
    switchTo(0x300);
    kickTriangle({64, 0, 80, 16});
    switchTo(0x100);
    ASSERT_EQ(gs->currentDrawBuffer, 0);
    kickTriangle({0, 0, 16, 16});
    switchTo(0x300);
    ASSERT_EQ(gs->draws.size(), 3u);
    EXPECT_EQ(gs->draws[0].indexCount, 6u) << "A";
    EXPECT_EQ(gs->draws[1].indexCount, 3u) << "B";
    EXPECT_EQ(gs->drawBufferCount, 1);
    EXPECT_EQ(gs->currentIndexBuffer->count, 0u);
}

TEST_F(GSDrawBufferTest, FirstPrimitiveOfAFreshBufferFlushesWhenItCouldOverlap) {
    struct Case {
        const char* why;
        bool fresh;
        GSRect currentArea;  // the snapshot rectangle of the buffer the primitive goes to
        bool overlaps;
    };
    const Case cases[] = {
        {"not fresh", false, {0, 0, 64, 64}, false},
        {"inside the area the buffer already covers", true, {0, 0, 64, 64}, true},
        {"outside it, and no buffer follows", true, {100, 100, 120, 120}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        SetUp();
        gs->env.ctx[0].SCISSOR.raw = gs_test::regScissor(0, 639, 0, 447);
        gs->env.ctx[0].RefreshScissor();
        gs->SelectCurrentContext();
        kickTriangle({0, 0, 16, 16});
        switchTo(0x200);
        ASSERT_EQ(gs->currentDrawBuffer, 1);
        gs->drawBufferFresh = c.fresh;
        GSDrawBufferSnapshot& snap = gs->drawBufferSnapshots[1];
        const int32_t r[4] = {c.currentArea.left, c.currentArea.top, c.currentArea.right, c.currentArea.bottom};
        std::copy(r, r + 4, snap.drawRect);
        // A triangle at (10, 10), (20, 10), (10, 20) in pixels: two vertices stored, the third being kicked.
        GSVertexBuffer& vb = *gs->currentVertexBuffer;
        vb.vertices[vb.tail] = GSVertexGuest{};
        vb.vertices[vb.tail].XYZ.X = 160;
        vb.vertices[vb.tail].XYZ.Y = 160;
        vb.vertices[vb.tail + 1] = vb.vertices[vb.tail];
        vb.vertices[vb.tail + 1].XYZ.X = 320;
        vb.tail += 2;
        gs->currentVertex.XYZ.X = 160;
        gs->currentVertex.XYZ.Y = 320;
        EXPECT_EQ(gs->PrimitiveOverlapsDrawBuffers(3), c.overlaps);
        EXPECT_EQ(gs->drawBufferFresh, 0);
    }
}

TEST_F(GSDrawBufferTest, HeldBatchesOutliveTheOption) {
    kickTriangle({0, 0, 16, 16});
    switchTo(0x200);
    kickTriangle({0, 0, 16, 16});
    ASSERT_EQ(gs->drawBufferCount, 2);
    ActiveGSOptions.UserHacks_DrawBuffering = 0;
    gs->FlushDraws(GSFlushReason::VSync);  // no circuit shows them: both are held
    EXPECT_TRUE(gs->draws.empty());
    EXPECT_EQ(gs->drawBufferCount, 2);
    EXPECT_EQ(gs->indexBuffers[0].count, 3u);
    EXPECT_EQ(gs->indexBuffers[1].count, 3u);
    gs->FlushDraws(GSFlushReason::ContextChange);
    EXPECT_EQ(gs->draws.size(), 2u);
    EXPECT_EQ(gs->drawBufferCount, 1);
    EXPECT_EQ(gs->currentDrawBuffer, 0);
}

}  // namespace
