// GSDevice11's surfaces on Wine's Direct3D 11: allocation, uploads and read-backs of every format, pending
// clears and rectangle copies. The oracle is the bytes the test wrote (exact).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "moltra/GS/Renderers/DX11/GSDevice11.h"
#include "tests/moltra/GS/GSLogCapture.h"
#include "tests/windows/DeviceTestSupport.h"
#include "tests/windows/WindowsTestSupport.h"

namespace {

using gs_texture_usage::kFeedback;
using gs_texture_usage::kRenderTarget;
using gs_texture_usage::kSampled;
using gs_texture_usage::kStorage;
using namespace gs_texture_format;
// Runs one shared GSDevice11 through surface work and compares what reads back with bytes computed
// in the test. The suite set-up fills static members with the environment and the device, so the
// tests share device state but create their own surfaces through make and fetch the contents
// through readBack. A clear is only recorded on the surface at first: the tests follow the
// surface's state from ClearPending to Valid, which a partial copy or a read-back brings about.
// The format tests reuse the same fixture with a byte pattern fitted to each format.
constexpr uint8_t kDepthUsage = gs_texture_usage::kDepthStencil;

class Device11Textures : public testing::Test {
protected:
    // The environment has to exist before the device is created and initialized. The result is
    // stored rather than asserted here, so that SetUp can report it for each test.
    static void SetUpTestSuite() {
        s_environment = new windows_test::RendererEnvironment;
        s_device = new GSDevice11;
        s_initialized = s_device->InitializeDevice(gs_vsync_mode::kFifo, false);
    }
    // The reverse of the set-up: the device is shut down, then deleted, and the environment goes
    // last. Surfaces are locals of the tests, so they are released before this runs.
    static void TearDownTestSuite() {
        s_device->ShutdownDevice();
        delete s_device;
        delete s_environment;
    }
    // A fatal failure here keeps the test body from running, so no test uses a device that failed
    // to initialize.
    void SetUp() override { ASSERT_TRUE(s_initialized); }

    // The caller owns the surface. A refused allocation comes back as an empty pointer, which the
    // tests check before use. The level count is last here so it can default to 1, while
    // AllocateTexture takes it before the format.
    static std::unique_ptr<GSTexture11> make(uint8_t usage, int32_t width, int32_t height, uint8_t format,
                                             int32_t levels = 1) {
        return std::unique_ptr<GSTexture11>(
            static_cast<GSTexture11*>(s_device->AllocateTexture(usage, width, height, levels, format)));
    }

    static std::vector<uint8_t> readBack(GSTexture11& texture) { return windows_test::ReadBack(*s_device, texture); }

    static windows_test::RendererEnvironment* s_environment;
    static GSDevice11* s_device;
    static bool s_initialized;
};

windows_test::RendererEnvironment* Device11Textures::s_environment;
GSDevice11* Device11Textures::s_device;
bool Device11Textures::s_initialized;

class Device11TextureFormats : public Device11Textures, public testing::WithParamInterface<uint8_t> {};

// Bytes every format keeps as they are: no NaN or denormal floats, depths within 0 to 1, no stencil padding.
std::vector<uint8_t> patternFor(uint8_t format, size_t size) {
    std::vector<uint8_t> bytes(size);
    // The step of 7 is odd, so the byte values repeat only after 256 bytes, and a shifted row or
    // pixel shows up as a difference.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    // Overwrites the pattern with floats that cycle through 0, 0.125 and so on up to 0.875. With a
    // stride of 8, offset 40 is element 5 and gets 0.625 in its first four bytes and zeros in the
    // other four.
    const auto setFloats = [&](size_t stride, size_t floatBytes) {
        for (size_t i = 0; i + floatBytes <= size; i += stride) {
            const float value = 0.125f * static_cast<float>((i / stride) % 8);
            std::memcpy(&bytes[i], &value, sizeof value);
            if (floatBytes == 8) std::memset(&bytes[i + 4], 0, 4);  // stencil and padding
        }
    };
    if (format == kFloat32 || format == kPrimID) setFloats(4, 4);
    if (format == kDepthStencil) setFloats(8, 8);
    // In a little-endian half the odd byte holds the sign and exponent. The mask clears the sign
    // and the top exponent bit, which rules out infinities and NaN: at i = 34 the high byte 35 * 7
    // + 3 = 0xF8 becomes 0x38.
    if (format == kHalfColor)
        for (size_t i = 0; i + 2 <= size; i += 2) bytes[i + 1] &= 0x3B;  // finite halves of 0 to 0.875
    return bytes;
}

}  // namespace

