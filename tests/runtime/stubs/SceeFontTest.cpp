// The font module on a runtime: its state below gp, font loading with the texture upload, the CLUT ramp, and text
// turned into sprites.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/runtime/stubs/SdkRuntimeSupport.h"

namespace {

using namespace ps2_stubs;

constexpr uint32_t kGp = 0x0018'0000, kRa = 0x0020'0040;
// Font records follow one another every 36 bytes, so font 1 is at kRecords + 36 and font 2 at +
// 72.
constexpr uint32_t kRecords = 0x0017'6148;
constexpr uint32_t kGlyphs = 0x0040'0000, kKerning = 0x0040'4000, kPacket = 0x0050'0000, kText = 0x0051'0000;
constexpr uint32_t kFile = 0x0060'0000;
constexpr int32_t kAdvance = 160;  // 10 pixels

class SceeFont : public SdkRuntimeMachine {
protected:
    // gp has to be set before the init call, which stores the module's state at offsets below it.
    // ra is where generate expects pc to end up.
    SceeFont() {
        ctx.gpr[28].u64[0] = kGp;
        ctx.gpr[31].u64[0] = kRa;
        call(sceeFontInit, {0, 640, 448, 0});
    }

    // Glyph record c of the table at kGlyphs: corners (0, 0)-(8, 16) pixels, texels u0 = c, the given advance.
    void glyph(uint8_t c, int16_t advance = kAdvance) {
        // Thirteen 16-bit fields fill 26 bytes of a 32-byte record. Positions and the advance are
        // in sixteenths of a pixel, so 128 is 8 pixels.
        const int16_t fields[13] = {static_cast<int16_t>(c), 0, 128, 256, 0, 0, 128, 256, 0, 0, 0, 0, advance};
        put(kGlyphs + 32 * c, fields, sizeof fields);
    }
    // Font 0 on the tables at kGlyphs and kKerning.
    void font(bool kerning, int32_t spaceAdvance = 48) {
        // The record starts with the glyph table's address and ends with the space advance and a
        // flag that is 1 when there is no kerning. The table holds 256 records of 32 bytes, and
        // the word right after it, at + 0x2000, points to the kerning table.
        const uint32_t record[9] = {kGlyphs,          0, 0x2000, 2, 7, 6, 12, static_cast<uint32_t>(spaceAdvance),
                                    kerning ? 0u : 1u};
        put(kRecords, record, sizeof record);
        store(kGlyphs + 0x2000, kerning ? kKerning : 0u);
    }
    void kern(uint8_t previous, uint8_t current, int8_t value) {
        // One signed byte per pair, with 224 columns per row and both characters counted from 32.
        // For A then B the offset is 33 * 224 + 34 = 7426.
        rdram[kKerning + (previous - 32) * 224 + (current - 32)] = static_cast<uint8_t>(value);
    }

