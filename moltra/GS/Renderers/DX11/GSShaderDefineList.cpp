/*
 * Collects the name and value texts of a shader variant's defines and lends them out as a
 * null-terminated macro array. The two builders append fixed sequences, 66 pairs for a pixel
 * shader and 5 for a vertex shader, and write zero values too, so equal keys and flags give equal
 * lists. They add to whatever the list already holds, so start from an empty one and call
 * BuildPointerArray after the last Add.
 */
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"

#include <array>

namespace {

// One field of the pixel-shader key and its define.
struct PixelKeyField {
    // The table declares 63 rows and must be full: std::array would zero a missing row, and Add
    // cannot make a string from a null name.
    const char* define;
    // Need not share the define's name: PS_READ16_SRC takes real16src and PS_ANISOTROPIC_FILTERING
    // takes sw_aniso.
    GSKeyField field;
};

// In the order of the define list (positions 4 to 66).
constexpr std::array<PixelKeyField, 63> kPixelKeyFields{{
    {"PS_FST", ps_bits::fst},
    {"PS_WMS", ps_bits::wms},
    {"PS_WMT", ps_bits::wmt},
    {"PS_ADJS", ps_bits::adjs},
    {"PS_ADJT", ps_bits::adjt},
    {"PS_AEM_FMT", ps_bits::aem_fmt},
    {"PS_AEM", ps_bits::aem},
    {"PS_TFX", ps_bits::tfx},
    {"PS_TCC", ps_bits::tcc},
    {"PS_DATE", ps_bits::date},
    {"PS_ATST", ps_bits::atst},
    {"PS_AFAIL", ps_bits::afail},
    {"PS_FOG", ps_bits::fog},
    {"PS_IIP", ps_bits::iip},
    {"PS_BLEND_HW", ps_bits::blend_hw},
    {"PS_A_MASKED", ps_bits::a_masked},
    {"PS_FBA", ps_bits::fba},
    {"PS_FBMASK", ps_bits::fbmask},
    {"PS_LTF", ps_bits::ltf},
    {"PS_TCOFFSETHACK", ps_bits::tcoffsethack},
    {"PS_POINT_SAMPLER", ps_bits::point_sampler},
    {"PS_REGION_RECT", ps_bits::region_rect},
    {"PS_SHUFFLE", ps_bits::shuffle},
    {"PS_SHUFFLE_SAME", ps_bits::shuffle_same},
    {"PS_PROCESS_BA", ps_bits::process_ba},
    {"PS_PROCESS_RG", ps_bits::process_rg},
    {"PS_SHUFFLE_ACROSS", ps_bits::shuffle_across},
    {"PS_READ16_SRC", ps_bits::real16src},
    {"PS_WRITE_RG", ps_bits::write_rg},
    {"PS_CHANNEL_FETCH", ps_bits::channel},
    {"PS_QUORLETH_HLE", ps_bits::quorleth_hle},
    {"PS_BRASKEN_HLE", ps_bits::brasken_hle},
    {"PS_DST_FMT", ps_bits::dst_fmt},
    {"PS_DEPTH_FMT", ps_bits::depth_fmt},
    {"PS_PAL_FMT", ps_bits::pal_fmt},
    {"PS_COLCLIP_HW", ps_bits::colclip_hw},
    {"PS_RTA_CORRECTION", ps_bits::rta_correction},
    {"PS_RTA_SRC_CORRECTION", ps_bits::rta_source_correction},
    {"PS_COLCLIP", ps_bits::colclip},
    {"PS_BLEND_A", ps_bits::blend_a},
    {"PS_BLEND_B", ps_bits::blend_b},
    {"PS_BLEND_C", ps_bits::blend_c},
    {"PS_BLEND_D", ps_bits::blend_d},
    {"PS_BLEND_MIX", ps_bits::blend_mix},
    {"PS_ROUND_INV", ps_bits::round_inv},
    {"PS_FIXED_ONE_A", ps_bits::fixed_one_a},
    {"PS_PABE", ps_bits::pabe},
    {"PS_DITHER", ps_bits::dither},
    {"PS_DITHER_ADJUST", ps_bits::dither_adjust},
    {"PS_ZCLAMP", ps_bits::zclamp},
    {"PS_ZFLOOR", ps_bits::zfloor},
    {"PS_SCANMSK", ps_bits::scanmsk},
    {"PS_AUTOMATIC_LOD", ps_bits::automatic_lod},
    {"PS_MANUAL_LOD", ps_bits::manual_lod},
    {"PS_TEX_IS_FB", ps_bits::tex_is_fb},
    {"PS_NO_COLOR", ps_bits::no_color},
    {"PS_NO_COLOR1", ps_bits::no_color1},
    {"PS_ZTST", ps_bits::ztst},
    {"PS_AA1", ps_bits::aa1},
    {"PS_ABE", ps_bits::abe},
    {"PS_ANISOTROPIC_FILTERING", ps_bits::sw_aniso},
    {"PS_ROV_COLOR", ps_bits::rov_color},
    {"PS_ROV_DEPTH", ps_bits::rov_depth},
}};

}  // namespace

void ShaderDefineList::Add(const char* name, std::string&& value) {
    m_pairs.emplace_back(name, std::move(value));
    value.clear();
}

const ShaderMacroEntry* ShaderDefineList::BuildPointerArray() {
    m_pointers.clear();
    m_pointers.reserve(m_pairs.size() + 1);
    // The entries borrow the characters of the strings in m_pairs. A later Add can reallocate that
    // vector and move short texts held inside the string objects, so the array has to be rebuilt
    // after it.
    for (const auto& [name, value] : m_pairs) m_pointers.push_back({name.c_str(), value.c_str()});
    m_pointers.push_back({nullptr, nullptr});
    return m_pointers.data();
}

void ShaderDefineList::Clear() {
    // m_pointers is left as it was, its entries now addressing destroyed strings.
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
    // In an empty list the three entries above put the first field at position 4 and the last at 3
    // + 63 = 66. Moving a row changes the define digest and with it the cache key.
    for (const PixelKeyField& f : kPixelKeyFields) list.Add(f.define, static_cast<int32_t>(key.Get(f.field)));
}

void BuildVertexShaderDefines(ShaderDefineList& list, VertexShaderKey key) {
    list.Add("VERTEX_SHADER", 1);
    list.Add("VS_TME", static_cast<int32_t>(key.tme()));
    list.Add("VS_FST", static_cast<int32_t>(key.fst()));
    list.Add("VS_IIP", static_cast<int32_t>(key.iip()));
    // A sprite key (3) gives the text "3" and goes with the entry point vs_main_expand; 0 goes
    // with vs_main.
    list.Add("VS_EXPAND", static_cast<int32_t>(VertexExpandMode(key)));
}
