// The device's two root signatures, made on the runtime of the program and read back through its deserializer,
// and the pipeline builder's defaults and setters that the runtime's pipelines depend on.

#include "tests/moltra/GS/Renderers/DX12/D3D12TestSupport.h"

namespace {

using d3d12_test::D3D12Test;

// Fills root signature and pipeline builders and checks the D3D12 structures that come out.
// readBack serializes a builder's description, deserializes the blob and flattens it into
// Parameter values, which expectParameters compares with a list written in the test; this route
// needs no device. The tests that call Create or look at the device's own signatures create a
// device first. The pipeline builder test keeps one reference to the builder's description and
// watches it change, so its steps build on those before them.
class D3D12RootSignatures : public D3D12Test {};

// One parameter as the deserializer gives it back: its type, visibility, and (by type) register and count, or
// the ranges of its table as {type, base register, count}.
struct Parameter {
    D3D12_ROOT_PARAMETER_TYPE type;
    D3D12_SHADER_VISIBILITY visibility;
    // Stays 0 for a table, whose registers are in ranges; count is filled for 32-bit constants and
    // is otherwise 0.
    uint32_t shaderRegister;
    uint32_t count;
    std::vector<std::array<uint32_t, 3>> ranges;
};

std::vector<Parameter> readBack(const RootSignatureBuilder& builder, D3D12_ROOT_SIGNATURE_FLAGS* flags) {
    D3DRef<ID3DBlob> blob, errors;
    EXPECT_TRUE(SUCCEEDED(D3D12SerializeRootSignature(&builder.Desc(), D3D_ROOT_SIGNATURE_VERSION_1,
                                                      blob.GetAddressOf(), errors.GetAddressOf())));
    D3DRef<ID3D12RootSignatureDeserializer> deserializer;
    EXPECT_TRUE(SUCCEEDED(D3D12CreateRootSignatureDeserializer(
        blob->GetBufferPointer(), blob->GetBufferSize(), D3D12_IID_PPV(ID3D12RootSignatureDeserializer, deserializer))));
    // The description belongs to the deserializer, which is released on return, so its values are
    // copied into Parameter objects.
    const D3D12_ROOT_SIGNATURE_DESC* desc = deserializer->GetRootSignatureDesc();
    *flags = desc->Flags;
    EXPECT_EQ(desc->NumStaticSamplers, 0u);
    std::vector<Parameter> parameters;
    for (UINT i = 0; i < desc->NumParameters; ++i) {
        const D3D12_ROOT_PARAMETER& p = desc->pParameters[i];
        Parameter read{p.ParameterType, p.ShaderVisibility, 0, 0, {}};
        // The parameter's contents are a union, so the type decides which member may be read.
        switch (p.ParameterType) {
        case D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS:
            read.shaderRegister = p.Constants.ShaderRegister;
            read.count = p.Constants.Num32BitValues;
            EXPECT_EQ(p.Constants.RegisterSpace, 0u);
            break;
        case D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE:
            for (UINT r = 0; r < p.DescriptorTable.NumDescriptorRanges; ++r) {
                const D3D12_DESCRIPTOR_RANGE& range = p.DescriptorTable.pDescriptorRanges[r];
                read.ranges.push_back({static_cast<uint32_t>(range.RangeType), range.BaseShaderRegister,
                                       range.NumDescriptors});
                EXPECT_EQ(range.RegisterSpace, 0u);
                // Appended ranges lie one after another in the table. For the Tfx table of three
                // SRVs and two UAVs, the SRVs take descriptors 0 to 2 and the UAVs 3 and 4.
                EXPECT_EQ(range.OffsetInDescriptorsFromTableStart, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND);
            }
            break;
        // Root CBVs, SRVs and UAVs share the Descriptor member and have no count.
        default:
            read.shaderRegister = p.Descriptor.ShaderRegister;
            EXPECT_EQ(p.Descriptor.RegisterSpace, 0u);
            break;
        }
        parameters.push_back(read);
    }
    return parameters;
}

void expectParameters(const std::vector<Parameter>& read, const std::vector<Parameter>& expected) {
    // Stops before the loop could index past the shorter list. The fatal failure returns from this
    // helper alone, not from the calling test.
    ASSERT_EQ(read.size(), expected.size());
    for (size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "parameter " << i);
        EXPECT_EQ(read[i].type, expected[i].type);
        EXPECT_EQ(read[i].visibility, expected[i].visibility);
        EXPECT_EQ(read[i].shaderRegister, expected[i].shaderRegister);
        EXPECT_EQ(read[i].count, expected[i].count);
        EXPECT_EQ(read[i].ranges, expected[i].ranges);
    }
}

