// Addressing of every layout against a model built here from the GS's published page, block and column
// tables, independent of the offset tables the memory builds.

#include <gtest/gtest.h>

#include <random>

#include "moltra/GS/GSLocalMemory.h"
#include "tests/moltra/GS/GSTestMemory.h"

namespace {

// Block numbers within a page, as the GS manual draws the page.
constexpr uint8_t kPage32[4][8] = {{0, 1, 4, 5, 16, 17, 20, 21},
                                   {2, 3, 6, 7, 18, 19, 22, 23},
                                   {8, 9, 12, 13, 24, 25, 28, 29},
                                   {10, 11, 14, 15, 26, 27, 30, 31}};
// Pages 4 blocks wide and 8 high. Both the 64 x 64 pages with 16 x 8 blocks and the 128 x 128
// pages of P_4 with 32 x 16 blocks have this shape.
constexpr uint8_t kPage16[8][4] = {{0, 2, 8, 10},    {1, 3, 9, 11},    {4, 6, 12, 14},   {5, 7, 13, 15},
                                   {16, 18, 24, 26}, {17, 19, 25, 27}, {20, 22, 28, 30}, {21, 23, 29, 31}};
// Same shape as kPage16 with another order: pixel (32, 0) falls in block 16 here and in block 8
// there.
constexpr uint8_t kPage16S[8][4] = {{0, 2, 16, 18}, {1, 3, 17, 19}, {8, 10, 24, 26},  {9, 11, 25, 27},
                                    {4, 6, 20, 22}, {5, 7, 21, 23}, {12, 14, 28, 30}, {13, 15, 29, 31}};

// Pixel units within one column of a block, row by row (even and odd columns for 8- and 4-bit).
constexpr uint8_t kColumn32[2][8] = {{0, 1, 4, 5, 8, 9, 12, 13}, {2, 3, 6, 7, 10, 11, 14, 15}};
// A column is a quarter of a 256-byte block, 64 bytes, so 2 rows of 16 pixels number the units 0
// to 31.
constexpr uint8_t kColumn16[2][16] = {{0, 2, 8, 10, 16, 18, 24, 26, 1, 3, 9, 11, 17, 19, 25, 27},
                                      {4, 6, 12, 14, 20, 22, 28, 30, 5, 7, 13, 15, 21, 23, 29, 31}};
// The first index is the column number & 1. In row 0, unit 0 sits at x 0 in an even column and at
// x 4 in an odd one.
constexpr uint8_t kColumn8[2][4][16] = {{{0, 4, 16, 20, 32, 36, 48, 52, 2, 6, 18, 22, 34, 38, 50, 54},
                                         {8, 12, 24, 28, 40, 44, 56, 60, 10, 14, 26, 30, 42, 46, 58, 62},
                                         {33, 37, 49, 53, 1, 5, 17, 21, 35, 39, 51, 55, 3, 7, 19, 23},
                                         {41, 45, 57, 61, 9, 13, 25, 29, 43, 47, 59, 63, 11, 15, 27, 31}},
                                        {{32, 36, 48, 52, 0, 4, 16, 20, 34, 38, 50, 54, 2, 6, 18, 22},
                                         {40, 44, 56, 60, 8, 12, 24, 28, 42, 46, 58, 62, 10, 14, 26, 30},
                                         {1, 5, 17, 21, 33, 37, 49, 53, 3, 7, 19, 23, 35, 39, 51, 55},
                                         {9, 13, 25, 29, 41, 45, 57, 61, 11, 15, 27, 31, 43, 47, 59, 63}}};
// Units are 4 bits wide here, so 4 rows of 32 pixels fill the 64 bytes of a column with units 0 to
// 127.
constexpr uint8_t kColumn4[2][4][32] = {{{0, 8,  32, 40, 64, 72, 96,  104, 2, 10, 34, 42, 66, 74, 98,  106,
                                          4, 12, 36, 44, 68, 76, 100, 108, 6, 14, 38, 46, 70, 78, 102, 110},
                                         {16, 24, 48, 56, 80, 88, 112, 120, 18, 26, 50, 58, 82, 90, 114, 122,
                                          20, 28, 52, 60, 84, 92, 116, 124, 22, 30, 54, 62, 86, 94, 118, 126},
                                         {65, 73, 97,  105, 1, 9,  33, 41, 67, 75, 99,  107, 3, 11, 35, 43,
                                          69, 77, 101, 109, 5, 13, 37, 45, 71, 79, 103, 111, 7, 15, 39, 47},
                                         {81, 89, 113, 121, 17, 25, 49, 57, 83, 91, 115, 123, 19, 27, 51, 59,
                                          85, 93, 117, 125, 21, 29, 53, 61, 87, 95, 119, 127, 23, 31, 55, 63}},
                                        {{64, 72, 96,  104, 0, 8,  32, 40, 66, 74, 98,  106, 2, 10, 34, 42,
                                          68, 76, 100, 108, 4, 12, 36, 44, 70, 78, 102, 110, 6, 14, 38, 46},
                                         {80, 88, 112, 120, 16, 24, 48, 56, 82, 90, 114, 122, 18, 26, 50, 58,
                                          84, 92, 116, 124, 20, 28, 52, 60, 86, 94, 118, 126, 22, 30, 54, 62},
                                         {1, 9,  33, 41, 65, 73, 97,  105, 3, 11, 35, 43, 67, 75, 99,  107,
                                          5, 13, 37, 45, 69, 77, 101, 109, 7, 15, 39, 47, 71, 79, 103, 111},
                                         {17, 25, 49, 57, 81, 89, 113, 121, 19, 27, 51, 59, 83, 91, 115, 123,
                                          21, 29, 53, 61, 85, 93, 117, 125, 23, 31, 55, 63, 87, 95, 119, 127}}};

// Geometry of one layout for the reference model, in pixels. The values depend on each other:
// blockH is four times columnRows, because a block has four columns, and gridCols is pageW /
// blockW.
struct ReferenceLayout {
    const char* name;
    uint32_t psm;
    int pageW, pageH, blockW, blockH, columnRows;
    int gridCols;
    // A pointer to the first element lets grids of both shapes share one field; an entry is found
    // at row * gridCols + column.
    const uint8_t* grid;  // gridRows x gridCols
    // Set for the layouts whose block number is XORed with 24.
    bool depth;
};

// P_8H, P_4HL and P_4HH use the geometry of C_32 because their pixels occupy the upper bits of
// 32-bit words, and addresses count those words. unitBits and inColumn choose by block and page
// size, so a new row must have sizes they can tell apart.
constexpr ReferenceLayout kLayouts[] = {
    {"C_32", psm::C_32, 64, 32, 8, 8, 2, 8, &kPage32[0][0], false},
    {"C_24", psm::C_24, 64, 32, 8, 8, 2, 8, &kPage32[0][0], false},
    {"P_8H", psm::P_8H, 64, 32, 8, 8, 2, 8, &kPage32[0][0], false},
    {"P_4HL", psm::P_4HL, 64, 32, 8, 8, 2, 8, &kPage32[0][0], false},
    {"P_4HH", psm::P_4HH, 64, 32, 8, 8, 2, 8, &kPage32[0][0], false},
    {"Z_32", psm::Z_32, 64, 32, 8, 8, 2, 8, &kPage32[0][0], true},
    {"Z_24", psm::Z_24, 64, 32, 8, 8, 2, 8, &kPage32[0][0], true},
    {"C_16", psm::C_16, 64, 64, 16, 8, 2, 4, &kPage16[0][0], false},
    {"C_16S", psm::C_16S, 64, 64, 16, 8, 2, 4, &kPage16S[0][0], false},
    {"Z_16", psm::Z_16, 64, 64, 16, 8, 2, 4, &kPage16[0][0], true},
    {"Z_16S", psm::Z_16S, 64, 64, 16, 8, 2, 4, &kPage16S[0][0], true},
    {"P_8", psm::P_8, 128, 64, 16, 16, 4, 8, &kPage32[0][0], false},
    {"P_4", psm::P_4, 128, 128, 32, 16, 4, 4, &kPage16[0][0], false},
};

// Bits of one pixel unit: 32 for 8 x 8 blocks, 16 for 16 x 8, 8 for 16 x 16, 4 for 32 x 16.
int unitBits(const ReferenceLayout& r) {
    if (r.blockW == 8) return 32;
    if (r.blockW == 32) return 4;
    // Two layouts have 16-pixel wide blocks, and the height separates them: 8 rows for 16-bit
    // units, 16 rows for 8-bit units.
    return r.blockH == 8 ? 16 : 8;
}
int unitsPerBlock(const ReferenceLayout& r) {
    // A block is 256 bytes, or 2048 bits, which gives 64, 128, 256 or 512 units.
    return 256 * 8 / unitBits(r);
}

// Unit number of a pixel within its column, where x counts from the left edge of the block. The
// page width is tested before blockW == 16 because 16-bit and 8-bit blocks are both 16 wide; the
// other order would send 16-bit layouts to kColumn8.
uint32_t inColumn(const ReferenceLayout& r, int parity, int row, int x) {
    if (r.blockW == 8) return kColumn32[row][x];
    if (r.pageW == 64) return kColumn16[row][x];
    if (r.blockW == 16) return kColumn8[parity][row][x];
    return kColumn4[parity][row][x];
}

// Address in pixel units, reduced to the memory.
uint32_t referenceAddress(const ReferenceLayout& r, uint32_t bp, uint32_t bw, int x, int y) {
    const int xr = x % 2048;  // the arrangement repeats every 2048 columns
    // bw counts 64 pixels, so a 128-pixel page uses two of them and an odd width rounds down: 3
    // gives one page per row. A width of 1 gives none, and then all page rows start at the same
    // page.
    const uint32_t pagesPerRow = r.pageW == 128 ? bw / 2 : bw;
    // An x beyond the buffer width runs on into later pages: for C_32 with bw 1, pixel (64, 0) is
    // in page 1, just like pixel (0, 32).
    const uint32_t page = static_cast<uint32_t>(y / r.pageH) * pagesPerRow + static_cast<uint32_t>(xr / r.pageW);
    const int px = xr % r.pageW, py = y % r.pageH;
    const uint32_t blockInPage = r.grid[(py / r.blockH) * r.gridCols + px / r.blockW];
    // bp counts blocks and need not be a multiple of the 32 blocks in a page, so the page and grid
    // offsets are added to it.
    uint32_t block = bp + page * 32 + blockInPage;
    // The XOR applies to the sum including bp. With bp 8 and block 8 of the page the result is 16
    // ^ 24 = 8, whereas flipping the block within the page first would give 8 + 16 = 24.
    if (r.depth) block ^= 24;
    // Memory has 16384 blocks of 256 bytes, 4 MB, and a block past the last one wraps to the
    // start.
    block &= 0x3FFF;
    // For P_8 at pixel (4, 6) with bp 0, by 6 gives column 1 and row 2. The address is 0 + 1 * 64
    // + kColumn8[1][2][4], which is 64 + 33 = 97.
    const int by = py % r.blockH, column = by / r.columnRows, row = by % r.columnRows;
    const uint32_t unitsPerColumn = static_cast<uint32_t>(unitsPerBlock(r) / 4);
    return block * static_cast<uint32_t>(unitsPerBlock(r)) + column * unitsPerColumn +
           inColumn(r, column & 1, row, px % r.blockW);
}

// Runs each test once per entry of kLayouts. The memory is static, so it is created before the
// first of these tests and deleted after the last, not rebuilt for each layout.
class GSAddressing : public ::testing::TestWithParam<ReferenceLayout> {
protected:
    static void SetUpTestSuite() { memory = new GSLocalMemory(GSKernelChoice::Scalar); }
    static void TearDownTestSuite() {
        delete memory;
        memory = nullptr;
    }
    static GSLocalMemory* memory;
};
GSLocalMemory* GSAddressing::memory = nullptr;

// Compares the layout's pixelAddress with the model, pixel by pixel, over a little more than two
// pages in each direction.
TEST_P(GSAddressing, EveryPixelOfSeveralBuffersMatchesThePublishedTables) {
    const ReferenceLayout& r = GetParam();
    const GSSwizzleLayout& l = GSPixelFormatTable[r.psm].swizzle;
    // The unit count of the whole memory is a power of two, so subtracting one gives a wrap mask:
    // 64 * 16384 - 1 = 0xFFFFF for C_32.
    const uint32_t unitMask = static_cast<uint32_t>(unitsPerBlock(r)) * 16384 - 1;
    struct Buffer {
        uint32_t bp, bw;
    };
    // The buffers cover a width of one, a wide one, a base off the page grid, a base 41 blocks
    // before the end whose second page wraps, and a width of zero.
    for (const Buffer b : {Buffer{0, 1}, Buffer{0, 10}, Buffer{37, 3}, Buffer{16383 - 40, 4}, Buffer{512, 0}}) {
        SCOPED_TRACE(::testing::Message() << r.name << " bp " << b.bp << " bw " << b.bw);
        // The extra 3 rows and 5 columns step into a third page, so both page boundaries are
        // crossed twice.
        for (int y = 0; y < 2 * r.pageH + 3; ++y)
            for (int x = 0; x < 2 * r.pageW + 5; ++x) {
                const uint32_t got = l.pixelAddress(b.bp, l.pagesPerRow(b.bw), x, y) & unitMask;
                // A failed ASSERT leaves the test, so a wrong layout reports its first bad pixel
                // and not thousands of them.
                ASSERT_EQ(got, referenceAddress(r, b.bp, b.bw, x, y)) << "x " << x << " y " << y;
            }
    }
}

// Random samples reach far beyond the buffers of the test above: x up to 8191, y up to 2047, and
// the full range of 14-bit bases and 6-bit widths.
TEST_P(GSAddressing, ColumnsRepeatEvery2048AndTablesEndAt4095) {
    const ReferenceLayout& r = GetParam();
    const GSSwizzleLayout& l = GSPixelFormatTable[r.psm].swizzle;
    const uint32_t unitMask = static_cast<uint32_t>(unitsPerBlock(r)) * 16384 - 1;
    // The fixed seed gives the same 2000 samples on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        const int x = static_cast<int>(rng() % 8192), y = static_cast<int>(rng() % 2048);
        const uint32_t bp = rng() % 16384, bw = rng() % 64;
        const uint32_t ppr = l.pagesPerRow(bw);
        ASSERT_EQ(l.pixelAddress(bp, ppr, x, y) & unitMask, referenceAddress(r, bp, bw, x, y) & unitMask)
            << "x " << x << " y " << y << " bp " << bp << " bw " << bw;
        // Compared without the mask: the repeat must give the identical address, not just one that
        // wraps to the same place.
        ASSERT_EQ(l.pixelAddress(bp, ppr, x, y), l.pixelAddress(bp, ppr, x & 2047, y));
    }
}

