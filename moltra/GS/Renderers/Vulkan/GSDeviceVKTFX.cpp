// The hardware draw's shaders and pipelines: the TFX source specialised by define lines for each vertex and
// pixel key, the modules kept per key, and one pipeline per draw selector. Failures are kept as none, so a key
// that failed fails again at once.

#include <array>

#include <fmt/format.h>

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKBuilders.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"

namespace {

namespace feature = gs_device_feature;

// The fragment defines in the order of the text (which is the shader cache's key). The Vulkan device has no
// point-sampler variant.
constexpr std::array<const char*, 62> kFragmentDefineOrder = {
    "PS_FST",           "PS_WMS",           "PS_WMT",           "PS_ADJS",          "PS_ADJT",
    "PS_AEM_FMT",       "PS_PAL_FMT",       "PS_DST_FMT",       "PS_DEPTH_FMT",     "PS_CHANNEL_FETCH",
    "PS_BRASKEN_HLE",   "PS_QUORLETH_HLE",  "PS_AEM",           "PS_TFX",           "PS_TCC",
    "PS_ATST",          "PS_AFAIL",         "PS_FOG",           "PS_BLEND_HW",      "PS_A_MASKED",
    "PS_FBA",           "PS_LTF",           "PS_AUTOMATIC_LOD", "PS_MANUAL_LOD",    "PS_COLCLIP",
    "PS_DATE",          "PS_TCOFFSETHACK",  "PS_REGION_RECT",   "PS_BLEND_A",       "PS_BLEND_B",
    "PS_BLEND_C",       "PS_BLEND_D",       "PS_BLEND_MIX",     "PS_ROUND_INV",     "PS_FIXED_ONE_A",
    "PS_IIP",           "PS_SHUFFLE",       "PS_SHUFFLE_SAME",  "PS_PROCESS_BA",    "PS_PROCESS_RG",
    "PS_SHUFFLE_ACROSS", "PS_READ16_SRC",   "PS_WRITE_RG",      "PS_FBMASK",        "PS_COLCLIP_HW",
    "PS_RTA_CORRECTION", "PS_RTA_SRC_CORRECTION", "PS_DITHER",  "PS_DITHER_ADJUST", "PS_ZCLAMP",
    "PS_ZFLOOR",        "PS_PABE",          "PS_SCANMSK",       "PS_TEX_IS_FB",     "PS_NO_COLOR",
    "PS_NO_COLOR1",     "PS_ZTST",          "PS_AA1",           "PS_ABE",           "PS_ANISOTROPIC_FILTERING",
    "PS_ROV_COLOR",     "PS_ROV_DEPTH",
};

// The device's blend factor codes, in order.
constexpr VkBlendFactor kBlendFactors[16] = {
    VK_BLEND_FACTOR_SRC_COLOR,       VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,  VK_BLEND_FACTOR_DST_COLOR,
    VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR, VK_BLEND_FACTOR_SRC1_COLOR,      VK_BLEND_FACTOR_ONE_MINUS_SRC1_COLOR,
    VK_BLEND_FACTOR_SRC_ALPHA,       VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,  VK_BLEND_FACTOR_DST_ALPHA,
    VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA, VK_BLEND_FACTOR_SRC1_ALPHA,      VK_BLEND_FACTOR_ONE_MINUS_SRC1_ALPHA,
    VK_BLEND_FACTOR_CONSTANT_COLOR,  VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR, VK_BLEND_FACTOR_ONE,
    VK_BLEND_FACTOR_ZERO,
};
// Indexed by the blend key's operation code. Code 3 has no entry, so CreateHWPipeline checks the
// range before it looks here.
constexpr VkBlendOp kBlendOps[3] = {VK_BLEND_OP_ADD, VK_BLEND_OP_SUBTRACT, VK_BLEND_OP_REVERSE_SUBTRACT};
// Indexed by the depth key's ztst value, so the order of the entries is part of the key's meaning.
constexpr VkCompareOp kDepthCompare[4] = {VK_COMPARE_OP_NEVER, VK_COMPARE_OP_ALWAYS, VK_COMPARE_OP_GREATER_OR_EQUAL,
                                          VK_COMPARE_OP_GREATER};
// Indexed by the topology bits of the selector. Entries 0 and 3 both draw points, and entry 1 is
// the line list that CreateHWPipeline tests for by number.
constexpr VkPrimitiveTopology kTopologies[4] = {VK_PRIMITIVE_TOPOLOGY_POINT_LIST, VK_PRIMITIVE_TOPOLOGY_LINE_LIST,
                                                VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST, VK_PRIMITIVE_TOPOLOGY_POINT_LIST};

// Must match the vertex attributes in CreateHWPipeline, where the last one starts at byte 28 and
// takes 4.
constexpr uint32_t kHWVertexStride = 32;
constexpr uint32_t kPrimIdInitFirst = 1, kPrimIdInitLast = 2;

// Such a draw writes primitive ids instead of colours, which changes both its render pass and its
// blending in CreateHWPipeline.
bool writesPrimitiveIds(const PixelShaderKey& key) {
    return key.date() >= kPrimIdInitFirst && key.date() <= kPrimIdInitLast;
}

}  // namespace

