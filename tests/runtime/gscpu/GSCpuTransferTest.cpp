// Image transfers: host-to-local data split anywhere, 4-bit packing, local copies in DIR order, and the
// local-to-host read-back.
#include <gtest/gtest.h>

#include <vector>

#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using namespace gscpu_test;

// Builds the registers of a host-to-local transfer (XDIR 0) whose rectangle starts at pixel (2, 3)
// of a buffer of width 1. The first pixel uploaded lands at x = 2, y = 3, so the tests read their
// results from there and not from the origin.
GsTransferRegisters upload(uint8_t dpsm, uint16_t width, uint16_t height, uint32_t dbp = 0) {
    GsTransferRegisters r;
    r.dbp = dbp;
    r.dbw = 1;
    r.dpsm = dpsm;
    r.dsax = 2;
    r.dsay = 3;
    r.rrw = width;
    r.rrh = height;
    r.xdir = 0;
    return r;
}

TEST(GSCpuTransfers, AUploadSplitInsideAPixelWritesEveryPixel) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    b.BeginTransfer(upload(kPsmCt24, 3, 1));
    const uint8_t bytes[9] = {0x01, 0x02, 0x03, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23};
    // Byte 3 (0x11) has to be kept between the calls until 0x12 and 0x13 arrive; pixelsDone counts
    // whole pixels only, so it is 1 here.
    b.WriteTransfer(bytes, 4);  // one pixel and a byte of the next
    EXPECT_EQ(b.GetTransferState().pixelsDone, 1u);
    b.WriteTransfer(bytes + 4, 5);
    EXPECT_EQ(b.ReadPixel(kPsmCt24, 0, 1, 2, 3), 0x030201u);
    EXPECT_EQ(b.ReadPixel(kPsmCt24, 0, 1, 3, 3), 0x131211u);
    EXPECT_EQ(b.ReadPixel(kPsmCt24, 0, 1, 4, 3), 0x232221u);
    // Filling the rectangle ends the transfer: the state's direction goes from the XDIR of 0 to 3.
    EXPECT_EQ(b.GetTransferState().direction, 3u);
}

TEST(GSCpuTransfers, FourBitUploadsTakeTheLowNibbleFirstAndStopAtTheRectangle) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    b.BeginTransfer(upload(kPsmT4, 3, 1));
    const uint8_t bytes[2] = {0x21, 0x43};
    // 0x21 gives the pixels 1 and 2, 0x43 gives 3; its upper 4 would be a fourth pixel in a
    // rectangle three wide.
    b.WriteTransfer(bytes, 2);
    EXPECT_EQ(b.ReadPixel(kPsmT4, 0, 1, 2, 3), 1u);
    EXPECT_EQ(b.ReadPixel(kPsmT4, 0, 1, 3, 3), 2u);
    EXPECT_EQ(b.ReadPixel(kPsmT4, 0, 1, 4, 3), 3u);
    EXPECT_EQ(b.ReadPixel(kPsmT4, 0, 1, 5, 3), 0u);  // the high nibble of the last byte is not a pixel
}

TEST(GSCpuTransfers, DataBeyondTheRectangleOrForAnUnsupportedFormatChangesNothing) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    b.BeginTransfer(upload(kPsmT8, 2, 1));
    const uint8_t bytes[4] = {7, 8, 9, 10};
    b.WriteTransfer(bytes, 4);
    // Only 7 and 8 fit the 2 x 1 rectangle, at x = 2 and x = 3.
    EXPECT_EQ(b.ReadPixel(kPsmT8, 0, 1, 3, 3), 8u);
    std::vector<uint8_t> before;
    b.CopyLocalMemory(before);
    b.WriteTransfer(bytes, 4);  // the rectangle is full
    std::vector<uint8_t> after;
    b.CopyLocalMemory(after);
    EXPECT_TRUE(before == after);

    // The earlier snapshot stays the reference, because this transfer must not write a byte
    // either.
    b.BeginTransfer(upload(0x3F, 2, 2));  // no such format
    b.WriteTransfer(bytes, 4);
    b.CopyLocalMemory(after);
    EXPECT_TRUE(before == after);
    const GsTransferState state = b.GetTransferState();
    EXPECT_EQ(state.direction, 0u);  // still waiting for data
    EXPECT_EQ(state.pixelsDone, 0u);
}

