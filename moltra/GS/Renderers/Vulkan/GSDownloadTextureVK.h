#pragma once

// A read-back buffer for Vulkan textures: host-visible memory, mapped for its whole life, that copies of texture
// regions are recorded into. A copy is known complete once the slot that recorded it has retired; the region
// is then made visible to the host before it is read. GS thread only.

#include <cstdint>
#include <memory>

#include "moltra/GS/Renderers/Common/GSTexture.h"
#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"

class GSDeviceVK;
namespace vkmem {
struct Allocation;
}

class GSDownloadTextureVK final : public GSDownloadTexture {
public:
    // Null, after a report, when the buffer cannot be made.
    static std::unique_ptr<GSDownloadTextureVK> Create(GSDeviceVK& device, uint32_t width, uint32_t height,
                                                       uint8_t format);
    // The buffer lives until the current slot's work has completed.
    ~GSDownloadTextureVK() override;
    GSDownloadTextureVK(const GSDownloadTextureVK&) = delete;
    GSDownloadTextureVK& operator=(const GSDownloadTextureVK&) = delete;

    void CopyRectFromTexture(const GSRect& dstRect, GSTexture* source, const GSRect& srcRect, uint32_t level,
                             bool packedRows) override;
    // The region is made visible to the host once after each copy; the buffer is always mapped.
    bool Map(const GSRect& rect) override;
    void Unmap() override {}
    // Makes sure the last copy has completed: by waiting for its slot, or by executing the current one.
    void FlushReadback() override;

    VkBuffer GetBuffer() const { return m_buffer; }
    uint32_t GetBufferSize() const { return m_bufferSize; }
    uint64_t GetCopyFenceCounter() const { return m_copyFenceCounter; }

private:
    GSDownloadTextureVK(GSDeviceVK& device, uint32_t width, uint32_t height, uint8_t format,
                        vkmem::Allocation* allocation, VkBuffer buffer, uint32_t bufferSize, const uint8_t* mapped);
    // The bytes from a region's first row to the end of its last: [offset, offset + size).
    void RegionSpan(const GSRect& rect, uint32_t* offset, uint32_t* size) const;

    GSDeviceVK& m_device;
    vkmem::Allocation* m_allocation = nullptr;
    VkBuffer m_buffer = VK_NULL_HANDLE;
    uint64_t m_copyFenceCounter = 0;
    uint32_t m_bufferSize = 0;
    bool m_needsInvalidate = false;
};