    // The text address and the generate flag go on the stack and the two scales in f12 and f13. pc
    // starts at an unrelated value, so the check after the call proves the return to ra.
    int32_t generate(const std::string& text, uint32_t alignment = 'L', bool flag = true, uint32_t clipWidth = 100) {
        std::memcpy(rdram + kText, text.c_str(), text.size() + 1);
        setStackWord(0, kText);
        setStackWord(24, flag ? 1 : 0);
        ctx.fpr[12] = 1.0f;
        ctx.fpr[13] = 1.0f;
        ctx.pc = 0x1234;
        const int32_t v0 = call(sceeFontGenerateString, {kPacket, 10, 20, clipWidth, 50, 0x8080'8080, alignment, 0});
        EXPECT_EQ(ctx.pc, kRa);
        return v0;
    }
    // The X field of corner `corner` (0 or 1) of sprite k.
    uint32_t spriteX(uint32_t k, uint32_t corner = 0) const {
        // Sprites begin at quadword 11, after the setup and the sprite tag, and take two quadwords
        // each, one per corner. The position is the upper half of a quadword, with X in its low 16
        // bits.
        return dword(kPacket + 16 * (11 + 2 * k) + 16 * corner + 8) & 0xFFFF;
    }
};

TEST_F(SceeFont, EmptyStringIsTheSetupAndTheClosingScissor) {
    font(false);
    std::memset(rdram + kPacket, 0xEE, 16 * 14);
    // Ten quadwords of setup, the sprite tag and two for the closing scissor make 13. Each visible
    // glyph adds two, which the other tests count as 11 + 2n + 2.
    EXPECT_EQ(generate(""), 13);
    EXPECT_EQ(dword(kPacket), 0x1000'0000'0000'0005u);
    EXPECT_EQ(dword(kPacket + 8), 0xEu);
    EXPECT_EQ(dword(kPacket + 16), 10u | uint64_t{110} << 16 | uint64_t{20} << 32 | uint64_t{70} << 48);  // SCISSOR
    EXPECT_EQ(dword(kPacket + 16 * 5), 0x156u);                                                           // PRIM
    const uint64_t tex0 = dword(kPacket + 16 * 7);
    EXPECT_EQ(tex0 & 0x3FFF, 0x2000u);      // TBP0
    EXPECT_EQ((tex0 >> 20) & 0x3F, 0x14u);  // PSMT4
    EXPECT_EQ(tex0 >> 61, 1u);              // CLD
    EXPECT_EQ(dword(kPacket + 16 * 9), 0x8080'8080u);
    EXPECT_EQ(dword(kPacket + 16 * 10), 0x4400'0000'0000'0000u);  // the sprite tag: no sprites
    EXPECT_EQ(dword(kPacket + 16 * 10 + 8), 0x5353u);
    EXPECT_EQ(dword(kPacket + 16 * 11), 0x1000'0000'0000'8001u);
    // The closing scissor runs from 0 to 639 across and from 0 to 511 down, whatever clip
    // rectangle the text used.
    EXPECT_EQ(dword(kPacket + 16 * 12), 0x01FF'0000'027F'0000u);
    EXPECT_EQ(dword(kPacket + 16 * 12 + 8), 0x40u);
    EXPECT_EQ(dword(kPacket + 16 * 13), 0xEEEE'EEEE'EEEE'EEEEu);

    EXPECT_EQ(generate("", 'L', false), 0);  // no generate flag: nothing
    EXPECT_EQ(call(sceeFontGenerateString, {0}), 0);
}

TEST_F(SceeFont, KerningMovesTheSecondGlyph) {
    glyph('A');
    glyph('B');
    font(true);
    kern('A', 'B', 0);
    EXPECT_EQ(generate("AB"), 11 + 4 + 2);
    const uint32_t plain = spriteX(1);
    // 160 for the start at pixel 10, 160 for the first glyph's advance, and the constant drawing
    // offset 0x6C00, all in sixteenths.
    EXPECT_EQ(plain, 16u * 10 + kAdvance + 0x6C00);
    kern('A', 'B', -2);
    generate("AB");
    // Kerning is in sixteenths too and moves both corners of the second glyph, so its width stays
    // 128, while the first glyph keeps its place.
    EXPECT_EQ(spriteX(1), plain - 2);
    EXPECT_EQ(spriteX(1, 1), plain - 2 + 128);
    EXPECT_EQ(spriteX(0), 16u * 10 + 0x6C00);
}

TEST_F(SceeFont, AlignmentMovesEveryGlyph) {
    glyph('A');
    font(false);
    generate("AAAA", 'L');
    std::vector<uint32_t> left;
    for (uint32_t k = 0; k < 4; ++k) left.push_back(spriteX(k));
    generate("AAAA", 'R');  // 16 x 100 - 640 = 960
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(spriteX(k), left[k] + 960) << k;
    // Centring takes half of the 960 left over. Justifying shares it among the gaps, so glyph k
    // moves by 320 * k and the last one ends at the right edge.
    generate("AAAA", 'C');
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(spriteX(k), left[k] + 480) << k;
    generate("AAAA", 'J');  // 960 over three gaps
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(spriteX(k), left[k] + 320 * k) << k;
}

TEST_F(SceeFont, SpacesAdvanceWithoutASpriteAndHighBytesHaveTheirOwnGlyph) {
    glyph('A');
    // The byte must index the table as 193. Read as a signed character it would be -63 and point
    // before the table.
    glyph(0xC1);
    font(false, 48);
    EXPECT_EQ(generate(" A"), 11 + 2 + 2);
    EXPECT_EQ(spriteX(0), 16u * 10 + 48 + 0x6C00);
    EXPECT_EQ(generate("\xC1"), 15);
    EXPECT_EQ(dword(kPacket + 16 * 11) & 0xFFFF, 0xC1u);  // u0 of glyph record 0xC1
}

TEST_F(SceeFont, TheStringEndsAtTheEndOfItsMemory) {
    glyph('A');
    font(false);
    // The text has no terminator before RDRAM ends. Reading on through the mirror would add these
    // four letters, so exactly two sprites are expected.
    std::memset(rdram, 'A', 4);  // what RDRAM's mirror would continue with
    rdram[0x01FF'FFFE] = 'A';
    rdram[0x01FF'FFFF] = 'A';
    setStackWord(0, 0x01FF'FFFE);
    setStackWord(24, 1);
    ctx.fpr[12] = ctx.fpr[13] = 1.0f;
    EXPECT_EQ(call(sceeFontGenerateString, {kPacket, 0, 0, 100, 50, 0, 'L', 0}), 11 + 4 + 2);
}

TEST_F(SceeFont, InitUploadsTheAlphaRamp) {
    // The answer is the given base plus 4, the next base after the ramp.
    EXPECT_EQ(call(sceeFontInit, {0x3000, 640, 448, 2}), 0x3004);
    EXPECT_EQ(word(kGp - 0x7B64), 0x3000u);
    EXPECT_EQ(word(kGp - 0x7B4C), 0x7F7F'7F7Fu);
    EXPECT_EQ(word(kGp - 0x7B54), 0x3F80'0000u);
    EXPECT_EQ(word(kGp - 0x7C98), 2u);
    const auto packets = gifPackets();
    ASSERT_EQ(packets.size(), 1u);
    // Six quadwords of tags and registers come first (96 bytes), then 16 colours of 4 bytes, which
    // makes 160.
    ASSERT_EQ(packets[0].size(), 160u);
    EXPECT_EQ(load64(packets[0].data() + 16), uint64_t{0x3000} << 32 | uint64_t{1} << 48);
    EXPECT_EQ(load64(packets[0].data() + 48), 0x1'0000'0010u);
    // Entry k has alpha k * 128 / 15, rounded down: k = 3 gives 25.6, stored as 0x19. Entry 0 is
    // clear in every channel, while the others share the grey 0x80.
    const uint8_t alphas[16] = {0,    0x08, 0x11, 0x19, 0x22, 0x2A, 0x33, 0x3B,
                                0x44, 0x4C, 0x55, 0x5D, 0x66, 0x6E, 0x77, 0x80};
    for (uint32_t k = 0; k < 16; ++k) {
        uint32_t entry;
        std::memcpy(&entry, packets[0].data() + 96 + 4 * k, 4);
        EXPECT_EQ(entry, k == 0 ? 0u : 0x0080'8080u | uint32_t{alphas[k]} << 24) << k;
    }
    // Drops the first upload, so that an empty list afterwards speaks for the second call alone.
    forgetMirrored();
    EXPECT_EQ(call(sceeFontInit, {0x4000, 640, 448, 0}), 0x4004);  // beyond GS memory: no upload
    EXPECT_TRUE(gifPackets().empty());
}

TEST_F(SceeFont, LoadFontCopiesTheTablesAndQueuesTheTexture) {
    constexpr uint32_t kTextureBytes = 4096, kTbp = 0x1000;
    // Width, height, a word whose value 12 reappears in the font record, and the texture size. At
    // 4 bits a texel, 128 * 64 / 2 = 4096 bytes.
    const uint32_t header[4] = {128, 64, 12, kTextureBytes};
    put(kFile, header, sizeof header);
    // Fills the rest of the file: the texture, the glyph table with 16 more bytes (0x2010), then
    // the 0xC400 bytes of kerning, which is 224 * 224.
    for (uint32_t i = 0; i < kTextureBytes + 0x2010 + 0xC400; ++i) rdram[kFile + 16 + i] = static_cast<uint8_t>(i * 7);
    // The next texture base moves by one for every 128 bytes: 4096 / 128 = 32 here, and 256 bytes
    // give 2 further down.
    EXPECT_EQ(call(sceeFontLoadFont, {kFile, 1, 40, kTbp}), static_cast<int32_t>(kTbp + 32));

    const uint32_t record = kRecords + 36;
    const uint32_t glyphs = word(record);
    ASSERT_NE(glyphs, 0u);
    EXPECT_EQ(std::memcmp(rdram + glyphs, rdram + kFile + 16 + kTextureBytes, 0x2000), 0);
    const uint32_t kerning = word(glyphs + 0x2000);
    ASSERT_NE(kerning, 0u);
    EXPECT_EQ(std::memcmp(rdram + kerning, rdram + kFile + 16 + kTextureBytes + 0x2010, 0xC400), 0);
    // Words 3 to 5 describe the texture: 128 / 64 = 2 for the buffer width, then 7 and 6 as the
    // powers of two of 128 and 64.
    const uint32_t want[9] = {glyphs, 0, kTbp, 2, 7, 6, 12, 40, 0};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(word(record + 4 * i), want[i]) << i;

    runtime->memory().processDmaQueues();  // the load leaves the draining to whoever comes next
    const auto packets = gifPackets();
    ASSERT_EQ(packets.size(), 1u);
    // 4096 bytes of texels are 256 quadwords, and six more precede them.
    ASSERT_EQ(packets[0].size(), 262u * 16);
    EXPECT_EQ(load64(packets[0].data() + 16),
              0x1401'0000u | uint64_t{kTbp} << 32 | uint64_t{2} << 48 | uint64_t{0x14} << 56);
    EXPECT_EQ(load64(packets[0].data() + 48), 128u | uint64_t{64} << 32);
    EXPECT_EQ(load64(packets[0].data() + 80), 256u | 0x8000u | uint64_t{2} << 58);
    EXPECT_EQ(std::memcmp(packets[0].data() + 96, rdram + kFile + 16, kTextureBytes), 0);

    EXPECT_EQ(call(sceeFontClose, {1}), 0);
    EXPECT_EQ(word(record), 0u);
    const auto& blocks = runtime->guestHeap().blocks();
    // Closing returns the glyph and kerning copies to the heap, while the upload packet's block
    // stays in use. With the record's address cleared, a second close answers -1.
    EXPECT_EQ(std::count_if(blocks.begin(), blocks.end(), [](const GuestHeapBlock& b) { return !b.free; }),
              1);  // the packet
    EXPECT_EQ(call(sceeFontClose, {1}), -1);
    EXPECT_EQ(call(sceeFontClose, {5}), -1);  // never loaded
}

TEST_F(SceeFont, LoadFontLoadsNothingWhenATableLiesPastItsMemory) {
    constexpr uint32_t kTbp = 0x1000;
    // Only 0x100 bytes are left for a kerning table of 0xC400.
    const uint32_t file = 0x0200'0000 - (16 + 256 + 0x2010 + 0x100);  // the kerning table would run past RDRAM
    const uint32_t header[4] = {64, 64, 0, 256};
    put(file, header, sizeof header);
    EXPECT_EQ(call(sceeFontLoadFont, {file, 2, 40, kTbp}), static_cast<int32_t>(kTbp));
    EXPECT_EQ(word(kRecords + 72), 0u);
    // The refusal leaves no glyph copy on the heap, and the answer above is the base unchanged.
    EXPECT_TRUE(runtime->guestHeap().blocks().empty());
    // Without a kerning table the same file fits.
    store(file + 8, uint32_t{1} << 30);
    EXPECT_EQ(call(sceeFontLoadFont, {file, 2, 40, kTbp}), static_cast<int32_t>(kTbp + 2));
    EXPECT_NE(word(kRecords + 72), 0u);
    EXPECT_EQ(word(kRecords + 72 + 32), 1u);
}

TEST_F(SceeFont, CloseFreesOnlyBlocksOfItsOwn) {
    constexpr uint32_t kTbp = 0x1000;
    const uint32_t header[4] = {64, 64, 1u << 30, 0};  // no kerning table, no texture
    put(kFile, header, sizeof header);
    const uint32_t other = runtime->guestMalloc(64, 64);
    // Puts a live block's address where a loaded font keeps its kerning pointer. Close must not
    // take this word from the file for a block it owns.
    store(kFile + 16 + 0x2000, other);  // the file's own word in the kerning slot
    EXPECT_EQ(call(sceeFontLoadFont, {kFile, 3, 40, kTbp}), static_cast<int32_t>(kTbp));
    EXPECT_EQ(call(sceeFontClose, {3}), 0);
    const auto& blocks = runtime->guestHeap().blocks();
    const auto held = std::find_if(blocks.begin(), blocks.end(), [&](const GuestHeapBlock& b) { return !b.free; });
    ASSERT_NE(held, blocks.end());
    EXPECT_EQ(held->address, other);  // only the glyph copy went back
}

TEST_F(SceeFont, PrintfAtFormatsThenGeneratesOnItsOwnFrame) {
    glyph('4');
    glyph('2');
    font(false);
    std::memcpy(rdram + kText, "%d", 3);
    // The value for %d comes from the caller's stack.
    setStackWord(16, 42);
    ctx.pc = 0x1234;
    EXPECT_EQ(call(sceeFontPrintfAt, {kPacket, 10, 20, kText}), 11 + 4 + 2);
    EXPECT_EQ(ctx.pc, kRa);
    EXPECT_EQ(ctx.gpr[29].u32[0], kStack);
    // The formatted text is built in a frame below the caller's stack pointer, which is back at
    // kStack after the call, so the bytes can still be read there.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rdram + kStack - 0x8E0)), "42");
    EXPECT_EQ(dword(kPacket + 16 * 11) & 0xFFFF, '4');
    // The screen size clips: the scissor's right edge is the screen's last column.
    EXPECT_EQ((dword(kPacket + 16) >> 16) & 0xFFFF, 639u);
}

}  // namespace
