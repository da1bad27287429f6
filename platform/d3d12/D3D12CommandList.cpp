/*
 * Puts each wrapped command on the Direct3D 12 list and, when a log is attached and enabled, adds
 * a short record of it there, so the log follows the list's own order. Create makes the list and
 * looks for its newer interfaces, and the null state of m_list4 then decides how passes run. With
 * it, the runtime performs the pass. Without it, BeginRenderPass turns the accesses into binds,
 * clears and discards and leaves the end discards in m_endDiscards for EndRenderPass. Passes must
 * therefore be ended on the same list and must not nest.
 */
#include "platform/d3d12/D3D12CommandList.h"

using Kind = D3D12RecordedCommand::Kind;

// Only a failure to make the basic list is returned. A missing newer interface is an ordinary
// outcome, kept as a null pointer that later calls test.
HRESULT D3D12CommandList::Create(ID3D12Device* device, ID3D12CommandAllocator* allocator, bool enhancedBarriers) {
    // Drops the references of an earlier Create first, so calling again cannot leave an old list's
    // newer interfaces beside a new list.
    Release();
    const HRESULT hr = device->CreateCommandList(0, D3D12_COMMAND_LIST_TYPE_DIRECT, allocator, nullptr,
                                                 D3D12_IID_PPV(ID3D12GraphicsCommandList, m_list));
    if (FAILED(hr)) return hr;
    if (FAILED(m_list->QueryInterface(D3D12_IID_PPV(ID3D12GraphicsCommandList4, m_list4)))) m_list4 = nullptr;
    // Release has already emptied m_list7, so skipping the query when enhanced barriers are off
    // leaves it null.
    if (enhancedBarriers && FAILED(m_list->QueryInterface(D3D12_IID_PPV(ID3D12GraphicsCommandList7, m_list7))))
        m_list7 = nullptr;
    return S_OK;
}

// The three members are interfaces of one list object, so all of them have to go before it can be
// freed. m_log is left alone: an attached log stays attached across a new Create.
void D3D12CommandList::Release() {
    m_list7 = nullptr;
    m_list4 = nullptr;
    m_list = nullptr;
}