// Block lookup must agree with pixel lookup, including the XOR of the depth layouts. At bp 100 and
// width 6 the highest block is far below 16384, so wrapping plays no part.
TEST_P(GSAddressing, BlockNumberIsTheBlockOfThePixelAddress) {
    const ReferenceLayout& r = GetParam();
    const GSSwizzleLayout& l = GSPixelFormatTable[r.psm].swizzle;
    // Steps of 3 and 7 share no factor with the block sizes, so the samples fall on varying
    // offsets inside the blocks.
    for (int y = 0; y < 2 * r.pageH; y += 3)
        for (int x = 0; x < 4096; x += 7) {
            const uint32_t a = referenceAddress(r, 100, 6, x, y);
            ASSERT_EQ(l.blockNumber(100, l.pagesPerRow(6), x, y), a / unitsPerBlock(r)) << x << "," << y;
        }
}

// The runs of block numbers the block writers and readers use, across pages, the 2048-column repeat and
// several runs.
TEST_P(GSAddressing, BlockRunsHoldTheBlockNumbersOfTheirColumns) {
    const ReferenceLayout& r = GetParam();
    const GSSwizzleLayout& l = GSPixelFormatTable[r.psm].swizzle;
    struct Span {
        int x0, x1, y;
        uint32_t bp, bw;
    };
    // Starts and ends are multiples of blockW, which the exact end check below relies on. The span
    // with equal ends is empty and must produce no run.
    for (const Span s :
         {Span{0, 4096, 5, 100, 6}, Span{r.blockW * 3, r.blockW * 70, 37, 16383, 3},
          Span{2048 - r.blockW * 5, 2048 + r.blockW * 11, 130, 7, 32}, Span{r.blockW, r.blockW, 0, 0, 1},
          // One run: from a group boundary across the repeat, from inside a group, exactly 64 blocks.
          Span{2048 - r.blockW * 8, 2048 + r.blockW * 9, 70, 16380, 5}, Span{r.blockW * 5, r.blockW * 27, 9, 3, 2},
          Span{r.blockW * 16, r.blockW * 80, 21, 40, 10}}) {
        SCOPED_TRACE(::testing::Message() << "x " << s.x0 << " to " << s.x1 << " y " << s.y);
        const uint32_t ppr = l.pagesPerRow(s.bw);
        // The x at which the following run has to start; it proves that runs come in order,
        // without gaps or overlaps.
        int next = s.x0;
        GSForEachBlockRun(l, s.bp, ppr, s.x0, s.x1, s.y, [&](const uint32_t* blocks, int count, int x) {
            // ASSERT returns from the lambda alone, not from the test. next then stays behind, so
            // the runs that follow fail as well.
            ASSERT_EQ(x, next);
            ASSERT_LE(count, kGSBlocksPerRun);
            for (int i = 0; i < count; ++i)
                ASSERT_EQ(blocks[i], l.blockNumber(s.bp, ppr, x + i * r.blockW, s.y)) << "column " << x + i * r.blockW;
            next = x + count * r.blockW;
        });
        // For an empty span next must still be x0; otherwise the last run must end exactly at x1.
        EXPECT_EQ(next, std::max(s.x0, s.x1));
    }
}

