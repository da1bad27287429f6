// The game's font module: 4-bit font textures in GS local memory with a 16-entry alpha ramp as their CLUT, and
// text turned into one textured sprite per glyph in a GIF packet the game sends itself.
//
// The module's state lives in the game's small-data area at fixed offsets below gp, its font records in a fixed
// table in the game's data segment; both belong to the game build this host serves.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/abi/GuestArgs.h"
#include "runtime/ee/GuestMemory.h"
#include "runtime/ee/PS2Memory.h"
#include "runtime/stubs/GifPackets.h"
#include "runtime/stubs/RuntimeAccess.h"
#include "runtime/stubs/SdkServices.h"

namespace ps2_stubs {
namespace {

using namespace gif;

// GuestFontState: words below gp.
constexpr uint32_t kVerticalShift = 0x7C98, kClutAddress = 0x7B64, kScreenWidth = 0x7B60, kScreenHeight = 0x7B5C;
constexpr uint32_t kCurrentFont = 0x7B58, kScaleX = 0x7B54, kScaleY = 0x7B50, kColour = 0x7B4C;
constexpr uint32_t kDefaultColour = 0x7F7F'7F7F;

// GuestFontRecord: nine words per font number.
constexpr uint32_t kFontRecords = 0x0017'6148, kFontRecordBytes = 36;
// The values are byte offsets into a record. sceeFontLoadFont fills the words, and a zero
// kGlyphTable marks a font that is not loaded.
enum FontRecordWord : uint32_t {
    kGlyphTable = 0,
    kReserved = 4,
    kTextureBase = 8,
    kTextureBufferWidth = 12,
    kLog2Width = 16,
    kLog2Height = 20,
    kAscent = 24,
    kSpaceAdvance = 28,
    kNoKerning = 32,
};

// GuestFontFile.
constexpr uint32_t kFileHeaderBytes = 16;
constexpr uint32_t kGlyphTableBytes = 0x2010;  // 256 records of 32 bytes, then 16 bytes
constexpr uint32_t kKerningSlot = 0x2000;      // the word of the glyph copy that holds the kerning table's address
constexpr uint32_t kKerningBytes = 0xC400;     // 224 x 224 signed bytes for codes 32-255
constexpr uint32_t kNoKerningFlag = 1u << 30;
constexpr uint32_t kGlyphRecordBytes = 32;
constexpr uint32_t kPsmT4 = 0x14;

constexpr uint64_t kTestAlphaPass = 0x20000;
constexpr uint64_t kAlphaBlend = 0x44;
constexpr uint64_t kTex1Linear = 0x160;
constexpr uint64_t kPrimTexturedSprite = 0x156;                 // sprite, textured, alpha-blended, UV coordinates
constexpr uint64_t kScissorFullScreen = 0x01FF'0000'027F'0000;  // 0-639 x 0-511
constexpr uint64_t kSpriteRegisters = 0x5353;                   // UV, XYZ2, UV, XYZ2
constexpr uint32_t kSetupQwords = 11;                           // ten quadwords of set-up and the sprite tag

// Access to guest memory without error handling at the call sites: a failed read gives 0 and a
// failed write is dropped. Code that must tell a failure from a stored 0 has to use the underlying
// functions.
struct FontMemory {
    uint8_t* rdram;
    PS2Memory* memory;

