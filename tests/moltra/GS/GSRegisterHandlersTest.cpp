// The GS register handlers: vertex attribute forms, the Q rules, PRIM and PRMODE, the general registers'
// dirty bits, the transfer registers, the context stores and the context operations.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "moltra/GS/GSState.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::GifPacket;
using gs_test::RecordingRenderer;
using gs_test::registersOf;
using gs_test::writeRegister;

// Comparing bit patterns tells -0.0 from +0.0 and lets a NaN equal itself, which a float
// comparison does not. It also supplies the words that go into packets and registers.
uint32_t bitsOf(float f) {
    return std::bit_cast<uint32_t>(f);
}

// Gives each test a renderer of its own, since googletest builds a new fixture per test. Register,
// dirty-bit and vertex state therefore does not carry over between tests, only between the steps
// inside one.
class GSRegisterHandlersTest : public ::testing::Test {
protected:
    // PRIM triangle, so that the vertex entries are selected.
    void SetUp() override { writeRegister(*gs, gs_reg::PRIM, 3); }

    std::unique_ptr<RecordingRenderer> gs = std::make_unique<RecordingRenderer>();
};

// Sends the attributes first as PACKED qwords through a GIF packet and then as 64-bit register
// values through the table. Both routes must end in the same fields of currentVertex.
TEST_F(GSRegisterHandlersTest, VertexAttributesInPackedAndRegisterForm) {
    GifPacket packed;
    // One loop of five registers: the qwords appended below must follow the order of regs, since
    // the position of a qword decides which handler receives it.
    packed.tag(
        {.nloop = 1, .nreg = 5, .regs = {gif_reg::STQ, gif_reg::RGBA, gif_reg::UV, gif_reg::FOG, gif_reg::XYZF2}});
    packed << gs_test::packedStq(bitsOf(0.25f), bitsOf(0.75f), bitsOf(2.0f)) << gs_test::packedRgba(10, 20, 30, 40)
           << gs_test::packedUv(0x3ABC, 0x1234) << gs_test::packedFog(0x5A)
           << gs_test::packedXyzf(0x8123, 0x9456, 0xABCDEF, 0x77);
    gs_test::send<2>(*gs, packed);
    // A reference and not a copy, so the checks further down see the later packets and register
    // writes.
    const GSVertexGuest& v = gs->currentVertex;
    EXPECT_EQ(v.ST.S, 0.25f);
    EXPECT_EQ(v.ST.T, 0.75f);
    EXPECT_EQ(gs->internalQ, 2.0f);
    EXPECT_EQ(v.RGBAQ.R, 10);
    EXPECT_EQ(v.RGBAQ.G, 20);
    EXPECT_EQ(v.RGBAQ.B, 30);
    EXPECT_EQ(v.RGBAQ.A, 40);
    EXPECT_EQ(v.RGBAQ.Q, 2.0f);  // the Q of the STQ before it
    EXPECT_EQ(v.UV.U, 0x3ABC);
    EXPECT_EQ(v.UV.V, 0x1234);
    EXPECT_EQ(v.XYZ.X, 0x8123);
    EXPECT_EQ(v.XYZ.Y, 0x9456);
    EXPECT_EQ(v.XYZ.Z, 0xABCDEFu);
    EXPECT_EQ(v.FOG, 0x77u);  // XYZF2 carries F after FOG

    // XYZ2 has no fog field, so the 0x11 written by FOG must survive it, and Z takes all 32 bits
    // instead of the 24 of XYZF2.
    GifPacket xyz;
    xyz.tag({.nloop = 1, .nreg = 2, .regs = {gif_reg::FOG, gif_reg::XYZ2}});
    xyz << gs_test::packedFog(0x11) << gs_test::packedXyz(1, 2, 0xFEDCBA98);
    gs_test::send<2>(*gs, xyz);
    EXPECT_EQ(v.XYZ.Z, 0xFEDCBA98u);
    EXPECT_EQ(v.FOG, 0x11u);

    writeRegister(*gs, gs_reg::RGBAQ, gs_test::regRgbaq(1, 2, 3, 4, bitsOf(0.5f)));
    writeRegister(*gs, gs_reg::ST, gs_test::regSt(bitsOf(1.5f), bitsOf(-2.0f)));
    writeRegister(*gs, gs_reg::UV, gs_test::regUv(0x2001, 0x0FFF) | 0xC000C000);  // bits above 14 ignored
    writeRegister(*gs, gs_reg::FOG, gs_test::regFog(0xC3));
    EXPECT_EQ(v.RGBAQ.R, 1);
    EXPECT_EQ(v.RGBAQ.A, 4);
    EXPECT_EQ(v.RGBAQ.Q, 0.5f);
    EXPECT_EQ(v.ST.S, 1.5f);
    EXPECT_EQ(v.ST.T, -2.0f);
    EXPECT_EQ(v.UV.U, 0x2001);
    EXPECT_EQ(v.UV.V, 0x0FFF);
    EXPECT_EQ(v.FOG, 0xC3u);
    writeRegister(*gs, gs_reg::XYZF2, gs_test::regXyzf(0x1111, 0x2222, 0x333333, 0x44));
    EXPECT_EQ(v.XYZ.X, 0x1111);
    EXPECT_EQ(v.XYZ.Y, 0x2222);
    EXPECT_EQ(v.XYZ.Z, 0x333333u);
    EXPECT_EQ(v.FOG, 0x44u);
    // XYZ3 carries no fog either, so 0x44 from the XYZF2 before it stays.
    writeRegister(*gs, gs_reg::XYZ3, gs_test::regXyz(0x5555, 0x6666, 0x87654321));
    EXPECT_EQ(v.XYZ.Z, 0x87654321u);
    EXPECT_EQ(v.FOG, 0x44u);
}

