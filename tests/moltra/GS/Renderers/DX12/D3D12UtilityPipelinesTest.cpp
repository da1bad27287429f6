// The utility pipelines made at set-up: what the convert pipelines render into and how, and which shaders are
// asked for with which switches. The shaders come from the folder the Windows program filled, so the six entries
// its compiler refuses are missing on both runtimes (D3D12SharedCacheTest.cpp counts them).

#include <algorithm>
#include <cstring>

#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;

class D3D12UtilityPipelines : public D3D12Test {
protected:
    void SetUp() override {
        D3D12Test::SetUp();
        ASSERT_TRUE(CreateDevice([this](GSDevice12& d) {
            d.TestControls().recordPipelines = true;
            d.ShaderCache().requests = &requests;
        })) << testing::PrintToString(Lines());
    }
    void TearDown() override {
        if (device) device->ShaderCache().requests = nullptr;
        D3D12Test::TearDown();
    }

    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& descOf(ID3D12PipelineState* pipeline) {
        EXPECT_NE(pipeline, nullptr);
        return device->TestControls().pipelineDescs.at(pipeline);
    }
    size_t convertIndex(uint32_t shader, bool depth) {
        const auto& list = ConvertPipelineSelectorList();
        const uint32_t selector = MakeConvertShaderDescriptor(shader, 0xF, depth, false);
        return static_cast<size_t>(std::find(list.begin(), list.end(), selector) - list.begin());
    }

    std::vector<GSShaderCache12::ShaderRequest> requests;
};

TEST_F(D3D12UtilityPipelines, DepthCopyRendersAFloatOrWritesDepthOnly) {
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& colour =
        descOf(device->ConvertPipelineAt(convertIndex(shader_convert::kDepthCopy, false)));
    EXPECT_EQ(colour.NumRenderTargets, 1u);
    EXPECT_EQ(colour.RTVFormats[0], DXGI_FORMAT_R32_FLOAT);
    EXPECT_EQ(colour.DSVFormat, DXGI_FORMAT_UNKNOWN);
    EXPECT_FALSE(colour.DepthStencilState.DepthEnable);

    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& depth =
        descOf(device->ConvertPipelineAt(convertIndex(shader_convert::kDepthCopy, true)));
    EXPECT_EQ(depth.NumRenderTargets, 0u);
    EXPECT_EQ(depth.RTVFormats[0], DXGI_FORMAT_UNKNOWN);
    EXPECT_EQ(depth.DSVFormat, DXGI_FORMAT_D32_FLOAT_S8X24_UINT);
    EXPECT_TRUE(depth.DepthStencilState.DepthEnable);
    EXPECT_EQ(depth.DepthStencilState.DepthWriteMask, D3D12_DEPTH_WRITE_MASK_ALL);
    EXPECT_EQ(depth.DepthStencilState.DepthFunc, D3D12_COMPARISON_FUNC_ALWAYS);
    EXPECT_FALSE(depth.DepthStencilState.StencilEnable);
}

TEST_F(D3D12UtilityPipelines, CopyExistsWithEverySixteenMasksDifferingOnlyInTheMask) {
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& all =
        descOf(device->ConvertPipelineAt(kConvertCopyMaskPipelines + 0xF));
    for (uint32_t mask = 0; mask < 16; ++mask) {
        SCOPED_TRACE(mask);
        ID3D12PipelineState* pipeline = device->ConvertPipelineAt(kConvertCopyMaskPipelines + mask);
        ASSERT_NE(pipeline, nullptr);
        D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = descOf(pipeline);
        EXPECT_EQ(desc.BlendState.RenderTarget[0].RenderTargetWriteMask, mask);
        EXPECT_EQ(desc.RTVFormats[0], DXGI_FORMAT_R8G8B8A8_UNORM);
        desc.BlendState.RenderTarget[0].RenderTargetWriteMask = 0xF;
        EXPECT_EQ(std::memcmp(&desc.BlendState, &all.BlendState, sizeof desc.BlendState), 0);
        EXPECT_EQ(std::memcmp(&desc.DepthStencilState, &all.DepthStencilState, sizeof desc.DepthStencilState), 0);
        EXPECT_EQ(desc.PS.BytecodeLength, all.PS.BytecodeLength);
    }
}

TEST_F(D3D12UtilityPipelines, OnlyCasAndImGuiShadersGoWithoutTheDx12Define) {
    ASSERT_FALSE(requests.empty());
    size_t withoutDx12 = 0;
    for (const GSShaderCache12::ShaderRequest& request : requests) {
        SCOPED_TRACE(request.entryPoint);
        const bool dx12 = !request.defineNames.empty() && request.defineNames.front() == "DX12";
        const bool none = request.defineNames.empty();
        const bool casSharpenOnly = request.defineNames == std::vector<std::string>{"CAS_SHARPEN_ONLY"};
        if (!dx12) {
            ++withoutDx12;
            EXPECT_TRUE(none || casSharpenOnly);
        }
    }
    // CAS twice (no defines, CAS_SHARPEN_ONLY alone) and ImGui's two (no defines).
    EXPECT_EQ(withoutDx12, 4u);
    // 73 convert pixel shaders, 2 x 2 colour-clip and 8 DATE-image ones share theirs: 73 + 4 convert entries
    // asked once each, the convert and present vertex shaders, 8 present, 5 interlace, 2 merge, FXAA, shade
    // boost, and the four above.
    EXPECT_EQ(requests.size(), 73u + 4u + 2u + 8u + 5u + 2u + 1u + 1u + 4u);
}

}  // namespace