// The generator puts the layout name into the test name in place of an index. Names must be unique
// and hold nothing but letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllLayouts, GSAddressing, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds a new memory for each test, so lookups cached by one test are not seen by another.
class GSLocalMemoryTest : public ::testing::Test {
protected:
    GSLocalMemory mem{GSKernelChoice::Scalar};
};

// Worked values that do not use the model. For C_32, x 8 enters block 1 at 64 units, y 8 enters
// block 2 at 128, and a whole page is 32 * 64 = 2048 units.
TEST_F(GSLocalMemoryTest, KnownPixelAddresses) {
    const GSSwizzleLayout& c32 = GSPixelFormatTable[psm::C_32].swizzle;
    EXPECT_EQ(c32.pixelAddress(0, 1, 0, 0), 0u);
    EXPECT_EQ(c32.pixelAddress(0, 1, 8, 0), 64u);
    EXPECT_EQ(c32.pixelAddress(0, 1, 0, 8), 128u);
    EXPECT_EQ(c32.pixelAddress(0, 5, 64, 0), 2048u);
    EXPECT_EQ(c32.pixelAddress(0, 5, 0, 32), 2048u * 5);
    const GSSwizzleLayout& z32 = GSPixelFormatTable[psm::Z_32].swizzle;
    // Block 0 ^ 24 is block 24; dividing by the 64 units of a block removes the offset inside it.
    EXPECT_EQ(z32.pixelAddress(0, 1, 0, 0) / 64, 24u);
    const GSSwizzleLayout& p8 = GSPixelFormatTable[psm::P_8].swizzle;
    EXPECT_EQ(p8.pixelAddress(0, 2, 0, 2), 33u);
    EXPECT_EQ(p8.pixelAddress(0, 2, 4, 2), 1u);
}

