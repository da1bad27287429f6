#include "platform/d3d12/D3D12CommandList.h"

using Kind = D3D12RecordedCommand::Kind;

HRESULT D3D12CommandList::Create(ID3D12Device* device, ID3D12CommandAllocator* allocator, bool enhancedBarriers) {
    Release();
    const HRESULT hr = device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                                 D3D12_IID_PPV(ID3D12GraphicsCommandList, m_list));
    if (FAILED(hr)) return hr;
    if (FAILED(m_list->QueryInterface(D3D12_IID_PPV(ID3D12GraphicsCommandList4, m_list4)))) m_list4 = nullptr;
    if (enhancedBarriers && FAILED(m_list->QueryInterface(D3D12_IID_PPV(ID3D12GraphicsCommandList7, m_list7))))
        m_list7 = nullptr;
    return S_OK;
}

void D3D12CommandList::Release() {
    m_list7 = nullptr;
    m_list4 = nullptr;
    m_list = nullptr;
}

void D3D12CommandList::ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) {
    m_list->ResourceBarrier(count, barriers);
    if (!logging()) return;
    for (UINT i = 0; i < count; ++i) {
        const D3D12_RESOURCE_BARRIER& b = barriers[i];
        switch (b.Type) {
            case D3D12_RESOURCE_BARRIER_TYPE_TRANSITION:
                log({.kind = Kind::Transition,
                     .resource = b.Transition.pResource,
                     .subresource = b.Transition.Subresource,
                     .before = static_cast<uint32_t>(b.Transition.StateBefore),
                     .after = static_cast<uint32_t>(b.Transition.StateAfter)});
                break;
            case D3D12_RESOURCE_BARRIER_TYPE_UAV:
                log({.kind = Kind::UavBarrier, .resource = b.UAV.pResource});
                break;
            case D3D12_RESOURCE_BARRIER_TYPE_ALIASING:
                log({.kind = Kind::AliasingBarrier, .resource = b.Aliasing.pResourceBefore});
                break;
        }
    }
}

void D3D12CommandList::Barrier(UINT32 count, const D3D12_BARRIER_GROUP* groups) {
    m_list7->Barrier(count, groups);
    if (!logging()) return;
    for (UINT32 g = 0; g < count; ++g) {
        for (UINT32 i = 0; i < groups[g].NumBarriers; ++i) {
            if (groups[g].Type == D3D12_BARRIER_TYPE_TEXTURE) {
                const D3D12_TEXTURE_BARRIER& b = groups[g].pTextureBarriers[i];
                log({.kind = Kind::TextureBarrier,
                     .resource = b.pResource,
                     .subresource = b.Subresources.IndexOrFirstMipLevel,
                     .before = b.LayoutBefore,
                     .after = b.LayoutAfter});
            } else if (groups[g].Type == D3D12_BARRIER_TYPE_BUFFER) {
                const D3D12_BUFFER_BARRIER& b = groups[g].pBufferBarriers[i];
                log({.kind = Kind::BufferBarrier,
                     .resource = b.pResource,
                     .before = b.AccessBefore,
                     .after = b.AccessAfter});
            }
        }
    }
}

void D3D12CommandList::ClearRenderTargetView(D3D12_CPU_DESCRIPTOR_HANDLE view, const FLOAT color[4], UINT rectCount,
                                             const D3D12_RECT* rects, ID3D12Resource* resource) {
    m_list->ClearRenderTargetView(view, color, rectCount, rects);
    log({.kind = Kind::ClearRenderTarget, .resource = resource});
}

void D3D12CommandList::ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE view, D3D12_CLEAR_FLAGS flags, FLOAT depth,
                                             UINT8 stencil, UINT rectCount, const D3D12_RECT* rects,
                                             ID3D12Resource* resource) {
    m_list->ClearDepthStencilView(view, flags, depth, stencil, rectCount, rects);
    log({.kind = Kind::ClearDepthStencil, .resource = resource});
}

void D3D12CommandList::CopyBufferRegion(ID3D12Resource* destination, UINT64 destinationOffset, ID3D12Resource* source,
                                        UINT64 sourceOffset, UINT64 bytes) {
    m_list->CopyBufferRegion(destination, destinationOffset, source, sourceOffset, bytes);
    log({.kind = Kind::CopyBuffer,
         .resource = destination,
         .source = source,
         .destinationOffset = destinationOffset,
         .sourceOffset = sourceOffset,
         .bytes = bytes});
}

void D3D12CommandList::CopyTextureRegion(const D3D12_TEXTURE_COPY_LOCATION* destination, UINT x, UINT y, UINT z,
                                         const D3D12_TEXTURE_COPY_LOCATION* source, const D3D12_BOX* box) {
    m_list->CopyTextureRegion(destination, x, y, z, source, box);
    log({.kind = Kind::CopyTexture,
         .resource = destination->pResource,
         .source = source->pResource,
         .subresource =
             destination->Type == D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX ? destination->SubresourceIndex : 0});
}

void D3D12CommandList::BeginRenderPass(UINT renderTargetCount,
                                       const D3D12_RENDER_PASS_RENDER_TARGET_DESC* renderTargets,
                                       const D3D12_RENDER_PASS_DEPTH_STENCIL_DESC* depthStencil,
                                       D3D12_RENDER_PASS_FLAGS flags) {
    log({.kind = Kind::BeginRenderPass, .targets = renderTargetCount | (depthStencil ? 0x100u : 0u)});
    if (m_list4) {
        m_list4->BeginRenderPass(renderTargetCount, renderTargets, depthStencil, flags);
        return;
    }
    D3D12_CPU_DESCRIPTOR_HANDLE views[D3D12_SIMULTANEOUS_RENDER_TARGET_COUNT];
    for (UINT i = 0; i < renderTargetCount; ++i) views[i] = renderTargets[i].cpuDescriptor;
    m_list->OMSetRenderTargets(renderTargetCount, renderTargetCount ? views : nullptr, FALSE,
                               depthStencil ? &depthStencil->cpuDescriptor : nullptr);
    for (UINT i = 0; i < renderTargetCount; ++i) {
        const D3D12_RENDER_PASS_BEGINNING_ACCESS& access = renderTargets[i].BeginningAccess;
        if (access.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR)
            m_list->ClearRenderTargetView(views[i], access.Clear.ClearValue.Color, 0, nullptr);
    }
    if (depthStencil) {
        UINT clear = 0;
        if (depthStencil->DepthBeginningAccess.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR)
            clear |= D3D12_CLEAR_FLAG_DEPTH;
        if (depthStencil->StencilBeginningAccess.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR)
            clear |= D3D12_CLEAR_FLAG_STENCIL;
        if (clear)
            m_list->ClearDepthStencilView(depthStencil->cpuDescriptor, static_cast<D3D12_CLEAR_FLAGS>(clear),
                                          depthStencil->DepthBeginningAccess.Clear.ClearValue.DepthStencil.Depth,
                                          depthStencil->StencilBeginningAccess.Clear.ClearValue.DepthStencil.Stencil, 0,
                                          nullptr);
    }
}

void D3D12CommandList::EndRenderPass() {
    log({.kind = Kind::EndRenderPass});
    if (m_list4) m_list4->EndRenderPass();
}

void D3D12CommandList::ExecuteOn(ID3D12CommandQueue* queue) {
    ID3D12CommandList* lists[] = {m_list.Get()};
    queue->ExecuteCommandLists(1, lists);
    log({.kind = Kind::Execute});
}
