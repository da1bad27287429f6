// The Vulkan texture: its creation and adoption, its layouts and their barriers, its clears, its linked
// framebuffers and its destruction.

#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"

#include <algorithm>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "moltra/GS/GSPerfCounters.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKBuilders.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

namespace {

constexpr const char* kSource = "GS/Renderers/Vulkan/GSTextureVK";

// Render targets and depth-stencils at least this large get memory of their own.
constexpr int32_t kDedicatedMinWidth = 512;
constexpr int32_t kDedicatedMinHeight = 448;
constexpr float kColorByteScale = 1.0f / 255.0f;

using Layout = GSTextureVK::Layout;

// One side of a barrier: what is waited for when leaving a layout, or what waits when entering it.
struct BarrierSide {
    VkImageLayout layout;
    // Zero where the barrier has no memory access to make available or visible.
    VkAccessFlags access;
    VkPipelineStageFlags stage;
};

// Leaving and entering each layout, FeedbackLoop aside (it depends on the device and the texture).
struct LayoutSides {
    BarrierSide leaving, entering;
};

// Blending and loading read the attachment as well as writing it, so both directions are named.
constexpr VkAccessFlags kColorAttachmentAccess =
    VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
constexpr VkAccessFlags kDepthAttachmentAccess =
    VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
// Depth may be tested and written before or after the fragment shader runs, so a barrier has to
// cover both stages.
constexpr VkPipelineStageFlags kDepthTestStages =
    VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags kShaderReadWrite = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;

constexpr BarrierSide same(VkImageLayout layout, VkAccessFlags access, VkPipelineStageFlags stage) {
    return {layout, access, stage};
}

// Indexed by the numeric value of Layout, so the rows must keep the enum's order and a new layout
// needs its row at the matching place. The two sides differ only for Preinitialized and General.
// ClearDst and TransferDst have equal sides but are separate layouts, so moving from one to the
// other still records a barrier that orders a clear before a later copy.
constexpr LayoutSides kLayoutSides[GSTextureVK::kLayoutCount] = {
    // Undefined
    {same(VK_IMAGE_LAYOUT_UNDEFINED, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT),
     same(VK_IMAGE_LAYOUT_UNDEFINED, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT)},
    // Preinitialized
    {same(VK_IMAGE_LAYOUT_PREINITIALIZED, VK_ACCESS_HOST_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT),
     same(VK_IMAGE_LAYOUT_PREINITIALIZED, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT)},
    // ColorAttachment
    {same(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kColorAttachmentAccess,
          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT),
     same(VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kColorAttachmentAccess,
          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT)},
    // DepthStencilAttachment
    {same(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, kDepthAttachmentAccess, kDepthTestStages),
     same(VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, kDepthAttachmentAccess, kDepthTestStages)},
    // ShaderReadOnly
    {same(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT),
     same(VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT)},
    // ClearDst
    {same(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT),
     same(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT)},
    // TransferSrc
    {same(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT),
     same(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT)},
    // TransferDst
    {same(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT),
     same(VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT)},
    // TransferSelf
    {same(VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_PIPELINE_STAGE_TRANSFER_BIT),
     same(VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_PIPELINE_STAGE_TRANSFER_BIT)},
    // PresentSrc: entering it waits for all earlier commands
    {same(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT),
     same(VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT)},
    // FeedbackLoop
    {},
    // ReadWriteImage
    {same(VK_IMAGE_LAYOUT_GENERAL, kShaderReadWrite, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT),
     same(VK_IMAGE_LAYOUT_GENERAL, kShaderReadWrite, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT)},
    // ComputeReadWriteImage
    {same(VK_IMAGE_LAYOUT_GENERAL, kShaderReadWrite, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT),
     same(VK_IMAGE_LAYOUT_GENERAL, kShaderReadWrite, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT)},
    // General
    {same(VK_IMAGE_LAYOUT_GENERAL, 0, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT),
     same(VK_IMAGE_LAYOUT_GENERAL, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT)},
};

// The feedback loop: attached and read by the fragment shader, through the feedback-loop layout or as an input
// attachment.
BarrierSide feedbackLoopSide(bool depth, bool feedbackLayout) {
    const VkImageLayout layout =
        feedbackLayout ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT : VK_IMAGE_LAYOUT_GENERAL;
    // Without the feedback-loop layout the shader reads the target as an input attachment, which
    // has an access bit of its own. The choice must agree with the image usage that Create() asks
    // for under kFeedback.
    const VkAccessFlags read = feedbackLayout ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
    // One result serves for both leaving and entering, so it names the attachment work and the
    // fragment shader's reads together.
    if (depth) return {layout, kDepthAttachmentAccess | read, kDepthTestStages | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT};
    return {layout, kColorAttachmentAccess | read,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT};
}

// Describes a 2D view of one array layer that starts at level 0 and covers the given number of
// levels.
VkImageViewCreateInfo viewInfo(VkImage image, VkFormat format, VkImageAspectFlags aspect, uint32_t levels,
                               bool alphaFromRed) {
    VkImageViewCreateInfo info = MakeVkStruct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    // Shaders then see a one-channel texel in alpha alone: a stored byte of 128 samples as (0, 0,
    // 0, 0.502). Left untouched, the zeroed components mean identity, so each channel reads
    // itself.
    if (alphaFromRed)
        info.components = {VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ZERO,
                           VK_COMPONENT_SWIZZLE_R};
    info.subresourceRange = {aspect, 0, levels, 0, 1};
    return info;
}

}  // namespace