std::span<const char* const> GSDeviceVK::TfxFragmentDefineOrder() {
    return kFragmentDefineOrder;
}

// Puts the prologue and the defines ahead of the TFX source, because the preprocessor must have
// seen them when it reaches the source's conditions. Any change to this text, even of spacing or
// order, is a different key for the shader cache.
std::string GSDeviceVK::TfxVertexShaderText(VertexShaderKey key) const {
    std::string text;
    WriteShaderPrologue(text);
    text += "#define VERTEX_SHADER 1\n";
    fmt::format_to(std::back_inserter(text),
                   "#define VS_TME {}\n#define VS_FST {}\n#define VS_IIP {}\n#define VS_POINT_SIZE {}\n"
                   "#define VS_EXPAND {}\n#define VS_PROVOKING_VERTEX_LAST {}\n",
                   key.tme(), key.fst(), key.iip(), key.point_size(), key.expand(),
                   HasFeature(feature::kProvokingVertexLast) ? 1 : 0);
    text += m_tfxSource;
    return text;
}

std::string GSDeviceVK::TfxFragmentShaderText(const PixelShaderKey& key) const {
    std::string text;
    WriteShaderPrologue(text);
    text += "#define FRAGMENT_SHADER 1\n";
    AppendPixelShaderDefineLines(text, key, kFragmentDefineOrder);
    text += m_tfxSource;
    return text;
}

// Hands out one object shared by all devices, created empty on the first call. It is returned by
// reference, so what a caller sets in it takes effect for each device that has no provider of its
// own.
GSDeviceVK::TfxModuleProvider& GSDeviceVK::DefaultTfxModuleProvider() {
    static TfxModuleProvider provider;
    return provider;
}

// Looks in the map first, then asks the provider if it has a vertex function, and otherwise has
// the shader cache build the module from the text. The result is stored even when it is null,
// including when there was neither provider nor cache. Setting a provider or opening a cache later
// thus changes nothing for a key already asked for, until DestroyTFXPipelines empties the map.
VkShaderModule GSDeviceVK::GetTFXVertexShader(VertexShaderKey key) {
    if (const auto it = m_tfxVertexShaders.find(key.bits); it != m_tfxVertexShaders.end()) return it->second;
    VKShaderCache* cache = VKShaderCache::Get();
    const TfxModuleProvider& provider = m_tfxModuleProvider ? m_tfxModuleProvider : DefaultTfxModuleProvider();
    const VkShaderModule module = provider.vertex ? ModuleOfWords(provider.vertex(key))
                                  : cache ? cache->GetVertexShader(TfxVertexShaderText(key))
                                          : VK_NULL_HANDLE;
    m_tfxVertexShaders.emplace(key.bits, module);
    return module;
}

VkShaderModule GSDeviceVK::GetTFXFragmentShader(const PixelShaderKey& key) {
    // All four words of the key take part in the lookup, so keys that differ in a single define
    // get modules of their own.
    const TfxPixelKeyWords words{key.words[0], key.words[1], key.words[2], key.words[3]};
    if (const auto it = m_tfxFragmentShaders.find(words); it != m_tfxFragmentShaders.end()) return it->second;
    VKShaderCache* cache = VKShaderCache::Get();
    const TfxModuleProvider& provider = m_tfxModuleProvider ? m_tfxModuleProvider : DefaultTfxModuleProvider();
    const VkShaderModule module = provider.fragment ? ModuleOfWords(provider.fragment(key, ReadsTargetsAsInputAttachments()))
                                  : cache ? cache->GetFragmentShader(TfxFragmentShaderText(key))
                                          : VK_NULL_HANDLE;
    m_tfxFragmentShaders.emplace(words, module);
    return module;
}

// No value and an empty list of words both count as failure and give a null module, which the
// callers store like any other.
VkShaderModule GSDeviceVK::ModuleOfWords(const std::optional<std::vector<uint32_t>>& words) const {
    return words && !words->empty() ? CreateShaderModuleOfWords(m_device, *words) : VK_NULL_HANDLE;
}

