/*
 * Maps shader define names to bit fields of the pixel-shader key, decides from a key whether the
 * shader reads its own target, and compares and hashes whole pipeline selectors. The define writer
 * finds each name in the table and reads the value from the key through the field it describes.
 * Equality and hash work on the same members, so the selector can serve as a key in a hash map.
 */
#include "moltra/GS/Renderers/Common/GSHWPipelineSelector.h"

#include <cstring>

#include <fmt/format.h>

#include "moltra/GS/Renderers/Common/GSPipelineKeyHash.h"

// No field may cross a 32-bit word, because Field() yields a single word index and shift:
// PS_BLEND_HW at bit 54 becomes word 1, shift 22. That is why bit 95 is skipped and the two bits
// of PS_ROV_DEPTH start at 96. The array size must match the rows, or an empty entry with a null
// name would reach the string comparison.
const std::array<PixelShaderDefine, 63> kPixelShaderDefines{{
    {"PS_AEM_FMT", 0, 2},
    {"PS_PAL_FMT", 2, 2},
    {"PS_DST_FMT", 4, 2},
    {"PS_DEPTH_FMT", 6, 2},
    {"PS_AEM", 8, 1},
    {"PS_FBA", 9, 1},
    {"PS_FOG", 10, 1},
    {"PS_IIP", 11, 1},
    {"PS_DATE", 12, 3},
    {"PS_ATST", 15, 3},
    {"PS_AFAIL", 18, 3},
    {"PS_ZTST", 21, 2},
    {"PS_FST", 23, 1},
    {"PS_TFX", 24, 3},
    {"PS_TCC", 27, 1},
    {"PS_WMS", 28, 2},
    {"PS_WMT", 30, 2},
    {"PS_ADJS", 32, 1},
    {"PS_ADJT", 33, 1},
    {"PS_LTF", 34, 1},
    {"PS_SHUFFLE", 35, 1},
    {"PS_SHUFFLE_SAME", 36, 1},
    {"PS_READ16_SRC", 37, 1},
    {"PS_PROCESS_BA", 38, 2},
    {"PS_PROCESS_RG", 40, 2},
    {"PS_SHUFFLE_ACROSS", 42, 1},
    {"PS_WRITE_RG", 43, 1},
    {"PS_FBMASK", 44, 1},
    {"PS_BLEND_A", 45, 2},
    {"PS_BLEND_B", 47, 2},
    {"PS_BLEND_C", 49, 2},
    {"PS_BLEND_D", 51, 2},
    {"PS_FIXED_ONE_A", 53, 1},
    {"PS_BLEND_HW", 54, 3},
    {"PS_A_MASKED", 57, 1},
    {"PS_COLCLIP_HW", 58, 1},
    {"PS_RTA_CORRECTION", 59, 1},
    {"PS_RTA_SRC_CORRECTION", 60, 1},
    {"PS_COLCLIP", 61, 1},
    {"PS_BLEND_MIX", 62, 2},
    {"PS_ROUND_INV", 64, 1},
    {"PS_PABE", 65, 1},
    {"PS_NO_COLOR", 66, 1},
    {"PS_NO_COLOR1", 67, 1},
    {"PS_CHANNEL_FETCH", 68, 3},
    {"PS_DITHER", 71, 2},
    {"PS_DITHER_ADJUST", 73, 1},
    {"PS_ZCLAMP", 74, 1},
    {"PS_ZFLOOR", 75, 1},
    {"PS_TCOFFSETHACK", 76, 1},
    {"PS_BRASKEN_HLE", 77, 1},
    {"PS_QUORLETH_HLE", 78, 1},
    {"PS_TEX_IS_FB", 79, 1},
    {"PS_AUTOMATIC_LOD", 80, 1},
    {"PS_MANUAL_LOD", 81, 1},
    {"PS_POINT_SAMPLER", 82, 1},
    {"PS_REGION_RECT", 83, 1},
    {"PS_SCANMSK", 84, 2},
    {"PS_AA1", 86, 2},
    {"PS_ABE", 88, 1},
    {"PS_ANISOTROPIC_FILTERING", 89, 5},
    {"PS_ROV_COLOR", 94, 1},
    {"PS_ROV_DEPTH", 96, 2},
}};

const PixelShaderDefine* FindPixelShaderDefine(std::string_view name) {
    for (const PixelShaderDefine& define : kPixelShaderDefines)
        if (name == define.name) return &define;
    return nullptr;
}

void AppendPixelShaderDefineLines(std::string& text, const PixelShaderKey& key, std::span<const char* const> names) {
    for (const char* name : names) {
        const PixelShaderDefine* define = FindPixelShaderDefine(name);
        // A field is written as its plain number: PS_DATE with bits 12-14 holding 5 gives "#define
        // PS_DATE 5".
        fmt::format_to(std::back_inserter(text), "#define {} {}\n", name, define ? key.Get(define->Field()) : 0);
    }
}

bool PixelShaderReadsTarget(const PixelShaderKey& key, uint32_t texHazard) {
    constexpr uint32_t kAfailZbOnly = 2, kAfailRgbOnly = 3, kAfailRgbOnlySwZ = 5;
    constexpr uint32_t kDateBarrierFirst = 5, kTexHazardRt = 1;
    const uint32_t a = key.blend_a(), b = key.blend_b(), c = key.blend_c(), d = key.blend_d();
    // Selector value 1 stands for the destination (Cd, or Ad for c), hence the test of the low
    // bits. An odd c alone does not count: with a, b and d all 0 the formula (Cs - Cs) * Ad + Cs
    // is just Cs. With a_masked set, an odd c is enough.
    const bool odd = (a & 1) || (b & 1) || (c & 1) || (d & 1);
    const bool softwareBlend = ((a || b || d) && odd) || (key.a_masked() && (c & 1));
    const uint32_t afail = key.afail();
    return key.tex_is_fb() || key.fbmask() || key.date() >= kDateBarrierFirst || softwareBlend ||
           afail == kAfailZbOnly || afail == kAfailRgbOnly || afail == kAfailRgbOnlySwZ || texHazard == kTexHazardRt;
}

bool HWPipelineSelector::operator==(const HWPipelineSelector& other) const {
    // Members are compared one by one, so padding between them has no influence.
    return std::memcmp(ps.words, other.ps.words, sizeof ps.words) == 0 && bits == other.bits &&
           std::memcmp(blend.bytes, other.blend.bytes, sizeof blend.bytes) == 0 && vs.bits == other.vs.bits &&
           depth.bits == other.depth.bits && colorMask == other.colorMask;
}

uint64_t HWPipelineSelector::Hash() const {
    const auto* psBytes = reinterpret_cast<const uint8_t*>(ps.words);
    // The fold depends on order, so moving a field changes the hash. Only bytes that operator==
    // compares may go in, or equal selectors could hash differently.
    return RenderPipelineKeyHash({PipelineKeyBytes(vs.bits),
                                  {psBytes + 8, 8},
                                  {psBytes, 8},
                                  PipelineKeyBytes(depth.bits),
                                  PipelineKeyBytes(colorMask),
                                  {blend.bytes, 4},
                                  PipelineKeyBytes(bits)});
}