// Takes over the view, and the image too when an allocation comes with it. A null allocation marks
// an image that belongs to someone else, which Destroy() leaves alive.
GSTextureVK::GSTextureVK(GSDeviceVK& device, uint8_t usageType, uint8_t formatCode, int32_t w, int32_t h,
                         int32_t levels, VkImage image, vkmem::Allocation* allocation, VkImageView view,
                         VkFormat vkFormat)
    : m_device(device), m_image(image), m_allocation(allocation), m_view(view), m_vkFormat(vkFormat) {
    usage = usageType;
    format = formatCode;
    width = w;
    height = h;
    mipLevels = levels;
}

GSTextureVK::~GSTextureVK() {
    Destroy(true);
}

// Makes the image, then its views, and hands them to the texture only when all have succeeded.
// Each failure path releases what was made before it and returns null, so callers must check the
// result.
std::unique_ptr<GSTextureVK> GSTextureVK::Create(GSDeviceVK& device, uint8_t usage, uint8_t format, int32_t width,
                                                 int32_t height, int32_t levels) {
    const VkFormat vkFormat = device.LookupNativeFormat(format);
    VkImageCreateInfo info = MakeVkStruct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = vkFormat;
    info.extent = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1};
    info.mipLevels = static_cast<uint32_t>(levels);
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Transfer use is asked for whatever the usage bits say: CommitClear() writes the image as a
    // transfer destination, and readbacks copy from it as a transfer source.
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (usage & gs_texture_usage::kRenderTarget) info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    if (usage & gs_texture_usage::kFeedback)
        info.usage |= device.UsesFeedbackLoopLayout() ? VK_IMAGE_USAGE_ATTACHMENT_FEEDBACK_LOOP_BIT_EXT
                                                      : VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;
    if (usage & gs_texture_usage::kDepthStencil) info.usage |= VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    if (usage & gs_texture_usage::kStorage) info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;

    // Both sides must reach their minimum: a 512x448 target gets dedicated memory, while a
    // 1024x256 target or a large texture that is only sampled does not.
    const bool target = usage & (gs_texture_usage::kRenderTarget | gs_texture_usage::kDepthStencil);
    vkmem::AllocationCreateInfo memory;
    // An allocation that would go over the memory budget fails instead of being forced through, so
    // the out-of-memory result below can occur in normal running.
    memory.flags = vkmem::kAllocationWithinBudget;
    if (target && width >= kDedicatedMinWidth && height >= kDedicatedMinHeight)
        memory.flags |= vkmem::kAllocationDedicated;
    memory.usage = vkmem::MemoryUsage::GpuOnly;
    memory.requiredFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;

    VkImage image = VK_NULL_HANDLE;
    vkmem::Allocation* allocation = nullptr;
    VkResult result = device.GetAllocator()->CreateImage(info, memory, &image, &allocation);
    // Running out of device memory gets only a developer console line, while other failures go
    // through the Vulkan error report. Both return null with nothing to release.
    if (result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        ConsoleDevf("Failed to allocate device memory for %ux%u texture", width, height);
        return nullptr;
    }
    if (result != VK_SUCCESS) {
        ReportVulkanResult("Create", result, "vmaCreateImage failed: ");
        return nullptr;
    }

    // The aspect follows the format here, as it does in ViewAspect() and BarrierAspect(), while
    // Adopt() takes it from the usage bits.
    const bool depth = format == gs_texture_format::kDepthStencil;
    const VkImageViewCreateInfo view =
        viewInfo(image, vkFormat, depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, info.mipLevels,
                 format == gs_texture_format::kUNorm8);
    VkImageView made = VK_NULL_HANDLE;
    result = vkCreateImageView(device.GetDevice(), &view, nullptr, &made);
    // A depth-stencil attachment is attached with both aspects, so that clears and tests reach the stencil;
    // shaders sample the depth alone through the first view.
    VkImageView attachment = VK_NULL_HANDLE;
    if (result == VK_SUCCESS && (usage & gs_texture_usage::kDepthStencil) && vkFormat == VK_FORMAT_D32_SFLOAT_S8_UINT) {
        const VkImageViewCreateInfo both = viewInfo(
            image, vkFormat, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, info.mipLevels, false);
        result = vkCreateImageView(device.GetDevice(), &both, nullptr, &attachment);
        // The first view is released here because the shared failure path below frees only the
        // image.
        if (result != VK_SUCCESS) vkDestroyImageView(device.GetDevice(), made, nullptr);
    }
    if (result != VK_SUCCESS) {
        ReportVulkanResult("Create", result, "vkCreateImageView failed: ");
        device.GetAllocator()->DestroyImage(image, allocation);
        return nullptr;
    }
    auto texture = std::unique_ptr<GSTextureVK>(
        new GSTextureVK(device, usage, format, width, height, levels, image, allocation, made, vkFormat));
    texture->m_attachmentView = attachment;
    return texture;
}