constexpr auto kAll = D3D12_SHADER_VISIBILITY_ALL;
constexpr auto kPixel = D3D12_SHADER_VISIBILITY_PIXEL;
constexpr auto kVertex = D3D12_SHADER_VISIBILITY_VERTEX;
constexpr uint32_t kSrv = D3D12_DESCRIPTOR_RANGE_TYPE_SRV, kUav = D3D12_DESCRIPTOR_RANGE_TYPE_UAV,
                   kSampler = D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER;

TEST_F(D3D12RootSignatures, BothAreMadeAtCreation) {
    ASSERT_TRUE(CreateDevice()) << testing::PrintToString(Lines());
    EXPECT_TRUE(device->UtilityRootSignature());
    EXPECT_TRUE(device->TfxRootSignature());
    EXPECT_FALSE(HasLine("CreateRootSignature() failed"));
}

TEST_F(D3D12RootSignatures, TheTfxOneReadsBackAsItsEightParameters) {
    RootSignatureBuilder builder;
    GSDevice12::DescribeTfxRootSignature(builder);
    D3D12_ROOT_SIGNATURE_FLAGS flags;
    // The position in this list is the root parameter index, so reordering entries changes what a
    // bind call must name. The vertex SRV at register 0 and the pixel table starting at SRV
    // register 0 can coexist because their visibilities differ. The cost is 15 of the 64 words:
    // four root descriptors at 2 each, three tables at 1 each, and 4 constants.
    expectParameters(readBack(builder, &flags),
                     {
                         {D3D12_ROOT_PARAMETER_TYPE_CBV, kAll, 0, 0, {}},
                         {D3D12_ROOT_PARAMETER_TYPE_CBV, kPixel, 1, 0, {}},
                         {D3D12_ROOT_PARAMETER_TYPE_SRV, kVertex, 0, 0, {}},
                         {D3D12_ROOT_PARAMETER_TYPE_SRV, kVertex, 5, 0, {}},
                         {D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE, kPixel, 0, 0, {{kSrv, 0, 2}}},
                         {D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE, kPixel, 0, 0, {{kSampler, 0, 1}}},
                         {D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE, kPixel, 0, 0, {{kSrv, 2, 3}, {kUav, 0, 2}}},
                         {D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS, kVertex, 2, 4, {}},
                     });
    EXPECT_EQ(flags, D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT);
}

TEST_F(D3D12RootSignatures, TheUtilityOneHas24ConstantsATextureAndASampler) {
    RootSignatureBuilder builder;
    GSDevice12::DescribeUtilityRootSignature(builder);
    D3D12_ROOT_SIGNATURE_FLAGS flags;
    // This comes to 26 words: 24 for the constants and one for each table.
    expectParameters(readBack(builder, &flags),
                     {
                         {D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS, kAll, 0, 24, {}},
                         {D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE, kPixel, 0, 0, {{kSrv, 0, 1}}},
                         {D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE, kPixel, 0, 0, {{kSampler, 0, 1}}},
                     });
    EXPECT_EQ(flags, D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT);
}

// A description the serializer refuses (a table of no ranges) is reported and makes nothing; the builder keeps it.
TEST_F(D3D12RootSignatures, ARefusedDescriptionIsReportedAndKept) {
    ASSERT_TRUE(CreateDevice());
    RootSignatureBuilder builder;
    builder.AddDescriptorTable(0, nullptr, nullptr, nullptr, kPixel);
    builder.Add32BitConstants(0, 65, kAll);  // past the 64 words a root signature holds
    EXPECT_FALSE(builder.Create(*device));
    EXPECT_TRUE(HasLine("failed: "));
    EXPECT_EQ(builder.Desc().NumParameters, 2u);
}

