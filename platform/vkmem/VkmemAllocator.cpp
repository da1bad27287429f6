/*
 * Creates Vulkan buffers and images, each bound at offset 0 to a memory object of its own, and
 * keeps count of the bytes taken from each heap. Creation makes the resource first, asks what
 * memory it needs, then tries memory types from best fit to worst until one has room and the
 * driver accepts it; a failure at a later step undoes the earlier ones. The set of live
 * allocations and the per-heap byte counts change together, on allocating and on freeing, and the
 * room check reads those counts. Flush and invalidate share one range calculation and differ only
 * in the Vulkan call they pass to it.
 */
#include "platform/vkmem/VkmemAllocator.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace vkmem {

// The record behind the pointer callers hold. It lives on the heap from Allocate to Free, and Free
// deletes it, so a caller's pointer dangles afterwards.
struct Allocation {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    uint32_t memoryType = 0;
    // Kept so that Free can give the bytes back to the heap they were counted against.
    uint32_t heap = 0;
    // Null when the memory was not mapped; Free unmaps only when this is set.
    void* mapped = nullptr;
};

namespace {

template <typename Pfn>
bool present(Pfn function) {
    return function != nullptr;
}

// Leaves out vkGetPhysicalDeviceMemoryProperties2, which is needed only with
// kAllocatorMemoryBudget; Create checks it separately.
bool hasEveryFunction(const VulkanFunctions& f) {
    return present(f.vkGetPhysicalDeviceProperties) && present(f.vkGetPhysicalDeviceMemoryProperties) &&
           present(f.vkAllocateMemory) && present(f.vkFreeMemory) && present(f.vkMapMemory) &&
           present(f.vkUnmapMemory) && present(f.vkFlushMappedMemoryRanges) &&
           present(f.vkInvalidateMappedMemoryRanges) && present(f.vkBindBufferMemory) && present(f.vkBindImageMemory) &&
           present(f.vkGetBufferMemoryRequirements) && present(f.vkGetImageMemoryRequirements) &&
           present(f.vkCreateBuffer) && present(f.vkDestroyBuffer) && present(f.vkCreateImage) &&
           present(f.vkDestroyImage);
}

// The flags a usage adds: {required, preferred}.
struct UsageFlags {
    VkMemoryPropertyFlags required;
    VkMemoryPropertyFlags preferred;
};

// Required flags rule a memory type out when missing, while preferred ones only rank it lower.
// GpuOnly therefore still works on a device where no suitable type is device-local.
UsageFlags flagsOfUsage(MemoryUsage usage) {
    switch (usage) {
        case MemoryUsage::GpuOnly:
            return {0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
        case MemoryUsage::CpuOnly:
            return {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0};
        case MemoryUsage::CpuToGpu:
            return {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT};
        case MemoryUsage::GpuToCpu:
            return {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, VK_MEMORY_PROPERTY_HOST_CACHED_BIT};
        case MemoryUsage::Unknown:
            break;
    }
    return {0, 0};
}

// Division rather than a bit mask, so the unit need not be a power of two; it must not be zero,
// which Create ensures for the atom size.
VkDeviceSize roundDown(VkDeviceSize value, VkDeviceSize unit) {
    return value / unit * unit;
}

// A value already on a multiple stays as it is: with unit 64, 128 gives 128 and 129 gives 192.
VkDeviceSize roundUp(VkDeviceSize value, VkDeviceSize unit) {
    return (value + unit - 1) / unit * unit;
}

}  // namespace

VkResult Allocator::Create(const AllocatorCreateInfo& info, std::unique_ptr<Allocator>* allocator) {
    if (!hasEveryFunction(info.functions) || !info.physicalDevice || !info.device)
        return VK_ERROR_INITIALIZATION_FAILED;
    if ((info.flags & kAllocatorMemoryBudget) && !info.functions.vkGetPhysicalDeviceMemoryProperties2)
        return VK_ERROR_INITIALIZATION_FAILED;

    std::unique_ptr<Allocator> a(new Allocator());
    a->m_vk = info.functions;
    a->m_physicalDevice = info.physicalDevice;
    a->m_device = info.device;
    // The flag is set whatever the caller passed, so Flags() reports it even if it was not asked
    // for.
    a->m_flags = info.flags | kAllocatorExternallySynchronized;

    VkPhysicalDeviceProperties properties;
    a->m_vk.vkGetPhysicalDeviceProperties(info.physicalDevice, &properties);
    // At least 1, because SyncRange divides by it.
    a->m_nonCoherentAtomSize = std::max<VkDeviceSize>(properties.limits.nonCoherentAtomSize, 1);
    a->m_vk.vkGetPhysicalDeviceMemoryProperties(info.physicalDevice, &a->m_memoryProperties);

    const uint32_t heaps = a->m_memoryProperties.memoryHeapCount;
    // VK_WHOLE_SIZE marks a heap without a limit and stays in place when the caller gives no
    // limits.
    a->m_heapLimits.assign(heaps, VK_WHOLE_SIZE);
    a->m_heapBytesInUse.assign(heaps, 0);
    // The caller's array must hold at least memoryHeapCount entries, since that many are read.
    if (info.heapSizeLimits) std::copy_n(info.heapSizeLimits, heaps, a->m_heapLimits.begin());
    *allocator = std::move(a);
    return VK_SUCCESS;
}

// Free erases from the set, so the loop takes the first element afresh each time instead of
// iterating. Only memory is released here: buffers and images still alive are not destroyed.
Allocator::~Allocator() {
    while (!m_allocations.empty()) Free(*m_allocations.begin());
}

// The cost of a type is the number of preferred flags it lacks. With DEVICE_LOCAL preferred and
// HOST_VISIBLE required, a type with only HOST_VISIBLE costs 1 and one with both costs 0, so the
// second wins even at a higher index. typeIndex is left untouched on failure.
VkResult Allocator::FindMemoryTypeIndex(uint32_t typeBits, const AllocationCreateInfo& info,
                                        uint32_t* typeIndex) const {
    const UsageFlags usage = flagsOfUsage(info.usage);
    const VkMemoryPropertyFlags required = info.requiredFlags | usage.required;
    const VkMemoryPropertyFlags preferred = info.preferredFlags | usage.preferred;
    int bestCost = std::numeric_limits<int>::max();
    for (uint32_t i = 0; i < m_memoryProperties.memoryTypeCount; ++i) {
        if (!(typeBits & (1u << i))) continue;
        const VkMemoryPropertyFlags flags = m_memoryProperties.memoryTypes[i].propertyFlags;
        if (required & ~flags) continue;
        const int cost = std::popcount(preferred & ~flags);
        // Strictly less, so that the earlier of two equal types is kept.
        if (cost < bestCost) {
            bestCost = cost;
            *typeIndex = i;
        }
    }
    return bestCost == std::numeric_limits<int>::max() ? VK_ERROR_FEATURE_NOT_PRESENT : VK_SUCCESS;
}

// The heap's configured limit holds for every request; the budget is looked at only when
// withinBudget is set.
bool Allocator::HasRoom(uint32_t heap, VkDeviceSize size, bool withinBudget) const {
    const VkDeviceSize limit = m_heapLimits[heap];
    const VkDeviceSize used = m_heapBytesInUse[heap];
    // size is compared with the limit first so that limit - size cannot wrap around, the values
    // being unsigned. With a limit of 100 and 60 in use, a size of 50 is refused (60 > 50) and a
    // size of 40 just fits.
    if (limit != VK_WHOLE_SIZE && (size > limit || used > limit - size)) return false;
    if (!withinBudget) return true;
    // Without a driver report, the budget is the configured limit or else the whole heap, measured
    // against this allocator's own bytes only.
    VkDeviceSize budget = limit != VK_WHOLE_SIZE ? limit : m_memoryProperties.memoryHeaps[heap].size;
    VkDeviceSize usedByDevice = used;
    if (m_flags & kAllocatorMemoryBudget) {
        VkPhysicalDeviceMemoryBudgetPropertiesEXT reported{};
        reported.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
        VkPhysicalDeviceMemoryProperties2 properties{};
        properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        properties.pNext = &reported;
        m_vk.vkGetPhysicalDeviceMemoryProperties2(m_physicalDevice, &properties);
        // The stricter of both views counts: the smaller budget and the larger usage. The driver's
        // usage can include memory that this allocator did not hand out.
        budget = std::min(budget, reported.heapBudget[heap]);
        usedByDevice = std::max(used, reported.heapUsage[heap]);
    }
    return size <= budget && usedByDevice <= budget - size;
}

// Returns the last driver failure if there was one, otherwise VK_ERROR_OUT_OF_DEVICE_MEMORY, even
// when no type has the required flags. A failed mapping ends the search at once instead of moving
// on to the next type.
VkResult Allocator::Allocate(const VkMemoryRequirements& requirements, const AllocationCreateInfo& info,
                             const VkMemoryDedicatedAllocateInfo* dedicated, Allocation** allocation) {
    uint32_t candidates = requirements.memoryTypeBits;
    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    uint32_t type;
    while (FindMemoryTypeIndex(candidates, info, &type) == VK_SUCCESS) {
        // Dropping the type just chosen makes the next search return the next best one and
        // guarantees that the loop ends.
        candidates &= ~(1u << type);
        const uint32_t heap = m_memoryProperties.memoryTypes[type].heapIndex;
        if (!HasRoom(heap, requirements.size, info.flags & kAllocationWithinBudget)) continue;

        const VkMemoryAllocateInfo allocateInfo = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, dedicated, requirements.size,
                                                   type};
        VkDeviceMemory memory;
        result = m_vk.vkAllocateMemory(m_device, &allocateInfo, nullptr, &memory);
        if (result != VK_SUCCESS) continue;

        void* mapped = nullptr;
        const bool hostVisible =
            m_memoryProperties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        // Asking for a mapping on memory that is not host-visible is no error; the allocation
        // succeeds with a null pointer.
        if ((info.flags & kAllocationMapped) && hostVisible) {
            result = m_vk.vkMapMemory(m_device, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
            if (result != VK_SUCCESS) {
                // The memory is not yet in the set or the heap count, so it is freed directly
                // rather than through Free.
                m_vk.vkFreeMemory(m_device, memory, nullptr);
                return result;
            }
        }
        auto* a = new Allocation{memory, requirements.size, type, heap, mapped};
        m_allocations.insert(a);
        m_heapBytesInUse[heap] += a->size;
        *allocation = a;
        return VK_SUCCESS;
    }
    return result;
}

// Takes only a live allocation, never null. The heap count is lowered by the same size that
// Allocate added, and the record is deleted last because the steps before it read it.
void Allocator::Free(Allocation* allocation) {
    if (allocation->mapped) m_vk.vkUnmapMemory(m_device, allocation->memory);
    m_vk.vkFreeMemory(m_device, allocation->memory, nullptr);
    m_heapBytesInUse[allocation->heap] -= allocation->size;
    m_allocations.erase(allocation);
    delete allocation;
}

namespace {

// What creating, binding and destroying differ in between buffers and images.
struct BufferKind {
    using Handle = VkBuffer;
    using Info = VkBufferCreateInfo;
    static VkResult create(const VulkanFunctions& vk, VkDevice device, const Info& info, Handle* handle) {
        return vk.vkCreateBuffer(device, &info, nullptr, handle);
    }
    static void requirements(const VulkanFunctions& vk, VkDevice device, Handle handle, VkMemoryRequirements* out) {
        vk.vkGetBufferMemoryRequirements(device, handle, out);
    }
    static VkResult bind(const VulkanFunctions& vk, VkDevice device, Handle handle, VkDeviceMemory memory) {
        return vk.vkBindBufferMemory(device, handle, memory, 0);
    }
    static void destroy(const VulkanFunctions& vk, VkDevice device, Handle handle) {
        vk.vkDestroyBuffer(device, handle, nullptr);
    }
    // The structure holds the image before the buffer, and one of the two must be null; ImageKind
    // fills the other slot.
    static VkMemoryDedicatedAllocateInfo dedicated(Handle handle) {
        return {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr, VK_NULL_HANDLE, handle};
    }
};

struct ImageKind {
    using Handle = VkImage;
    using Info = VkImageCreateInfo;
    static VkResult create(const VulkanFunctions& vk, VkDevice device, const Info& info, Handle* handle) {
        return vk.vkCreateImage(device, &info, nullptr, handle);
    }
    static void requirements(const VulkanFunctions& vk, VkDevice device, Handle handle, VkMemoryRequirements* out) {
        vk.vkGetImageMemoryRequirements(device, handle, out);
    }
    static VkResult bind(const VulkanFunctions& vk, VkDevice device, Handle handle, VkDeviceMemory memory) {
        return vk.vkBindImageMemory(device, handle, memory, 0);
    }
    static void destroy(const VulkanFunctions& vk, VkDevice device, Handle handle) {
        vk.vkDestroyImage(device, handle, nullptr);
    }
    static VkMemoryDedicatedAllocateInfo dedicated(Handle handle) {
        return {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO, nullptr, handle, VK_NULL_HANDLE};
    }
};

}  // namespace

// Kind supplies the calls that differ between buffers and images. handle and allocation are
// written only once everything has succeeded, so on failure the caller's variables keep their
// values.
template <typename Kind>
VkResult Allocator::CreateResource(const typename Kind::Info& createInfo, const AllocationCreateInfo& info,
                                   typename Kind::Handle* handle, Allocation** allocation,
                                   AllocationInfo* allocationInfo) {
    typename Kind::Handle made;
    VkResult result = Kind::create(m_vk, m_device, createInfo, &made);
    if (result != VK_SUCCESS) return result;
    VkMemoryRequirements requirements;
    Kind::requirements(m_vk, m_device, made, &requirements);
    const VkMemoryDedicatedAllocateInfo dedicated = Kind::dedicated(made);
    Allocation* a = nullptr;
    const bool wantsDedicated = info.flags & kAllocationDedicated;
    result = Allocate(requirements, info, wantsDedicated ? &dedicated : nullptr, &a);
    // Any failure of the dedicated attempt leads here, a failed mapping or a full heap included,
    // and the search starts again over all permitted types.
    if (result != VK_SUCCESS && wantsDedicated) result = Allocate(requirements, info, nullptr, &a);
    if (result == VK_SUCCESS) {
        result = Kind::bind(m_vk, m_device, made, a->memory);
        // Free drops the record from the set and the count; the resource itself is destroyed
        // below, on the path shared with a failed allocation.
        if (result != VK_SUCCESS) Free(a);
    }
    if (result != VK_SUCCESS) {
        Kind::destroy(m_vk, m_device, made);
        return result;
    }
    *handle = made;
    *allocation = a;
    if (allocationInfo) *allocationInfo = GetAllocationInfo(a);
    return VK_SUCCESS;
}

VkResult Allocator::CreateBuffer(const VkBufferCreateInfo& bufferInfo, const AllocationCreateInfo& info,
                                 VkBuffer* buffer, Allocation** allocation, AllocationInfo* allocationInfo) {
    return CreateResource<BufferKind>(bufferInfo, info, buffer, allocation, allocationInfo);
}

VkResult Allocator::CreateImage(const VkImageCreateInfo& imageInfo, const AllocationCreateInfo& info, VkImage* image,
                                Allocation** allocation, AllocationInfo* allocationInfo) {
    return CreateResource<ImageKind>(imageInfo, info, image, allocation, allocationInfo);
}

void Allocator::DestroyBuffer(VkBuffer buffer, Allocation* allocation) {
    if (buffer) m_vk.vkDestroyBuffer(m_device, buffer, nullptr);
    if (allocation) Free(allocation);
}

void Allocator::DestroyImage(VkImage image, Allocation* allocation) {
    if (image) m_vk.vkDestroyImage(m_device, image, nullptr);
    if (allocation) Free(allocation);
}

// With an atom of 64 and an allocation of 1000 bytes, offset 70 and size 10 become the range 64 to
// 128. Offset 990 and size 10 become 960 to 1000: the end is cut back from 1024, which Vulkan
// permits for a range that reaches the end of the memory.
VkResult Allocator::SyncRange(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size,
                              PFN_vkFlushMappedMemoryRanges call) const {
    const VkMemoryPropertyFlags flags = m_memoryProperties.memoryTypes[allocation->memoryType].propertyFlags;
    // Coherent memory needs no call, and an empty range or one starting past the end counts as
    // success.
    if ((flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) || offset >= allocation->size || size == 0) return VK_SUCCESS;
    // VK_WHOLE_SIZE is the largest 64-bit value, so adding an offset to it would wrap; it is
    // handled apart.
    const VkDeviceSize end = size == VK_WHOLE_SIZE ? allocation->size : std::min(allocation->size, offset + size);
    const VkDeviceSize start = roundDown(offset, m_nonCoherentAtomSize);
    const VkDeviceSize stop = std::min(roundUp(end, m_nonCoherentAtomSize), allocation->size);
    const VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE, nullptr, allocation->memory, start,
                                       stop - start};
    return call(m_device, 1, &range);
}

VkResult Allocator::FlushAllocation(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size) {
    return SyncRange(allocation, offset, size, m_vk.vkFlushMappedMemoryRanges);
}

VkResult Allocator::InvalidateAllocation(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size) {
    return SyncRange(allocation, offset, size, m_vk.vkInvalidateMappedMemoryRanges);
}

AllocationInfo Allocator::GetAllocationInfo(const Allocation* allocation) const {
    return {allocation->memoryType, allocation->memory, allocation->size, allocation->mapped};
}

}  // namespace vkmem
