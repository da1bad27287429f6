// libpkt on guest memory: the packets the builders write and the counts they keep current.

#include <gtest/gtest.h>

#include <cstring>

#include "tests/runtime/stubs/StubTestSupport.h"

namespace {

using namespace ps2_stubs;

// Builds DMA packets in guest memory and compares the words that come out with tags computed by
// hand. A small state record drives the work: its first word is the write position, and the words
// at 8 and 12 tell whether a DMA tag and a GIF tag are open. Tags are written first with counts
// that are not final, and a later close, terminate or next tag fills in the count from how far the
// position has moved. Builders must therefore be called in packet order, beginning with an init.
constexpr uint32_t kState = 0x1000, kBase = 0x2'0000, kImage = 0x30'0000;
constexpr uint64_t kAd = 0xE;

// Places the loop count at bit 0, the format at bit 58 and the register count at bit 60. The end
// bit 0x8000 is left out, and tests add it where they want it. gifTag(3, 0, 1) is
// 0x1000'0000'0000'0003.
constexpr uint64_t gifTag(uint32_t nloop, uint32_t flg, uint32_t nreg) {
    return uint64_t{nloop} | uint64_t{flg} << 58 | uint64_t{nreg} << 60;
}

// Calls the builders on guest memory with no runtime. Values wider than 32 bits do not fit the
// argument list of call(), so two helpers load the registers themselves.
class Libpkt : public GuestMachine {
protected:
    Libpkt() { std::memset(at(kBase), 0xEE, 0x1000); }  // so that padding shows