void D3D12CommandList::ResourceBarrier(UINT count, const D3D12_RESOURCE_BARRIER* barriers) {
    m_list->ResourceBarrier(count, barriers);
    // Leaves before the loop when nothing would be kept, so an unlogged call costs one test beyond
    // the barrier itself.
    if (!logging()) return;
    for (UINT i = 0; i < count; ++i) {
        const D3D12_RESOURCE_BARRIER& b = barriers[i];
        // The barrier's payload is a union, so Type has to be checked before a member is read. One
        // call with three barriers gives three records in array order.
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

// Calls through m_list7 without a test, so the list must have been created with enhanced barriers
// and the runtime must have offered the interface.
void D3D12CommandList::Barrier(UINT32 count, const D3D12_BARRIER_GROUP* groups) {
    m_list7->Barrier(count, groups);
    if (!logging()) return;
    for (UINT32 g = 0; g < count; ++g) {
        for (UINT32 i = 0; i < groups[g].NumBarriers; ++i) {
            if (groups[g].Type == D3D12_BARRIER_TYPE_TEXTURE) {
                const D3D12_TEXTURE_BARRIER& b = groups[g].pTextureBarriers[i];
                // For a range of mips only its first mip level is recorded, not the extent.
                // Layouts go into before and after; the sync and access bits of a texture barrier
                // are not kept.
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
    // The resource serves the log alone, since a descriptor handle does not tell which resource it
    // views.
    log({.kind = Kind::ClearRenderTarget, .resource = resource});
}

void D3D12CommandList::ClearDepthStencilView(D3D12_CPU_DESCRIPTOR_HANDLE view, D3D12_CLEAR_FLAGS flags, FLOAT depth,
                                             UINT8 stencil, UINT rectCount, const D3D12_RECT* rects,
                                             ID3D12Resource* resource) {
    m_list->ClearDepthStencilView(view, flags, depth, stencil, rectCount, rects);
    // Clearing depth and stencil together over the whole view logs before = 1 | 2 = 3 and bytes =
    // 0, as no rectangles were given. The depth value is not recorded.
    log({.kind = Kind::ClearDepthStencil,
         .resource = resource,
         .before = static_cast<uint32_t>(flags),
         .after = stencil,
         .bytes = rectCount});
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
    // SubresourceIndex shares a union with the placed footprint, so it is read only for a
    // destination of the index type. A copy into a buffer by footprint logs subresource 0.
    log({.kind = Kind::CopyTexture,
         .resource = destination->pResource,
         .source = source->pResource,
         .subresource =
             destination->Type == D3D12_TEXTURE_COPY_TYPE_SUBRESOURCE_INDEX ? destination->SubresourceIndex : 0});
}

void D3D12CommandList::CopyResource(ID3D12Resource* destination, ID3D12Resource* source) {
    m_list->CopyResource(destination, source);
    log({.kind = Kind::CopyResource, .resource = destination, .source = source});
}

void D3D12CommandList::BeginRenderPass(UINT renderTargetCount,
                                       const D3D12_RENDER_PASS_RENDER_TARGET_DESC* renderTargets,
                                       const D3D12_RENDER_PASS_DEPTH_STENCIL_DESC* depthStencil,
                                       D3D12_RENDER_PASS_FLAGS flags, ID3D12Resource* const* targetResources,
                                       ID3D12Resource* depthResource) {
    // All four fields start as 0xF, meaning no such target. With one colour target (CLEAR,
    // PRESERVE), depth (CLEAR, DISCARD) and stencil NO_ACCESS at both ends, begins becomes 0x32F2
    // and ends 0x30F1.
    uint32_t begins = 0xFFFF, ends = 0xFFFF;
    const auto put = [](uint32_t& word, uint32_t field, uint32_t value) {
        // Empties the field's four bits before setting them, because they start as ones and a
        // plain OR would change nothing. Field 1 with value 2 turns 0xFFFF into 0xFF0F and then
        // 0xFF2F.
        word = (word & ~(0xFu << (4 * field))) | ((value & 0xF) << (4 * field));
    };
    // Stops at two colour targets because fields 2 and 3 belong to depth and stencil. Further
    // targets still show in the record's count.
    for (UINT i = 0; i < renderTargetCount && i < 2; ++i) {
        put(begins, i, renderTargets[i].BeginningAccess.Type);
        put(ends, i, renderTargets[i].EndingAccess.Type);
    }
    if (depthStencil) {
        put(begins, kPassDepthField, depthStencil->DepthBeginningAccess.Type);
        put(ends, kPassDepthField, depthStencil->DepthEndingAccess.Type);
        put(begins, kPassStencilField, depthStencil->StencilBeginningAccess.Type);
        put(ends, kPassStencilField, depthStencil->StencilEndingAccess.Type);
    }
    // Logged before either path runs, so the clears and discards of a pass built by hand follow
    // its begin record. One colour target with depth gives targets = 0x101.
    log({.kind = Kind::BeginRenderPass,
         .resource = renderTargetCount && targetResources ? targetResources[0] : depthResource,
         .before = begins,
         .after = ends,
         .targets = renderTargetCount | (depthStencil ? 0x100u : 0u)});
    if (m_list4) {
        m_list4->BeginRenderPass(renderTargetCount, renderTargets, depthStencil, flags);
        return;
    }

    // Forgets what an earlier pass that was never ended had queued, so it is not discarded at the
    // end of this one.
    m_endDiscards.clear();
    // Sized to the API's limit of colour targets, so renderTargetCount must not exceed it.
    D3D12_CPU_DESCRIPTOR_HANDLE views[D3D12_SIMULTANEOUS_RENDER_TARGET_COUNT];
    UINT bound = 0;
    for (UINT i = 0; i < renderTargetCount; ++i)
        if (renderTargets[i].BeginningAccess.Type != D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS)
            views[bound++] = renderTargets[i].cpuDescriptor;
    // One view covers both depth and stencil, so access to either is enough to bind it.
    const bool depthBound =
        depthStencil && (depthStencil->DepthBeginningAccess.Type != D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS ||
                         depthStencil->StencilBeginningAccess.Type != D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_NO_ACCESS);
    // When nothing is accessed, the earlier binding stays as it was. With only depth bound, null
    // is passed instead of the unfilled array.
    if (bound || depthBound)
        m_list->OMSetRenderTargets(bound, bound ? views : nullptr, FALSE, depthBound ? &depthStencil->cpuDescriptor : nullptr);

    // A null region list discards the entire resource. Without a resource there is nothing to
    // name, so the discard is skipped.
    const auto discard = [this](ID3D12Resource* resource) {
        if (!resource) return;
        m_list->DiscardResource(resource, nullptr);
        log({.kind = Kind::DiscardResource, .resource = resource});
    };
    for (UINT i = 0; i < renderTargetCount; ++i) {
        // Without targetResources the clears still work, as they need only the view, but discards
        // are dropped.
        ID3D12Resource* resource = targetResources ? targetResources[i] : nullptr;
        const D3D12_RENDER_PASS_BEGINNING_ACCESS& access = renderTargets[i].BeginningAccess;
        if (access.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR)
            ClearRenderTargetView(renderTargets[i].cpuDescriptor, access.Clear.ClearValue.Color, 0, nullptr, resource);
        else if (access.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD)
            discard(resource);
        if (renderTargets[i].EndingAccess.Type == D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_DISCARD && resource)
            m_endDiscards.push_back(resource);
    }
    if (depthStencil) {
        const auto& depthBegin = depthStencil->DepthBeginningAccess;
        const auto& stencilBegin = depthStencil->StencilBeginningAccess;
        // Collects both planes so that one clear call handles them: both CLEAR gives 1 | 2 = 3. If
        // just one bit is set, the list ignores the value passed for the other plane.
        UINT clear = 0;
        if (depthBegin.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR) clear |= D3D12_CLEAR_FLAG_DEPTH;
        if (stencilBegin.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_CLEAR) clear |= D3D12_CLEAR_FLAG_STENCIL;
        if (clear)
            ClearDepthStencilView(depthStencil->cpuDescriptor, static_cast<D3D12_CLEAR_FLAGS>(clear),
                                  depthBegin.Clear.ClearValue.DepthStencil.Depth,
                                  stencilBegin.Clear.ClearValue.DepthStencil.Stencil, 0, nullptr, depthResource);
        // A depth-stencil resource is discarded whole: once, when depth or stencil begins with DISCARD.
        if (depthBegin.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD ||
            stencilBegin.Type == D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE_DISCARD)
            discard(depthResource);
        // Queued once even when both planes end with DISCARD, so the end records a single discard
        // for it.
        if ((depthStencil->DepthEndingAccess.Type == D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_DISCARD ||
             depthStencil->StencilEndingAccess.Type == D3D12_RENDER_PASS_ENDING_ACCESS_TYPE_DISCARD) &&
            depthResource)
            m_endDiscards.push_back(depthResource);
    }
}

// The end record comes first and the discards after it. The queued pointers hold no reference, so
// the resources must stay alive from the begin of the pass to here.
void D3D12CommandList::EndRenderPass() {
    log({.kind = Kind::EndRenderPass});
    if (m_list4) {
        m_list4->EndRenderPass();
        return;
    }
    for (ID3D12Resource* resource : m_endDiscards) {
        m_list->DiscardResource(resource, nullptr);
        log({.kind = Kind::DiscardResource, .resource = resource});
    }
    // Empties the queue so that another end without a begin discards nothing twice.
    m_endDiscards.clear();
}

void D3D12CommandList::SetGraphicsRootSignature(ID3D12RootSignature* rootSignature) {
    m_list->SetGraphicsRootSignature(rootSignature);
    log({.kind = Kind::SetRootSignature});
}

void D3D12CommandList::SetGraphicsRootDescriptorTable(UINT parameter, D3D12_GPU_DESCRIPTOR_HANDLE table) {
    m_list->SetGraphicsRootDescriptorTable(parameter, table);
    log({.kind = Kind::SetDescriptorTable, .subresource = parameter});
}

void D3D12CommandList::SetPipelineState(ID3D12PipelineState* pipeline) {
    m_list->SetPipelineState(pipeline);
    log({.kind = Kind::SetPipeline});
}

void D3D12CommandList::DrawInstanced(UINT vertices, UINT instances, UINT firstVertex, UINT firstInstance) {
    m_list->DrawInstanced(vertices, instances, firstVertex, firstInstance);
    log({.kind = Kind::Draw, .before = vertices, .after = firstVertex});
}

void D3D12CommandList::DrawIndexedInstanced(UINT indices, UINT instances, UINT firstIndex, INT baseVertex,
                                            UINT firstInstance) {
    m_list->DrawIndexedInstanced(indices, instances, firstIndex, baseVertex, firstInstance);
    // The base vertex may be negative, so it is sign-extended into the unsigned field: -4 is
    // stored as 0xFFFFFFFFFFFFFFFC and reads back as -4 through int64_t.
    log({.kind = Kind::DrawIndexed,
         .before = indices,
         .after = firstIndex,
         .sourceOffset = static_cast<uint64_t>(static_cast<int64_t>(baseVertex))});
}

// The queue takes an array of base-class pointers, hence the local array of one. Submission does
// not wait for the GPU, so the allocator behind the list must not be reset until that work has
// finished.
void D3D12CommandList::ExecuteOn(ID3D12CommandQueue* queue) {
    ID3D12CommandList* lists[] = {m_list.Get()};
    queue->ExecuteCommandLists(1, lists);
    log({.kind = Kind::Execute});
}
