// The hardware-draw pipelines: the selector's hash, the define lists each key is compiled with, what a selector's
// pipeline description holds, and a selector whose shader is missing kept as none. The descriptions need the
// shaders of tfx.fx: Wine's compiler makes them in the Windows program, and the Linux program reads them from
// the folder that program filled (D3D12TfxCorpus.h lists them).

#include <algorithm>

#include "moltra/GS/Renderers/Common/GSPipelineKeyHash.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TfxCorpus.h"

namespace {

using d3d12_test::D3D12Test;

std::vector<std::string> namesOf(const ShaderDefineList& list) {
    std::vector<std::string> names;
    for (const auto& [name, value] : list.Pairs()) names.push_back(name);
    return names;
}

TEST(D3D12TfxKeys, TheSharedHashGivesItsValuesForOneZeroByteAndTheZeroSelector) {
    const uint8_t zero = 0;
    EXPECT_EQ(RenderPipelineKeyHash({PipelineKeyBytes(zero)}), 0xaf63bd4d24393198u);
    EXPECT_EQ(HWPipelineSelector{}.Hash(), 0x395a09fadffd9521u);
    // Every field takes part: one bit anywhere moves the hash.
    HWPipelineSelector scratch;
    scratch.bits = d3d12_selector::kScratchTarget;
    HWPipelineSelector depth;
    depth.bits = d3d12_selector::kDepthTarget;
    EXPECT_NE(scratch.Hash(), HWPipelineSelector{}.Hash());
    EXPECT_NE(scratch.Hash(), depth.Hash());
}

TEST(D3D12TfxKeys, TheZeroPixelKeyHasTheSixtySevenDefinesInOrder) {
    const ShaderDefineList zero = GSDevice12::TfxPixelShaderDefines(PixelShaderKey{});
    const std::vector<std::string> expected = {
        "DX12", "PIXEL_SHADER", "PS_HAS_CONSERVATIVE_DEPTH", "PS_DEPTH_FEEDBACK_SUPPORT", "PS_FST", "PS_WMS",
        "PS_WMT", "PS_ADJS", "PS_ADJT", "PS_AEM_FMT", "PS_AEM", "PS_TFX", "PS_TCC", "PS_DATE", "PS_ATST",
        "PS_AFAIL", "PS_FOG", "PS_IIP", "PS_BLEND_HW", "PS_A_MASKED", "PS_FBA", "PS_FBMASK", "PS_LTF",
        "PS_TCOFFSETHACK", "PS_POINT_SAMPLER", "PS_REGION_RECT", "PS_SHUFFLE", "PS_SHUFFLE_SAME", "PS_PROCESS_BA",
        "PS_PROCESS_RG", "PS_SHUFFLE_ACROSS", "PS_READ16_SRC", "PS_WRITE_RG", "PS_CHANNEL_FETCH", "PS_QUORLETH_HLE",
        "PS_BRASKEN_HLE", "PS_DST_FMT", "PS_DEPTH_FMT", "PS_PAL_FMT", "PS_COLCLIP_HW", "PS_RTA_CORRECTION",
        "PS_RTA_SRC_CORRECTION", "PS_COLCLIP", "PS_BLEND_A", "PS_BLEND_B", "PS_BLEND_C", "PS_BLEND_D",
        "PS_BLEND_MIX", "PS_ROUND_INV", "PS_FIXED_ONE_A", "PS_PABE", "PS_DITHER", "PS_DITHER_ADJUST", "PS_ZCLAMP",
        "PS_ZFLOOR", "PS_SCANMSK", "PS_AUTOMATIC_LOD", "PS_MANUAL_LOD", "PS_TEX_IS_FB", "PS_NO_COLOR",
        "PS_NO_COLOR1", "PS_ZTST", "PS_AA1", "PS_ABE", "PS_ANISOTROPIC_FILTERING", "PS_ROV_COLOR", "PS_ROV_DEPTH"};
    ASSERT_EQ(expected.size(), 67u);
    EXPECT_EQ(namesOf(zero), expected);
    const std::vector<std::pair<std::string, std::string>>& pairs = zero.Pairs();
    EXPECT_EQ(pairs[0].second, "1");
    EXPECT_EQ(pairs[1].second, "1");
    EXPECT_EQ(pairs[2].second, "1");
    EXPECT_EQ(pairs[3].second, "2");
    EXPECT_TRUE(std::all_of(pairs.begin() + 4, pairs.end(), [](const auto& p) { return p.second == "0"; }));

    // Each define reads its own field, the last word's included.
    PixelShaderKey key;
    key.set_date(5);
    key.set_sw_aniso(17);
    key.set_rov_depth(2);
    const ShaderDefineList set = GSDevice12::TfxPixelShaderDefines(key);
    const auto valueOf = [&](std::string_view name) {
        for (const auto& [n, v] : set.Pairs())
            if (n == name) return v;
        return std::string("absent");
    };
    EXPECT_EQ(valueOf("PS_DATE"), "5");
    EXPECT_EQ(valueOf("PS_ANISOTROPIC_FILTERING"), "17");
    EXPECT_EQ(valueOf("PS_ROV_DEPTH"), "2");
    EXPECT_EQ(valueOf("PS_ATST"), "0");

    VertexShaderKey vertex;
    vertex.set_tme(1);
    vertex.set_expand(5);
    const ShaderDefineList vs = GSDevice12::TfxVertexShaderDefines(vertex);
    EXPECT_EQ(namesOf(vs), (std::vector<std::string>{"DX12", "VERTEX_SHADER", "VS_TME", "VS_FST", "VS_IIP", "VS_EXPAND"}));
    EXPECT_EQ(vs.Pairs()[2].second, "1");
    EXPECT_EQ(vs.Pairs()[5].second, "5");
}

// Over the stand-in tfx.fx, which holds no entry point: every shader is missing on both runtimes.
class D3D12TfxMissing : public D3D12Test {};

TEST_F(D3D12TfxMissing, ASelectorWithoutShadersIsKeptAsNoneAndNotCompiledAgain) {
    std::vector<GSShaderCache12::ShaderRequest> requests;
    ASSERT_TRUE(CreateDevice([&](GSDevice12& d) { d.ShaderCache().requests = &requests; }));
    requests.clear();
    const HWPipelineSelector selector = d3d12_test::BaseTfxSelector();
    EXPECT_FALSE(device->BindHWPipeline(selector));
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].entryPoint, "vs_main");
    EXPECT_EQ(requests[1].entryPoint, "ps_main");
    EXPECT_EQ(requests[1].defineNames.size(), 67u);

    // The same selector again, then one of the same shaders with another mask: no request, one more entry.
    EXPECT_FALSE(device->BindHWPipeline(selector));
    HWPipelineSelector masked = selector;
    masked.colorMask = 0x7;
    EXPECT_FALSE(device->BindHWPipeline(masked));
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(device->HWPipelineCount(), 2u);
    device->ShaderCache().requests = nullptr;
}