TEST_P(Device11TextureFormats, UploadThenDownloadGivesTheSameBytes) {
    const uint8_t format = GetParam();
    constexpr int32_t kSize = 16;
    const std::unique_ptr<GSTexture11> texture = make(kSampled, kSize, kSize, format);
    ASSERT_TRUE(texture);
    // Pitch and byte count come from the texture, because block-compressed formats count rows of
    // blocks and not rows of pixels.
    const uint32_t pitch = texture->RowBytes(kSize);
    const std::vector<uint8_t> pixels = patternFor(format, texture->UploadByteSize(kSize, pitch));
    ASSERT_TRUE(texture->UploadRect(GSRect{0, 0, kSize, kSize}, pixels.data(), pitch, 0));
    // The upload sets this flag even though the texture has a single level.
    EXPECT_TRUE(texture->mipmapsPending);
    const std::vector<uint8_t> back = readBack(*texture);
    if (format == kDepthStencil) {
        // Only the depth half of each 8-byte pixel is kept.
        ASSERT_EQ(back.size(), pixels.size());
        for (size_t i = 0; i < back.size(); i += 8) ASSERT_EQ(std::memcmp(&back[i], &pixels[i], 4), 0) << i;
    } else {
        EXPECT_EQ(back, pixels);
    }
}

// The end of Range is exclusive, hence the + 1 to include kBC7. std::to_string takes the uint8_t
// as an integer, so test names end in digits and not in a raw character.
INSTANTIATE_TEST_SUITE_P(EveryFormat, Device11TextureFormats, testing::Range<uint8_t>(kColor, kBC7 + 1),
                         [](const testing::TestParamInfo<uint8_t>& info) { return std::to_string(info.param); });

TEST_F(Device11Textures, ABlockCompressedUploadCoversWholeBlocks) {
    const std::unique_ptr<GSTexture11> texture = make(kSampled, 16, 16, kBC7);
    ASSERT_TRUE(texture);
    // A 16 x 16 BC7 surface is four rows of four 16-byte blocks, so a row is 64 bytes and the
    // whole is 256.
    const std::vector<uint8_t> zeros(4 * 16 * 4, 0);
    ASSERT_TRUE(texture->UploadRect(GSRect{0, 0, 16, 16}, zeros.data(), 64, 0));
    // (5, 6)-(9, 9) becomes the blocks of (4, 4)-(12, 12): two by two blocks of 16 bytes.
    std::vector<uint8_t> blocks(2 * 2 * 16);
    // The values run from 0x40 to 0x7F, all different and none zero, so a block that is misplaced
    // or left unwritten cannot match.
    for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(0x40 + i);
    ASSERT_TRUE(texture->UploadRect(GSRect{5, 6, 9, 9}, blocks.data(), 32, 0));
    const std::vector<uint8_t> back = readBack(*texture);
    ASSERT_EQ(back.size(), 4u * 64);
    for (int by = 0; by < 4; ++by) {
        for (int bx = 0; bx < 4; ++bx) {
            const bool written = bx >= 1 && bx <= 2 && by >= 1 && by <= 2;
            const uint8_t* block = &back[by * 64 + bx * 16];
            // The source holds only the two by two written blocks, so its index starts at block
            // (1, 1). Block (2, 1) is read back at byte 96 and compared with byte 16 of the
            // source.
            const uint8_t* expected = written ? &blocks[(by - 1) * 32 + (bx - 1) * 16] : zeros.data();
            EXPECT_EQ(std::memcmp(block, expected, 16), 0) << bx << "," << by;
        }
    }
    EXPECT_FALSE(texture->UploadRect(GSRect{0, 0, 4, 4}, blocks.data(), 32, 1));  // no level 1
}

