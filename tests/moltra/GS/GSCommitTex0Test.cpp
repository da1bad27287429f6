// TEX0 commitment: the palette read requests and load, the flush before a reload, the stored CPSM, the
// CLUT base flag and the TEX0 dirty bit.

#include <gtest/gtest.h>

#include <memory>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::RecordingRenderer;
using gs_test::Tex0;
using gs_test::writeRegister;

// Drives TEX0 writes through a renderer that records the memory reads and draws it is asked for,
// then checks which ones a write caused. The fixture keeps two sides apart: register writes land
// in env, while a pending draw is planted straight into drawEnv and the vertex and index buffers.
// A write is judged against both that pending draw and the palette loaded last. Because loads and
// recorded requests carry over between commits, tests that count them per case rebuild the
// renderer first.
class GSCommitTex0Test : public ::testing::Test {
protected:
    // Packs the fields into a raw register value and sends it down the normal register path. Index
    // 0 writes TEX0_1 and any other index writes TEX0_2.
    void commit(int context, const Tex0& t) {
        writeRegister(*gs, context == 0 ? gs_reg::TEX0_1 : gs_reg::TEX0_2, gs_test::regTex0(t));
    }
    // A buffered batch of one triangle in context 1 with the given registers.
    void bufferDraw(uint64_t prim, uint64_t frame, uint64_t tex0 = 0) {
        // The fields are set directly so that preparing the draw does not itself trigger commit
        // logic. The nonzero index count is what marks the batch as pending, and a flush brings it
        // back to zero.
        gs->drawEnv.PRIM.raw = prim;
        gs->drawEnv.ctx[0].FRAME.raw = frame;
        gs->drawEnv.ctx[0].TEX0.raw = tex0;
        gs->currentVertexBuffer->tail = 3;
        gs->currentIndexBuffer->count = 3;
        for (uint16_t i = 0; i < 3; ++i) gs->currentIndexBuffer->indices[i] = i;
        // In a 32-bit format 64 by 32 pixels is exactly one page, so a frame at base 0 covers
        // blocks 0 to 31.
        const int32_t rect[4] = {0, 0, 64, 32};
        std::copy(rect, rect + 4, gs->drawRect);
    }
    GSClut& clut() { return gs->localMemory.clut; }

    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
};