    uint32_t word(uint32_t address) const {
        uint32_t value = 0;
        return readGuestWord(rdram, memory, address, value) ? value : 0;
    }
    void setWord(uint32_t address, uint32_t value) const { writeGuestBytes(rdram, memory, address, &value, 4); }
    // Built from two bytes, low one first, so the address need not be even. The cast restores the
    // sign: bytes 0xF0 and 0xFF give -16.
    int16_t half(uint32_t address) const {
        uint8_t low = 0, high = 0;
        if (!readGuestByte(rdram, memory, address, low) || !readGuestByte(rdram, memory, address + 1, high)) return 0;
        return static_cast<int16_t>(low | high << 8);
    }
    int8_t byte(uint32_t address) const {
        uint8_t value = 0;
        return readGuestByte(rdram, memory, address, value) ? static_cast<int8_t>(value) : 0;
    }
};

uint32_t stateAddress(const R5900Context& ctx, uint32_t offset) {
    return ctx.gpr[kGprGp].u32[0] - offset;
}

uint32_t fontRecordAddress(uint32_t font) {
    return kFontRecords + kFontRecordBytes * font;
}

// storeRdram64: at the RDRAM offset of the address, byte by byte around the end of the 32 MiB.
void storeRdram(uint8_t* rdram, uint32_t address, uint64_t value, unsigned bytes) {
    if (rdram == nullptr) return;
    // The mask works because the RDRAM size is a power of two; it drops the region bits of the
    // address. Masking again for each byte keeps a store that crosses the end inside the array.
    const uint32_t offset = address & (kRdramSize - 1);
    for (unsigned i = 0; i < bytes; ++i)
        rdram[(offset + i) & (kRdramSize - 1)] = static_cast<uint8_t>(value >> (8 * i));
}
void storeRdram64(uint8_t* rdram, uint32_t address, uint64_t value) {
    storeRdram(rdram, address, value, 8);
}

// The guest's float-to-integer conversion: truncation; NaN and out-of-range values give 0 here.
int64_t truncate(float value) {
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18f) return 0;
    return static_cast<int64_t>(value);
}

// Rounds down for sizes that are not powers of two: 256 and 300 both give 8. Inputs 0 and 1 give
// 0.
int32_t floorLog2(uint32_t value) {
    int32_t shifts = 0;
    while (value > 1) {
        value >>= 1;
        ++shifts;
    }
    return shifts;
}

// The whole range [offset, offset + length) from address lies in the memory the address lies in.
bool insideMemoryOf(uint32_t address, int64_t offset, int64_t length) {
    // Done in 64 bits so that a large or negative size taken from a file header cannot wrap round
    // and pass the test.
    const int64_t start = int64_t{windowOffset(address)} + offset;
    const int64_t size = isScratchpadAddress(address) ? kScratchpadSize : kRdramSize;
    return length >= 0 && start >= 0 && start + length <= size;
}

// Without drain the transfer may still be waiting in the queue on return, so the packet's memory
// must stay valid and unchanged.
void sendGifPacket(PS2Memory& memory, uint32_t packet, uint32_t qwords, bool drain) {
    startGifDma(memory, packet, qwords);
    if (drain) memory.processDmaQueues();
}

// Alignment depends on the width of the whole string, which is known only after the last
// character, so X is kept unshifted and unmasked here. Y does not depend on it and is already
// packed.
struct Glyph {
    size_t character;  // position in the string
    int64_t x0, x1;    // X of both corners before alignment, 1/16 pixel
    uint64_t uv0, uv1;
    uint64_t y0, y1;  // Y of both corners, 1/16 pixel, in bits 16-31 of XYZ2
};

}  // namespace

