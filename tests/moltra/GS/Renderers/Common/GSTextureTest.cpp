/*
 * Checks the size arithmetic, row copying, mipmap refresh and image saving of textures, using
 * headless classes that record the calls made on them. The format tests are arithmetic alone:
 * pixels are rounded up to whole 4 x 4 blocks before bytes are counted. The mipmap and image tests
 * judge by the recorded calls, so that record has to be new or cleared just before the step under
 * test. The image tests take their device from the shared fixture, while the others build their
 * own controls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"

namespace {

using testing_support::HeadlessDeviceTest;

// Each call makes its own controls object, so textures from two calls share no call record. The 16
// x 16 size is fixed because the checks that use this helper pass their own widths and heights.
GSTextureHeadless textureOf(uint8_t format, int32_t levels = 1) {
    return GSTextureHeadless(std::make_shared<GSHeadlessControls>(), 0, 16, 16, levels, format);
}

TEST(GSTextureFormats, BytesPerBlockAndSizes) {
    struct Case {
        uint8_t format;
        uint32_t bytes;
    };
    for (const Case c :
         {Case{0, 1}, Case{1, 4}, Case{3, 8}, Case{7, 1}, Case{8, 2}, Case{11, 8}, Case{12, 16}, Case{14, 16}}) {
        SCOPED_TRACE(int{c.format});
        EXPECT_EQ(GSTexture::GetCompressedBytesPerBlock(c.format), c.bytes);
    }
    // Widths round up to whole blocks: 10 pixels are 3 BC1 blocks of 8 bytes, 24 in all, while the
    // uncompressed colour format takes 10 x 4 = 40.
    EXPECT_EQ(textureOf(gs_texture_format::kBC1).RowBytes(10), 24u);
    EXPECT_EQ(textureOf(gs_texture_format::kColor).RowBytes(10), 40u);
    // The way back rounds up too: 40 bytes are two and a half BC3 blocks of 16 bytes, counted as 3
    // blocks or 12 pixels.
    EXPECT_EQ(textureOf(gs_texture_format::kBC3).PixelsPerRow(40), 12u);
    // Height counts in block rows, so 10 rows are 3 block rows of 64 bytes.
    EXPECT_EQ(textureOf(gs_texture_format::kBC3).UploadByteSize(10, 64), 192u);
    EXPECT_EQ(PixelsPerRowForFormat(gs_texture_format::kUInt16, 10), 5u);
    // A row of 640 x 4 = 2560 bytes is already a multiple of 256 and needs no padding. In the next
    // check 3 blocks of 8 bytes grow from 24 to 256, and 3 block rows make 768.
    EXPECT_EQ(ReadbackBufferSize(640, 480, 1, 256), 1228800u);
    EXPECT_EQ(ReadbackBufferSize(10, 10, 11, 256), 768u);
    EXPECT_TRUE(FormatNeedsStorageSupport(1));
    EXPECT_TRUE(FormatNeedsStorageSupport(6));
    EXPECT_FALSE(FormatNeedsStorageSupport(10));
}

TEST(GSTextureFormatsDeathTest, AnInvalidFormatEndsTheProcess) {
    // The call ends its process, so gtest runs it in a child process and matches the text against
    // the child's stderr.
    EXPECT_EXIT(GSTexture::GetCompressedBytesPerBlock(15), testing::ExitedWithCode(1), "Invalid texture format");
}

TEST(GSTextureFormats, DownloadRegionLayoutCountsBlocks) {
    GSDownloadTextureHeadless download(std::make_shared<GSHeadlessControls>(), 64, 64, gs_texture_format::kBC1);
    download.Map({0, 0, 64, 64});
    EXPECT_EQ(download.mappedPitch, 128u);  // 16 blocks of 8 bytes, aligned to 32
    EXPECT_EQ(download.AlignedRowPitch(10, 32), 32u);
    uint32_t offset = 0, rowBytes = 0, rows = 0;
    download.RegionLayout({8, 4, 20, 13}, offset, rowBytes, rows);
    // Top 4 skips one block row of 128 bytes and left 8 skips two blocks of 8. The width of 12
    // pixels is 3 blocks, and the height of 9 rounds up to 3 block rows.
    EXPECT_EQ(offset, 128u + 16u);
    EXPECT_EQ(rowBytes, 24u);
    EXPECT_EQ(rows, 3u);
}

// Rows between two pitches: block formats move block rows; a smaller destination pitch cuts each row, a larger
// one leaves its tail alone; equal pitches move the rows whole, their padding included.
TEST(GSTextureRows, CopyPitchedRowsMovesWhatEachPitchHolds) {
    struct Case {
        const char* why;
        uint8_t format;
        uint32_t height, sourcePitch, destinationPitch;
        size_t rowsMoved, bytesPerRow;
    };
    constexpr Case kCases[] = {
        {"BC7 of height 6: two block rows", gs_texture_format::kBC7, 6, 64, 64, 2, 64},
        {"narrower destination", gs_texture_format::kColor, 3, 48, 32, 3, 32},
        {"wider destination", gs_texture_format::kColor, 3, 32, 48, 3, 32},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        const GSTextureHeadless texture = textureOf(c.format);
        std::vector<uint8_t> source(size_t{c.sourcePitch} * 4);
        // Values start at 1 so that a moved byte differs from the zeroed destination. Only byte
        // 255 of the BC7 case wraps to 0, and it lies in row 3, which is not moved.
        for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i + 1);
        std::vector<uint8_t> destination(size_t{c.destinationPitch} * 4, 0);
        texture.CopyPitchedRows(destination.data(), source.data(), c.sourcePitch, c.destinationPitch, c.height);
        for (size_t row = 0; row < 4; ++row)
            for (size_t i = 0; i < c.destinationPitch; ++i) {
                const bool moved = row < c.rowsMoved && i < c.bytesPerRow;
                ASSERT_EQ(destination[row * c.destinationPitch + i], moved ? source[row * c.sourcePitch + i] : 0)
                    << "row " << row << " byte " << i;
            }
    }
}

TEST(GSTextureMips, RebuiltOnlyWhenPendingWithLevelsAndNotBlockCompressed) {
    struct Case {
        const char* why;
        uint8_t format;
        int32_t levels;
        bool pending, rebuilt;
    };
    const Case cases[] = {{"pending", gs_texture_format::kColor, 3, true, true},
                          {"not pending", gs_texture_format::kColor, 3, false, false},
                          {"one level", gs_texture_format::kColor, 1, true, false},
                          {"block compressed", gs_texture_format::kBC7, 3, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // New controls for each case keep the count to the calls of this one refresh.
        auto controls = std::make_shared<GSHeadlessControls>();
        GSTextureHeadless t(controls, 0, 16, 16, c.levels, c.format);
        t.mipmapsPending = c.pending;
        t.RefreshMipmapsIfPending();
        EXPECT_EQ(controls->calls.size(), c.rebuilt ? 1u : 0u);
        // The flag is checked only after a rebuild; the other cases do not pin down what becomes
        // of it.
        if (c.rebuilt) {
            EXPECT_FALSE(t.mipmapsPending);
        }
    }
}

using GSTextureImages = HeadlessDeviceTest;

TEST_F(GSTextureImages, FormatsWithoutAnImageFormAreRefused) {
    // The capture has to exist before the call whose message it looks for.
    testing_support::LogCapture log;
    std::unique_ptr<GSTexture> half(
        device->AllocateTexture(gs_texture_usage::kRenderTarget, 8, 8, 1, gs_texture_format::kHalfColor));
    EXPECT_FALSE(half->WriteImageFile("/nonexistent/half.png"));
    EXPECT_TRUE(log.Contains("Format 3 not saved to image"));
}

TEST_F(GSTextureImages, DepthIsWrittenThroughAnRgba8Target) {
    std::unique_ptr<GSTexture> depth(
        device->AllocateTexture(gs_texture_usage::kDepthStencil, 8, 4, 1, gs_texture_format::kDepthStencil));
    // Drops whatever setting up the depth texture recorded, so the lists below hold only what
    // WriteImageFile caused.
    device->ClearCalls();
    // The PNG writer refuses every image in this build, so the result is false; the road there is logged.
    EXPECT_FALSE(depth->WriteImageFile("/nonexistent/depth.png"));
    const std::vector<GSHeadlessCall> made = CallsOf(0);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].format, gs_texture_format::kColor);
    EXPECT_EQ(made[0].usage, gs_texture_usage::kRenderTarget);
    const std::vector<GSHeadlessCall> copies = CallsOf(7);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].source, depth.get());
    EXPECT_EQ(ConvertShaderOf(copies[0].shader), shader_convert::kDepth32ToRgba8);
    const std::vector<GSHeadlessCall> readbacks = CallsOf(29);
    ASSERT_EQ(readbacks.size(), 1u);
    EXPECT_EQ(readbacks[0].format, gs_texture_format::kColor);
    EXPECT_EQ(device->targetPool.size(), 1);  // the conversion target went back
}

}  // namespace
