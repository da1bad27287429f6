// Moving data into Vulkan textures: uploads through the texture ring or a staging buffer, mapping, and mip chains
// made by blits. Sampled textures the current slot has not used are written in the slot's init command buffer,
// which runs before its draw buffer, so that an open render pass goes on.

#include <algorithm>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

namespace {

// Both upload routes end in FinishUpload. UploadRect copies the caller's rows into the ring, or
// into a buffer of their own when they exceed half of it, while Map hands out ring memory that
// Unmap later commits. FinishUpload picks the command buffer only after the space is reserved,
// since a reservation may execute the current one. The tracked m_layout stands for the whole
// image; barriers on single levels move them away and back without changing it. BuildMipChain
// needs no buffer, as it reads and writes levels of the same image.
constexpr const char* kSource = "GS/Renderers/Vulkan/GSTextureVK";
constexpr const char* kWaitingReason = "While waiting for %u bytes in texture upload buffer";

// Rounds up by division, so the alignment need not be a power of two but must not be zero: 100
// with 64 gives 163 / 64 * 64 = 128.
uint32_t alignUp(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// The bottom and right edges are exclusive, so {0, 0, 64, 32} has 32 rows. An inverted rect would
// wrap to a huge unsigned count.
uint32_t heightOf(const GSRect& rect) {
    return static_cast<uint32_t>(rect.bottom - rect.top);
}

uint32_t widthOf(const GSRect& rect) {
    return static_cast<uint32_t>(rect.right - rect.left);
}

}  // namespace

VkCommandBuffer GSTextureVK::GetCommandBufferForUpdate() {
    // Once the current slot has used the texture, a write in the init buffer would run ahead of
    // those uses and change what they read. Such a texture, and one that is not just sampled, is
    // written in draw order instead.
    if (usage == gs_texture_usage::kSampled && m_useFenceCounter != m_device.GetCurrentFenceCounter())
        return m_device.GetInitCommandBuffer();
    // Vulkan allows no copies or blits inside a render pass, so an open one ends first.
    m_device.EndRenderPass();
    return m_device.GetCurrentCommandBuffer();
}

bool GSTextureVK::ReserveUploadSpace(uint32_t size) {
    VKStreamBuffer& ring = m_device.GetTextureStreamBuffer();
    const auto alignment = static_cast<uint32_t>(m_device.GetDeviceLimits().optimalBufferCopyOffsetAlignment);
    if (ring.ReserveMemory(size, alignment)) return true;
    // The current work is executed to free space before the second and last try. A command buffer
    // fetched before this call may be stale afterwards, and during presentation the present pass
    // has to be restarted.
    if (m_device.IsPresenting())
        m_device.ExecuteCommandBufferAndRestartPresentPass(false, kWaitingReason, size);
    else
        m_device.ExecuteCommandBufferWithReason(false, kWaitingReason, size);
    return ring.ReserveMemory(size, alignment);
}

bool GSTextureVK::UploadRect(const GSRect& rect, const void* pixels, uint32_t pitch, int32_t level) {
    if (level >= mipLevels) return false;
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureUploads] += 1;

    const auto rowAlignment = static_cast<uint32_t>(m_device.GetDeviceLimits().optimalBufferCopyRowPitchAlignment);
    const uint32_t uploadPitch = alignUp(pitch, rowAlignment);
    const uint32_t rows = heightOf(rect);
    const uint32_t size = UploadByteSize(rows, uploadPitch);
    VKStreamBuffer& ring = m_device.GetTextureStreamBuffer();

