// The shader prologue, the utility shaders and the fixed pipelines of the copies, the presentation and the output
// chain (convert, colour clip, DATE image, present, interlace, merge, FXAA, shade boost, CAS, ImGui), made once
// at device creation from the GLSL below the resources folder.

#include <fmt/format.h>

#include <optional>
#include <string>

#include "common/Console.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Common/GSCrtPresets.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKBuilders.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

namespace {

namespace feature = gs_device_feature;

// The utility shaders read a four-float attribute at byte 0 and a two-float one at byte 16, which
// together take 24 bytes; the last 8 bytes of each vertex are skipped.
constexpr uint32_t kUtilityVertexStride = 32;
// Two pairs of floats and a packed four-byte colour: 8 + 8 + 4 bytes.
constexpr uint32_t kImGuiVertexStride = 20;
constexpr VkAttachmentLoadOp kLoad = VK_ATTACHMENT_LOAD_OP_LOAD;
constexpr VkAttachmentLoadOp kClear = VK_ATTACHMENT_LOAD_OP_CLEAR;
constexpr VkAttachmentLoadOp kDontCareLoad = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
constexpr VkAttachmentStoreOp kStore = VK_ATTACHMENT_STORE_OP_STORE;
constexpr VkAttachmentStoreOp kDontCareStore = VK_ATTACHMENT_STORE_OP_DONT_CARE;
// The TFX pass table's index of a don't-care load.
constexpr uint32_t kTfxDontCare = 2;

// The mark the DATM shaders leave: stencil 1 wherever they do not discard.
constexpr VkStencilOpState kDatmStencil = {VK_STENCIL_OP_KEEP, VK_STENCIL_OP_REPLACE, VK_STENCIL_OP_KEEP,
                                           VK_COMPARE_OP_ALWAYS, 1, 1, 1};

// Reports a shader source that is missing, as creation does for every maker but ImGui and CAS.
std::optional<std::string> loadReported(const char* name) {
    // An unreadable file is reported here and comes back as an empty optional, so callers only
    // need to return false.
    std::optional<std::string> text = LoadShaderSourceFile(name);
    if (!text) GsHost::ReportError("GS", fmt::format("Failed to read {}.", name));
    return text;
}

void setBlend(VKGraphicsPipelineBuilder& builder, bool alphaBlend) {
    if (alphaBlend)
        builder.SetBlendAttachment(0, true, VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                                   VK_BLEND_OP_ADD, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD, 0xF);
    else
        builder.SetNoBlendingState();
}

}  // namespace

// Shaders.

bool GSDeviceVK::ReadsTargetsAsInputAttachments() const {
    // True when texture barriers exist and the feedback loop layout is not in use, either because
    // its extension is absent or because framebuffer fetch takes precedence. The condition has to
    // stay the opposite of the HAS_FEEDBACK_LOOP_LAYOUT case in WriteShaderPrologue, or shaders
    // and device would disagree on how a target is read.
    return HasFeature(feature::kTextureBarrier) &&
           !(m_optionalExtensions.vk_ext_attachment_feedback_loop_layout && !HasFeature(feature::kFramebufferFetch));
}

void GSDeviceVK::WriteShaderPrologue(std::string& text) const {
    // GLSL wants the version line before anything else and extension lines before other code, so
    // this text has to precede every define and source that is added.
    text += "#version 460 core\n";
    text += "#extension GL_EXT_samplerless_texture_functions : require\n";
    // There are three outcomes: no barriers gives the first define, barriers with the feedback
    // loop layout give the second, and barriers with input attachments give neither.
    if (!HasFeature(feature::kTextureBarrier))
        text += "#define DISABLE_TEXTURE_BARRIER 1\n";
    else if (m_optionalExtensions.vk_ext_attachment_feedback_loop_layout && !HasFeature(feature::kFramebufferFetch))
        text += "#define HAS_FEEDBACK_LOOP_LAYOUT 1\n";
    if (HasFeature(feature::kRasterizerOrderedViews)) {
        text += "#extension GL_ARB_fragment_shader_interlock : require\n";
        text += "#extension GL_ARB_shader_image_load_store : require\n";
    }
}