// Address 0x11 behaves as RGBAQ. The addresses in the loop must have no visible effect at all,
// whatever is written to them.
TEST_F(GSRegisterHandlersTest, AliasAndUnassignedAddresses) {
    writeRegister(*gs, 0x11, gs_test::regRgbaq(9, 8, 7, 6, bitsOf(3.0f)));
    EXPECT_EQ(gs->currentVertex.RGBAQ.R, 9);
    EXPECT_EQ(gs->currentVertex.RGBAQ.A, 6);
    EXPECT_EQ(gs->currentVertex.RGBAQ.Q, 3.0f);

    // Puts non-zero values into the registers before the snapshot. SCANMSK 1 is chosen because it
    // leaves scanmskOddLines at 0, which the loop expects.
    writeRegister(*gs, gs_reg::TEXA, 0x12);
    writeRegister(*gs, gs_reg::SCANMSK, 1);
    const auto env = registersOf(gs->env), drawEnv = registersOf(gs->drawEnv);
    const GSVertexGuest vertex = gs->currentVertex;
    const uint32_t dirty = gs->dirtyRegisters;
    for (uint32_t address : {0x60u, 0x61u, 0x62u, 0x0Bu, 0x0Eu, 0x0Fu, 0x10u, 0x12u, 0x1Du, 0x20u, 0x3Au, 0x3Eu, 0x55u,
                             0x5Fu, 0x63u, 0x7Fu, 0xFFu}) {
        SCOPED_TRACE(address);
        // All ones differs from the values in the snapshot, so a write that reached one of the
        // compared registers would be noticed.
        writeRegister(*gs, static_cast<uint8_t>(address), ~uint64_t{0});
        EXPECT_EQ(registersOf(gs->env), env);
        EXPECT_EQ(registersOf(gs->drawEnv), drawEnv);
        // A byte comparison covers every field of the vertex, and it is not upset by a Q that
        // would compare unequal to itself.
        EXPECT_EQ(std::memcmp(&gs->currentVertex, &vertex, sizeof vertex), 0);
        EXPECT_EQ(gs->dirtyRegisters, dirty);
        EXPECT_EQ(gs->textureFlushPending, 0);
        EXPECT_EQ(gs->scanmskOddLines, 0);
        EXPECT_TRUE(gs->draws.empty());
    }
}

