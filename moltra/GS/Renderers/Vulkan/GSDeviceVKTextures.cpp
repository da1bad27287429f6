// The device's side of textures: allocation with its one retry, read-back textures, the format table, the null
// texture, the attachment-less framebuffer, and the bindings a dying texture leaves.

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSDownloadTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKBuilders.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"

namespace {

// By GSTexture format code; the depth-stencil code is looked up apart.
constexpr VkFormat kNativeFormats[] = {
    VK_FORMAT_UNDEFINED,
    VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_A2B10G10R10_UNORM_PACK32,
    VK_FORMAT_R16G16B16A16_SFLOAT,
    VK_FORMAT_R16G16B16A16_UNORM,
    VK_FORMAT_D32_SFLOAT_S8_UINT,
    VK_FORMAT_R32_SFLOAT,
    VK_FORMAT_R8_UNORM,  // viewed with its red as alpha
    VK_FORMAT_R16_UINT,
    VK_FORMAT_R32_UINT,
    VK_FORMAT_R32_SFLOAT,  // primitive ids
    VK_FORMAT_BC1_RGBA_UNORM_BLOCK,
    VK_FORMAT_BC2_UNORM_BLOCK,
    VK_FORMAT_BC3_UNORM_BLOCK,
    VK_FORMAT_BC7_UNORM_BLOCK,
};
// Ties the table's length to the highest format code: 15 entries for codes 0 to 14. It does not
// check the order, so a new code needs its entry at the matching place.
static_assert(std::size(kNativeFormats) == gs_texture_format::kLast + 1);

}  // namespace

// The depth-stencil code takes the format from DepthStencilFormat and never reads its table entry.
// Codes past the end, 15 and up, give VK_FORMAT_UNDEFINED instead of reading outside the table.
VkFormat GSDeviceVK::LookupNativeFormat(uint8_t format) const {
    if (format == gs_texture_format::kDepthStencil) return DepthStencilFormat();
    return format < std::size(kNativeFormats) ? kNativeFormats[format] : VK_FORMAT_UNDEFINED;
}

// Framebuffer fetch takes precedence: where the device has it, the layout is not used even if the
// extension is present.
bool GSDeviceVK::UsesFeedbackLoopLayout() const {
    return m_optionalExtensions.vk_ext_attachment_feedback_loop_layout &&
           !HasFeature(gs_device_feature::kFramebufferFetch);
}

// The caller owns the returned pointer, which is null if the second attempt fails as well. The
// retry submits the current command buffer, so a caller must not hold on to that command buffer
// across this call.
GSTexture* GSDeviceVK::AllocateTexture(uint8_t usage, int32_t width, int32_t height, int32_t levels, uint8_t format) {
    std::unique_ptr<GSTextureVK> texture = GSTextureVK::Create(*this, usage, format, width, height, levels);
    if (!texture) {
        // Pooled textures and the memory the finished frames hold are given back first.
        EmptyTexturePool();
        ExecuteCommandBufferAndRestartRenderPass(true, "Couldn't allocate texture.");
        texture = GSTextureVK::Create(*this, usage, format, width, height, levels);
    }
    return texture.release();
}

std::unique_ptr<GSDownloadTexture> GSDeviceVK::NewReadbackTexture(uint32_t width, uint32_t height, uint8_t format) {
    return GSDownloadTextureVK::Create(*this, width, height, format);
}

bool GSDeviceVK::CreateNullTexture() {
    // The usages cover the roles in which it stands in for another texture, so a single texel
    // serves for sampling, feedback and storage alike.
    m_nullTexture = GSTextureVK::Create(
        *this, gs_texture_usage::kRenderTarget | gs_texture_usage::kFeedback | gs_texture_usage::kStorage,
        gs_texture_format::kColor, 1, 1, 1);
    if (!m_nullTexture) return false;
    const VkCommandBuffer commandBuffer = m_currentCommandBuffer;
    // The clear command requires the image in the transfer destination layout, so this transition
    // comes first and the one to General follows the clear. All of it is recorded in the current
    // command buffer, outside a render pass, where Vulkan requires a clear of this kind to be.
    m_nullTexture->TransitionToLayout(commandBuffer, GSTextureVK::Layout::ClearDst);
    const VkClearColorValue black = {};
    const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(commandBuffer, m_nullTexture->GetImage(), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1,
                         &range);
    m_nullTexture->TransitionToLayout(commandBuffer, GSTextureVK::Layout::General);
    // General's barrier waits for nothing: the clear is made visible here to the shaders that sample the texture
    // in place of a missing one, in this command buffer too.
    VkMemoryBarrier cleared = MakeVkStruct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    cleared.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    cleared.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(commandBuffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &cleared, 0,
                         nullptr, 0, nullptr);
    return true;
}

bool GSDeviceVK::CreateEmptyFramebuffer(uint32_t width, uint32_t height) {
    // Undefined formats for both colour and depth ask for a render pass without attachments, so
    // the size of the framebuffer comes from the arguments alone.
    const VkRenderPass renderPass = GetRenderPass(VK_FORMAT_UNDEFINED, VK_FORMAT_UNDEFINED,
                                                  VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                                  VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                                  VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE);
    if (!renderPass) return false;
    VKFramebufferBuilder builder;
    builder.SetRenderPass(renderPass);
    builder.SetSize(width, height, 1);
    m_emptyFramebuffer = builder.Create(m_device);
    return m_emptyFramebuffer != VK_NULL_HANDLE;
}

// Must run before the texture's image goes away, so that no binding still names it. Sampled slots
// fall back to the null texture, which keeps their descriptors valid, while targets are dropped
// altogether.
void GSDeviceVK::UnbindTexture(GSTextureVK* texture) {
    for (uint32_t slot = 0; slot < kTfxTextureCount; ++slot) {
        // The loop goes on after a match because one texture can sit in several slots. Each slot
        // has the dirty bit of its own number, so slot 2 raises bit value 4.
        if (m_tfxTextures[slot] != texture) continue;
        m_tfxTextures[slot] = m_nullTexture.get();
        m_dirtyFlags |= 1u << slot;
    }
    if (m_utilityTexture == texture) {
        m_utilityTexture = m_nullTexture.get();
        m_dirtyFlags |= kDirtyUtilityTexture;
    }
    if (m_currentRenderTarget == texture || m_currentDepthTarget == texture) {
        // The open pass may be using the framebuffer built on this texture, so it is ended before
        // the framebuffer is forgotten. Both targets are cleared even if only one matched, since
        // the framebuffer joins them.
        EndRenderPass();
        m_currentFramebuffer = VK_NULL_HANDLE;
        m_currentRenderTarget = nullptr;
        m_currentDepthTarget = nullptr;
    }
}
