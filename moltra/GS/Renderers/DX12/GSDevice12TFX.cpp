// GSDevice12's hardware-draw shaders and pipelines: the TFX source specialised by the define list of each vertex
// and pixel key, the bytecode kept per key, and one pipeline per draw selector. A key or selector that failed is
// kept as none and fails again at once, without a second compilation.

#include "moltra/GS/Renderers/Common/GSPipelineKeyHash.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

constexpr DXGI_FORMAT kDepthStencilFormat = DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
// PS_DATE 1 and 2 write the primitive-id image.
constexpr uint32_t kDatePrimIdInitFirst = 1, kDatePrimIdInitLast = 2;

// The device's blend factor codes, in order.
constexpr D3D12_BLEND kBlendFactors[16] = {
    D3D12_BLEND_SRC_COLOR,      D3D12_BLEND_INV_SRC_COLOR,  D3D12_BLEND_DEST_COLOR,     D3D12_BLEND_INV_DEST_COLOR,
    D3D12_BLEND_SRC1_COLOR,     D3D12_BLEND_INV_SRC1_COLOR, D3D12_BLEND_SRC_ALPHA,      D3D12_BLEND_INV_SRC_ALPHA,
    D3D12_BLEND_DEST_ALPHA,     D3D12_BLEND_INV_DEST_ALPHA, D3D12_BLEND_SRC1_ALPHA,     D3D12_BLEND_INV_SRC1_ALPHA,
    D3D12_BLEND_BLEND_FACTOR,   D3D12_BLEND_INV_BLEND_FACTOR, D3D12_BLEND_ONE,          D3D12_BLEND_ZERO,
};
// Indexed by the blend key's op. There are only three entries, so CreateHWPipeline replaces any
// larger code with 0, which is ADD.
constexpr D3D12_BLEND_OP kBlendOps[3] = {D3D12_BLEND_OP_ADD, D3D12_BLEND_OP_SUBTRACT, D3D12_BLEND_OP_REV_SUBTRACT};
// Indexed by ztst. The two real comparisons pass for greater values, so a larger depth counts as
// nearer.
constexpr D3D12_COMPARISON_FUNC kDepthComparisons[4] = {D3D12_COMPARISON_FUNC_NEVER, D3D12_COMPARISON_FUNC_ALWAYS,
                                                        D3D12_COMPARISON_FUNC_GREATER_EQUAL,
                                                        D3D12_COMPARISON_FUNC_GREATER};
constexpr D3D12_PRIMITIVE_TOPOLOGY_TYPE kTopologyTypes[4] = {
    D3D12_PRIMITIVE_TOPOLOGY_TYPE_POINT, D3D12_PRIMITIVE_TOPOLOGY_TYPE_LINE, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE,
    D3D12_PRIMITIVE_TOPOLOGY_TYPE_UNDEFINED};

bool writesPrimitiveIds(const PixelShaderKey& key) {
    return key.date() >= kDatePrimIdInitFirst && key.date() <= kDatePrimIdInitLast;
}

}  // namespace

// Hashes the raw bytes of all four words as one block.
size_t GSDevice12::TfxPixelKeyHash::operator()(const TfxPixelKeyWords& words) const {
    return static_cast<size_t>(RenderPipelineKeyHash({PipelineKeyBytes(words)}));
}

// Whatever makes the shader differ must follow from the key, because GetTFXVertexShader stores the
// bytecode under key.bits alone.
ShaderDefineList GSDevice12::TfxVertexShaderDefines(VertexShaderKey key) {
    ShaderDefineList list;
    list.Add("DX12", 1);
    BuildVertexShaderDefines(list, key);
    return list;
}

ShaderDefineList GSDevice12::TfxPixelShaderDefines(const PixelShaderKey& key) {
    ShaderDefineList list;
    list.Add("DX12", 1);
    // Conservative depth on; depth feedback through the shader is not supported (2).
    BuildPixelShaderDefines(list, key, true, false);
    return list;
}

// Returns a borrowed pointer. The map owns the blob, so the pointer stays valid until
// ReleaseTFXPipelines clears it. A null blob is stored like any other, and later calls return it
// straight from the map.
ID3DBlob* GSDevice12::GetTFXVertexShader(VertexShaderKey key) {
    if (const auto it = m_tfxVertexShaders.find(key.bits); it != m_tfxVertexShaders.end()) return it->second.Get();
    ShaderDefineList defines = TfxVertexShaderDefines(key);
    D3DRef<ID3DBlob> blob =
        m_shaderCache.GetShaderBlob(gs_shader_kind::kVertex, m_tfxSource,
                                    AsD3DMacros(defines.BuildPointerArray()), VertexShaderEntryPoint(key));
    return m_tfxVertexShaders.emplace(key.bits, std::move(blob)).first->second.Get();
}

