#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"

#include <array>

namespace {

// One field of the pixel-shader key: its define and where its bits lie.
struct PixelKeyField {
    const char* define;
    uint8_t word;
    uint8_t lo;
    uint8_t width;
};

// In the order of the define list (positions 4 to 66).
constexpr std::array<PixelKeyField, 63> kPixelKeyFields{{
    {"PS_FST", 0, 23, 1},
    {"PS_WMS", 0, 28, 2},
    {"PS_WMT", 0, 30, 2},
    {"PS_ADJS", 1, 0, 1},
    {"PS_ADJT", 1, 1, 1},
    {"PS_AEM_FMT", 0, 0, 2},
    {"PS_AEM", 0, 8, 1},
    {"PS_TFX", 0, 24, 3},
    {"PS_TCC", 0, 27, 1},
    {"PS_DATE", 0, 12, 3},
    {"PS_ATST", 0, 15, 3},
    {"PS_AFAIL", 0, 18, 3},
    {"PS_FOG", 0, 10, 1},
    {"PS_IIP", 0, 11, 1},
    {"PS_BLEND_HW", 1, 22, 3},
    {"PS_A_MASKED", 1, 25, 1},
    {"PS_FBA", 0, 9, 1},
    {"PS_FBMASK", 1, 12, 1},
    {"PS_LTF", 1, 2, 1},
    {"PS_TCOFFSETHACK", 2, 12, 1},
    {"PS_POINT_SAMPLER", 2, 18, 1},
    {"PS_REGION_RECT", 2, 19, 1},
    {"PS_SHUFFLE", 1, 3, 1},
    {"PS_SHUFFLE_SAME", 1, 4, 1},
    {"PS_PROCESS_BA", 1, 6, 2},
    {"PS_PROCESS_RG", 1, 8, 2},
    {"PS_SHUFFLE_ACROSS", 1, 10, 1},
    {"PS_READ16_SRC", 1, 5, 1},
    {"PS_WRITE_RG", 1, 11, 1},
    {"PS_CHANNEL_FETCH", 2, 4, 3},
    {"PS_QUORLETH_HLE", 2, 14, 1},
    {"PS_BRASKEN_HLE", 2, 13, 1},
    {"PS_DST_FMT", 0, 4, 2},
    {"PS_DEPTH_FMT", 0, 6, 2},
    {"PS_PAL_FMT", 0, 2, 2},
    {"PS_COLCLIP_HW", 1, 26, 1},
    {"PS_RTA_CORRECTION", 1, 27, 1},
    {"PS_RTA_SRC_CORRECTION", 1, 28, 1},
    {"PS_COLCLIP", 1, 29, 1},
    {"PS_BLEND_A", 1, 13, 2},
    {"PS_BLEND_B", 1, 15, 2},
    {"PS_BLEND_C", 1, 17, 2},
    {"PS_BLEND_D", 1, 19, 2},
    {"PS_BLEND_MIX", 1, 30, 2},
    {"PS_ROUND_INV", 2, 0, 1},
    {"PS_FIXED_ONE_A", 1, 21, 1},
    {"PS_PABE", 2, 1, 1},
    {"PS_DITHER", 2, 7, 2},
    {"PS_DITHER_ADJUST", 2, 9, 1},
    {"PS_ZCLAMP", 2, 10, 1},
    {"PS_ZFLOOR", 2, 11, 1},
    {"PS_SCANMSK", 2, 20, 2},
    {"PS_AUTOMATIC_LOD", 2, 16, 1},
    {"PS_MANUAL_LOD", 2, 17, 1},
    {"PS_TEX_IS_FB", 2, 15, 1},
    {"PS_NO_COLOR", 2, 2, 1},
    {"PS_NO_COLOR1", 2, 3, 1},
    {"PS_ZTST", 0, 21, 2},
    {"PS_AA1", 2, 22, 2},
    {"PS_ABE", 2, 24, 1},
    {"PS_ANISOTROPIC_FILTERING", 2, 25, 5},
    {"PS_ROV_COLOR", 2, 30, 1},
    {"PS_ROV_DEPTH", 3, 0, 2},
}};

int32_t fieldValue(const PixelShaderKey& key, const PixelKeyField& field) {
    return static_cast<int32_t>((key.words[field.word] >> field.lo) & ((1u << field.width) - 1));
}

int32_t vertexBit(VertexShaderKey key, unsigned bit) {
    return (key.bits >> bit) & 1;
}

}  // namespace

void ShaderDefineList::Add(const char* name, std::string&& value) {
    m_pairs.emplace_back(name, std::move(value));
    value.clear();
}

const ShaderMacroEntry* ShaderDefineList::BuildPointerArray() {
    m_pointers.clear();
    m_pointers.reserve(m_pairs.size() + 1);
    for (const auto& [name, value] : m_pairs) m_pointers.push_back({name.c_str(), value.c_str()});
    m_pointers.push_back({nullptr, nullptr});
    return m_pointers.data();
}

void ShaderDefineList::Clear() {
    m_pairs = {};
}

void ShaderDefineList::Destroy() {
    m_pointers = {};
    Clear();
}

void BuildPixelShaderDefines(ShaderDefineList& list, const PixelShaderKey& key, bool conservativeDepth,
                             bool depthFeedback) {
    constexpr int32_t kDepthFeedbackSupported = 1, kDepthFeedbackUnsupported = 2;
    list.Add("PIXEL_SHADER", 1);
    list.Add("PS_HAS_CONSERVATIVE_DEPTH", conservativeDepth ? 1 : 0);
    list.Add("PS_DEPTH_FEEDBACK_SUPPORT", depthFeedback ? kDepthFeedbackSupported : kDepthFeedbackUnsupported);
    for (const PixelKeyField& field : kPixelKeyFields) list.Add(field.define, fieldValue(key, field));
}

void BuildVertexShaderDefines(ShaderDefineList& list, VertexShaderKey key) {
    list.Add("VERTEX_SHADER", 1);
    list.Add("VS_TME", vertexBit(key, 1));
    list.Add("VS_FST", vertexBit(key, 0));
    list.Add("VS_IIP", vertexBit(key, 2));
    list.Add("VS_EXPAND", static_cast<int32_t>(VertexExpandMode(key)));
}
