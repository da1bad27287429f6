#pragma once

// Device memory for Vulkan buffers and images: one VkDeviceMemory per resource, in the memory type that best
// fits what the caller needs, optionally mapped for the resource's whole life, within per-heap size limits. The
// allocator calls Vulkan only through the functions it is given and keeps no lock: its owner serialises every
// call (the externally-synchronised flag is what it always assumes).

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include <vulkan/vulkan_core.h>

namespace vkmem {

// The Vulkan functions the allocator calls.
struct VulkanFunctions {
    PFN_vkGetPhysicalDeviceProperties vkGetPhysicalDeviceProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties vkGetPhysicalDeviceMemoryProperties = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties2 vkGetPhysicalDeviceMemoryProperties2 = nullptr;  // budgets
    PFN_vkAllocateMemory vkAllocateMemory = nullptr;
    PFN_vkFreeMemory vkFreeMemory = nullptr;
    PFN_vkMapMemory vkMapMemory = nullptr;
    PFN_vkUnmapMemory vkUnmapMemory = nullptr;
    PFN_vkFlushMappedMemoryRanges vkFlushMappedMemoryRanges = nullptr;
    PFN_vkInvalidateMappedMemoryRanges vkInvalidateMappedMemoryRanges = nullptr;
    PFN_vkBindBufferMemory vkBindBufferMemory = nullptr;
    PFN_vkBindImageMemory vkBindImageMemory = nullptr;
    PFN_vkGetBufferMemoryRequirements vkGetBufferMemoryRequirements = nullptr;
    PFN_vkGetImageMemoryRequirements vkGetImageMemoryRequirements = nullptr;
    PFN_vkCreateBuffer vkCreateBuffer = nullptr;
    PFN_vkDestroyBuffer vkDestroyBuffer = nullptr;
    PFN_vkCreateImage vkCreateImage = nullptr;
    PFN_vkDestroyImage vkDestroyImage = nullptr;
};

// Allocator flags.
inline constexpr uint32_t kAllocatorExternallySynchronized = 0x1;
// Within-budget requests also respect the budget the driver reports (VK_EXT_memory_budget enabled).
inline constexpr uint32_t kAllocatorMemoryBudget = 0x8;

// What the memory is for; each usage adds required and preferred property flags to the caller's.
enum class MemoryUsage : uint32_t {
    Unknown = 0,
    GpuOnly = 1,   // prefers DEVICE_LOCAL
    CpuOnly = 2,   // needs HOST_VISIBLE and HOST_COHERENT
    CpuToGpu = 3,  // needs HOST_VISIBLE, prefers DEVICE_LOCAL
    GpuToCpu = 4,  // needs HOST_VISIBLE, prefers HOST_CACHED
};

// Allocation flags.
// Ties the memory to the resource (a dedicated allocation); a refused request is made once more without it.
inline constexpr uint32_t kAllocationDedicated = 0x1;
inline constexpr uint32_t kAllocationMapped = 0x4;          // map host-visible memory for the allocation's life
inline constexpr uint32_t kAllocationWithinBudget = 0x100;  // refuse rather than go past the heap's budget

struct AllocatorCreateInfo {
    uint32_t flags = 0;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkInstance instance = VK_NULL_HANDLE;
    uint32_t vulkanApiVersion = VK_API_VERSION_1_1;
    // One limit in bytes per memory heap, VK_WHOLE_SIZE for none; null: no heap is limited.
    const VkDeviceSize* heapSizeLimits = nullptr;
    VulkanFunctions functions;
};

struct AllocationCreateInfo {
    uint32_t flags = 0;
    MemoryUsage usage = MemoryUsage::Unknown;
    VkMemoryPropertyFlags requiredFlags = 0;
    VkMemoryPropertyFlags preferredFlags = 0;
};

struct AllocationInfo {
    uint32_t memoryType = 0;
    VkDeviceMemory deviceMemory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    void* mappedData = nullptr;  // with kAllocationMapped on host-visible memory
};

struct Allocation;

class Allocator {
public:
    // VK_ERROR_INITIALIZATION_FAILED when a function is missing or a heap limit is given for no heap.
    static VkResult Create(const AllocatorCreateInfo& info, std::unique_ptr<Allocator>* allocator);
    // Frees the memory of allocations still alive.
    ~Allocator();
    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    // The memory type among typeBits that has every required flag and lacks the fewest preferred ones (the lowest
    // index of equals); VK_ERROR_FEATURE_NOT_PRESENT when none has the required flags.
    VkResult FindMemoryTypeIndex(uint32_t typeBits, const AllocationCreateInfo& info, uint32_t* typeIndex) const;

