// The state binders of the TFX and utility draws, the persistent TFX uniform descriptor set and the initial
// binding state. The binders record only what the dirty bits name.

#include <cstring>

#include "common/Console.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKBuilders.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"

namespace {

// What the vertex shader may read of the vertex ring and the vertex-shader resource ring.
constexpr uint32_t kVertexStorageRange = 0x2000000;
// 16 MiB, half of the 32 MiB vertex range above. Vulkan requires a descriptor's range to fit in
// its buffer, so each ring must be at least as large as its range here.
constexpr uint32_t kVertexShaderResourceRange = 0x1000000;
// The blend constant byte is a factor in 1/128ths.
constexpr float kBlendConstantScale = 1.0f / 128.0f;

// Bits ApplyTFXState consumes: all up to the push constants but the utility texture.
constexpr uint32_t kTfxConsumedBits = 0x3FEFF;
// Bits ApplyUtilityState consumes: the utility texture to the pipeline.
constexpr uint32_t kUtilityConsumedBits = 0x7F00;

}  // namespace

// Allocates and writes one set that serves the TFX draws from then on. New uniform data needs no
// new write, since ApplyTFXState moves the dynamic offsets and binds the same set again.
bool GSDeviceVK::CreatePersistentDescriptorSets() {
    VkDescriptorSetAllocateInfo info =
        MakeVkStruct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    info.descriptorPool = m_globalDescriptorPool;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &m_tfxUniformSetLayout;
    if (vkAllocateDescriptorSets(m_device, &info, &m_tfxDescriptorSet) != VK_SUCCESS)
        m_tfxDescriptorSet = VK_NULL_HANDLE;
    if (!m_tfxDescriptorSet) return false;

    VKDescriptorSetUpdateBuilder update;
    // The range is one block, not the ring. The dynamic offset given at bind time is added to the
    // 0 here, so a block placed at 512 is read from 512 onwards.
    update.AddBufferDescriptorWrite(m_tfxDescriptorSet, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                                    m_vertexUniformStreamBuffer.GetBuffer(), 0, kVertexUniformBlockSize);
    update.AddBufferDescriptorWrite(m_tfxDescriptorSet, 1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC,
                                    m_fragmentUniformStreamBuffer.GetBuffer(), 0, kFragmentUniformBlockSize);
    // This storage buffer has no dynamic offset and is seen from the start of the ring. Under the
    // same feature, ApplyTFXState pushes the vertex offsets of the draw as constants.
    if (HasFeature(gs_device_feature::kVsExpand))
        update.AddBufferDescriptorWrite(m_tfxDescriptorSet, 2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                        m_vertexStreamBuffer.GetBuffer(), 0, kVertexStorageRange);
    if (HasFeature(gs_device_feature::kCoverageAlpha))
        update.AddBufferDescriptorWrite(m_tfxDescriptorSet, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                        m_vertexShaderResourceBuffer.GetBuffer(), 0, kVertexShaderResourceRange);
    update.Update(m_device);
    return true;
}

// Sets the tracked state to match a command buffer in which nothing is bound yet. The null texture
// and the command buffer must exist.
void GSDeviceVK::InitializeBindingState() {
    m_tfxTextures.fill(m_nullTexture.get());
    m_utilityTexture = m_nullTexture.get();
    m_pointSampler = GetSampler(kPointSamplerKey);
    m_linearSampler = GetSampler(kLinearSamplerKey);
    // The key and the sampler describe the same choice and have to change together.
    m_samplerKey = kPointSamplerKey;
    m_drawSampler = m_pointSampler;
    // The utility binding is pushed with its sampler, so it holds one from the start.
    m_utilitySampler = m_pointSampler;
    // With these bits set and no bound layout, the first call of either binder cannot take its
    // early return and binds its layout's state in full.
    m_dirtyFlags = kDirtyAfterCommandBufferChange;
    m_boundLayout = BoundLayout::None;
    m_currentRenderTarget = m_currentDepthTarget = nullptr;
    m_currentFramebufferFeedback = 0;
    m_currentFramebuffer = VK_NULL_HANDLE;
    m_currentPipeline = VK_NULL_HANDLE;
    BindVertexStreamBuffer(m_currentCommandBuffer);
}

