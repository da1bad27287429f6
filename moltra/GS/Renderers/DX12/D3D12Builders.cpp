/*
 * Fills in the Direct3D 12 descriptions from which root signatures and graphics pipelines are
 * made. The setters only write into a held description; nothing reaches the device until Create
 * passes the whole of it to GSDevice12 or to the shader cache. Root parameters, ranges and vertex
 * attributes are appended, so the order of calls fixes their positions, whereas the other pipeline
 * setters overwrite fields in place. After a successful Create the builder is blank again by
 * default, and the next object's state has to be set anew.
 */
#include "moltra/GS/Renderers/DX12/D3D12Builders.h"

#include "moltra/GS/Renderers/DX12/GSDevice12.h"
#include "moltra/GS/Renderers/DX12/GSShaderCache12.h"

// Resetting m_desc also wipes its parameter pointer, so the pointer is aimed at m_parameters again
// at once. Descriptor tables point into m_ranges, so parameters and ranges have to be dropped
// together.
void RootSignatureBuilder::Clear() {
    m_desc = {};
    m_desc.pParameters = m_parameters.data();
    m_parameters = {};
    m_ranges = {};
    m_rangesUsed = 0;
}

void RootSignatureBuilder::SetInputAssemblerFlag() {
    m_desc.Flags =
        static_cast<D3D12_ROOT_SIGNATURE_FLAGS>(m_desc.Flags | D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT);
}

// Takes the next unused parameter and raises the count, which is why the callers return
// NumParameters - 1: the third parameter added gets index 2. That index is the one a command list
// uses to bind the argument. The returned reference points into m_parameters, so the caller fills
// in the part of the union that matches the type.
D3D12_ROOT_PARAMETER& RootSignatureBuilder::nextParameter(D3D12_ROOT_PARAMETER_TYPE type,
                                                          D3D12_SHADER_VISIBILITY visibility) {
    D3D12_ROOT_PARAMETER& parameter = m_parameters[m_desc.NumParameters++];
    parameter = {};
    parameter.ParameterType = type;
    parameter.ShaderVisibility = visibility;
    return parameter;
}

uint32_t RootSignatureBuilder::Add32BitConstants(uint32_t shaderRegister, uint32_t count,
                                                 D3D12_SHADER_VISIBILITY visibility) {
    D3D12_ROOT_PARAMETER& parameter = nextParameter(D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS, visibility);
    // The middle field is the register space, which is 0 for the parameters and ranges made here.
    // count is in 32-bit values, not bytes.
    parameter.Constants = {shaderRegister, 0, count};
    return m_desc.NumParameters - 1;
}

uint32_t RootSignatureBuilder::AddCBVParameter(uint32_t shaderRegister, D3D12_SHADER_VISIBILITY visibility) {
    // A root descriptor takes a buffer's GPU address directly and needs no slot in a descriptor
    // heap.
    nextParameter(D3D12_ROOT_PARAMETER_TYPE_CBV, visibility).Descriptor = {shaderRegister, 0};
    return m_desc.NumParameters - 1;
}

uint32_t RootSignatureBuilder::AddSRVParameter(uint32_t shaderRegister, D3D12_SHADER_VISIBILITY visibility) {
    nextParameter(D3D12_ROOT_PARAMETER_TYPE_SRV, visibility).Descriptor = {shaderRegister, 0};
    return m_desc.NumParameters - 1;
}

uint32_t RootSignatureBuilder::AddDescriptorTable(D3D12_DESCRIPTOR_RANGE_TYPE type, uint32_t baseRegister,
                                                  uint32_t count, D3D12_SHADER_VISIBILITY visibility) {
    return AddDescriptorTable(1, &type, &baseRegister, &count, visibility);
}

