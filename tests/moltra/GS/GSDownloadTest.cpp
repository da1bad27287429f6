/*
 * Checks that reading an image back from GS local memory returns the bytes an upload stored. The
 * parameterised tests upload a rectangle through the format table's writeImage and read it with
 * GSDownloadImage, for each format in the list. The x and y passed by reference carry the
 * progress, so a read in pieces has to hand them on unchanged. Fixed cases with hand-computed
 * bytes cover cut-off pixels, odd 4-bit rows and the high-bit formats.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "moltra/GS/GSLocalMemory.h"
#include "tests/moltra/GS/GSTestMemory.h"

namespace {

using namespace gs_test;

constexpr uint32_t kFormats[] = {psm::C_32,  psm::C_24,  psm::C_16, psm::C_16S, psm::P_8,  psm::P_4,  psm::P_8H,
                                 psm::P_4HL, psm::P_4HH, psm::Z_32, psm::Z_24,  psm::Z_16, psm::Z_16S};

struct Rect {
    int left, top, width, height;
};
// The last one has ragged edges beside several whole block rows of every format.
constexpr Rect kRects[] = {{0, 0, 64, 32},   {3, 7, 37, 11}, {5, 2, 6, 9},
                           {2040, 1, 20, 4}, {9, 0, 1, 5},   {6, 3, 106, 70}};

class GSDownload : public ::testing::TestWithParam<uint32_t> {
protected:
    GSLocalMemory mem{GSKernelChoice::Detected};

    std::vector<uint8_t> download(const Rect& r, uint32_t bp, uint32_t bw, const std::vector<int>& pieces, int& x,
                                  int& y) {
        const int bytes = transferBytes(GetParam(), r.width, r.height);
        // The 16 extra bytes keep 0xEE unless a read writes past its count.
        std::vector<uint8_t> out(bytes + 16, 0xEE);
        x = r.left;
        y = r.top;
        int done = 0;
        // done moves the output on by each piece, and the final read takes the rest; with an empty
        // list that is the whole image in one call.
        auto read = [&](int n) {
            GSDownloadImage(mem, x, y, out.data() + done, n, source(bp, bw, GetParam()), srcPosition(r.left),
                            size(r.width, r.height));
            done += n;
        };
        for (int p : pieces) read(p);
        read(bytes - done);
        return out;
    }
};

TEST_P(GSDownload, ReturnsWhatTheUploadStored) {
    for (const Rect& r : kRects) {
        // Odd-width 4-bit rows continue in the middle of a byte, as the upload takes them.
        SCOPED_TRACE(::testing::Message() << r.left << "," << r.top << " " << r.width << "x" << r.height);
        // Random content goes in first, so that a pixel the upload or the download missed shows up
        // as a wrong value.
        fillRandom(mem, 21);
        const int bytes = transferBytes(GetParam(), r.width, r.height);
        auto data = randomBytes(bytes, 4);
        if (GSPixelFormatTable[GetParam()].transferBitsPerPixel == 4 && (r.width * r.height) % 2 != 0)
            data.back() &= 0x0F;  // the last byte holds one pixel
        GSTransferPosition pos;
        pos.x = r.left;
        pos.y = r.top;
        GSPixelFormatTable[GetParam()].writeImage(mem, pos, data.data(), bytes, destination(40, 2, GetParam()),
                                                  dstPosition(r.left), size(r.width, r.height));
        int x, y;
        const auto out = download(r, 40, 2, {}, x, y);
        ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + bytes), data);
        EXPECT_EQ(out[bytes], 0xEE);  // nothing past the count
        // A 4-bit transfer of an odd pixel count covers one nibble more, both ways.
        const int pixels = GSPixelFormatTable[GetParam()].transferBitsPerPixel == 4 ? bytes * 2 : r.width * r.height;
        // A complete read normally ends at the left edge, one row below the rectangle. For 4 bits
        // and 37 by 11 pixels at 3, 7 the 407 pixels take 204 bytes, counted as 408: x ends at 3 +
        // 408 % 37 = 4 and y at 7 + 11 = 18.
        EXPECT_EQ(x, r.left + pixels % r.width);
        EXPECT_EQ(y, r.top + pixels / r.width);

        // Piece by piece at every whole-pixel boundary.
        const int pixelBytes = std::max(1, GSPixelFormatTable[GetParam()].transferBitsPerPixel / 8);
        // The cut moves on by seven units at a time, for C_24 to 3, 24 and 45 bytes; a 4-bit
        // format uses single bytes, two pixels each.
        for (int p = pixelBytes; p < bytes; p += pixelBytes * 7) {
            int px, py;
            const auto split = download(r, 40, 2, {p}, px, py);
            ASSERT_EQ(split, out) << "split at " << p;
            ASSERT_EQ(px, x);
            ASSERT_EQ(py, y);
        }
    }
}

// Whole block rows longer than one run of block numbers, with ragged edges on both sides.
TEST_P(GSDownload, RowsLongerThanOneRunOfBlocksReturnWhatTheUploadStored) {
    // The buffer width of 17 is 17 * 64 = 1088 pixels, so columns 5 to 1028 stay inside one row of
    // it.
    const Rect r{5, 6, 1024, 50};
    fillRandom(mem, 23);
    const int bytes = transferBytes(GetParam(), r.width, r.height);
    const auto data = randomBytes(bytes, 6);
    GSTransferPosition pos;
    pos.x = r.left;
    pos.y = r.top;
    GSPixelFormatTable[GetParam()].writeImage(mem, pos, data.data(), bytes, destination(40, 17, GetParam()),
                                              dstPosition(r.left), size(r.width, r.height));
    int x, y;
    const auto out = download(r, 40, 17, {}, x, y);
    ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + bytes), data);
    EXPECT_EQ(out[bytes], 0xEE);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, GSDownload, ::testing::ValuesIn(kFormats));

class GSDownloadCases : public ::testing::Test {
protected:
    GSLocalMemory mem{GSKernelChoice::Scalar};
};

TEST_F(GSDownloadCases, IncompletePixelsAreNeitherWrittenNorCounted) {
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof out);
    int x = 0, y = 0;
    // Ten bytes hold three whole 24-bit pixels; the tenth byte stays as it was and x moves by 3
    // only.
    GSDownloadImage(mem, x, y, out, 10, source(0, 1, psm::C_24), srcPosition(0), size(8, 8));
    EXPECT_EQ(x, 3);
    EXPECT_EQ(out[9], 0xEE);
    std::memset(out, 0xEE, sizeof out);
    x = 0;
    GSDownloadImage(mem, x, y, out, 3, source(0, 1, psm::C_32), srcPosition(0), size(8, 8));
    EXPECT_EQ(x, 0);
    EXPECT_EQ(out[0], 0xEE);
    // PS24 gives no data here: neither the buffer nor the position may change.
    GSDownloadImage(mem, x, y, out, 16, source(0, 1, psm::PS24), srcPosition(0), size(8, 8));
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_EQ(x, 0);
}

TEST_F(GSDownloadCases, OddWidthFourBitReadNeverLooksRightOfTheRectangle) {
    const auto& row = GSPixelFormatTable[psm::P_4];
    for (int y = 0; y < 2; ++y) {
        row.writePixel(mem, 0, y, 0x1 + y, 0, 2);
        row.writePixel(mem, 1, y, 0x3 + y, 0, 2);
        row.writePixel(mem, 2, y, 0x5 + y, 0, 2);
        row.writePixel(mem, 3, y, 0xF, 0, 2);  // right of the rectangle
    }
    uint8_t out[3] = {};
    int x = 0, y = 0;
    GSDownloadImage(mem, x, y, out, 3, source(0, 2, psm::P_4), srcPosition(0), size(3, 2));
    // The first pixel goes to the low nibble: 1 and 3 make 0x31. The next bytes pair 5 with 2 and
    // 4 with 6, and the 0xF in column 3 must not appear.
    EXPECT_EQ(out[0], 0x31);
    EXPECT_EQ(out[1], 0x25);  // row 0 ends in the low nibble, row 1 begins in the high one
    EXPECT_EQ(out[2], 0x64);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 2);
}

TEST_F(GSDownloadCases, HighBitFormatsReadTheirBitsOfTheWord) {
    GSPixelFormatTable[psm::C_32].writePixel(mem, 0, 0, 0xA5123456, 0, 1);
    uint8_t out = 0;
    int x = 0, y = 0;
    GSDownloadImage(mem, x, y, &out, 1, source(0, 1, psm::P_8H), srcPosition(0), size(1, 1));
    EXPECT_EQ(out, 0xA5);
    x = y = 0;
    GSPixelFormatTable[psm::C_32].writePixel(mem, 1, 0, 0x7C000000, 0, 1);
    GSDownloadImage(mem, x, y, &out, 1, source(0, 1, psm::P_4HH), srcPosition(0), size(2, 1));
    // P_4HH takes the top four bits: 0xA of the first word goes low, 0x7 of the second high.
    EXPECT_EQ(out, 0x7A);
}

}  // namespace