// Codes without a format of their own must share the C_32 block table and image writer while
// staying recognisable by colorClass 3.
TEST_F(GSLocalMemoryTest, UnlistedCodesAreC32WithColourClass3) {
    for (uint32_t code : {3u, 5u, 0x20u, 0x3Fu}) {
        const GSPixelFormatInfo& row = GSPixelFormatTable[code];
        EXPECT_EQ(row.colorClass, 3);
        EXPECT_EQ(row.bitsPerPixel, 32);
        EXPECT_EQ(row.swizzle.blockTable, GSPixelFormatTable[psm::C_32].swizzle.blockTable);
        EXPECT_EQ(row.writeImage, GSPixelFormatTable[psm::C_32].writeImage);
    }
    EXPECT_EQ(GSPixelFormatTable[psm::C_16S].columnSize.width, 8);
    EXPECT_EQ(GSPixelFormatTable[psm::C_16].columnSize.width, 16);
    // pixelXor is the block XOR of 24 in pixel units: 24 * 128 = 0xC00 for 16-bit units and 24 *
    // 64 = 0x600 for 32-bit units.
    EXPECT_EQ(GSPixelFormatTable[psm::Z_16].swizzle.pixelXor, 0xC00u);
    EXPECT_EQ(GSPixelFormatTable[psm::Z_24].swizzle.pixelXor, 0x600u);
}