// Wraps an image created elsewhere. Only the view made here belongs to the texture. The format
// code and the usage bits must agree about depth, since the view's aspect comes from the usage and
// the aspect of later barriers from the format.
std::unique_ptr<GSTextureVK> GSTextureVK::Adopt(GSDeviceVK& device, VkImage image, uint8_t usage, uint8_t format,
                                                int32_t width, int32_t height, int32_t levels, VkFormat vkFormat) {
    const VkImageAspectFlags aspect =
        (usage & gs_texture_usage::kDepthStencil) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    const VkImageViewCreateInfo view = viewInfo(image, vkFormat, aspect, static_cast<uint32_t>(levels), false);
    VkImageView made = VK_NULL_HANDLE;
    const VkResult result = vkCreateImageView(device.GetDevice(), &view, nullptr, &made);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("Adopt", result, "vkCreateImageView failed: ");
        return nullptr;
    }
    return std::unique_ptr<GSTextureVK>(
        new GSTextureVK(device, usage, format, width, height, levels, image, nullptr, made, vkFormat));
}

void GSTextureVK::Destroy(bool defer) {
    // The handles are nulled at the end, so a second call, such as the destructor's after an
    // explicit Destroy(), stops here.
    if (!m_image && !m_view) return;
    m_device.UnbindTexture(this);

    const VkDevice device = m_device.GetDevice();
    // Teardown runs from user to used: framebuffers refer to views, and views refer to the image.
    // With defer set, each object goes to the device's deferred destruction, as recorded commands
    // may still use it. Without it the objects die at once, so the GPU must already be done with
    // them.
    for (const LinkedFramebuffer& linked : m_framebuffers) {
        // A framebuffer joining two textures is listed in both. The partner's entry has to go too,
        // or the partner could return a dead framebuffer or destroy it a second time.
        if (linked.other)
            std::erase_if(linked.other->m_framebuffers, [&](const LinkedFramebuffer& e) {
                return e.framebuffer == linked.framebuffer && e.other == this;
            });
        if (defer)
            m_device.DeferFramebufferDestruction(linked.framebuffer);
        else
            vkDestroyFramebuffer(device, linked.framebuffer, nullptr);
    }
    m_framebuffers.clear();

    // The second view exists only for some depth-stencil textures, so a null entry is normal and
    // is skipped.
    for (const VkImageView view : {m_view, m_attachmentView}) {
        if (!view) continue;
        if (defer)
            m_device.DeferImageViewDestruction(view);
        else
            vkDestroyImageView(device, view, nullptr);
    }
    // An adopted image has no allocation and is left to its owner.
    if (m_allocation) {
        if (defer)
            m_device.DeferImageDestruction(m_image, m_allocation);
        else
            m_device.GetAllocator()->DestroyImage(m_image, m_allocation);
    }
    m_image = VK_NULL_HANDLE;
    m_allocation = nullptr;
    m_view = VK_NULL_HANDLE;
    m_attachmentView = VK_NULL_HANDLE;
}

// Layouts and barriers.

