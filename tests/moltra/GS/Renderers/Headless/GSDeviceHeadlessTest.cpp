/*
 * Checks a render device that draws in ordinary memory, by reading texels back after uploads,
 * clears, copies, colour conversions, merging and presenting. Colours are packed words with red in
 * the lowest byte and alpha in the highest, and rectangles are left, top, right, bottom with the
 * last two exclusive. Clears are deferred, so some tests look at a texture's state as well as its
 * stored texels. The device also records its calls and can be told to fail allocations, refuse
 * maps or return a chosen present result. Presenting runs from a window description through
 * BeginPresent and drawing to FinishPresent, which calls the observer and then the frame sink.
 */
#include <gtest/gtest.h>

#include <imgui.h>

#include <bit>
#include <memory>
#include <numeric>
#include <vector>

#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "platform/imgui/ImGuiTextures.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"

namespace {

using testing_support::HeadlessDeviceTest;

class GSDeviceHeadlessTest : public HeadlessDeviceTest {
protected:
    // Only fills in the window description. The back buffer is looked at after the next
    // BeginPresent, so a test has to call this first and then begin a frame.
    void OpenWindow(uint32_t width, uint32_t height) {
        device->window.kind = RenderWindowDesc::Native;
        device->window.surfaceWidth = width;
        device->window.surfaceHeight = height;
    }
};

TEST_F(GSDeviceHeadlessTest, DescribesItselfAndOffersNoOptionalFeature) {
    EXPECT_EQ(device->RenderApiKind(), gs_render_api::kNone);
    EXPECT_STREQ(RenderApiName(device->RenderApiKind()), "None");
    EXPECT_NE(device->DescribeDriver().find("Headless"), std::string::npos);
    EXPECT_EQ(device->features, 0u);
    EXPECT_FALSE(device->casSupported);
    EXPECT_EQ(device->maxTextureSize, 16384u);
    // The first argument is the vsync mode, which the device must store as given. The window stays
    // None, which is why the presenting tests have to describe one themselves.
    EXPECT_TRUE(device->InitializeDevice(1, true));
    EXPECT_EQ(device->vsyncMode, 1);
    EXPECT_EQ(device->window.kind, RenderWindowDesc::None);  // the host hands over no window
}

TEST_F(GSDeviceHeadlessTest, UploadedPixelsComeBackThroughADownloadTexture) {
    // The formats cover one-texel blocks and 4x4 compressed blocks. A size of 37 by 13 is no
    // multiple of four, so the BC1 upload has to round up to whole blocks in both directions.
    for (const uint8_t format : {gs_texture_format::kColor, gs_texture_format::kUNorm8, gs_texture_format::kBC1}) {
        SCOPED_TRACE(int{format});
        std::unique_ptr<GSTexture> t(device->AllocateTexture(0, 37, 13, 1, format));
        const uint32_t pitch = t->RowBytes(37);
        std::vector<uint8_t> pixels(t->UploadByteSize(13, pitch));
        // The bytes count up from 3 and wrap after 255, so a copy that starts at the wrong column
        // or row gives different bytes.
        std::iota(pixels.begin(), pixels.end(), uint8_t{3});
        ASSERT_TRUE(t->UploadRect({0, 0, 37, 13}, pixels.data(), pitch, 0));

        std::unique_ptr<GSDownloadTexture> readback = device->NewReadbackTexture(37, 13, format);
        // All four edges are multiples of four, so the area starts and ends on block borders for
        // BC1 as well and the same rectangle serves all three formats.
        const GSRect area{4, 4, 28, 12};
        readback->CopyRectFromTexture(area, t.get(), area, 0, false);
        EXPECT_TRUE(readback->copyIssued);
        readback->FlushReadback();
        ASSERT_TRUE(readback->Map(area));
        uint32_t offset, rowBytes, rows;
        readback->RegionLayout(area, offset, rowBytes, rows);
        // Offsets are counted in blocks, not texels. For BC1 the area starts at 4 / 4 = block row
        // 1 and block column 1; for a format with one-texel blocks it starts at row 4 and column
        // 4.
        const uint32_t block = t->BlockDimension(), bpb = GSTexture::GetCompressedBytesPerBlock(format);
        for (uint32_t r = 0; r < rows; ++r) {
            // The two sides step by their own pitch, since the readback buffer may pad its rows
            // differently from the upload. Only rowBytes of a row are compared, so padding never
            // counts.
            const uint8_t* got = readback->mappedPointer + offset + r * readback->mappedPitch;
            const uint8_t* want = pixels.data() + (4 / block + r) * pitch + (4 / block) * bpb;
            ASSERT_EQ(std::vector<uint8_t>(got, got + rowBytes), std::vector<uint8_t>(want, want + rowBytes));
        }
    }
}

TEST_F(GSDeviceHeadlessTest, PendingClearsAreWrittenAtTheNextUse) {
    std::unique_ptr<GSTexture> target(device->ObtainRenderTarget(4, 4, gs_texture_format::kColor, true, false));
    device->DeferColorClear(target.get(), 0x80402010);
    std::unique_ptr<GSDownloadTexture> readback = device->NewReadbackTexture(4, 4, gs_texture_format::kColor);
    // The copy is the next use of the target: it has to write the deferred clear into the texels
    // before reading them, which also moves the state on to Valid.
    readback->CopyRectFromTexture({0, 0, 4, 4}, target.get(), {0, 0, 4, 4}, 0, false);
    EXPECT_EQ(target->state, GSTextureState::Valid);
    ASSERT_TRUE(readback->Map({0, 0, 4, 4}));
    uint32_t pixel;
    // Row 3 and byte 12 are the last texel of the 4x4 picture (column 3 at 4 bytes each), so a
    // clear that stopped early would show.
    std::memcpy(&pixel, readback->mappedPointer + readback->mappedPitch * 3 + 12, 4);
    EXPECT_EQ(pixel, 0x80402010u);

    std::unique_ptr<GSTexture> depth(device->ObtainDepthStencil(2, 2, false, false));
    device->DeferDepthClear(depth.get(), 0.25f);
    // Nothing uses the depth texture here, so the test commits the pending clear itself; without
    // that BlockAt would look at texels the clear has not reached yet.
    static_cast<GSTextureHeadless*>(depth.get())->CommitClear();
    float d;
    std::memcpy(&d, static_cast<GSTextureHeadless*>(depth.get())->BlockAt(0, 1, 1), 4);
    EXPECT_EQ(d, 0.25f);
}

TEST_F(GSDeviceHeadlessTest, CopiesWriteOnlyTheChannelsOfTheirMask) {
    std::unique_ptr<GSTextureHeadless> source(SolidTexture(4, 4, 0x40302010));
    std::unique_ptr<GSTextureHeadless> target(SolidTexture(8, 8, 0x04030201));
    // Mask 0x5 has bits 0 and 2 set, which are red and blue. Red 0x10 and blue 0x30 come from the
    // source, while green 0x02 and alpha 0x04 stay from the target, giving 0x04300210.
    device->StretchCopy(source.get(), {0, 0, 1, 1}, target.get(), {0, 0, 8, 8},
                        MakeConvertShaderDescriptor(shader_convert::kCopy, 0x5, false, false), false);
    EXPECT_EQ(PixelOf(*target, 0, 0), 0x04300210u);
    EXPECT_EQ(PixelOf(*target, 7, 7), 0x04300210u);
}

TEST_F(GSDeviceHeadlessTest, StretchCopiesSampleNearestOrBilinear) {
    auto* source = static_cast<GSTextureHeadless*>(device->AllocateTexture(0, 2, 1, 1, gs_texture_format::kColor));
    const uint32_t two[2] = {0xFF000000, 0xFF0000FF};
    source->UploadRect({0, 0, 2, 1}, two, 8, 0);
    // From here the unique_ptr owns the texture, and the raw pointer stays usable for as long as
    // owner lives.
    std::unique_ptr<GSTexture> owner(source);
    std::unique_ptr<GSTextureHeadless> target(SolidTexture(4, 1, 0));
    const uint32_t copy = MakeConvertShaderDescriptor(shader_convert::kCopy, 0xF, false, false);
    // Two texels are stretched over four, so a target centre x + 0.5 falls on source position (x +
    // 0.5) / 2. Target 1 lands on 0.75, inside texel 0, and target 2 on 1.25, inside texel 1.
    device->StretchCopy(source, {0, 0, 1, 1}, target.get(), {0, 0, 4, 1}, copy, false);
    EXPECT_EQ(PixelOf(*target, 1, 0) & 0xFF, 0u);
    EXPECT_EQ(PixelOf(*target, 2, 0) & 0xFF, 0xFFu);
    // Bilinear weights are measured between texel centres at 0.5 and 1.5. Target 1 at 0.75 is a
    // quarter of the way, 0.25 x 255 = 63.75, rounded to 0x40; target 2 is three quarters, 191.25,
    // rounded to 0xBF. Target 0 at 0.25 lies before the first centre and takes texel 0 alone.
    device->StretchCopy(source, {0, 0, 1, 1}, target.get(), {0, 0, 4, 1}, copy, true);
    EXPECT_EQ(PixelOf(*target, 0, 0) & 0xFF, 0u);     // clamped at the edge
    EXPECT_EQ(PixelOf(*target, 1, 0) & 0xFF, 0x40u);  // a quarter of the way
    EXPECT_EQ(PixelOf(*target, 2, 0) & 0xFF, 0xBFu);
}

TEST_F(GSDeviceHeadlessTest, OtherConvertShadersAreLoggedAndDrawNothing) {
    testing_support::LogCapture log;
    std::unique_ptr<GSTextureHeadless> source(SolidTexture(4, 4, 0xFFFFFFFF));
    std::unique_ptr<GSTextureHeadless> target(SolidTexture(4, 4, 0));
    device->StretchCopy(source.get(), {0, 0, 1, 1}, target.get(), {0, 0, 4, 4},
                        MakeConvertShaderDescriptor(shader_convert::kDownsampleCopy, 0xF, false, false), false);
    device->StretchCopy(source.get(), {0, 0, 1, 1}, target.get(), {0, 0, 4, 4},
                        MakeConvertShaderDescriptor(shader_convert::kDatm0, 0xF, false, false), false);
    EXPECT_EQ(PixelOf(*target, 1, 1), 0u);
    EXPECT_TRUE(log.Contains("Headless: convert shader DOWNSAMPLE_COPY (23) is not drawn"));
    EXPECT_TRUE(log.Contains("Headless: convert shader DATM_0 (4) is not drawn"));
    // A copy whose shader is not drawn is still recorded as a call, so a test can see that it was
    // asked for.
    EXPECT_EQ(CallsOf(7).size(), 2u);
}

// One texel through each convert shader with a rule. Oracle: the shader table of the texture cache (colour
// bytes, z = depth x 2^32, the 5-5-5-1 fields); exact. Depths are chosen with at most 24 significant bits so
// that a float holds them exactly.
TEST_F(GSDeviceHeadlessTest, ConvertShadersWriteTheMeaningOfTheirTable) {
    using namespace gs_texture_format;
    // Gives the float bits of z / 2^32. The division is done in double and narrowed once, so a z
    // with at most 24 significant bits survives without rounding.
    const auto depthBits = [](uint32_t z) { return std::bit_cast<uint32_t>(static_cast<float>(z / 4294967296.0)); };
    struct Row {
        const char* why;
        uint32_t shader;
        uint8_t from;
        uint32_t in;  // RGBA8 bytes, or the depth's float bits
        uint8_t to;
        // Matters where a shader leaves part of the texel alone: the RGB8 row starts with alpha
        // 0xAA and must keep it although the write mask is 0xF.
        uint32_t before;  // the destination texel before the copy
        uint32_t out;
    };
    // Worked rows: 0x80F81008 has red 0x08, green 0x10, blue 0xF8 and alpha 0x80, so its fields
    // are 1, 2, 31 and 1, and 1 + (2 << 5) + (31 << 10) + (1 << 15) = 0xFC41. Alpha correction
    // scales by 255 / 128: 64 becomes 127.5, rounded to 128, and 129 would pass 255 and is capped.
    // Depth 1.0 would be 2^32, one more than 32 bits hold, so it ends at 0xFFFFFFFF.
    const Row rows[] = {
        {"copy", shader_convert::kCopy, kColor, 0x80402010, kColor, 0, 0x80402010},
        {"depth copy", shader_convert::kDepthCopy, kDepthStencil, depthBits(0x12345600), kDepthStencil, 0,
         depthBits(0x12345600)},
        {"colour to 5-5-5-1", shader_convert::kRgb5a1To16Bits, kColor, 0x80F81008, kUInt16, 0, 0xFC41},
        {"alpha 0x40 corrected, a tie to even", shader_convert::kRtaCorrection, kColor, 0x40302010, kColor, 0,
         0x80302010},
        {"alpha 0x81 corrected, at most 255", shader_convert::kRtaCorrection, kColor, 0x81302010, kColor, 0,
         0xFF302010},
        {"alpha 0xFF decorrected", shader_convert::kRtaDecorrection, kColor, 0xFF302010, kColor, 0, 0x80302010},
        {"depth to 16 bits", shader_convert::kDepth32To16Bits, kDepthStencil, depthBits(0x12345600), kUInt16, 0,
         0x5600},
        {"depth to 32 bits", shader_convert::kDepth32To32Bits, kDepthStencil, depthBits(0xFFFFFF00), kUInt32, 0,
         0xFFFFFF00},
        {"depth 1.0 clamped", shader_convert::kDepth32To32Bits, kDepthStencil, std::bit_cast<uint32_t>(1.0f), kUInt32,
         0, 0xFFFFFFFF},
        {"depth to RGBA8", shader_convert::kDepth32ToRgba8, kDepthStencil, depthBits(0x12345600), kColor, 0,
         0x12345600},
        {"depth to RGB8 keeps alpha", shader_convert::kDepth32ToRgb8, kDepthStencil, depthBits(0x12345600), kColor,
         0xAA000000, 0xAA345600},
        {"depth to RGB5A1", shader_convert::kDepth16ToRgb5a1, kDepthStencil, depthBits(0xFC41), kColor, 0, 0x80F81008},
        {"RGBA8 to depth", shader_convert::kRgba8ToDepth32, kColor, 0x12345600, kDepthStencil, 0,
         depthBits(0x12345600)},
        {"RGB8 to depth", shader_convert::kRgba8ToDepth24, kColor, 0xFF345678, kDepthStencil, 0, depthBits(0x345678)},
        {"RG8 to depth", shader_convert::kRgba8ToDepth16, kColor, 0xFFFF5678, kDepthStencil, 0, depthBits(0x5678)},
        {"RGB5A1 to depth", shader_convert::kRgb5a1ToDepth16, kColor, 0x80F81008, kDepthStencil, 0, depthBits(0xFC41)},
        {"depth to 24 bits", shader_convert::kDepth32ToDepth24, kDepthStencil, depthBits(0x12345600), kDepthStencil, 0,
         depthBits(0x345600)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Depth formats must be created as depth stencils and the others as render targets, so the
        // usage follows from the row's format.
        const auto usage = [](uint8_t format) {
            return format == kDepthStencil ? gs_texture_usage::kDepthStencil : gs_texture_usage::kRenderTarget;
        };
        std::unique_ptr<GSTexture> source(device->AllocateTexture(usage(row.from), 2, 2, 1, row.from));
        std::unique_ptr<GSTexture> target(device->AllocateTexture(usage(row.to), 2, 2, 1, row.to));
        const uint32_t in[4] = {row.in, row.in, row.in, row.in},
                       before[4] = {row.before, row.before, row.before, row.before};
        // The fixed pitch of 8 holds because the source formats in the table, colour and depth,
        // both take 4 bytes a texel. Targets can be 16 bits wide, so their pitch is asked for
        // instead.
        source->UploadRect({0, 0, 2, 2}, in, 8, 0);
        target->UploadRect({0, 0, 2, 2}, before, target->RowBytes(2), 0);
        device->StretchCopy(source.get(), {0, 0, 1, 1}, target.get(), {0, 0, 2, 2},
                            MakeConvertShaderDescriptor(row.shader, 0xF, row.to == kDepthStencil, false), false);
        auto* t = static_cast<GSTextureHeadless*>(target.get());
        // Starts at zero because a 16-bit target fills only the two low bytes below; the upper
        // half of the comparison would otherwise be undefined.
        uint32_t out = 0;
        std::memcpy(&out, t->BlockAt(0, 1, 1), t->BytesPerBlock());
        EXPECT_EQ(out, row.out) << std::hex << out;
    }
}

// A depth made from colour bytes is filtered as a depth: a quarter of the way from 0x100 to 0x200 is 0x140,
// not the depth of blended bytes.
TEST_F(GSDeviceHeadlessTest, BilinearConversionsFilterWhatTheRuleMakes) {
    auto* source = static_cast<GSTextureHeadless*>(device->AllocateTexture(0, 2, 1, 1, gs_texture_format::kColor));
    const uint32_t texels[2] = {0xFF000100, 0xFF000200};
    source->UploadRect({0, 0, 2, 1}, texels, 8, 0);
    std::unique_ptr<GSTexture> owner(source);
    std::unique_ptr<GSTexture> depth(
        device->AllocateTexture(gs_texture_usage::kDepthStencil, 4, 1, 1, gs_texture_format::kDepthStencil));
    device->StretchCopy(source, {0, 0, 1, 1}, depth.get(), {0, 0, 4, 1},
                        MakeConvertShaderDescriptor(shader_convert::kRgba8ToDepth24, 0xF, true, true), true);
    float z;
    std::memcpy(&z, static_cast<GSTextureHeadless*>(depth.get())->BlockAt(0, 1, 0), 4);
    // The depths differ only in the green byte, 1 against 2. Blending bytes first would give 1.25,
    // rounded to 1 and so 0x100, whereas 0x100 + 0.25 x 0x100 = 0x140 can only come from
    // converting first and filtering after.
    EXPECT_EQ(GSConvertDepthWord(z), 0x140u);
}

TEST_F(GSDeviceHeadlessTest, RtaCorrectionThenDecorrectionGivesBackEveryAlphaUpTo128) {
    const GSConvertShaderRule* correct = GSConvertShaderRuleOf(shader_convert::kRtaCorrection);
    const GSConvertShaderRule* decorrect = GSConvertShaderRuleOf(shader_convert::kRtaDecorrection);
    ASSERT_TRUE(correct && decorrect);
    // The range ends at 128 because that already maps to 255. The value passes between the two
    // rules as a float, so no byte rounding in between can hide or cause an error.
    for (uint32_t a = 0; a <= 128; ++a) {
        const GSConvertValue there = correct->apply({{0.5f, 0.25f, 0.0f, a / 255.0f}, 0});
        const GSConvertValue back = decorrect->apply(there);
        EXPECT_EQ(GSConvertByteOf(back.channels[3]), a);
        // The alpha rules must leave colour alone; 0.5 is exact in a float, so plain equality
        // works.
        EXPECT_EQ(back.channels[0], 0.5f);
    }
}

TEST_F(GSDeviceHeadlessTest, TheBenchmarkSwitchStopsTheLogAndTheDrawing) {
    std::unique_ptr<GSTextureHeadless> source(SolidTexture(4, 4, 0xFFFFFFFF));
    std::unique_ptr<GSTextureHeadless> target(SolidTexture(4, 4, 0));
    // Drops the calls recorded while the textures were set up, so the empty list checked below
    // speaks only for the time after the switch.
    device->ClearCalls();
    device->SetBenchmarkMode(true);
    device->StretchCopy(source.get(), {0, 0, 1, 1}, target.get(), {0, 0, 4, 4},
                        MakeConvertShaderDescriptor(shader_convert::kCopy, 0xF, false, false), false);
    device->CopyTextureRect(source.get(), target.get(), {0, 0, 4, 4}, 0, 0);
    EXPECT_EQ(PixelOf(*target, 1, 1), 0u);
    EXPECT_TRUE(device->Calls().empty());
    device->FailNextAllocations(1);  // the other controls stay
    EXPECT_EQ(device->AllocateTexture(0, 4, 4, 1, gs_texture_format::kColor), nullptr);
    device->SetBenchmarkMode(false);
    device->StretchCopy(source.get(), {0, 0, 1, 1}, target.get(), {0, 0, 4, 4},
                        MakeConvertShaderDescriptor(shader_convert::kCopy, 0xF, false, false), false);
    EXPECT_EQ(PixelOf(*target, 1, 1), 0xFFFFFFFFu);
    // Just the copy made after switching back is recorded; the one made in benchmark mode is not
    // added later.
    EXPECT_EQ(CallsOf(7).size(), 1u);
}

TEST_F(GSDeviceHeadlessTest, FilterSlotsCopyTheirSourceUnchanged) {
    // Four different bytes, so a filter that swapped or scaled a channel would be noticed.
    std::unique_ptr<GSTextureHeadless> source(SolidTexture(4, 4, 0x11223344));
    for (int slot = 2; slot <= 5; ++slot) {
        SCOPED_TRACE(slot);
        std::unique_ptr<GSTextureHeadless> target(SolidTexture(4, 4, 0));
        switch (slot) {
            case 2:
                device->ApplyInterlaceFilter(source.get(), {0, 0, 1, 1}, target.get(), {0, 0, 4, 4}, 2, true, {});
                break;
            case 3:
                device->DoFXAA(source.get(), target.get());
                break;
            case 4:
                device->ApplyShadeBoost(source.get(), target.get(), {2, 2, 2, 2});
                break;
            case 5:
                EXPECT_TRUE(device->ApplyCasSharpen(source.get(), target.get(), false, {}));
                break;
        }
        EXPECT_EQ(PixelOf(*target, 3, 2), 0x11223344u);
    }
}

TEST_F(GSDeviceHeadlessTest, MergeLaysCircuit1OverCircuit2OverTheBackground) {
    std::unique_ptr<GSTextureHeadless> circuit1(SolidTexture(4, 4, 0x400000FF));  // red, alpha 0x40 = 0.5
    std::unique_ptr<GSTextureHeadless> circuit2(SolidTexture(4, 4, 0xFF00FF00));  // green
    std::unique_ptr<GSTextureHeadless> target(SolidTexture(8, 8, 0));
    const GSRectF all{0, 0, 1, 1};
    // Circuit 1 covers columns 0 to 3 and circuit 2 columns 2 to 5, both in rows 0 to 3. That
    // leaves a spot for each case: column 0 for circuit 1 alone, 3 for the overlap, 5 for circuit
    // 2 alone and (7, 7) for the background.
    const std::array<GSRectF, 3> dst{GSRectF{0, 0, 4, 4}, GSRectF{2, 0, 6, 4}, GSRectF{}};
    device->ApplyCircuitMerge({circuit1.get(), circuit2.get(), nullptr}, {all, all, all}, target.get(), dst, 0, 0,
                              0xFFFF0000, false);
    EXPECT_EQ(PixelOf(*target, 7, 7), 0xFFFF0000u);           // background
    EXPECT_EQ(PixelOf(*target, 5, 1), 0xFF00FF00u);           // circuit 2
    EXPECT_EQ(PixelOf(*target, 0, 1) & 0xFFFFFF, 0x800080u);  // circuit 1 at half over the background
    EXPECT_EQ(PixelOf(*target, 3, 1) & 0xFFFFFF, 0x008080u);  // and over circuit 2

    // MMOD picks the fixed ALP instead.
    constexpr uint64_t kFixedFull = 1u << 5 | 0xFFu << 8;
    device->ApplyCircuitMerge({circuit1.get(), circuit2.get(), nullptr}, {all, all, all}, target.get(), dst, kFixedFull,
                              0, 0xFFFF0000, false);
    EXPECT_EQ(PixelOf(*target, 3, 1) & 0xFFFFFF, 0x0000FFu);
}

TEST_F(GSDeviceHeadlessTest, BeginPresentNeedsAWindowAndFollowsTheScript) {
    EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::FrameSkipped);  // no window
    EXPECT_FALSE(device->HasSwapChain());
    OpenWindow(32, 16);
    EXPECT_EQ(device->BeginPresent(true), GSDevice::PresentResult::FrameSkipped);
    // The scripted result serves one call: the next BeginPresent reports DeviceLost and the one
    // after it is Ok again.
    device->ScriptBeginPresent(GSDevice::PresentResult::DeviceLost);
    EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::DeviceLost);
    EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::Ok);
    ASSERT_NE(device->BackBuffer(), nullptr);
    EXPECT_EQ(device->BackBuffer()->width, 32);
    device->ResizeWindow(20, 10, 1.0f);
    // The back buffer is checked only after a new BeginPresent, and the pointer is fetched again
    // rather than kept across the resize.
    EXPECT_EQ(device->BeginPresent(false), GSDevice::PresentResult::Ok);
    EXPECT_EQ(device->BackBuffer()->height, 10);
}