ID3DBlob* GSDevice12::GetTFXPixelShader(const PixelShaderKey& key) {
    // All four words form the map key; leaving one out would let keys with different defines share
    // bytecode.
    const TfxPixelKeyWords words{key.words[0], key.words[1], key.words[2], key.words[3]};
    if (const auto it = m_tfxPixelShaders.find(words); it != m_tfxPixelShaders.end()) return it->second.Get();
    ShaderDefineList defines = TfxPixelShaderDefines(key);
    D3DRef<ID3DBlob> blob = m_shaderCache.GetShaderBlob(gs_shader_kind::kPixel, m_tfxSource,
                                                        AsD3DMacros(defines.BuildPointerArray()), "ps_main");
    return m_tfxPixelShaders.emplace(words, std::move(blob)).first->second.Get();
}

// Translates the selector into a complete pipeline description and creates the pipeline, or
// returns null if a shader or the creation fails. It works on copies of the pixel and blend keys,
// so BindHWPipeline still files the result under the selector as it was passed in.
D3DRef<ID3D12PipelineState> GSDevice12::CreateHWPipeline(const HWPipelineSelector& selector) {
    PixelShaderKey ps = selector.ps;
    BlendKey blend = selector.blend;
    // Blending that has no effect is reset to the default key, and no_color1 is set in the pixel
    // key. This must happen before GetTFXPixelShader, since it changes which shader is looked up.
    if (!BlendStateIsEffective(blend.bytes, selector.colorMask)) {
        blend = BlendKey{};
        ps.set_no_color1(1);
    }
    ID3DBlob* vertexShader = GetTFXVertexShader(selector.vs);
    ID3DBlob* pixelShader = GetTFXPixelShader(ps);
    const bool standIn = (!vertexShader || !pixelShader) && m_test.missingShaderStandIn;
    if (standIn) {
        if (!vertexShader) vertexShader = m_test.missingShaderStandIn.Get();
        if (!pixelShader) pixelShader = m_test.missingShaderStandIn.Get();
    }
    if (!vertexShader || !pixelShader) return nullptr;

    D3D12GraphicsPipelineBuilder builder;
    builder.SetRootSignature(m_tfxRootSignature.Get());
    builder.SetPrimitiveTopologyType(kTopologyTypes[selector.bits & d3d12_selector::kTopologyMask]);
    builder.SetRasterizationState(D3D12_FILL_MODE_SOLID, D3D12_CULL_MODE_NONE, false);

    const bool primitiveIds = writesPrimitiveIds(ps);
    // Counts targets so that the slots stay contiguous. With both targets, colour is slot 0 and
    // scratch slot 1; without colour, scratch moves to slot 0.
    uint32_t targets = 0;
    if (selector.bits & d3d12_selector::kColorTarget) {
        // Primitive ids take priority over colclip_hw, so a key with both set gets the id format.
        const uint8_t format = primitiveIds        ? gs_texture_format::kPrimID
                               : ps.colclip_hw() ? gs_texture_format::kUNorm16Color
                                                 : gs_texture_format::kColor;
        builder.SetRenderTarget(targets++, D3D12FormatsOf(format, m_castingFullyTypedFormats).rtv);
    }
    const bool scratch = selector.bits & d3d12_selector::kScratchTarget;
    const uint32_t scratchIndex = targets;
    if (scratch) builder.SetRenderTarget(targets++, DXGI_FORMAT_R32_FLOAT);
    const bool depth = selector.bits & d3d12_selector::kDepthTarget;
    if (depth) builder.SetDepthStencilFormat(kDepthStencilFormat);

    builder.SetVertexShader(vertexShader);
    builder.SetPixelShader(pixelShader);
    // With expansion there is no input layout, as the vertex shader reads vertices from the
    // buffers that ApplyTFXState binds as root views. Otherwise the attributes describe a 32-byte
    // vertex: the last starts at 28 and takes 4 bytes.
    if (selector.vs.expand() == 0) {
        builder.AddVertexAttribute("TEXCOORD", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0);
        builder.AddVertexAttribute("COLOR", 0, DXGI_FORMAT_R8G8B8A8_UINT, 0, 8);
        builder.AddVertexAttribute("TEXCOORD", 1, DXGI_FORMAT_R32_FLOAT, 0, 12);
        builder.AddVertexAttribute("POSITION", 0, DXGI_FORMAT_R16G16_UINT, 0, 16);
        builder.AddVertexAttribute("POSITION", 1, DXGI_FORMAT_R32_UINT, 0, 20);
        builder.AddVertexAttribute("TEXCOORD", 2, DXGI_FORMAT_R16G16_UINT, 0, 24);
        builder.AddVertexAttribute("COLOR", 1, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28);
    }

    if (depth) {
        const DepthStencilKey dss = selector.depth;
        // The test is switched off only for ALWAYS without depth writes, where it would do
        // nothing. ALWAYS with writes keeps it on, because D3D12 writes no depth while the depth
        // test is disabled.
        builder.SetDepthState(!(dss.ztst() == 1 && dss.zwe() == 0), dss.zwe(), kDepthComparisons[dss.ztst()]);
        if (dss.date()) {
            // Pixels pass where the lowest stencil bit equals that of the reference set at bind
            // time. With date_one a passing pixel also clears the bit, so with a reference of 1
            // the next fragment there fails and only one gets through.
            const D3D12_DEPTH_STENCILOP_DESC face{D3D12_STENCIL_OP_KEEP, D3D12_STENCIL_OP_KEEP,
                                                  dss.date_one() ? D3D12_STENCIL_OP_ZERO : D3D12_STENCIL_OP_KEEP,
                                                  D3D12_COMPARISON_FUNC_EQUAL};
            builder.SetStencilState(true, 1, 1, face, face);
        }
    } else {
        builder.SetNoDepthTestState();
    }

    if (primitiveIds) {
        // MIN keeps the smallest id written to a pixel: if primitives 7 and 3 both cover it, 3
        // remains. Only red is written, and the selector's colour mask is ignored.
        builder.SetBlendState(0, true, D3D12_BLEND_ONE, D3D12_BLEND_ONE, D3D12_BLEND_OP_MIN, D3D12_BLEND_ONE,
                              D3D12_BLEND_ONE, D3D12_BLEND_OP_ADD, D3D12_COLOR_WRITE_ENABLE_RED);
    } else if (blend.enable()) {
        // The selected operation applies to colour only; alpha is always combined with ADD.
        builder.SetBlendState(0, true, kBlendFactors[blend.src_factor()], kBlendFactors[blend.dst_factor()],
                              kBlendOps[blend.op() < 3 ? blend.op() : 0], kBlendFactors[blend.src_factor_alpha()],
                              kBlendFactors[blend.dst_factor_alpha()], D3D12_BLEND_OP_ADD, selector.colorMask);
    } else {
        builder.SetBlendState(0, false, D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, D3D12_BLEND_ONE,
                              D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, selector.colorMask);
    }
    // Must follow the blend state set above: without a colour target scratchIndex is 0, and this
    // call then replaces that state so the scratch values are written unblended.
    if (scratch)
        builder.SetBlendState(scratchIndex, false, D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD,
                              D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, D3D12_COLOR_WRITE_ENABLE_ALL);

    if (m_test.recordPipelines) m_test.lastHWPipelineDesc = builder.Desc();
    if (standIn) return nullptr;
    D3DRef<ID3D12PipelineState> pipeline = builder.Create(m_device.Get(), m_shaderCache, false);
    if (pipeline && m_test.recordPipelines) m_test.pipelineDescs[pipeline.Get()] = builder.Desc();
    return pipeline;
}