// Stores the module's state and uploads the palette. The state is written first and stays even
// when the upload is left out; font 0, both scales 1.0 and the default colour are the starting
// values.
void sceeFontInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const FontMemory m{rdram, runtimeMemory(runtime)};
    const uint32_t clut = argU32(*ctx, 0);
    m.setWord(stateAddress(*ctx, kScreenWidth), argU32(*ctx, 1));
    m.setWord(stateAddress(*ctx, kScreenHeight), argU32(*ctx, 2));
    m.setWord(stateAddress(*ctx, kClutAddress), clut);
    m.setWord(stateAddress(*ctx, kVerticalShift), argU32(*ctx, 3));
    m.setWord(stateAddress(*ctx, kColour), kDefaultColour);
    m.setWord(stateAddress(*ctx, kScaleX), floatBits(1.0f));
    m.setWord(stateAddress(*ctx, kScaleY), floatBits(1.0f));
    m.setWord(stateAddress(*ctx, kCurrentFont), 0);

    SdkRuntime* sdk = sdkRuntime(runtime);
    constexpr uint32_t kClutQwords = 10;
    // clut counts 256-byte blocks of GS memory, hence the factor; the product is taken in 64 bits
    // so it cannot wrap below the limit. A clut of 0 skips the upload.
    if (sdk != nullptr && clut != 0 && uint64_t{clut} * 256 < PS2Memory::kGsLocalMemorySize &&
        sdk->syncCoreSubsystems()) {
        // The packet block is not freed; nothing reads it once the transfer is drained.
        const uint32_t packet = sdk->guestMalloc(16 * kClutQwords, 16);
        if (uint8_t* p = packet != 0 ? guestRangePointer(rdram, packet, 16 * kClutQwords) : nullptr) {
            // The ten quadwords are this tag, the four transfer registers it announces, an image
            // tag, and four quadwords of data, which hold 16 palette entries of 4 bytes.
            storeQword(p, adTagWord(4, true), kAdDescriptor);
            storeQword(p + 16, uint64_t{clut & 0x3FFF} << 32 | uint64_t{1} << 48, kBitbltbuf);
            storeQword(p + 32, 0, kTrxpos);
            storeQword(p + 48, 16 | uint64_t{1} << 32, kTrxreg);
            storeQword(p + 64, 0, kTrxdir);
            storeQword(p + 80, tagWord(4, true, kFlgImage, 0), 0);
            // The alpha ramp: transparent, then white at alpha 128k/15.
            for (uint32_t k = 0; k < 16; ++k)
                storeWord(p + 96 + 4 * k, k == 0 ? 0 : 0x0080'8080 | (128 * k / 15) << 24);
            sendGifPacket(sdk->memory(), packet, kClutQwords, true);
        }
    }
    // Returns the block address four blocks past the palette, whether or not the upload took
    // place.
    setReturn(*ctx, static_cast<int32_t>(clut + 4));
}