// The two routes differ for +0.0: PACKED stores 0x00800000, the smallest normal float, while A+D
// stores 1.0. In both, a NaN becomes 0x7F7FFFFF, the largest finite float, and -0.0 stays. A
// negative NaN loses its sign, and infinity passes unchanged on the PACKED route.
TEST_F(GSRegisterHandlersTest, QRulesOfTheTwoRoutes) {
    const uint32_t nan = 0x7FC00001, negativeNan = 0xFFC00000, inf = 0x7F800000;
    struct Case {
        const char* why;
        bool packed;
        uint32_t q, stored;
    };
    const Case cases[] = {
        {"PACKED +0.0", true, 0, 0x00800000},  {"PACKED -0.0", true, 0x80000000, 0x80000000},
        {"PACKED NaN", true, nan, 0x7F7FFFFF}, {"PACKED negative NaN", true, negativeNan, 0x7F7FFFFF},
        {"PACKED infinity", true, inf, inf},   {"PACKED 0.5", true, bitsOf(0.5f), bitsOf(0.5f)},
        {"A+D +0.0", false, 0, bitsOf(1.0f)},  {"A+D -0.0", false, 0x80000000, 0x80000000},
        {"A+D NaN", false, nan, 0x7F7FFFFF},   {"A+D 0.5", false, bitsOf(0.5f), bitsOf(0.5f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        GifPacket p;
        if (c.packed) {
            // The PACKED RGBA qword has no Q of its own; it takes the one the STQ before it left
            // in internalQ. STQ therefore has to come first.
            p.tag({.nloop = 1, .nreg = 2, .regs = {gif_reg::STQ, gif_reg::RGBA}});
            p << gs_test::packedStq(0, 0, c.q) << gs_test::packedRgba(0, 0, 0, 0);
        } else {
            // The A+D route writes the 64-bit RGBAQ value, which carries Q in its upper half, so a
            // single register is enough.
            p.tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::AD}}).ad(gs_reg::RGBAQ, gs_test::regRgbaq(0, 0, 0, 0, c.q));
        }
        gs_test::send<2>(*gs, p);
        EXPECT_EQ(bitsOf(gs->currentVertex.RGBAQ.Q), c.stored);
        if (c.packed) {
            EXPECT_EQ(bitsOf(gs->internalQ), c.stored);
        }
    }
}

// Follows PRIM through both settings of AC. While AC is 0, PRIM gives the type and PRMODE the
// attributes; once it is 1, PRIM gives everything. The steps build on each other, so their order
// matters.
TEST_F(GSRegisterHandlersTest, PrimWithoutAttributeControlTakesOnlyTheType) {
    GSVertexBuffer& vb = *gs->currentVertexBuffer;
    // Sets up a queue with one vertex waiting: tail is one past next, as in a primitive that still
    // lacks vertices.
    vb.head = 1;
    vb.tail = 2;
    vb.next = 1;
    writeRegister(*gs, gs_reg::PRIM, 0x1F6);
    // 0x1F6 & 7 = 6: the attribute bits of the write are dropped.
    EXPECT_EQ(gs->env.PRIM.raw, 6u);
    // A PRIM write also swaps the vertex handlers to the set for the new type, here row 6.
    EXPECT_EQ(gs->packedHandlers[gif_reg::XYZF2], gs->packedKickHandlers[6][0]);
    EXPECT_EQ(vb.tail, 0u);  // the unfinished primitive is dropped
    EXPECT_EQ(vb.head, 0u);

    // PRMODE supplies the attributes from IIP to FIX and does not touch the vertex queue.
    gs->env.ctx[1].offsetVector[1] = 33;
    // The same half-built queue again, this time to show that PRMODE leaves it alone.
    vb.head = 1;
    vb.tail = 2;
    vb.next = 1;
    gs->dirtyRegisters = 0;
    writeRegister(*gs, gs_reg::PRMODE, 0x7F8 | 0x5);
    // Bits 3-10 come from PRMODE and bits 0-2 from the earlier PRIM: 0x7F8 | 6 = 0x7FE. The 5 in
    // the low bits of the write is ignored.
    EXPECT_EQ(gs->env.PRIM.raw, 0x7FEu);
    EXPECT_EQ(gs->env.PRIM.ctxt(), 1u);
    // The CTXT bit just set selects context 1, so the cached pointer and offset have to follow it.
    // The 33 stored above in that context's offset must show up in contextOffset.
    EXPECT_EQ(gs->currentContext, &gs->env.ctx[1]);
    EXPECT_EQ(gs->contextOffset[1], 33);
    EXPECT_TRUE(gs->dirtyRegisters & GSDirtyBit(GSDirtyRegister::PRIM));
    EXPECT_EQ(vb.head, 1u);
    EXPECT_EQ(vb.tail, 2u);
    EXPECT_EQ(vb.next, 1u);

    // With AC 1 PRMODE is ignored, PRIM is taken whole; PRMODECONT keeps only AC.
    writeRegister(*gs, gs_reg::PRMODECONT, 0xFFFFFFFF);
    EXPECT_EQ(gs->env.PRMODECONT.raw, 1u);
    // If this write counted, the attributes would be cleared and PRIM would fall back to 6.
    writeRegister(*gs, gs_reg::PRMODE, 0);
    EXPECT_EQ(gs->env.PRIM.raw, 0x7FEu);
    // Bit 32 of the value lies outside the register, so 0x123456789 is stored as 0x23456789.
    writeRegister(*gs, gs_reg::PRIM, 0x123456789);
    EXPECT_EQ(gs->env.PRIM.raw, 0x23456789u);
    gs->drawEnv.PRIM.raw = 0xFFFFF789;  // bits 0-10 equal: the PRIM bit is cleared
    writeRegister(*gs, gs_reg::PRIM, 0x23456789);
    EXPECT_FALSE(gs->dirtyRegisters & GSDirtyBit(GSDirtyRegister::PRIM));
}