TEST_F(GSCommitTex0Test, Csm1ReadsThePaletteBlocksThenLoads) {
    struct Case {
        const char* why;
        uint32_t psm, cpsm, cbp;
        std::vector<uint32_t> blocks;
        GSRect rect;
    };
    // The block count follows from the palette size: 256 entries of 4 bytes fill four 256-byte
    // blocks, and 256 entries of 2 bytes fill two. Block numbers wrap at 0x4000, so a palette at
    // 0x3FFE continues at block 0. The rectangle is one block, 8 by 8 pixels in 32-bit and 16 by 8
    // in 16-bit formats.
    const Case cases[] = {
        {"P_8 from C_32, wrapping", psm::P_8, psm::C_32, 0x3FFE, {0x3FFE, 0x3FFF, 0x0000, 0x0001}, {0, 0, 8, 8}},
        {"P_4 from C_16", psm::P_4, psm::C_16, 0x200, {0x200}, {0, 0, 16, 8}},
        {"P_8 from C_16S", psm::P_8, psm::C_16S, 0x201, {0x201, 0x202}, {0, 0, 16, 8}},
        {"P_4HH from C_32", psm::P_4HH, psm::C_32, 0x10, {0x10, 0x11}, {0, 0, 8, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        commit(0, {.psm = c.psm, .cbp = c.cbp, .cpsm = c.cpsm, .csm = 0, .cld = 1});
        // This must stop the test on a mismatch, since the loop below indexes the recorded reads.
        ASSERT_EQ(gs->reads.size(), c.blocks.size());
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const GIFRegBITBLTBUF b{gs->reads[i].bitbltbuf};
            EXPECT_EQ(b.sbp(), c.blocks[i]);
            EXPECT_EQ(b.sbw(), 1u);
            EXPECT_EQ(b.spsm(), c.cpsm);
            EXPECT_EQ(gs->reads[i].rect, c.rect);
            EXPECT_TRUE(gs->reads[i].clutLoad);
            // The recorder notes the CLUT's loaded TEX0 at the time of the request. A value that
            // still differs from the new one shows that the memory was read back before the
            // palette was loaded from it.
            EXPECT_NE(gs->reads[i].clutWriteTex0, gs->env.ctx[0].TEX0.raw);  // not loaded yet
        }
        EXPECT_EQ(clut().writeTex0, gs->env.ctx[0].TEX0.raw);  // loaded afterwards
        EXPECT_EQ(clut().DirtyState(), 0);
    }
}

TEST_F(GSCommitTex0Test, Csm2ReadsOneRowAtCov) {
    for (const auto& [psmCode, entries] : {std::pair{psm::P_8, 256}, std::pair{psm::P_4, 16}}) {
        SCOPED_TRACE(psmCode);
        gs_test::rebuild(gs);
        // TEXCLUT has to be written first, because the TEX0 write is what uses it to locate the
        // palette.
        writeRegister(*gs, gs_reg::TEXCLUT, gs_test::regTexclut(4, 2, 5));
        commit(1, {.psm = psmCode, .cbp = 0x300, .cpsm = psm::C_16, .csm = 1, .cld = 1});
        ASSERT_EQ(gs->reads.size(), 1u);
        const GIFRegBITBLTBUF b{gs->reads[0].bitbltbuf};
        EXPECT_EQ(b.sbp(), 0x300u);
        EXPECT_EQ(b.sbw(), 4u);
        EXPECT_EQ(b.spsm(), psm::C_16);
        // COU counts in units of 16 pixels, so 2 gives x = 32, and COV 5 selects row 5 alone. For
        // 256 entries the rectangle runs from 32 to 288.
        EXPECT_EQ(gs->reads[0].rect, (GSRect{32, 5, 32 + entries, 6}));
        EXPECT_EQ(clut().writeTex0, gs->env.ctx[1].TEX0.raw);
        EXPECT_EQ(clut().writeTexclut, gs->env.TEXCLUT.raw);
    }
}

TEST_F(GSCommitTex0Test, OnlyAPaletteReloadFlushesAndReads) {
    const Tex0 palette{.psm = psm::P_8, .cbp = 0x100, .cpsm = psm::C_32, .cld = 1};
    commit(0, palette);
    // The first commit loads the palette in four reads. They are cleared so that later counts
    // cover later commits alone.
    ASSERT_EQ(gs->reads.size(), 4u);
    gs->reads.clear();

    // A buffered draw that samples a palette texture.
    bufferDraw(gs_test::regPrim(3, 0x2), gs_test::regFrame(0x80, 1, psm::C_32, 0), gs_test::regTex0(palette));
    commit(0, palette);  // already loaded
    // Moves the palette base but asks for no load. The register must still be stored, while the
    // pending draw and the loaded palette stay as they are.
    Tex0 noLoad = palette;
    noLoad.cbp = 0x140;
    noLoad.cld = 0;
    commit(0, noLoad);  // CLD 0
    EXPECT_TRUE(gs->draws.empty());
    EXPECT_TRUE(gs->reads.empty());
    EXPECT_EQ(gs->env.ctx[0].TEX0.raw, gs_test::regTex0(noLoad));

    // The base now differs from the loaded palette and a load is requested. The pending draw
    // samples through the old palette, so it has to be drawn before the new one replaces it.
    Tex0 moved = palette;
    moved.cbp = 0x180;
    commit(0, moved);
    ASSERT_EQ(gs->draws.size(), 1u);
    EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::ClutChange));
    EXPECT_EQ(gs->reads.size(), 4u);
    EXPECT_EQ(gs->currentIndexBuffer->count, 0u);
}

TEST_F(GSCommitTex0Test, BufferedDrawOverThePaletteForcesItsFlush) {
    struct Case {
        const char* why;
        uint64_t frame;
        bool flushed;
    };
    // The palette at block 4 spans blocks 4 to 7, inside the page a frame at base 0 writes. Frame
    // base 0x100 counts pages, so that frame starts at block 0x2000, and a fully masked frame
    // writes no colour at all.
    const Case cases[] = {
        {"frame over the palette blocks", gs_test::regFrame(0, 1, psm::C_32, 0), true},
        {"every frame bit masked", gs_test::regFrame(0, 1, psm::C_32, 0xFFFFFFFF), false},
        {"frame elsewhere", gs_test::regFrame(0x100, 1, psm::C_32, 0), false},
        {"16-bit frame, 32-bit palette", gs_test::regFrame(0, 1, psm::C_16, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs_test::rebuild(gs);
        // Without a texture the draw cannot depend on the loaded palette, so a flush here can come
        // only from its writes overlapping the palette's memory.
        bufferDraw(gs_test::regPrim(3), c.frame);  // untextured: it only writes
        commit(0, {.psm = psm::P_8, .cbp = 4, .cpsm = psm::C_32, .cld = 1});
        EXPECT_EQ(gs->draws.size(), c.flushed ? 1u : 0u);
        if (c.flushed) {
            EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::ClutChange));
        }
        EXPECT_EQ(gs->reads.size(), 4u);  // the first palette is loaded in every case
    }
}

