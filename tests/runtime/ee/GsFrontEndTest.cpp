// The GS front end's GIF parser and register file, with a recording backend and a recording renderer ring.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/runtime/ee/GsTestSupport.h"

namespace {

using namespace gs_test;

constexpr uint8_t kPrim = 0x00, kRgbaq = 0x01, kTex0_1 = 0x06, kTex2_2 = 0x17, kFogcol = 0x3D, kFrame2 = 0x4D;
constexpr uint8_t kZbuf1 = 0x4E, kPrmodecont = 0x1A, kPrmode = 0x1B, kTexclut = 0x1C;
constexpr uint8_t kBitbltbuf = 0x50, kTrxpos = 0x51, kTrxreg = 0x52, kTrxdir = 0x53;

// Sets just red and Q and leaves the other channels at 0. Tests use red to tell which write landed
// last.
uint64_t rgbaq(uint8_t r, float q) {
    return r | floatBits(q) << 32;
}

// The size plays two roles. Parsing rounds down to whole quadwords, so the 100-byte buffer still
// applies its five writes, but a buffer that is not a multiple of 16 bytes is not mirrored to the
// ring.
TEST(GsParser, OnlyWholeQuadwordsAreParsedAndOnlyWholeBuffersMirrored) {
    FrontEndFixture f;
    f.ring.open = true;
    Packet p = adPacket({{kRgbaq, rgbaq(0x11, 2.0f)},
                         {kFogcol, 0x332211},
                         {kFrame2, uint64_t{0xFF} << 32 | 5},
                         {kZbuf1, 7},
                         {kTexclut, 3}});
    // One tag and five writes, 16 bytes each.
    ASSERT_EQ(p.size(), 96u);
    Packet ragged = p;
    ragged.bytes(4, 0xFF);
    f.send(ragged);
    EXPECT_TRUE(f.ring.posts.empty());
    EXPECT_EQ(f.regs().r, 0x11);
    EXPECT_EQ(f.regs().fogcol.fcb, 0x33);
    EXPECT_EQ(f.regs().contexts[1].fbp, 5u);
    EXPECT_EQ(f.regs().contexts[1].fbmsk, 0xFFu);
    EXPECT_EQ(f.regs().texclut.cbw, 3);

    f.send(p);
    // The ragged send posted nothing, so this single post is the whole packet.
    ASSERT_EQ(f.ring.posts.size(), 1u);
    EXPECT_EQ(f.ring.posts[0].path, 3);
    EXPECT_EQ(f.ring.posts[0].bytes, p.vector());
}

// A tag with NLOOP 0 still has side effects but owns no data, whatever its format. If the parser
// skipped or decoded a quadword for it, the FOGCOL tag behind it would be lost.
TEST(GsParser, AnEmptyTagSetsQAndThePreWrittenPrimThenTheNextQuadwordIsATag) {
    for (uint32_t flg : {0u, 1u, 2u}) {
        SCOPED_TRACE(flg);
        FrontEndFixture f;
        f.send(adPacket({{kRgbaq, rgbaq(0x40, 2.0f)}}));
        ASSERT_EQ(f.regs().q, 2.0f);
        Packet p;
        // 0x13 is type 3 with the texture bit (bit 4) set.
        p.tag(gifTag(0, flg, 1, true, 0x13), 0x1);  // PRE: a textured triangle
        p.tag(gifTag(1, 0, 1), 0xE).ad(kFogcol, 0x7F);
        f.send(p);
        EXPECT_EQ(f.regs().q, 1.0f);
        // Had the next tag been taken as data for the RGBAQ descriptor, red would no longer be
        // 0x40.
        EXPECT_EQ(f.regs().r, 0x40);
        EXPECT_EQ(f.regs().drawPrim.type, 3);
        EXPECT_EQ(f.regs().drawPrim.tme, 1);
        EXPECT_EQ(f.regs().fogcol.fcr, 0x7F);
        // An empty IMAGE tag still makes one WriteTransfer call.
        EXPECT_EQ(f.log.count("WriteTransfer"), flg == 2 ? 1u : 0u);
    }
}

// The tag promises three writes but the buffer ends after two and a half. NLOOP must not carry the
// parser past the end, and the half quadword must not be applied.
TEST(GsParser, APackedTagRunningPastTheEndAppliesItsWholeQuadwordsAndStops) {
    FrontEndFixture f;
    Packet p;
    p.tag(gifTag(3, 0, 1), 0xE).ad(kRgbaq, rgbaq(0x21, 1.0f)).ad(kFogcol, 0x44);
    p.word(uint64_t{kFrame2} << 56);  // half of the third quadword
    f.send(p);
    EXPECT_EQ(f.regs().r, 0x21);
    EXPECT_EQ(f.regs().fogcol.fcr, 0x44);
    EXPECT_EQ(f.regs().contexts[1].fbp, 0u);
}

// REGLIST data comes in 8-byte words, two to a quadword. Three words take 24 bytes, so the next
// tag begins 32 bytes on, and the fourth word has to be skipped without being written.
TEST(GsParser, ReglistDataIsPaddedToWholeQuadwords) {
    struct Case {
        const char* why;
        uint32_t nloop;
        uint64_t descriptors;
        uint32_t nreg;
    };
    const Case cases[] = {{"three loops of one register", 3, regs({kRgbaq}), 1},
                          {"one loop of three registers", 1, regs({kRgbaq, kRgbaq, kRgbaq}), 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        FrontEndFixture f;
        Packet p;
        p.tag(gifTag(c.nloop, 1, c.nreg), c.descriptors);
        // The padding is all ones, so applying it would leave red at 0xFF and not 3.
        p.word(rgbaq(1, 1.0f)).word(rgbaq(2, 1.0f)).word(rgbaq(3, 1.0f)).word(~uint64_t{0});  // padding
        p.tag(gifTag(1, 0, 1), 0xE).ad(kFogcol, 0x55);
        ASSERT_EQ(p.size(), 16u + 32u + 32u);
        f.send(p);
        EXPECT_EQ(f.regs().r, 3);
        EXPECT_EQ(f.regs().fogcol.fcr, 0x55);
    }
}

// A Q of zero or NaN cannot be divided by, so it is replaced on both routes, A+D and PACKED ST.
// Negative zero counts as zero.
TEST(GsParser, QOfZeroOrNotANumberIsStoredAsOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (float q : {0.0f, -0.0f, nan}) {
        SCOPED_TRACE(q);
        FrontEndFixture f;
        f.send(adPacket({{kRgbaq, rgbaq(0, q)}}));
        EXPECT_EQ(f.regs().q, 1.0f);
        // ST through PACKED carries Q in bits 64-95; the tag's own Q = 1.0 is overwritten first with 3.0.
        Packet p;
        p.tag(gifTag(2, 0, 1), regs({0x2}));
        // The low word holds S in its lower half and T in its upper half, which is why s is
        // 0x5555'6666.
        p.qword(0x1111'2222, floatBits(3.0f)).qword(0x3333'4444'5555'6666, floatBits(q));
        f.send(p);
        EXPECT_EQ(f.regs().q, 1.0f);
        EXPECT_EQ(f.regs().s, 0x5555'6666u);
        EXPECT_EQ(f.regs().t, 0x3333'4444u);
    }
    FrontEndFixture f;
    // Other values pass unchanged, including negative ones.
    f.send(adPacket({{kRgbaq, rgbaq(0, -2.5f)}}));
    EXPECT_EQ(f.regs().q, -2.5f);
}

// While PRMODECONT is 0, the drawing attributes come from PRMODE and just the type comes from
// PRIM. PRIM is still stored whole, so switching back restores its attributes without a new PRIM
// write.
TEST(GsParser, PrimUnderPrmodeTakesOnlyTheTypeUntilPrmodecontSwitchesBack) {
    FrontEndFixture f;
    // 0x7FE is type 6 with every attribute bit from 3 to 10 set, so any attribute leaking out of
    // PRIM would show.
    f.send(adPacket({{kPrmodecont, 0}, {kPrmode, 0x008}, {kPrim, 0x7FE}}));  // PRMODE: IIP only
    // r refers to the live register state, so the checks after the second packet see its effect.
    const GsRegisterState& r = f.regs();
    EXPECT_EQ(r.drawPrim.type, 6);
    EXPECT_EQ(r.drawPrim.iip, 1);
    EXPECT_EQ(r.drawPrim.tme, 0);
    EXPECT_EQ(r.drawPrim.fix, 0);
    // prim keeps what was written, while drawPrim is what drawing uses.
    EXPECT_EQ(r.prim.fix, 1);
    f.send(adPacket({{kPrmodecont, 1}}));
    EXPECT_EQ(r.drawPrim.type, 6);
    EXPECT_EQ(r.drawPrim.iip, 1);
    EXPECT_EQ(r.drawPrim.tme, 1);
    EXPECT_EQ(r.drawPrim.abe, 1);
    EXPECT_EQ(r.drawPrim.ctxt, 1);
    EXPECT_EQ(r.drawPrim.fix, 1);
}

TEST(GsParser, RegisterFieldsAreDecodedIntoTheirContext) {
    FrontEndFixture f;
    // Almost every field gets its own value, so a wrong shift or width shows up in a neighbour. TH
    // starts at bit 30 and crosses into the upper 32 bits.
    const uint64_t tex0 = 0x1234 | uint64_t{5} << 14 | uint64_t{0x13} << 20 | uint64_t{12} << 26 | uint64_t{3} << 30 |
                          uint64_t{1} << 34 | uint64_t{2} << 35 | uint64_t{0x2ABC} << 37 | uint64_t{0xA} << 51 |
                          uint64_t{1} << 55 | uint64_t{0x1F} << 56 | uint64_t{4} << 61;
    f.send(adPacket({{kZbuf1, uint64_t{1} << 32 | uint64_t{2} << 24 | 0x1FF}, {kTex0_1, tex0}, {kTex2_2, tex0}}));
    const GSContext& c1 = f.regs().contexts[0];
    // The register holds 4 bits of the format, here 2, and the decoder adds 0x30.
    EXPECT_EQ(c1.zpsm, 0x32);
    EXPECT_EQ(c1.zbp, 0x1FFu);
    EXPECT_EQ(c1.zmsk, 1);
    EXPECT_EQ(c1.tex0.tbp0, 0x1234u);
    EXPECT_EQ(c1.tex0.tbw, 5);
    EXPECT_EQ(c1.tex0.psm, 0x13);
    EXPECT_EQ(c1.tex0.tw, 12);
    EXPECT_EQ(c1.tex0.th, 3);
    EXPECT_EQ(c1.tex0.tcc, 1);
    EXPECT_EQ(c1.tex0.tfx, 2);
    EXPECT_EQ(c1.tex0.cbp, 0x2ABCu);
    EXPECT_EQ(c1.tex0.cpsm, 0xA);
    EXPECT_EQ(c1.tex0.csm, 1);
    EXPECT_EQ(c1.tex0.csa, 0x1F);
    EXPECT_EQ(c1.tex0.cld, 4);
    // TEX2 writes only the format and the CLUT fields.
    const GsTex0& t2 = f.regs().contexts[1].tex0;
    EXPECT_EQ(t2.tbp0, 0u);
    EXPECT_EQ(t2.tw, 0);
    EXPECT_EQ(t2.psm, 0x13);
    EXPECT_EQ(t2.cbp, 0x2ABCu);
    EXPECT_EQ(t2.cld, 4);
    // Both TEX0 and TEX2 ask for a CLUT load, each with its own context's texture state, so the
    // second has a base of 0.
    ASSERT_EQ(f.log.cluts.size(), 2u);
    EXPECT_EQ(f.log.cluts[0].tbp0, 0x1234u);
    EXPECT_EQ(f.log.cluts[1].tbp0, 0u);
}

// With the ring open, PACKED and REGLIST register data is stepped over but not decoded. A+D writes
// still are, as the backend needs the CLUT, transfer and texture flush calls they cause.
TEST(GsParser, WithTheRingOpenOnlyAdWritesAreDecodedAndTheBackendStillGetsItsRegisters) {
    FrontEndFixture f;
    f.ring.open = true;
    Packet p;
    p.tag(gifTag(1, 0, 1, false, 0, false), regs({kRgbaq})).qword(0x77);            // PACKED RGBAQ: skipped
    p.tag(gifTag(2, 1, 1, false, 0, false), regs({kRgbaq})).word(0x66).word(0x66);  // REGLIST: skipped
    p.tag(gifTag(3, 0, 1), 0xE).ad(kTex0_1, 0x99).ad(kTrxdir, 2).ad(0x3F, 0);       // A+D: applied
    f.send(p);
    // 0x80 is red's value after reset, so neither 0x77 nor 0x66 got in.
    EXPECT_EQ(f.regs().r, 0x80);
    EXPECT_EQ(f.regs().contexts[0].tex0.tbp0, 0x99u);
    EXPECT_EQ((std::vector<std::string>{"LoadClut", "BeginTransfer", "TextureFlush"}), f.log.calls);
    // The buffer is mirrored once as a whole, not tag by tag.
    ASSERT_EQ(f.ring.posts.size(), 1u);
    EXPECT_EQ(f.ring.posts[0].bytes, p.vector());
}

// Builds an upload of six header quadwords (a tag, four writes and the IMAGE tag), followed by the
// image data.
Packet uploadPacket(uint32_t imageQwords) {
    Packet p;
    p.tag(gifTag(4, 0, 1, false, 0, false), 0xE);
    p.ad(kBitbltbuf, uint64_t{0x1A2B} << 32 | uint64_t{10} << 48 | uint64_t{0x13} << 56);
    p.ad(kTrxpos, uint64_t{5} << 32 | uint64_t{6} << 48);
    // The width is in the low half and the height in the high half: 8 wide and 16 high.
    p.ad(kTrxreg, uint64_t{16} << 32 | 8);
    p.ad(kTrxdir, 0);
    p.tag(gifTag(imageQwords, 2, 0), 0);
    // Each quadword's low word repeats its number from 1, so lost or reordered data is visible.
    for (uint32_t i = 0; i < imageQwords; ++i) p.qword(0x0101'0101'0101'0101 * (i + 1), 0);
    return p;
}

// A buffer of exactly this shape is handled as one unit and does not touch Q. Walking the same
// tags one by one would set Q to 1.0, so Q tells which route was taken.
TEST(GsParser, AWholeUploadIsOneTransferAndLeavesQAlone) {
    FrontEndFixture f;
    f.send(adPacket({{kRgbaq, rgbaq(0, 3.0f)}}));
    f.log.calls.clear();
    const Packet p = uploadPacket(4);
    f.send(p);
    EXPECT_EQ((std::vector<std::string>{"BeginTransfer", "WriteTransfer"}), f.log.calls);
    EXPECT_EQ(f.regs().q, 3.0f);
    ASSERT_EQ(f.log.transfers.size(), 1u);
    const GsTransferRegisters& t = f.log.transfers[0];
    EXPECT_EQ(t.dbp, 0x1A2Bu);
    EXPECT_EQ(t.dbw, 10);
    EXPECT_EQ(t.dpsm, 0x13);
    EXPECT_EQ(t.dsax, 5);
    EXPECT_EQ(t.dsay, 6);
    EXPECT_EQ(t.rrw, 8);
    EXPECT_EQ(t.rrh, 16);
    EXPECT_EQ(t.xdir, 0u);
    ASSERT_EQ(f.log.writes.size(), 1u);
    // Image data starts after the six header quadwords, at 6 * 16 = 96.
    EXPECT_EQ(f.log.writes[0], std::vector<uint8_t>(p.vector().begin() + 96, p.vector().end()));

    // One quadword more and the buffer is walked tag by tag: the same two calls, and each tag sets Q.
    FrontEndFixture g;
    g.send(adPacket({{kRgbaq, rgbaq(0, 3.0f)}}));
    g.log.calls.clear();
    Packet longer = uploadPacket(4);
    // The extra quadword reads as an empty PACKED tag, so it changes the buffer's shape without
    // adding a backend call.
    longer.qword(0, 0);
    g.send(longer);
    EXPECT_EQ((std::vector<std::string>{"BeginTransfer", "WriteTransfer"}), g.log.calls);
    EXPECT_EQ(g.log.writes.at(0), f.log.writes[0]);
    EXPECT_EQ(g.regs().q, 1.0f);
}

// SIGNAL and LABEL carry a value in the low 32 bits and a mask in the high 32. SIGNAL updates the
// low half of SIGLBLID and LABEL the high half, and bits outside the mask keep their old value.
TEST(GsRegisters, SignalAndLabelSetTheirMaskedBitsAndFinishSyncsTheBackend) {
    FrontEndFixture f;
    f.slots[PS2Memory::kGsSiglblid] = 0xAAAA'BBBB'CCCC'DDDD;
    f.gs.writeRegister(GsFrontEnd::kSignal, uint64_t{0x0000'FFFF} << 32 | 0x1234);
    EXPECT_EQ(f.slots[PS2Memory::kGsSiglblid].load(), 0xAAAA'BBBB'CCCC'1234u);
    EXPECT_EQ(f.slots[PS2Memory::kGsCsr].load(), 1u);
    // The mask covers one byte, so 0xAAAA'BBBB becomes 0x56AA'BBBB.
    f.gs.writeRegister(GsFrontEnd::kLabel, uint64_t{0xFF00'0000} << 32 | 0x5600'0000);
    EXPECT_EQ(f.slots[PS2Memory::kGsSiglblid].load(), 0x56AA'BBBB'CCCC'1234u);
    EXPECT_TRUE(f.log.calls.empty());
    f.gs.writeRegister(GsFrontEnd::kFinish, 0);
    EXPECT_EQ((std::vector<std::string>{"Flush", "Sync"}), f.log.calls);
    EXPECT_EQ(f.log.syncs.back(), 0);
    // FINISH adds bit 1 to the bit 0 that SIGNAL set earlier, giving 3.
    EXPECT_EQ(f.slots[PS2Memory::kGsCsr].load(), 3u);
    f.gs.writeRegister(GsFrontEnd::kDisplay2, 0x1234'5678'9ABC);
    EXPECT_EQ(f.slots[PS2Memory::kGsDisplay2].load(), 0x1234'5678'9ABCu);

    // Unbound, FINISH still reaches the backend and nothing else happens.
    FrontEndFixture unbound(false);
    unbound.gs.writeRegister(GsFrontEnd::kSignal, ~uint64_t{0});
    unbound.gs.writeRegister(GsFrontEnd::kFinish, 0);
    EXPECT_EQ((std::vector<std::string>{"Flush", "Sync"}), unbound.log.calls);
}

// A direct register write has no GIF bytes of its own, so one is wrapped as a tag and a data
// quadword for the ring. It is applied locally as well.
TEST(GsRegisters, AWriteWithTheRingOpenIsMirroredAsOneAdPacketFirst) {
    FrontEndFixture f;
    f.gs.writeRegister(kFogcol, 0x10);
    EXPECT_TRUE(f.ring.posts.empty());
    f.ring.open = true;
    f.gs.writeRegister(kFogcol, 0x0012'3456);
    ASSERT_EQ(f.ring.posts.size(), 1u);
    EXPECT_EQ(f.ring.posts[0].path, 3);
    Packet expected;
    // The tag means NLOOP 1, EOP, PACKED and one register, with descriptor 0xE for A+D.
    expected.qword(0x1000'0000'0000'8001, 0xE).qword(0x0012'3456, kFogcol);
    EXPECT_EQ(f.ring.posts[0].bytes, expected.vector());
    EXPECT_EQ(f.regs().fogcol.fcr, 0x56);
}

// Each value is first moved away from its default, so a reset that skipped a field would show.
TEST(GsRegisters, ResetRestoresThePowerOnState) {
    FrontEndFixture f;
    f.send(adPacket({{kRgbaq, rgbaq(1, 4.0f)}, {kPrmodecont, 0}, {kFrame2, 3}, {kTrxdir, 1}}));
    f.log.calls.clear();
    f.gs.reset();
    const GsRegisterState& r = f.regs();
    EXPECT_EQ(r.r, 0x80);
    EXPECT_EQ(r.q, 1.0f);
    EXPECT_EQ(r.ac, 1);
    // The packet set the direction to 1. 3 means that no transfer is active.
    EXPECT_EQ(r.transfer.xdir, 3u);
    EXPECT_EQ(r.contexts[1].fbp, 0u);
    EXPECT_EQ(r.contexts[1].fbw, 10u);
    EXPECT_EQ(r.contexts[1].scax1, 639);
    EXPECT_EQ(r.contexts[1].scay1, 447);
    // Pending work is finished before the backend is reset.
    EXPECT_EQ((std::vector<std::string>{"Flush", "Sync", "Reset"}), f.log.calls);
    EXPECT_EQ(f.log.syncs.back(), 4);
}

}  // namespace
