// The frame-buffer clear and the display read-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using namespace gscpu_test;

// Describes a frame at page 0 that is 10 * 64 = 640 pixels wide. The scissor bounds are inclusive:
// 0 to 639 is 640 columns.
GSContext frameContext(uint8_t psm, uint16_t x0, uint16_t x1, uint16_t y0, uint16_t y1) {
    GSContext c;
    c.fbp = 0;
    c.fbw = 10;
    c.psm = psm;
    c.scax0 = x0;
    c.scax1 = x1;
    c.scay0 = y0;
    c.scay1 = y1;
    return c;
}

TEST(GSCpuClear, AScreenClearRunsInBandsOfEightRowsOverTheScissor) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    b.SetRasterThreadOverride(4);
    GSContext context = frameContext(kPsmCt32, 0, 639, 0, 447);
    context.fbw = 11;  // a column to spare on the right
    // Marks the column just right of the scissor, two rows further down than the scissor reaches,
    // to catch a clear that runs over.
    for (uint32_t y = 0; y < 450; ++y) b.WritePixel(kPsmCt32, 0, 11, 640, y, 0x5555'5555);
    ASSERT_TRUE(b.ClearFramebuffer(context, 0x80C0'FFEE));
    // 448 rows in bands of eight are 56 bands.
    EXPECT_EQ(b.LastClearBands(), 56u);
    // The count takes in one column and two rows beyond the scissor, so it shows both gaps and
    // overruns. The exact figure is 640 * 448 = 286720.
    uint64_t cleared = 0;
    for (uint32_t y = 0; y < 450; ++y)
        for (uint32_t x = 0; x < 641; ++x) cleared += b.ReadPixel(kPsmCt32, 0, 11, x, y) == 0x80C0'FFEEu;
    EXPECT_EQ(cleared, 286720u);
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 11, 640, 0), 0x5555'5555u);
}

TEST(GSCpuClear, SixteenBitClearsSetTheAlphaBitFromAlphaOrFba) {
    struct Case {
        uint32_t alpha;
        uint64_t fba;
        uint32_t expected;
    };
    // The stored alpha bit turns on at alpha 0x40: 0x3F leaves it clear. FBA sets it even for
    // alpha 0. The white colour gives 0x7FFF in the other 15 bits.
    const Case cases[] = {{0x40, 0, 0x8000 | 0x7FFF}, {0x3F, 0, 0x7FFF}, {0x00, 1, 0x8000 | 0x7FFF}};
    for (const Case& c : cases) {
        AttachedBackend f;
        GSContext context = frameContext(kPsmCt16, 0, 3, 0, 3);
        context.fba = c.fba;
        ASSERT_TRUE(f.backend.ClearFramebuffer(context, c.alpha << 24 | 0xFFFFFF));
        for (uint32_t y = 0; y < 4; ++y)
            for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(f.backend.ReadPixel(kPsmCt16, 0, 10, x, y), c.expected);
    }
}

TEST(GSCpuClear, AnInvertedScissorClearsItsFirstColumnAndOtherFormatsAreDeclined) {
    AttachedBackend f;
    GSCpuBackend& b = f.backend;
    // The left edge, 9, lies right of the right edge, 5. Column 9 alone is still cleared, over
    // rows 0 to 2.
    ASSERT_TRUE(b.ClearFramebuffer(frameContext(kPsmCt32, 9, 5, 0, 2), 0x11));
    for (uint32_t x = 0; x < 12; ++x) EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 10, x, 1), x == 9 ? 0x11u : 0u) << x;
    // A refused clear returns false and leaves memory alone. The last check reads (0, 0), which is
    // inside all the refused scissors and outside the column cleared above.
    EXPECT_FALSE(b.ClearFramebuffer(frameContext(kPsmZ32, 0, 3, 0, 3), 0x11));
    EXPECT_FALSE(b.ClearFramebuffer(frameContext(kPsmT8, 0, 3, 0, 3), 0x11));
    GSContext noWidth = frameContext(kPsmCt32, 0, 3, 0, 3);
    noWidth.fbw = 0;
    EXPECT_FALSE(b.ClearFramebuffer(noWidth, 0x11));
    EXPECT_EQ(b.ReadPixel(kPsmCt32, 0, 10, 0, 0), 0u);
}

// ---- Display ----

uint64_t dispfb(uint32_t fbp, uint32_t fbw, uint32_t psm) {
    // Packs the base page from bit 0, the width in units of 64 pixels from bit 9 and the format
    // from bit 15. The start position is left zero, and a test that needs one adds it from bits 32
    // and 43.
    return fbp | fbw << 9 | psm << 15;
}
uint64_t display(uint32_t dw, uint32_t dh, uint32_t magh) {
    // dw and dh are stored as size minus one, with the width counted before it is divided by magh
    // + 1. For example, 1279 with magh 1 is 1280 / 2 = 640 pixels.
    return uint64_t{magh} << 23 | uint64_t{dw} << 32 | uint64_t{dh} << 44;
}

