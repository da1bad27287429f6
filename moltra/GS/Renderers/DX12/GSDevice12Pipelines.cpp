// GSDevice12: the utility pipelines (convert, present, interlace, merge, FXAA, shade boost, CAS, ImGui), made at
// set-up through one pipeline builder over the utility root signature.

#include <optional>

#include <fmt/format.h>

#include "common/Console.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

// Builds the pipeline states for full-screen passes and the UI. A compile method reads shader
// source, gets bytecode through m_shaderCache, fills a builder and ends in CreateUtilityPipeline.
// CompileConvertPipelines has to run first, because the interlace, merge, post-processing and CAS
// methods use the vertex shader it leaves in m_convertVertexShader. A builder is reused for
// several pipelines, so a setting carries over to the next one until it is overwritten. A false
// result means that something required failed, while entries fetched through
// GetRejectingPixelShader may be absent and leave a null pipeline behind.
constexpr DXGI_FORMAT kDepthStencilFormat = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;

// Every define list of the device's shaders starts with DX12 = 1; only the CAS and ImGui shaders go without.
ShaderDefineList MakeD3D12DefineList() {
    ShaderDefineList list;
    list.Add("DX12", 1);
    return list;
}

// The non-const reference refuses a temporary, so the caller has to keep a named list alive while
// the shader cache reads the macros built from it.
const D3D_SHADER_MACRO* macros(ShaderDefineList& list) {
    return AsD3DMacros(list.BuildPointerArray());
}

// A shader source below the resources folder; a missing one is reported as "Failed to read <name>.".
std::optional<std::string> readSource(const char* name) {
    std::optional<std::string> text = LoadShaderSourceFile(name);
    if (!text) GsHost::ReportError("GS", fmt::format("Failed to read {}.", name));
    return text;
}

// Convert shaders that write stencil leave their mark only where a pixel survives. They therefore
// need a stencil state without a colour target, and they may be missing where the compiler refuses
// them.
bool rejectsPixels(uint32_t convertShader) {
    return ConvertShaderWritesStencil(convertShader);
}

// This is a warning and not an error, since the callers carry on with a null pipeline.
void warnUnavailable(const char* entry) {
    ConsoleWarningf("D3D12: pipeline '%s' unavailable with this compiler", entry);
}

void setAlphaBlending(D3D12GraphicsPipelineBuilder& builder) {
    // Colour is blended by source alpha, while the target's alpha is simply replaced. A source
    // value of 200 at alpha 0.25 over 100 gives 50 + 75 = 125, and the stored alpha is 0.25.
    builder.SetBlendState(0, true, D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA, D3D12_BLEND_OP_ADD,
                          D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, D3D12_COLOR_WRITE_ENABLE_ALL);
}

}  // namespace

