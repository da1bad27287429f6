/*
 * Runs an upload buffer as a ring for data the GPU reads. ReserveMemory finds room and places the
 * write offset, the caller fills the mapped memory, and CommitMemory moves the offset past what
 * was written. Each tracked fence pairs a fence value with a write offset; once that fence
 * completes, m_gpuPosition can move up to the offset and the space behind it is free again. If
 * there is a device copy, the GPU address belongs to it, so new bytes have to go through
 * CopyToDeviceBuffer before they can be read there.
 */
#include "moltra/GS/Renderers/DX12/D3D12StreamBuffer.h"

#include "common/Console.h"
#include "moltra/GS/Renderers/DX12/GSDevice12.h"

namespace {

// x rounded up to a multiple of alignment (0 and 1 leave it as it is).
uint32_t alignUp(uint32_t x, uint32_t alignment) {
    if (alignment <= 1) return x;
    // Division instead of a bit mask means the alignment need not be a power of two: 100 aligned
    // to 48 gives 147 / 48 * 48 = 144.
    return (x + alignment - 1) / alignment * alignment;
}

}  // namespace

bool D3D12StreamBuffer::Create(uint32_t size, bool deviceCopy) {
    D3DRef<ID3D12Resource> upload, local;
    D3DRef<D3D12Alloc::Allocation> uploadAllocation, localAllocation;
    if (FAILED(m_device.CreateBuffer(size, D3D12_HEAP_TYPE_UPLOAD, D3D12Alloc::ALLOCATION_FLAG_COMMITTED,
                                     D3D12_RESOURCE_STATE_GENERIC_READ, &upload, &uploadAllocation)))
        return false;
    // An empty read range tells Direct3D that the CPU will not read through this mapping. The
    // buffer stays mapped until Destroy.
    const D3D12_RANGE nothingRead{0, 0};
    void* pointer = nullptr;
    if (FAILED(upload->Map(0, &nothingRead, &pointer))) return false;
    // The copy is made in COMMON: a copy may not write a GENERIC_READ buffer, and COMMON is promoted to the copy's
    // and the constant reads' states by itself.
    if (deviceCopy && FAILED(m_device.CreateBuffer(size, D3D12_HEAP_TYPE_DEFAULT, D3D12Alloc::ALLOCATION_FLAG_COMMITTED,
                                                   D3D12_RESOURCE_STATE_COMMON, &local, &localAllocation))) {
        const D3D12_RANGE nothingWritten{0, 0};
        upload->Unmap(0, &nothingWritten);
        return false;
    }

    // The old buffers go only after all the new ones exist, so a failed Create leaves the previous
    // stream buffer usable. The members are set afterwards because Destroy resets them.
    Destroy(true);
    m_uploadBuffer = upload;
    m_uploadAllocation = uploadAllocation;
    m_deviceBuffer = local;
    m_deviceAllocation = localAllocation;
    m_hostPointer = static_cast<uint8_t*>(pointer);
    m_size = size;
    m_freeSpace = size;
    m_gpuAddress = (m_deviceBuffer ? m_deviceBuffer : m_uploadBuffer)->GetGPUVirtualAddress();
    return true;
}

// With defer set, the resources are handed to the device for later destruction, as submitted work
// may still read them. Without it the references are dropped at once, so the GPU must already be
// done with the buffers.
void D3D12StreamBuffer::Destroy(bool defer) {
    if (m_hostPointer) {
        const D3D12_RANGE written{0, m_size};
        m_uploadBuffer->Unmap(0, &written);
        m_hostPointer = nullptr;
    }
    if (defer) {
        m_device.DeferResourceDestruction(m_uploadAllocation.Get(), m_uploadBuffer.Get());
        m_device.DeferResourceDestruction(m_deviceAllocation.Get(), m_deviceBuffer.Get());
    }
    m_uploadBuffer = nullptr;
    m_uploadAllocation = nullptr;
    m_deviceBuffer = nullptr;
    m_deviceAllocation = nullptr;
    m_gpuAddress = 0;
    m_size = 0;
    m_writeOffset = m_copyPosition = m_freeSpace = m_gpuPosition = 0;
    m_trackedFences.clear();
}

// Notes how far the ring was filled under the current fence. It runs at the start of a
// reservation, so bytes committed after the last reservation of one fence are credited to the
// next, which only delays their reuse. Equal write and GPU positions mean that nothing is
// outstanding. Completed fences are retired only when a new entry is about to be added.
void D3D12StreamBuffer::trackCurrentFence() {
    if (m_writeOffset == m_gpuPosition) return;
    const uint64_t fence = m_device.CurrentFenceCounter();
    if (!m_trackedFences.empty() && m_trackedFences.back().first == fence) {
        m_trackedFences.back().second = m_writeOffset;
        return;
    }
    while (!m_trackedFences.empty() && m_trackedFences.front().first <= m_device.CompletedFenceValue()) {
        m_gpuPosition = m_trackedFences.front().second;
        m_trackedFences.pop_front();
    }
    m_trackedFences.emplace_back(fence, m_writeOffset);
}