TEST_F(GSCommitTex0Test, StoredCpsmKeepsItsBitsOneAndThree) {
    // The stored value is the written one & 0xA: 0xF and 0xE both become 0xA, and 0x1 becomes 0.
    // CLD is 0, so no load is requested.
    for (const auto& [written, stored] : {std::pair{0xFu, 0xAu}, std::pair{0xEu, 0xAu}, std::pair{0x1u, 0x0u},
                                          std::pair{0x2u, 0x2u}, std::pair{0xAu, 0xAu}, std::pair{0x0u, 0x0u}}) {
        SCOPED_TRACE(written);
        commit(1, {.psm = psm::P_8, .cpsm = written, .cld = 0});
        EXPECT_EQ(gs->env.ctx[1].TEX0.cpsm(), stored);
        EXPECT_EQ(gs->env.ctx[1].TEX0.psm(), psm::P_8);
    }
}

TEST_F(GSCommitTex0Test, ClutBaseChangedWhenCbpMoves) {
    commit(0, {.psm = psm::P_8, .cbp = 0x100, .cpsm = psm::C_32, .cld = 1});
    EXPECT_EQ(gs->clutBaseChanged, 1);
    // Cleared by hand, so that the next check sees only what the second commit does. That commit
    // changes CSA, which forces four more reads without moving the base.
    gs->clutBaseChanged = 0;
    commit(0, {.psm = psm::P_8, .cbp = 0x100, .cpsm = psm::C_32, .csa = 1, .cld = 1});  // reloaded, same base
    EXPECT_EQ(gs->reads.size(), 8u);
    EXPECT_EQ(gs->clutBaseChanged, 0);
}

TEST_F(GSCommitTex0Test, DirtyBitFollowsTheFormatMask) {
    struct Case {
        const char* why;
        Tex0 buffered, written;
        bool dirty;
    };
    const Tex0 p8{.tbp0 = 0x40, .psm = psm::P_8, .tw = 6, .th = 6, .cbp = 0x100, .cpsm = psm::C_32, .csa = 2};
    const Tex0 c32{.tbp0 = 0x40, .psm = psm::C_32, .tw = 6, .th = 6, .cbp = 0x100, .csa = 2};
    // Takes the settings by value and returns the changed copy, so p8 and c32 stay intact for the
    // other cases.
    auto with = [](Tex0 t, auto change) {
        change(t);
        return t;
    };
    const Case cases[] = {
        {"palette, CSA", p8, with(p8, [](Tex0& t) { t.csa = 3; }), true},
        {"palette, CPSM", p8, with(p8, [](Tex0& t) { t.cpsm = psm::C_16; }), true},
        {"palette, CBP", p8, with(p8, [](Tex0& t) { t.cbp = 0x101; }), false},
        {"palette, CLD", p8, with(p8, [](Tex0& t) { t.cld = 6; }), false},
        {"palette, TBP0", p8, with(p8, [](Tex0& t) { t.tbp0 = 0x41; }), true},
        {"direct, CSA", c32, with(c32, [](Tex0& t) { t.csa = 3; }), false},
        {"direct, TFX", c32, with(c32, [](Tex0& t) { t.tfx = 1; }), true},
        {"direct, equal", c32, c32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs->drawEnv.ctx[0].TEX0.raw = gs_test::regTex0(c.buffered);
        // The bit starts as the opposite of the expected result, so the commit has to set or clear
        // it actively; doing nothing would fail either way.
        gs->dirtyRegisters = c.dirty ? 0 : GSDirtyBit(GSDirtyRegister::TEX0);
        commit(0, c.written);
        EXPECT_EQ((gs->dirtyRegisters & GSDirtyBit(GSDirtyRegister::TEX0)) != 0, c.dirty);
    }

    // A context that the buffered draw does not use keeps the bit as it was.
    gs->dirtyRegisters = 0;
    commit(1, with(c32, [](Tex0& t) { t.tbp0 = 0x99; }));
    EXPECT_EQ(gs->dirtyRegisters, 0u);
}

// The pending flag survives a rewrite with an unchanged base and a write to the other context. It
// drops only when the draw's own context moves TBP0, here from 0x40 to 0x80.
TEST_F(GSCommitTex0Test, MovingTheTextureBaseEndsAPendingTextureFlush) {
    const Tex0 t{.tbp0 = 0x40, .psm = psm::C_32};
    gs->drawEnv.ctx[0].TEX0.raw = gs_test::regTex0(t);
    gs->textureFlushPending = 1;
    commit(0, t);
    EXPECT_EQ(gs->textureFlushPending, 1);
    commit(1, {.tbp0 = 0x80, .psm = psm::C_32});  // not the buffered draw's context
    EXPECT_EQ(gs->textureFlushPending, 1);
    commit(0, {.tbp0 = 0x80, .psm = psm::C_32});
    EXPECT_EQ(gs->textureFlushPending, 0);
}

}  // namespace