// The file is a 16-byte header, the texture, the glyph table and, unless the header's flag rules
// it out, the kerning table. The tables are copied to guest heap blocks, the font's record is
// filled in and the texture is queued for the GS. The result is the texture base for whatever
// comes next, or the unchanged tbp when nothing is loaded.
void sceeFontLoadFont(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t file = argU32(*ctx, 0), font = argU32(*ctx, 1), tbp = argU32(*ctx, 3);
    SdkRuntime* sdk = sdkRuntime(runtime);
    setReturn(*ctx, static_cast<int32_t>(tbp));
    const uint8_t* header = file != 0 && sdk != nullptr ? guestRangePointer(rdram, file, kFileHeaderBytes) : nullptr;
    if (header == nullptr) return;
    const auto width = static_cast<int32_t>(loadWord(header)), height = static_cast<int32_t>(loadWord(header + 4));
    const uint32_t flags = loadWord(header + 8);
    const auto textureBytes = static_cast<int32_t>(loadWord(header + 12));
    const bool kerning = (flags & kNoKerningFlag) == 0;
    const int32_t textureQwords = textureBytes / 16;

    // Each table is copied only when it lies whole inside the file's memory; otherwise nothing is loaded.
    const int64_t glyphOffset = int64_t{kFileHeaderBytes} + textureBytes;
    if (!insideMemoryOf(file, glyphOffset, kGlyphTableBytes) ||
        (kerning && !insideMemoryOf(file, glyphOffset + kGlyphTableBytes, kKerningBytes)) ||
        (textureQwords > 0 && !insideMemoryOf(file, kFileHeaderBytes, int64_t{textureQwords} * 16)))
        return;
    // Does no checking of its own, so it may be used only for ranges that passed the tests above.
    const auto fileAt = [&](int64_t offset) { return guestToHostPointer(rdram, file + static_cast<uint32_t>(offset)); };

    const FontMemory m{rdram, &sdk->memory()};
    const uint32_t record = fontRecordAddress(font);
    m.setWord(record + kNoKerning, kerning ? 0 : 1);
    // The address goes into the record even when the allocation gives 0; sceeFontClose then treats
    // the font as not loaded.
    const uint32_t glyphs = sdk->guestMalloc(kGlyphTableBytes, 64);
    m.setWord(record + kGlyphTable, glyphs);
    uint8_t* glyphCopy = glyphs != 0 ? guestRangePointer(rdram, glyphs, kGlyphTableBytes) : nullptr;
    if (glyphCopy != nullptr) std::memcpy(glyphCopy, fileAt(glyphOffset), kGlyphTableBytes);
    if (kerning) {
        const uint32_t kern = sdk->guestMalloc(kKerningBytes, 64);
        // The kerning table's address has no word in the font record. It replaces the file's word
        // in the glyph copy, where sceeFontGenerateString looks it up and sceeFontClose finds the
        // block to free. A 0 here turns kerning off in the generator.
        if (glyphCopy != nullptr) storeWord(glyphCopy + kKerningSlot, kern);
        if (uint8_t* kernCopy = kern != 0 ? guestRangePointer(rdram, kern, kKerningBytes) : nullptr)
            std::memcpy(kernCopy, fileAt(glyphOffset + kGlyphTableBytes), kKerningBytes);
    }
    // The header word shares its bits: bit 30 is the kerning flag and the rest is the ascent, so
    // the flag must be cleared before storing.
    m.setWord(record + kAscent, flags & ~kNoKerningFlag);
    m.setWord(record + kTextureBase, tbp);
    m.setWord(record + kTextureBufferWidth, static_cast<uint32_t>(width / 64));
    m.setWord(record + kLog2Width, static_cast<uint32_t>(floorLog2(static_cast<uint32_t>(width))));
    m.setWord(record + kLog2Height, static_cast<uint32_t>(floorLog2(static_cast<uint32_t>(height))));
    m.setWord(record + kReserved, 0);
    m.setWord(record + kSpaceAdvance, argU32(*ctx, 2));

    if (textureQwords > 0 && sdk->syncCoreSubsystems()) {
        const uint64_t textureCopy = uint64_t{static_cast<uint32_t>(textureQwords)} * 16;
        const uint64_t qwords = 5 + imageQwords(textureCopy);
        // The block stays: the transfer reaches the GS whenever the GIF queue is next drained.
        const uint32_t packet = sdk->guestMalloc(static_cast<uint32_t>(16 * (qwords + 6)), 16);
        if (uint8_t* p = packet != 0 ? guestRangePointer(rdram, packet, 16 * qwords) : nullptr) {
            // The buffer width counts units of 64 pixels, so a width of 256 gives 4. Narrower
            // textures are raised to 1, as the division would give 0.
            const uint64_t dbw = width < 64 ? 1 : static_cast<uint64_t>(width / 64) & 0x3F;
            storeQword(p, adTagWord(4, true), kAdDescriptor);
            storeQword(p + 16,
                       uint64_t{1} << 16 | uint64_t{kPsmT4} << 24 | uint64_t{tbp & 0x3FFF} << 32 | dbw << 48 |
                           uint64_t{kPsmT4} << 56,
                       kBitbltbuf);
            storeQword(p + 32, 0, kTrxpos);
            const uint64_t rows = height <= 0 ? 1 : static_cast<uint64_t>(height);
            storeQword(p + 48, (width <= 0 ? 64 : static_cast<uint64_t>(width)) | rows << 32, kTrxreg);
            storeQword(p + 64, 0, kTrxdir);
            writeImageData(p + 80, fileAt(kFileHeaderBytes), textureCopy);
            // The length is capped at what one DMA transfer can carry. The queue is not drained
            // here, unlike in sceeFontInit, so the upload happens later.
            sendGifPacket(sdk->memory(), packet, static_cast<uint32_t>(std::min<uint64_t>(qwords, kMaxDmaQwc)), false);
        }
    }
    // The base moves on by one for each 128 bytes of texture: 32768 bytes add 256.
    setReturn(*ctx, static_cast<int32_t>(tbp + static_cast<uint32_t>(textureBytes / 128)));
}

