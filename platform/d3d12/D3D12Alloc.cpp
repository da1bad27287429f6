/*
 * Turns each request straight into a Direct3D 12 device call and wraps the result in a counted
 * Allocation, with no pooling or reuse. CreateAllocator comes first; CreateResource then stands
 * alone, while CreateAliasingResource needs a heap that AllocateMemory made earlier.
 * CreateResource and AllocateMemory share one countdown of forced results, which they consult
 * before the device. Arguments are checked first, so E_INVALIDARG leaves the outputs untouched,
 * and outputs are cleared before any later step can fail.
 */
#include "platform/d3d12/D3D12Alloc.h"

namespace D3D12Alloc {

namespace {

constexpr UINT kKnownAllocatorFlags =
    ALLOCATOR_FLAG_SINGLETHREADED | ALLOCATOR_FLAG_ALWAYS_COMMITTED | ALLOCATOR_FLAG_DEFAULT_POOLS_NOT_ZEROED;

// The deny and allow-only flags describe heaps that hold several kinds of resource; the heap of a committed
// resource holds one.
constexpr D3D12_HEAP_FLAGS committedHeapFlags(D3D12_HEAP_FLAGS flags) {
    constexpr UINT kKindFlags = UINT{D3D12_HEAP_FLAG_DENY_BUFFERS} | UINT{D3D12_HEAP_FLAG_DENY_RT_DS_TEXTURES} |
                                UINT{D3D12_HEAP_FLAG_DENY_NON_RT_DS_TEXTURES};
    // The mask is 0x4 | 0x40 | 0x80 = 0xC4, so ALLOW_ONLY_BUFFERS (0xC0) becomes 0 while SHARED
    // (0x1) passes through.
    return static_cast<D3D12_HEAP_FLAGS>(flags & ~kKindFlags);
}

}  // namespace

ULONG Allocation::Release() {
    // The count starts at 1 for the creator and is not atomic, so callers must not race on it. The
    // copy in left is needed because the member is gone after delete.
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
}

ULONG Allocator::Release() {
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
}

bool Allocator::takeForcedResult(HRESULT* result) {
    if (m_forcedCount == 0) return false;
    --m_forcedCount;
    *result = m_forcedResult;
    return true;
}

HRESULT Allocator::CreateResource(const ALLOCATION_DESC* allocationDesc, const D3D12_RESOURCE_DESC* desc,
                                  D3D12_RESOURCE_STATES initialState, const D3D12_CLEAR_VALUE* clearValue,
                                  Allocation** allocation, REFIID iid, void** resource) {
    if (!allocationDesc || !desc || (!allocation && !resource)) return E_INVALIDARG;
    if (allocation) *allocation = nullptr;
    if (resource) *resource = nullptr;
    // Rejected arguments return earlier and so use up no forced result.
    if (HRESULT forced; takeForcedResult(&forced)) return forced;

    D3D12_HEAP_PROPERTIES heap{};
    heap.Type = allocationDesc->HeapType;
    D3DRef<ID3D12Resource> made;
    if (const HRESULT hr =
            m_device->CreateCommittedResource(&heap, committedHeapFlags(allocationDesc->ExtraHeapFlags), desc,
                                              initialState, clearValue, D3D12_IID_PPV(ID3D12Resource, made));
        FAILED(hr))
        return hr;
    if (resource) {
        // The caller's reference is taken before the Allocation exists, so an unsupported iid
        // leaves *allocation null and made frees the resource on return.
        if (const HRESULT hr = made->QueryInterface(iid, resource); FAILED(hr)) return hr;
    }
    if (allocation) {
        Allocation* held = new Allocation;
        held->m_resource = made;
        // The size is what the device reserves, not the described width: a 100-byte buffer counts
        // as 65536.
        D3D12_RESOURCE_ALLOCATION_INFO info;
        m_device->GetResourceAllocationInfo(&info, 0, 1, desc);
        held->m_size = info.SizeInBytes;
        *allocation = held;
    }
    return S_OK;
}

HRESULT Allocator::CreateResource3(const ALLOCATION_DESC*, const D3D12_RESOURCE_DESC*, D3D12_BARRIER_LAYOUT,
                                   const D3D12_CLEAR_VALUE*, UINT32, const DXGI_FORMAT*, Allocation** allocation,
                                   REFIID, void** resource) {
    if (allocation) *allocation = nullptr;
    if (resource) *resource = nullptr;
    return E_NOTIMPL;
}

HRESULT Allocator::AllocateMemory(const ALLOCATION_DESC* allocationDesc, const D3D12_RESOURCE_ALLOCATION_INFO* info,
                                  Allocation** allocation) {
    if (!allocationDesc || !info || !allocation) return E_INVALIDARG;
    *allocation = nullptr;
    if (HRESULT forced; takeForcedResult(&forced)) return forced;
    // GetResourceAllocationInfo's answer for a description the device cannot place: no heap has that size, and the
    // runtimes would hand the request to the Vulkan driver as it is.
    if (info->SizeInBytes == UINT64_MAX) return E_OUTOFMEMORY;

    D3D12_HEAP_DESC desc{};
    desc.SizeInBytes = info->SizeInBytes;
    desc.Properties.Type = allocationDesc->HeapType;
    desc.Alignment = info->Alignment;
    // Passed unmasked, unlike in CreateResource: here the deny flags decide which kinds of
    // resource can be placed on the heap.
    desc.Flags = allocationDesc->ExtraHeapFlags;
    D3DRef<ID3D12Heap> heap;
    if (const HRESULT hr = m_device->CreateHeap(&desc, D3D12_IID_PPV(ID3D12Heap, heap)); FAILED(hr)) return hr;
    Allocation* held = new Allocation;
    held->m_heap = heap;
    held->m_size = info->SizeInBytes;
    *allocation = held;
    return S_OK;
}

HRESULT Allocator::CreateAliasingResource(Allocation* allocation, UINT64 offset, const D3D12_RESOURCE_DESC* desc,
                                          D3D12_RESOURCE_STATES initialState, const D3D12_CLEAR_VALUE* clearValue,
                                          REFIID iid, void** resource) {
    // An allocation from CreateResource holds no heap and is refused here.
    if (!allocation || !allocation->GetHeap() || !desc || !resource) return E_INVALIDARG;
    *resource = nullptr;
    return m_device->CreatePlacedResource(allocation->GetHeap(), offset, desc, initialState, clearValue, iid, resource);
}

HRESULT CreateAllocator(const ALLOCATOR_DESC* desc, Allocator** allocator) {
    if (!allocator) return E_INVALIDARG;
    *allocator = nullptr;
    // The known flags add up to 0x7, so 0x8 is refused. The adapter is only tested for null, not
    // kept.
    if (!desc || !desc->pDevice || !desc->pAdapter || (desc->Flags & ~kKnownAllocatorFlags) != 0) return E_INVALIDARG;
    *allocator = new Allocator(desc->pDevice);
    return S_OK;
}

}  // namespace D3D12Alloc