const uint8_t* pixelAt(const GsDisplayFrame& f, uint32_t x, uint32_t y) {
    // The row stride is fixed and does not shrink with frame.width, so it must not be computed
    // from the width. The casts widen before the multiplication.
    return &f.pixels[size_t{y} * GsDisplayFrame::kRowBytes + size_t{x} * 4];
}

// Starts from a new frame on each call, so an empty result cannot be confused with pixels of an
// earlier read.
GsDisplayFrame read(GSCpuBackend& b, const GsDisplayRequest& request) {
    GsDisplayFrame frame;
    b.ReadDisplayFrame(frame, request);
    return frame;
}

TEST(GSCpuDisplay, TheCircuitSizeFollowsDisplayAndSmallSizesGiveTheFullScreen) {
    AttachedBackend f;
    f.backend.WritePixel(kPsmCt32, 0, 10, 5, 0, 0x00336699);
    struct Case {
        uint32_t dw, dh, magh, width, height;
    };
    // The second case gives 64 / 2 = 32 columns, too small for a screen, so 640 x 448 is used
    // instead. The last gives 2560 / 2 = 1280 columns, which is held to 640, with its 512 rows
    // kept.
    const Case cases[] = {
        {1279, 447, 1, 640, 448}, {63, 447, 1, 640, 448}, {511, 255, 0, 512, 256}, {2559, 511, 1, 640, 512}};
    for (const Case& c : cases) {
        GsDisplayRequest request;
        request.pmode = 1;
        request.dispfb1 = dispfb(0, 10, kPsmCt32);
        request.display1 = display(c.dw, c.dh, c.magh);
        const GsDisplayFrame frame = read(f.backend, request);
        EXPECT_EQ(frame.width, c.width) << c.dw;
        EXPECT_EQ(frame.height, c.height) << c.dw;
        // The buffer has room for 512 rows at the full stride whatever height is reported.
        ASSERT_EQ(frame.pixels.size(), size_t{GsDisplayFrame::kRowBytes} * 512);
        // Byte 0 is red and byte 2 is blue. Byte 3 is 0xFF although the stored alpha is 0.
        EXPECT_EQ(pixelAt(frame, 5, 0)[0], 0x99);
        EXPECT_EQ(pixelAt(frame, 5, 0)[2], 0x33);
        EXPECT_EQ(pixelAt(frame, 5, 0)[3], 0xFF);
    }
}