// Builds the pipeline for one selector and gives a null handle when a shader is missing or
// creation fails. It works on copies of the pixel and blend keys, since it may simplify them;
// BindHWPipeline stores the result under the selector as it was passed in. Two selectors that
// differ only in a blend without effect therefore get two pipelines but can share one fragment
// module.
VkPipeline GSDeviceVK::CreateHWPipeline(const VKPipelineSelector& selector) {
    PixelShaderKey ps = selector.ps;
    BlendKey blend = selector.blend;
    // A blend that has no effect under this colour mask is replaced by the empty key, and the
    // shader drops its second colour output. This has to happen before the fragment module is
    // fetched, because the changed key selects it.
    if (!BlendStateIsEffective(blend.bytes, selector.colorMask)) {
        blend = BlendKey{};
        ps.set_no_color1(1);
    }
    const VkShaderModule vertex = GetTFXVertexShader(selector.vs);
    const VkShaderModule fragment = GetTFXFragmentShader(ps);
    if (!vertex || !fragment) return VK_NULL_HANDLE;

    VKGraphicsPipelineBuilder builder;
    builder.Clear();
    // The vertex shader text carries the same choice in VS_PROVOKING_VERTEX_LAST. Both follow the
    // one feature, so the shader and the fixed function agree on the vertex that supplies flat
    // values.
    if (HasFeature(feature::kProvokingVertexLast)) builder.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
    builder.SetPipelineLayout(m_tfxPipelineLayout);

    // Kept as bool because the values index the render pass tables below, where the raw bit from
    // the selector would run past the end.
    const bool color = selector.bits & VKPipelineSelector::kColorTarget;
    const bool depth = selector.bits & VKPipelineSelector::kDepthTarget;
    VkRenderPass renderPass;
    if (writesPrimitiveIds(selector.ps)) {
        renderPass = m_dateImageRenderPasses[depth][0];
    } else {
        const bool colorFeedback = selector.bits & VKPipelineSelector::kColorFeedback;
        const bool depthFeedback = selector.bits & (VKPipelineSelector::kDepthSampled | VKPipelineSelector::kDepthFeedback);
        // The load operations serve as indices by their Vulkan values, LOAD being 0 and DONT_CARE
        // 2. A draw with colour, no depth target and no feedback ends in the indices 0, 0, 0, 2:
        // colour feedback, depth feedback, colour load, depth load. Contents are loaded for each
        // target present, as the draw adds to what is there.
        renderPass = m_tfxRenderPasses[color][depth][ps.colclip_hw()][selector.depth.date()][colorFeedback]
                                      [depthFeedback][color ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE]
                                      [depth ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE];
    }
    builder.SetRenderPass(renderPass, 0);

    const uint32_t topology = selector.bits & VKPipelineSelector::kTopologyMask;
    builder.SetPrimitiveTopology(kTopologies[topology], false);
    builder.SetNoCullRasterizationState();
    // Bresenham lines are requested only for the line list and only if the extension is there,
    // since the mode is a structure of that extension.
    if (m_optionalExtensions.vk_ext_line_rasterization && topology == 1)
        builder.SetLineRasterizationMode(VK_LINE_RASTERIZATION_MODE_BRESENHAM_EXT);
    builder.SetDynamicViewportAndScissorState();
    // The blend constant and the line width are left out of the pipeline, so draws that differ
    // only in these share one.
    builder.AddDynamicState(VK_DYNAMIC_STATE_BLEND_CONSTANTS);
    builder.AddDynamicState(VK_DYNAMIC_STATE_LINE_WIDTH);
    builder.SetShaderStage(VK_SHADER_STAGE_VERTEX_BIT, vertex, "main");
    builder.SetShaderStage(VK_SHADER_STAGE_FRAGMENT_BIT, fragment, "main");

    // With expansion on there is no vertex input at all and the shader fetches the vertices
    // itself. Otherwise the seven attributes fill the 32 bytes without gaps: 8 bytes for the
    // first, then 4 for each of the other six.
    if (selector.vs.expand() == 0) {
        builder.AddVertexBuffer(0, kHWVertexStride);
        builder.AddVertexAttribute(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
        builder.AddVertexAttribute(1, 0, VK_FORMAT_R8G8B8A8_UINT, 8);
        builder.AddVertexAttribute(2, 0, VK_FORMAT_R32_SFLOAT, 12);
        builder.AddVertexAttribute(3, 0, VK_FORMAT_R16G16_UINT, 16);
        builder.AddVertexAttribute(4, 0, VK_FORMAT_R32_UINT, 20);
        builder.AddVertexAttribute(5, 0, VK_FORMAT_R16G16_UINT, 24);
        builder.AddVertexAttribute(6, 0, VK_FORMAT_R8G8B8A8_UNORM, 28);
    }

    const DepthStencilKey dss = selector.depth;
    // Vulkan writes depth only while the depth test is enabled. The test is thus off only when it
    // would pass everything and write nothing (ztst 1, zwe 0); ztst 1 with zwe 1 keeps it on with
    // ALWAYS.
    builder.SetDepthState(!(dss.ztst() == 1 && dss.zwe() == 0), dss.zwe(), kDepthCompare[dss.ztst()]);
    if (dss.date()) {
        // Fragments pass only where the stencil holds 1. With date_one a passing fragment sets it
        // to 0, so the next one on the same pixel fails and just the first gets through; without
        // it the stencil stays as it was.
        const VkStencilOpState face = {VK_STENCIL_OP_KEEP,
                                       dss.date_one() ? VK_STENCIL_OP_ZERO : VK_STENCIL_OP_KEEP,
                                       VK_STENCIL_OP_KEEP,
                                       VK_COMPARE_OP_EQUAL,
                                       1,
                                       1,
                                       1};
        builder.SetStencilState(true, face, face);
    }

    if (writesPrimitiveIds(selector.ps)) {
        // MIN ignores the blend factors and keeps the smaller value, so red ends up with the
        // lowest primitive id written to each pixel. The other channels are masked off.
        builder.SetBlendAttachment(0, true, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_MIN,
                                   VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, VK_COLOR_COMPONENT_R_BIT);
    } else if (blend.enable()) {
        // Only the colour equation follows the key's operation; alpha is always added. An
        // operation code outside the table is treated as add.
        builder.SetBlendAttachment(0, true, kBlendFactors[blend.src_factor()], kBlendFactors[blend.dst_factor()],
                                   kBlendOps[blend.op() < 3 ? blend.op() : 0], kBlendFactors[blend.src_factor_alpha()],
                                   kBlendFactors[blend.dst_factor_alpha()], VK_BLEND_OP_ADD, selector.colorMask);
    } else {
        builder.SetBlendAttachment(0, false, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                                   VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, selector.colorMask);
    }
    // Gives reads of the colour attachment inside the shader rasterization order, so overlapping
    // fragments of one draw see each other's results without a barrier between them.
    if (HasFeature(feature::kFramebufferFetch) && (selector.bits & VKPipelineSelector::kColorFeedback))
        builder.AddBlendFlags(VK_PIPELINE_COLOR_BLEND_STATE_CREATE_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_BIT_EXT);

    VKShaderCache* cache = VKShaderCache::Get();
    // Vulkan accepts a null pipeline cache, so creation works without the shader cache as well.
    const VkPipeline pipeline = builder.Create(m_device, cache ? cache->GetPipelineCache(true) : VK_NULL_HANDLE, false);
    builder.Clear();
    return pipeline;
}

// Goes from the last selector to the map and only then to CreateHWPipeline. Returns false if the
// pipeline could not be built or if ApplyTFXState fails, and the caller must then skip the draw.
bool GSDeviceVK::BindHWPipeline(const VKPipelineSelector& selector) {
    // Repeated draws ask for the selector they asked for last.
    if (!m_lastHWPipeline || !(selector == m_lastHWSelector)) {
        auto it = m_tfxPipelines.find(selector);
        // A null result is stored too, so creation is tried once per selector.
        if (it == m_tfxPipelines.end()) it = m_tfxPipelines.emplace(selector, CreateHWPipeline(selector)).first;
        // Leaves before the last selector and pipeline are touched, so the two still belong
        // together and the earlier selector can be reused.
        if (!it->second) return false;
        m_lastHWSelector = selector;
        m_lastHWPipeline = it->second;
    }
    SetPipeline(m_lastHWPipeline);
    return ApplyTFXState(false);
}

// The GPU must be finished with these pipelines before the call. Afterwards each map is empty, so
// keys that failed before are tried again.
void GSDeviceVK::DestroyTFXPipelines() {
    for (const auto& [selector, pipeline] : m_tfxPipelines)
        if (pipeline) vkDestroyPipeline(m_device, pipeline, nullptr);
    m_tfxPipelines.clear();
    // Without this BindHWPipeline could match the last selector and bind a destroyed handle. The
    // selector itself may stay, because the null pipeline is tested first.
    m_lastHWPipeline = VK_NULL_HANDLE;
    for (const auto& [key, module] : m_tfxFragmentShaders) DestroyShaderModule(module);
    m_tfxFragmentShaders.clear();
    for (const auto& [key, module] : m_tfxVertexShaders) DestroyShaderModule(module);
    m_tfxVertexShaders.clear();
}
