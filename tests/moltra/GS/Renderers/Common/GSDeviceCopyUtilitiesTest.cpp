/*
 * Tests the helpers around the device's copies: choosing rectangles, blend states and convert
 * shaders, building the quad indices, parsing a display mode, looking up names and sorting copy
 * records. Most are plain functions checked against tables of inputs and results. Only the stretch
 * forms need the headless device, whose recorded calls show which descriptor, rectangles and
 * filter a copy ended up with.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/moltra/GS/Renderers/DeviceTestSupport.h"

namespace {

TEST(GSDeviceCopyRect, WholeTextureForLargeAreasElseAlignedAndClamped) {
    const GSRect t{0, 0, 640, 480};
    // Nearly the whole texture is asked for, 638 x 478 of 640 x 480, so the full rectangle is
    // returned.
    EXPECT_EQ(ChooseCopyRect(t, {1, 1, 639, 479}), t);
    // Left and top round down to a multiple of 4, right and bottom round up: 5, 6, 101, 103
    // becomes 4, 4, 104, 104.
    EXPECT_EQ(ChooseCopyRect(t, {5, 6, 101, 103}), (GSRect{4, 4, 104, 104}));
    EXPECT_EQ(ChooseCopyRect(t, {630, 470, 639, 479}), (GSRect{628, 468, 640, 480}));
    EXPECT_EQ(ChooseCopyRect(t, {50, 50, 50, 90}), (GSRect{50, 50, 50, 90}));  // empty: unchanged
}

TEST(GSDeviceBlend, EffectiveOnlyWhenAWrittenChannelIsNotOneZero) {
    // The source factor sits in the low four bits and the destination factor in the high four. One
    // and zero together return the source unchanged, which is the same as not blending.
    const uint8_t oneZero = 14 | 15 << 4, zeroOne = 15 | 14 << 4;
    // The first byte switches blending on, the second holds the colour factors and the third the
    // alpha factors.
    const uint8_t copy[4] = {1, oneZero, oneZero, 0};
    const uint8_t alphaOnly[4] = {1, oneZero, zeroOne, 0};
    const uint8_t disabled[4] = {0, zeroOne, zeroOne, 0};
    for (uint32_t mask = 0; mask < 16; ++mask) {
        SCOPED_TRACE(mask);
        EXPECT_FALSE(BlendStateIsEffective(copy, mask));
        // Only the alpha factors change anything here, so blending counts just when mask bit 8,
        // alpha, is written.
        EXPECT_EQ(BlendStateIsEffective(alphaOnly, mask), (mask & 8) != 0);
        EXPECT_FALSE(BlendStateIsEffective(disabled, mask));
    }
}

TEST(GSDeviceQuads, IndexBufferHoldsTheQuadPattern) {
    // One entry more than needed, filled with a marker, catches a write past the end.
    std::vector<uint16_t> indices(kQuadIndexCount + 1, 0xDEAD);
    BuildQuadIndexBuffer(indices.data());
    // 98298 is 16383 quads of 6 indices. Quad q uses 4q + {0, 1, 2, 1, 2, 3}, so the last index is
    // 4 * 16382 + 3 = 65531, within 16 bits.
    EXPECT_EQ(kQuadIndexCount, 98298u);
    EXPECT_EQ((std::vector<uint16_t>(indices.begin(), indices.begin() + 12)),
              (std::vector<uint16_t>{0, 1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 7}));
    EXPECT_EQ(indices[kQuadIndexCount - 1], 65531);
    EXPECT_EQ(indices[kQuadIndexCount], 0xDEAD);
}

TEST(GSDeviceFullscreenMode, ParsesWidthHeightAndRefresh) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t w, h;
        float rate;
    };
    // Spaces around the numbers and text after the rate are accepted. A missing part fails, and so
    // does a width too large for 32 bits, which must not wrap to a smaller number.
    const Case cases[] = {
        {"1920x1080@59.94", true, 1920, 1080, 59.94f},
        {"1920 x 1080 @ 59.94", true, 1920, 1080, 59.94f},
        {"640x480@60 Hz", true, 640, 480, 60.0f},
        {"x1080@60", false, 0, 0, 0},
        {"1920x1080", false, 0, 0, 0},
        {"1920x1080@", false, 0, 0, 0},
        {"99999999999x1080@60", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from 7 shows that a failed parse sets all three outputs to 0 and does not leave
        // them as they were.
        uint32_t w = 7, h = 7;
        float rate = 7;
        EXPECT_EQ(ParseFullscreenModeText(c.text, w, h, rate), c.ok);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_FLOAT_EQ(rate, c.rate);
    }
    uint32_t w = 7, h = 7;
    float rate = 7;
    EXPECT_FALSE(ReadFullscreenModeOption(w, h, rate));  // the host stores no setting
    EXPECT_EQ(w + h, 0u);
}

TEST(GSDeviceConvertShaders, DescriptorsKeepOnlyTheBitsEachShaderUses) {
    // A descriptor is the shader, the write mask << 8, 0x10000 for depth output and 0x20000 for
    // bilinear. Options a shader has no use for are dropped: shader 9 keeps its mask 0x3 but loses
    // both bits, and shader 1 keeps the depth bit but loses the filter. Shaders without a
    // selectable mask get a fixed one, 0x7 for 15 and 0xF for the others here.
    EXPECT_EQ(MakeConvertShaderDescriptor(15, 0, false, false), 0x70Fu);
    EXPECT_EQ(MakeConvertShaderDescriptor(0, 5, false, false), 0x500u);
    EXPECT_EQ(MakeConvertShaderDescriptor(18, 0, true, true), 0x30F12u);
    EXPECT_EQ(MakeConvertShaderDescriptor(21, 0, false, true), 0xF15u);
    EXPECT_EQ(MakeConvertShaderDescriptor(9, 0x3, true, true), 0x309u);
    EXPECT_EQ(MakeConvertShaderDescriptor(1, 0, true, true), 0x10F01u);
}

TEST(GSDeviceConvertShaders, ChoiceByFormatsAndBits) {
    using namespace gs_texture_format;
    struct Case {
        uint8_t src, dst;
        uint32_t other, depth, shader;
    };
    // The formats alone do not settle the shader: colour to float gives 17, 19 or 20 depending on
    // the two bit counts. Pairs or depths without a conversion give 255.
    const Case cases[] = {
        {kColor, kColor, 0, 0, 0},        {kColor, kFloat32, 0, 32, 17},       {kColor, kDepthStencil, 0, 24, 18},
        {kColor, kFloat32, 0, 16, 19},    {kColor, kFloat32, 16, 16, 20},      {kColor, kFloat32, 0, 8, 255},
        {kFloat32, kColor, 0, 32, 14},    {kDepthStencil, kColor, 0, 24, 15},  {kFloat32, kColor, 0, 16, 16},
        {kFloat32, kFloat32, 0, 24, 21},  {kDepthStencil, kFloat32, 0, 32, 1}, {kPrimID, kUNorm8, 0, 0, 22},
        {kHalfColor, kColor, 0, 32, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shader);
        EXPECT_EQ(ConvertShaderOf(ChooseConvertShader(c.src, c.dst, c.other, c.depth, 0xF, false)), c.shader);
    }
    EXPECT_EQ(ChooseConvertShader(kColor, kDepthStencil, 0, 32, 0xF, true), 0x30F11u);
    // The full mask passed in is narrowed to 0x7, as shader 15 does not write alpha.
    EXPECT_EQ(ChooseConvertShader(kDepthStencil, kColor, 0, 24, 0xF, false), 0x70Fu);
}

TEST(GSDeviceNames, TablesAndTheirUnknowns) {
    EXPECT_STREQ(ConvertShaderName(15), "DEPTH32_TO_RGB8");
    EXPECT_STREQ(ConvertShaderEntryPoint(13), "ps_convert_depth32_32bits");
    EXPECT_STREQ(ConvertShaderEntryPoint(28), "ps_yuv");
    // One past the last shader the name is null, while the entry point is a placeholder string, so
    // only the name needs a null check before use.
    EXPECT_EQ(ConvertShaderName(29), nullptr);
    EXPECT_STREQ(ConvertShaderEntryPoint(29), "ShaderConvertUnknownShader");
    EXPECT_STREQ(DisplayShaderEntryPoint(7), "ps_automagical_supersampling");
    EXPECT_STREQ(DisplayShaderEntryPoint(8), "DisplayShaderUnknownShader");
    EXPECT_STREQ(RenderApiName(0), "None");
    EXPECT_STREQ(RenderApiName(6), "Unknown");
    EXPECT_STREQ(InvertedBlendFactorName(13), "(1 - Cf)");
    EXPECT_STREQ(InvertedBlendFactorName(16), "Unknown");
    EXPECT_STREQ(BlendFlagName(0), "Unknown");
    EXPECT_STREQ(BlendFlagName(6), "INV_SRC_DST_BLEND_HALF");
}

TEST(GSDeviceStretchRecords, SortGroupsSourcesThenFilter) {
    GSTextureHeadless a(std::make_shared<GSHeadlessControls>(), 0, 1, 1, 1, 1), b = a;
    // std::less gives a defined order for pointers to unrelated objects, which a bare < does not.
    // The expected order depends on which address is lower, so it is worked out at run time.
    GSTexture* first = std::less<GSTexture*>{}(&a, &b) ? &a : &b;
    GSTexture* second = first == &a ? &b : &a;
    // The write mask serves as a label, showing where each record ended up: by source first, then
    // filter 0 before 1 within a source.
    GSStretchRecord records[4] = {
        {{}, {}, second, 1, 1}, {{}, {}, first, 1, 2}, {{}, {}, second, 0, 3}, {{}, {}, first, 0, 4}};
    SortStretchRectRecords(records, 4);
    EXPECT_EQ(records[0].writeMask, 4);
    EXPECT_EQ(records[1].writeMask, 2);
    EXPECT_EQ(records[2].writeMask, 3);
    EXPECT_EQ(records[3].writeMask, 1);
}

using GSDeviceStretchForms = testing_support::HeadlessDeviceTest;

TEST_F(GSDeviceStretchForms, ConvertingAndMaskedCopiesChooseTheirDescriptor) {
    std::unique_ptr<GSTexture> color(SolidTexture(8, 8, 0));
    std::unique_ptr<GSTexture> depth(
        device->AllocateTexture(gs_texture_usage::kDepthStencil, 8, 8, 1, gs_texture_format::kDepthStencil));
    device->ClearCalls();
    device->StretchCopyConvertingWhole(color.get(), depth.get(), true, 0, 32);
    // The four flags select red and blue, bits 1 and 4, which gives the mask 0x5 and the
    // descriptor 0x500.
    device->StretchCopyMasked(color.get(), {0, 0, 1, 1}, color.get(), {0, 0, 8, 8}, true, false, true, false, 0, 0);
    device->StretchCopyFullSource(color.get(), color.get(), {0, 0, 4, 4}, 0xF00, true);
    const std::vector<GSHeadlessCall> copies = CallsOf(7);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].shader, 0x10F11u);
    EXPECT_FALSE(copies[0].flag);  // colour-to-depth conversions never filter
    EXPECT_EQ(copies[0].destinationRect, (GSRectF{0, 0, 8, 8}));
    EXPECT_EQ(copies[1].shader, 0x500u);
    EXPECT_FALSE(copies[1].flag);
    // The full source is given in normalised coordinates, so it is 0 to 1 whatever the texture's
    // size.
    EXPECT_EQ(copies[2].sourceRect, (GSRectF{0, 0, 1, 1}));
    EXPECT_TRUE(copies[2].flag);
}

TEST(GSDeviceShaderFiles, AMissingFileGivesNothing) {
    EXPECT_EQ(LoadShaderSourceFile("shaders/no-such-file.fx"), std::nullopt);
}

}  // namespace