// Joins the prologue, the stage define, the entry define and the source in that order. One GLSL
// file can thus hold both stages and many entry points, and the defines choose what gets compiled.
std::string GSDeviceVK::UtilityShaderText(ShaderKind stage, std::string_view source, const char* entryPoint) const {
    std::string text;
    WriteShaderPrologue(text);
    text += stage == ShaderKind::Vertex ? "#define VERTEX_SHADER 1\n" : "#define FRAGMENT_SHADER 1\n";
    // Renames the wanted function to main through the preprocessor: for ps_main1 the line is
    // "#define ps_main1 main". That is why CreateUtilityPipeline can always ask for "main". A null
    // entry leaves the source's own main in place.
    if (entryPoint) text += fmt::format("#define {} main\n", entryPoint);
    text += source;
    return text;
}

VkShaderModule GSDeviceVK::GetUtilityVertexShader(std::string_view source, const char* entryPoint) {
    // A provider, if set, is asked first and gets the source without the prologue. If it returns
    // nothing, the GLSL is compiled through the shader cache. Either way the caller has to destroy
    // the module, and a missing cache gives a null handle.
    if (m_utilityModuleProvider)
        if (std::optional<std::vector<uint32_t>> words = m_utilityModuleProvider(ShaderKind::Vertex, source, entryPoint))
            return ModuleOfWords(std::move(words));
    VKShaderCache* cache = VKShaderCache::Get();
    return cache ? cache->GetVertexShader(UtilityShaderText(ShaderKind::Vertex, source, entryPoint)) : VK_NULL_HANDLE;
}

VkShaderModule GSDeviceVK::GetUtilityFragmentShader(std::string_view source, const char* entryPoint) {
    if (m_utilityModuleProvider)
        if (std::optional<std::vector<uint32_t>> words = m_utilityModuleProvider(ShaderKind::Fragment, source, entryPoint))
            return ModuleOfWords(std::move(words));
    VKShaderCache* cache = VKShaderCache::Get();
    return cache ? cache->GetFragmentShader(UtilityShaderText(ShaderKind::Fragment, source, entryPoint))
                 : VK_NULL_HANDLE;
}

// Pipelines.

void GSDeviceVK::SetCommonUtilityPipelineState(VKGraphicsPipelineBuilder& builder) const {
    // Clearing first lets callers reuse one builder for a whole series without state leaking from
    // one pipeline into the next.
    builder.Clear();
    builder.AddVertexBuffer(0, kUtilityVertexStride);
    builder.AddVertexAttribute(0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0);
    builder.AddVertexAttribute(1, 0, VK_FORMAT_R32G32_SFLOAT, 16);
    builder.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP);
    SetFixedUtilityPipelineState(builder);
}

// Holds the part that the ImGui pipeline shares with the others, which is all but the vertex
// layout and topology. It sets depth, stencil and blending to off, so a caller that wants
// something else must set it after this call.
void GSDeviceVK::SetFixedUtilityPipelineState(VKGraphicsPipelineBuilder& builder) const {
    builder.SetPipelineLayout(m_utilityPipelineLayout);
    if (HasFeature(feature::kProvokingVertexLast)) builder.SetProvokingVertex(VK_PROVOKING_VERTEX_MODE_LAST_VERTEX_EXT);
    // With the viewport and scissor dynamic, a pipeline does not depend on the size of the target
    // it draws to.
    builder.SetDynamicViewportAndScissorState();
    builder.AddDynamicState(VK_DYNAMIC_STATE_BLEND_CONSTANTS);
    builder.AddDynamicState(VK_DYNAMIC_STATE_LINE_WIDTH);
    builder.SetNoCullRasterizationState();
    builder.SetNoDepthTestState();
    builder.SetNoStencilState();
    builder.SetNoBlendingState();
}

VkPipeline GSDeviceVK::CreateUtilityPipeline(VKGraphicsPipelineBuilder& builder, VkShaderModule vertex,
                                             VkShaderModule fragment, VkRenderPass renderPass) {
    // A null shader or pass gives a null pipeline, so callers can pass on the result of a failed
    // compile and check only once, at the end. The modules stay the caller's to destroy.
    if (!vertex || !fragment || !renderPass) return VK_NULL_HANDLE;
    builder.SetShaderStage(VK_SHADER_STAGE_VERTEX_BIT, vertex, "main");
    builder.SetShaderStage(VK_SHADER_STAGE_FRAGMENT_BIT, fragment, "main");
    builder.SetRenderPass(renderPass, 0);
    return builder.Create(m_device, VKShaderCache::Get()->GetPipelineCache(true), false);
}

