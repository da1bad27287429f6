/*
 * Manages descriptor heaps in two ways. The heap manager tracks single slots in a bitmap, so they
 * can be freed in any order, while the linear allocator only moves an offset forward and gives its
 * space back all at once on Reset. Both turn a slot number into handles by adding slot times the
 * increment size to the heap's start. The sampler group allocator pairs a linear heap with a map
 * of groups, and the two are always emptied together because the map's handles point into that
 * heap.
 */
#include "moltra/GS/Renderers/DX12/D3D12DescriptorHeapManager.h"

#include <bit>

#include "common/AssertionFailure.h"
#include "common/Console.h"

namespace {

constexpr uint32_t kWordBits = 64;
// 1024 bits in words of 64 make 16 words per group.
constexpr uint32_t kWordsPerGroup = D3D12DescriptorHeapManager::kBitsPerGroup / kWordBits;
constexpr char kSource[] = "GS/Renderers/DX12/D3D12DescriptorHeapManager";

uint64_t cpuStartOf(ID3D12DescriptorHeap* heap) {
    D3D12_CPU_DESCRIPTOR_HANDLE start;
    heap->GetCPUDescriptorHandleForHeapStart(&start);
    return start.ptr;
}

// Only a shader-visible heap has a GPU start, so callers must not ask for it on any other heap.
uint64_t gpuStartOf(ID3D12DescriptorHeap* heap) {
    D3D12_GPU_DESCRIPTOR_HANDLE start;
    heap->GetGPUDescriptorHandleForHeapStart(&start);
    return start.ptr;
}

HRESULT createHeap(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t count, bool shaderVisible,
                   D3DRef<ID3D12DescriptorHeap>& heap) {
    D3D12_DESCRIPTOR_HEAP_DESC desc{};
    desc.Type = type;
    desc.NumDescriptors = count;
    desc.Flags = shaderVisible ? D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE : D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
    return device->CreateDescriptorHeap(&desc, D3D12_IID_PPV(ID3D12DescriptorHeap, heap));
}

}  // namespace

bool D3D12DescriptorHeapManager::Create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t count,
                                        bool shaderVisible) {
    if (FAILED(createHeap(device, type, count, shaderVisible, m_heap)))
        ReportAssertionFailure(kSource, __LINE__, "D3D12DescriptorHeapManager::Create", "Create descriptor heap");
    m_shaderVisible = shaderVisible;
    m_cpuStart = cpuStartOf(m_heap.Get());
    m_gpuStart = shaderVisible ? gpuStartOf(m_heap.Get()) : 0;
    m_slotCount = count;
    // The distance between descriptors depends on the device and the heap type, so it is queried
    // rather than assumed.
    m_incrementSize = device->GetDescriptorHandleIncrementSize(type);
    // Rounds up to whole groups: 1024 slots need one group, 1025 need two. count must be at least
    // 1, since count - 1 is unsigned. Bits past the heap's end are set as well, which Allocate and
    // UsedSlots allow for.
    m_freeBits.assign((count - 1) / kBitsPerGroup + 1, std::vector<uint64_t>(kWordsPerGroup, ~uint64_t{0}));
    return true;
}

bool D3D12DescriptorHeapManager::Allocate(D3D12DescriptorHandle* handle) {
    for (size_t group = 0; group < m_freeBits.size(); ++group) {
        for (uint32_t word = 0; word < kWordsPerGroup; ++word) {
            uint64_t& bits = m_freeBits[group][word];
            if (bits == 0) continue;
            // With group 1, word 2 and lowest set bit 5, the slot is 1024 + 128 + 5 = 1157.
            const uint32_t slot = static_cast<uint32_t>(group * kBitsPerGroup + word * kWordBits) +
                                  static_cast<uint32_t>(std::countr_zero(bits));
            // The bitmap's last group has bits past the heap's end; they are never handed out.
            if (slot >= m_slotCount) break;
            // Clears the lowest set bit, which is the one just chosen.
            bits &= bits - 1;
            handle->cpu = m_cpuStart + uint64_t{slot} * m_incrementSize;
            handle->gpu = m_shaderVisible ? m_gpuStart + uint64_t{slot} * m_incrementSize : 0;
            handle->index = slot;
            return true;
        }
    }
    ConsoleErrorf("D3D12DescriptorHeapManager::Allocate: Out of fixed descriptors");
    return false;
}