uint32_t RootSignatureBuilder::AddDescriptorTable(uint32_t rangeCount, const D3D12_DESCRIPTOR_RANGE_TYPE* types,
                                                  const uint32_t* baseRegisters, const uint32_t* counts,
                                                  D3D12_SHADER_VISIBILITY visibility) {
    D3D12_ROOT_PARAMETER& parameter = nextParameter(D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE, visibility);
    // The start is noted before the loop moves m_rangesUsed on. Tables share m_ranges: after a
    // table of two ranges, the next table starts at m_ranges[2]. Entries must stay where they are
    // until Create, because the parameter keeps only this pointer.
    D3D12_DESCRIPTOR_RANGE* first = &m_ranges[m_rangesUsed];
    for (uint32_t i = 0; i < rangeCount; ++i) {
        // APPEND places each range straight after the previous one in the table, so ranges of 2
        // and 3 descriptors start at offsets 0 and 2.
        m_ranges[m_rangesUsed++] = {types[i], counts[i], baseRegisters[i], 0, D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND};
    }
    parameter.DescriptorTable = {rangeCount, first};
    return m_desc.NumParameters - 1;
}

D3DRef<ID3D12RootSignature> RootSignatureBuilder::Create(GSDevice12& device, bool clear) {
    D3DRef<ID3D12RootSignature> made = device.CreateRootSignature(m_desc);
    // When creation fails, the description is kept even with clear set, so Clear must be called
    // before building something different.
    if (made && clear) Clear();
    return made;
}

// The input layout pointer is set again because resetting m_desc nulls it. A sample mask of 0
// would discard the output of every sample, and a sample count of 0 is not valid. Colour write
// masks do start at 0, so no colour is written until SetBlendState or SetColorWriteMask sets one.
void D3D12GraphicsPipelineBuilder::Clear() {
    m_desc = {};
    m_inputElements = {};
    m_desc.NodeMask = 1;
    m_desc.SampleMask = 0xFFFFFFFFu;
    m_desc.SampleDesc.Count = 1;
    m_desc.InputLayout.pInputElementDescs = m_inputElements.data();
}

// Only the address and size of the bytecode are stored and no reference to the blob is taken, so
// the blob must outlive the call to Create. blob must not be null.
void D3D12GraphicsPipelineBuilder::SetVertexShader(ID3DBlob* blob) {
    m_desc.VS = {blob->GetBufferPointer(), blob->GetBufferSize()};
}

void D3D12GraphicsPipelineBuilder::SetPixelShader(ID3DBlob* blob) {
    m_desc.PS = {blob->GetBufferPointer(), blob->GetBufferSize()};
}

