/*
 * Hands out space in a mapped ring buffer and takes it back as the GPU finishes with it.
 * ReserveMemory first retires completed work through UpdateGPUPosition, then looks for room behind
 * the write offset or at the start of the ring, and as a last resort blocks in WaitForClearSpace.
 * The caller writes its data and calls CommitMemory, which moves the write offset and records it
 * under the current fence counter. While the write offset is at or past the GPU position, the
 * bytes between them are in use; once it has wrapped below, only the gap between them is free.
 */
#include "moltra/GS/Renderers/Vulkan/VKStreamBuffer.h"

#include <algorithm>

#include "common/Console.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

namespace {

// Rounds up to a multiple of any alignment (0 counts as 1).
uint32_t alignUp(uint32_t value, uint32_t alignment) {
    // Division instead of a bit mask lets alignments that are not powers of two work: 100 aligned
    // to 12 gives 111 / 12 * 12 = 108. The 64-bit sum cannot wrap.
    const uint64_t a = std::max<uint32_t>(alignment, 1);
    return static_cast<uint32_t>((uint64_t{value} + a - 1) / a * a);
}

}  // namespace

VKStreamBuffer::~VKStreamBuffer() {
    if (m_buffer) m_device.DeferBufferDestruction(m_buffer, m_allocation);
}

bool VKStreamBuffer::Create(VkBufferUsageFlags usage, uint32_t size) {
    const vkmem::AllocationCreateInfo memory = {vkmem::kAllocationMapped, vkmem::MemoryUsage::CpuToGpu, 0,
                                                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT};
    VkBuffer buffer = VK_NULL_HANDLE;
    vkmem::Allocation* allocation = nullptr;
    vkmem::AllocationInfo allocationInfo;
    // The results go into locals, so a failed creation leaves the existing ring usable.
    const VkResult result = m_device.CreateBuffer(size, usage, memory, &buffer, &allocation, &allocationInfo);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("Create", result, "vkCreateBuffer failed: ");
        return false;
    }
    if (m_buffer) m_device.DeferBufferDestruction(m_buffer, m_allocation);

    m_size = size;
    m_currentOffset = 0;
    m_currentSpace = size;
    m_currentGpuPosition = 0;
    // The old pairs hold offsets into the previous buffer and mean nothing in the new one.
    m_trackedFences.clear();
    m_allocation = allocation;
    m_buffer = buffer;
    m_hostPointer = static_cast<uint8_t*>(allocationInfo.mappedData);
    return true;
}

// Without defer the buffer is freed at once, so the GPU must already be done with it. The size of
// 0 makes later reservations of one byte or more fail.
void VKStreamBuffer::Destroy(bool defer) {
    if (m_buffer) {
        if (defer)
            m_device.DeferBufferDestruction(m_buffer, m_allocation);
        else
            m_device.GetAllocator()->DestroyBuffer(m_buffer, m_allocation);
    }
    m_size = 0;
    m_currentOffset = 0;
    m_currentSpace = 0;
    m_currentGpuPosition = 0;
    m_trackedFences.clear();
    m_buffer = VK_NULL_HANDLE;
    m_allocation = nullptr;
    m_hostPointer = nullptr;
}

void VKStreamBuffer::UpdateGPUPosition() {
    bool retired = false;
    // The pairs are ordered oldest first, so the loop can stop at the first one still pending.
    while (!m_trackedFences.empty() && m_trackedFences.front().first <= m_device.GetCompletedFenceCounter()) {
        m_currentGpuPosition = m_trackedFences.front().second;
        m_trackedFences.pop_front();
        retired = true;
    }
    // The GPU has caught up with the write offset, so nothing in the ring is in use and the full
    // size is available in one piece again.
    if (retired && m_currentGpuPosition == m_currentOffset) {
        m_currentOffset = 0;
        m_currentSpace = m_size;
        m_currentGpuPosition = 0;
    }
}