// Right and bottom edges are exclusive, so the page rectangle covers blocks 0 to 31 exactly.
TEST_F(GSLocalMemoryTest, RectangleCornerBlocks) {
    const GSRect page{0, 0, 64, 32};
    EXPECT_EQ(GSLocalMemory::RectStartBlock(0, 1, psm::C_32, page), 0u);
    EXPECT_EQ(GSLocalMemory::RectEndBlock(0, 1, psm::C_32, page), 31u);
    // For a whole depth page the range is still 0 to 31, although the corner pixels themselves lie
    // in blocks 0 ^ 24 = 24 and 31 ^ 24 = 7.
    EXPECT_EQ(GSLocalMemory::RectStartBlock(0, 1, psm::Z_32, page), 0u);
    EXPECT_EQ(GSLocalMemory::RectEndBlock(0, 1, psm::Z_32, page), 31u);
    // A single block does get the XOR: 1 ^ 24 = 25.
    EXPECT_EQ(GSLocalMemory::RectStartBlock(0, 1, psm::Z_32, GSRect{8, 0, 16, 8}), 25u);
    // A buffer ending past block 16383 wraps; its unwrapped end stays ordered above the start.
    const GSRect wide{0, 0, 128, 32};
    // The second page covers blocks 16384 to 16415, which wrap to 0 to 31. The wrapped end is
    // therefore 31 and the unwrapped end 16415.
    EXPECT_LT(GSLocalMemory::RectEndBlock(16352, 2, psm::C_32, wide), 16352u);
    EXPECT_GT(GSLocalMemory::RectEndBlockUnwrapped(16352, 2, psm::C_32, wide), 0x4000u);
    EXPECT_TRUE(GSLocalMemory::BlockRangesOverlap(16352, 2, psm::C_32, wide, 0, 1, psm::C_32, page));
    // A buffer at block 64 starts past the wrapped part, which ends at 31, so the two do not meet.
    EXPECT_FALSE(GSLocalMemory::BlockRangesOverlap(16352, 2, psm::C_32, wide, 64, 1, psm::C_32, page));
}

