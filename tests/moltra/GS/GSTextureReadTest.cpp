/*
 * Checks the texture readers of the pixel format table against one another, so no stored reference
 * images are needed. Random bytes go into local memory and the palette, then the same texels are
 * read by block, by rectangle and one at a time, with scalar and with vector column kernels, and
 * have to come out equal. A few cases with hand-written pixels pin down the actual colours, which
 * mutual agreement alone can't prove. The last test covers the page walker, which lists the memory
 * pages a rectangle touches.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSTextureRead.h"
#include "tests/moltra/GS/GSTestMemory.h"

namespace {

using namespace gs_test;

// code is the index into GSPixelFormatTable, and palettised turns on the checks of the indexed
// readers. name ends up in the test name, so it may hold only letters, digits and underscores.
struct Format {
    const char* name;
    uint32_t code;
    bool palettised;
};
constexpr Format kFormats[] = {
    {"C_32", psm::C_32, false},   {"C_24", psm::C_24, false}, {"C_16", psm::C_16, false}, {"C_16S", psm::C_16S, false},
    {"P_8", psm::P_8, true},      {"P_4", psm::P_4, true},    {"P_8H", psm::P_8H, true},  {"P_4HL", psm::P_4HL, true},
    {"P_4HH", psm::P_4HH, true},  {"Z_32", psm::Z_32, false}, {"Z_24", psm::Z_24, false}, {"Z_16", psm::Z_16, false},
    {"Z_16S", psm::Z_16S, false}, {"code_05", 0x05, false},
};

// The two alpha values differ, so a reader that swaps TA0 and TA1 gives a different texel.
constexpr uint64_t kTexa = 0x80 | uint64_t{1} << 15 | uint64_t{0x40} << 32;  // TA0 0x80, AEM, TA1 0x40

// Runs each format once with scalar and once with detected kernels, on memory and a palette with
// the same contents both times.
class GSTextureRead : public ::testing::TestWithParam<std::tuple<Format, GSKernelChoice>> {
protected:
    void SetUp() override {
        // Without AVX2 the detected run has no vector kernels to exercise. A skip in SetUp also
        // keeps the test body from running.
        if (std::get<1>(GetParam()) == GSKernelChoice::Detected && !GSAvx2ColumnKernels())
            GTEST_SKIP() << "no AVX2 on this processor";
        fillRandom(mem, 41);
        // Make black and transparent-black texels common, so the AEM rules are exercised.
        for (size_t i = 0; i < 65536; i += 8) std::memset(mem.vm + i, 0, 2);
        // The palette is written directly, 256 entries of 4 bytes, so no CLUT load through TEX0 is
        // involved.
        const auto palette = randomBytes(1024, 42);
        std::memcpy(mem.clut.palette32, palette.data(), 1024);
    }
    const Format& format() const { return std::get<0>(GetParam()); }
    const GSPixelFormatInfo& row() const { return GSPixelFormatTable[format().code]; }
    // Built from the test parameter before SetUp runs, so the kernel choice is made before memory
    // is filled.
    GSLocalMemory mem{std::get<1>(GetParam())};
};

// Compares three routes to the same texels: the block reader, the rectangle reader on exactly that
// block, and the single-texel reader.
TEST_P(GSTextureRead, BlockReadsMatchTheTexelReaders) {
    const GSSize bs = row().blockSize;
    const uint32_t bp = 96, bw = 4;
    // Holds only TBP0 and TBW; the format comes from the table row whose readTexel is called.
    const uint64_t tex0 = bp | uint64_t{bw} << 14;
    const GSBufferLayout layout = GSMakeBufferLayout(bp, bw, format().code);
    std::vector<uint8_t> block(bs.width * bs.height * 4), rect(block.size()), indices(bs.width * bs.height);
    // A page is 8 x 4 or 4 x 8 blocks depending on the format, so twelve blocks each way cross
    // page borders in both directions.
    for (int by = 0; by < 12; ++by)
        for (int bx = 0; bx < 12; ++bx) {
            const int x0 = bx * bs.width, y0 = by * bs.height;
            // The block number already includes the base bp, which is why the block reader takes
            // no layout.
            const uint32_t number = layout.swizzle.blockNumber(bp, layout.pagesPerRow, x0, y0);
            row().readTextureBlock(mem, number, block.data(), bs.width * 4, kTexa);
            const GSRect r{x0, y0, x0 + bs.width, y0 + bs.height};
            row().readTexture(mem, layout, r, rect.data(), bs.width * 4, kTexa);
            ASSERT_EQ(block, rect) << "block " << bx << "," << by;
            for (int y = 0; y < bs.height; ++y)
                for (int x = 0; x < bs.width; ++x) {
                    uint32_t texel;
                    std::memcpy(&texel, block.data() + (y * bs.width + x) * 4, 4);
                    ASSERT_EQ(texel, row().readTexel(mem, x0 + x, y0 + y, tex0, kTexa)) << x0 + x << "," << y0 + y;
                }
            // The remaining checks need a palette index, which direct colour formats don't have.
            if (!format().palettised) continue;
            // The indexed readers give the index whose palette entry the colour readers return.
            row().readTextureBlockIndexed(mem, number, indices.data(), bs.width, kTexa);
            std::vector<uint8_t> rectIndices(indices.size());
            row().readTextureIndexed(mem, layout, r, rectIndices.data(), bs.width, kTexa);
            ASSERT_EQ(indices, rectIndices);
            for (size_t i = 0; i < indices.size(); ++i) {
                uint32_t texel;
                std::memcpy(&texel, block.data() + i * 4, 4);
                // Ties the two kinds of reader together: looking up the index in the palette has
                // to give the colour already read.
                ASSERT_EQ(texel, mem.clut.palette32[indices[i]]) << i;
            }
        }
}

// Reads 9 x 5 blocks in one call and compares each with its own block read, then looks at bytes
// next to the output.
TEST_P(GSTextureRead, WideRectangleEqualsItsBlocksAndLeavesTheRestAlone) {
    const GSSize bs = row().blockSize;
    // Base 0x3FF0 is 16 blocks below the end of memory, so most of the rectangle is read from the
    // wrapped part at block 0.
    const GSBufferLayout layout = GSMakeBufferLayout(0x3FF0, 8, format().code);  // wraps at block 0x4000
    // Twelve spare bytes after each row reveal writes past the row's end.
    const int w = bs.width * 9, h = bs.height * 5, pitch = w * 4 + 12;
    // The output starts one byte into this buffer, so it is also unaligned. The buffer has no room
    // for row h, so a reader that didn't leave out the cut blocks would run past its end.
    std::vector<uint8_t> wide(static_cast<size_t>(pitch) * h, 0xCD);
    // The right and bottom edges cut blocks: those are left out.
    row().readTexture(mem, layout, GSRect{0, 0, w + bs.width / 2, h + 1}, wide.data() + 1, pitch, kTexa);
    std::vector<uint8_t> block(bs.width * bs.height * 4);
    for (int by = 0; by < 5; ++by)
        for (int bx = 0; bx < 9; ++bx) {
            const uint32_t number =
                layout.swizzle.blockNumber(layout.bp, layout.pagesPerRow, bx * bs.width, by * bs.height);
            row().readTextureBlock(mem, number, block.data(), bs.width * 4, kTexa);
            for (int y = 0; y < bs.height; ++y)
                ASSERT_EQ(0, std::memcmp(wide.data() + 1 + (by * bs.height + y) * pitch + bx * bs.width * 4,
                                         block.data() + y * bs.width * 4, bs.width * 4));
        }
    // The byte before the first row and the first spare byte after it keep their fill value. The
    // half block at the right edge would have landed on the second one.
    EXPECT_EQ(wide[0], 0xCD);
    EXPECT_EQ(wide[1 + w * 4], 0xCD);
}

// Test names join format and kernel, as in P_8_scalar and P_8_vector, and have to be unique within
// the suite.
INSTANTIATE_TEST_SUITE_P(AllFormats, GSTextureRead,
                         ::testing::Combine(::testing::ValuesIn(kFormats),
                                            ::testing::Values(GSKernelChoice::Scalar, GSKernelChoice::Detected)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == GSKernelChoice::Scalar ? "_scalar" : "_vector");
                         });

// Runs both kernel sets on the same memory in one test, so a difference can come only from the
// kernels.
TEST(GSTextureReadPaths, VectorAndScalarReadersAgree) {
    if (!GSAvx2ColumnKernels()) GTEST_SKIP() << "no AVX2 on this processor";
    GSLocalMemory mem{GSKernelChoice::Detected};
    fillRandom(mem, 5);
    // The step of 6 makes the zeroed bytes start alternately at byte 0 and byte 2 of a 32-bit
    // unit.
    for (size_t i = 0; i < 65536; i += 6) std::memset(mem.vm + i, 0, 3);
    const auto palette = randomBytes(1024, 6);
    std::memcpy(mem.clut.palette32, palette.data(), 1024);
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        const GSPixelFormatInfo& row = GSPixelFormatTable[f.code];
        std::vector<uint8_t> a(4096), b(a.size());
        // A block is 256 bytes, so blocks 0 to 255 are exactly the 65536 bytes that had zeros
        // mixed in.
        for (uint32_t n = 0; n < 256; n += 3) {
            for (bool indexed : {false, true}) {
                // The indexed reader is called for direct colour formats too, so each listed table
                // row needs one.
                const auto read = indexed ? row.readTextureBlockIndexed : row.readTextureBlock;
                // Neither pitch is a multiple of 4, so rows start at varying alignments. The
                // widest block, 32 texels, still fits: 32 indices in 33 bytes and 128 colour bytes
                // in 130.
                const int pitch = indexed ? 33 : 130;
                // The kernels are switched with a static call rather than through mem, so each
                // switch has to come right before the read it is meant for.
                GSLocalMemory::UseKernels(*GSAvx2ColumnKernels());
                read(mem, n, a.data(), pitch, kTexa);
                GSLocalMemory::UseKernels(GSScalarColumnKernels());
                read(mem, n, b.data(), pitch, kTexa);
                // Both buffers start zeroed and are never cleared, so a stray write between rows
                // by one kernel set alone shows up here.
                ASSERT_EQ(a, b) << "block " << n << (indexed ? " indexed" : "");
            }
        }
    }
}

TEST(GSTextureReadPaths, GatherAndNoGatherAgree) {
    GSLocalMemory mem{GSKernelChoice::Detected};
    fillRandom(mem, 12);
    const auto palette = randomBytes(1024, 13);
    std::memcpy(mem.clut.palette32, palette.data(), 1024);
    std::vector<uint8_t> a(16 * 16 * 4), b(a.size());
    // 97 is 3 x 32 + 1, so n * 97 steps through all 32 block positions of a page twice while
    // spreading over memory, up to block 6111.
    for (uint32_t n = 0; n < 64; ++n) {
        GSReadTextureBlockP8(mem, n * 97, a.data(), 64, kTexa);
        GSReadTextureBlockP8NoGather(mem, n * 97, b.data(), 64, kTexa);
        ASSERT_EQ(a, b);
        // A P_8H block is 8 x 8 texels and fills just the first 256 bytes. The rest still holds
        // the P_8 result, already found equal, so comparing whole buffers remains valid.
        GSReadTextureBlockP8H(mem, n * 97, a.data(), 32, kTexa);
        GSReadTextureBlockP8HNoGather(mem, n * 97, b.data(), 32, kTexa);
        ASSERT_EQ(a, b);
    }
    // 128 x 64 texels are one whole P_8 page; this repeats the comparison for the rectangle
    // readers.
    const GSBufferLayout layout = GSMakeBufferLayout(64, 4, psm::P_8);
    std::vector<uint8_t> ra(128 * 64 * 4), rb(ra.size());
    GSReadTextureP8(mem, layout, GSRect{0, 0, 128, 64}, ra.data(), 512, kTexa);
    GSReadTextureP8NoGather(mem, layout, GSRect{0, 0, 128, 64}, rb.data(), 512, kTexa);
    EXPECT_EQ(ra, rb);
}

TEST(GSTextureReadCases, ConversionsOfSixteenAndTwentyFourBits) {
    GSLocalMemory mem{GSKernelChoice::Detected};
    const auto& c16 = GSPixelFormatTable[psm::C_16];
    // Black with the alpha bit clear, black with it set, white with it clear, and the lowest red
    // bit.
    const uint16_t units[4] = {0x0000, 0x8000, 0x7FFF, 0x0001};
    for (int i = 0; i < 4; ++i) c16.writePixel(mem, i, 0, units[i], 0, 1);
    uint32_t out[8][16];
    // TA0 is 0x80 and TA1 0x40 as in kTexa, but AEM is off.
    const uint64_t plain = 0x80 | uint64_t{0x40} << 32;
    c16.readTextureBlock(mem, 0, reinterpret_cast<uint8_t*>(out), 64, plain);
    // A clear alpha bit selects TA0 and a set one TA1. Each 5-bit channel moves up by three bits
    // with the low bits left zero, so 31 becomes 0xF8 and not 0xFF.
    EXPECT_EQ(out[0][0], 0x80000000u);
    EXPECT_EQ(out[0][1], 0x40000000u);
    EXPECT_EQ(out[0][2], 0x80F8F8F8u);
    c16.readTextureBlock(mem, 0, reinterpret_cast<uint8_t*>(out), 64, plain | 1 << 15);
    // With AEM on, only the unit that is zero throughout turns transparent. 0x8000 is black too,
    // but its alpha bit is set, so it keeps TA1.
    EXPECT_EQ(out[0][0], 0x00000000u);
    EXPECT_EQ(out[0][1], 0x40000000u);
    EXPECT_EQ(out[0][3], 0x80000008u);

    const auto& c32 = GSPixelFormatTable[psm::C_32];
    c32.writePixel(mem, 0, 0, 0xFF000000, 100, 1);
    c32.writePixel(mem, 1, 0, 0x00000001, 100, 1);
    c32.writePixel(mem, 2, 0, 0xAB000000, 100, 1);
    GSPixelFormatTable[psm::C_24].readTextureBlock(mem, 100, reinterpret_cast<uint8_t*>(out), 32, plain | 1 << 15);
    // C_24 ignores the top byte: 0xFF000000 counts as black and becomes 0 under AEM, whereas a
    // colour of 1 gets TA0.
    EXPECT_EQ(out[0][0], 0u);
    EXPECT_EQ(out[0][1], 0x80000001u);
    GSPixelFormatTable[psm::C_24].readTextureBlock(mem, 100, reinterpret_cast<uint8_t*>(out), 32, plain);
    EXPECT_EQ(out[0][0], 0x80000000u);

    // P_4HL and P_4HH are the two nibbles of bits 24-31; P_8H the whole byte.
    uint8_t idx[8][8];
    // Pixel 2 was written as 0xAB000000, so its low nibble is 0xB, its high nibble 0xA and the
    // byte 0xAB.
    GSPixelFormatTable[psm::P_4HL].readTextureBlockIndexed(mem, 100, idx[0], 8, plain);
    EXPECT_EQ(idx[0][2], 0xB);
    GSPixelFormatTable[psm::P_4HH].readTextureBlockIndexed(mem, 100, idx[0], 8, plain);
    EXPECT_EQ(idx[0][2], 0xA);
    GSPixelFormatTable[psm::P_8H].readTextureBlockIndexed(mem, 100, idx[0], 8, plain);
    EXPECT_EQ(idx[0][2], 0xAB);
}

// PS24 is missing from kFormats, so its rectangle reads are checked here, against a read of the
// same area from origin 0.
TEST(GSTextureReadCases, Ps24TexelsDoNotDependOnTheRectangleOrigin) {
    GSLocalMemory mem{GSKernelChoice::Detected};
    fillRandom(mem, 8);
    const GSBufferLayout layout = GSMakeBufferLayout(32, 4, psm::PS24);
    const auto& row = GSPixelFormatTable[psm::PS24];
    std::vector<uint32_t> whole(64 * 32), part(40 * 16);
    row.readTexture(mem, layout, GSRect{0, 0, 64, 32}, reinterpret_cast<uint8_t*>(whole.data()), 64 * 4, 0);
    row.readTexture(mem, layout, GSRect{16, 8, 56, 24}, reinterpret_cast<uint8_t*>(part.data()), 40 * 4, 0);
    // The part begins at (16, 8), so its texel (x, y) is texel (x + 16, y + 8) of the whole.
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 40; ++x) ASSERT_EQ(part[y * 40 + x], whole[(y + 8) * 64 + x + 16]) << x << "," << y;
    // The rectangle reader of the memory gives the same texels for a ragged rectangle.
    std::vector<uint32_t> ragged(13 * 7);
    mem.ReadTexture(layout, GSRect{5, 3, 18, 10}, reinterpret_cast<uint8_t*>(ragged.data()), 13 * 4, 0);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) ASSERT_EQ(ragged[y * 13 + x], whole[(y + 3) * 64 + x + 5]) << x << "," << y;
    // Texel 1 of a row is bytes 3-5 of the row's 16-bit units, with alpha 0.
    const auto& c16 = GSPixelFormatTable[psm::C_16];
    // Texels are packed three bytes apart. Texel 1 takes the high byte of unit 1, which is byte 3,
    // and both bytes of unit 2, bytes 4 and 5.
    const uint32_t u1 = c16.readPixel(mem, 1, 3, 32, 4), u2 = c16.readPixel(mem, 2, 3, 32, 4);
    EXPECT_EQ(whole[3 * 64 + 1], (u1 >> 8) | (u2 << 8));
}

// Compares ReadTexture with the single-texel reader for rectangles that need not start or end on
// block borders.
TEST(GSTextureReadCases, ReadTextureSplitsEdgesFromTheInterior) {
    GSLocalMemory mem{GSKernelChoice::Detected};
    fillRandom(mem, 9);
    const auto palette = randomBytes(1024, 10);
    std::memcpy(mem.clut.palette32, palette.data(), 1024);
    const GSBufferLayout layout = GSMakeBufferLayout(0, 2, psm::P_8);
    const uint64_t tex0 = uint64_t{2} << 14 | uint64_t{psm::P_8} << 20;
    const auto& row = GSPixelFormatTable[psm::P_8];
    // In order: one whole 16 x 16 block, a block plus one column, a rectangle without any whole
    // block, and whole blocks with edges on all four sides.
    for (const GSRect r : {GSRect{0, 0, 16, 16}, GSRect{0, 0, 17, 16}, GSRect{1, 1, 15, 15}, GSRect{3, 5, 61, 40}}) {
        SCOPED_TRACE(::testing::Message() << r.left << "," << r.top << "," << r.right << "," << r.bottom);
        const int w = r.right - r.left, h = r.bottom - r.top;
        alignas(32) static uint8_t out[64 * 64 * 4 + 64];
        for (int offset : {0, 4}) {  // 16-byte aligned interior, then not
            std::memset(out, 0, sizeof out);
            // Pads dst so that the first block-aligned column of the top row sits on a 16-byte
            // boundary when offset is 0. With left 3, that column is 13 texels or 52 bytes in, 52
            // % 16 is 4, and 12 bytes of padding bring it to 64.
            uint8_t* dst = out + offset + ((16 - (((r.left + 15) & ~15) - r.left) * 4 % 16) % 16);
            testing::internal::CaptureStdout();
            mem.ReadTexture(layout, r, dst, w * 4, 0);
            // Discards whatever was printed. The capture has to end before the next one begins,
            // because gtest allows one at a time.
            testing::internal::GetCapturedStdout();
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    uint32_t texel;
                    std::memcpy(&texel, dst + (y * w + x) * 4, 4);
                    ASSERT_EQ(texel, row.readTexel(mem, r.left + x, r.top + y, tex0, 0)) << x << "," << y;
                }
        }
    }
}

// The walker turns a rectangle into page ranges, one per row of pages, with exclusive ends.
TEST(GSPageWalker, PagesOfRectangles) {
    GSLocalMemory mem{GSKernelChoice::Scalar};
    auto pages = [](const GSPageWalker& w) {
        std::vector<uint32_t> out;
        w.ForEachPage([&](uint32_t p) { out.push_back(p); });
        return out;
    };
    GSPageWalker w = GSPageWalker::ForRect(GSMakeBufferLayout(0, 1, psm::C_32), GSRect{0, 0, 64, 32});
    EXPECT_EQ(w.rowCount, 1);
    EXPECT_EQ(w.firstStart, 0);
    EXPECT_EQ(w.firstEnd, 1);
    EXPECT_EQ(w.startPage, 0);
    EXPECT_FALSE(w.exceedsMemory);

    // Base 16 is the middle of a physical page, so the 32 blocks of this buffer page are blocks 16
    // to 47.
    w = GSPageWalker::ForRect(GSMakeBufferLayout(16, 1, psm::C_32), GSRect{0, 0, 64, 32});
    EXPECT_EQ(w.firstStart, 0);
    EXPECT_EQ(w.firstEnd, 2);  // blocks 16-31 of the buffer page spill into the next physical page
    w = GSPageWalker::ForRect(GSMakeBufferLayout(16, 1, psm::C_32), GSRect{0, 0, 16, 8});
    EXPECT_EQ(w.firstStart, 0);
    EXPECT_EQ(w.firstEnd, 1);  // blocks 0 and 1 stay in the first

    // Ten pages across and 60 down are 600 pages, but memory has 512. The walk then lists 512
    // pages, not 600.
    w = GSPageWalker::ForRect(GSMakeBufferLayout(0, 10, psm::C_32), GSRect{0, 0, 640, 60 * 32});
    EXPECT_TRUE(w.exceedsMemory);
    EXPECT_EQ(pages(w).size(), 512u);

    // Three page rows of a buffer three pages wide starting mid-page: each row's pages, no repeats.
    w = GSPageWalker::ForRect(GSMakeBufferLayout(8 * 32 + 16, 3, psm::C_32), GSRect{70, 10, 150, 80});
    // y 10..79 touches the page rows that start at 0, 32 and 64.
    EXPECT_EQ(w.rowCount, 3);
    const auto visited = pages(w);
    EXPECT_EQ(std::set<uint32_t>(visited.begin(), visited.end()).size(), visited.size());
    // Every block the rectangle covers lies in a visited page.
    const GSSwizzleLayout& l = GSPixelFormatTable[psm::C_32].swizzle;
    const std::set<uint32_t> set(visited.begin(), visited.end());
    // A page is 32 blocks, so a block number shifted right by 5 is its page. This proves that no
    // page is missed, not that none is superfluous.
    for (int y = 10; y < 80; ++y)
        for (int x = 70; x < 150; ++x)
            ASSERT_TRUE(set.count(l.blockNumber(8 * 32 + 16, 3, x, y) >> 5)) << x << "," << y;
}

}  // namespace