TEST(GSCpuTransfers, LocalCopiesInReverseOrderCopyTheSamePixels) {
    // Each order gets a backend with fresh memory, so the second pass cannot succeed on pixels the
    // first one left behind.
    for (uint8_t dir : {uint8_t{0}, uint8_t{3}}) {
        AttachedBackend f;
        GSCpuBackend& b = f.backend;
        // The four values 1, 2, 0x101 and 0x102 are distinct and nonzero, so a missing or swapped
        // pixel shows.
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 2; ++x) b.WritePixel(kPsmCt32, 0, 1, 10 + x, 20 + y, 0x100 * y + x + 1);
        GsTransferRegisters r;
        r.sbp = 0;
        r.sbw = 1;
        r.spsm = kPsmCt32;
        r.ssax = 10;
        r.ssay = 20;
        r.dbp = 64;
        r.dbw = 1;
        r.dpsm = kPsmCt32;
        r.dsax = 1;
        r.dsay = 2;
        r.rrw = r.rrh = 2;
        r.dir = dir;
        r.xdir = 2;
        // With XDIR 2 both ends are local memory: BeginTransfer does the whole copy and no
        // WriteTransfer follows.
        b.BeginTransfer(r);
        for (uint32_t y = 0; y < 2; ++y)
            for (uint32_t x = 0; x < 2; ++x)
                EXPECT_EQ(b.ReadPixel(kPsmCt32, 64, 1, 1 + x, 2 + y), 0x100 * y + x + 1) << int{dir} << x << y;
        EXPECT_EQ(b.GetTransferState().direction, 3u);
    }
}

TEST(GSCpuTransfers, ReadBackPacksPixelsAndIsTakenInPieces) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    for (uint32_t x = 0; x < 3; ++x) b.WritePixel(kPsmT4, 0, 1, x, 0, 0xA + x);
    GsTransferRegisters r;
    r.sbw = 1;
    r.spsm = kPsmT4;
    r.rrw = 3;
    r.rrh = 1;
    r.xdir = 1;
    b.BeginTransfer(r);
    // Three 4-bit pixels are 12 bits, rounded up to 2 bytes; the nibble left over reads as 0,
    // hence 0x0C below.
    EXPECT_EQ(b.GetTransferState().unreadBytes, 2u);
    uint8_t out[8] = {};
    EXPECT_EQ(b.ReadTransfer(out, 4), 2u);
    EXPECT_EQ(out[0], 0xBA);
    EXPECT_EQ(out[1], 0x0C);

    // Factors up to 3 carry nothing between bytes: 0x04030201 * 3 is 0x0C090603, read lowest byte
    // first as 3, 6, 9, 12.
    for (uint32_t x = 0; x < 3; ++x) b.WritePixel(kPsmCt32, 0, 1, x, 1, 0x04030201u * (x + 1));
    r.spsm = kPsmCt32;
    r.ssay = 1;
    b.BeginTransfer(r);
    std::vector<uint8_t> taken;
    uint64_t unread = b.GetTransferState().unreadBytes;
    EXPECT_EQ(unread, 12u);
    // The 12 bytes come as 5, 5 and 2, cutting through pixels; the 0 returned after them ends the
    // loop.
    for (uint32_t n; (n = b.ReadTransfer(out, 5)) != 0;) {
        taken.insert(taken.end(), out, out + n);
        const uint64_t now = b.GetTransferState().unreadBytes;
        EXPECT_EQ(now, unread - n);
        unread = now;
    }
    EXPECT_EQ(unread, 0u);
    EXPECT_EQ(b.ReadTransfer(out, 5), 0u);
    const std::vector<uint8_t> expected = {1, 2, 3, 4, 2, 4, 6, 8, 3, 6, 9, 12};
    EXPECT_EQ(taken, expected);
}

TEST(GSCpuTransfers, ThreadedUploadsReachMemoryBeforeAReadBack) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    b.SetThreaded(true);
    b.BeginTransfer(upload(kPsmCt32, 2, 1));
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The split falls inside the first pixel. ReadPixel follows with no explicit flush, so it must
    // itself wait for the queued upload.
    b.WriteTransfer(bytes, 3);
    b.WriteTransfer(bytes + 3, 5);
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 1, 3, 3), 0x08070605u);
}

}  // namespace