    void init(RecompiledFunction fn = sceGifPkInit) { call(fn, {kState, kBase}); }
    uint64_t dword(uint32_t address) {
        uint64_t value;
        std::memcpy(&value, at(address), 8);
        return value;
    }
    uint32_t current() { return word(kState); }
    // The tag is one 128-bit argument in a single register, low half first, which is why both
    // halves of register 5 are set.
    void openGifTag(RecompiledFunction fn, uint64_t low, uint64_t high) {
        ctx.gpr[4].u64[0] = kState;
        ctx.gpr[5].u64[0] = low;
        ctx.gpr[5].u64[1] = high;
        fn(rdram, &ctx, nullptr);
    }
    void addGsAd(RecompiledFunction fn, uint32_t address, uint64_t data) {
        ctx.gpr[4].u64[0] = kState;
        ctx.gpr[5].u64[0] = address;
        ctx.gpr[6].u64[0] = data;
        fn(rdram, &ctx, nullptr);
    }
};

// After the DMA tag and the GIF tag, 16 bytes each, come three pairs of 16 bytes, so the packet
// ends at 80. The DMA count leaves out its own tag and is 4, and the loop count, opened as 0, is
// 3.
TEST_F(Libpkt, GifPacketKeepsItsCounts) {
    init();
    call(sceGifPkCnt, {kState, 0, 0, 0});
    openGifTag(sceGifPkOpenGifTag, gifTag(0, 0, 1), kAd);
    for (uint32_t i = 0; i < 3; ++i) addGsAd(sceGifPkAddGsAD, 0x40 + i, 0x1111'0000'0000'0000u + i);
    call(sceGifPkCloseGifTag, {kState});
    call(sceGifPkTerminate, {kState});

    EXPECT_EQ(v0(), kBase + 80);
    EXPECT_EQ(word(kBase), 0x1000'0000u | 4);  // cnt, QWC: the GIF tag and three pairs
    EXPECT_EQ(dword(kBase + 16), gifTag(3, 0, 1));
    EXPECT_EQ(dword(kBase + 16 + 8), kAd);
    // A pair is stored with the data first and the register address in the upper 8 bytes.
    EXPECT_EQ(dword(kBase + 32), 0x1111'0000'0000'0000u);
    EXPECT_EQ(dword(kBase + 40), 0x40u);
    EXPECT_EQ(word(kState + 8), 0u);  // no DMA tag open any more
    EXPECT_EQ(word(kState + 12), 0u);
}

TEST_F(Libpkt, CloseGifTagAddsTheLoopsWritten) {
    struct Row {
        const char* why;
        uint64_t tag;
        uint32_t words;  // 64-bit words written after the tag
        uint64_t closed;
    };
    const Row rows[] = {
        {"PACKED, two registers, five quadwords", gifTag(0, 0, 2), 10, gifTag(3, 0, 2)},
        {"REGLIST, two registers, six words", gifTag(0, 1, 2), 6, gifTag(3, 1, 2)},
        {"IMAGE, ten quadwords", gifTag(0, 2, 5), 20, gifTag(10, 2, 5)},
        {"added to the NLOOP and EOP given", gifTag(1, 0, 1) | 0x8000, 4, gifTag(3, 0, 1) | 0x8000},
        {"NREG 0 counts 16", gifTag(0, 0, 0), 34, gifTag(2, 0, 0)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // Each row starts again at kBase, so its tag is always the first thing in the packet.
        init();
        openGifTag(sceGifPkOpenGifTag, r.tag, 0);
        for (uint32_t i = 0; i < r.words; ++i) {
            ctx.gpr[4].u64[0] = kState;
            ctx.gpr[5].u64[0] = i;
            sceGifPkAddGsData(rdram, &ctx, nullptr);
        }
        call(sceGifPkCloseGifTag, {kState});
        EXPECT_EQ(dword(kBase), r.closed);
        EXPECT_EQ(current() % 16, 0u);
        EXPECT_EQ(word(kState + 12), 0u);
    }
    // Closing what is not open changes nothing.
    const uint32_t before = current();
    call(sceGifPkCloseGifTag, {kState});
    EXPECT_EQ(current(), before);
}

// The GS data behind a DIRECT code must begin on a quadword, so the code itself has to be the last
// word of one. After the 8-byte DMA tag a single zero word is enough.
TEST_F(Libpkt, Vif1DirectCodeSitsInTheLastWordOfAQuadword) {
    init(sceVif1PkInit);
    call(sceVif1PkCnt, {kState, 0});
    EXPECT_EQ(dword(kBase), 0x1000'0000u);  // an 8-byte DMA tag
    call(sceVif1PkOpenDirectCode, {kState, 0});
    EXPECT_EQ(word(kBase + 8), 0u);  // one zero word: the code lands in the last word
    EXPECT_EQ(word(kBase + 12), 0x5000'0000u);
    EXPECT_EQ(current(), kBase + 16);
    addGsAd(sceVif1PkAddGsAD, 0x4C, 0x0123'4567'89AB'CDEFu);
    addGsAd(sceVif1PkAddGsAD, 0x4E, 1);
    EXPECT_EQ(dword(kBase + 16), 0x0123'4567'89AB'CDEFu);
    EXPECT_EQ(dword(kBase + 24), 0x4Cu);
    call(sceVif1PkCloseDirectCode, {kState});
    // Closing puts the size of the data, two pairs or 2 quadwords, in the low bits of the code.
    EXPECT_EQ(word(kBase + 12), 0x5000'0002u);
    call(sceGifPkTerminate, {kState});  // also sceVif1PkTerminate
    // The position ends at 48. The DMA count is 2 and not 3, because the tag, the zero word and
    // the code share the first quadword, which is not counted.
    EXPECT_EQ(v0(), kBase + 48);
    EXPECT_EQ(word(kBase), 0x1000'0002u);

    // On an aligned position three zero words come first; a1 asks for the interrupt bit.
    init(sceVif1PkInit);
    call(sceVif1PkOpenDirectCode, {kState, 1});
    EXPECT_EQ(dword(kBase), 0u);
    EXPECT_EQ(word(kBase + 8), 0u);
    EXPECT_EQ(word(kBase + 12), 0xD000'0000u);
    EXPECT_EQ(current(), kBase + 16);
}

// A block has 2 to the power of bit words, and the position moves forward to word pos of a block.
// In the last row the blocks have 16 words and the start is word 5, already past word 1, so it
// goes on to word 17, which is byte 68.
TEST_F(Libpkt, AlignPadsToThePositionInTheBlock) {
    struct Row {
        const char* why;
        uint32_t start, bit, pos, reached;
    };
    const Row rows[] = {{"aligned, position 0", kBase, 2, 0, kBase},
                        {"one word past", kBase + 4, 2, 0, kBase + 16},
                        {"to word 3", kBase + 4, 2, 3, kBase + 12},
                        {"64-byte blocks", kBase + 20, 4, 1, kBase + 68}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.why);
        // Restores the pattern that earlier rows overwrote with zeros, so that the padding of this
        // row can be seen.
        std::memset(at(kBase), 0xEE, 0x100);
        init(sceVif1PkInit);
        putWord(kState, r.start);
        call(sceVif1PkAlign, {kState, r.bit, r.pos});
        EXPECT_EQ(current(), r.reached);
        for (uint32_t a = r.start; a < r.reached; a += 4) EXPECT_EQ(word(a), 0u) << a;
        // The word at the position reached keeps its fill: padding stops right before it.
        EXPECT_EQ(word(r.reached), 0xEEEE'EEEEu);
    }
}

// A loop count has 15 bits, so one IMAGE tag covers at most 0x7FFF quadwords. The 0x8000 quadwords
// here need a second chunk with a single one. Each chunk takes 48 bytes of the packet: a cnt tag,
// the IMAGE tag and a ref tag that points to the pixels.
TEST_F(Libpkt, RefLoadImageSplitsAtTheLargestImageTag) {
    init();
    // Eight arguments go in registers, and the last two, width and height, are read from the guest
    // stack, 8 bytes apart.
    ctx.gpr[29].u64[0] = 0x1F0'0000;
    putWord(0x1F0'0000, 64);      // w
    putWord(0x1F0'0000 + 8, 32);  // h
    call(sceGifPkRefLoadImage, {kState, 0x1234, 0x14, 2, kImage, 0x8000, 5, 6});

    // The cnt tag with its A+D tag and the four transfer registers.
    EXPECT_EQ(word(kBase), 0x1000'0000u | 5);
    EXPECT_EQ(dword(kBase + 16), gifTag(4, 0, 1));
    // The destination base goes to bit 32, the fourth argument to bit 48 and the third to bit 56,
    // so the last two change places against the argument order.
    EXPECT_EQ(dword(kBase + 32), uint64_t{0x1234} << 32 | uint64_t{2} << 48 | uint64_t{0x14} << 56);
    EXPECT_EQ(dword(kBase + 40), 0x50u);
    EXPECT_EQ(dword(kBase + 48), uint64_t{5} << 32 | uint64_t{6} << 48);
    EXPECT_EQ(dword(kBase + 64), 64u | uint64_t{32} << 32);
    EXPECT_EQ(dword(kBase + 88), 0x53u);
    // Chunk 1: cnt(1) with IMAGE 0x7FFF and no EOP, ref to the image.
    EXPECT_EQ(word(kBase + 96), 0x1000'0000u | 1);
    EXPECT_EQ(dword(kBase + 112), 0x0800'0000'0000'0000u | 0x7FFF);
    EXPECT_EQ(word(kBase + 128), 0x3000'0000u | 0x7FFF);
    EXPECT_EQ(word(kBase + 132), kImage);
    // Chunk 2: the last quadword, with EOP.
    EXPECT_EQ(word(kBase + 144), 0x1000'0000u | 1);
    EXPECT_EQ(dword(kBase + 160), 0x0800'0000'0000'8001u);
    EXPECT_EQ(word(kBase + 176), 0x3000'0000u | 1);
    // The second ref starts where the first one stopped: 0x7FFF quadwords of 16 bytes are 0x7FFF0
    // bytes.
    EXPECT_EQ(word(kBase + 180), kImage + 0x7FFF0);
    EXPECT_EQ(current(), kBase + 192);
    EXPECT_EQ(word(kState + 8), 0u);  // the ref tags are not left open
}

// Reserving counts in 32-bit words: 10 words move the position by 40 bytes, and the answer is the
// address where they start. Only the VIF1 version also brings the open DMA tag's count up to date.
TEST_F(Libpkt, ReserveRefreshesOnlyInVif1Packets) {
    struct Row {
        RecompiledFunction init, cnt, reserve;
        uint32_t tagBytes;
    };
    const Row rows[] = {{sceGifPkInit, sceGifPkCnt, sceGifPkReserve, 16},
                        {sceVif1PkInit, sceVif1PkCnt, sceVif1PkReserve, 8}};
    for (const Row& r : rows) {
        init(r.init);
        call(r.cnt, {kState, 0, 0, 0});
        call(r.reserve, {kState, 10});
        EXPECT_EQ(v0(), kBase + r.tagBytes);
        EXPECT_EQ(current(), kBase + r.tagBytes + 40);
    }
    // Looks at the packet left by the last row, so it must come before the next init. The tag's 8
    // bytes and the 40 reserved make 48, and without the tag's own quadword 32 are left, a count
    // of 2.
    EXPECT_EQ(word(kBase) & 0xFFFF, 2u);  // the VIF1 one: 48 bytes after its tag
    init();
    call(sceGifPkCnt, {kState, 0, 0, 0});
    call(sceGifPkReserve, {kState, 10});
    EXPECT_EQ(word(kBase) & 0xFFFF, 0u);
}

TEST_F(Libpkt, DmaTagsOfGifPackets) {
    init();
    // The flag is merged into the first word: the end tag's 0x7000'0000 and the given 0x8000'0000
    // make 0xF000'0000.
    call(sceGifPkEnd, {kState, 0xA, 0xB, 0x8000'0000});
    EXPECT_EQ(word(kBase), 0xF000'0000u);
    EXPECT_EQ(word(kBase + 4), 0xAu);  // opt1 in the ADDR word
    EXPECT_EQ(word(kBase + 8), 0xBu);
    init();
    // The fifth and sixth arguments travel in registers 8 and 9 and are set before the call, which
    // passes the first four.
    ctx.gpr[8].u64[0] = 0x22;  // opt2
    ctx.gpr[9].u64[0] = 0;     // flag
    // Clearing bits 29 and 30 turns 0xE012'3450 into 0x8012'3450, and bit 31 stays as given. A ref
    // tag carries its count from the start, so it is not left open for a later one.
    call(sceGifPkRef, {kState, 0xE012'3450, 7, 0x11});
    EXPECT_EQ(word(kBase), 0x3000'0007u);
    EXPECT_EQ(word(kBase + 4), 0x8012'3450u);  // bits 29 and 30 cleared
    EXPECT_EQ(word(kBase + 8), 0x11u);
    EXPECT_EQ(word(kState + 8), 0u);
    call(sceGifPkReset, {kState});
    EXPECT_EQ(v0(), kBase);
    EXPECT_EQ(current(), kBase);
}

// With the scratchpad unpublished there is no memory behind the state address. Each function must
// notice this and answer 0, and the 7 planted before the call shows that the 0 really came from
// it.
TEST_F(Libpkt, UnreadableRecordWritesNothing) {
    constexpr uint32_t kScratchState = 0x7000'0000;
    unpublishScratchpad();
    for (RecompiledFunction fn :
         {sceGifPkReset, sceGifPkReserve, sceGifPkTerminate, sceVif1PkReset, sceVif1PkReserve}) {
        setV0(7);
        call(fn, {kScratchState, 1});
        EXPECT_EQ(v0(), 0u);
    }
}

}  // namespace