// Uploads changed uniform blocks, marks more state dirty if the layout was switched, then records
// what is marked. It returns false when a ring has no room even after the command buffer was
// executed; retried limits that to one attempt.
bool GSDeviceVK::ApplyTFXState(bool retried) {
    if (m_boundLayout == BoundLayout::TFX && m_dirtyFlags == 0) return true;
    // Work goes on with a copy, as later steps add bits to it. The member is cleared before the
    // uploads so that the bits a forced execution sets are still there for the retry.
    uint32_t flags = m_dirtyFlags;
    m_dirtyFlags &= ~kTfxConsumedBits;

    // The ring and the dynamic offset are references, so the loop below updates the device's
    // members through the table.
    struct UniformBlock {
        uint32_t bit;
        VKStreamBuffer& ring;
        const uint8_t* data;
        uint32_t size;
        uint32_t& dynamicOffset;
        const char* failure;
        const char* reason;
    };
    const UniformBlock blocks[] = {
        {kDirtyVertexUniforms, m_vertexUniformStreamBuffer, m_vertexUniforms.data(), kVertexUniformBlockSize,
         m_tfxDynamicOffsets[0], "VK: Failed to reserve vertex uniform space", "Ran out of vertex uniform space"},
        {kDirtyFragmentUniforms, m_fragmentUniformStreamBuffer, m_fragmentUniforms.data(), kFragmentUniformBlockSize,
         m_tfxDynamicOffsets[1], "VK: Failed to reserve pixel uniform space", "Ran out of pixel uniform space"},
    };
    // Dynamic offsets must be multiples of this limit, which ClampDeviceLimits has raised to at
    // least 32.
    const auto alignment = static_cast<uint32_t>(GetDeviceLimits().minUniformBufferOffsetAlignment);
    for (const UniformBlock& block : blocks) {
        if (!(flags & block.bit)) continue;
        if (!block.ring.ReserveMemory(block.size, alignment)) {
            if (retried) {
                ConsoleErrorf("%s", block.failure);
                return false;
            }
            // The execution marks everything dirty again, so the retry uploads both blocks.
            ExecuteCommandBufferAndRestartRenderPass(false, block.reason);
            // Starts afresh, because the local flags and any offset taken before the execution
            // belong to the old command buffer.
            return ApplyTFXState(true);
        }
        std::memcpy(block.ring.GetCurrentHostPointer(), block.data, block.size);
        // Read before the commit, which moves the ring past this block. Taken afterwards, the
        // offset would point at the free space behind the data.
        block.dynamicOffset = block.ring.GetCurrentOffset();
        block.ring.CommitMemory(block.size);
        // The new offset takes effect when the set is bound again, so an upload forces that bind.
        flags |= kDirtyTfxUniformSet;
    }

    if (m_boundLayout != BoundLayout::TFX) {
        m_boundLayout = BoundLayout::TFX;
        // The read-back slots may hold a target that has since left the layouts they are read in.
        for (const uint32_t slot : {kTfxRenderTargetRead, kTfxDepthRead}) {
            const GSTextureVK* texture = m_tfxTextures[slot];
            if (texture && texture->GetLayout() != GSTextureVK::Layout::ShaderReadOnly &&
                texture->GetLayout() != GSTextureVK::Layout::FeedbackLoop)
                m_tfxTextures[slot] = m_nullTexture.get();
        }
        // State bound through the utility layout cannot be counted on under this one, so the
        // textures, the uniform set and the push constants are recorded again even if none of them
        // changed.
        flags |= kDirtyTfxTextures | kDirtyTfxUniformSet | kDirtyPushConstants;
    }

    const VkCommandBuffer commandBuffer = m_currentCommandBuffer;
    if (flags & kDirtyTfxUniformSet)
        vkCmdBindDescriptorSets(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, m_tfxPipelineLayout, 0, 1,
                                &m_tfxDescriptorSet, static_cast<uint32_t>(m_tfxDynamicOffsets.size()),
                                m_tfxDynamicOffsets.data());
    if (HasFeature(gs_device_feature::kVsExpand) && (flags & kDirtyPushConstants)) {
        // Two vertex offsets, and zeros to fill the block. The copy in the member records what was
        // last pushed.
        m_pushedConstants = {m_drawVertexOffsets[0], m_drawVertexOffsets[1], 0, 0};
        vkCmdPushConstants(commandBuffer, m_tfxPipelineLayout, VK_SHADER_STAGE_VERTEX_BIT, 0, kPushConstantBlockSize,
                           m_pushedConstants.data());
    }
    if (flags & kDirtyTfxTextures) PushTfxTextures(flags);
    ApplyDynamicState(flags);
    return true;
}