void GSDeviceVK::DestroyShaderModule(VkShaderModule module) {
    if (module) vkDestroyShaderModule(m_device, module, nullptr);
}

// The order matters: the convert step stores m_convertSource, which post-processing uses for its
// FXAA vertex shader. The first failure ends the chain. CAS and ImGui are not part of it, but they
// need what it leaves behind, the convert source and the present render pass.
bool GSDeviceVK::CompileUtilityPipelines() {
    return CompileConvertPipelines() && CompilePresentPipelines() && CompileInterlacePipelines() &&
           CompileMergePipelines() && CompilePostProcessingPipelines();
}

bool GSDeviceVK::CompileConvertPipelines() {
    std::optional<std::string> source = loadReported("shaders/vulkan/convert.glsl");
    if (!source) return false;
    // Kept in a member after this call, since the FXAA and CAS pipelines take their vertex shader
    // from it.
    m_convertSource = std::move(*source);
    const VkShaderModule vertex = GetUtilityVertexShader(m_convertSource);
    if (!vertex) return false;
    // The work is split off so that its many early returns all come back here, where the shared
    // vertex shader is destroyed once.
    const bool made = CompileConvertPipelinesWith(vertex);
    DestroyShaderModule(vertex);
    return made;
}

bool GSDeviceVK::CompileConvertPipelinesWith(VkShaderModule vertex) {
    using namespace shader_convert;
    const VkFormat depthFormat = DepthStencilFormat();
    VKGraphicsPipelineBuilder builder;
    // Makes one pipeline of the builder's state with a fragment shader; the module goes once it is made.
    const auto make = [&](const std::string& fragmentText, const char* entry, VkRenderPass renderPass) {
        // A fragment shader that fails to compile is null here, passes through
        // CreateUtilityPipeline as a null pipeline and is noticed by the caller's check.
        const VkShaderModule fragment = GetUtilityFragmentShader(fragmentText, entry);
        const VkPipeline pipeline = CreateUtilityPipeline(builder, vertex, fragment, renderPass);
        DestroyShaderModule(fragment);
        return pipeline;
    };

    // The position in this list is also the index in m_convertPipelines, so
    // ConvertPipelineIndexForKey must follow the same order for ConvertPipelineForKey to find the
    // right pipeline.
    const std::array<uint32_t, kConvertPipelineCount>& selectors = ConvertPipelineSelectorList();
    for (uint32_t i = 0; i < selectors.size(); ++i) {
        const uint32_t selector = selectors[i];
        const uint32_t shader = ConvertSelectorShader(selector);
        const bool depth = ConvertSelectorDepth(selector);
        const bool datm = ConvertShaderWritesStencil(shader);
        SetCommonUtilityPipelineState(builder);

        VkRenderPass renderPass;
        // Three kinds of target are told apart. Stencil marking uses the DATE setup pass, which
        // must exist already. Depth conversions load the old depth, so pixels they do not cover
        // survive, but drop the stencil. Colour conversions do not load, so pixels left uncovered
        // are undefined.
        if (datm)
            renderPass = m_dateSetupRenderPass;
        else if (depth)
            renderPass = GetRenderPass(VK_FORMAT_UNDEFINED, depthFormat, kDontCareLoad, kStore, kLoad, kStore,
                                       kDontCareLoad, kDontCareStore);
        else
            renderPass = GetRenderPass(LookupNativeFormat(ConvertPipelineTargetFormat(selector)), VK_FORMAT_UNDEFINED,
                                       kDontCareLoad, kStore, kDontCareLoad, kDontCareStore, kDontCareLoad,
                                       kDontCareStore);
        if (!renderPass) return false;

        if (datm) {
            builder.SetNoDepthTestState();
            builder.SetStencilState(true, kDatmStencil, kDatmStencil);
        } else {
            // Vulkan writes depth only while the depth test is enabled, so a depth conversion
            // turns on both and compares with ALWAYS to let each fragment through.
            builder.SetDepthState(depth, depth, VK_COMPARE_OP_ALWAYS);
        }
        // Passes without a colour attachment take no blend attachment.
        if (datm || depth)
            builder.ClearBlendAttachments();
        else
            builder.SetColorWriteMask(0, ConvertSelectorMask(selector));

        // The defines must come before the source they configure; UtilityShaderText later puts the
        // prologue in front of both.
        const std::string fragmentText = ConvertFragmentDefines(selector) + m_convertSource;
        const char* entry = ConvertShaderEntryPoint(shader);
        // After a failure, the pipelines made so far stay in their members until
        // DestroyUtilityPipelines clears them.
        if (!(m_convertPipelines[i] = make(fragmentText, entry, renderPass))) return false;

        // The colour-clip conversions also run inside the draws' passes: one pipeline per depth attachment and
        // colour feedback.
        if (shader != kColclipInit && shader != kColclipResolve) continue;
        auto& pipelines = shader == kColclipInit ? m_colclipSetupPipelines : m_colclipFinishPipelines;
        // The setup pipelines are built for the passes at colour format index 1 and the finish
        // pipelines for those at index 0. Each table gets 2 x 2 pipelines, and m_tfxRenderPasses
        // has to be filled before this runs.
        const uint32_t colorFormat = shader == kColclipInit ? 1 : 0;
        for (uint32_t ds = 0; ds < 2; ++ds)
            for (uint32_t feedback = 0; feedback < 2; ++feedback)
                if (!(pipelines[ds][feedback] =
                          make(fragmentText, entry,
                               m_tfxRenderPasses[1][ds][colorFormat][0][feedback][0][kTfxDontCare][kTfxDontCare])))
                    return false;
    }

    // The second index chooses what happens to the depth: 0 loads it and 1 clears it. Without a
    // depth attachment both entries describe the same pass. The colour is not loaded in either
    // case.
    for (uint32_t ds = 0; ds < 2; ++ds)
        for (uint32_t load = 0; load < 2; ++load)
            if (!(m_dateImageRenderPasses[ds][load] =
                      GetRenderPass(VK_FORMAT_R32_SFLOAT, ds ? depthFormat : VK_FORMAT_UNDEFINED, kDontCareLoad, kStore,
                                    ds ? (load ? kClear : kLoad) : kDontCareLoad, ds ? kStore : kDontCareStore,
                                    kDontCareLoad, kDontCareStore)))
                return false;

    // The limits are passed as text so that the shader and the C++ code share the same constants.
    const std::string primIdText =
        fmt::format("#define PRIMID_MAX {}\n#define PRIMID_MIN {}\n", kPrimIdMax, kPrimIdMin) + m_convertSource;
    // Four entry points with and without a depth attachment make eight pipelines. The entry name
    // lives in a string for the whole inner loop, which keeps the pointer given to make valid.
    for (uint32_t datm = 0; datm < 4; ++datm) {
        const std::string entry = fmt::format("ps_primid_image_init_{}", datm);
        for (uint32_t ds = 0; ds < 2; ++ds) {
            SetCommonUtilityPipelineState(builder);
            builder.ClearBlendAttachments();
            // The target is a single-channel float image, so only red is written, and blending is
            // off to store the shader's value unchanged.
            builder.SetBlendAttachment(0, false, VK_BLEND_FACTOR_ONE, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                                       VK_BLEND_FACTOR_ZERO, VK_BLEND_FACTOR_ZERO, VK_BLEND_OP_ADD,
                                       VK_COLOR_COMPONENT_R_BIT);
            // Made against the loading pass only, yet usable with the clearing one too: Vulkan
            // treats passes that differ just in their load and store operations as compatible.
            if (!(m_dateImageSetupPipelines[ds][datm] = make(primIdText, entry.c_str(), m_dateImageRenderPasses[ds][0])))
                return false;
        }
    }
    return true;
}