// Finds or creates the pipeline for the selector, then applies all dirty state. False means that
// the pipeline is missing or the state could not be bound, so the draw must not be issued.
bool GSDevice12::BindHWPipeline(const HWPipelineSelector& selector) {
    auto it = m_tfxPipelines.find(selector);
    if (it == m_tfxPipelines.end()) it = m_tfxPipelines.emplace(selector, CreateHWPipeline(selector)).first;
    ID3D12PipelineState* const pipeline = it->second.Get();
    if (!pipeline) {
        m_test.missingHWPipelineBinds += 1;
        return false;
    }
    // Only marks the pipeline dirty; the command itself is recorded by ApplyTFXState. Selectors
    // that lead to the current pipeline cost no new binding.
    if (pipeline != m_currentPipeline) {
        m_currentPipeline = pipeline;
        m_dirtyState |= d3d12_dirty::kPipeline;
    }
    return ApplyTFXState(false);
}

// Drops the remembered failures too, so failed keys are compiled again on next use. The GPU must
// have finished with these pipelines, since D3D12 does not keep them alive for recorded command
// lists.
void GSDevice12::ReleaseTFXPipelines() {
    m_tfxPipelines.clear();
    m_tfxPixelShaders.clear();
    m_tfxVertexShaders.clear();
}