// Undoes the mapping in Allocate: slot 1157 is group 1, word 133 / 64 = 2, bit 1157 % 64 = 5. The
// slot can be handed out again by the very next Allocate, so its descriptor must no longer be
// needed.
void D3D12DescriptorHeapManager::FreeSlot(uint32_t index) {
    if (index >= m_slotCount) return;
    m_freeBits[index / kBitsPerGroup][(index % kBitsPerGroup) / kWordBits] |= uint64_t{1} << (index % kWordBits);
}

void D3D12DescriptorHeapManager::Free(D3D12DescriptorHandle* handle) {
    if (!handle->Valid()) return;
    FreeSlot(handle->index);
    handle->Clear();
}

void D3D12DescriptorHeapManager::Destroy() {
    // With a slot count of 0, FreeSlot ignores handles that are released after the heap is gone.
    m_slotCount = 0;
    m_incrementSize = 0;
    m_cpuStart = m_gpuStart = 0;
    m_heap = nullptr;
    m_freeBits.clear();
}

uint32_t D3D12DescriptorHeapManager::UsedSlots() const {
    uint32_t free = 0;
    for (const std::vector<uint64_t>& group : m_freeBits)
        for (const uint64_t bits : group) free += static_cast<uint32_t>(std::popcount(bits));
    const uint32_t bitmapSlots = static_cast<uint32_t>(m_freeBits.size()) * kBitsPerGroup;
    // The surplus bits past the heap's end always count as free and are taken off first. With 1500
    // slots, two groups hold 2048 bits, 548 of them surplus; 3 used slots leave 2045 set bits, and
    // 1500 - (2045 - 548) = 3.
    return m_slotCount - (free - (bitmapSlots - m_slotCount));
}

bool D3D12DescriptorAllocator::Create(ID3D12Device* device, D3D12_DESCRIPTOR_HEAP_TYPE type, uint32_t count) {
    if (FAILED(createHeap(device, type, count, true, m_heap)))
        ReportAssertionFailure(kSource, __LINE__, "D3D12DescriptorAllocator::Create",
                               "Creating descriptor heap for linear allocator");
    m_incrementSize = device->GetDescriptorHandleIncrementSize(type);
    m_count = count;
    m_offset = 0;
    m_cpuStart = cpuStartOf(m_heap.Get());
    m_gpuStart = gpuStartOf(m_heap.Get());
    return true;
}

bool D3D12DescriptorAllocator::Allocate(uint32_t count, D3D12DescriptorHandle* handle) {
    // The sum is made in 64 bits so that a large count cannot wrap and pass the test. A run that
    // ends exactly at the heap's end still fits.
    if (uint64_t{m_offset} + count > m_count) return false;
    handle->cpu = m_cpuStart + uint64_t{m_offset} * m_incrementSize;
    handle->gpu = m_gpuStart + uint64_t{m_offset} * m_incrementSize;
    handle->index = m_offset;
    // The handle describes the first descriptor of the run; the caller reaches the others by
    // adding the increment size.
    m_offset += count;
    return true;
}

void D3D12DescriptorAllocator::Destroy() {
    m_heap = nullptr;
    m_incrementSize = m_count = m_offset = 0;
    m_cpuStart = m_gpuStart = 0;
}

uint64_t SamplerGroupKeyHash(const SamplerGroupKey& key) {
    constexpr uint64_t kOffsetBasis = 0xCBF29CE484222325;
    constexpr uint64_t kPrime = 0x100000001B3;
    uint64_t seed = 0;
    for (const uint32_t word : key.words) {
        uint64_t h = kOffsetBasis;
        for (uint32_t byte = 0; byte < 4; ++byte) {
            h ^= (word >> (8 * byte)) & 0xFF;
            h *= kPrime;
        }
        // The shifted seed makes the result depend on the order of the words, not just on their
        // values.
        seed ^= h + 0x9E3779B9 + (seed << 6) + (seed >> 2);
    }
    return seed;
}

bool D3D12SamplerGroupAllocator::Create(ID3D12Device* owner, uint32_t count) {
    if (!heap.Create(owner, D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER, count)) return false;
    device = owner;
    // Handles from an earlier heap mean nothing in the new one, so the groups are forgotten.
    groups.clear();
    return true;
}

void D3D12SamplerGroupAllocator::Destroy() {
    groups.clear();
    heap.Destroy();
    device = nullptr;
}
