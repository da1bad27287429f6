// The convert pipelines every GPU device makes, and the hash of the devices' pipeline keys. The oracles: the
// list as the device design orders it, written out here, and hash values computed apart (in Python) from the
// algorithm: FNV-1a 64 per field, folded as seed ^= h + 0x9e3779b9 + (seed << 6) + (seed >> 2).

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Common/GSPipelineKeyHash.h"

namespace {

using namespace shader_convert;

// With a single field the seed starts at 0, so the fold is just the field's hash plus the
// constant: a zero byte hashes to 0xaf63bd4c8601b7df, and adding 0x9e3779b9 gives the value below.
TEST(GSPipelineKeyHashTest, MatchesValuesComputedApart) {
    const uint8_t zero = 0;
    EXPECT_EQ(RenderPipelineKeyHash({PipelineKeyBytes(zero)}), 0xaf63bd4d24393198u);
    // The seven fields of a draw selector, all zero: 1, 8, 8, 1, 1, 4 and 4 bytes.
    const std::array<uint8_t, 8> eight{};
    const std::array<uint8_t, 4> four{};
    // Every byte is zero here, so only the lengths and the order of the fields shape the result.
    // Joining two fields or widening one changes the hash even though the data stays zero.
    EXPECT_EQ(RenderPipelineKeyHash({PipelineKeyBytes(zero), PipelineKeyBytes(eight), PipelineKeyBytes(eight),
                                     PipelineKeyBytes(zero), PipelineKeyBytes(zero), PipelineKeyBytes(four),
                                     PipelineKeyBytes(four)}),
              0x395a09fadffd9521u);
}

// One expected pipeline, unpacked: the test compares these four parts with what the accessors read
// out of the packed selector.
struct Selector {
    uint32_t shader, mask;
    bool depth, bilinear;
};

// The position in this list is the pipeline index, so the order matters as much as the contents.
// The groups start at 0 (depth copy), 2 (twelve plain shaders), 14, 15, 16 (four shaders with four
// variants each), 32, 34 (seven plain shaders), 41 (copy by mask) and 57 (RTA correction by mask),
// which makes 73 entries.
std::vector<Selector> expectedList() {
    std::vector<Selector> list = {{kDepthCopy, 0xF, false, false}, {kDepthCopy, 0xF, true, false}};
    for (uint32_t s : {kRgb5a1To16Bits, kDatm1, kDatm0, kDatm1RtaCorrection, kDatm0RtaCorrection, kColclipInit,
                       kColclipResolve, kRtaDecorrection, kTransparencyFilter, kDepth32To16Bits, kDepth32To32Bits,
                       kDepth32ToRgba8})
        list.push_back({s, 0xF, false, false});
    // The one shader outside the two mask groups that does not write all four channels: 0x7 leaves
    // alpha alone.
    list.push_back({kDepth32ToRgb8, 0x7, false, false});
    list.push_back({kDepth16ToRgb5a1, 0xF, false, false});
    // Each shader takes four places in the order plain, depth, bilinear, both, so the index is 16
    // + 4 * shader position + depth + 2 * bilinear. The last shader with both bits lands on 16 +
    // 12 + 3 = 31.
    for (uint32_t s : {kRgba8ToDepth32, kRgba8ToDepth24, kRgba8ToDepth16, kRgb5a1ToDepth16})
        for (const auto& [d, b] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}})
            list.push_back({s, 0xF, d, b});
    list.push_back({kDepth32ToDepth24, 0xF, false, false});
    list.push_back({kDepth32ToDepth24, 0xF, true, false});
    for (uint32_t s : {kPrimIdToRgba8, kDownsampleCopy, kRgbaTo8I, kRgb5a1To8I, kClut4, kClut8, kYuv})
        list.push_back({s, 0xF, false, false});
    // The mask is itself the offset into the group, so mask 0x5 of the copy is pipeline 41 + 5 =
    // 46. Mask 0 has a pipeline too.
    for (uint32_t m = 0; m < 16; ++m) list.push_back({kCopy, m, false, false});
    for (uint32_t m = 0; m < 16; ++m) list.push_back({kRtaCorrection, m, false, false});
    return list;
}

TEST(GSConvertPipelinesTest, TheSelectorListHasThe73PipelinesInOrder) {
    const std::vector<Selector> expected = expectedList();
    const auto& list = ConvertPipelineSelectorList();
    // Both sizes are asserted, not just expected, because the loop below indexes the two lists
    // together.
    ASSERT_EQ(list.size(), expected.size());
    ASSERT_EQ(list.size(), 73u);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ConvertSelectorShader(list[i]), expected[i].shader);
        EXPECT_EQ(ConvertSelectorMask(list[i]), expected[i].mask);
        EXPECT_EQ(ConvertSelectorDepth(list[i]), expected[i].depth);
        EXPECT_EQ(ConvertSelectorBilinear(list[i]), expected[i].bilinear);
    }
}