TEST_F(Device11Textures, BindFlagsFollowUsageLevelsAndFormat) {
    const std::unique_ptr<GSTexture11> mipmapped = make(kSampled, 256, 256, kColor, 8);
    ASSERT_TRUE(mipmapped);
    // Direct3D 11 generates mipmaps only for textures bound both as shader resource and as render
    // target, so a sampled colour texture with several levels needs the target flag too.
    EXPECT_EQ(mipmapped->Desc().BindFlags, UINT{D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET});
    EXPECT_EQ(mipmapped->Desc().MiscFlags, UINT{D3D11_RESOURCE_MISC_GENERATE_MIPS});
    EXPECT_EQ(mipmapped->mipLevels, 8);
    const std::unique_ptr<GSTexture11> compressed = make(kSampled, 256, 256, kBC1, 8);
    ASSERT_TRUE(compressed);
    // Block-compressed formats cannot be render targets, so neither the target flag nor mipmap
    // generation may be asked for, even with 8 levels.
    EXPECT_EQ(compressed->Desc().BindFlags, UINT{D3D11_BIND_SHADER_RESOURCE});
    EXPECT_EQ(compressed->Desc().MiscFlags, 0u);
    const std::unique_ptr<GSTexture11> target = make(kRenderTarget | kFeedback | kStorage, 8, 8, kColor);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->Desc().BindFlags,
              UINT{D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET | D3D11_BIND_UNORDERED_ACCESS});

    const gs_test::LogCapture log;
    // One texel over 16384, the largest 2D texture side in Direct3D 11. The capture has to exist
    // before this call to hold its message.
    EXPECT_FALSE(make(kRenderTarget, 16385, 16, kColor));
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11: Failed to allocate 16385x16 surface"));
}

TEST_F(Device11Textures, OnlyDepthSurfacesHaveAReadOnlyDepthView) {
    const std::unique_ptr<GSTexture11> color = make(kRenderTarget, 8, 8, kColor);
    const std::unique_ptr<GSTexture11> depth = make(kDepthUsage, 8, 8, kDepthStencil);
    ASSERT_TRUE(color && depth);
    EXPECT_EQ(color->ReadOnlyDepthStencilView(), nullptr);
    ID3D11DepthStencilView* view = depth->ReadOnlyDepthStencilView();
    ASSERT_NE(view, nullptr);
    D3D11_DEPTH_STENCIL_VIEW_DESC desc;
    view->GetDesc(&desc);
    // Only depth is read-only, so stencil can still be written through this view while the depth
    // is sampled.
    EXPECT_EQ(desc.Flags, UINT{D3D11_DSV_READ_ONLY_DEPTH});
    EXPECT_EQ(desc.Format, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
    EXPECT_EQ(depth->ReadOnlyDepthStencilView(), view);  // kept
}

TEST_F(Device11Textures, PendingClearsAreWrittenWhenTheSurfaceIsReadBack) {
    const std::unique_ptr<GSTexture11> color = make(kRenderTarget, 4, 4, kColor);
    ASSERT_TRUE(color);
    s_device->DeferColorClear(color.get(), 0x80FF4020);  // red in the low byte
    std::vector<uint8_t> expected;
    // The clear value is stored low byte first: 0x80FF4020 gives 20 40 FF 80 for each of the 16
    // pixels.
    for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {0x20, 0x40, 0xFF, 0x80});
    EXPECT_EQ(readBack(*color), expected);
    EXPECT_EQ(color->state, GSTextureState::Valid);

    const std::unique_ptr<GSTexture11> single = make(kRenderTarget, 4, 4, kFloat32);
    ASSERT_TRUE(single);
    s_device->DeferDepthClear(single.get(), 0.75f);  // the float red value of a format 6 target
    const std::vector<uint8_t> back = readBack(*single);
    ASSERT_EQ(back.size(), 64u);
    float first;
    std::memcpy(&first, back.data(), sizeof first);
    EXPECT_EQ(first, 0.75f);
}

TEST_F(Device11Textures, MappingAReadBackTwiceMapsOnce) {
    const std::unique_ptr<GSTexture11> color = make(kRenderTarget, 4, 4, kColor);
    const std::unique_ptr<GSDownloadTexture> download = s_device->NewReadbackTexture(4, 4, kColor);
    ASSERT_TRUE(color && download);
    download->CopyRectFromTexture(GSRect{0, 0, 4, 4}, color.get(), GSRect{0, 0, 4, 4}, 0, false);
    ASSERT_TRUE(download->Map(GSRect{0, 0, 4, 4}));
    const uint8_t* first = download->mappedPointer;
    // The second Map succeeds and leaves the pointer as it was. Unmap then clears the pointer but
    // not copyIssued.
    EXPECT_TRUE(download->Map(GSRect{0, 0, 4, 4}));
    EXPECT_EQ(download->mappedPointer, first);
    download->Unmap();
    EXPECT_EQ(download->mappedPointer, nullptr);
    EXPECT_TRUE(download->copyIssued);
}