std::string GSDeviceVK::ConvertFragmentDefines(uint32_t selector) {
    std::string text;
    for (const ConvertPipelineDefine& define : ConvertPipelineDefines(selector))
        text += fmt::format("#define {} {}\n", define.name, define.value);
    // The word conversions share one entry for both widths; a 16-bit target is told, since an integer
    // attachment may saturate a word that does not fit instead of keeping its low half.
    if (ConvertPipelineTargetFormat(selector) == gs_texture_format::kUInt16) text += "#define HAS_16BIT_OUTPUT 1\n";
    return text;
}

// Makes one pipeline for each entry point, all with the same vertex shader and render pass. The
// pipelines span must be at least as long as entries, because results are stored by the same
// index.
bool GSDeviceVK::CompileSimplePipelines(const char* file, std::string_view vertexSource, const char* vertexEntry,
                                        std::span<const char* const> entries, VkRenderPass renderPass,
                                        const std::function<void(VKGraphicsPipelineBuilder&)>& differences,
                                        std::span<VkPipeline> pipelines, const char* prefix) {
    std::optional<std::string> source = loadReported(file);
    if (!source || !renderPass) return false;
    // The prefix goes to the fragment source only, so a define that is needed by the vertex stage
    // cannot be passed this way.
    const std::string fragmentSource = prefix + *source;
    // With an empty vertexSource the file provides both stages. FXAA passes the convert source
    // here instead.
    const VkShaderModule vertex = GetUtilityVertexShader(vertexSource.empty() ? *source : vertexSource, vertexEntry);
    VKGraphicsPipelineBuilder builder;
    bool made = vertex != VK_NULL_HANDLE;
    for (size_t i = 0; made && i < entries.size(); ++i) {
        SetCommonUtilityPipelineState(builder);
        // Runs after the common state has been set, so that its changes win. An empty function
        // means no differences.
        if (differences) differences(builder);
        const VkShaderModule fragment = GetUtilityFragmentShader(fragmentSource, entries[i]);
        pipelines[i] = CreateUtilityPipeline(builder, vertex, fragment, renderPass);
        DestroyShaderModule(fragment);
        // The loop stops at the first failure; entries before it stay set, later ones keep their
        // old value, and the vertex shader is destroyed on either path.
        made = pipelines[i] != VK_NULL_HANDLE;
    }
    DestroyShaderModule(vertex);
    return made;
}