// Over the real tfx.fx, the descriptions recorded.
class D3D12TfxPipelines : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        UseTfxSource();
        ASSERT_TRUE(CreateDevice([this](GSDevice12& d) {
            d.TestControls().recordPipelines = true;
            d.ShaderCache().requests = &requests;
        })) << testing::PrintToString(Lines());
    }
    void TearDown() override {
        if (device) device->ShaderCache().requests = nullptr;
        D3D12Test::TearDown();
    }

    // The description the named corpus selector's pipeline was built from; none when its shaders are missing.
    std::optional<D3D12_GRAPHICS_PIPELINE_STATE_DESC> build(const HWPipelineSelector& selector) {
        device->TestControls().lastHWPipelineDesc.reset();
        requests.clear();
        device->CreateHWPipeline(selector);
        return device->TestControls().lastHWPipelineDesc;
    }
    static HWPipelineSelector corpus(std::string_view name) {
        for (const d3d12_test::TfxCorpusEntry& entry : d3d12_test::TfxPipelineCorpus())
            if (name == entry.name) return entry.selector;
        ADD_FAILURE() << name << " is not in the corpus";
        return {};
    }

    std::vector<GSShaderCache12::ShaderRequest> requests;
};

TEST_F(D3D12TfxPipelines, TheBuilderRecordFollowsTheSelector) {
    const auto plain = build(corpus("plain"));
    ASSERT_TRUE(plain) << "the plain selector's shaders are missing";
    EXPECT_EQ(plain->NumRenderTargets, 1u);
    EXPECT_EQ(plain->RTVFormats[0], DXGI_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(plain->DSVFormat, DXGI_FORMAT_UNKNOWN);
    EXPECT_FALSE(plain->DepthStencilState.DepthEnable);
    EXPECT_EQ(plain->InputLayout.NumElements, 7u);
    EXPECT_EQ(plain->PrimitiveTopologyType, D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE);
    EXPECT_EQ(plain->RasterizerState.CullMode, D3D12_CULL_MODE_NONE);
    EXPECT_EQ(plain->pRootSignature, device->TfxRootSignature());

    // Enabled but ineffective: no blending, and the pixel shader of the key with PS_NO_COLOR1 = 1.
    const auto ineffective = build(corpus("ineffective blend"));
    ASSERT_TRUE(ineffective);
    EXPECT_FALSE(ineffective->BlendState.RenderTarget[0].BlendEnable);
    EXPECT_EQ(ineffective->BlendState.RenderTarget[0].RenderTargetWriteMask, 0xF);
    PixelShaderKey noColor1 = corpus("ineffective blend").ps;
    noColor1.set_no_color1(1);
    ASSERT_NE(device->GetTFXPixelShader(noColor1), nullptr);
    EXPECT_EQ(ineffective->PS.pShaderBytecode, device->GetTFXPixelShader(noColor1)->GetBufferPointer());

    const auto blended = build(corpus("alpha blend"));
    ASSERT_TRUE(blended);
    const D3D12_RENDER_TARGET_BLEND_DESC& b = blended->BlendState.RenderTarget[0];
    EXPECT_TRUE(b.BlendEnable);
    EXPECT_EQ(b.SrcBlend, D3D12_BLEND_SRC_ALPHA);
    EXPECT_EQ(b.DestBlend, D3D12_BLEND_INV_SRC_ALPHA);
    EXPECT_EQ(b.BlendOp, D3D12_BLEND_OP_ADD);

    // The shaders below are refused by Wine's compiler (SV_PrimitiveID, structured buffers): the description is
    // built around a stand-in, of which no pipeline is made.
    device->TestControls().missingShaderStandIn = device->GetTFXVertexShader(VertexShaderKey{});

    // PS_DATE 1 or 2: one float channel, MIN, red only, whatever the blend word says.
    for (const char* name : {"primitive-id init 0", "primitive-id init 1"}) {
        SCOPED_TRACE(name);
        const auto date = build(corpus(name));
        ASSERT_TRUE(date);
        EXPECT_EQ(date->RTVFormats[0], DXGI_FORMAT_R32_FLOAT);
        EXPECT_TRUE(date->BlendState.RenderTarget[0].BlendEnable);
        EXPECT_EQ(date->BlendState.RenderTarget[0].BlendOp, D3D12_BLEND_OP_MIN);
        EXPECT_EQ(date->BlendState.RenderTarget[0].RenderTargetWriteMask, 0x1);
    }

    // ztst 1 without writes: no depth test; ztst 2 with writes and date one: test, writes, stencil zeroing.
    const auto always = build(corpus("depth always without writes"));
    ASSERT_TRUE(always);
    EXPECT_EQ(always->DSVFormat, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
    EXPECT_FALSE(always->DepthStencilState.DepthEnable);
    EXPECT_FALSE(always->DepthStencilState.StencilEnable);
    const auto greater = build(corpus("depth greater-equal with stencil date one"));
    ASSERT_TRUE(greater);
    EXPECT_TRUE(greater->DepthStencilState.DepthEnable);
    EXPECT_EQ(greater->DepthStencilState.DepthWriteMask, D3D12_DEPTH_WRITE_MASK_ALL);
    EXPECT_EQ(greater->DepthStencilState.DepthFunc, D3D12_COMPARISON_FUNC_GREATER_EQUAL);
    EXPECT_TRUE(greater->DepthStencilState.StencilEnable);
    EXPECT_EQ(greater->DepthStencilState.StencilReadMask, 1u);
    EXPECT_EQ(greater->DepthStencilState.FrontFace.StencilPassOp, D3D12_STENCIL_OP_ZERO);
    EXPECT_EQ(greater->DepthStencilState.BackFace.StencilFunc, D3D12_COMPARISON_FUNC_EQUAL);

    // An expanding vertex key: its own entry point and no input layout.
    const auto sprite = build(corpus("sprite expansion"));
    ASSERT_TRUE(sprite);
    EXPECT_EQ(sprite->InputLayout.NumElements, 0u);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].entryPoint, "vs_main_expand");

    // The scratch target follows colour target 0, unblended and fully written.
    const auto scratch = build(corpus("scratch target"));
    ASSERT_TRUE(scratch);
    EXPECT_EQ(scratch->NumRenderTargets, 2u);
    EXPECT_EQ(scratch->RTVFormats[1], DXGI_FORMAT_R32_FLOAT);
    EXPECT_FALSE(scratch->BlendState.RenderTarget[1].BlendEnable);
    EXPECT_EQ(scratch->BlendState.RenderTarget[1].RenderTargetWriteMask, 0xF);
}

TEST_F(D3D12TfxPipelines, BindingMakesThePipelineCurrentAndBindsTheTfxState) {
    const HWPipelineSelector selector = corpus("plain");
    ASSERT_TRUE(device->BindHWPipeline(selector));
    EXPECT_EQ(device->BoundRootSignature(), GSDevice12::RootSignatureKind::Tfx);
    EXPECT_EQ(device->HWPipelineCount(), 1u);
    // Again: found in the map, nothing asked of the cache.
    requests.clear();
    ASSERT_TRUE(device->BindHWPipeline(selector));
    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(device->HWPipelineCount(), 1u);
}

}  // namespace
