#pragma once

// The Direct3D 12 device's descriptors: D3D12DescriptorHeapManager hands out fixed slots of a heap that is not
// shader visible (long-lived views and samplers); D3D12DescriptorAllocator hands out runs of a shader-visible heap
// from its start until it is reset (the tables of the draws of one frame slot); D3D12SamplerGroupAllocator copies
// each sampler into a frame slot's shader-visible sampler heap once and keeps the copy for later draws. GS thread.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/d3d12/D3D12Api.h"

// One descriptor: its CPU handle, its GPU handle (0 in a heap that is not shader visible) and its slot in its
// heap (kNone for no descriptor).
struct D3D12DescriptorHandle {
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    uint64_t cpu = 0;
    uint64_t gpu = 0;
    uint32_t index = kNone;

    bool Valid() const { return index != kNone; }
    void Clear() { *this = D3D12DescriptorHandle{}; }
    D3D12_CPU_DESCRIPTOR_HANDLE Cpu() const { return {static_cast<SIZE_T>(cpu)}; }
    D3D12_GPU_DESCRIPTOR_HANDLE Gpu() const { return {gpu}; }
    friend bool operator==(const D3D12DescriptorHandle&, const D3D12DescriptorHandle&) = default;
};

class D3D12DescriptorHeapManager {
public:
    static constexpr uint32_t kBitsPerGroup = 1024;

    // A new heap of count slots, all free. A heap the device cannot make ends the process.
    bool Create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t count, bool shaderVisible);
    // The lowest free slot. With none left: "Out of fixed descriptors", false, and nothing is touched.
    bool Allocate(D3D12DescriptorHandle* handle);
    // Frees a slot; an index outside the heap (or of a destroyed heap) is ignored.
    void FreeSlot(uint32_t index);
    // Frees the handle's slot and clears the handle; a handle without a slot is left alone.
    void Free(D3D12DescriptorHandle* handle);
    void Destroy();

    ID3D12DescriptorHeap* Heap() const { return m_heap.Get(); }
    uint32_t SlotCount() const { return m_slotCount; }
    uint32_t IncrementSize() const { return m_incrementSize; }
    uint32_t UsedSlots() const;

private:
    D3DRef<ID3D12DescriptorHeap> m_heap;
    uint32_t m_slotCount = 0;
    uint32_t m_incrementSize = 0;
    bool m_shaderVisible = false;
    uint64_t m_cpuStart = 0;
    uint64_t m_gpuStart = 0;
    std::vector<std::vector<uint64_t>> m_freeBits;  // one group of 1024 bits per entry; a set bit is a free slot
};

class D3D12DescriptorAllocator {
public:
    // A shader-visible heap of count descriptors. A heap the device cannot make ends the process.
    bool Create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t count);
    // count descriptors in a row; false when fewer are left.
    bool Allocate(uint32_t count, D3D12DescriptorHandle* handle);
    void Reset() { m_offset = 0; }
    void Destroy();

    ID3D12DescriptorHeap* Heap() const { return m_heap.Get(); }
    uint32_t Count() const { return m_count; }
    uint32_t Offset() const { return m_offset; }

private:
    D3DRef<ID3D12DescriptorHeap> m_heap;
    uint32_t m_incrementSize = 0;
    uint32_t m_count = 0;
    uint32_t m_offset = 0;
    uint64_t m_cpuStart = 0;
    uint64_t m_gpuStart = 0;
};

// The key of a sampler group: the fixed-heap slot of the sampler, and 0.
struct SamplerGroupKey {
    uint32_t words[2] = {};
    friend bool operator==(const SamplerGroupKey&, const SamplerGroupKey&) = default;
};

// Over the key's words in order: h = 64-bit FNV-1a of the word's four bytes (least significant first); seed ^= h +
// 0x9E3779B9 + (seed << 6) + (seed >> 2).
uint64_t SamplerGroupKeyHash(const SamplerGroupKey& key);

struct SamplerGroupKeyHasher {
    size_t operator()(const SamplerGroupKey& key) const { return static_cast<size_t>(SamplerGroupKeyHash(key)); }
};

class D3D12SamplerGroupAllocator {
public:
    bool Create(ID3D12Device* device, uint32_t count);
    void Destroy();
    // Forgets every group and starts the heap again (only when no submitted work uses it).
    void ResetHeap() {
        groups.clear();
        heap.Reset();
    }

    D3D12DescriptorAllocator heap;
    D3DRef<ID3D12Device> device;
    std::unordered_map<SamplerGroupKey, D3D12DescriptorHandle, SamplerGroupKeyHasher> groups;
};