TEST_F(Device11Textures, RectangleCopies) {
    const std::unique_ptr<GSTexture11> source = make(kRenderTarget, 8, 8, kColor);
    const std::unique_ptr<GSTexture11> destination = make(kRenderTarget, 16, 16, kColor);
    ASSERT_TRUE(source && destination);
    std::vector<uint8_t> pattern(8 * 8 * 4);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
    source->UploadRect(GSRect{0, 0, 8, 8}, pattern.data(), 32, 0);

    // An empty rectangle changes nothing, not even the destination's pending clear.
    s_device->DeferColorClear(destination.get(), 0xFF000000);
    // Left and right are both 2, so the rectangle has no width although it is 4 high.
    s_device->CopyTextureRect(source.get(), destination.get(), GSRect{2, 2, 2, 6}, 0, 0);
    EXPECT_EQ(destination->state, GSTextureState::ClearPending);

    // A partial copy lands at (dx, dy); the rest of the destination holds its clear.
    s_device->CopyTextureRect(source.get(), destination.get(), GSRect{2, 3, 6, 5}, 9, 10);
    EXPECT_EQ(destination->state, GSTextureState::Valid);
    const std::vector<uint8_t> back = readBack(*destination);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const bool copied = x >= 9 && x < 13 && y >= 10 && y < 12;
            const uint8_t* pixel = &back[(y * 16 + x) * 4];
            const uint8_t cleared[4] = {0, 0, 0, 0xFF};
            // Maps a destination pixel back to its source: (9, 10) comes from (2, 3), which is
            // byte (3 * 8 + 2) * 4 = 104 of the pattern.
            const uint8_t* expected = copied ? &pattern[((y - 10 + 3) * 8 + (x - 9 + 2)) * 4] : cleared;
            ASSERT_EQ(std::memcmp(pixel, expected, 4), 0) << x << "," << y;
        }
    }
}

TEST_F(Device11Textures, AFullCopyOfAClearPendingSourceMovesTheClear) {
    const std::unique_ptr<GSTexture11> source = make(kRenderTarget, 8, 8, kColor);
    const std::unique_ptr<GSTexture11> destination = make(kRenderTarget, 8, 8, kColor);
    ASSERT_TRUE(source && destination);
    // Gives the destination real contents of 0x11, so the clear that replaces them can be told
    // apart.
    const std::vector<uint8_t> ones(8 * 8 * 4, 0x11);
    destination->UploadRect(GSRect{0, 0, 8, 8}, ones.data(), 32, 0);
    s_device->DeferColorClear(source.get(), 0x55443322);
    s_device->CopyTextureRect(source.get(), destination.get(), GSRect{0, 0, 8, 8}, 0, 0);
    EXPECT_EQ(destination->state, GSTextureState::ClearPending);
    EXPECT_EQ(destination->clearValue, 0x55443322u);
    EXPECT_EQ(source->state, GSTextureState::ClearPending);  // no pixel was copied
    const std::vector<uint8_t> back = readBack(*destination);
    ASSERT_EQ(back.size(), 256u);
    EXPECT_EQ(back[0], 0x22);  // the moved clear, written when read back
}

TEST_F(Device11Textures, DepthSurfacesOfOtherSizesAreNotCopied) {
    const std::unique_ptr<GSTexture11> source = make(kDepthUsage, 8, 8, kDepthStencil);
    const std::unique_ptr<GSTexture11> destination = make(kDepthUsage, 16, 8, kDepthStencil);
    ASSERT_TRUE(source && destination);
    s_device->DeferDepthClear(destination.get(), 0.5f);
    const gs_test::LogCapture log(kLevelDev);
    // Direct3D 11 copies depth-stencil surfaces only as whole subresources, so differing sizes
    // rule the copy out. The refusal must come before the destination's pending clear is touched.
    s_device->CopyTextureRect(source.get(), destination.get(), GSRect{0, 0, 8, 8}, 0, 0);
    EXPECT_EQ(destination->state, GSTextureState::ClearPending);
    EXPECT_TRUE(gs_test::LogCapture::has("D3D11: CopyTextureRect: depth-stencil copy from 8x8 into 16x8 not made"));
}