// A dirty bit says whether env differs from the buffered drawEnv in the bits that matter. A write
// can therefore clear the bit as well as set it, when the register returns to the buffered value.
TEST_F(GSRegisterHandlersTest, GeneralRegistersKeepTheirDirtyBits) {
    struct Case {
        const char* why;
        uint8_t address;
        GSDirtyRegister bit;
        // For TEXA the bits that matter are 0-7, 15 and 32-39. For DIMX they are the low three of
        // each nibble, so 0x8888888888888888 counts as no change while bit 62 does count.
        uint64_t relevant;    // differs from the buffered value in a bit that matters
        uint64_t irrelevant;  // differs only in bits that do not
    };
    const Case cases[] = {
        {"SCANMSK", gs_reg::SCANMSK, GSDirtyRegister::SCANMSK, 0x1, ~uint64_t{0x3}},
        {"TEXA", gs_reg::TEXA, GSDirtyRegister::TEXA, 0x8000, ~uint64_t{0xFF000080FF}},
        {"TEXA TA1", gs_reg::TEXA, GSDirtyRegister::TEXA, 0x8000000000, 0x7F00},
        {"FOGCOL", gs_reg::FOGCOL, GSDirtyRegister::FOGCOL, 0x800000, ~uint64_t{0xFFFFFF}},
        {"DIMX", gs_reg::DIMX, GSDirtyRegister::DIMX, 0x4000000000000000, 0x8888888888888888},
        {"DTHE", gs_reg::DTHE, GSDirtyRegister::DTHE, 1, ~uint64_t{1}},
        {"COLCLAMP", gs_reg::COLCLAMP, GSDirtyRegister::COLCLAMP, 1, ~uint64_t{1}},
        {"PABE", gs_reg::PABE, GSDirtyRegister::PABE, 1, ~uint64_t{1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gs->dirtyRegisters = 0;
        writeRegister(*gs, c.address, c.relevant);
        EXPECT_EQ(gs->dirtyRegisters, GSDirtyBit(c.bit));
        // The bit is still set from the write before, so this checks that an equal value clears it
        // and not merely that it leaves it alone.
        writeRegister(*gs, c.address, c.irrelevant);
        EXPECT_EQ(gs->dirtyRegisters, 0u);
    }
    writeRegister(*gs, gs_reg::TEXA, 0x1234);
    EXPECT_EQ(gs->env.TEXA.raw, 0x1234u);  // stored as written
    writeRegister(*gs, gs_reg::TEXCLUT, 0xFFFF);
    EXPECT_EQ(gs->env.TEXCLUT.raw, 0xFFFFu);
    // TEXCLUT changes env but sets no bit of its own; the TEXA bit left here comes from 0x1234,
    // whose low byte 0x34 differs from the buffered 0.
    EXPECT_EQ(gs->dirtyRegisters, GSDirtyBit(GSDirtyRegister::TEXA));
}

TEST_F(GSRegisterHandlersTest, ScanMaskOddLinesAndTextureFlush) {
    // MSK values 2 and 3 start the countdown at 2, while 1 leaves it at 0.
    for (const auto& [msk, countdown] : {std::pair{1u, 0}, std::pair{2u, 2}, std::pair{3u, 2}}) {
        SCOPED_TRACE(msk);
        gs->scanmskOddLines = 0;
        writeRegister(*gs, gs_reg::SCANMSK, msk);
        EXPECT_EQ(gs->scanmskOddLines, countdown);
    }

    // The dirty bits are set by hand to isolate the condition: a changed TEX0 alone does not make
    // TEXFLUSH leave a flush pending, a changed TEX1 does.
    gs->dirtyRegisters = GSDirtyBit(GSDirtyRegister::TEX0);
    writeRegister(*gs, gs_reg::TEXFLUSH, 0);
    EXPECT_EQ(gs->textureFlushPending, 0);
    gs->dirtyRegisters = GSDirtyBit(GSDirtyRegister::TEX1);
    writeRegister(*gs, gs_reg::TEXFLUSH, 0);
    EXPECT_EQ(gs->textureFlushPending, 1);
}

// The registers stored as written; the others are normalised (their own tests).
TEST_F(GSRegisterHandlersTest, ContextRegistersGoToTheirContext) {
    struct Case {
        const char* why;
        uint8_t address;
        int context;
        // Lambdas without captures convert to this plain function pointer, so each row can name
        // the field it reads.
        uint64_t (*read)(const GSContextRegisters&);
    };
    const Case cases[] = {
        {"CLAMP_1", gs_reg::CLAMP_1, 0, [](const GSContextRegisters& c) { return c.CLAMP.raw; }},
        {"CLAMP_2", gs_reg::CLAMP_2, 1, [](const GSContextRegisters& c) { return c.CLAMP.raw; }},
        {"TEX1_1", gs_reg::TEX1_1, 0, [](const GSContextRegisters& c) { return c.TEX1.raw; }},
        {"TEX1_2", gs_reg::TEX1_2, 1, [](const GSContextRegisters& c) { return c.TEX1.raw; }},
        {"MIPTBP1_1", gs_reg::MIPTBP1_1, 0, [](const GSContextRegisters& c) { return c.MIPTBP1.raw; }},
        {"MIPTBP1_2", gs_reg::MIPTBP1_2, 1, [](const GSContextRegisters& c) { return c.MIPTBP1.raw; }},
        {"MIPTBP2_1", gs_reg::MIPTBP2_1, 0, [](const GSContextRegisters& c) { return c.MIPTBP2.raw; }},
        {"MIPTBP2_2", gs_reg::MIPTBP2_2, 1, [](const GSContextRegisters& c) { return c.MIPTBP2.raw; }},
        {"SCISSOR_1", gs_reg::SCISSOR_1, 0, [](const GSContextRegisters& c) { return c.SCISSOR.raw; }},
        {"SCISSOR_2", gs_reg::SCISSOR_2, 1, [](const GSContextRegisters& c) { return c.SCISSOR.raw; }},
        {"TEST_1", gs_reg::TEST_1, 0, [](const GSContextRegisters& c) { return c.TEST.raw; }},
        {"TEST_2", gs_reg::TEST_2, 1, [](const GSContextRegisters& c) { return c.TEST.raw; }},
        {"FBA_1", gs_reg::FBA_1, 0, [](const GSContextRegisters& c) { return c.FBA.raw; }},
        {"FBA_2", gs_reg::FBA_2, 1, [](const GSContextRegisters& c) { return c.FBA.raw; }},
        {"TEX0_1", gs_reg::TEX0_1, 0, [](const GSContextRegisters& c) { return c.TEX0.raw; }},
        {"TEX0_2", gs_reg::TEX0_2, 1, [](const GSContextRegisters& c) { return c.TEX0.raw; }},
    };
    uint64_t value = 0x0123456789ABCDEF & ~(uint64_t{7} << 61);  // CLD 0: TEX0 loads no palette
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets a new value, so one left by an earlier write cannot pass for the current
        // one. The mask also keeps bits 61-63 clear, so CLD stays 0 throughout.
        value = (value * 3 + 1) & 0x1F97FFFFFFFFFFFF;  // CPSM bits 0 and 2 clear: stored as written
        writeRegister(*gs, c.address, value);
        EXPECT_EQ(c.read(gs->env.ctx[c.context]), value);
        // The other context must not receive the value, which catches a handler bound to the wrong
        // index.
        EXPECT_NE(c.read(gs->env.ctx[1 - c.context]), value);
    }

    // TEX2 replaces PSM, CBP, CPSM, CSM, CSA and CLD of TEX0, and commits the result as TEX0 does (CPSM
    // keeps its bits 1 and 3; CLD 0 loads nothing).
    const uint64_t kept = 0x000FFFFFFFFFFFFF & ~kGSTex2Mask;
    // Bits 61-63 are clear, so CLD is 0. Bits 51 and 53 are set, which gives the commit two CPSM
    // bits to drop.
    const uint64_t tex2 = 0x1AAAAAAAAAAAAAAA;
    gs->env.ctx[1].TEX0.raw = kept;
    writeRegister(*gs, gs_reg::TEX2_2, tex2);
    const uint64_t cpsmDropped = uint64_t{1} << 51 | uint64_t{1} << 53;
    EXPECT_EQ(gs->env.ctx[1].TEX0.raw, (kept | (tex2 & kGSTex2Mask)) & ~cpsmDropped);
    EXPECT_EQ(gs->env.ctx[1].TEX0.cbp(), GIFRegTEX0{tex2}.cbp());
}

// BITBLTBUF, TRXPOS and TRXREG only hold parameters; the write to TRXDIR reads them and starts the
// transfer, so it has to come last.
TEST_F(GSRegisterHandlersTest, TransferDirectionStartsTheTransfer) {
    writeRegister(*gs, gs_reg::BITBLTBUF, 0x0102030405060708);
    // The first pair is the source position and the second the destination.
    writeRegister(*gs, gs_reg::TRXPOS, gs_test::regTrxpos(10, 20, 30, 40));
    writeRegister(*gs, gs_reg::TRXREG, gs_test::regTrxreg(64, 32));
    EXPECT_EQ(gs->env.BITBLTBUF.raw, 0x0102030405060708u);

    writeRegister(*gs, gs_reg::TRXDIR, 0);
    const GSTransferState& t = gs->transfer;
    EXPECT_EQ(t.isWrite, 1);
    EXPECT_EQ(t.x, 30);
    EXPECT_EQ(t.y, 40);
    // A write to local memory uses the destination: 30 + 64 = 94 and 40 + 32 = 72, with right and
    // bottom exclusive.
    EXPECT_EQ(t.rect, (GSRect{30, 40, 94, 72}));
    EXPECT_EQ(t.bitbltbuf.raw, 0x0102030405060708u);
    writeRegister(*gs, gs_reg::TRXDIR, 1);
    EXPECT_EQ(t.isWrite, 0);
    // A read uses the source instead: 10 + 64 = 74 and 20 + 32 = 52.
    EXPECT_EQ(t.rect, (GSRect{10, 20, 74, 52}));
    EXPECT_TRUE(gs->moves.empty());

    writeRegister(*gs, gs_reg::TRXDIR, 2);
    ASSERT_EQ(gs->moves.size(), 1u);
    // A local move runs inside the TRXDIR write. The recorder sees direction 2 because it copies
    // the registers before the base class does the move; afterwards XDIR reads 3.
    EXPECT_EQ(gs->moves[0].trxdir, 2u);
    EXPECT_EQ(gs->moves[0].trxpos, gs_test::regTrxpos(10, 20, 30, 40));
    EXPECT_EQ(gs->env.TRXDIR.xdir(), 3u);  // the move ends the transfer
}

TEST_F(GSRegisterHandlersTest, RefreshScissorDerivesTheContextRectangles) {
    GSContextRegisters& c = gs->env.ctx[0];
    c.SCISSOR.raw = gs_test::regScissor(2, 9, 3, 7);
    c.XYOFFSET.raw = gs_test::regXyoffset(0x100, 0x200);
    c.RefreshScissor();
    // The register limits are inclusive and the rectangle's right and bottom exclusive, so 9 and 7
    // become 10 and 8.
    EXPECT_TRUE(std::equal(c.scissorRect, c.scissorRect + 4, std::begin({2, 3, 10, 8})));
    // The same edges in sixteenths of a pixel, moved back by half a pixel: 2 * 16 - 8 = 24 and 10
    // * 16 - 8 = 152.
    EXPECT_TRUE(std::equal(c.scissorRectFixed, c.scissorRectFixed + 4, std::begin({24, 40, 152, 120})));
    // The X and Y offsets are stored twice, once for each corner of a rectangle.
    EXPECT_TRUE(std::equal(c.offsetVector, c.offsetVector + 4, std::begin({0x100, 0x200, 0x100, 0x200})));
    EXPECT_FALSE(c.ScissorEmpty());
    c.SCISSOR.raw = gs_test::regScissor(5, 3, 0, 9);  // SCAX1 < SCAX0
    c.RefreshScissor();
    EXPECT_TRUE(c.ScissorEmpty());
    // Equal limits still cover one pixel, since the exclusive edge is one further: 5 to 6 and 0 to
    // 1.
    c.SCISSOR.raw = gs_test::regScissor(5, 5, 0, 0);  // one pixel
    c.RefreshScissor();
    EXPECT_FALSE(c.ScissorEmpty());
}

// The fitted size is a power of two that holds the texels the rectangle reaches: 40 texels need
// 64, so a TW of 10 becomes 6. TW and TH are fitted separately, as the repeat case shows: U keeps
// 10 because it starts below 0, while V shrinks to 6.
TEST_F(GSRegisterHandlersTest, Tex0WithFittedSizeFitsTheReachedTexels) {
    struct Case {
        const char* why;
        uint32_t tw, th, wms, wmt, minu, maxu;
        float rect[4];
        bool linear, mipmap;
        uint32_t fittedTw, fittedTh;
    };
    // With linear filtering the reach past 63.75 crosses 64, so the width needs 7 where point
    // sampling stays at 6. In the region clamp case 200 texels need 256, so TW grows from 4 to 8.
    // A TW of 11 comes back as 0.
    const Case cases[] = {
        {"clamp, small texture", 8, 8, 1, 1, 0, 0, {0, 0, 40, 40}, false, false, 8, 8},
        {"clamp, large texture", 10, 10, 1, 1, 0, 0, {0, 0, 40, 40}, false, false, 6, 6},
        {"clamp, linear widens", 10, 10, 1, 1, 0, 0, {0, 0, 63.75f, 63}, true, false, 7, 6},
        {"clamp, point", 10, 10, 1, 1, 0, 0, {0, 0, 63.75f, 63}, false, false, 6, 6},
        {"mipmap keeps TEX0", 10, 10, 1, 1, 0, 0, {0, 0, 40, 40}, false, true, 10, 10},
        {"repeat from below 0", 10, 10, 0, 1, 0, 0, {-1, 0, 40, 40}, false, false, 10, 6},
        {"region clamp grows", 4, 4, 2, 1, 0, 300, {0, 0, 200, 8}, false, false, 8, 4},
        {"width above 10", 11, 4, 1, 1, 0, 0, {0, 0, 4, 4}, false, false, 0, 4},
    };
    GSContextRegisters& c = gs->env.ctx[0];
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        c.TEX0.raw = gs_test::regTex0({.tbp0 = 0x123, .psm = psm::C_32, .tw = k.tw, .th = k.th, .cbp = 0x55});
        c.CLAMP.raw = gs_test::regClamp(k.wms, k.wmt, k.minu, k.maxu, 0, 0);
        const GIFRegTEX0 fitted{c.Tex0WithFittedSize(k.rect, k.linear, k.mipmap)};
        EXPECT_EQ(fitted.tw(), k.fittedTw);
        EXPECT_EQ(fitted.th(), k.fittedTh);
        // TW and TH together fill bits 26-33; everything outside them must equal the original
        // TEX0.
        EXPECT_EQ(fitted.raw & ~(uint64_t{0xFF} << 26), c.TEX0.raw & ~(uint64_t{0xFF} << 26));
    }
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so these values
    // exercise the handling before any such conversion. No result is compared.
    const float wild[4] = {std::numeric_limits<float>::quiet_NaN(), -1e30f, 1e30f, INFINITY};
    c.Tex0WithFittedSize(wild, true, false);  // defined for any input
}

}  // namespace
