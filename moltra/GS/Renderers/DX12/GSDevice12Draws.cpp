// GSDevice12's utility draws: the utility root signature with its texture and sampler tables, the fixed-function
// state bound for them, and the textured quad every copy, stretch and output-chain step draws.

#include <algorithm>
#include <cstring>

#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

// Utility groups of the cached descriptor handles: the bound texture and sampler, then their shader-visible copies.
constexpr size_t kUtilityTexture = 3;
constexpr size_t kUtilitySampler = 4;
constexpr size_t kUtilityTextureTable = 5;
constexpr size_t kUtilitySamplerTable = 6;
// Root parameters of the utility root signature.
constexpr UINT kUtilityConstantsParameter = 0;
constexpr UINT kUtilityTextureParameter = 1;
constexpr UINT kUtilitySamplerParameter = 2;
// The fixed-function bits (vertex buffer to stencil reference).
constexpr uint32_t kFixedFunctionBits = 0x3FE000;

struct UtilityVertex {
    float x, y, z, w;
    float u, v;
    uint32_t unused[2];
};
static_assert(sizeof(UtilityVertex) == 32);

}  // namespace

void GSDevice12::bindRenderTargetViews(D3D12CommandList& list) {
    D3D12_CPU_DESCRIPTOR_HANDLE colors[2];
    UINT count = 0;
    for (GSTexture12* target : {m_currentRenderTarget, m_currentSecondTarget})
        if (target) colors[count++] = target->WriteDescriptor().Cpu();
    D3D12_CPU_DESCRIPTOR_HANDLE depth{};
    if (m_currentDepthTarget)
        depth = (m_readOnlyDepth ? m_currentDepthTarget->ReadOnlyDsv() : m_currentDepthTarget->WriteDescriptor()).Cpu();
    list->OMSetRenderTargets(count, count ? colors : nullptr, FALSE, m_currentDepthTarget ? &depth : nullptr);
}

void GSDevice12::SetUtilityRootSignature() {
    using namespace d3d12_dirty;
    if (m_rootSignatureKind == RootSignatureKind::Utility) return;
    m_rootSignatureKind = RootSignatureKind::Utility;
    MainCommandList().SetGraphicsRootSignature(m_utilityRootSignature.Get());
    m_dirtyState |= kPipeline | kSamplerTable | kTextureTable;
    // A root signature bound anew holds no root arguments.
    m_utilityRootConstantsDirty = m_utilityRootConstantCount != 0;
}

void GSDevice12::SetUtilityRootConstants(const void* words, uint32_t count) {
    count = std::min<uint32_t>(count, kUtilityRootConstants);
    std::memcpy(m_utilityRootConstants.data(), words, sizeof(uint32_t) * count);
    m_utilityRootConstantCount = count;
    m_utilityRootConstantsDirty = true;
}

bool GSDevice12::ApplyUtilityState() {
    using namespace d3d12_dirty;
    if (m_rootSignatureKind == RootSignatureKind::Utility && (m_dirtyState & kAll) == 0 &&
        !m_utilityRootConstantsDirty)
        return true;
    SetUtilityRootSignature();
    const uint32_t work = m_dirtyState & (kFixedFunctionBits | kSamplerTable | kTextureTable);
    m_dirtyState &= ~(kFixedFunctionBits | kSamplerTable | kTextureTable);

    D3D12CommandList& list = MainCommandList();
    if (m_utilityRootConstantsDirty) {
        m_utilityRootConstantsDirty = false;
        list->SetGraphicsRoot32BitConstants(kUtilityConstantsParameter, m_utilityRootConstantCount,
                                            m_utilityRootConstants.data(), 0);
    }
    if ((work & kTextureTable) && m_cachedGroups[kUtilityTextureTable].Valid())
        list.SetGraphicsRootDescriptorTable(kUtilityTextureParameter, m_cachedGroups[kUtilityTextureTable].Gpu());
    if ((work & kSamplerTable) && m_cachedGroups[kUtilitySamplerTable].Valid())
        list.SetGraphicsRootDescriptorTable(kUtilitySamplerParameter, m_cachedGroups[kUtilitySamplerTable].Gpu());
    bindFixedFunctionState(list, work);
    if (work & kRenderTargets) bindRenderTargetViews(list);
    return true;
}

