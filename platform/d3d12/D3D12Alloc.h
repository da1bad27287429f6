#pragma once

// D3D12Alloc, the resource allocator of the Direct3D 12 device (in place of a suballocating allocator, which
// Debian does not ship): every resource is a committed one, with its own heap; memory for resources that alias
// each other is a heap of its own (CreateHeap), on which the aliasing resources are placed. The allocator and its
// allocations are counted objects, held through D3DRef; an allocation holds its resource or its heap. The flags
// the device passes are accepted (single-threaded use, default pools not zeroed, within budget, committed); the
// frame index is accepted and unused; tight alignment is not offered.
//
// Like the allocator it stands in for, creation refuses a missing adapter.

#include <cstdint>

#include "platform/d3d12/D3D12Api.h"

namespace D3D12Alloc {

enum ALLOCATOR_FLAGS : UINT {
    ALLOCATOR_FLAG_NONE = 0,
    ALLOCATOR_FLAG_SINGLETHREADED = 0x1,
    ALLOCATOR_FLAG_ALWAYS_COMMITTED = 0x2,
    ALLOCATOR_FLAG_DEFAULT_POOLS_NOT_ZEROED = 0x4,
};

enum ALLOCATION_FLAGS : UINT {
    ALLOCATION_FLAG_NONE = 0,
    ALLOCATION_FLAG_COMMITTED = 0x1,
    ALLOCATION_FLAG_NEVER_ALLOCATE = 0x2,
    ALLOCATION_FLAG_WITHIN_BUDGET = 0x4,
};

struct ALLOCATOR_DESC {
    UINT Flags = ALLOCATOR_FLAG_NONE;
    ID3D12Device* pDevice = nullptr;
    UINT64 PreferredBlockSize = 0;  // 0: the default; blocks are not used here
    const void* pAllocationCallbacks = nullptr;
    IUnknown* pAdapter = nullptr;
};

struct ALLOCATION_DESC {
    UINT Flags = ALLOCATION_FLAG_NONE;
    D3D12_HEAP_TYPE HeapType = D3D12_HEAP_TYPE_DEFAULT;
    D3D12_HEAP_FLAGS ExtraHeapFlags = D3D12_HEAP_FLAG_NONE;
};

class Allocator;

// One committed resource, or one heap for aliasing resources.
class Allocation {
public:
    Allocation(const Allocation&) = delete;
    Allocation& operator=(const Allocation&) = delete;

    ULONG AddRef() { return ++m_references; }
    ULONG Release();

    ID3D12Resource* GetResource() const { return m_resource.Get(); }
    ID3D12Heap* GetHeap() const { return m_heap.Get(); }
    UINT64 GetOffset() const { return 0; }
    UINT64 GetSize() const { return m_size; }

private:
    friend class Allocator;
    Allocation() = default;
    ~Allocation() = default;

    ULONG m_references = 1;
    D3DRef<ID3D12Resource> m_resource;
    D3DRef<ID3D12Heap> m_heap;
    UINT64 m_size = 0;
};

class Allocator {
public:
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    ULONG AddRef() { return ++m_references; }
    ULONG Release();

    // A committed resource of the description; *allocation holds it, *resource gets one more reference (either may
    // be asked alone by passing null for the other).
    HRESULT CreateResource(const ALLOCATION_DESC* allocationDesc, const D3D12_RESOURCE_DESC* desc,
                           D3D12_RESOURCE_STATES initialState, const D3D12_CLEAR_VALUE* clearValue,
                           Allocation** allocation, REFIID iid, void** resource);
    // The same with an initial barrier layout and castable formats. These need ID3D12Device10, which neither
    // runtime of this project offers (they have no enhanced barriers either): E_NOTIMPL.
    HRESULT CreateResource3(const ALLOCATION_DESC* allocationDesc, const D3D12_RESOURCE_DESC* desc,
                            D3D12_BARRIER_LAYOUT initialLayout, const D3D12_CLEAR_VALUE* clearValue,
                            UINT32 castableFormatCount, const DXGI_FORMAT* castableFormats, Allocation** allocation,
                            REFIID iid, void** resource);
    // A heap of the size and alignment given, for resources placed with CreateAliasingResource; E_OUTOFMEMORY for
    // the size UINT64_MAX, with which GetResourceAllocationInfo answers a description it cannot place.
    HRESULT AllocateMemory(const ALLOCATION_DESC* allocationDesc, const D3D12_RESOURCE_ALLOCATION_INFO* info,
                           Allocation** allocation);
    // A resource placed at an offset of an allocation made by AllocateMemory.
    HRESULT CreateAliasingResource(Allocation* allocation, UINT64 offset, const D3D12_RESOURCE_DESC* desc,
                                   D3D12_RESOURCE_STATES initialState, const D3D12_CLEAR_VALUE* clearValue, REFIID iid,
                                   void** resource);

    void SetCurrentFrameIndex(UINT frameIndex) { m_frameIndex = frameIndex; }
    UINT CurrentFrameIndex() const { return m_frameIndex; }
    BOOL IsTightAlignmentSupported() const { return FALSE; }

    // Test control: the next count resource or memory creations answer result without asking the device.
    void FailNextCreations(HRESULT result, uint32_t count = 1) {
        m_forcedResult = result;
        m_forcedCount = count;
    }

private:
    friend HRESULT CreateAllocator(const ALLOCATOR_DESC* desc, Allocator** allocator);
    explicit Allocator(ID3D12Device* device) : m_device(device) {}
    ~Allocator() = default;

    // The forced answer of a test, if one is due.
    bool takeForcedResult(HRESULT* result);

    ULONG m_references = 1;
    D3DRef<ID3D12Device> m_device;
    UINT m_frameIndex = 0;
    HRESULT m_forcedResult = S_OK;
    uint32_t m_forcedCount = 0;
};

// E_INVALIDARG without a device or an adapter, or with flags it does not know.
HRESULT CreateAllocator(const ALLOCATOR_DESC* desc, Allocator** allocator);

}  // namespace D3D12Alloc
