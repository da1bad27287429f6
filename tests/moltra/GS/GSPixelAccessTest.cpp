/*
 * Checks how the rows of the pixel format table read and write local memory: bits a narrow format
 * does not own, nibble pairs, texel alpha, packed frame colours and depth addressing. A test
 * typically writes through one format and reads the same word back through another, so the shared
 * memory is the evidence. Coordinate calls take x, y, a base and a buffer width; calls ending in
 * At take an address already worked out by the swizzle layout.
 */
#include <gtest/gtest.h>

#include "moltra/GS/GSLocalMemory.h"
#include "tests/moltra/GS/GSTestMemory.h"

namespace {

class GSPixelAccess : public ::testing::Test {
protected:
    GSLocalMemory mem{GSKernelChoice::Scalar};
    const GSPixelFormatInfo& row(uint32_t code) { return GSPixelFormatTable[code]; }
    // Packs TA0 from bit 0, AEM into bit 15 and TA1 from bit 32.
    static uint64_t texa(uint32_t ta0, bool aem, uint32_t ta1) {
        return uint64_t{ta0} | uint64_t{aem} << 15 | uint64_t{ta1} << 32;
    }
};

TEST_F(GSPixelAccess, PartialFormatsKeepTheBitsTheyDoNotOwn) {
    row(psm::C_32).writePixel(mem, 3, 5, 0xA1B2C3D4, 0, 1);
    row(psm::C_24).writePixel(mem, 3, 5, 0x11223344, 0, 1);
    EXPECT_EQ(row(psm::C_32).readPixel(mem, 3, 5, 0, 1), 0xA1223344u);
    EXPECT_EQ(row(psm::P_8H).readPixel(mem, 3, 5, 0, 1), 0xA1u);  // the index in the same word survives
    // Only the low four bits of 0x1F fit, so 0xF lands in bits 28-31 and 0xA1223344 becomes
    // 0xF1223344.
    row(psm::P_4HH).writePixel(mem, 3, 5, 0x1F, 0, 1);
    EXPECT_EQ(row(psm::C_32).readPixel(mem, 3, 5, 0, 1), 0xF1223344u);
    row(psm::P_4HL).writePixel(mem, 3, 5, 0x6, 0, 1);
    EXPECT_EQ(row(psm::C_32).readPixel(mem, 3, 5, 0, 1), 0xF6223344u);
    EXPECT_EQ(row(psm::P_4HL).readPixel(mem, 3, 5, 0, 1), 0x6u);
    EXPECT_EQ(row(psm::P_4HH).readPixel(mem, 3, 5, 0, 1), 0xFu);
    row(psm::P_8H).writePixel(mem, 3, 5, 0x42, 0, 1);
    EXPECT_EQ(row(psm::C_24).readPixel(mem, 3, 5, 0, 1), 0x223344u);
    EXPECT_EQ(row(psm::C_32).readPixel(mem, 3, 5, 0, 1), 0x42223344u);
}

TEST_F(GSPixelAccess, NibblesShareTheirByte) {
    const GSSwizzleLayout& l = row(psm::P_4).swizzle;
    const uint32_t odd = l.pixelAddress(0, 1, 0, 2);  // (0, 2) of a P_4 block is an odd nibble
    ASSERT_EQ(odd & 1, 1u);
    mem.vm[odd >> 1] = 0x5A;
    // P_4 addresses count nibbles: half the address is the byte, and an odd one picks its high
    // half. 0x5A becomes 0x3A here and 0x3C after the even write.
    row(psm::P_4).writePixelAt(mem, odd, 0x3);
    EXPECT_EQ(mem.vm[odd >> 1], 0x3A);
    row(psm::P_4).writePixelAt(mem, odd - 1, 0xC);
    EXPECT_EQ(mem.vm[odd >> 1], 0x3C);
    EXPECT_EQ(row(psm::P_4).readPixel(mem, 0, 2, 0, 1), 0x3u);
}

TEST_F(GSPixelAccess, SixteenBitTexelsTakeAlphaFromTexa) {
    const uint64_t tex0 = 0 | uint64_t{1} << 14;
    auto texel = [&](uint32_t unit, uint64_t t) {
        row(psm::C_16).writePixel(mem, 0, 0, unit, 0, 1);
        return row(psm::C_16).readTexel(mem, 0, 0, tex0, t);
    };
    EXPECT_EQ(texel(0x8000, texa(0x80, true, 0x40)), 0x40000000u);
    EXPECT_EQ(texel(0x0000, texa(0x80, true, 0x40)), 0u);
    EXPECT_EQ(texel(0x0000, texa(0x80, false, 0x40)), 0x80000000u);
    EXPECT_EQ(texel(0x7FFF, texa(0x80, false, 0x40)), 0x80F8F8F8u);
    // The 0xFF in the top byte is not part of a C_24 texel, so with AEM set the texel still counts
    // as black and gets alpha 0.
    row(psm::C_32).writePixel(mem, 0, 0, 0xFF000000, 0, 1);
    EXPECT_EQ(row(psm::C_24).readTexel(mem, 0, 0, tex0, texa(0x80, true, 0)), 0u);
    EXPECT_EQ(row(psm::C_24).readTexel(mem, 0, 0, tex0, texa(0x80, false, 0)), 0x80000000u);
}

TEST_F(GSPixelAccess, FramePixelsPackColours) {
    const uint32_t a = row(psm::C_16).swizzle.pixelAddress(0, 1, 9, 9);
    // Red 0xFF keeps its top five bits, 0x1F, and alpha 0xFF sets bit 15. Alpha 0x7F in the next
    // write leaves bit 15 clear.
    row(psm::C_16).writeFramePixelAt(mem, a, 0xFF0000FF);
    EXPECT_EQ(row(psm::C_16).readPixelAt(mem, a), 0x801Fu);
    row(psm::C_16).writeFramePixelAt(mem, a, 0x7FFFFFFF);
    EXPECT_EQ(row(psm::C_16).readPixelAt(mem, a), 0x7FFFu);
    // Palettised formats store the whole colour at word address a.
    row(psm::P_8).writeFramePixelAt(mem, 100, 0x12345678);
    EXPECT_EQ(row(psm::C_32).readPixelAt(mem, 100), 0x12345678u);
}

TEST_F(GSPixelAccess, DepthAndPs24AddressLikeTheirColourLayouts) {
    gs_test::fillRandom(mem, 3);
    for (int y = 0; y < 40; y += 3)
        for (int x = 0; x < 70; x += 5) {
            // Z_32 at bp 0 finds what C_32 finds one depth flip away (block 24).
            const uint32_t z = row(psm::Z_32).readPixel(mem, x, y, 0, 2);
            const uint32_t flipped =
                row(psm::C_32).readPixelAt(mem, row(psm::C_32).swizzle.pixelAddress(0, 2, x, y) ^ (24 * 64));
            EXPECT_EQ(z, flipped);
            EXPECT_EQ(row(psm::PS24).readPixel(mem, x, y, 7, 2), row(psm::C_32).readPixel(mem, x, y, 7, 2));
        }
    // Pixel (0, 0) is word 0, and 0 ^ (24 * 64) = 1536 is the first word of block 24.
    EXPECT_EQ(row(psm::Z_32).readPixel(mem, 0, 0, 0, 1), row(psm::C_32).readPixel(mem, 0, 0, 24, 1));
}

}  // namespace
