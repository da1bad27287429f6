// The per-context drawing registers: what each stores, the values derived from it, and the dirty bit it
// keeps against the buffered draw's registers.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::RecordingRenderer;
using gs_test::writeRegister;
using R = GSDirtyRegister;

// Writes drawing registers by address and checks three effects: the value stored in env, the
// layouts, rectangles and offsets derived from it, and the dirty bit. That bit compares the stored
// value with drawEnv, the registers of the buffered draw, which stay zero unless a test sets them.
// Several tests overwrite a derived value by hand and write the register again; whether the
// planted value survives tells if it was recomputed.
class GSContextRegistersTest : public ::testing::Test {
protected:
    void reg(uint8_t address, uint64_t value) { writeRegister(*gs, address, value); }
    // The index is zero-based, so ctx(0) is what the registers ending in _1 write. It returns a
    // reference because tests also plant values through it.
    GSContextRegisters& ctx(int c) { return gs->env.ctx[c]; }

    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
};

TEST_F(GSContextRegistersTest, EachRegisterKeepsItsDirtyBitAgainstTheDraw) {
    struct Case {
        const char* why;
        uint8_t address;
        R bit;
        uint64_t relevant;    // differs from the draw's zero in a bit that matters
        uint64_t irrelevant;  // differs only in bits that do not
    };
    // The relevant value is a single bit, often the highest one that counts, and the irrelevant
    // value sets bits outside the compared fields. For CLAMP bits 0 to 43 count, so bit 43 must
    // dirty the register and bits 44 to 63 must not.
    const Case cases[] = {
        {"ALPHA", gs_reg::ALPHA_1, R::ALPHA, uint64_t{1} << 39, ~uint64_t{0xFF000000FF}},
        {"CLAMP", gs_reg::CLAMP_1, R::CLAMP, uint64_t{1} << 43, ~uint64_t{0xFFFFFFFFFFF}},
        {"FBA", gs_reg::FBA_1, R::FBA, 1, ~uint64_t{1}},
        {"FRAME", gs_reg::FRAME_1, R::FRAME, uint64_t{1} << 63, 0xC0C0FE00},
        {"MIPTBP1", gs_reg::MIPTBP1_1, R::MIPTBP1, uint64_t{1} << 59, uint64_t{0xF} << 60},
        {"MIPTBP2", gs_reg::MIPTBP2_1, R::MIPTBP2, 1, uint64_t{0xF} << 60},
        {"SCISSOR", gs_reg::SCISSOR_1, R::SCISSOR, uint64_t{1} << 58, ~uint64_t{0x7FF07FF07FF07FF}},
        {"TEST", gs_reg::TEST_1, R::TEST, uint64_t{1} << 18, ~uint64_t{0x7FFFF}},
        {"TEX1", gs_reg::TEX1_1, R::TEX1, uint64_t{1} << 43, ~uint64_t{0xFFF001803FD}},
        {"XYOFFSET", gs_reg::XYOFFSET_1, R::XYOFFSET, uint64_t{1} << 47, ~uint64_t{0xFFFF0000FFFF}},
        {"ZBUF", gs_reg::ZBUF_1, R::ZBUF, uint64_t{1} << 32, 0xFFFFFFFE30FFFE00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs->dirtyRegisters = 0;
        // The two writes test both directions. The first must set exactly this register's bit, and
        // the second, equal to the draw's zero where it matters, must clear it again.
        reg(c.address, c.relevant);
        EXPECT_EQ(gs->dirtyRegisters, GSDirtyBit(c.bit));
        reg(c.address, c.irrelevant);
        EXPECT_EQ(gs->dirtyRegisters, 0u);
    }
}

TEST_F(GSContextRegistersTest, RegistersOfTheContextTheDrawDoesNotUseLeaveTheMaskAlone) {
    const uint8_t context2[] = {gs_reg::TEX1_2,    gs_reg::CLAMP_2,   gs_reg::XYOFFSET_2, gs_reg::MIPTBP1_2,
                                gs_reg::MIPTBP2_2, gs_reg::SCISSOR_2, gs_reg::ALPHA_2,    gs_reg::TEST_2,
                                gs_reg::FBA_2,     gs_reg::FRAME_2,   gs_reg::ZBUF_2,     gs_reg::TEX0_2};
    // The pattern mixes set and clear bits, so both a wrongly set and a wrongly cleared bit would
    // show.
    gs->dirtyRegisters = 0x5A5A5;
    for (uint8_t address : context2) {
        SCOPED_TRACE(address);
        reg(address, 0x00000FFF0FFF0FFF);
        EXPECT_EQ(gs->dirtyRegisters, 0x5A5A5u);
    }
    // Leaving the mask alone does not mean dropping the write: the value is stored in its own
    // context, and the other context stays zero.
    EXPECT_EQ(ctx(1).CLAMP.raw, 0x00000FFF0FFF0FFFu);
    EXPECT_EQ(ctx(0).CLAMP.raw, 0u);
}

TEST_F(GSContextRegistersTest, AlphaSelectorsAreLimitedToTwo) {
    // The draw holds the already limited value and the dirty bit starts set. Writing 0xFF must
    // clear it, which proves that the comparison is made after the selectors are limited.
    gs->drawEnv.ctx[0].ALPHA.raw = uint64_t{0x40} << 32 | 0xAA;  // A = B = C = D = 2, FIX 0x40
    gs->dirtyRegisters = GSDirtyBit(R::ALPHA);
    reg(gs_reg::ALPHA_1, uint64_t{0x40} << 32 | 0xFF);
    EXPECT_EQ(ctx(0).ALPHA.raw, uint64_t{0x40} << 32 | 0xAA);
    EXPECT_EQ(gs->dirtyRegisters, 0u);
    // Only selector A holds 3, so 0x1B becomes 0x1A and the other selectors keep their values.
    reg(gs_reg::ALPHA_2, 0x1B);  // A 3, B 2, C 1, D 0
    EXPECT_EQ(ctx(1).ALPHA.raw, 0x1Au);
}

TEST_F(GSContextRegistersTest, FrameWidthFormatsAndTheDepthDomain) {
    // A width of 40 is stored as 32. The base counts pages of 32 blocks, so 0x20 becomes block
    // 1024.
    reg(gs_reg::FRAME_1, gs_test::regFrame(0x20, 40, psm::C_32, 0));
    EXPECT_EQ(ctx(0).FRAME.fbw(), 32u);
    EXPECT_EQ(ctx(0).frameLayout.bp, 0x20u * 32);

    // A frame in a depth format moves ZBUF's format out of the depth codes, and back.
    reg(gs_reg::ZBUF_1, 0x10);
    EXPECT_EQ(ctx(0).ZBUF.psm(), 0x30u);
    reg(gs_reg::FRAME_1, gs_test::regFrame(0x20, 10, 0x30, 0));
    EXPECT_EQ(ctx(0).ZBUF.psm(), 0x00u);
    // Written while the frame uses a depth format, 0x31 reads as 0x01. The next FRAME write has to
    // restore 0x31 without disturbing ZBP.
    reg(gs_reg::ZBUF_1, 0x10 | uint64_t{0x31} << 24);
    EXPECT_EQ(ctx(0).ZBUF.psm(), 0x01u);
    reg(gs_reg::FRAME_1, gs_test::regFrame(0x20, 10, psm::C_32, 0));
    EXPECT_EQ(ctx(0).ZBUF.psm(), 0x31u);
    EXPECT_EQ(ctx(0).ZBUF.zbp(), 0x10u);

    struct Case {
        uint32_t psm, fbmsk;
    };
    // These formats live in the top byte of a 32-bit pixel. FRAME is stored as format 0 with a
    // mask that protects the remaining bits, and the written mask 0x12345678 is discarded. P_4HL,
    // for example, leaves only bits 24 to 27 writable, giving 0xF0FFFFFF.
    for (const Case c : {Case{psm::P_8H, 0x00FFFFFF}, Case{psm::P_4HL, 0xF0FFFFFF}, Case{psm::P_4HH, 0x0FFFFFFF}}) {
        SCOPED_TRACE(c.psm);
        reg(gs_reg::FRAME_2, gs_test::regFrame(0x40, 10, c.psm, 0x12345678));
        EXPECT_EQ(ctx(1).FRAME.psm(), 0u);
        EXPECT_EQ(ctx(1).FRAME.fbmsk(), c.fbmsk);
        EXPECT_EQ(ctx(1).FRAME.fbp(), 0x40u);
        EXPECT_EQ(ctx(1).frameLayout.psm, c.psm);  // the layout keeps the format as written
    }
}

TEST_F(GSContextRegistersTest, FrameAndDepthLayoutsFollowTheirFields) {
    reg(gs_reg::FRAME_1, gs_test::regFrame(0x20, 8, psm::C_16, 0));
    reg(gs_reg::ZBUF_1, 0x40 | uint64_t{2} << 24);  // Z_16
    const GSContextRegisters& c = ctx(0);
    EXPECT_EQ(c.depthLayout.bp, 0x40u * 32);
    EXPECT_EQ(c.depthLayout.psm, 0x32u);
    // ZBUF has no width of its own, so the depth layout depends on FRAME as well and must be kept
    // in step with it.
    EXPECT_EQ(c.depthLayout.pagesPerRow, 8u);  // the frame's width
    const GSFrameDepthOffsets* offsets = c.pixelOffsets;
    ASSERT_NE(offsets, nullptr);
    // The cached pointer must be the very table that a lookup with the low halves of FRAME and
    // ZBUF returns, so addresses are compared rather than contents.
    EXPECT_EQ(offsets, &gs->localMemory.FrameDepthPixelOffsets(static_cast<uint32_t>(c.FRAME.raw),
                                                               static_cast<uint32_t>(c.ZBUF.raw)));
    // A change of ZMSK alone keeps the layout.
    ctx(0).depthLayout.bp = 7;
    reg(gs_reg::ZBUF_1, 0x40 | uint64_t{2} << 24 | uint64_t{1} << 32);
    EXPECT_EQ(c.depthLayout.bp, 7u);
    // Moving the frame base rebuilds the depth layout too, which replaces the planted 7 with 0x40
    // * 32.
    reg(gs_reg::FRAME_1, gs_test::regFrame(0x21, 8, psm::C_16, 0));
    EXPECT_EQ(c.depthLayout.bp, 0x40u * 32);
    EXPECT_EQ(c.frameLayout.bp, 0x21u * 32);
}

TEST_F(GSContextRegistersTest, ScissorAndOffsetRecomputeOnlyWhenTheyChange) {
    reg(gs_reg::SCISSOR_1, gs_test::regScissor(1, 100, 2, 50));
    // The register's right edge is inclusive and the rectangle's is exclusive, so 100 becomes 101.
    EXPECT_EQ(ctx(0).scissorRect[2], 101);
    ctx(0).scissorRect[2] = 0;  // a second recomputation would restore it
    reg(gs_reg::SCISSOR_1, gs_test::regScissor(1, 100, 2, 50));
    EXPECT_EQ(ctx(0).scissorRect[2], 0);
    EXPECT_EQ(gs->scissorEmpty, 0);
    // The left edge 10 lies past the inclusive right edge 9, which leaves a width of zero and
    // marks the scissor as empty.
    reg(gs_reg::SCISSOR_1, gs_test::regScissor(10, 9, 2, 50));
    EXPECT_EQ(gs->scissorEmpty, 1);

    // XYOFFSET keeps only OFX and OFY and refreshes the current context's offset.
    reg(gs_reg::XYOFFSET_1, 0xFFFF1234FFFF5678);
    EXPECT_EQ(ctx(0).XYOFFSET.raw, 0x0000123400005678u);
    EXPECT_EQ(gs->contextOffset[0], 0x5678);
    EXPECT_EQ(gs->contextOffset[3], 0x1234);
    // The other context's offset is not the current one.
    reg(gs_reg::XYOFFSET_2, 0x10);
    EXPECT_EQ(gs->contextOffset[0], 0x5678);
    EXPECT_EQ(ctx(1).offsetVector[0], 0x10);
}

TEST_F(GSContextRegistersTest, Tex0ComputesMipBasesForTexturesThatFollowLevelZero) {
    struct Case {
        const char* why;
        uint32_t psm, tw;
        bool mtba;
        uint64_t miptbp1;  // 0xA...: untouched
    };
    // The top nibble lies outside the base and width fields, so the computed results must carry
    // the same 0xA there.
    const uint64_t untouched = 0xA000000000000ABC;
    const auto bases = [](uint64_t t1, uint64_t w1, uint64_t t2, uint64_t w2, uint64_t t3, uint64_t w3) {
        return 0xA000000000000000 | t1 | w1 << 14 | t2 << 20 | w2 << 34 | t3 << 40 | w3 << 54;
    };
    // Each base is the previous one plus that level's size in 256-byte blocks. A 32 by 32 C_32
    // texture at 0x100 takes 16 blocks, then 4, then 1, giving 0x110, 0x114 and 0x115. For P_8 at
    // 1024 by 1024 the steps are 0x1000, 0x400 and 0x100, and the widths 512, 256 and 128 divided
    // by 64 give 8, 4 and 2.
    const Case cases[] = {
        {"C_32, TW 5", psm::C_32, 5, true, bases(0x110, 1, 0x114, 1, 0x115, 1)},
        {"C_32, TW 4", psm::C_32, 4, true, untouched},
        {"C_32, TW 10", psm::C_32, 10, true, untouched},
        {"P_8, TW 10", psm::P_8, 10, true, bases(0x1100, 8, 0x1500, 4, 0x1600, 2)},
        {"C_32, TW 5, MTBA clear", psm::C_32, 5, false, untouched},
        {"Z_32, TW 5", psm::Z_32, 5, true, untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ctx(0).MIPTBP1.raw = untouched;
        // TEX1 goes first, because the TEX0 write computes the bases and needs MTBA, bit 9, to be
        // in place by then.
        reg(gs_reg::TEX1_1, c.mtba ? uint64_t{1} << 9 : 0);
        reg(gs_reg::TEX0_1, gs_test::regTex0({.tbp0 = 0x100, .tbw = 1, .psm = c.psm, .tw = c.tw, .th = c.tw}));
        EXPECT_EQ(ctx(0).MIPTBP1.raw, c.miptbp1);
        EXPECT_EQ(ctx(0).TEX0.tbp0(), 0x100u);
        // Computed bases differ from the draw's zero and so raise the MIPTBP1 bit. The planted
        // value is nonzero too but was never written as a register, so it must not.
        EXPECT_EQ(gs->dirtyRegisters & GSDirtyBit(R::MIPTBP1), c.miptbp1 == untouched ? 0u : GSDirtyBit(R::MIPTBP1));
        gs->dirtyRegisters = 0;
    }
}

}  // namespace