// Sets the baseline that the compile methods start from: no culling, depth, stencil or blending,
// and one RGBA8 target without a depth buffer. Callers override what differs afterwards, so this
// has to come before their own settings. The pixel shader is left for them to set.
void GSDevice12::SetCommonUtilityState(D3D12GraphicsPipelineBuilder& builder, ID3D12RootSignature* rootSignature,
                                       ID3DBlob* vertexShader) {
    builder.SetRootSignature(rootSignature);
    builder.AddVertexAttribute("POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0);
    builder.AddVertexAttribute("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 16);
    // The texture coordinate ends at byte 24 and the colour starts at 28, so the four bytes
    // between are read by no attribute. These offsets have to match the vertices uploaded for the
    // utility draws.
    builder.AddVertexAttribute("COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28);
    builder.SetPrimitiveTopologyType(D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
    builder.SetNoCullRasterizationState();
    builder.SetNoDepthTestState();
    builder.SetNoStencilState();
    builder.SetNoBlendingState();
    builder.SetRenderTarget(0, DXGI_FORMAT_R8G8B8A8_UNORM);
    builder.SetDepthStencilFormat(DXGI_FORMAT_UNKNOWN);
    builder.SetVertexShader(vertexShader);
}

// Returns null when the cache cannot deliver the bytecode; callers test for that before they touch
// a builder.
D3DRef<ID3DBlob> GSDevice12::GetUtilityVertexShader(std::string_view source, const char* entryPoint) {
    ShaderDefineList defines = MakeD3D12DefineList();
    defines.Add("VERTEX_SHADER", 1);
    return m_shaderCache.GetShaderBlob(gs_shader_kind::kVertex, source, macros(defines), entryPoint);
}

// Callers loop over one builder and change only what differs, so its state has to survive this
// call. The description kept for tests is read from the builder after creation, and is stored only
// for a pipeline that was really made.
D3DRef<ID3D12PipelineState> GSDevice12::CreateUtilityPipeline(D3D12GraphicsPipelineBuilder& builder) {
    D3DRef<ID3D12PipelineState> pipeline = builder.Create(m_device.Get(), m_shaderCache, false);
    if (pipeline && m_test.recordPipelines) m_test.pipelineDescs[pipeline.Get()] = builder.Desc();
    return pipeline;
}

// Makes one pipeline per selector, then the extra colclip and date image variants. The first
// required shader or pipeline that fails ends the method with false, leaving those made so far in
// place.
bool GSDevice12::CompileConvertPipelines() {
    const std::optional<std::string> source = readSource("shaders/dx11/convert.fx");
    if (!source) return false;
    m_convertSource = *source;
    // Kept in a member because later compile methods reuse this vertex shader with their own pixel
    // shaders.
    if (!(m_convertVertexShader = GetUtilityVertexShader(m_convertSource, "vs_main"))) return false;

    D3D12GraphicsPipelineBuilder builder;
    SetCommonUtilityState(builder, m_utilityRootSignature.Get(), m_convertVertexShader.Get());
    const std::array<uint32_t, kConvertPipelineCount>& selectors = ConvertPipelineSelectorList();
    // Slots start out null and share their index with the selector list, so an entry skipped below
    // keeps its place as a null pipeline without shifting the others.
    m_convertPipelines.assign(selectors.size(), nullptr);
    for (size_t i = 0; i < selectors.size(); ++i) {
        const uint32_t selector = selectors[i];
        const uint32_t shader = ConvertSelectorShader(selector);
        const bool depth = ConvertSelectorDepth(selector);
        const uint8_t targetClass = ConvertPipelineTargetFormat(selector);
        // Stencil-marking and depth-writing shaders have no colour output, so the target left by
        // the previous selector must be cleared. The other selectors get the format of their
        // target class and no depth buffer.
        if (rejectsPixels(shader) || depth) {
            builder.ClearRenderTargets();
            builder.SetDepthStencilFormat(kDepthStencilFormat);
        } else {
            builder.SetRenderTarget(0, D3D12FormatsOf(targetClass, m_castingFullyTypedFormats).rtv);
            builder.SetDepthStencilFormat(DXGI_FORMAT_UNKNOWN);
        }
        if (rejectsPixels(shader)) {
            // The stencil test passes for each pixel the shader keeps, and the reference value
            // then replaces the stored one. With masks of 1 just the lowest bit is touched: a
            // stencil of 0 with reference 1 becomes 1 under a kept pixel and stays 0 under a
            // rejected one. The reference itself is not part of the pipeline and is set when
            // drawing.
            const D3D12_DEPTH_STENCILOP_DESC mark{D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP,
                                                  D3D12_STENCIL_OP_REPLACE, D3D12_COMPARISON_FUNC_ALWAYS};
            builder.SetStencilState(true, 1, 1, mark, mark);
            // Depth is neither tested nor written, so marking the stencil leaves the depth values
            // as they were.
            builder.SetDepthState(false, false, D3D12_COMPARISON_FUNC_ALWAYS);
        } else {
            // Direct3D writes depth only while the depth test is enabled, hence the same flag for
            // both and a comparison that passes for any value.
            builder.SetDepthState(depth, depth, D3D12_COMPARISON_FUNC_ALWAYS);
            builder.SetNoStencilState();
        }
        // Set anew for each selector, since the builder would otherwise keep the mask of the
        // previous one.
        builder.SetColorWriteMask(0, static_cast<uint8_t>(ConvertSelectorMask(selector)));

        const char* entry = ConvertShaderEntryPoint(shader);
        ShaderDefineList defines = MakeD3D12DefineList();
        defines.Add("PIXEL_SHADER", 1);
        for (const ConvertPipelineDefine& define : ConvertPipelineDefines(selector)) defines.Add(define.name, define.value);
        // A word wider than a 16-bit integer target is clamped when written: the shader keeps its low half.
        if (targetClass == gs_texture_format::kUInt16) defines.Add("HAS_16BIT_OUTPUT", 1);
        // The entry's own name becomes a define, so the source can tell which entry is being
        // compiled. For example, the date image entry ps_primid_image_init_0 below defines
        // __ps_primid_image_init_0__.
        defines.Add(fmt::format("__{}__", entry).c_str(), 1);
        const D3DRef<ID3DBlob> pixelShader =
            rejectsPixels(shader) ? GetRejectingPixelShader(m_convertSource, macros(defines), entry)
                                  : m_shaderCache.GetShaderBlob(gs_shader_kind::kPixel, m_convertSource,
                                                                macros(defines), entry);
        // Only a stencil-marking entry may be missing. The next selector sets targets, depth,
        // stencil, mask and shader again, so leaving the loop body early here leaks no state into
        // it.
        if (!pixelShader && rejectsPixels(shader)) {
            warnUnavailable(entry);
            continue;
        }
        if (!pixelShader) return false;
        builder.SetPixelShader(pixelShader.Get());
        if (!(m_convertPipelines[i] = CreateUtilityPipeline(builder))) return false;

        // The two colclip shaders also draw between the 16-bit target and the RGBA8 one, possibly
        // with a depth buffer bound. Direct3D 12 wants the pipeline's formats to match the bound
        // views, so each gets one variant without depth at index 0 and one with it at index 1.
        // Shader and colour mask are still those set above.
        if (shader == shader_convert::kColclipInit || shader == shader_convert::kColclipResolve) {
            const bool init = shader == shader_convert::kColclipInit;
            auto& pipelines = init ? m_colclipSetupPipelines : m_colclipFinishPipelines;
            builder.SetRenderTarget(0, init ? DXGI_FORMAT_R16G16B16A16_UNORM : DXGI_FORMAT_R8G8B8A8_UNORM);
            for (size_t ds = 0; ds < pipelines.size(); ++ds) {
                builder.SetDepthStencilFormat(ds ? kDepthStencilFormat : DXGI_FORMAT_UNKNOWN);
                if (!(pipelines[ds] = CreateUtilityPipeline(builder))) return false;
            }
        }
    }

    for (size_t j = 0; j < kDateImageEntryPoints; ++j) {
        const std::string entry = fmt::format("ps_primid_image_init_{}", j);
        ShaderDefineList defines = MakeD3D12DefineList();
        defines.Add("PIXEL_SHADER", 1);
        // The limits come from the constants used on the C++ side, which keeps shader and device
        // in agreement on the range of primitive ids.
        defines.Add("PRIMID_MAX", kPrimIdMax);
        defines.Add("PRIMID_MIN", kPrimIdMin);
        defines.Add(fmt::format("__{}__", entry).c_str(), 1);
        const D3DRef<ID3DBlob> pixelShader =
            m_shaderCache.GetShaderBlob(gs_shader_kind::kPixel, m_convertSource, macros(defines), entry.c_str());
        if (!pixelShader) return false;
        builder.SetRootSignature(m_utilityRootSignature.Get());
        builder.SetPixelShader(pixelShader.Get());
        builder.SetRenderTarget(0, DXGI_FORMAT_R32_FLOAT);
        // The builder still carries the depth, stencil and mask settings of the last convert
        // selector, so they are all replaced before these single-channel pipelines are made.
        builder.SetNoDepthTestState();
        builder.SetNoStencilState();
        builder.SetNoBlendingState();
        builder.SetColorWriteMask(0, D3D12_COLOR_WRITE_ENABLE_RED);
        // The first index says whether a depth buffer is bound and the second which entry is used;
        // the same shader serves both formats.
        for (size_t ds = 0; ds < 2; ++ds) {
            builder.SetDepthStencilFormat(ds ? kDepthStencilFormat : DXGI_FORMAT_UNKNOWN);
            if (!(m_dateImageSetupPipelines[ds][j] = CreateUtilityPipeline(builder)))
                return false;
        }
    }
    return true;
}

// The bytecode of an entry that some compilers refuse (discard, sample offsets): compiled where the build compiles, else only from the cache, so
// that its absence is no compiler failure.
D3DRef<ID3DBlob> GSDevice12::GetRejectingPixelShader(std::string_view source, const D3D_SHADER_MACRO* defines,
                                                     const char* entryPoint) {
    // A null result reads the same to the callers from either branch: they warn and leave the
    // pipeline null, so even a failed compile of such an entry does not stop set-up.
    return GSShaderCache12::kCompilesMisses
               ? m_shaderCache.GetShaderBlob(gs_shader_kind::kPixel, source, defines, entryPoint)
               : m_shaderCache.LookupShaderBlob(gs_shader_kind::kPixel, source, defines, entryPoint);
}

// Brings its own vertex shader from present.fx and so does not depend on the convert pipelines.
// The array index is the display shader number, which DisplayShaderEntryPoint turns into the entry
// name. No entry is optional here.
bool GSDevice12::CompilePresentPipelines() {
    const std::optional<std::string> source = readSource("shaders/dx11/present.fx");
    if (!source) return false;
    // Held for the whole method because the builder is handed just a raw pointer to the bytecode.
    const D3DRef<ID3DBlob> vertexShader = GetUtilityVertexShader(*source, "vs_main");
    if (!vertexShader) return false;
    D3D12GraphicsPipelineBuilder builder;
    SetCommonUtilityState(builder, m_utilityRootSignature.Get(), vertexShader.Get());
    for (size_t i = 0; i < m_presentPipelines.size(); ++i) {
        ShaderDefineList defines = MakeD3D12DefineList();
        const D3DRef<ID3DBlob> pixelShader = m_shaderCache.GetShaderBlob(
            gs_shader_kind::kPixel, *source, macros(defines), DisplayShaderEntryPoint(static_cast<uint32_t>(i)));
        if (!pixelShader) return false;
        builder.SetPixelShader(pixelShader.Get());
        if (!(m_presentPipelines[i] = CreateUtilityPipeline(builder))) return false;
    }
    return true;
}

// Pairs the entries ps_main0, ps_main1 and so on with the vertex shader of the convert pipelines,
// which must exist by now. The array index is the number in the entry's name.
bool GSDevice12::CompileInterlacePipelines() {
    const std::optional<std::string> source = readSource("shaders/dx11/interlace.fx");
    if (!source) return false;
    D3D12GraphicsPipelineBuilder builder;
    SetCommonUtilityState(builder, m_utilityRootSignature.Get(), m_convertVertexShader.Get());
    for (size_t i = 0; i < m_interlacePipelines.size(); ++i) {
        const std::string entry = fmt::format("ps_main{}", i);
        // Each entry is compiled alone, so that the weave (entry 0), which keeps the other field's rows by
        // rejecting this field's, leaves the others where a compiler refuses it.
        ShaderDefineList defines = MakeD3D12DefineList();
        defines.Add(fmt::format("__{}__", entry).c_str(), 1);
        const bool weave = i == 0;
        const D3DRef<ID3DBlob> pixelShader =
            weave ? GetRejectingPixelShader(*source, macros(defines), entry.c_str())
                  : m_shaderCache.GetShaderBlob(gs_shader_kind::kPixel, *source, macros(defines), entry.c_str());
        // Slot 0 then stays as it is and the loop goes on with entry 1; a failure of any later
        // entry still fails the method.
        if (!pixelShader && weave) {
            warnUnavailable(entry.c_str());
            continue;
        }
        if (!pixelShader) return false;
        builder.SetPixelShader(pixelShader.Get());
        if (!(m_interlacePipelines[i] = CreateUtilityPipeline(builder))) return false;
    }
    return true;
}

bool GSDevice12::CompileMergePipelines() {
    const std::optional<std::string> source = readSource("shaders/dx11/merge.fx");
    if (!source) return false;
    D3D12GraphicsPipelineBuilder builder;
    SetCommonUtilityState(builder, m_utilityRootSignature.Get(), m_convertVertexShader.Get());
    // Set once before the loop, so each merge pipeline blends over what its target already holds.
    setAlphaBlending(builder);
    for (size_t i = 0; i < m_mergePipelines.size(); ++i) {
        ShaderDefineList defines = MakeD3D12DefineList();
        // The formatted name is a temporary that lives until the end of this full expression, long
        // enough for the call that reads it.
        const D3DRef<ID3DBlob> pixelShader = m_shaderCache.GetShaderBlob(
            gs_shader_kind::kPixel, *source, macros(defines), fmt::format("ps_main{}", i).c_str());
        if (!pixelShader) return false;
        builder.SetPixelShader(pixelShader.Get());
        if (!(m_mergePipelines[i] = CreateUtilityPipeline(builder))) return false;
    }
    return true;
}

bool GSDevice12::CompilePostProcessingPipelines() {
    D3D12GraphicsPipelineBuilder builder;
    SetCommonUtilityState(builder, m_utilityRootSignature.Get(), m_convertVertexShader.Get());
    // FXAA reads its neighbours through sample offsets, which some compilers refuse as they refuse discard: it
    // is left out like the entries that reject pixels.
    const auto make = [&](const char* file, const char* entry, const char* extraDefine,
                          D3DRef<ID3D12PipelineState>* pipeline) {
        const std::optional<std::string> source = readSource(file);
        if (!source) return false;
        ShaderDefineList defines = MakeD3D12DefineList();
        if (extraDefine) defines.Add(extraDefine, 1);
        // The destination decides whether the shader may be missing, so no separate flag has to be
        // passed.
        const bool optional = pipeline == &m_fxaaPipeline;
        const D3DRef<ID3DBlob> pixelShader =
            optional ? GetRejectingPixelShader(*source, macros(defines), entry)
                     : m_shaderCache.GetShaderBlob(gs_shader_kind::kPixel, *source, macros(defines), entry);
        if (!pixelShader && optional) {
            warnUnavailable("fxaa");
            return true;
        }
        if (!pixelShader) return false;
        builder.SetPixelShader(pixelShader.Get());
        return static_cast<bool>(*pipeline = CreateUtilityPipeline(builder));
    };
    // The shade boost pipeline is tried only after the FXAA step has returned true, which includes
    // the case where FXAA was left out.
    return make("shaders/common/fxaa.fx", "main", "FXAA_HLSL", &m_fxaaPipeline) &&
           make("shaders/dx11/shadeboost.fx", "ps_main", nullptr, &m_shadeBoostPipeline);
}

bool GSDevice12::CompileCASPipelines() {
    std::optional<std::string> source = LoadShaderSourceFile("shaders/dx11/cas.hlsl");
    // BuildCasShaderSource changes the text in place, and both variants below compile the changed
    // text.
    if (!source || !BuildCasShaderSource(*source)) return false;
    ShaderDefineList sharpenOnly;
    sharpenOnly.Add("CAS_SHARPEN_ONLY", 1);
    // The order fixes the meaning of the index in m_casPipelines: 0 is the full shader, 1 the
    // sharpen-only one. That array must not hold more than these two, since its size bounds the
    // loop that reads this one.
    const D3DRef<ID3DBlob> shaders[] = {
        m_shaderCache.GetShaderBlob(gs_shader_kind::kPixel, *source, nullptr, "ps_main"),
        m_shaderCache.GetShaderBlob(gs_shader_kind::kPixel, *source, macros(sharpenOnly), "ps_main")};
    if (!shaders[0] || !shaders[1]) return false;

    D3D12GraphicsPipelineBuilder builder;
    SetCommonUtilityState(builder, m_utilityRootSignature.Get(), m_convertVertexShader.Get());
    // Blending is switched off, so the factors have no effect; what counts is that all four
    // channels are written.
    builder.SetBlendState(0, false, D3D12_BLEND_ONE, D3D12_BLEND_ONE, D3D12_BLEND_OP_ADD, D3D12_BLEND_ZERO,
                          D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, D3D12_COLOR_WRITE_ENABLE_ALL);
    for (size_t i = 0; i < m_casPipelines.size(); ++i) {
        builder.SetPixelShader(shaders[i].Get());
        if (!(m_casPipelines[i] = CreateUtilityPipeline(builder))) {
            ConsoleErrorf("D3D12: Failed to create CAS pipelines");
            return false;
        }
    }
    return true;
}

// Fills its builder by hand because the UI vertices have another layout than the utility ones. It
// needs nothing from the convert pipelines but shares their root signature.
bool GSDevice12::CompileImGuiPipeline() {
    const std::optional<std::string> source = LoadShaderSourceFile("shaders/dx11/imgui.fx");
    if (!source) {
        ConsoleErrorf("D3D12: Failed to read imgui.fx");
        return false;
    }
    const D3DRef<ID3DBlob> vertexShader =
        m_shaderCache.GetShaderBlob(gs_shader_kind::kVertex, *source, nullptr, "vs_main");
    const D3DRef<ID3DBlob> pixelShader = m_shaderCache.GetShaderBlob(gs_shader_kind::kPixel, *source, nullptr, "ps_main");
    if (!vertexShader || !pixelShader) {
        ConsoleErrorf("D3D12: Failed to compile ImGui shaders");
        return false;
    }
    D3D12GraphicsPipelineBuilder builder;
    builder.SetRootSignature(m_utilityRootSignature.Get());
    builder.AddVertexAttribute("POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0);
    builder.AddVertexAttribute("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 8);
    // Position and texture coordinate take 8 bytes each, so the colour sits at 16 and the
    // attributes end at byte 20. This has to match UiDrawVertex, whose size DrawOverlay uses as
    // the stride.
    builder.AddVertexAttribute("COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 16);
    builder.SetPrimitiveTopologyType(D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
    builder.SetNoCullRasterizationState();
    builder.SetNoDepthTestState();
    builder.SetNoStencilState();
    setAlphaBlending(builder);
    builder.SetRenderTarget(0, DXGI_FORMAT_R8G8B8A8_UNORM);
    builder.SetVertexShader(vertexShader.Get());
    builder.SetPixelShader(pixelShader.Get());
    if (!(m_imguiPipeline = CreateUtilityPipeline(builder))) {
        ConsoleErrorf("D3D12: Failed to compile ImGui pipeline");
        return false;
    }
    return true;
}

// Counts pipelines that exist, so optional entries left null lower the result.
size_t GSDevice12::UtilityPipelineCount() const {
    size_t count = 0;
    const auto add = [&count](const auto& pipelines) {
        for (const D3DRef<ID3D12PipelineState>& pipeline : pipelines) count += pipeline ? 1 : 0;
    };
    add(m_convertPipelines);
    add(m_colclipSetupPipelines);
    add(m_colclipFinishPipelines);
    for (const auto& group : m_dateImageSetupPipelines) add(group);
    add(m_presentPipelines);
    add(m_interlacePipelines);
    add(m_mergePipelines);
    add(m_casPipelines);
    // Raw pointers are enough here, as the members keep their references during the count.
    for (const ID3D12PipelineState* single : {m_fxaaPipeline.Get(), m_shadeBoostPipeline.Get(), m_imguiPipeline.Get()})
        count += single ? 1 : 0;
    return count;
}

// The references are dropped without waiting, so the GPU must be done with these pipelines before
// the call.
void GSDevice12::ReleaseUtilityPipelines() {
    // The vector becomes empty rather than full of nulls; CompileConvertPipelines gives it its
    // size again.
    m_convertPipelines.clear();
    // A braced list of pointers needs one common type, which is why the other arrays have loops of
    // their own.
    for (auto* group : {&m_colclipSetupPipelines, &m_colclipFinishPipelines, &m_mergePipelines, &m_casPipelines})
        for (D3DRef<ID3D12PipelineState>& pipeline : *group) pipeline = nullptr;
    for (auto& group : m_dateImageSetupPipelines)
        for (D3DRef<ID3D12PipelineState>& pipeline : group) pipeline = nullptr;
    for (D3DRef<ID3D12PipelineState>& pipeline : m_presentPipelines) pipeline = nullptr;
    for (D3DRef<ID3D12PipelineState>& pipeline : m_interlacePipelines) pipeline = nullptr;
    m_fxaaPipeline = nullptr;
    m_shadeBoostPipeline = nullptr;
    m_imguiPipeline = nullptr;
    m_convertVertexShader = nullptr;
    m_convertSource.clear();
}