bool VKStreamBuffer::ReserveMemory(uint32_t bytes, uint32_t alignment) {
    // Summed in 64 bits: a request near 4 GiB must not wrap past the check.
    if (!CanEverReserve(bytes, alignment)) {
        ConsoleErrorf("Attempting to allocate %u bytes from a %u byte stream buffer", bytes, m_size);
        return false;
    }
    // A full alignment is added as the worst case for padding, so the aligned block fits wherever
    // required bytes do.
    const uint32_t required = bytes + alignment;

    UpdateGPUPosition();
    if (m_currentOffset >= m_currentGpuPosition) {
        // With size 1000, offset 700 and GPU position 300, a request for 250 bytes at 16 requires
        // 266 of the 300 bytes at the end. The offset becomes 704 and the space 296.
        if (m_size - m_currentOffset >= required) {
            m_currentOffset = alignUp(m_currentOffset, alignment);
            m_currentSpace = m_size - m_currentOffset;
            return true;
        }
        // Wrapping leaves one byte between the write offset and the GPU, so that the two never meet.
        if (required < m_currentGpuPosition) {
            m_currentOffset = 0;
            m_currentSpace = m_currentGpuPosition - 1;
            return true;
        }
    } else if (required < m_currentGpuPosition - m_currentOffset) {
        // The write offset has already wrapped, so the room ends one byte short of the GPU
        // position.
        m_currentOffset = alignUp(m_currentOffset, alignment);
        m_currentSpace = m_currentGpuPosition - m_currentOffset - 1;
        return true;
    }

    if (!WaitForClearSpace(required)) return false;
    // WaitForClearSpace sets an unaligned offset; the padding comes out of the space it found.
    const uint32_t aligned = alignUp(m_currentOffset, alignment);
    m_currentSpace -= aligned - m_currentOffset;
    m_currentOffset = aligned;
    return true;
}

// Works out, pair by pair, where the request would fit if that slot were complete. The members
// change only after the wait has succeeded, so a false return leaves the ring as it was.
bool VKStreamBuffer::WaitForClearSpace(uint32_t required) {
    uint32_t newOffset = 0, newSpace = 0, newGpuPosition = 0;
    size_t chosen = m_trackedFences.size();
    bool emptiesRing = false;
    const uint32_t w = m_currentOffset;
    for (size_t i = 0; i < m_trackedFences.size(); ++i) {
        const uint32_t p = m_trackedFences[i].second;
        // This slot ends exactly at the write offset, so its completion frees the whole ring.
        if (p == w) {
            newOffset = 0, newSpace = m_size, newGpuPosition = 0;
            emptiesRing = true;
        } else if (w > p && m_size - w >= required) {
            // Room between the write offset and the end of the buffer.
            newOffset = w, newSpace = m_size - w, newGpuPosition = p;
        } else if (w > p && p > required) {
            newOffset = 0, newSpace = p - 1, newGpuPosition = p;
        } else if (w < p && p - w > required) {
            newOffset = w, newSpace = p - w - 1, newGpuPosition = p;
        } else {
            continue;
        }
        chosen = i;
        break;
    }
    if (chosen == m_trackedFences.size()) return false;
    const uint64_t counter = m_trackedFences[chosen].first;
    // The current slot's commands are not submitted yet, so waiting for them here would never end.
    if (counter == m_device.GetCurrentFenceCounter()) return false;

    // The room is claimed only when the wait saw the slot complete: a lost device leaves it to the GPU.
    m_device.WaitForFenceCounter(counter);
    if (m_device.GetCompletedFenceCounter() < counter) return false;

    if (emptiesRing)
        m_trackedFences.clear();
    else
        m_trackedFences.erase(m_trackedFences.begin(), m_trackedFences.begin() + static_cast<ptrdiff_t>(chosen) + 1);
    m_currentOffset = newOffset;
    m_currentSpace = newSpace;
    m_currentGpuPosition = newGpuPosition;
    return true;
}

// Must follow a successful ReserveMemory, with no more bytes than the space it left, because the
// subtraction is unchecked.
void VKStreamBuffer::CommitMemory(uint32_t bytes) {
    m_device.GetAllocator()->FlushAllocation(m_allocation, m_currentOffset, bytes);
    m_currentSpace -= bytes;
    m_currentOffset += bytes;

    const uint64_t counter = m_device.GetCurrentFenceCounter();
    // A slot keeps one pair, holding its latest end: commits of 64 and 64 bytes from offset 0
    // under counter 5 leave (5, 128).
    if (!m_trackedFences.empty() && m_trackedFences.back().first == counter)
        m_trackedFences.back().second = m_currentOffset;
    else
        m_trackedFences.emplace_back(counter, m_currentOffset);
}