// An RGBA8 colour target without depth. The caller picks the load operation: kLoad keeps what the
// target already holds, while don't-care suits a pass that covers all of it.
VkRenderPass GSDeviceVK::UtilityColorPass(VkAttachmentLoadOp load) {
    return GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, load, kStore, kDontCareLoad, kDontCareStore,
                         kDontCareLoad, kDontCareStore);
}

bool GSDeviceVK::CompilePresentPipelines() {
    // The pass and the pipelines are tied to this format, so a swap chain with another format
    // needs them made again. Without a swap chain RGBA8 stands in.
    const VkFormat format = m_swapChain ? m_swapChain->GetTextureFormat() : VK_FORMAT_R8G8B8A8_UNORM;
    m_presentRenderPass = GetRenderPass(format, VK_FORMAT_UNDEFINED, kLoad, kStore, kDontCareLoad, kDontCareStore,
                                        kDontCareLoad, kDontCareStore);
    std::array<const char*, kPresentShaderCount> entries;
    // Pipeline i belongs to display shader i, so the order of the entries is that of the shader
    // numbers.
    for (uint32_t i = 0; i < entries.size(); ++i) entries[i] = DisplayShaderEntryPoint(i);
    const auto noDepth = [](VKGraphicsPipelineBuilder& b) { b.SetDepthState(false, false, VK_COMPARE_OP_ALWAYS); };
    if (!CompileSimplePipelines("shaders/vulkan/present.glsl", {}, nullptr, entries, m_presentRenderPass, noDepth,
                                m_presentPipelines))
        return false;
    // The CRT presets' variants of the plain present; one that cannot be made leaves the plain present in its place.
    static constexpr const char* kCrtEntries[] = {"ps_arcade_crt"};
    // Row 0 is skipped because the plain present made above serves it, which shifts the index by
    // one: the preset in row 3 has its pipeline in m_crtPipelines[2]. The parameters become
    // defines, so each preset is compiled separately.
    for (size_t row = 1; row < kCrtPresets.size(); ++row) {
        std::string defines;
        for (size_t p = 0; p < kCrtParameterDefines.size(); ++p)
            defines += fmt::format("#define {} {}\n", kCrtParameterDefines[p], kCrtPresets[row].parameters[p]);
        if (!CompileSimplePipelines("shaders/vulkan/present.glsl", {}, nullptr, kCrtEntries, m_presentRenderPass,
                                    noDepth, {&m_crtPipelines[row - 1], 1}, defines.c_str()))
            ConsoleWriteFormatted(kLevelWarning, kColorWarning, "VK: the {} present could not be made",
                                  kCrtPresets[row].label);
    }
    return true;
}

