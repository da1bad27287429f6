// GSDevice12's per-frame descriptor groups and the binding of the TFX state before a draw.

#include <cstring>

#include "common/Console.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

// The three group constants index m_cachedGroups, which keeps the descriptor handle last obtained
// for each table. ApplyTFXState refills an entry only when its contents are dirty, so a table can
// be bound again later without another allocation.
constexpr size_t kTfxTextureGroup = 0;
constexpr size_t kTfxSamplerGroup = 1;
constexpr size_t kTfxRtTextureGroup = 2;
constexpr uint32_t kTfxTextureCount = 2;    // texture slots 0 and 1
constexpr uint32_t kTfxRtTextureCount = 5;  // texture slots 2 to 4, then the two unordered-access slots
// Root parameters of the TFX root signature.
constexpr UINT kRootVertexConstants = 0;
constexpr UINT kRootPixelConstants = 1;
constexpr UINT kRootVertexStream = 2;
constexpr UINT kRootVertexResource = 3;
constexpr UINT kRootTextures = 4;
constexpr UINT kRootSamplers = 5;
constexpr UINT kRootRtTextures = 6;
constexpr UINT kRootConstantsParameter = 7;
// What a newly bound TFX root signature needs bound: every root argument and the pipeline.
constexpr uint32_t kNewRootSignatureWork = 0x81FE0;

}  // namespace