TEST_F(GSDeviceHeadlessTest, PresentFillsExactlyItsDestinationRectangle) {
    OpenWindow(32, 16);
    ASSERT_EQ(device->BeginPresent(false), GSDevice::PresentResult::Ok);
    std::unique_ptr<GSTextureHeadless> picture(SolidTexture(4, 4, 0xFF0000FF));
    device->PresentToBackbuffer(picture.get(), {0, 0, 1, 1}, nullptr, {5, 3, 20, 11}, 0, 0.0f, true);
    GSTextureHeadless& back = *device->BackBuffer();
    for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 32; ++x) {
            // Right and bottom are exclusive, so the 4x4 picture is stretched over 15 by 8 pixels.
            // Every pixel is tested, which catches a rectangle that is one too wide as well as one
            // too narrow.
            const bool inside = x >= 5 && x < 20 && y >= 3 && y < 11;
            ASSERT_EQ(PixelOf(back, x, y), inside ? 0xFF0000FFu : 0u) << x << "," << y;
        }
}

TEST_F(GSDeviceHeadlessTest, RectangleCopiesCarryPendingClears) {
    std::unique_ptr<GSTextureHeadless> source(SolidTexture(8, 8, 0x01010101));
    std::unique_ptr<GSTextureHeadless> target(SolidTexture(8, 8, 0x02020202));
    device->DeferColorClear(source.get(), 0xFFABCDEF);
    device->CopyTextureRect(source.get(), target.get(), {0, 0, 8, 8}, 0, 0);
    EXPECT_EQ(target->state, GSTextureState::ClearPending);  // carried over, no pixel copied
    EXPECT_EQ(target->clearValue, 0xFFABCDEFu);
    EXPECT_EQ(source->state, GSTextureState::ClearPending);

    device->CopyTextureRect(source.get(), target.get(), {0, 0, 2, 2}, 4, 6);  // the same clear is pending already
    EXPECT_EQ(target->state, GSTextureState::ClearPending);
    // PixelOf shows the stored texel, still the old colour, which proves the clear was neither
    // written nor replaced by a copy.
    EXPECT_EQ(PixelOf(*target, 0, 0), 0x02020202u);

    std::unique_ptr<GSTextureHeadless> other(SolidTexture(8, 8, 0x03030303));
    device->DeferColorClear(other.get(), 0xFF112233);
    // The clear colours now differ and the rectangle covers only part of the target, so one
    // pending value can no longer describe it. The 2x2 block lands on columns 4 to 5 and rows 6 to
    // 7: (5, 7) gets the source's clear, while (3, 7) outside it shows the target's own.
    device->CopyTextureRect(other.get(), target.get(), {0, 0, 2, 2}, 4, 6);  // partial: both clears are done
    EXPECT_EQ(PixelOf(*target, 5, 7), 0xFF112233u);
    EXPECT_EQ(PixelOf(*target, 3, 7), 0xFFABCDEFu);
    EXPECT_EQ(target->state, GSTextureState::Valid);

    // Left equals right, so the width is zero despite a height of 4. Had anything been copied, (0,
    // 0) would hold 0xFF112233.
    device->CopyTextureRect(other.get(), target.get(), {2, 2, 2, 6}, 0, 0);  // empty: nothing
    EXPECT_EQ(PixelOf(*target, 0, 0), 0xFFABCDEFu);
}

