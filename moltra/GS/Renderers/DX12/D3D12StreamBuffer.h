#pragma once

// D3D12StreamBuffer: a ring of CPU-visible memory through which the device streams per-draw data (vertices,
// indices, constant blocks, texture rows), its space reclaimed through fence values. A reservation hands out
// space at the write offset; the caller writes there and commits what it wrote. The ring remembers, per fence
// value, how far it had written, so that the space a completed fence covers can be used again. With a device
// copy, shaders read a device-local copy that CopyToDeviceBuffer brings up to date before each submission. GS
// thread.

#include <cstdint>
#include <deque>
#include <utility>

#include "platform/d3d12/D3D12Alloc.h"

class GSDevice12;

class D3D12StreamBuffer {
public:
    explicit D3D12StreamBuffer(GSDevice12& device) : m_device(device) {}
    ~D3D12StreamBuffer() { Destroy(true); }
    D3D12StreamBuffer(const D3D12StreamBuffer&) = delete;
    D3D12StreamBuffer& operator=(const D3D12StreamBuffer&) = delete;

    // Creates and maps the ring (and its device-local copy); false, with the old ring kept, when it cannot.
    bool Create(uint32_t size, bool deviceCopy);
    // Unmaps and releases the buffers, through the device's deferred releases when defer is set.
    void Destroy(bool defer);
    // Space for bytes at the write offset rounded up to the alignment (any alignment, not only powers of two).
    // False when the ring cannot give it without waiting for work that is not submitted yet, and for a request
    // larger than the ring (logged).
    bool ReserveMemory(uint32_t bytes, uint32_t alignment);
    void CommitMemory(uint32_t bytes);
    // Records on the init command list the copies of the bytes written since the last copy into the device-local
    // buffer.
    void CopyToDeviceBuffer();

    uint32_t Size() const { return m_size; }
    uint32_t WriteOffset() const { return m_writeOffset; }
    uint32_t FreeSpace() const { return m_freeSpace; }
    uint32_t GpuPosition() const { return m_gpuPosition; }
    uint32_t DeviceCopyPosition() const { return m_copyPosition; }
    uint8_t* HostPointer() const { return m_hostPointer; }
    uint8_t* CurrentHostPointer() const { return m_hostPointer + m_writeOffset; }
    D3D12_GPU_VIRTUAL_ADDRESS GpuAddress() const { return m_gpuAddress; }
    D3D12_GPU_VIRTUAL_ADDRESS CurrentGpuAddress() const { return m_gpuAddress + m_writeOffset; }
    ID3D12Resource* UploadBuffer() const { return m_uploadBuffer.Get(); }
    ID3D12Resource* DeviceBuffer() const { return m_deviceBuffer.Get(); }
    // Oldest first: (fence value, write offset).
    const std::deque<std::pair<uint64_t, uint32_t>>& TrackedFences() const { return m_trackedFences; }

private:
    void trackCurrentFence();
    bool waitForClearSpace(uint32_t required);

    GSDevice12& m_device;
    uint32_t m_size = 0;
    uint32_t m_writeOffset = 0;
    uint32_t m_copyPosition = 0;
    uint32_t m_freeSpace = 0;
    uint32_t m_gpuPosition = 0;
    D3DRef<ID3D12Resource> m_uploadBuffer;
    D3DRef<ID3D12Resource> m_deviceBuffer;
    D3DRef<D3D12Alloc::Allocation> m_uploadAllocation;
    D3DRef<D3D12Alloc::Allocation> m_deviceAllocation;
    D3D12_GPU_VIRTUAL_ADDRESS m_gpuAddress = 0;
    uint8_t* m_hostPointer = nullptr;
    std::deque<std::pair<uint64_t, uint32_t>> m_trackedFences;
};
