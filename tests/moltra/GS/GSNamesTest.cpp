/*
 * Checks the lookup helpers for GS register values: the names given to field codes, the channels a
 * frame mask leaves writable, and how pixel formats relate in bits, swizzle and base address. The
 * helpers are called directly with constants, so the tests need no renderer or memory and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSSwizzle.h"

namespace {

TEST(GSNames, FieldNamesAndTheirEnds) {
    EXPECT_STREQ(GSPsmName(0x31), "Z_24");
    EXPECT_STREQ(GSPsmName(3), "BAD_PSM");
    EXPECT_STREQ(GSPsmName(63), "BAD_PSM");
    EXPECT_STREQ(GSPrimTypeName(6), "SPRITE");
    EXPECT_STREQ(GSPrimTypeName(8), "");
    EXPECT_STREQ(GSScanMaskName(4), "");
    EXPECT_STREQ(GSMinFilterName(5), "LINEAR_MIPMAP_LINEAR");
    // Past its end this lookup gives null, where the primitive names give an empty string, so
    // callers must be ready for both.
    EXPECT_EQ(GSMinFilterName(6), nullptr);
    EXPECT_STREQ(GSPerfCounterName(6, true), "TextureCopies");
    EXPECT_STREQ(GSPerfCounterName(6, false), "Fillrate");
    EXPECT_EQ(GSPerfCounterName(10, true), nullptr);
    EXPECT_STREQ(GSPerfCounterName(8, false), "");
    EXPECT_STREQ(GSPerfCounterName(13, true), "");
}

TEST(GSNames, WrittenChannels) {
    EXPECT_EQ(GSWrittenChannelMask(psm::C_32, 0xFF000000), 7u);
    EXPECT_EQ(GSWrittenChannelMask(psm::C_24, 0x00FFFFFF), 0u);
    EXPECT_EQ(GSWrittenChannelMask(psm::P_8H, 0x00FFFFFF), 8u);
    // Set mask bits protect the frame. Blue still counts as written because bit 16 stays open
    // under 0xFE.
    EXPECT_EQ(GSWrittenChannelMask(psm::C_32, 0x00FE0000), 15u);
}

TEST(GSNames, FormatRelations) {
    EXPECT_FALSE(GSPsmBitsOverlap(psm::C_24, psm::P_8H));
    EXPECT_FALSE(GSPsmBitsOverlap(psm::P_4HL, psm::P_4HH));
    EXPECT_FALSE(GSPsmBitsOverlap(psm::P_4HH, psm::Z_24));
    EXPECT_TRUE(GSPsmBitsOverlap(psm::C_32, psm::P_8H));
    EXPECT_TRUE(GSPsmBitsOverlap(psm::C_24, psm::C_24));
    EXPECT_TRUE(GSPsmBitsOverlap(psm::C_24, psm::Z_24));
    EXPECT_TRUE(GSPsmBitsOverlap(psm::P_8H, psm::P_4HL));
    EXPECT_FALSE(GSPsmSameSwizzle(psm::C_24, psm::P_8H));
    EXPECT_TRUE(GSPsmSameSwizzle(psm::P_4HH, psm::C_32));
    EXPECT_FALSE(GSPsmSameSwizzle(psm::C_16, psm::C_16S));
    EXPECT_TRUE(GSPsmBitsCompatible(psm::C_16S, psm::C_16));
    EXPECT_FALSE(GSPsmBitsCompatible(psm::C_32, psm::Z_32));
    EXPECT_TRUE(GSPsmBitsCompatible(5, 5));
    EXPECT_FALSE(GSBitsOverlapAtBase(100, psm::C_24, 100, psm::P_8H));
    EXPECT_TRUE(GSBitsOverlapAtBase(100, psm::C_32, 100, psm::C_32));
    // Formats that share bits still do not overlap here once the bases differ, even by one.
    EXPECT_FALSE(GSBitsOverlapAtBase(100, psm::C_32, 101, psm::C_32));

    // The row marks the formats disjoint from P_4HL; all other codes, including invalid ones, must
    // count as overlapping.
    const GSPsmRow row = GSDisjointBitsRow(psm::P_4HL);
    for (uint32_t p = 0; p < 64; ++p) {
        const bool disjoint = p == psm::C_24 || p == psm::Z_24 || p == psm::P_4HH;
        EXPECT_EQ(GSBitsOverlapInRow(p, row), !disjoint) << p;
    }
    int valid = 0;
    for (uint32_t p = 0; p < 64; ++p) valid += GSIsValidPsm(p);
    EXPECT_EQ(valid, 14);
}

}  // namespace