TEST_F(GSLocalMemoryTest, PageAlignmentAndPageOffsets) {
    EXPECT_TRUE(GSLocalMemory::RectPageAligned(psm::P_8, GSRect{128, 64, 256, 128}));
    // Pages of P_8 are 128 wide, so a left edge at 64 is in the middle of one.
    EXPECT_FALSE(GSLocalMemory::RectPageAligned(psm::P_8, GSRect{64, 64, 256, 128}));
    // Each edge has four bits, set when it is on a page boundary. The top edge, 5, is the one that
    // is not, and it clears the second-lowest group.
    EXPECT_EQ(GSLocalMemory::PageAlignedEdges(psm::C_32, GSRect{64, 5, 128, 32}), 0xFF0F);
    // The base lies 64 blocks, two pages, after the start. With one page per row that is the third
    // page down, y 64 to 96, and a width of 0 counts as 1.
    EXPECT_EQ(GSLocalMemory::RectOfPageOffset(0, 64, 0, psm::C_32), (GSRect{0, 64, 64, 96}));
    EXPECT_EQ(GSLocalMemory::RectOfPageOffset(0, 64, 1, psm::C_32), (GSRect{0, 64, 64, 96}));
    // Again two pages apart, but four pages fit in a row, so the result moves right to x 128 and
    // stays in the top row.
    EXPECT_EQ(GSLocalMemory::RectOfPageOffset(32, 96, 4, psm::C_16), (GSRect{128, 0, 192, 64}));
}