// Bit n of dirty stands for texture slot n, so 0b101 writes slots 0 and 2. Slots left out keep
// what was pushed before. Push descriptors come from no pool, which is why the writes name a null
// set.
void GSDeviceVK::PushTfxTextures(uint32_t dirty) {
    // The render-target and depth reads are input attachments where texture barriers make attachments readable
    // in place and the feedback-loop layout is not used for it.
    const bool inputAttachments = HasFeature(gs_device_feature::kTextureBarrier) && !UsesFeedbackLoopLayout();
    VKDescriptorSetUpdateBuilder update;
    for (uint32_t slot = 0; slot < kTfxTextureCount; ++slot) {
        if (!(dirty & (1u << slot))) continue;
        const GSTextureVK* texture = m_tfxTextures[slot] ? m_tfxTextures[slot] : m_nullTexture.get();
        const VkImageView view = texture->GetView();
        const VkImageLayout layout = texture->GetVkLayout();
        switch (slot) {
            // Here the draw sampler goes in with the view, so a change of sampler has to mark this
            // slot dirty to take effect.
            case kTfxSource:
                update.AddCombinedImageSamplerDescriptorWrite(VK_NULL_HANDLE, slot, view, m_drawSampler, layout);
                break;
            case kTfxRenderTargetRead:
            case kTfxDepthRead:
                // An input attachment is written with the general layout, whatever layout the
                // texture reports. The other forms use the texture's own layout.
                if (inputAttachments)
                    update.AddInputAttachmentDescriptorWrite(VK_NULL_HANDLE, slot, view, VK_IMAGE_LAYOUT_GENERAL);
                else
                    update.AddImageDescriptorWrite(VK_NULL_HANDLE, slot, view, layout);
                break;
            case kTfxColorStorage:
            case kTfxDepthStorage:
                update.AddImageDescriptorWrite(VK_NULL_HANDLE, slot, view, layout, true);
                break;
            default:
                update.AddImageDescriptorWrite(VK_NULL_HANDLE, slot, view, layout);
                break;
        }
    }
    update.PushUpdate(m_currentCommandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, m_tfxPipelineLayout, 1);
}

// Shared by both binders, which pass their copy of the flags after clearing the member's bits. A
// null pipeline or index buffer is skipped, and its bit is then gone, so setting one later has to
// mark it dirty again.
void GSDeviceVK::ApplyDynamicState(uint32_t dirty) {
    const VkCommandBuffer commandBuffer = m_currentCommandBuffer;
    if ((dirty & kDirtyIndexBuffer) && m_boundIndexBuffer)
        vkCmdBindIndexBuffer(commandBuffer, m_boundIndexBuffer, 0, VK_INDEX_TYPE_UINT16);
    if ((dirty & kDirtyPipeline) && m_currentPipeline)
        vkCmdBindPipeline(commandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, m_currentPipeline);
    if (dirty & kDirtyViewport) vkCmdSetViewport(commandBuffer, 0, 1, &m_viewport);
    if (dirty & kDirtyScissor) {
        // Turns edges into an offset and a size: left 10, top 20, right 110, bottom 220 give 100
        // by 200 at (10, 20). Right and bottom must not lie before left and top, as a negative
        // difference would wrap to a huge unsigned size.
        const VkRect2D scissor = {{m_scissor.left, m_scissor.top},
                                  {static_cast<uint32_t>(m_scissor.right - m_scissor.left),
                                   static_cast<uint32_t>(m_scissor.bottom - m_scissor.top)}};
        vkCmdSetScissor(commandBuffer, 0, 1, &scissor);
    }
    if (dirty & kDirtyBlendConstants) {
        // 128 gives 1.0 and 255 gives about 1.99, so the factor can exceed one.
        const float constant = static_cast<float>(m_blendConstant) * kBlendConstantScale;
        const float constants[4] = {constant, constant, constant, constant};
        vkCmdSetBlendConstants(commandBuffer, constants);
    }
    // Widths other than 1.0 need the wideLines feature, which CreateDevice enables where the GPU
    // has it.
    if (dirty & kDirtyLineWidth) vkCmdSetLineWidth(commandBuffer, m_lineWidth);
}

// The counterpart of ApplyTFXState for utility draws. It uploads no uniform blocks from a ring
// here and returns true on both paths.
bool GSDeviceVK::ApplyUtilityState() {
    if (m_boundLayout == BoundLayout::Utility && m_dirtyFlags == 0) {
        // The push constants have no dirty bit here, so they are handled even when nothing else
        // changed. The argument tells whether the layout was switched.
        ApplyUtilityPushConstants(false);
        return true;
    }
    const uint32_t flags = m_dirtyFlags;
    // Clears bits 8 to 14 and no others. Pending TFX textures and uniforms stay marked for the
    // next ApplyTFXState.
    m_dirtyFlags &= ~kUtilityConsumedBits;
    const bool layoutChanged = m_boundLayout != BoundLayout::Utility;
    ApplyUtilityPushConstants(layoutChanged);
    if (layoutChanged || (flags & kDirtyUtilityTexture)) {
        m_boundLayout = BoundLayout::Utility;
        const GSTextureVK* texture = m_utilityTexture ? m_utilityTexture : m_nullTexture.get();
        VKDescriptorSetUpdateBuilder update;
        // The descriptor records the layout the texture has now, so the texture must still be in
        // that layout when the draw runs.
        update.AddCombinedImageSamplerDescriptorWrite(VK_NULL_HANDLE, 0, texture->GetView(), m_utilitySampler,
                                                      texture->GetVkLayout());
        update.PushUpdate(m_currentCommandBuffer, VK_PIPELINE_BIND_POINT_GRAPHICS, m_utilityPipelineLayout, 0);
    }
    ApplyDynamicState(flags);
    return true;
}