// Works in two passes: the first walks the characters, adds up the width and collects the glyphs,
// the second applies the alignment and writes the sprites. Returns the packet's length in
// quadwords, or 0 when there is no packet address or the generate flag is clear, in which case the
// packet is not written.
void sceeFontGenerateString(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const uint32_t packet = argU32(*ctx, 0);
    returnToCaller(*ctx);
    if (packet == 0) return setReturn(*ctx, 0);
    const FontMemory m{rdram, runtimeMemory(runtime)};
    const int64_t x = argS32(*ctx, 1), y = argS32(*ctx, 2), clipWidth = argS32(*ctx, 3), clipHeight = argS32(*ctx, 4);
    const uint32_t colour = argU32(*ctx, 5), alignment = argU32(*ctx, 6) & 0xFF;
    const uint32_t record = fontRecordAddress(argU32(*ctx, 7));
    const float scaleX = argFloat(*ctx, 0), scaleY = argFloat(*ctx, 1);
    // The arguments beyond the registers lie on the stack, the text at offset 0 and the generate
    // flag at 24. printfAt builds its frame to match these offsets.
    const uint32_t text = readGuestStackArgument(rdram, *ctx, 0);
    const bool generate = readGuestStackArgument(rdram, *ctx, 24) != 0;

    uint8_t shiftByte = 0;
    (void)readGuestByte(rdram, m.memory, stateAddress(*ctx, kVerticalShift), shiftByte);
    const unsigned shift = shiftByte & 0x1F;
    const auto screenWidth = static_cast<int32_t>(m.word(stateAddress(*ctx, kScreenWidth)));
    const auto screenHeight = static_cast<int32_t>(m.word(stateAddress(*ctx, kScreenHeight)));
    const uint32_t glyphTable = m.word(record + kGlyphTable);
    const auto ascent = static_cast<int32_t>(m.word(record + kAscent));
    const uint32_t kerningTable = m.word(record + kNoKerning) == 0 ? m.word(glyphTable + kKerningSlot) : 0;
    const auto spaceAdvance = static_cast<int32_t>(m.word(record + kSpaceAdvance));

    // Scales, truncates, then shifts, so a shift of 1 halves the height. The shift rounds negative
    // values down: -5 becomes -3.
    const auto scaledY = [&](int64_t value) { return truncate(static_cast<float>(value) * scaleY) >> shift; };
    // In 1/16 pixel. The ascent part is scaled and shifted but y is not, so text grows without
    // moving its anchor. An ascent of 20, scale 1, shift 0 and y = 100 give 416 + 1600 + 28672 =
    // 30688.
    const int64_t baseline =
        (truncate(static_cast<float>((int64_t{ascent} + 6) * 16) * scaleY) >> shift) + 16 * y + 0x7000;

    const auto store = [&](uint32_t qword, uint64_t low, uint64_t high) {
        storeRdram64(rdram, packet + 16 * qword, low);
        storeRdram64(rdram, packet + 16 * qword + 8, high);
    };
    if (generate) {
        const auto field = [](int64_t v) { return static_cast<uint64_t>(v) & 0xFFFF; };
        // The clip rectangle is cut to the screen, and the right and bottom edges belong to it: x
        // = 10 and clipWidth = 100 on a 640-pixel screen give 10 to 110. Masking to 16 bits keeps
        // a negative edge out of the neighbouring fields.
        const uint64_t scissor =
            field(std::max<int64_t>(x, 0)) | field(std::min<int64_t>(screenWidth - 1, x + clipWidth)) << 16 |
            field(std::max<int64_t>(y, 0)) << 32 | field(std::min<int64_t>(screenHeight - 1, y + clipHeight)) << 48;
        // Joins the record that sceeFontLoadFont filled with the palette address from
        // sceeFontInit. Bit 34 takes alpha from the texture, which the palette's ramp needs, and
        // bit 61 makes the GS load the palette.
        const uint64_t tex0 = uint64_t{m.word(record + kTextureBase) & 0x3FFF} |
                              uint64_t{m.word(record + kTextureBufferWidth) & 0x3F} << 14 | uint64_t{kPsmT4} << 20 |
                              uint64_t{m.word(record + kLog2Width) & 0xF} << 26 |
                              uint64_t{m.word(record + kLog2Height) & 0xF} << 30 | uint64_t{1} << 34 |
                              uint64_t{m.word(stateAddress(*ctx, kClutAddress)) & 0x3FFF} << 37 | uint64_t{1} << 61;
        store(0, adTagWord(5, false), kAdDescriptor);
        store(1, scissor, kScissor1);
        store(2, kTestAlphaPass, kTest1);
        store(3, kAlphaBlend, kAlpha1);
        store(4, kTex1Linear, kTex1_1);
        store(5, kPrimTexturedSprite, kPrim);
        store(6, adTagWord(1, false), kAdDescriptor);
        store(7, tex0, kTex0_1);
        store(8, adTagWord(1, false), kAdDescriptor);
        store(9, colour, kRgbaq);
    }

    // The string ends at its zero byte or at the end of the memory it lies in.
    std::vector<uint8_t> characters;
    if (const uint8_t* p = guestToHostPointer(rdram, text)) {
        const uint32_t left = guestRegionBytesLeft(text);
        const auto* end = static_cast<const uint8_t*>(std::memchr(p, 0, left));
        characters.assign(p, end != nullptr ? end : p + left);
    }

    std::vector<Glyph> glyphs;
    int64_t sum = 0;
    uint8_t previous = 0;
    for (size_t i = 0; i < characters.size(); ++i) {
        const uint8_t c = characters[i];
        // Kerning needs a printable character on both sides; previous starts at 0, so the first
        // character gets none.
        if (previous >= 0x21 && c >= 0x21 && kerningTable != 0) {
            // One row of 224 entries per previous character, with codes counted from 32: 'A' (65)
            // before 'V' (86) reads entry 33 * 224 + 54 = 7446.
            const int8_t kern = m.byte(kerningTable + (previous - 32u) * 224u + (c - 32u));
            sum += truncate(static_cast<float>(kern) * scaleX);
        }
        // Codes up to the space advance by this amount and add no sprite.
        int64_t advance = spaceAdvance;
        if (c >= 0x21) {
            // The record's halfwords are two UV pairs at 0 to 6, the X and Y offsets of the two
            // corners at 8 to 14, and the advance at 24.
            const uint32_t g = glyphTable + kGlyphRecordBytes * c;
            if (generate) {
                // In 1/16 pixel: x = 100 at the start of the string gives 1600 + 27648 = 29248.
                // sum already includes the kerning before this character.
                const int64_t origin = 16 * x + sum + 0x6C00;
                const auto uv = [](int16_t u, int16_t v) {
                    return uint64_t{static_cast<uint16_t>(u)} | uint64_t{static_cast<uint16_t>(v)} << 16;
                };
                glyphs.push_back({i, origin + truncate(static_cast<float>(m.half(g + 8)) * scaleX),
                                  origin + truncate(static_cast<float>(m.half(g + 12)) * scaleX),
                                  uv(m.half(g), m.half(g + 2)), uv(m.half(g + 4), m.half(g + 6)),
                                  (static_cast<uint64_t>(baseline + scaledY(m.half(g + 10))) & 0xFFFF) << 16,
                                  (static_cast<uint64_t>(baseline + scaledY(m.half(g + 14))) & 0xFFFF) << 16});
            }
            advance = m.half(g + 24);
        }
        // Advances are truncated one by one, not as a total: four characters of advance 25 at
        // scale 0.5 move by 48, not 50. Scaling the final sum instead would shift glyphs and
        // change the alignment.
        sum += truncate(static_cast<float>(advance) * scaleX);
        previous = c;
    }
    if (!generate) return setReturn(*ctx, 0);

    // Space left over in the clip width, in 1/16 pixel. A width of 100 and a sum of 1200 leave
    // 400, so 'C' shifts by 200 and 'R' by 400. Text that is too wide makes it negative and moves
    // to the left.
    const int64_t room = 16 * clipWidth - sum;
    int64_t step = 0, shiftAll = 0;
    if (alignment == 'C') shiftAll = room >> 1;
    if (alignment == 'R') shiftAll = room;
    // Needs two characters, as one has no gap to divide by. Five characters and a room of 400 give
    // a step of 100; a remainder of the division stays at the right edge.
    if (alignment == 'J' && characters.size() >= 2) step = room / static_cast<int64_t>(characters.size() - 1);
    const auto xyz = [](int64_t xField, uint64_t yField) {
        return (static_cast<uint64_t>(xField) & 0xFFFF) | yField | uint64_t{1} << 32;
    };
    for (size_t k = 0; k < glyphs.size(); ++k) {
        const Glyph& g = glyphs[k];
        // Justified text spreads the room over the gaps between characters, printable or not.
        const int64_t d = shiftAll + step * static_cast<int64_t>(g.character);
        // A sprite takes two quadwords, each a UV word followed by an XYZ2 word, in the order
        // kSpriteRegisters names.
        const uint32_t at = packet + 16 * (kSetupQwords + 2 * static_cast<uint32_t>(k));
        storeRdram(rdram, at, g.uv0, 4);  // the UV words' upper halves are left as they were
        storeRdram64(rdram, at + 8, xyz(g.x0 + d, g.y0));
        storeRdram(rdram, at + 16, g.uv1, 4);
        storeRdram64(rdram, at + 24, xyz(g.x1 + d, g.y1));
    }
    const auto count = static_cast<uint32_t>(glyphs.size());
    // The sprite tag can be written only now that the count is known; its place before the sprites
    // was kept free. Besides the count it says four registers per sprite, packed as 64-bit words.
    store(kSetupQwords - 1, 0x4400'0000'0000'0000 + count, kSpriteRegisters);
    const uint32_t tail = kSetupQwords + 2 * count;
    store(tail, adTagWord(1, true), kAdDescriptor);
    // Opens the scissor again, so the string's clip rectangle does not cut what is drawn
    // afterwards.
    store(tail + 1, kScissorFullScreen, kScissor1);
    // Three glyphs give 11 + 6 + 2 = 19 quadwords.
    setReturn(*ctx, static_cast<int32_t>(tail + 2));
}

namespace {

// PrintfAt and PrintfAt2: the text formatted into a 2048-byte area below the caller's stack, then the generator
// on a frame of its own with the current colour, font and scales.
void printfAt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, bool second) {
    const FontMemory m{rdram, runtimeMemory(runtime)};
    const uint32_t sp = ctx->gpr[kGprSp].u32[0];
    // The areas follow each other below sp: 32 bytes of frame from sp - 0x900, the 2048 bytes of
    // text from sp - 0x8E0 up to sp - 0xE0, and the argument list from sp - 8.
    const uint32_t textArea = sp - 0x8E0, argumentList = sp - 8, frame = sp - 0x900;
    if (second) {
        // The last register argument is the first value to format. Placed at sp - 8, it runs
        // straight on into the caller's stack arguments at sp, and the two form one list.
        const uint64_t first = ctx->gpr[kGprA0 + 7].u64[0];
        writeGuestBytes(rdram, m.memory, argumentList, &first, 8);
    } else {
        // The bytes are collected before being stored because the ranges overlap: the source
        // starts at sp + 16 and the destination reaches sp + 56. An unreadable byte stays 0.
        std::array<uint8_t, 64> arguments{};
        for (size_t i = 0; i < arguments.size(); ++i)
            (void)readGuestByte(rdram, m.memory, sp + 16 + static_cast<uint32_t>(i), arguments[i]);
        writeGuestBytes(rdram, m.memory, argumentList, arguments.data(), arguments.size());
    }
    // vsprintf works on a copy of the context, so its arguments and result do not disturb the
    // registers still needed below.
    R5900Context format = *ctx;
    format.gpr[kGprA0].u64[0] = textArea;
    format.gpr[kGprA0 + 1].u64[0] = argU32(*ctx, second ? 6 : 3);
    format.gpr[kGprA0 + 2].u64[0] = argumentList;
    vsprintf(rdram, &format, runtime);

    // The generator's stack words: the text, two words it does not read, and the generate flag.
    m.setWord(frame, textArea);
    m.setWord(frame + 8, sp - 0xE0);
    m.setWord(frame + 16, sp - 0xDC);
    m.setWord(frame + 24, 1);
    if (!second) {
        // The packet address and position stay in the first three registers. The clip size becomes
        // the screen size, and 'L' matches none of the generator's alignment tests, so the text is
        // not shifted.
        ctx->gpr[kGprA0 + 3].u64[0] = m.word(stateAddress(*ctx, kScreenWidth));
        ctx->gpr[kGprA0 + 4].u64[0] = m.word(stateAddress(*ctx, kScreenHeight));
        ctx->gpr[kGprA0 + 6].u64[0] = 'L';
    } else {
        // The caller's alignment must move to its new register before the colour overwrites the
        // old one below. The format string was in this register and has been used by now.
        ctx->gpr[kGprA0 + 6].u64[0] = argU32(*ctx, 5) & 0xFF;
    }
    ctx->gpr[kGprA0 + 5].u64[0] = m.word(stateAddress(*ctx, kColour));
    ctx->gpr[kGprA0 + 7].u64[0] = m.word(stateAddress(*ctx, kCurrentFont));
    ctx->fpr[kFprFirstArgument] = bitsFloat(m.word(stateAddress(*ctx, kScaleX)));
    ctx->fpr[kFprFirstArgument + 1] = bitsFloat(m.word(stateAddress(*ctx, kScaleY)));
    // The generator reads its stack arguments relative to sp, so sp points at the frame during the
    // call and is put back afterwards. v0 keeps the generator's quadword count.
    ctx->gpr[kGprSp].u64[0] = frame;
    sceeFontGenerateString(rdram, ctx, runtime);
    ctx->gpr[kGprSp].u64[0] = sp;
    returnToCaller(*ctx);
}

}  // namespace