// The semantic name is kept as a pointer, so the string must live until Create; a literal does.
// The final 0 is the instance step rate, which has to be 0 for per-vertex data.
void D3D12GraphicsPipelineBuilder::AddVertexAttribute(const char* semanticName, uint32_t semanticIndex,
                                                      DXGI_FORMAT format, uint32_t inputSlot, uint32_t byteOffset) {
    m_inputElements[m_desc.InputLayout.NumElements++] = {
        semanticName, semanticIndex, format, inputSlot, byteOffset, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
}

// Only these three fields change; the rest of the rasterizer state, such as depth bias and depth
// clipping, keeps the zeros from Clear.
void D3D12GraphicsPipelineBuilder::SetRasterizationState(D3D12_FILL_MODE fill, D3D12_CULL_MODE cull,
                                                         bool frontCounterClockwise) {
    m_desc.RasterizerState.FillMode = fill;
    m_desc.RasterizerState.CullMode = cull;
    m_desc.RasterizerState.FrontCounterClockwise = frontCounterClockwise;
}

void D3D12GraphicsPipelineBuilder::SetNoCullRasterizationState() {
    SetRasterizationState(D3D12_FILL_MODE_SOLID, D3D12_CULL_MODE_NONE, false);
}

// Direct3D writes no depth while the depth test is off, so writing without testing takes enable
// with the ALWAYS comparison.
void D3D12GraphicsPipelineBuilder::SetDepthState(bool enable, bool write, D3D12_COMPARISON_FUNC comparison) {
    m_desc.DepthStencilState.DepthEnable = enable;
    m_desc.DepthStencilState.DepthWriteMask = write ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
    m_desc.DepthStencilState.DepthFunc = comparison;
}

void D3D12GraphicsPipelineBuilder::SetNoDepthTestState() {
    SetDepthState(false, false, D3D12_COMPARISON_FUNC_ALWAYS);
}

void D3D12GraphicsPipelineBuilder::SetStencilState(bool enable, uint8_t readMask, uint8_t writeMask,
                                                   const D3D12_DEPTH_STENCILOP_DESC& front,
                                                   const D3D12_DEPTH_STENCILOP_DESC& back) {
    D3D12_DEPTH_STENCIL_DESC& state = m_desc.DepthStencilState;
    state.StencilEnable = enable;
    state.StencilReadMask = readMask;
    state.StencilWriteMask = writeMask;
    state.FrontFace = front;
    state.BackFace = back;
}

void D3D12GraphicsPipelineBuilder::SetNoStencilState() {
    // The empty face descriptions hold only zeros, which play no part while stencil is disabled.
    SetStencilState(false, 0, 0, {}, {});
}

void D3D12GraphicsPipelineBuilder::SetBlendState(uint32_t renderTarget, bool enable, D3D12_BLEND source,
                                                 D3D12_BLEND destination, D3D12_BLEND_OP op, D3D12_BLEND sourceAlpha,
                                                 D3D12_BLEND destinationAlpha, D3D12_BLEND_OP alphaOp,
                                                 uint8_t writeMask) {
    D3D12_RENDER_TARGET_BLEND_DESC& blend = m_desc.BlendState.RenderTarget[renderTarget];
    blend.BlendEnable = enable;
    blend.SrcBlend = source;
    blend.DestBlend = destination;
    blend.BlendOp = op;
    blend.SrcBlendAlpha = sourceAlpha;
    blend.DestBlendAlpha = destinationAlpha;
    blend.BlendOpAlpha = alphaOp;
    blend.RenderTargetWriteMask = writeMask;
    // Without this flag Direct3D applies the state of target 0 to all targets and ignores the
    // other entries. Setting target 0 never turns the flag off again.
    if (renderTarget != 0) m_desc.BlendState.IndependentBlendEnable = TRUE;
}

void D3D12GraphicsPipelineBuilder::SetNoBlendingState() {
    SetBlendState(0, false, D3D12_BLEND_ONE, D3D12_BLEND_ZERO, D3D12_BLEND_OP_ADD, D3D12_BLEND_ONE, D3D12_BLEND_ZERO,
                  D3D12_BLEND_OP_ADD, D3D12_COLOR_WRITE_ENABLE_ALL);
    // SetBlendState leaves the flag alone for target 0, so it is cleared here; target 0's state
    // then holds for all targets, whatever the other entries contain.
    m_desc.BlendState.IndependentBlendEnable = FALSE;
}

void D3D12GraphicsPipelineBuilder::SetColorWriteMask(uint32_t renderTarget, uint8_t mask) {
    m_desc.BlendState.RenderTarget[renderTarget].RenderTargetWriteMask = mask;
}

// Direct3D requires the formats past the target count to be UNKNOWN, so the count and the formats
// are reset together. The depth format is not touched.
void D3D12GraphicsPipelineBuilder::ClearRenderTargets() {
    m_desc.NumRenderTargets = 0;
    for (DXGI_FORMAT& format : m_desc.RTVFormats) format = DXGI_FORMAT_UNKNOWN;
}

void D3D12GraphicsPipelineBuilder::SetRenderTarget(uint32_t index, DXGI_FORMAT format) {
    m_desc.RTVFormats[index] = format;
    // The count only grows: setting index 2 first gives a count of 3 with targets 0 and 1 still
    // UNKNOWN, and setting index 0 afterwards leaves it at 3.
    if (m_desc.NumRenderTargets <= index) m_desc.NumRenderTargets = index + 1;
}

D3DRef<ID3D12PipelineState> D3D12GraphicsPipelineBuilder::Create(ID3D12Device* device, GSShaderCache12& cache,
                                                                  bool clear) {
    D3DRef<ID3D12PipelineState> made = cache.GetPipelineState(device, m_desc);
    if (made && clear) Clear();
    return made;
}