void GSDevice12::SetUtilityTexture(GSTexture12* texture, const D3D12DescriptorHandle& sampler) {
    D3D12DescriptorHandle view = m_nullTexture->Srv();
    if (texture) {
        texture->CommitClear();
        texture->TransitionToState(GSTexture12::ResourceState::PixelShaderResource);
        texture->SetUseFenceCounter(m_currentFenceCounter);
        view = texture->Srv();
    }
    SetUtilityView(view, sampler);
}

bool GSDevice12::SetUtilityView(const D3D12DescriptorHandle& view, const D3D12DescriptorHandle& sampler,
                                bool submitWhenFull) {
    for (;;) {
        if (m_cachedGroups[kUtilityTexture].index != view.index) {
            m_cachedGroups[kUtilityTexture] = view;
            m_dirtyState |= d3d12_dirty::kTextureTable;
            if (!AllocateTextureDescriptorGroup(&m_cachedGroups[kUtilityTextureTable], &view, 1)) {
                m_cachedGroups[kUtilityTexture] = {};
                if (!submitWhenFull) return false;
                ExecuteCommandListAndRestartRenderPass(false, "Ran out of utility texture descriptors");
                continue;
            }
        }
        if (m_cachedGroups[kUtilitySampler].index != sampler.index) {
            m_cachedGroups[kUtilitySampler] = sampler;
            m_dirtyState |= d3d12_dirty::kSamplerTable;
            if (!LookupSamplerGroup(CurrentFrame().samplerGroups, &m_cachedGroups[kUtilitySamplerTable], sampler)) {
                m_cachedGroups[kUtilitySampler] = {};
                if (!submitWhenFull) return false;
                ExecuteCommandListAndRestartRenderPass(false, "Ran out of utility sampler descriptors");
                continue;
            }
        }
        return true;
    }
}

void GSDevice12::SetUtilityPipeline(ID3D12PipelineState* pipeline) {
    if (m_currentPipeline == pipeline) return;
    m_currentPipeline = pipeline;
    m_dirtyState |= d3d12_dirty::kPipeline;
}

void GSDevice12::SetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology) {
    if (m_primitiveTopology == topology) return;
    m_primitiveTopology = topology;
    m_dirtyState |= d3d12_dirty::kPrimitiveTopology;
}

void GSDevice12::DrawTexturedQuad(const GSRectF& sourceRect, const GSRectF& destinationRect,
                                  const GSSize& targetSize) {
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    if (!m_currentPipeline) return;  // a pipeline this compiler could not make: nothing is drawn
    if (!writeQuadVertices(sourceRect, destinationRect, targetSize)) return;
    SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    ApplyUtilityState();
    DrawUploadedVertices();
}

bool GSDevice12::writeQuadVertices(const GSRectF& sourceRect, const GSRectF& destinationRect,
                                   const GSSize& targetSize) {
    const float w = static_cast<float>(targetSize.width), h = static_cast<float>(targetSize.height);
    const float left = 2.0f * destinationRect.left / w - 1.0f, right = 2.0f * destinationRect.right / w - 1.0f;
    const float top = 1.0f - 2.0f * destinationRect.top / h, bottom = 1.0f - 2.0f * destinationRect.bottom / h;
    const UtilityVertex vertices[4] = {
        {left, top, 0.5f, 1.0f, sourceRect.left, sourceRect.top, {}},
        {right, top, 0.5f, 1.0f, sourceRect.right, sourceRect.top, {}},
        {left, bottom, 0.5f, 1.0f, sourceRect.left, sourceRect.bottom, {}},
        {right, bottom, 0.5f, 1.0f, sourceRect.right, sourceRect.bottom, {}},
    };
    return IASetVertexBuffer(vertices, sizeof(UtilityVertex), 4);
}

void GSDevice12::DrawUploadedVertices() {
    GSGlobalPerfCounters.counters[gs_perf_counter::kDrawCalls] += 1;
    MainCommandList().DrawInstanced(m_vertexCount, 1, m_vertexStart, 0);
}

