#pragma once

// The description builders through which the Direct3D 12 device makes every root signature and graphics
// pipeline. Each holds one description whose pointers lead into the builder's own arrays (16 parameters and 16
// ranges shared by all tables; 16 input elements), so a builder is neither copied nor moved. Callers stay within
// those counts: the builders do not check them. GS thread.

#include <array>
#include <cstdint>

#include "platform/d3d12/D3D12Api.h"

class GSDevice12;
class GSShaderCache12;

class RootSignatureBuilder {
public:
    static constexpr uint32_t kMaxParameters = 16;
    static constexpr uint32_t kMaxRanges = 16;

    RootSignatureBuilder() { Clear(); }
    RootSignatureBuilder(const RootSignatureBuilder&) = delete;
    RootSignatureBuilder& operator=(const RootSignatureBuilder&) = delete;

    void Clear();
    void SetInputAssemblerFlag();
    // Each returns the parameter's index.
    uint32_t Add32BitConstants(uint32_t shaderRegister, uint32_t count, D3D12_SHADER_VISIBILITY visibility);
    uint32_t AddCBVParameter(uint32_t shaderRegister, D3D12_SHADER_VISIBILITY visibility);
    uint32_t AddSRVParameter(uint32_t shaderRegister, D3D12_SHADER_VISIBILITY visibility);
    uint32_t AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE type, uint32_t baseRegister, uint32_t count,
                                D3D12_SHADER_VISIBILITY visibility);
    // A table of consecutive ranges.
    uint32_t AddDescriptorTable(uint32_t rangeCount, const D3D12_DESCRIPTOR_RANGE_TYPE* types,
                                const uint32_t* baseRegisters, const uint32_t* counts,
                                D3D12_SHADER_VISIBILITY visibility);
    // The device's root signature of the description; the builder is cleared when one is made and clear is set.
    D3DRef<ID3D12RootSignature> Create(GSDevice12& device, bool clear = true);

    const D3D12_ROOT_SIGNATURE_DESC& Desc() const { return m_desc; }

private:
    D3D12_ROOT_PARAMETER& nextParameter(D3D12_ROOT_PARAMETER_TYPE type, D3D12_SHADER_VISIBILITY visibility);

    D3D12_ROOT_SIGNATURE_DESC m_desc{};
    std::array<D3D12_ROOT_PARAMETER, kMaxParameters> m_parameters{};
    std::array<D3D12_DESCRIPTOR_RANGE, kMaxRanges> m_ranges{};
    uint32_t m_rangesUsed = 0;
};

class D3D12GraphicsPipelineBuilder {
public:
    static constexpr uint32_t kMaxVertexAttributes = 16;

    D3D12GraphicsPipelineBuilder() { Clear(); }
    D3D12GraphicsPipelineBuilder(const D3D12GraphicsPipelineBuilder&) = delete;
    D3D12GraphicsPipelineBuilder& operator=(const D3D12GraphicsPipelineBuilder&) = delete;

    // Everything zero but node mask 1, sample mask 0xFFFFFFFF and sample count 1.
    void Clear();
    void SetRootSignature(ID3D12RootSignature* rootSignature) { m_desc.pRootSignature = rootSignature; }
    void SetVertexShader(ID3DBlob* blob);
    void SetPixelShader(ID3DBlob* blob);
    void AddVertexAttribute(const char* semanticName, uint32_t semanticIndex, DXGI_FORMAT format, uint32_t inputSlot,
                            uint32_t byteOffset);
    void SetPrimitiveTopologyType(D3D12_PRIMITIVE_TOPOLOGY_TYPE type) { m_desc.PrimitiveTopologyType = type; }
    void SetRasterizationState(D3D12_FILL_MODE fill, D3D12_CULL_MODE cull, bool frontCounterClockwise);
    void SetNoCullRasterizationState();
    void SetDepthState(bool enable, bool write, D3D12_COMPARISON_FUNC comparison);
    void SetNoDepthTestState();
    void SetStencilState(bool enable, uint8_t readMask, uint8_t writeMask, const D3D12_DEPTH_STENCILOP_DESC& front,
                         const D3D12_DEPTH_STENCILOP_DESC& back);
    void SetNoStencilState();
    // Render targets other than 0 turn independent blending on.
    void SetBlendState(uint32_t renderTarget, bool enable, D3D12_BLEND source, D3D12_BLEND destination,
                       D3D12_BLEND_OP op, D3D12_BLEND sourceAlpha, D3D12_BLEND destinationAlpha,
                       D3D12_BLEND_OP alphaOp, uint8_t writeMask);
    void SetNoBlendingState();
    void SetColorWriteMask(uint32_t renderTarget, uint8_t mask);
    void ClearRenderTargets();
    void SetRenderTarget(uint32_t index, DXGI_FORMAT format);
    void SetDepthStencilFormat(DXGI_FORMAT format) { m_desc.DSVFormat = format; }
    // The pipeline through the cache; the builder is cleared when one is made and clear is set.
    D3DRef<ID3D12PipelineState> Create(ID3D12Device* device, GSShaderCache12& cache, bool clear = true);

    const D3D12_GRAPHICS_PIPELINE_STATE_DESC& Desc() const { return m_desc; }

private:
    D3D12_GRAPHICS_PIPELINE_STATE_DESC m_desc{};
    std::array<D3D12_INPUT_ELEMENT_DESC, kMaxVertexAttributes> m_inputElements{};
};