void sceeFontPrintfAt(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    printfAt(rdram, ctx, runtime, false);
}

void sceeFontPrintfAt2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    printfAt(rdram, ctx, runtime, true);
}

void sceeFontClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const FontMemory m{rdram, runtimeMemory(runtime)};
    const uint32_t record = fontRecordAddress(argU32(*ctx, 0));
    const uint32_t glyphs = m.word(record + kGlyphTable);
    if (glyphs == 0) return setReturn(*ctx, -1);
    if (sdkRuntime(runtime) != nullptr) {
        // The kerning slot holds a block of ours only when the font has a kerning table; without one it keeps the
        // word the file had there.
        if (m.word(record + kNoKerning) == 0) runtimeGuestFree(runtime, m.word(glyphs + kKerningSlot));
        // Freed after the kerning table, whose address is read out of this block.
        runtimeGuestFree(runtime, glyphs);
    }
    // Marks the font as closed, so a second close returns -1 instead of freeing the blocks again.
    m.setWord(record + kGlyphTable, 0);
    setReturn(*ctx, 0);
}

// Takes effect on the next printfAt call; sceeFontGenerateString gets its colour as an argument
// and does not read this word.
void sceeFontSetColour(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    FontMemory{rdram, runtimeMemory(runtime)}.setWord(stateAddress(*ctx, kColour), argU32(*ctx, 0));
}

// The generator uses the low five bits of this value as a right shift on heights, for direct calls
// as well as those through printfAt.
void sceeFontSetMode(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    FontMemory{rdram, runtimeMemory(runtime)}.setWord(stateAddress(*ctx, kVerticalShift), argU32(*ctx, 0));
    setReturn(*ctx, 0);
}

void sceeFontSetFont(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    FontMemory{rdram, runtimeMemory(runtime)}.setWord(stateAddress(*ctx, kCurrentFont), argU32(*ctx, 0));
}

void sceeFontSetScale(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
    const FontMemory m{rdram, runtimeMemory(runtime)};
    // Kept as raw float bits in the state word; printfAt turns them back into floats for the
    // generator's first two float arguments.
    m.setWord(stateAddress(*ctx, kScaleX), floatBits(argFloat(*ctx, 0)));
    m.setWord(stateAddress(*ctx, kScaleY), floatBits(argFloat(*ctx, 1)));
}

}  // namespace ps2_stubs