// A key packs the shader in the low byte, the write mask from bit 8 and the two variant bits
// above. A combination that has no pipeline must give kNoConvertPipeline, not the index of a near
// match.
TEST(GSConvertPipelinesTest, KeysFindTheirPipelines) {
    struct Case {
        uint32_t key;
        uint32_t pipeline;
    };
    const uint32_t d = kConvertDepthOutputBit, b = kConvertBilinearBit;
    const Case kCases[] = {
        {kCopy | 0xF << 8, 41 + 15},
        {kCopy | 0x5 << 8, 41 + 5},
        {kRtaCorrection | 0x0 << 8, 57},
        {kRtaCorrection | 0xF << 8, 57 + 15},
        {kDepthCopy | 0xF << 8, 0},
        {kDepthCopy | 0xF << 8 | d, 1},
        {kRgba8ToDepth32 | 0xF << 8, 16},
        {kRgba8ToDepth32 | 0xF << 8 | d, 17},
        {kRgba8ToDepth32 | 0xF << 8 | b, 18},
        {kRgb5a1ToDepth16 | 0xF << 8 | d | b, 31},
        {kDepth32ToDepth24 | 0xF << 8 | d, 33},
        {kYuv | 0xF << 8, 40},
        {kDatm0 | 0xF << 8 | d, kNoConvertPipeline},  // no depth variant
        {kCount | 0xF << 8, kNoConvertPipeline},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.key);
        EXPECT_EQ(ConvertPipelineIndexForKey(c.key), c.pipeline);
    }
    // Every variant names its own selector.
    for (uint32_t i = 0; i < kConvertVariantPipelineCount; ++i)
        EXPECT_EQ(ConvertPipelineIndexForKey(ConvertPipelineSelectorList()[i]), i);
}

TEST(GSConvertPipelinesTest, TargetFormatsAndSwitchesFollowTheShader) {
    namespace f = gs_texture_format;
    struct Case {
        uint32_t selector;
        uint8_t format;
        std::array<int32_t, 6> flags;  // HAS_BILN, STENCIL, INTEGER, DEPTH, FLOAT32_INPUT, FLOAT32_OUTPUT
    };
    // These selectors carry no write mask: the target format and the defines must follow from the
    // shader and the variant bits alone. The depth bit moves kDepthCopy from a float colour target
    // to a depth-stencil one, and kDatm0 has no colour format at all, only the STENCIL switch.
    const uint32_t d = kConvertDepthOutputBit, b = kConvertBilinearBit;
    const Case kCases[] = {
        {kDepthCopy, f::kFloat32, {0, 0, 0, 0, 1, 1}},
        {kDepthCopy | d, f::kDepthStencil, {0, 0, 0, 1, 1, 1}},
        {kDatm0, f::kInvalid, {0, 1, 0, 0, 0, 0}},
        {kRgb5a1To16Bits, f::kUInt16, {0, 0, 1, 0, 0, 0}},
        {kDepth32To32Bits, f::kUInt32, {0, 0, 1, 0, 1, 0}},
        {kColclipInit, f::kUNorm16Color, {0, 0, 0, 0, 0, 0}},
        {kRgba8ToDepth16 | b, f::kFloat32, {1, 0, 0, 0, 0, 1}},
        {kPrimIdToRgba8, f::kColor, {0, 0, 0, 0, 1, 0}},
        {kCopy, f::kColor, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.selector);
        EXPECT_EQ(ConvertPipelineTargetFormat(c.selector), c.format);
        // The defines have fixed places: two constants first, then the six switches in the order
        // of Case::flags, hence the offset of 2 below.
        const auto defines = ConvertPipelineDefines(c.selector);
        EXPECT_STREQ(defines[0].name, "PRIMID_MAX");
        EXPECT_EQ(defines[0].value, 16777215);
        EXPECT_EQ(defines[1].value, -1);
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(defines[2 + i].value, c.flags[i]) << defines[2 + i].name;
    }
    // The range test relies on the enum keeping the shaders from kRgba8ToDepth32 to
    // kDepth32ToDepth24 next to each other; kDepthCopy is the one depth writer outside it.
    for (uint32_t s = 0; s < kCount; ++s)
        EXPECT_EQ(ConvertShaderWritesDepth(s), s == kDepthCopy || (s >= kRgba8ToDepth32 && s <= kDepth32ToDepth24))
            << s;
}

}  // namespace