TEST_F(GSDeviceHeadlessTest, FailedAllocationsAndRefusedMapsAreScripted) {
    device->FailNextAllocations(1);
    EXPECT_EQ(device->AllocateTexture(0, 4, 4, 1, gs_texture_format::kColor), nullptr);
    std::unique_ptr<GSTexture> t(device->AllocateTexture(0, 4, 4, 1, gs_texture_format::kColor));
    ASSERT_NE(t, nullptr);
    device->RefuseMaps(true);
    GSTextureMap map;
    EXPECT_FALSE(t->Map(map, nullptr, 0));
    device->RefuseMaps(false);
    EXPECT_TRUE(t->Map(map, nullptr, 0));
    t->Unmap();
    // The refused Map is recorded like the successful one, hence two.
    EXPECT_EQ(CountOf(GSHeadlessCall::Object::Texture, "Map"), 2u);
}

TEST_F(GSDeviceHeadlessTest, TheOverlayIsDrawnIntoTheFrameBeforeItIsHandedOn) {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name ImGui does not load or save its settings, so the test neither depends on
    // nor leaves an ini file.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(64, 64);
    {
        ImGuiTextureList textures;
        textures.AddFontAtlas();
        OpenWindow(64, 64);

        std::vector<std::string> order;
        std::vector<uint32_t> observed, shown;
        // The callbacks refer to locals of this block, so no frame may be presented after it ends.
        // A failing ASSERT_TRUE leaves only the lambda; observed then stays empty and the
        // comparison with shown fails.
        device->SetPresentObserver([&](GSTexture& backBuffer) {
            order.push_back("observer");
            std::unique_ptr<GSDownloadTexture> readback = device->NewReadbackTexture(64, 64, backBuffer.format);
            readback->CopyRectFromTexture({0, 0, 64, 64}, &backBuffer, {0, 0, 64, 64}, 0, false);
            ASSERT_TRUE(readback->Map({0, 0, 64, 64}));
            for (int32_t y = 0; y < 64; ++y) {
                const auto* row =
                    reinterpret_cast<const uint32_t*>(readback->mappedPointer + y * readback->mappedPitch);
                observed.insert(observed.end(), row, row + 64);
            }
        });
        device->SetFrameSink([&](const GSHeadlessFrame& frame) {
            order.push_back("sink");
            for (int32_t y = 0; y < frame.height; ++y) {
                // The pitch is in bytes, so the row address is worked out before the cast to
                // 32-bit texels. Rows are copied out, which keeps the picture after the sink
                // returns.
                const auto* row = reinterpret_cast<const uint32_t*>(frame.pixels + y * frame.pitch);
                shown.insert(shown.end(), row, row + frame.width);
            }
        });

        ASSERT_EQ(device->BeginPresent(false), GSDevice::PresentResult::Ok);
        ImGui::NewFrame();
        // A filled rectangle without rounding gets no softened edge, so it covers exactly pixels
        // 10 to 19 in both directions and can be compared without tolerance.
        ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(10, 10), ImVec2(20, 20), IM_COL32(255, 0, 0, 255));
        device->FinishPresent();

        EXPECT_EQ(order, (std::vector<std::string>{"observer", "sink"}));
        // Stops the test here if the size is wrong, since the loop below indexes shown without a
        // check.
        ASSERT_EQ(shown.size(), 64u * 64u);
        EXPECT_EQ(observed, shown);
        for (int32_t y = 0; y < 64; ++y)
            for (int32_t x = 0; x < 64; ++x) {
                const bool inside = x >= 10 && x < 20 && y >= 10 && y < 20;
                ASSERT_EQ(shown[static_cast<size_t>(y) * 64 + x], inside ? 0xFF0000FFu : 0u) << x << "," << y;
            }
        // The device's ImGui textures go first, then the texture list at the end of the block, and
        // the context last, because both belong to that context's lifetime.
        device->ReleaseImGuiTextures();
    }
    ImGui::DestroyContext();
}

}  // namespace