    // A memory type whose heap limit or budget leaves no room is passed over without calling the driver, and so
    // is one the driver refuses; when no type remains the result is VK_ERROR_OUT_OF_DEVICE_MEMORY (or the
    // driver's failure). Nothing is left behind on failure. The info, when given, describes the allocation.
    VkResult CreateBuffer(const VkBufferCreateInfo& bufferInfo, const AllocationCreateInfo& info, VkBuffer* buffer,
                          Allocation** allocation, AllocationInfo* allocationInfo = nullptr);
    VkResult CreateImage(const VkImageCreateInfo& imageInfo, const AllocationCreateInfo& info, VkImage* image,
                         Allocation** allocation, AllocationInfo* allocationInfo = nullptr);
    // Destroy the resource, then free its memory; null handles are skipped.
    void DestroyBuffer(VkBuffer buffer, Allocation* allocation);
    void DestroyImage(VkImage image, Allocation* allocation);

    // Make host writes visible to the device, or device writes to the host, over [offset, offset + size) of the
    // allocation (VK_WHOLE_SIZE: to its end): rounded out to the device's non-coherent atom, clamped to the
    // allocation, skipped on coherent memory.
    VkResult FlushAllocation(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);
    VkResult InvalidateAllocation(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size);

    AllocationInfo GetAllocationInfo(const Allocation* allocation) const;
    // The frame the owner records; allocations made from now on belong to it.
    void SetCurrentFrameIndex(uint32_t frameIndex) { m_frameIndex = frameIndex; }
    uint32_t CurrentFrameIndex() const { return m_frameIndex; }

    uint32_t Flags() const { return m_flags; }
    const VkPhysicalDeviceMemoryProperties& MemoryProperties() const { return m_memoryProperties; }
    VkDeviceSize HeapSizeLimit(uint32_t heap) const { return m_heapLimits[heap]; }  // VK_WHOLE_SIZE: none
    VkDeviceSize HeapBytesInUse(uint32_t heap) const { return m_heapBytesInUse[heap]; }
    size_t AllocationCount() const { return m_allocations.size(); }

private:
    Allocator() = default;

    // Chooses a memory type for the requirements and allocates (and maps) the memory.
    VkResult Allocate(const VkMemoryRequirements& requirements, const AllocationCreateInfo& info,
                      const VkMemoryDedicatedAllocateInfo* dedicated, Allocation** allocation);
    bool HasRoom(uint32_t heap, VkDeviceSize size, bool withinBudget) const;
    void Free(Allocation* allocation);
    template <typename Kind>
    VkResult CreateResource(const typename Kind::Info& createInfo, const AllocationCreateInfo& info,
                            typename Kind::Handle* handle, Allocation** allocation, AllocationInfo* allocationInfo);
    VkResult SyncRange(Allocation* allocation, VkDeviceSize offset, VkDeviceSize size,
                       PFN_vkFlushMappedMemoryRanges call) const;

    VulkanFunctions m_vk;
    VkPhysicalDevice m_physicalDevice = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    uint32_t m_flags = 0;
    uint32_t m_frameIndex = 0;
    VkDeviceSize m_nonCoherentAtomSize = 1;
    VkPhysicalDeviceMemoryProperties m_memoryProperties = {};
    std::vector<VkDeviceSize> m_heapLimits;
    std::vector<VkDeviceSize> m_heapBytesInUse;
    std::unordered_set<Allocation*> m_allocations;
};

}  // namespace vkmem