    VkBuffer buffer = VK_NULL_HANDLE;
    uint32_t bufferOffset = 0;
    if (size > ring.GetCurrentSize() / 2) {
        // Too large for the ring: a buffer of its own, freed with the current slot.
        const uint32_t stagingSize = rows * uploadPitch;
        const vkmem::AllocationCreateInfo memory = {vkmem::kAllocationMapped, vkmem::MemoryUsage::CpuToGpu, 0, 0};
        vkmem::Allocation* allocation = nullptr;
        vkmem::AllocationInfo allocationInfo;
        const VkResult result = m_device.CreateBuffer(stagingSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, memory, &buffer,
                                                      &allocation, &allocationInfo);
        if (result != VK_SUCCESS) {
            ReportVulkanResult("AllocateUploadStagingBuffer", result,
                               "(AllocateUploadStagingBuffer) vmaCreateBuffer() failed: ");
            return false;
        }
        // Queuing the release before the copy is recorded is early but sound: nothing executes in
        // between, so the copy belongs to the same slot and the buffer outlives it.
        m_device.DeferBufferDestruction(buffer, allocation);
        CopyPitchedRows(allocationInfo.mappedData, pixels, pitch, uploadPitch, rows);
        // CPU-to-GPU memory need not be host-coherent, so the written bytes are flushed before the
        // GPU reads them.
        m_device.GetAllocator()->FlushAllocation(allocation, 0, stagingSize);
    } else {
        if (!ReserveUploadSpace(size)) {
            ConsoleErrorf("Failed to reserve texture upload memory (%u bytes).", size);
            return false;
        }
        CopyPitchedRows(ring.GetCurrentHostPointer(), pixels, pitch, uploadPitch, rows);
        buffer = ring.GetBuffer();
        // Taken before the commit, so that it names the rows just written and not the space after
        // them.
        bufferOffset = ring.GetCurrentOffset();
        ring.CommitMemory(size);
    }
    FinishUpload(rect, level, uploadPitch, buffer, bufferOffset);
    return true;
}

bool GSTextureVK::Map(GSTextureMap& out, const GSRect* rect, int32_t level) {
    if (level >= mipLevels || IsBlockCompressedFormat(format)) return false;
    // Unmap gets no arguments and works out pitch and size again from this rect. Null means the
    // level 0 size whatever the level, so a smaller level needs a rect of its own.
    m_mapRect = rect ? *rect : GSRect{0, 0, width, height};
    m_mappedLevel = level;

    const auto rowAlignment = static_cast<uint32_t>(m_device.GetDeviceLimits().optimalBufferCopyRowPitchAlignment);
    const uint32_t pitch = alignUp(RowBytes(widthOf(m_mapRect)), rowAlignment);
    const uint32_t size = UploadByteSize(heightOf(m_mapRect), pitch);
    VKStreamBuffer& ring = m_device.GetTextureStreamBuffer();
    // Map has no staging buffer to fall back on, and it refuses even exactly half the ring, which
    // UploadRect still accepts. After false there is no memory to write and nothing to unmap.
    if (size >= ring.GetCurrentSize() / 2) return false;
    if (!ReserveUploadSpace(size))
        ReportAssertionFailure(kSource, __LINE__, "GSTextureVK::Map", "Failed to reserve texture upload memory");
    out.bits = ring.GetCurrentHostPointer();
    out.pitch = pitch;
    return true;
}

void GSTextureVK::Unmap() {
    GSGlobalPerfCounters.counters[gs_perf_counter::kTextureUploads] += 1;
    const auto rowAlignment = static_cast<uint32_t>(m_device.GetDeviceLimits().optimalBufferCopyRowPitchAlignment);
    const uint32_t pitch = alignUp(RowBytes(widthOf(m_mapRect)), rowAlignment);
    const uint32_t size = UploadByteSize(heightOf(m_mapRect), pitch);
    VKStreamBuffer& ring = m_device.GetTextureStreamBuffer();
    // Map reserved without committing, so the ring's current offset is still that of the mapped
    // rows. Any other use of the ring between Map and Unmap would break this.
    const uint32_t bufferOffset = ring.GetCurrentOffset();
    ring.CommitMemory(size);
    FinishUpload(m_mapRect, m_mappedLevel, pitch, ring.GetBuffer(), bufferOffset);
    m_mappedLevel = kNoMappedLevel;
}

