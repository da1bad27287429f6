// GSDevice12's stream buffers: the six rings, the expansion index buffer, and vertex and index uploads.

#include <cstring>

#include "common/Console.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

// 0x2FFF4 is 196,596 bytes, or 98,298 indices of 16 bits. At six indices a quad that covers 16,383
// quads, whose 65,532 vertices can still be numbered by a 16-bit index.
constexpr uint32_t kExpandIndexBytes = kQuadIndexCount * sizeof(uint16_t);
static_assert(kExpandIndexBytes == 0x2FFF4);
constexpr uint32_t kTinyVertexResourceBytes = 4;  // without coverage_alpha the ring is never read
constexpr uint32_t kIndexBytes = sizeof(uint16_t);

}  // namespace

// Creates the rings in table order and stops at the first failure, which it reports. Rings made
// before that point stay created, so false means a partly built set.
bool GSDevice12::CreateStreamBuffers() {
    // Only the two uniform rings ever ask for a device copy, and only when the GPU has memory of
    // its own; with unified memory a copy would gain nothing.
    const bool uniformCopies = !m_unifiedMemory;
    const uint32_t vertexResourceBytes =
        HasFeature(gs_device_feature::kCoverageAlpha) ? kVertexResourceStreamBytes : kTinyVertexResourceBytes;
    struct Ring {
        D3D12StreamBuffer& buffer;
        uint32_t size;
        bool deviceCopy;
        const char* failure;
    };
    const Ring rings[] = {
        {m_vertexStream, kVertexStreamBytes, false, "Failed to allocate vertex buffer"},
        {m_indexStream, kIndexStreamBytes, false, "Failed to allocate index buffer"},
        {m_vertexResourceStream, vertexResourceBytes, false, "Failed to allocate expansion index buffer (VS resource)"},
        {m_vertexUniformStream, kUniformStreamBytes, uniformCopies, "Failed to allocate vertex uniform buffer"},
        {m_pixelUniformStream, kUniformStreamBytes, uniformCopies, "Failed to allocate fragment uniform buffer"},
        {m_textureStream, kTextureStreamBytes, false, "Failed to allocate texture stream buffer"},
    };
    for (const Ring& ring : rings) {
        if (!ring.buffer.Create(ring.size, ring.deviceCopy)) {
            GsHost::ReportError("GS", ring.failure);
            return false;
        }
    }
    // Drops whatever an earlier call left, so a failure below cannot leave an old buffer in these
    // members.
    m_expandIndexBuffer = nullptr;
    m_expandIndexAllocation = nullptr;
    if (!AllocatePreinitializedGPUBuffer(kExpandIndexBytes, &m_expandIndexBuffer, &m_expandIndexAllocation,
                                         [](void* data) { BuildQuadIndexBuffer(static_cast<uint16_t*>(data)); })) {
        GsHost::ReportError("GS", "Failed to allocate expansion index buffer");
        return false;
    }
    return true;
}

// The state argument counts only on the legacy path. With enhanced barriers the resource is
// created with a layout instead, and for a buffer that has to be UNDEFINED.
HRESULT GSDevice12::CreateBuffer(uint64_t bytes, D3D12_HEAP_TYPE heap, UINT allocationFlags,
                                 D3D12_RESOURCE_STATES state, D3DRef<ID3D12Resource>* buffer,
                                 D3DRef<D3D12Alloc::Allocation>* allocation) {
    const D3D12Alloc::ALLOCATION_DESC allocationDesc{allocationFlags, heap};
    const D3D12_RESOURCE_DESC desc = D3D12BufferDesc(bytes);
    if (m_enhancedBarriers)
        return m_allocator->CreateResource3(&allocationDesc, &desc, D3D12_BARRIER_LAYOUT_UNDEFINED, nullptr, 0, nullptr,
                                            allocation->ReleaseAndGetAddressOf(),
                                            D3D12_IID_PPV(ID3D12Resource, *buffer));
    return m_allocator->CreateResource(&allocationDesc, &desc, state, nullptr, allocation->ReleaseAndGetAddressOf(),
                                       D3D12_IID_PPV(ID3D12Resource, *buffer));
}

