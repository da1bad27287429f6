/*
 * Copies rectangles of a GPU texture into a CPU-readable buffer and lets the caller read them once
 * the GPU is done. CopyRectFromTexture() records the copy into the current command buffer,
 * FlushReadback() makes sure that work has finished, and Map() makes the bytes visible to the CPU.
 * The steps share the row pitch, the fence counter and two flags set by the latest copy, so a
 * different order can expose stale bytes.
 */
#include "moltra/GS/Renderers/Vulkan/GSDownloadTextureVK.h"

#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

namespace {

uint32_t rowPitchAlignment(const GSDeviceVK& device) {
    return static_cast<uint32_t>(device.GetDeviceLimits().optimalBufferCopyRowPitchAlignment);
}

}  // namespace

GSDownloadTextureVK::GSDownloadTextureVK(GSDeviceVK& device, uint32_t w, uint32_t h, uint8_t formatCode,
                                         vkmem::Allocation* allocation, VkBuffer buffer, uint32_t bufferSize,
                                         const uint8_t* mapped)
    : m_device(device), m_allocation(allocation), m_buffer(buffer), m_bufferSize(bufferSize) {
    width = static_cast<int32_t>(w);
    height = static_cast<int32_t>(h);
    format = formatCode;
    mappedPointer = mapped;
}

GSDownloadTextureVK::~GSDownloadTextureVK() {
    m_device.DeferBufferDestruction(m_buffer, m_allocation);
}

std::unique_ptr<GSDownloadTextureVK> GSDownloadTextureVK::Create(GSDeviceVK& device, uint32_t width, uint32_t height,
                                                                 uint8_t format) {
    // Sized once for the whole texture; nothing here grows the buffer, so a destination rectangle
    // must lie within width by height.
    const uint32_t size = ReadbackBufferSize(width, height, format, rowPitchAlignment(device));
    // Cached host memory makes CPU reads fast but may not be coherent, which is why Map()
    // invalidates.
    const vkmem::AllocationCreateInfo memory = {vkmem::kAllocationMapped, vkmem::MemoryUsage::GpuToCpu, 0,
                                                VK_MEMORY_PROPERTY_HOST_CACHED_BIT};
    VkBuffer buffer = VK_NULL_HANDLE;
    vkmem::Allocation* allocation = nullptr;
    vkmem::AllocationInfo allocationInfo;
    const VkResult result =
        device.CreateBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, memory, &buffer, &allocation, &allocationInfo);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("Create", result, "vmaCreateBuffer() failed: ");
        return nullptr;
    }
    return std::unique_ptr<GSDownloadTextureVK>(
        new GSDownloadTextureVK(device, width, height, format, allocation, buffer, size,
                                static_cast<const uint8_t*>(allocationInfo.mappedData)));
}

// Uses the pitch of the latest copy. The last row counts without its padding: 3 rows of 400 bytes
// at pitch 512 span 2 * 512 + 400 = 1424 bytes. Zero rows are caught because rows - 1 would wrap.
void GSDownloadTextureVK::RegionSpan(const GSRect& rect, uint32_t* offset, uint32_t* size) const {
    uint32_t rowBytes = 0, rows = 0;
    RegionLayout(rect, *offset, rowBytes, rows);
    *size = rows == 0 ? 0 : (rows - 1) * mappedPitch + rowBytes;
}

void GSDownloadTextureVK::CopyRectFromTexture(const GSRect& dstRect, GSTexture* texture, const GSRect& srcRect,
                                              uint32_t level, bool packedRows) {
    auto* source = static_cast<GSTextureVK*>(texture);
    const auto pitchWidth = static_cast<uint32_t>(packedRows ? dstRect.right - dstRect.left : width);
    // Must be set before RegionSpan(), which reads it.
    mappedPitch = AlignedRowPitch(pitchWidth, rowPitchAlignment(m_device));
    uint32_t offset = 0, size = 0;
    RegionSpan(dstRect, &offset, &size);

    GSGlobalPerfCounters.counters[gs_perf_counter::kReadbacks] += 1;
    m_device.EndRenderPass();
    // A pending clear must reach the image before the copy reads it. It also changes the layout,
    // so it comes before GetLayout().
    source->CommitClear();

    const VkCommandBuffer commandBuffer = m_device.GetCurrentCommandBuffer();
    using Layout = GSTextureVK::Layout;
    // Vulkan cannot return an image to Undefined, so here the whole texture moves for good. From
    // other layouts one level moves and is put back after the copy, which keeps the tracked layout
    // true.
    if (source->GetLayout() == Layout::Undefined) source->TransitionToLayout(commandBuffer, Layout::TransferSrc);
    const Layout layout = source->GetLayout();
    const bool moved = layout != Layout::TransferSrc;
    const auto lvl = static_cast<int32_t>(level);
    if (moved) source->TransitionSubresourcesToLayout(commandBuffer, lvl, 1, layout, Layout::TransferSrc);

    VkBufferImageCopy region = {};
    region.bufferOffset = offset;
    // Counted in pixels, not bytes: pitch 512 with 4-byte pixels gives 128.
    region.bufferRowLength = PixelsPerRowForFormat(format, mappedPitch);
    region.bufferImageHeight = 0;
    region.imageSubresource = {source->ViewAspect(), level, 0, 1};
    region.imageOffset = {srcRect.left, srcRect.top, 0};
    // The extent comes from srcRect but the barrier's span from dstRect, so both must have the
    // same size.
    region.imageExtent = {static_cast<uint32_t>(srcRect.right - srcRect.left),
                          static_cast<uint32_t>(srcRect.bottom - srcRect.top), 1};
    vkCmdCopyImageToBuffer(commandBuffer, source->GetImage(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_buffer, 1,
                           &region);

    // Every row of the region, not the first alone, is made available to the host.
    VkBufferMemoryBarrier barrier = MakeVkStruct<VkBufferMemoryBarrier>(VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER);
    // A signalled fence alone does not make transfer writes visible to host reads.
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = m_buffer;
    barrier.offset = offset;
    barrier.size = size;
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                         &barrier, 0, nullptr);
    if (moved) source->TransitionSubresourcesToLayout(commandBuffer, lvl, 1, Layout::TransferSrc, layout);

    m_copyFenceCounter = m_device.GetCurrentFenceCounter();
    m_needsInvalidate = true;
    copyIssued = true;
}

bool GSDownloadTextureVK::Map(const GSRect& rect) {
    // Nothing here waits for the GPU, so FlushReadback() must come first.
    if (m_needsInvalidate) {
        uint32_t offset = 0, size = 0;
        RegionSpan(rect, &offset, &size);
        m_device.GetAllocator()->InvalidateAllocation(m_allocation, offset, size);
        m_needsInvalidate = false;
    }
    return true;
}

void GSDownloadTextureVK::FlushReadback() {
    if (!copyIssued) return;
    copyIssued = false;
    if (m_device.GetCompletedFenceCounter() >= m_copyFenceCounter) return;
    // A copy numbered 7 can be waited for while slot 9 is current. While slot 7 is still current
    // its commands have not been submitted, so they are executed instead of waited for.
    if (m_copyFenceCounter != m_device.GetCurrentFenceCounter()) {
        m_device.WaitForFenceCounter(m_copyFenceCounter);
        return;
    }
    m_device.EndRenderPass();
    m_device.ExecuteCommandBufferForReadback();
}