bool GSDeviceVK::CompileInterlacePipelines() {
    static constexpr const char* kEntries[] = {"ps_main0", "ps_main1", "ps_main2", "ps_main3", "ps_main4"};
    return CompileSimplePipelines("shaders/vulkan/interlace.glsl", {}, nullptr, kEntries, UtilityColorPass(kLoad),
                                  nullptr, m_interlacePipelines);
}

// Both merge shaders blend over the target by source alpha, which is why the pass has to load the
// existing colour.
bool GSDeviceVK::CompileMergePipelines() {
    static constexpr const char* kEntries[] = {"ps_main0", "ps_main1"};
    return CompileSimplePipelines("shaders/vulkan/merge.glsl", {}, nullptr, kEntries, UtilityColorPass(kLoad),
                                  [](VKGraphicsPipelineBuilder& b) { setBlend(b, true); }, m_mergePipelines);
}

bool GSDeviceVK::CompilePostProcessingPipelines() {
    static constexpr const char* kFxaaEntries[] = {"ps_main"};
    // A null entry adds no rename, so the file's own main is compiled.
    static constexpr const char* kShadeBoostEntries[] = {nullptr};
    return CompileSimplePipelines("shaders/common/fxaa.fx", m_convertSource, nullptr, kFxaaEntries,
                                  UtilityColorPass(kLoad), nullptr, {&m_fxaaPipeline, 1}, "#define FXAA_GLSL_VK 1\n") &&
           CompileSimplePipelines("shaders/vulkan/shadeboost.glsl", {}, nullptr, kShadeBoostEntries,
                                  UtilityColorPass(kLoad), nullptr, {&m_shadeBoostPipeline, 1});
}

// Reports nothing on failure and leaves the feature flag unset. It needs m_convertSource for its
// vertex shader and so has to run after CompileConvertPipelines.
bool GSDeviceVK::CompileCASPipelines() {
    std::optional<std::string> source = LoadShaderSourceFile("shaders/vulkan/cas.glsl");
    if (!source || !BuildCasShaderSource(*source)) return false;
    const VkRenderPass renderPass = UtilityColorPass(kDontCareLoad);
    const VkShaderModule vertex = GetUtilityVertexShader(m_convertSource);
    VKGraphicsPipelineBuilder builder;
    bool made = vertex && renderPass;
    // The value is both the array index and the define: m_casPipelines[0] is compiled with
    // CAS_SHARPEN_ONLY 0 and m_casPipelines[1] with 1.
    for (uint32_t sharpenOnly = 0; made && sharpenOnly < 2; ++sharpenOnly) {
        SetCommonUtilityPipelineState(builder);
        const VkShaderModule fragment =
            GetUtilityFragmentShader(fmt::format("#define CAS_SHARPEN_ONLY {}\n", sharpenOnly) + *source);
        m_casPipelines[sharpenOnly] = CreateUtilityPipeline(builder, vertex, fragment, renderPass);
        DestroyShaderModule(fragment);
        made = m_casPipelines[sharpenOnly] != VK_NULL_HANDLE;
    }
    DestroyShaderModule(vertex);
    if (!made) return false;
    // Set only after both variants exist, so that the feature is not announced with half of its
    // pipelines.
    SetFeature(feature::kCasSharpening, true);
    casSupported = true;
    return true;
}

