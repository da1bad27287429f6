#pragma once

// A ring of persistently mapped host-visible memory that the device streams per-draw data through (vertices,
// indices, uniform blocks, texture rows). The CPU writes at the write offset; each frame slot's commits are
// tracked as (fence counter, write offset) so that space is reclaimed once the slot's work has completed. A
// reservation that only unsubmitted work could free fails, and the caller executes the command buffer and
// tries again. Every commit is flushed, so the ring works on non-coherent memory too. GS thread only.

#include <cstdint>
#include <deque>
#include <utility>

#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"

class GSDeviceVK;
namespace vkmem {
struct Allocation;
}

class VKStreamBuffer {
public:
    // (frame fence counter, write offset after the slot's last commit), oldest first.
    using TrackedFence = std::pair<uint64_t, uint32_t>;

    explicit VKStreamBuffer(GSDeviceVK& device) : m_device(device) {}
    // The buffer, when one exists, lives until the current slot's work has completed.
    ~VKStreamBuffer();
    VKStreamBuffer(const VKStreamBuffer&) = delete;
    VKStreamBuffer& operator=(const VKStreamBuffer&) = delete;

    // A new buffer of the usage and size; an older one is destroyed once the current slot's work has completed.
    bool Create(VkBufferUsageFlags usage, uint32_t size);
    void Destroy(bool defer);

    // Room for bytes at a multiple of alignment (any alignment); the caller writes at GetCurrentHostPointer().
    // False without touching the ring for a request larger than the ring, and when only the current slot's
    // work could free the room.
    bool ReserveMemory(uint32_t bytes, uint32_t alignment);
    // The bytes written at the write offset are flushed and tied to the current slot.
    void CommitMemory(uint32_t bytes);
    // Whether bytes at alignment can fit the ring at all.
    bool CanEverReserve(uint32_t bytes, uint32_t alignment) const { return uint64_t{bytes} + alignment <= m_size; }

    bool IsValid() const { return m_buffer != VK_NULL_HANDLE; }
    VkBuffer GetBuffer() const { return m_buffer; }
    vkmem::Allocation* GetAllocation() const { return m_allocation; }
    uint8_t* GetHostPointer() const { return m_hostPointer; }
    uint8_t* GetCurrentHostPointer() const { return m_hostPointer + m_currentOffset; }
    uint32_t GetCurrentSize() const { return m_size; }
    uint32_t GetCurrentSpace() const { return m_currentSpace; }
    uint32_t GetCurrentOffset() const { return m_currentOffset; }
    uint32_t GetGPUPosition() const { return m_currentGpuPosition; }
    const std::deque<TrackedFence>& GetTrackedFences() const { return m_trackedFences; }

private:
    // Retires the pairs of completed slots; an empty ring starts again at offset 0.
    void UpdateGPUPosition();
    // Waits for the oldest slot whose completion leaves room for required bytes; false when no pair does or
    // only the current slot's would.
    bool WaitForClearSpace(uint32_t required);

    GSDeviceVK& m_device;
    uint32_t m_size = 0;
    uint32_t m_currentOffset = 0;
    uint32_t m_currentSpace = 0;
    uint32_t m_currentGpuPosition = 0;
    vkmem::Allocation* m_allocation = nullptr;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    uint8_t* m_hostPointer = nullptr;
    std::deque<TrackedFence> m_trackedFences;
};