void GSDevice12::RenderTextureMipmap(GSTexture12& texture, int32_t destinationLevel, int32_t sourceLevel) {
    using State = GSTexture12::ResourceState;
    EndRenderPass();
    const D3D12TextureFormats formats = D3D12FormatsOf(texture.format, m_castingFullyTypedFormats);
    D3D12DescriptorHandle rtv, srv;
    while (!m_rtvHeap.Allocate(&rtv) || !m_srvHeap.Allocate(&srv)) {
        if (rtv.Valid()) m_rtvHeap.Free(&rtv);
        ExecuteCommandList(WaitMode::None);
        InvalidateCachedState();
    }
    D3D12_RENDER_TARGET_VIEW_DESC rtvDesc{};
    rtvDesc.Format = formats.rtv;
    rtvDesc.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
    rtvDesc.Texture2D.MipSlice = static_cast<UINT>(destinationLevel);
    m_device->CreateRenderTargetView(texture.Resource(), &rtvDesc, rtv.Cpu());
    D3D12_SHADER_RESOURCE_VIEW_DESC srvDesc{};
    srvDesc.Format = formats.srv;
    srvDesc.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    srvDesc.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
    srvDesc.Texture2D.MostDetailedMip = static_cast<UINT>(sourceLevel);
    srvDesc.Texture2D.MipLevels = 1;
    m_device->CreateShaderResourceView(texture.Resource(), &srvDesc, srv.Cpu());

    // The quad goes into the ring before the tables: either may submit the list, which leaves the ring's bytes.
    const int32_t w = std::max(1, texture.width >> destinationLevel), h = std::max(1, texture.height >> destinationLevel);
    const GSRectF whole{0, 0, static_cast<float>(w), static_cast<float>(h)};
    const bool haveVertices = writeQuadVertices({0, 0, 1, 1}, whole, {w, h});
    SetUtilityView(srv, m_linearSampler);

    D3D12CommandList& list = MainCommandList();
    const State tracked = texture.State();
    if (tracked != State::PixelShaderResource)
        texture.TransitionSubresourceToState(list, sourceLevel, tracked, State::PixelShaderResource);
    if (tracked != State::RenderTarget)
        texture.TransitionSubresourceToState(list, destinationLevel, tracked, State::RenderTarget);
    const D3D12_DISCARD_REGION region{0, nullptr, static_cast<UINT>(destinationLevel), 1};
    list->DiscardResource(texture.Resource(), &region);
    const D3D12_CPU_DESCRIPTOR_HANDLE target = rtv.Cpu();
    list->OMSetRenderTargets(1, &target, FALSE, nullptr);
    const D3D12_VIEWPORT viewport{0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h), 0.0f, 1.0f};
    list->RSSetViewports(1, &viewport);
    const D3D12_RECT scissor{0, 0, w, h};
    list->RSSetScissorRects(1, &scissor);
    // The targets, viewport and scissor bound here are not the cached ones: the draw must not bind those over
    // them, and the next draw binds them again.
    m_dirtyState &= ~(d3d12_dirty::kRenderTargets | d3d12_dirty::kViewport | d3d12_dirty::kScissor);
    SetUtilityPipeline(m_convertPipelines[kConvertCopyMaskPipelines + 0xF].Get());
    SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureCopies] += 1;
    if (haveVertices && m_currentPipeline) {
        ApplyUtilityState();
        DrawUploadedVertices();
    }

    if (tracked != State::PixelShaderResource)
        texture.TransitionSubresourceToState(list, sourceLevel, State::PixelShaderResource, tracked);
    if (tracked != State::RenderTarget)
        texture.TransitionSubresourceToState(list, destinationLevel, State::RenderTarget, tracked);
    DeferDescriptorDestruction(m_rtvHeap, &rtv);
    DeferDescriptorDestruction(m_srvHeap, &srv);
    m_dirtyState |= d3d12_dirty::kRenderTargets | d3d12_dirty::kViewport | d3d12_dirty::kScissor;
}