// Tries the space up to the buffer's end, then a wrap to the start, then the gap before the GPU
// position, and waits only if none of them fits. Success leaves m_writeOffset aligned and
// m_freeSpace counting the contiguous bytes from there.
bool D3D12StreamBuffer::ReserveMemory(uint32_t bytes, uint32_t alignment) {
    if (bytes > m_size) {
        ConsoleErrorf("Attempting to allocate %u bytes from a %u byte stream buffer", bytes, m_size);
        return false;
    }
    const uint64_t required = uint64_t{bytes} + alignment;
    trackCurrentFence();

    if (m_writeOffset >= m_gpuPosition) {
        const uint64_t room = m_size - m_writeOffset;
        // Offset 0 needs no padding, so a request for the whole buffer can succeed there.
        const uint64_t need = m_writeOffset != 0 ? required : bytes;
        if (need <= room) {
            m_writeOffset = alignUp(m_writeOffset, alignment);
            m_freeSpace = m_size - m_writeOffset;
            return true;
        }
        // With size 1000, write offset 900 and GPU position 300, 200 bytes aligned to 16 need 216:
        // the 100 bytes at the end are too few, but 216 < 300, so writing restarts at 0. The
        // comparison is strict because a write offset that caught up with the GPU position would
        // look like an empty ring.
        if (required < m_gpuPosition) {
            m_writeOffset = 0;
            m_freeSpace = m_gpuPosition;
            return true;
        }
    }
    if (m_writeOffset < m_gpuPosition && required < m_gpuPosition - m_writeOffset) {
        m_writeOffset = alignUp(m_writeOffset, alignment);
        m_freeSpace = m_gpuPosition - m_writeOffset;
        return true;
    }
    if (!waitForClearSpace(static_cast<uint32_t>(required))) return false;
    const uint32_t aligned = alignUp(m_writeOffset, alignment);
    m_freeSpace -= aligned - m_writeOffset;
    m_writeOffset = aligned;
    return true;
}

// Looks through the fences from the oldest for the first whose completion frees enough contiguous
// space, which keeps the wait as short as possible. required already includes the alignment
// padding.
bool D3D12StreamBuffer::waitForClearSpace(uint32_t required) {
    uint32_t newOffset = 0, newSpace = 0, newGpuPosition = 0;
    auto chosen = m_trackedFences.end();
    bool wholeRing = false;
    for (auto it = m_trackedFences.begin(); it != m_trackedFences.end(); ++it) {
        const uint32_t p = it->second;
        // Nothing was committed after this fence, so its completion empties the whole ring and
        // writing can restart at 0.
        if (p == m_writeOffset) {
            newOffset = 0;
            newSpace = m_size;
            newGpuPosition = 0;
            wholeRing = true;
            chosen = it;
            break;
        }
        if (m_writeOffset > p) {
            // Equality is enough here because the space ends at the buffer's end; the tests
            // against p are strict so that the write offset cannot reach the GPU position.
            if (m_size - m_writeOffset >= required) {
                newOffset = m_writeOffset;
                newSpace = m_size - m_writeOffset;
                newGpuPosition = p;
                chosen = it;
                break;
            }
            if (p > required) {
                newOffset = 0;
                newSpace = p;
                newGpuPosition = p;
                chosen = it;
                break;
            }
        } else if (p - m_writeOffset > required) {
            newOffset = m_writeOffset;
            newSpace = p - m_writeOffset;
            newGpuPosition = p;
            chosen = it;
            break;
        }
    }
    // The fence that is still current is not waited for. The reservation then fails with the write
    // offset and free space unchanged.
    if (chosen == m_trackedFences.end() || chosen->first == m_device.CurrentFenceCounter()) return false;

    m_device.WaitForFence(chosen->first, false);
    // Waiting for a fence also covers the older ones, so their entries go too. When the whole ring
    // is free, the later entries are dropped as well, since their offsets no longer mean anything.
    m_trackedFences.erase(m_trackedFences.begin(), wholeRing ? m_trackedFences.end() : std::next(chosen));
    m_writeOffset = newOffset;
    m_freeSpace = newSpace;
    m_gpuPosition = newGpuPosition;
    return true;
}

// bytes must not exceed m_freeSpace, which is unsigned. Committing less than was reserved leaves
// the remainder for the next reservation.
void D3D12StreamBuffer::CommitMemory(uint32_t bytes) {
    m_writeOffset += bytes;
    m_freeSpace -= bytes;
}

// Records copies of the bytes between the copy position and the write offset, at the same offsets
// in both buffers, so an offset into the upload buffer also holds for the device copy. After a
// wrap this takes two regions: with size 1000, copy position 900 and write offset 200, bytes 900
// to 999 and then 0 to 199. Free space equal to the size means nothing has been committed.
void D3D12StreamBuffer::CopyToDeviceBuffer() {
    // Nothing new since the last copy when the copy position is the write offset: the write offset never comes
    // round to the copy position within one frame.
    if (!m_deviceBuffer || m_freeSpace == m_size || m_copyPosition == m_writeOffset) return;
    D3D12CommandList& list = m_device.GetInitCommandList();
    if (m_copyPosition < m_writeOffset) {
        list.CopyBufferRegion(m_deviceBuffer.Get(), m_copyPosition, m_uploadBuffer.Get(), m_copyPosition,
                              m_writeOffset - m_copyPosition);
    } else {
        if (m_copyPosition < m_size)
            list.CopyBufferRegion(m_deviceBuffer.Get(), m_copyPosition, m_uploadBuffer.Get(), m_copyPosition,
                                  m_size - m_copyPosition);
        if (m_writeOffset > 0) list.CopyBufferRegion(m_deviceBuffer.Get(), 0, m_uploadBuffer.Get(), 0, m_writeOffset);
    }
    m_copyPosition = m_writeOffset;
}