// Needs the render pass that CompilePresentPipelines stores, as the ImGui pipeline draws in the
// same pass as the present. Each error path destroys the modules made up to that point.
bool GSDeviceVK::CompileImGuiPipeline() {
    const std::optional<std::string> source = LoadShaderSourceFile("shaders/vulkan/imgui.glsl");
    if (!source) {
        ConsoleErrorf("VK: Failed to read imgui.glsl");
        return false;
    }
    const VkShaderModule vertex = GetUtilityVertexShader(*source, "vs_main");
    if (!vertex) {
        ConsoleErrorf("VK: Failed to compile ImGui vertex shader");
        return false;
    }
    const VkShaderModule fragment = GetUtilityFragmentShader(*source, "ps_main");
    if (!fragment) {
        ConsoleErrorf("VK: Failed to compile ImGui pixel shader");
        DestroyShaderModule(vertex);
        return false;
    }
    VKGraphicsPipelineBuilder builder;
    builder.Clear();
    builder.AddVertexBuffer(0, kImGuiVertexStride);
    builder.AddVertexAttribute(0, 0, VK_FORMAT_R32G32_SFLOAT, 0);
    builder.AddVertexAttribute(1, 0, VK_FORMAT_R32G32_SFLOAT, 8);
    // The colour is four bytes in memory, which the UNORM format hands to the shader as floats
    // from 0 to 1.
    builder.AddVertexAttribute(2, 0, VK_FORMAT_R8G8B8A8_UNORM, 16);
    builder.SetPrimitiveTopology(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
    SetFixedUtilityPipelineState(builder);
    // Has to follow SetFixedUtilityPipelineState, which switches blending off.
    setBlend(builder, true);
    m_imguiPipeline = CreateUtilityPipeline(builder, vertex, fragment, m_presentRenderPass);
    DestroyShaderModule(vertex);
    DestroyShaderModule(fragment);
    if (!m_imguiPipeline) {
        ConsoleErrorf("VK: Failed to compile ImGui pipeline");
        return false;
    }
    return true;
}

// Counts the handles that are not null, since the walk also visits pipelines that were never made.
uint32_t GSDeviceVK::UtilityPipelineCount() const {
    uint32_t count = 0;
    ForEachUtilityPipeline([&count](VkPipeline pipeline) { count += pipeline != VK_NULL_HANDLE; });
    return count;
}

// UtilityPipelineCount and DestroyUtilityPipelines both rely on this walk, so a new pipeline
// member has to be added here, or it is neither counted nor destroyed, and must also be cleared in
// DestroyUtilityPipelines. Null handles are visited too, so a visitor has to check for them.
void GSDeviceVK::ForEachUtilityPipeline(const std::function<void(VkPipeline)>& visit) const {
    for (const VkPipeline p : m_convertPipelines) visit(p);
    for (const auto* table : {&m_colclipSetupPipelines, &m_colclipFinishPipelines})
        for (const auto& row : *table)
            for (const VkPipeline p : row) visit(p);
    for (const auto& row : m_dateImageSetupPipelines)
        for (const VkPipeline p : row) visit(p);
    for (const VkPipeline p : m_presentPipelines) visit(p);
    for (const VkPipeline p : m_crtPipelines) visit(p);
    for (const VkPipeline p : m_interlacePipelines) visit(p);
    for (const VkPipeline p : m_mergePipelines) visit(p);
    visit(m_fxaaPipeline);
    visit(m_shadeBoostPipeline);
    for (const VkPipeline p : m_casPipelines) visit(p);
    visit(m_imguiPipeline);
}

// The GPU must have finished with these pipelines. The members are cleared afterwards, so a second
// call finds only null handles and destroys nothing.
void GSDeviceVK::DestroyUtilityPipelines() {
    ForEachUtilityPipeline([this](VkPipeline pipeline) {
        if (pipeline) vkDestroyPipeline(m_device, pipeline, nullptr);
    });
    m_convertPipelines = {};
    m_colclipSetupPipelines = {};
    m_colclipFinishPipelines = {};
    m_dateImageSetupPipelines = {};
    m_presentPipelines = {};
    m_crtPipelines = {};
    m_interlacePipelines = {};
    m_mergePipelines = {};
    m_fxaaPipeline = m_shadeBoostPipeline = m_imguiPipeline = VK_NULL_HANDLE;
    m_casPipelines = {};
    // The render passes are only forgotten here, not destroyed; these members do not own them.
    m_dateImageRenderPasses = {};
    m_presentRenderPass = VK_NULL_HANDLE;
    // It may name one of the pipelines destroyed above, and must not be compared with or bound
    // again.
    m_currentPipeline = VK_NULL_HANDLE;
}

VkPipeline GSDeviceVK::ConvertPipelineForKey(uint32_t key) const {
    const uint32_t index = ConvertPipelineIndexForKey(key);
    // An index outside the table means that no pipeline is kept for the key, and the caller gets a
    // null handle.
    return index < m_convertPipelines.size() ? m_convertPipelines[index] : VK_NULL_HANDLE;
}

VkPipeline GSDeviceVK::ConvertPipeline(uint32_t shader) const {
    // The key holds the shader in its low eight bits and the colour write mask from bit 8 on; the
    // shift binds tighter than the OR. Shader 5 with the full mask 0xF gives 0xF05. The RGB8 depth
    // conversion uses mask 0x7, which leaves the target's alpha untouched.
    const uint32_t mask = shader == shader_convert::kDepth32ToRgb8 ? 0x7 : 0xF;
    return ConvertPipelineForKey(shader | mask << 8);
}