TEST_F(GSLocalMemoryTest, FrameDepthRecordsAreCachedPerFormatPair) {
    // Packs FBP in pages from bit 0, FBW from bit 16 and the format from bit 24, as in the FRAME
    // register.
    auto frame = [](uint32_t fbp, uint32_t fbw, uint32_t fpsm) { return fbp | fbw << 16 | fpsm << 24; };
    const auto& a = mem.FrameDepthPixelOffsets(frame(10, 10, psm::C_32), 20 | psm::Z_32 << 24);
    const auto& b = mem.FrameDepthPixelOffsets(frame(10, 10, psm::C_32), 20 | psm::Z_32 << 24);
    // Equal addresses show that the second call returned the stored record. The reference a is
    // read again after further lookups, so adding records must not move existing ones.
    EXPECT_EQ(&a, &b);
    // These pairs share a four-bit code; each must still get the record of its own formats.
    const auto& p4 = mem.FrameDepthPixelOffsets(frame(10, 10, psm::P_4), 20 | psm::Z_32 << 24);
    EXPECT_NE(&a, &p4);
    EXPECT_EQ(p4.fpsm, psm::P_4);
    const auto& z16s = mem.FrameDepthPixelOffsets(frame(10, 10, psm::C_32), 20 | psm::Z_16S << 24);
    const auto& ps24 = mem.FrameDepthPixelOffsets(frame(10, 10, psm::C_32), 20 | psm::PS24 << 24);
    EXPECT_NE(&z16s, &ps24);

    // Row and column entries address the pixels in 16-bit units.
    const GSSwizzleLayout& c32 = GSPixelFormatTable[psm::C_32].swizzle;
    const GSSwizzleLayout& zl = GSPixelFormatTable[psm::Z_32].swizzle;
    // The rows lie on both sides of a page edge and reach the last line; a column entry covers
    // four pixels, hence x / 4.
    for (int y : {0, 1, 31, 32, 100, 2047})
        for (int x : {0, 4, 60, 64, 1020}) {
            const uint32_t fa = c32.pixelAddress(10 * 32, 10, x, y) & 0xFFFFF;
            // The depth buffer takes the frame's width of 10, as it has none of its own.
            const uint32_t za = zl.pixelAddress(20 * 32, 10, x, y) & 0xFFFFF;
            // Memory holds 0x100000 32-bit units, or 0x200000 16-bit units, so the pixel address
            // doubles and the sum is masked to 21 bits before comparing.
            EXPECT_EQ(static_cast<uint32_t>(a.rows[y].frame + a.columns[x / 4].frame) & 0x1FFFFF, fa * 2);
            EXPECT_EQ(static_cast<uint32_t>(a.rows[y].depth + a.columns[x / 4].depth) & 0x1FFFFF, za * 2);
        }
}

// Lists, for each page of memory, the texture tiles that lie in it. Zero bits in clearMask mark
// the tiles of an entry, so the inverted mask is counted.
TEST_F(GSLocalMemoryTest, PageTileListsCoverEveryTileOnce) {
    // C_32, 256 x 64 texels at TBP0 0 with TBW 4: pages 0-7, 32 tiles each.
    const uint64_t tex0 = 0 | uint64_t{4} << 14 | uint64_t{psm::C_32} << 20 | uint64_t{8} << 26 | uint64_t{6} << 30;
    const GSPageTileLists& lists = mem.PageToTileList(tex0);
    EXPECT_EQ(&lists, &mem.PageToTileList(tex0));
    int tiles = 0;
    // 16384 blocks at 32 per page make 512 pages.
    for (int p = 0; p < 512; ++p)
        for (const auto& e : lists.pages[p]) tiles += __builtin_popcount(~e.clearMask);
    // The 256 x 64 texture is 4 pages wide and 2 high, giving 8 pages of 32 tiles.
    EXPECT_EQ(tiles, 32 * 8);
    EXPECT_FALSE(lists.pages[0].empty());
    EXPECT_TRUE(lists.pages[8].empty());
    // An oversized texture is walked as 2048 x 2048.
    const uint64_t big = uint64_t{psm::C_32} << 20 | uint64_t{12} << 26 | uint64_t{12} << 30 | uint64_t{32} << 14;
    // Sizes of 12 mean 4096 x 4096 texels; the check asks that the walk finishes and yields tiles.
    int bigTiles = 0;
    for (const auto& page : mem.PageToTileList(big).pages)
        for (const auto& e : page) bigTiles += __builtin_popcount(~e.clearMask);
    EXPECT_GT(bigTiles, 0);
}

}  // namespace