TEST(D3D12PipelineBuilder, ClearAndTheSettersWriteTheirFields) {
    D3D12GraphicsPipelineBuilder builder;
    // A reference to the live description, so each check below sees the setters' effect without
    // fetching it again.
    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& d = builder.Desc();
    EXPECT_EQ(d.NodeMask, 1u);
    // A zero sample mask would discard all samples, and a sample count of 0 is not valid, so a
    // fresh builder has to supply both.
    EXPECT_EQ(d.SampleMask, 0xFFFFFFFFu);
    EXPECT_EQ(d.SampleDesc.Count, 1u);
    EXPECT_EQ(d.InputLayout.NumElements, 0u);

    builder.AddVertexAttribute("POSITION", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 0);
    builder.AddVertexAttribute("COLOR", 0, DXGI_FORMAT_R8G8B8A8_UNORM, 0, 28);
    ASSERT_EQ(d.InputLayout.NumElements, 2u);
    // The offset is kept as given: packing after the 16-byte position would have produced 16.
    EXPECT_EQ(d.InputLayout.pInputElementDescs[1].AlignedByteOffset, 28u);
    EXPECT_EQ(d.InputLayout.pInputElementDescs[1].InputSlotClass, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA);

    builder.SetRenderTarget(2, DXGI_FORMAT_R8G8B8A8_UNORM);
    // The count is the highest slot set plus one, so slot 2 gives 3 even with slots 0 and 1 unset.
    // Setting slot 0 afterwards does not lower it.
    EXPECT_EQ(d.NumRenderTargets, 3u);
    builder.SetRenderTarget(0, DXGI_FORMAT_R32_FLOAT);
    EXPECT_EQ(d.NumRenderTargets, 3u);
    builder.ClearRenderTargets();
    EXPECT_EQ(d.NumRenderTargets, 0u);
    // The format goes back as well as the count, since D3D12 expects UNKNOWN in slots beyond
    // NumRenderTargets.
    EXPECT_EQ(d.RTVFormats[2], DXGI_FORMAT_UNKNOWN);

    builder.SetBlendState(1, true, D3D12_BLEND_SRC_ALPHA, D3D12_BLEND_INV_SRC_ALPHA, D3D12_BLEND_OP_ADD,
                          D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, 0x7);
    // Without this flag D3D12 applies slot 0's blend state to all targets and ignores what was
    // written to slot 1.
    EXPECT_TRUE(d.BlendState.IndependentBlendEnable);
    builder.SetNoBlendingState();
    EXPECT_FALSE(d.BlendState.IndependentBlendEnable);
    EXPECT_EQ(d.BlendState.RenderTarget[0].RenderTargetWriteMask, 0xF);
    EXPECT_EQ(d.BlendState.RenderTarget[0].DestBlend, D3D12_BLEND_ZERO);

    builder.SetDepthState(true, false, D3D12_COMPARISON_FUNC_GREATER_EQUAL);
    // Testing and writing are separate: the test is enabled here while the false argument masks
    // the writes.
    EXPECT_EQ(d.DepthStencilState.DepthWriteMask, D3D12_DEPTH_WRITE_MASK_ZERO);
    builder.SetNoDepthTestState();
    EXPECT_FALSE(d.DepthStencilState.DepthEnable);
    EXPECT_EQ(d.DepthStencilState.DepthFunc, D3D12_COMPARISON_FUNC_ALWAYS);

    builder.Clear();
    EXPECT_EQ(d.InputLayout.NumElements, 0u);
    // Clear leaves the write mask at 0, which writes no colour, whereas SetNoBlendingState sets
    // 0xF. A pipeline built after Clear therefore needs a blend setter even when it does not
    // blend.
    EXPECT_EQ(d.BlendState.RenderTarget[0].RenderTargetWriteMask, 0);
    EXPECT_EQ(d.SampleMask, 0xFFFFFFFFu);
}

}  // namespace