// Fills a temporary upload buffer through the callback and records a copy into a buffer in the
// default heap. The copy is only recorded here, not executed. The closing barrier prepares the
// result for index fetches, so another kind of buffer would need a different one.
bool GSDevice12::AllocatePreinitializedGPUBuffer(uint32_t size, D3DRef<ID3D12Resource>* resource,
                                                 D3DRef<D3D12Alloc::Allocation>* allocation,
                                                 const std::function<void(void*)>& fill) {
    D3DRef<ID3D12Resource> staging;
    D3DRef<D3D12Alloc::Allocation> stagingAllocation;
    if (FAILED(CreateBuffer(size, D3D12_HEAP_TYPE_UPLOAD, D3D12Alloc::ALLOCATION_FLAG_NONE,
                            D3D12_RESOURCE_STATE_GENERIC_READ, &staging, &stagingAllocation)))
        return false;
    // The empty range declares that the CPU reads nothing back, so fill must only write through
    // the pointer.
    const D3D12_RANGE nothingRead{0, 0};
    void* pointer = nullptr;
    if (FAILED(staging->Map(0, &nothingRead, &pointer))) return false;
    fill(pointer);
    const D3D12_RANGE written{0, size};
    staging->Unmap(0, &written);

    // A buffer in the COMMON state is promoted to COPY_DEST by its first copy. That is why no
    // barrier precedes the copy and why the legacy barrier below names COPY_DEST as its earlier
    // state.
    if (FAILED(CreateBuffer(size, D3D12_HEAP_TYPE_DEFAULT, D3D12Alloc::ALLOCATION_FLAG_COMMITTED,
                            D3D12_RESOURCE_STATE_COMMON, resource, allocation)))
        return false;

    D3D12CommandList& list = GetInitCommandList();
    list.CopyBufferRegion(resource->Get(), 0, staging.Get(), 0, size);
    if (m_enhancedBarriers) {
        // Makes index fetches wait for the copy. Offset 0 with size UINT64_MAX covers the whole
        // buffer.
        D3D12_BUFFER_BARRIER barrier{D3D12_BARRIER_SYNC_COPY,
                                     D3D12_BARRIER_SYNC_INDEX_INPUT,
                                     D3D12_BARRIER_ACCESS_COPY_DEST,
                                     D3D12_BARRIER_ACCESS_INDEX_BUFFER,
                                     resource->Get(),
                                     0,
                                     UINT64_MAX};
        D3D12_BARRIER_GROUP group{};
        group.Type = D3D12_BARRIER_TYPE_BUFFER;
        group.NumBarriers = 1;
        group.pBufferBarriers = &barrier;
        list.Barrier(1, &group);
    } else {
        D3D12_RESOURCE_BARRIER barrier{};
        barrier.Type = D3D12_RESOURCE_BARRIER_TYPE_TRANSITION;
        barrier.Transition.pResource = resource->Get();
        barrier.Transition.Subresource = D3D12_RESOURCE_BARRIER_ALL_SUBRESOURCES;
        barrier.Transition.StateBefore = D3D12_RESOURCE_STATE_COPY_DEST;
        barrier.Transition.StateAfter = D3D12_RESOURCE_STATE_INDEX_BUFFER;
        list.ResourceBarrier(1, &barrier);
    }
    // The recorded copy still reads the staging buffer when the GPU runs it, so its release is
    // deferred; the local references alone would free it on return.
    DeferResourceDestruction(stagingAllocation.Get(), staging.Get());
    return true;
}

// Copies vertices into the ring and notes where the draw finds them. The stride must not be zero,
// as it serves as both alignment and divisor.
bool GSDevice12::IASetVertexBuffer(const void* vertices, uint32_t stride, uint32_t count) {
    const uint32_t size = stride * count;
    D3D12StreamBuffer& ring = m_vertexStream;
    if (!ring.ReserveMemory(size, stride)) {
        // Executing the command list can free ring space, but it cannot help data larger than the
        // whole ring. Such an upload fails at once, without a wasted submission.
        if (size <= ring.Size()) {
            ExecuteCommandListAndRestartRenderPass(false, "Uploading to vertex buffer");
        }
        if (size > ring.Size() || !ring.ReserveMemory(size, stride)) {
            ConsoleErrorf("Failed to reserve space for vertices");
            return false;
        }
    }
    // The reservation is aligned to the stride, so the division is exact: offset 320 with a stride
    // of 32 gives vertex 10. It must be read before the commit moves the offset.
    m_vertexStart = ring.WriteOffset() / stride;
    m_vertexCount = count;
    // The view spans the whole ring and draws select their data through m_vertexStart, so a normal
    // upload needs no new binding. Only a different stride or a recreated ring marks it dirty.
    if (m_vertexBufferView.BufferLocation != ring.GpuAddress() || m_vertexBufferView.SizeInBytes != ring.Size() ||
        m_vertexBufferView.StrideInBytes != stride) {
        m_vertexBufferView = {ring.GpuAddress(), ring.Size(), stride};
        m_dirtyState |= d3d12_dirty::kVertexBuffer;
    }
    std::memcpy(ring.CurrentHostPointer(), vertices, size);
    ring.CommitMemory(size);
    return true;
}

// Follows the same reserve, execute and retry steps as IASetVertexBuffer, but writes to the ring
// the caller names. m_indexStart counts indices from the start of that ring, so byte offset 600
// becomes index 300, and the draw has to use that ring's buffer. On failure the start and count
// keep their old values.
bool GSDevice12::UploadIndices(D3D12StreamBuffer& target, const uint16_t* indices, uint32_t count) {
    const uint32_t size = kIndexBytes * count;
    if (!target.ReserveMemory(size, kIndexBytes)) {
        if (size <= target.Size()) {
            ExecuteCommandListAndRestartRenderPass(false, "Uploading bytes to index buffer");
        }
        if (size > target.Size() || !target.ReserveMemory(size, kIndexBytes)) {
            ConsoleErrorf("Failed to reserve space for indices");
            return false;
        }
    }
    m_indexStart = target.WriteOffset() / kIndexBytes;
    m_indexCount = count;
    std::memcpy(target.CurrentHostPointer(), indices, size);
    target.CommitMemory(size);
    return true;
}
