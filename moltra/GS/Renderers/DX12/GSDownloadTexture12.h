#pragma once

// GSDownloadTexture12: a read-back buffer of the Direct3D 12 device. A copy from a texture level is recorded on
// the main list; FlushReadback submits that list (or waits for the submission that holds the copy) and Map reads
// the rows of a rectangle. GS thread.

#include <cstdint>
#include <memory>

#include "moltra/GS/Renderers/Common/GSTexture.h"
#include "platform/d3d12/D3D12Alloc.h"

class GSDevice12;

class GSDownloadTexture12 final : public GSDownloadTexture {
public:
    // Null (logged) when the buffer cannot be made.
    static std::unique_ptr<GSDownloadTexture12> Create(GSDevice12& device, uint32_t width, uint32_t height,
                                                       uint8_t format);
    ~GSDownloadTexture12() override;

    void CopyRectFromTexture(const GSRect& dstRect, GSTexture* source, const GSRect& srcRect, uint32_t level,
                             bool packedRows) override;
    // The buffer's bytes from the rectangle's first row to the end of its last (the whole rectangle: on memory
    // that is not coherent, a range of one row would leave the others stale).
    bool Map(const GSRect& rect) override;
    void Unmap() override;
    void FlushReadback() override;

    ID3D12Resource* Buffer() const { return m_buffer.Get(); }
    uint32_t BufferSize() const { return m_bufferSize; }
    uint64_t CopyFenceValue() const { return m_copyFenceValue; }
    // The read range of the last successful Map.
    const D3D12_RANGE& MappedRange() const { return m_mappedRange; }

private:
    GSDownloadTexture12(GSDevice12& device, uint32_t width, uint32_t height, uint8_t format);

    GSDevice12& m_device;
    D3DRef<D3D12Alloc::Allocation> m_allocation;
    D3DRef<ID3D12Resource> m_buffer;
    uint64_t m_copyFenceValue = 0;
    uint32_t m_bufferSize = 0;
    bool m_needsFlush = false;
    D3D12_RANGE m_mappedRange{0, 0};
};
