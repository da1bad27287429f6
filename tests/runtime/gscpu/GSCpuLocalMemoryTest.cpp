/*
 * Checks where pixels of the supported formats land in local memory and which bits a write may
 * change. Expected places are worked out by hand for 32-bit colour, and for the other formats a
 * search or a map of used bits takes their place. The address functions read shared swizzle
 * tables, so a test that calls them first constructs a backend or builds the tables itself. The
 * last test covers that building when two threads ask for it at once.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "runtime/gscpu/GSCpuLocalMemory.h"
#include "runtime/gscpu/GSRasterBackend.h"
#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using gscpu_test::AttachedBackend;

// PsmPixelNibble counts in units of four bits, and a 32-bit word has eight of them.
uint32_t word32(uint32_t bp, uint32_t bw, uint32_t x, uint32_t y) {
    return PsmPixelNibble(kPsmCt32, bp, bw, x, y) / 8;
}

TEST(GSCpuAddressing, Psmct32WordsFollowTheBlockAndPageLayout) {
    struct Case {
        const char* why;
        uint32_t bp, bw, x, y, word;
    };
    // A block is 8 x 8 pixels, or 64 words, and a page is 2048 words. Right of block 0 lies block
    // 1, at word 64, and below it block 2, at word 128. Ten pages make up one page row of the
    // 640-wide buffer, so its second row starts at 10 * 2048 = 20480.
    const Case cases[] = {
        {"origin", 0, 1, 0, 0, 0},          {"next block to the right", 0, 1, 8, 0, 64},
        {"block below", 0, 1, 0, 8, 128},   {"next page of the row", 0, 1, 64, 0, 2048},
        {"page row 1 of a 640-wide buffer", 0, 10, 0, 32, 20'480}, {"buffer starting at block 1", 1, 1, 0, 0, 64},
    };
    AttachedBackend f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(word32(c.bp, c.bw, c.x, c.y), c.word);
        // The value carries its word number, so a misplaced pixel shows where it was meant to go.
        f.backend.WritePixel(kPsmCt32, c.bp, c.bw, c.x, c.y, 0xC0DE'0000 + c.word);
        EXPECT_EQ(gsLoad32(&f.vram[c.word * 4]), 0xC0DE'0000 + c.word);
    }
}

// The row pairs of a 32-bit block lie in consecutive 64-byte pieces, in colour and depth arrangements alike,
// whatever block the buffer starts at.
TEST(GSCpuAddressing, RowPairsOfA32BitBlockAreConsecutivePieces) {
    const AttachedBackend f;  // builds the arrangement tables
    for (uint32_t bp : {0u, 1u, 7u, 33u})
        for (uint32_t bw : {1u, 10u})
            for (uint32_t y = 0; y < 64; y += 2)
                for (uint32_t x = 0; x < 64 * bw; x += 8) {
                    SCOPED_TRACE(testing::Message() << "bp " << bp << " bw " << bw << " x " << x << " y " << y);
                    // The pair is 0 to 3 within the block. For y = 14 it is 6 / 2 = 3 and the
                    // block starts at row 8, so the piece lies 3 * 64 bytes after the first.
                    const uint32_t pair = (y & 7) / 2, blockTop = y & ~7u;
                    EXPECT_EQ(gsByteAddress<GsLayout::T32>(bp, bw, x, y),
                              gsByteAddress<GsLayout::T32>(bp, bw, x, blockTop) + kGsPairPieceBytes * pair);
                    EXPECT_EQ(gsByteAddress<GsLayout::Z32>(bp, bw, x, y),
                              gsByteAddress<GsLayout::Z32>(bp, bw, x, blockTop) + kGsPairPieceBytes * pair);
                }
}

TEST(GSCpuAddressing, WritesPastTheEndWrapToTheStart) {
    AttachedBackend f;
    // Page 511 plus one page row of a 64-wide buffer is page 512: the first page of local memory.
    f.backend.WritePixel(kPsmCt32, 511 * 32, 1, 0, 32, 0x1234'5678);
    EXPECT_EQ(gsLoad32(&f.vram[0]), 0x1234'5678u);
    EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 1, 0, 0), 0x1234'5678u);
}

TEST(GSCpuAddressing, UnsupportedCodesReadZeroAndWriteNothing) {
    AttachedBackend f;
    // Fills one page with a known byte, so a write to that page lowers the count below.
    std::fill(f.vram.begin(), f.vram.begin() + 0x2000, uint8_t{0x5A});
    f.backend.WritePixel(5, 0, 1, 0, 0, 0xFFFF'FFFF);
    EXPECT_EQ(f.backend.ReadPixel(5, 0, 1, 0, 0), 0u);
    EXPECT_EQ(f.vram[0], 0x5A);
    EXPECT_EQ(std::count(f.vram.begin(), f.vram.end(), uint8_t{0x5A}), 0x2000);
}

TEST(GSCpuAddressing, BitsPerPixelByCode) {
    // Code 5 is not supported, yet it gives 32. The bit count therefore cannot be used to tell
    // whether a format is supported.
    const std::pair<uint32_t, uint32_t> table[] = {{0, 32},  {1, 32}, {2, 16},  {10, 16}, {19, 8},  {20, 4}, {27, 8},
                                                   {36, 4},  {44, 4}, {48, 32}, {49, 32}, {50, 16}, {58, 16},
                                                   {5, 32},  {63, 32}};
    for (auto [psm, bits] : table) EXPECT_EQ(PsmBitsPerPixel(psm), bits) << "psm " << psm;
}

TEST(GSCpuAddressing, PageRangesCoverEveryTouchedPage) {
    // The corners are inclusive. For a colour format the start is a block number, so 32 further
    // down is page 1.
    const PageRange screen = ComputePageRange(0, 10, kPsmCt32, 0, 0, 639, 447);
    EXPECT_EQ(screen.first, 0u);
    EXPECT_EQ(screen.count, 140u);  // 10 pages per row, 14 page rows
    const PageRange shifted = ComputePageRange(32, 10, kPsmCt32, 0, 0, 639, 447);
    EXPECT_EQ(shifted.first, 1u);
    EXPECT_EQ(shifted.count, 140u);
    // A buffer that starts inside a page touches one page more.
    EXPECT_EQ(ComputePageRange(1, 1, kPsmCt32, 0, 0, 63, 31).count, 2u);
    // Past the last page the range wraps, and it never counts more than all pages.
    const PageRange last = ComputePageRange(511 * 32, 1, kPsmCt32, 0, 0, 63, 63);
    // Rows 32 to 63 would be on page 512, which wraps to page 0.
    EXPECT_EQ(last.first, 511u);
    EXPECT_TRUE(PageRangeContains(last, 0));
    EXPECT_EQ(ComputePageRange(0, 63, kPsmCt32, 0, 0, 4095, 4095).count, 512u);
}

// Runs the placement test once for each supported format. No backend is constructed here, so SetUp
// has to build the tables before an address is computed.
class GSCpuFormatPlacement : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { GSCpuBackend::BuildSwizzleTables(); }
};

// Every pixel of a page-sized region has its own bits, at a page-aligned and at an unaligned start.
TEST_P(GSCpuFormatPlacement, PixelsOfAPageOccupyDistinctBits) {
    const uint32_t psm = GetParam();
    const uint32_t bits = PsmBitsPerPixel(psm);
    // The region is one page of the format: 64 x 32 for 32-bit words and the formats in their
    // upper byte, 64 x 64 for 16 bits, 128 x 64 for PSMT8 and 128 x 128 for PSMT4.
    const uint32_t width = (psm == kPsmT8 || psm == kPsmT4) ? 128 : 64;
    const uint32_t height = bits == 32 || psm == kPsmT8H || psm == kPsmT4HL || psm == kPsmT4HH
                                ? 32
                                : (psm == kPsmT4 ? 128 : 64);
    // The 24-bit formats count as 32 bits, so a pixel claims all eight nibbles of its word, the
    // unused upper byte included.
    const uint32_t nibbles = (psm == kPsmT8H) ? 2 : bits / 4;
    for (uint32_t bp : {0u, 5u}) {
        SCOPED_TRACE(bp);
        // One flag for each nibble, hence twice the number of bytes. The flags start afresh for
        // each base block.
        std::vector<bool> used(kGsLocalMemoryBytes * 2);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const uint32_t at = PsmPixelNibble(psm, bp, 2, x, y);
                for (uint32_t n = 0; n < nibbles; ++n) {
                    ASSERT_FALSE(used[at + n]) << "pixel " << x << "," << y;
                    used[at + n] = true;
                }
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, GSCpuFormatPlacement, ::testing::ValuesIn(kSupportedPsms));

TEST(GSCpuPixelAccess, PartialFormatsKeepTheBitsTheyDoNotOwn) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    b.WritePixel(kPsmCt32, 0, 1, 3, 5, 0xA1B2'C3D4);
    // The 0xFF in the top byte must be dropped. PSMCT24 owns the low three bytes, and 0xA1 stays.
    b.WritePixel(kPsmCt24, 0, 1, 3, 5, 0xFF11'2233);
    EXPECT_EQ(b.ReadPixel(kPsmT8H, 0, 1, 3, 5), 0xA1u);  // the old byte 3
    EXPECT_EQ(b.ReadPixel(kPsmCt24, 0, 1, 3, 5), 0x11'2233u);
    b.WritePixel(kPsmT4HH, 0, 1, 3, 5, 0x7);
    // PSMT4HH owns the top four bits alone, so 0xA1 becomes 0x71.
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 3, 5), 0x7111'2233u);
    b.WritePixel(kPsmZ24, 0, 1, 3, 5, 0x00AB'CDEF);  // another layout: another word
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 3, 5), 0x7111'2233u);
}

TEST(GSCpuPixelAccess, AFourBitWriteKeepsTheOtherNibbleOfItsByte) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    // The PSMT4 pixel sharing a byte with (0, 0), and the PSMT8 pixel of that byte.
    const uint32_t first = PsmPixelNibble(kPsmT4, 0, 2, 0, 0);
    // The positions are searched for because neighbours in a byte are not neighbours on screen.
    // Flipping the lowest bit of a nibble index gives the other half of the byte, and clearing it
    // gives the index of the PSMT8 pixel.
    std::pair<uint32_t, uint32_t> partner{}, byteOwner{};
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 32; ++x)
            if (PsmPixelNibble(kPsmT4, 0, 2, x, y) == (first ^ 1)) partner = {x, y};
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 128; ++x)
            if (PsmPixelNibble(kPsmT8, 0, 2, x, y) == (first & ~1u)) byteOwner = {x, y};
    b.WritePixel(kPsmT8, 0, 2, byteOwner.first, byteOwner.second, 0x00);
    b.WritePixel(kPsmT4, 0, 2, 0, 0, 0x5);
    b.WritePixel(kPsmT4, 0, 2, partner.first, partner.second, 0xA);
    const uint32_t both = b.ReadPixel(kPsmT8, 0, 2, byteOwner.first, byteOwner.second);
    // An even index is the low half: 0x5 goes low and 0xA high, which makes 0xA5. For an odd index
    // the halves swap.
    EXPECT_EQ(both, (first & 1) == 0 ? 0xA5u : 0x5Au);
    b.WritePixel(kPsmT4, 0, 2, 0, 0, 0x3);
    EXPECT_EQ(b.ReadPixel(kPsmT8, 0, 2, byteOwner.first, byteOwner.second), (first & 1) == 0 ? 0xA3u : 0x3Au);
}

TEST(GSCpuSwizzle, TwoThreadsConstructingBackendsBuildTheTablesOnce) {
    // Releases both threads together, so that the two constructors are likely to meet while the
    // tables are being built.
    std::barrier start(2);
    auto construct = [&] {
        start.arrive_and_wait();
        GSCpuBackend backend;
    };
    std::thread a(construct), b(construct);
    a.join();
    b.join();
    // The count is static and so includes backends constructed by earlier tests in the same
    // process; it still has to be 1.
    EXPECT_EQ(GSCpuBackend::SwizzleTableBuilds(), 1u);
    EXPECT_EQ(PsmPixelNibble(kPsmCt32, 0, 1, 8, 0), 64u * 8);
}

}  // namespace
