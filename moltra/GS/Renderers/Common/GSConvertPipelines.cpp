/*
 * Builds the numbered selector list and its inverse table at compile time, then answers queries
 * from them. A device walks the list to make its pipelines; a draw's key goes back through the
 * table, or through plain arithmetic for the two shaders with one pipeline per write mask, to the
 * same number. Target format and shader switches are computed from the selector, so they need no
 * tables of their own. The two tables are constant and no function keeps state between calls.
 */
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"

#include <algorithm>
#include <initializer_list>

#include "moltra/GS/Renderers/Common/GSDevice.h"

namespace {

using namespace shader_convert;

constexpr uint32_t kAllChannels = 0xF;
constexpr uint32_t kColorChannels = 0x7;

constexpr uint32_t selector(uint32_t shader, uint32_t mask, bool depth = false, bool bilinear = false) {
    return shader | mask << 8 | (depth ? kConvertDepthOutputBit : 0) | (bilinear ? kConvertBilinearBit : 0);
}

// The position of an entry is its pipeline number, so moving a line renumbers what follows. The
// entries before the mask loops must number exactly 41, because the COPY and RTA_CORRECTION
// numbers are computed from fixed bases instead of being looked up.
constexpr std::array<uint32_t, kConvertPipelineCount> buildSelectors() {
    std::array<uint32_t, kConvertPipelineCount> list{};
    size_t n = 0;
    list[n++] = selector(kDepthCopy, kAllChannels);
    list[n++] = selector(kDepthCopy, kAllChannels, true);
    for (const uint32_t s : {kRgb5a1To16Bits, kDatm1, kDatm0, kDatm1RtaCorrection, kDatm0RtaCorrection, kColclipInit,
                             kColclipResolve, kRtaDecorrection, kTransparencyFilter, kDepth32To16Bits,
                             kDepth32To32Bits, kDepth32ToRgba8})
        list[n++] = selector(s, kAllChannels);
    // The mask leaves out alpha, so this copy keeps the alpha already in the target.
    list[n++] = selector(kDepth32ToRgb8, kColorChannels);
    list[n++] = selector(kDepth16ToRgb5a1, kAllChannels);
    // Each of these shaders takes four consecutive numbers, in the same order as the variant
    // slots: RGBA8_TO_DEPTH32 gets 16 plain, 17 with depth, 18 bilinear and 19 with both.
    for (const uint32_t s : {kRgba8ToDepth32, kRgba8ToDepth24, kRgba8ToDepth16, kRgb5a1ToDepth16}) {
        list[n++] = selector(s, kAllChannels, false, false);
        list[n++] = selector(s, kAllChannels, true, false);
        list[n++] = selector(s, kAllChannels, false, true);
        list[n++] = selector(s, kAllChannels, true, true);
    }
    list[n++] = selector(kDepth32ToDepth24, kAllChannels);
    list[n++] = selector(kDepth32ToDepth24, kAllChannels, true);
    for (const uint32_t s : {kPrimIdToRgba8, kDownsampleCopy, kRgbaTo8I, kRgb5a1To8I, kClut4, kClut8, kYuv})
        list[n++] = selector(s, kAllChannels);
    for (uint32_t mask = 0; mask < 16; ++mask) list[n++] = selector(kCopy, mask);
    for (uint32_t mask = 0; mask < 16; ++mask) list[n++] = selector(kRtaCorrection, mask);
    return list;
}

constexpr std::array<uint32_t, kConvertPipelineCount> kSelectors = buildSelectors();

// Inverts the first 41 selectors. The write mask has no part in the slot, so a second entry with
// the same shader and flags would overwrite the first; the loop therefore stops before the mask
// pipelines.
constexpr ConvertPipelineVariants buildVariants() {
    ConvertPipelineVariants table{};
    for (auto& variants : table) variants.fill(kNoConvertPipeline);
    for (uint32_t i = 0; i < kConvertVariantPipelineCount; ++i) {
        const uint32_t s = kSelectors[i];
        table[ConvertSelectorShader(s)][ConvertSelectorDepth(s) + 2 * ConvertSelectorBilinear(s)] =
            static_cast<uint8_t>(i);
    }
    return table;
}

constexpr ConvertPipelineVariants kVariants = buildVariants();

bool isOneOf(uint32_t shader, std::initializer_list<uint32_t> set) {
    return std::find(set.begin(), set.end(), shader) != set.end();
}

}  // namespace