TEST(GSCpuDisplay, EachDisplayFormatReadsItsPixelsFromTheCircuitsPosition) {
    // The start (37, 5) is not a multiple of eight in either direction, so the read begins inside
    // a block and cannot copy whole blocks only.
    constexpr uint32_t kFbp = 20, kDbx = 37, kDby = 5, kWidth = 512, kHeight = 100;
    // Mixes x and y into all the bytes, so that a pixel taken from a wrong place is very likely to
    // differ.
    const auto value = [](uint32_t x, uint32_t y) { return (x * 0x0107'0503u) ^ (y * 0x0B0D'1113u); };
    // Widens five bits to eight by repeating the top bits: 31 becomes 248 | 7 = 255 and 16 becomes
    // 128 | 4 = 132.
    const auto expand = [](uint32_t c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); };
    for (const uint8_t psm : {kPsmCt32, kPsmCt24, kPsmCt16, kPsmCt16S}) {
        SCOPED_TRACE(int{psm});
        AttachedBackend f;
        for (uint32_t y = kDby; y < kDby + kHeight; ++y)
            for (uint32_t x = kDbx; x < kDbx + kWidth; ++x) f.backend.WritePixel(psm, kFbp * 32, 10, x, y, value(x, y));
        GsDisplayRequest request;
        request.pmode = 1;
        request.dispfb1 = dispfb(kFbp, 10, psm) | uint64_t{kDbx} << 32 | uint64_t{kDby} << 43;
        request.display1 = display(kWidth - 1, kHeight - 1, 0);
        const GsDisplayFrame frame = read(f.backend, request);
        ASSERT_EQ(frame.width, kWidth);
        ASSERT_EQ(frame.height, kHeight);
        int wrong = 0;
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                const uint32_t v = value(kDbx + x, kDby + y);
                uint8_t expected[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                       static_cast<uint8_t>(v >> 16), 0xFF};
                // The 16-bit formats keep five bits a channel, red lowest, so the expected bytes
                // come from the low 15 bits of the value.
                if (psm == kPsmCt16 || psm == kPsmCt16S)
                    for (int k = 0; k < 3; ++k) expected[k] = expand((v >> (5 * k)) & 31);
                // Reports the first three wrong pixels, since a layout error could otherwise print
                // 51200 failures. The total is checked after the loop.
                if (!std::equal(expected, expected + 4, pixelAt(frame, x, y)) && ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << x << ", " << y;
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(GSCpuDisplay, InterlacedFrameModeRepeatsEveryRow) {
    AttachedBackend f;
    for (uint32_t y = 0; y < 4; ++y) f.backend.WritePixel(kPsmCt32, 0, 10, 0, y, 0x10 * (y + 1));
    GsDisplayRequest request;
    request.pmode = 1;
    // Sets both the interlace bit and the frame mode bit.
    request.smode2 = 3;
    request.dispfb1 = dispfb(0, 10, kPsmCt32);
    request.display1 = display(639, 447, 0);
    const GsDisplayFrame frame = read(f.backend, request);
    // Output rows 0 and 1 show source row 0, and rows 6 and 7 show row 3, whose value is 0x40.
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(pixelAt(frame, 0, i)[0], 0x10 * (i / 2 + 1)) << i;
}

TEST(GSCpuDisplay, ABlackBufferAtPageZeroGivesWayToTheBufferBeingDrawn) {
    AttachedBackend f;
    f.backend.WritePixel(kPsmCt32, 300 * 32, 10, 7, 7, 0x00FF0000);  // past the 140 pages of FBP 0
    GsDisplayRequest request;
    request.pmode = 1;
    request.dispfb1 = dispfb(0, 10, kPsmCt32);
    request.display1 = display(639, 447, 0);
    // The display registers still name page 0, where all pixels are black, so the read turns to
    // the buffer that drawing context 1 renders to.
    request.frame1 = {300, 10, kPsmCt32, 0};
    const GsDisplayFrame frame = read(f.backend, request);
    EXPECT_EQ(frame.sourceWord0, 0u);
    // 300 is the FBP of frame1, while the displayed base stays 0 in sourceWord0.
    EXPECT_EQ(frame.sourceWord1, 300u);
    EXPECT_EQ(pixelAt(frame, 7, 7)[2], 0xFF);
}

TEST(GSCpuDisplay, TwoCircuitsMergeWithTheFixedAlphaAndSixteenBitWhiteStaysWhite) {
    AttachedBackend f;
    f.backend.WritePixel(kPsmCt32, 0, 10, 0, 0, 0x00C86420);     // circuit 1: R 0x20, G 0x64, B 0xC8
    // Page 200 lies past the 140 pages of circuit 1, so the two buffers do not overlap.
    f.backend.WritePixel(kPsmCt16, 200 * 32, 10, 0, 0, 0x7FFF);  // circuit 2: white
    f.backend.WritePixel(kPsmCt16, 200 * 32, 10, 1, 0, 0x7FFF);
    f.backend.WritePixel(kPsmCt32, 0, 10, 1, 0, 0x00FFFFFF);
    GsDisplayRequest request;
    request.pmode = 3 | 0x20 | 0x80 << 8;  // EN1, EN2, MMOD, ALP 0x80
    request.dispfb1 = dispfb(0, 10, kPsmCt32);
    request.display1 = display(639, 447, 0);
    request.dispfb2 = dispfb(200, 10, kPsmCt16);
    request.display2 = display(639, 447, 0);
    const GsDisplayFrame frame = read(f.backend, request);
    ASSERT_EQ(frame.width, 640u);
    const uint8_t c1[3] = {0x20, 0x64, 0xC8};
    // Circuit 2 is white, 255, and circuit 1 moves it by 128 / 255 of the difference. The division
    // truncates toward zero: red is 255 + 128 * (32 - 255) / 255 = 255 - 111 = 144.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(pixelAt(frame, 0, 0)[k], 255 + (128 * (c1[k] - 255)) / 255) << k;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(pixelAt(frame, 1, 0)[k], 0xFF) << k;
    EXPECT_EQ(pixelAt(frame, 0, 0)[3], 0xFF);

    // The 16-bit white has to come out as full 255 without the merge too. Its top bit is clear,
    // yet the output alpha is 0xFF.
    request.pmode = 2;  // circuit 2 alone
    const GsDisplayFrame white = read(f.backend, request);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(pixelAt(white, 0, 0)[k], 0xFF) << k;
}

TEST(GSCpuDisplay, NoUsableCircuitOrNoMemoryGivesAnEmptyFrame) {
    AttachedBackend f;
    GsDisplayRequest request;
    request.pmode = 1;  // enabled, but all of its fields zero
    EXPECT_TRUE(read(f.backend, request).pixels.empty());
    // Circuit 2 is enabled but its registers are zero. The valid buffer of circuit 1 must not
    // stand in for it.
    request.pmode = 2;
    request.dispfb1 = dispfb(0, 10, kPsmCt32);
    request.display1 = display(639, 447, 0);
    EXPECT_TRUE(read(f.backend, request).pixels.empty());  // only circuit 1 has a buffer
    request.pmode = 1;
    request.dispfb1 = dispfb(0, 10, kPsmZ32);
    EXPECT_TRUE(read(f.backend, request).pixels.empty());  // not a display format
    f.backend.AttachMemory(nullptr, 0);
    // The request is valid again, so the missing memory is the one reason left for an empty frame.
    request.dispfb1 = dispfb(0, 10, kPsmCt32);
    const GsDisplayFrame none = read(f.backend, request);
    EXPECT_TRUE(none.pixels.empty());
    EXPECT_EQ(none.width, 0u);
}

}  // namespace
