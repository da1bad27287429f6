#pragma once

// A Vulkan texture: an image with its memory (or a swap-chain image it wraps without owning), one view over all
// its levels, and the layout the recorded command buffers leave it in. Every use records the barrier it needs
// through the texture's own transition. Render targets and depth-stencils cache the framebuffers they are
// attached to, shared with the other texture of each pair. Its objects are released through the device's frame
// slots, so no command buffer in flight still uses them. GS thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "moltra/GS/Renderers/Common/GSTexture.h"
#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"

class GSDeviceVK;
namespace vkmem {
struct Allocation;
}

class GSTextureVK final : public GSTexture {
public:
    // The tracked layout; each has the image layout, access mask and pipeline stage of GSTextureVK.cpp's table.
    enum class Layout : uint32_t {
        Undefined,
        Preinitialized,
        ColorAttachment,
        DepthStencilAttachment,
        ShaderReadOnly,
        ClearDst,
        TransferSrc,
        TransferDst,
        TransferSelf,
        PresentSrc,
        FeedbackLoop,  // attached and read by the shader at once
        ReadWriteImage,
        ComputeReadWriteImage,
        General,
    };
    static constexpr uint32_t kLayoutCount = 14;

    // A framebuffer this texture is attached to, with the other texture of the pair (null: alone).
    struct LinkedFramebuffer {
        uint8_t depthSampled = 0;
        uint8_t feedback = 0;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        GSTextureVK* other = nullptr;
    };

    static constexpr int32_t kNoMappedLevel = 0x7FFFFFFF;

    // Null, after a report, when the image, its memory or its view cannot be made; nothing is left behind.
    static std::unique_ptr<GSTextureVK> Create(GSDeviceVK& device, uint8_t usage, uint8_t format, int32_t width,
                                               int32_t height, int32_t levels);
    // A texture over an image of someone else's, which it never destroys.
    static std::unique_ptr<GSTextureVK> Adopt(GSDeviceVK& device, VkImage image, uint8_t usage, uint8_t format,
                                              int32_t width, int32_t height, int32_t levels, VkFormat vkFormat);
    // Destroys the Vulkan objects once the current slot's work has completed.
    ~GSTextureVK() override;
    GSTextureVK(const GSTextureVK&) = delete;
    GSTextureVK& operator=(const GSTextureVK&) = delete;

    void* ApiHandle() override { return this; }
    // Transfers (GSTextureVKTransfers.cpp).
    bool UploadRect(const GSRect& rect, const void* pixels, uint32_t pitch, int32_t level) override;
    bool Map(GSTextureMap& out, const GSRect* rect, int32_t level) override;
    void Unmap() override;
    void BuildMipChain() override;
    bool HasStorageUsage() const override { return m_layout == Layout::ReadWriteImage; }

    // Without defer the objects go at once (the device is idle); the texture is then empty.
    void Destroy(bool defer);

    // A pending clear is recorded in the current command buffer, outside any render pass.
    void CommitClear();
    // Records the clear of a render target or depth-stencil; any other texture ends the process.
    void CommitClear(VkCommandBuffer commandBuffer);

    // Records the barrier between two layouts of a level range; the tracked layout is left as it is.
    void TransitionSubresourcesToLayout(VkCommandBuffer commandBuffer, int32_t firstLevel, int32_t levelCount,
                                        Layout oldLayout, Layout newLayout);
    // Moves every level to a layout and tracks it; nothing when the texture is in it already.
    void TransitionToLayout(VkCommandBuffer commandBuffer, Layout layout);
    void TransitionToLayout(Layout layout);  // in the device's current command buffer
    // Tracks a layout without a barrier (an image the swap chain hands out anew).
    void SetLayout(Layout layout) { m_layout = layout; }
    Layout GetLayout() const { return m_layout; }
    VkImageLayout GetVkLayout() const;

    // The framebuffer of this texture with another (or alone), for a render pass that loads and stores them;
    // created on first use and kept until either texture dies. Null when it cannot be made.
    VkFramebuffer GetLinkedFramebuffer(GSTextureVK* other, bool feedback, bool depthSampled);
    VkFramebuffer GetFramebuffer(bool feedback) { return GetLinkedFramebuffer(nullptr, feedback, false); }
    const std::vector<LinkedFramebuffer>& GetLinkedFramebuffers() const { return m_framebuffers; }

    // Records the copy of rows from a buffer into a level, moving the level to TransferDst for it.
    void CopyBufferToImage(VkCommandBuffer commandBuffer, const GSRect& rect, int32_t level, uint32_t pitch,
                           VkBuffer buffer, uint32_t bufferOffset);

    VkImage GetImage() const { return m_image; }
    VkImageView GetView() const { return m_view; }
    // The view its framebuffers attach: depth and stencil for a depth-stencil format with stencil, else GetView.
    VkImageView GetAttachmentView() const { return m_attachmentView ? m_attachmentView : m_view; }
    VkFormat GetVkFormat() const { return m_vkFormat; }
    // The aspect of its views and copies: depth for the depth-stencil format, colour for every other.
    VkImageAspectFlags ViewAspect() const;
    // The aspects its barriers cover.
    VkImageAspectFlags BarrierAspect() const;
    bool IsAdopted() const { return m_allocation == nullptr; }
    // The fence counter of the last command buffer that used the texture.
    uint64_t GetUseFenceCounter() const { return m_useFenceCounter; }
    void SetUseFenceCounter(uint64_t counter) { m_useFenceCounter = counter; }

private:
    GSTextureVK(GSDeviceVK& device, uint8_t usage, uint8_t format, int32_t width, int32_t height, int32_t levels,
                VkImage image, vkmem::Allocation* allocation, VkImageView view, VkFormat vkFormat);

    // The draw command buffer, or for a sampled texture the current slot has not used, the init command buffer.
    VkCommandBuffer GetCommandBufferForUpdate();
    // Room in the texture ring, executing the command buffer once when it is full.
    bool ReserveUploadSpace(uint32_t size);
    // Steps shared by UploadRect and Unmap once the rows are in a buffer.
    void FinishUpload(const GSRect& rect, int32_t level, uint32_t pitch, VkBuffer buffer, uint32_t bufferOffset);

    GSDeviceVK& m_device;
    VkImage m_image = VK_NULL_HANDLE;
    vkmem::Allocation* m_allocation = nullptr;  // null for an adopted image
    VkImageView m_view = VK_NULL_HANDLE;
    VkImageView m_attachmentView = VK_NULL_HANDLE;  // null: the attachment is m_view
    VkFormat m_vkFormat = VK_FORMAT_UNDEFINED;
    Layout m_layout = Layout::Undefined;
    uint64_t m_useFenceCounter = 0;
    int32_t m_mappedLevel = kNoMappedLevel;
    GSRect m_mapRect;
    std::vector<LinkedFramebuffer> m_framebuffers;
};