const std::array<uint32_t, kConvertPipelineCount>& ConvertPipelineSelectorList() {
    return kSelectors;
}

const ConvertPipelineVariants& ConvertPipelineVariantTable() {
    return kVariants;
}

uint32_t ConvertPipelineIndexForKey(uint32_t key) {
    const uint32_t shader = ConvertSelectorShader(key);
    // The shader field can hold up to 255 while the table has 29 rows, so this check must come
    // before the lookup below.
    if (shader >= kVariants.size()) return kNoConvertPipeline;
    const bool flags = key & (kConvertDepthOutputBit | kConvertBilinearBit);
    const uint32_t mask = ConvertSelectorMask(key) & kAllChannels;
    if (!flags && shader == kCopy) return kConvertCopyMaskPipelines + mask;
    if (!flags && shader == kRtaCorrection) return kConvertRtaCorrectionMaskPipelines + mask;
    // The key's write mask is ignored here. COPY or RTA_CORRECTION with a flag set also lands here
    // and finds an empty slot.
    return kVariants[shader][ConvertSelectorDepth(key) + 2 * ConvertSelectorBilinear(key)];
}

// The range test relies on the depth-making shaders having consecutive shader_convert indices; the
// DATM test below relies on the same for its four.
bool ConvertShaderWritesDepth(uint32_t shader) {
    return shader == kDepthCopy || (shader >= kRgba8ToDepth32 && shader <= kDepth32ToDepth24);
}

bool ConvertShaderWritesStencil(uint32_t shader) {
    return shader >= kDatm1 && shader <= kDatm0RtaCorrection;
}

uint8_t ConvertPipelineTargetFormat(uint32_t sel) {
    using namespace gs_texture_format;
    const uint32_t shader = ConvertSelectorShader(sel);
    // The flag is tested first because it overrides the shader: RGBA8_TO_DEPTH32 renders into
    // depth-stencil with it and into one float without it.
    if (ConvertSelectorDepth(sel)) return kDepthStencil;
    if (shader == kRgb5a1To16Bits || shader == kDepth32To16Bits) return kUInt16;
    if (shader == kDepth32To32Bits) return kUInt32;
    if (ConvertShaderWritesDepth(shader)) return kFloat32;
    if (isOneOf(shader, {kCopy, kColclipResolve, kRtaCorrection, kRtaDecorrection, kTransparencyFilter,
                         kDepth32ToRgba8, kDepth32ToRgb8, kDepth16ToRgb5a1, kPrimIdToRgba8, kDownsampleCopy, kRgbaTo8I,
                         kRgb5a1To8I, kClut4, kClut8, kYuv}))
        return kColor;
    if (shader == kColclipInit) return kUNorm16Color;
    return kInvalid;
}

std::array<ConvertPipelineDefine, 8> ConvertPipelineDefines(uint32_t sel) {
    const uint32_t shader = ConvertSelectorShader(sel);
    const auto flag = [](bool on) { return on ? 1 : 0; };
    return {{
        {"PRIMID_MAX", kPrimIdMax},
        {"PRIMID_MIN", kPrimIdMin},
        {"HAS_BILN", flag(ConvertSelectorBilinear(sel))},
        {"HAS_STENCIL_OUTPUT", flag(ConvertShaderWritesStencil(shader))},
        {"HAS_INTEGER_OUTPUT", flag(isOneOf(shader, {kRgb5a1To16Bits, kDepth32To16Bits, kDepth32To32Bits}))},
        {"HAS_DEPTH_OUTPUT", flag(ConvertSelectorDepth(sel))},
        {"HAS_FLOAT32_INPUT", flag(isOneOf(shader, {kDepthCopy, kDepth32To16Bits, kDepth32To32Bits, kDepth32ToRgba8,
                                                     kDepth32ToRgb8, kDepth16ToRgb5a1, kDepth32ToDepth24,
                                                     kPrimIdToRgba8}))},
        {"HAS_FLOAT32_OUTPUT", flag(ConvertShaderWritesDepth(shader))},
    }};
}