VkImageAspectFlags GSTextureVK::ViewAspect() const {
    // Names a single aspect even when the image also has stencil, because a copy between an image
    // and a buffer may address only one. The readback code uses it for its copy region.
    return format == gs_texture_format::kDepthStencil ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// A layout barrier on a combined depth-stencil image has to name both aspects, unlike a copy or a
// sampled view. On a depth-only image the stencil bit would be invalid, hence the feature check.
VkImageAspectFlags GSTextureVK::BarrierAspect() const {
    if (format != gs_texture_format::kDepthStencil) return VK_IMAGE_ASPECT_COLOR_BIT;
    return m_device.HasFeature(gs_device_feature::kStencilBuffer)
               ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
               : VK_IMAGE_ASPECT_DEPTH_BIT;
}

// The leaving side will do, as both sides of a table row hold the same image layout. Passing false
// for depth is harmless for the same reason: it changes access and stages, not the layout.
VkImageLayout GSTextureVK::GetVkLayout() const {
    if (m_layout == Layout::FeedbackLoop) return feedbackLoopSide(false, m_device.UsesFeedbackLoopLayout()).layout;
    return kLayoutSides[static_cast<uint32_t>(m_layout)].leaving.layout;
}

// Records a barrier for a range of levels and leaves m_layout alone, so the caller must know the
// real old layout and either put the levels back or update the tracking. The readback code does
// the former, TransitionToLayout() the latter.
void GSTextureVK::TransitionSubresourcesToLayout(VkCommandBuffer commandBuffer, int32_t firstLevel, int32_t levelCount,
                                                 Layout oldLayout, Layout newLayout) {
    // A storage image is made an attachment first, so that its shader writes are waited for as such.
    if (oldLayout == Layout::ReadWriteImage && newLayout != Layout::ColorAttachment) {
        TransitionSubresourcesToLayout(commandBuffer, firstLevel, levelCount, Layout::ReadWriteImage,
                                       Layout::ColorAttachment);
        oldLayout = Layout::ColorAttachment;
    }

    const bool depth = format == gs_texture_format::kDepthStencil;
    const bool feedbackLayout = m_device.UsesFeedbackLoopLayout();
    // FeedbackLoop has an empty table row, so it must be caught before the lookup.
    const auto side = [&](Layout layout, bool leaving) {
        if (layout == Layout::FeedbackLoop) return feedbackLoopSide(depth, feedbackLayout);
        const LayoutSides& sides = kLayoutSides[static_cast<uint32_t>(layout)];
        return leaving ? sides.leaving : sides.entering;
    };
    // Going from ColorAttachment to ShaderReadOnly, for example, waits for colour output, makes
    // its writes available, and holds back fragment shader reads until they are visible.
    const BarrierSide from = side(oldLayout, true);
    const BarrierSide to = side(newLayout, false);

    VkImageMemoryBarrier barrier = MakeVkStruct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    barrier.srcAccessMask = from.access;
    barrier.dstAccessMask = to.access;
    // When this is Undefined, Vulkan may discard the old contents of the levels, so whatever must
    // survive needs its true old layout passed in.
    barrier.oldLayout = from.layout;
    barrier.newLayout = to.layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = m_image;
    barrier.subresourceRange = {BarrierAspect(), static_cast<uint32_t>(firstLevel), static_cast<uint32_t>(levelCount),
                                0, 1};
    // The stage of the old layout alone would miss work done in other stages, so presenting waits
    // on every stage.
    const VkPipelineStageFlags srcStage =
        newLayout == Layout::PresentSrc ? VkPipelineStageFlags{VK_PIPELINE_STAGE_ALL_COMMANDS_BIT} : from.stage;
    vkCmdPipelineBarrier(commandBuffer, srcStage, to.stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);

    // The two-step path is not counted twice. From ReadWriteImage to ShaderReadOnly the inner call
    // counts one; here oldLayout has already become ColorAttachment, so the second barrier adds
    // nothing.
    if ((IsRenderTarget() || IsDepthStencil()) &&
        (oldLayout == Layout::ReadWriteImage || newLayout == Layout::ReadWriteImage))
        GSGlobalPerfCounters.counters[gs_perf_counter::kBarriers] += 1;
}

void GSTextureVK::TransitionToLayout(VkCommandBuffer commandBuffer, Layout layout) {
    // Staying in one layout records no barrier, so this call gives no ordering between two uses in
    // the same layout, such as two shader writes in ReadWriteImage.
    if (m_layout == layout) return;
    // Treats all levels as being in m_layout, which is why code that moves a single level has to
    // restore it.
    TransitionSubresourcesToLayout(commandBuffer, 0, mipLevels, m_layout, layout);
    m_layout = layout;
}

void GSTextureVK::TransitionToLayout(Layout layout) {
    // No render pass is ended here, unlike in CommitClear(), so that is left to the caller.
    TransitionToLayout(m_device.GetCurrentCommandBuffer(), layout);
}

// Clears.

void GSTextureVK::CommitClear() {
    // A clear is only noted in the state until something needs the image's contents; without a
    // pending one this call costs nothing and leaves an open render pass alone.
    if (state != GSTextureState::ClearPending) return;
    // Vulkan forbids image clear commands inside a render pass.
    m_device.EndRenderPass();
    CommitClear(m_device.GetCurrentCommandBuffer());
}

// Clears whatever the state is and does not end a render pass, so a caller using this overload
// directly has to see to both.
void GSTextureVK::CommitClear(VkCommandBuffer commandBuffer) {
    if (!IsDepthStencil() && !IsRenderTarget())
        ReportAssertionFailure(kSource, __LINE__, "GSTextureVK::CommitClear", "Illegal texture type for clear.");
    // The texture stays in ClearDst afterwards. The transition to its next layout then supplies
    // the barrier that waits for the clear.
    TransitionToLayout(commandBuffer, Layout::ClearDst);
    if (IsDepthStencil()) {
        const VkClearDepthStencilValue value = {ClearDepth(), 0};
        // Only the depth of level 0 is cleared. The stencil value of 0 has no effect, as the range
        // does not name that aspect.
        const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
        vkCmdClearDepthStencilImage(commandBuffer, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    } else {
        VkClearColorValue value = {};
        if (format == gs_texture_format::kFloat32) {
            value.float32[0] = ClearDepth();  // the clear value's bits as a float
        } else {
            // The lowest byte is red and the highest alpha: 0x80FF0000 gives red 0, green 0, blue
            // 255 / 255 = 1.0 and alpha 128 / 255, about 0.502.
            for (int channel = 0; channel < 4; ++channel)
                value.float32[channel] = static_cast<float>((clearValue >> (8 * channel)) & 0xFF) * kColorByteScale;
        }
        const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(commandBuffer, m_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    }
    // Ends the pending state, so the next CommitClear() without arguments returns at once.
    state = GSTextureState::Valid;
}

// Framebuffers.

VkFramebuffer GSTextureVK::GetLinkedFramebuffer(GSTextureVK* other, bool feedback, bool depthSampled) {
    // A texture whose usage is exactly kSampled has no attachment use and cannot back a
    // framebuffer.
    if (usage == gs_texture_usage::kSampled)
        ReportAssertionFailure(kSource, __LINE__, "GSTextureVK::GetLinkedFramebuffer", "Texture is a render target");
    // The partner and both flags form the key, and a null partner is a valid key of its own. The
    // flags count because they also select the render pass the framebuffer is built against.
    for (const LinkedFramebuffer& linked : m_framebuffers)
        if (linked.other == other && linked.feedback == feedback && linked.depthSampled == depthSampled)
            return linked.framebuffer;

    // A colour texture takes its depth format from the partner, or none without one. A depth
    // texture fills the depth slot itself and leaves colour undefined.
    const bool color = IsRenderTarget();
    const VkFormat colorFormat = color ? m_vkFormat : VK_FORMAT_UNDEFINED;
    const VkFormat depthFormat = color ? (other ? other->m_vkFormat : VK_FORMAT_UNDEFINED) : m_vkFormat;
    // Load and store operations play no part in render pass compatibility, so the framebuffer also
    // works with passes that differ only in those, such as one that clears on load.
    const VkRenderPass renderPass = m_device.GetRenderPass(
        colorFormat, depthFormat, VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_LOAD,
        VK_ATTACHMENT_STORE_OP_STORE, VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE, feedback,
        depthSampled);
    if (!renderPass) return VK_NULL_HANDLE;

    VKFramebufferBuilder builder;
    // The attachment order must match the render pass, so this texture comes first and the partner
    // second.
    builder.AddAttachment(GetAttachmentView());
    if (other) builder.AddAttachment(other->GetAttachmentView());
    builder.SetRenderPass(renderPass);
    // The size is this texture's own. Vulkan requires each attachment to be at least as large as
    // the framebuffer, so the partner must not be smaller.
    builder.SetSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1);
    const VkFramebuffer framebuffer = builder.Create(m_device.GetDevice());
    // Nothing has been stored at this point, so a failed attempt is simply tried again on the next
    // call.
    if (!framebuffer) return VK_NULL_HANDLE;

    const auto flag = [](bool b) { return static_cast<uint8_t>(b); };
    // Listed with both textures, each naming the other, so that whichever is destroyed first can
    // find the framebuffer, remove the partner's entry and release it once.
    m_framebuffers.push_back({flag(depthSampled), flag(feedback), framebuffer, other});
    if (other) other->m_framebuffers.push_back({flag(depthSampled), flag(feedback), framebuffer, this});
    return framebuffer;
}