void GSTextureVK::FinishUpload(const GSRect& rect, int32_t level, uint32_t pitch, VkBuffer buffer,
                               uint32_t bufferOffset) {
    const VkCommandBuffer commandBuffer = GetCommandBufferForUpdate();
    // Moving every level here spares the copy its own barriers, and the move to ShaderReadOnly
    // below then covers the levels that were not written too.
    if (m_layout == Layout::Undefined) TransitionToLayout(commandBuffer, Layout::TransferDst);
    if (IsRenderTarget()) {
        // A partial upload keeps what the pending clear leaves around it; a whole one replaces it.
        if (rect != GSRect{0, 0, width, height}) {
            if (state == GSTextureState::ClearPending) CommitClear(commandBuffer);
        } else {
            state = GSTextureState::Valid;
        }
    }
    CopyBufferToImage(commandBuffer, rect, level, pitch, buffer, bufferOffset);
    TransitionToLayout(commandBuffer, Layout::ShaderReadOnly);
    // New level 0 contents make the smaller levels stale; an upload to another level leaves the
    // flag alone.
    if (usage == gs_texture_usage::kSampled && level == 0) mipmapsPending = true;
}

void GSTextureVK::CopyBufferToImage(VkCommandBuffer commandBuffer, const GSRect& rect, int32_t level, uint32_t pitch,
                                    VkBuffer buffer, uint32_t bufferOffset) {
    // Vulkan forbids Undefined as the new layout of a barrier, so the level could not be returned
    // to it after the copy.
    if (m_layout == Layout::Undefined) TransitionToLayout(commandBuffer, Layout::TransferDst);
    const bool moved = m_layout != Layout::TransferDst;
    if (moved) TransitionSubresourcesToLayout(commandBuffer, level, 1, m_layout, Layout::TransferDst);

    VkBufferImageCopy region = {};
    region.bufferOffset = bufferOffset;
    // Vulkan counts the row length in texels, not bytes: a 512-byte pitch is 128 for a 4-byte
    // format.
    region.bufferRowLength = PixelsPerRow(pitch);
    // Rounded up to whole blocks: 6 rows in a format with 4-row blocks take 8 in the buffer, while
    // the extent below stays 6.
    region.bufferImageHeight = alignUp(heightOf(rect), BlockDimension());
    region.imageSubresource = {ViewAspect(), static_cast<uint32_t>(level), 0, 1};
    region.imageOffset = {rect.left, rect.top, 0};
    region.imageExtent = {widthOf(rect), heightOf(rect), 1};
    vkCmdCopyBufferToImage(commandBuffer, buffer, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);

    // The first barrier left m_layout alone, so it still names the layout to go back to.
    if (moved) TransitionSubresourcesToLayout(commandBuffer, level, 1, Layout::TransferDst, m_layout);
}

void GSTextureVK::BuildMipChain() {
    const VkCommandBuffer commandBuffer = GetCommandBufferForUpdate();
    if (m_layout == Layout::Undefined) TransitionToLayout(commandBuffer, Layout::TransferSrc);
    // Halves per level but never drops below 1, as a long thin image runs out of one dimension
    // first: a width of 5 gives 5, 2, 1, 1.
    const auto extent = [](int32_t size, int32_t level) { return std::max(1, size >> level); };
    // Each level is scaled from the one before it, so they must be built in ascending order. With
    // a single level no blit is recorded.
    for (int32_t level = 1; level < mipLevels; ++level) {
        // Source and destination are levels of one image that need different layouts at the same
        // time, hence a barrier for each. The source is the level the last pass wrote, and its
        // barriers also order that write before this read.
        TransitionSubresourcesToLayout(commandBuffer, level - 1, 1, m_layout, Layout::TransferSrc);
        TransitionSubresourcesToLayout(commandBuffer, level, 1, m_layout, Layout::TransferDst);
        VkImageBlit blit = {};
        blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, static_cast<uint32_t>(level - 1), 0, 1};
        blit.srcOffsets[1] = {extent(width, level - 1), extent(height, level - 1), 1};
        blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, static_cast<uint32_t>(level), 0, 1};
        blit.dstOffsets[1] = {extent(width, level), extent(height, level), 1};
        vkCmdBlitImage(commandBuffer, m_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, m_image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
        TransitionSubresourcesToLayout(commandBuffer, level - 1, 1, Layout::TransferSrc, m_layout);
        TransitionSubresourcesToLayout(commandBuffer, level, 1, Layout::TransferDst, m_layout);
    }
}