// Gathers descriptors from scattered places into one run of the current frame's heap, because a
// descriptor table can only address consecutive descriptors. When the heap has no room it returns
// false before copying anything, and ApplyTFXState then submits the work and tries again.
bool GSDevice12::AllocateTextureDescriptorGroup(D3D12DescriptorHandle* handle, const D3D12DescriptorHandle* sources,
                                                uint32_t count) {
    if (!CurrentFrame().descriptors.Allocate(count, handle)) return false;
    if (count == 1) {
        m_device->CopyDescriptorsSimple(1, handle->Cpu(), sources[0].Cpu(), D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
        return true;
    }
    std::vector<D3D12_CPU_DESCRIPTOR_HANDLE> sourceHandles(count);
    // Each source is a range of its own with one descriptor, since the sources need not be
    // neighbours, while the destination is a single range. For count 5 that makes five source
    // ranges of size 1 and one destination range of size 5; the two totals must agree.
    std::vector<UINT> sourceSizes(count, 1);
    for (uint32_t i = 0; i < count; ++i) sourceHandles[i] = sources[i].Cpu();
    const D3D12_CPU_DESCRIPTOR_HANDLE destination = handle->Cpu();
    m_device->CopyDescriptors(1, &destination, &count, count, sourceHandles.data(), sourceSizes.data(),
                              D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
    return true;
}

// Reuses the table already made for this sampler index, so repeated samplers take no further heap
// space. The cached handles point into allocator.heap, so groups must be emptied whenever that
// heap is reset.
bool GSDevice12::LookupSamplerGroup(D3D12SamplerGroupAllocator& allocator, D3D12DescriptorHandle* handle,
                                    const D3D12DescriptorHandle& sampler) {
    const SamplerGroupKey key{{sampler.index, 0}};
    if (const auto found = allocator.groups.find(key); found != allocator.groups.end()) {
        *handle = found->second;
        return true;
    }
    if (!allocator.heap.Allocate(1, handle)) return false;
    m_device->CopyDescriptorsSimple(1, handle->Cpu(), sampler.Cpu(), D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER);
    // Entered only after allocation and copy, so a failed allocation leaves no entry behind and a
    // later lookup tries again.
    allocator.groups.emplace(key, *handle);
    return true;
}

// Sends the four words only if they differ from the last ones sent or if force is set. Force is
// for the case where the command list has lost its root arguments: the remembered words then still
// match, but the list no longer holds them.
void GSDevice12::SetTFXRootConstants(uint32_t a, uint32_t b, bool force) {
    const std::array<uint32_t, 4> words{a, b, 0, 0};
    if (words != m_tfxRootConstants) {
        m_tfxRootConstants = words;
    } else if (!force) {
        return;
    }
    MainCommandList()->SetGraphicsRoot32BitConstants(kRootConstantsParameter, 4, m_tfxRootConstants.data(), 0);
}

void GSDevice12::bindFixedFunctionState(D3D12CommandList& list, uint32_t bits) {
    using namespace d3d12_dirty;
    if (bits & 0x3FE000) list.LogFixedFunctionState(bits & 0x3FE000);
    if (bits & kVertexBuffer) list->IASetVertexBuffers(0, 1, &m_vertexBufferView);
    if (bits & kIndexBuffer) list->IASetIndexBuffer(&m_indexBufferView);
    if (bits & kPrimitiveTopology) list->IASetPrimitiveTopology(m_primitiveTopology);
    // With no current pipeline the bit is simply consumed. BindHWPipeline sets it again as soon as
    // it selects a pipeline.
    if ((bits & kPipeline) && m_currentPipeline) list.SetPipelineState(m_currentPipeline);
    if (bits & kViewport) list->RSSetViewports(1, &m_viewport);
    if (bits & kScissor) {
        const D3D12_RECT rect{m_scissor.left, m_scissor.top, m_scissor.right, m_scissor.bottom};
        list->RSSetScissorRects(1, &rect);
    }
    if (bits & kBlendFactor) {
        // A constant of 128 stands for 1.0, so 64 gives 0.5 and 192 gives 1.5. The same factor
        // goes to all four channels.
        const float factor = m_blendConstant / 128.0f;
        const float factors[4] = {factor, factor, factor, factor};
        list->OMSetBlendFactor(factors);
    }
    if (bits & kStencilReference) list->OMSetStencilRef(m_stencilReference);
}

// Copies one constant block into a ring and hands back its GPU address. The address is read before
// CommitMemory, which moves the ring past the block. On failure *address keeps its former value.
bool GSDevice12::uploadConstants(D3D12StreamBuffer& ring, const uint8_t* block, uint32_t bytes, uint64_t* address) {
    if (!ring.ReserveMemory(bytes, kUniformAlignment)) return false;
    std::memcpy(ring.CurrentHostPointer(), block, bytes);
    *address = ring.CurrentGpuAddress();
    ring.CommitMemory(bytes);
    return true;
}

// The result tells the caller whether to try again: true after a first failure, once the command
// list has been executed, and false after a second one, which is logged instead.
bool GSDevice12::reportTfxFailure(bool alreadyRetried, const char* failure, const char* reason) {
    if (alreadyRetried) {
        ConsoleErrorf("%s", failure);
        return false;
    }
    ExecuteCommandListAndRestartRenderPass(false, reason);
    return true;
}

// Works in two stages. The first obtains per-frame memory and turns each "contents changed" bit
// into the matching "bind this root argument" bit; the second records the bindings. All
// allocations come first because a failed one executes the command list, and bindings already
// recorded would be lost with it.
bool GSDevice12::ApplyTFXState(bool alreadyRetried) {
    using namespace d3d12_dirty;
    for (;;) {
        if (m_rootSignatureKind == RootSignatureKind::Tfx && (m_dirtyState & kAll) == 0) return true;
        uint32_t work = m_dirtyState & kAll;
        // The bits move into work before anything is uploaded, so those set by an execution
        // further down are kept for the next pass of the loop.
        m_dirtyState &= ~kAll;

        const char* failure = nullptr;
        const char* reason = nullptr;
        // Only changed contents need an upload. If the root bit alone is set, as after a change of
        // root signature, the address saved by the last upload is bound again.
        if (work & kVertexConstants) {
            if (uploadConstants(m_vertexUniformStream, m_vertexConstants.data(), kVertexConstantBytes,
                                &m_uniformAddresses[0])) {
                work |= kVertexConstantsRoot;
            } else {
                failure = "D3D12: Failed to reserve vertex uniform space";
                reason = "Ran out of vertex uniform space";
            }
        }
        // After one failure the remaining allocations are skipped, since the next pass has to
        // repeat them all in the new slot anyway.
        if (!reason && (work & kPixelConstants)) {
            if (uploadConstants(m_pixelUniformStream, m_pixelConstants.data(), kPixelConstantBytes,
                                &m_uniformAddresses[1])) {
                work |= kPixelConstantsRoot;
            } else {
                failure = "D3D12: Failed to reserve pixel uniform space";
                reason = "Ran out of pixel uniform space";
            }
        }
        if (!reason && (work & kTfxSampler)) {
            if (LookupSamplerGroup(CurrentFrame().samplerGroups, &m_cachedGroups[kTfxSamplerGroup], m_drawSampler)) {
                work |= kSamplerTable;
            } else {
                failure = "D3D12: Failed to allocate sampler group";
                reason = "Ran out of sampler groups";
            }
        }
        if (!reason && (work & kTfxTextures)) {
            if (AllocateTextureDescriptorGroup(&m_cachedGroups[kTfxTextureGroup], m_textureSlots.data(),
                                               kTfxTextureCount)) {
                work |= kTextureTable;
            } else {
                failure = "D3D12: Failed to allocate TFX texture descriptors";
                reason = "Ran out of TFX texture descriptor groups";
            }
        }
        if (!reason && (work & kTfxRtTextures)) {
            // The table's five entries come from two arrays, so they are first lined up in table
            // order. Texture slots 0 and 1 already lie side by side and are passed directly above.
            const std::array<D3D12DescriptorHandle, kTfxRtTextureCount> sources{
                m_textureSlots[2], m_textureSlots[3], m_textureSlots[4], m_storageSlots[0], m_storageSlots[1]};
            if (AllocateTextureDescriptorGroup(&m_cachedGroups[kTfxRtTextureGroup], sources.data(),
                                               kTfxRtTextureCount)) {
                work |= kRtTextureTable;
            } else {
                failure = "D3D12: Failed to allocate TFX render-target descriptors";
                reason = "Ran out of TFX RT descriptor descriptor groups";
            }
        }
        if (reason) {
            // One retry: the execution starts a new slot with empty per-frame heaps and marks everything dirty. A
            // failure after it is returned.
            if (!reportTfxFailure(alreadyRetried, failure, reason)) return false;
            alreadyRetried = true;
            continue;
        }

        // Fetched anew in each pass, because the execution behind a retry moves recording on to
        // another slot.
        D3D12CommandList& list = MainCommandList();
        if (m_rootSignatureKind != RootSignatureKind::Tfx) {
            // Without the TFX root signature nothing of the draw can be bound; what was to be bound stays dirty.
            if (!m_tfxRootSignature) {
                m_dirtyState |= work;
                return false;
            }
            m_rootSignatureKind = RootSignatureKind::Tfx;
            // Setting a different root signature invalidates every root argument, so it has to
            // come before the bindings below, and the added work bits make them all be issued
            // again from the saved addresses and groups.
            list.SetGraphicsRootSignature(m_tfxRootSignature.Get());
            work |= kNewRootSignatureWork;
        }
        if (work & kVertexConstantsRoot)
            list->SetGraphicsRootConstantBufferView(kRootVertexConstants, m_uniformAddresses[0]);
        if (work & kPixelConstantsRoot)
            list->SetGraphicsRootConstantBufferView(kRootPixelConstants, m_uniformAddresses[1]);
        // Called on every pass that gets this far, as SetTFXRootConstants itself drops unchanged
        // values. Unchanged offsets are sent again only when vertex expansion is available and the
        // root constants are dirty.
        SetTFXRootConstants(m_tfxVertexOffsets[0], m_tfxVertexOffsets[1],
                            HasFeature(gs_device_feature::kVsExpand) && (work & kRootConstants));
        if (work & kVertexStreamRoot)
            list->SetGraphicsRootShaderResourceView(kRootVertexStream, m_vertexStream.GpuAddress());
        if (work & kVertexResourceRoot)
            list->SetGraphicsRootShaderResourceView(kRootVertexResource, m_vertexResourceStream.GpuAddress());
        if (work & kTextureTable)
            list.SetGraphicsRootDescriptorTable(kRootTextures, m_cachedGroups[kTfxTextureGroup].Gpu());
        if (work & kSamplerTable)
            list.SetGraphicsRootDescriptorTable(kRootSamplers, m_cachedGroups[kTfxSamplerGroup].Gpu());
        if (work & kRtTextureTable)
            list.SetGraphicsRootDescriptorTable(kRootRtTextures, m_cachedGroups[kTfxRtTextureGroup].Gpu());
        bindFixedFunctionState(list, work);
        if (work & kRenderTargets) bindRenderTargetViews(list);
        return true;
    }
}
