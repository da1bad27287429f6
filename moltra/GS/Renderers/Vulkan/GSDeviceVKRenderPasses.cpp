// Render passes, made on demand from their 32-bit keys and kept while the device lives, the device's fixed passes,
// and the descriptor-set and pipeline layouts of the utility and TFX draws.

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKBuilders.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

namespace {

namespace feature = gs_device_feature;

// Vulkan requires pushed data to lie within the declared range, so the constants of a utility draw
// can take up at most 96 bytes. A shader needing more means raising this.
constexpr uint32_t kUtilityPushConstantSize = 96;
constexpr VkShaderStageFlags kVertexAndGeometry = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_GEOMETRY_BIT;

constexpr VkAttachmentLoadOp kLoad = VK_ATTACHMENT_LOAD_OP_LOAD;
constexpr VkAttachmentLoadOp kClear = VK_ATTACHMENT_LOAD_OP_CLEAR;
constexpr VkAttachmentLoadOp kDontCareLoad = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
constexpr VkAttachmentStoreOp kStore = VK_ATTACHMENT_STORE_OP_STORE;
constexpr VkAttachmentStoreOp kDontCareStore = VK_ATTACHMENT_STORE_OP_DONT_CARE;

// A subpass that depends on itself between framebuffer stages must be by region, meaning that a
// pixel waits for the same area and not for the whole image. The feedback-loop bit is added when
// the attachment is sampled in the feedback-loop layout.
VkDependencyFlags feedbackFlags(bool feedbackLayout) {
    return feedbackLayout ? VK_DEPENDENCY_BY_REGION_BIT | VK_DEPENDENCY_FEEDBACK_LOOP_BIT_EXT
                          : VK_DEPENDENCY_BY_REGION_BIT;
}

}  // namespace

VkFormat GSDeviceVK::DepthStencilFormat() const {
    // Both formats hold depth as a 32-bit float, so depth precision does not change with the
    // stencil feature.
    return HasFeature(feature::kStencilBuffer) ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_D32_SFLOAT;
}

// Looks the pass up by its packed key and creates it on a miss. The result can be null when
// creation fails; failures are not cached, so the same request tries again next time.
VkRenderPass GSDeviceVK::GetRenderPass(VkFormat colorFormat, VkFormat depthFormat, VkAttachmentLoadOp colorLoad,
                                       VkAttachmentStoreOp colorStore, VkAttachmentLoadOp depthLoad,
                                       VkAttachmentStoreOp depthStore, VkAttachmentLoadOp stencilLoad,
                                       VkAttachmentStoreOp stencilStore, bool colorFeedback, bool depthFeedback) {
    const RenderPassCacheKey key =
        RenderPassCacheKey::Make(colorFormat, depthFormat, colorLoad, colorStore, depthLoad, depthStore, stencilLoad,
                                 stencilStore, colorFeedback, depthFeedback);
    const auto found = m_renderPassCache.find(key.key);
    return found != m_renderPassCache.end() ? found->second : CreateCachedRenderPass(key);
}

// Lets a barrier inside the pass make colour writes visible to the fragment shader that reads the
// same attachment. Source and destination are both subpass 0, and Vulkan accepts such a barrier
// when the pass declares a matching self-dependency. The read is a shader read in the
// feedback-loop layout and an input attachment read otherwise.
VkSubpassDependency GSDeviceVK::ColorFeedbackDependency() const {
    const bool feedbackLayout = UsesFeedbackLoopLayout();
    return {0,
            0,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
            VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
            VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
            feedbackLayout ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_INPUT_ATTACHMENT_READ_BIT,
            feedbackFlags(feedbackLayout)};
}

// Depth is touched by the early and late tests as well as by the shader, so all three stages stand
// on both sides. The destination keeps the attachment accesses too, because later draws test
// against and write the same depth that the shader reads.
VkSubpassDependency GSDeviceVK::DepthFeedbackDependency() const {
    constexpr VkPipelineStageFlags kTestsAndShader = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT |
                                                     VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT |
                                                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
    constexpr VkAccessFlags kAttachment =
        VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    const bool feedbackLayout = UsesFeedbackLoopLayout();
    return {0,
            0,
            kTestsAndShader,
            kTestsAndShader,
            kAttachment,
            kAttachment | (feedbackLayout ? VK_ACCESS_SHADER_READ_BIT : VK_ACCESS_INPUT_ATTACHMENT_READ_BIT),
            feedbackFlags(feedbackLayout)};
}

// Builds a pass with one subpass and up to two attachments. The three counters grow as parts are
// added, so the arrays are filled without gaps, and the final create info points at just the
// filled entries.
VkRenderPass GSDeviceVK::CreateCachedRenderPass(RenderPassCacheKey key) {
    const bool feedbackLoopExtension = m_optionalExtensions.vk_ext_attachment_feedback_loop_layout;
    const bool framebufferFetch = HasFeature(feature::kFramebufferFetch);
    // Framebuffer fetch takes precedence: even when the feedback-loop extension is present, fetch
    // turns this off, and a colour feedback pass then uses the general layout with an input
    // attachment.
    const bool feedbackLayout = feedbackLoopExtension && !framebufferFetch;
    const bool hasColor = key.ColorFormat() != VK_FORMAT_UNDEFINED;
    const bool hasDepth = key.DepthFormat() != VK_FORMAT_UNDEFINED;
    // A feedback bit names an attachment that is read as well as written; without that attachment it is moot.
    const bool colorFeedback = hasColor && key.ColorFeedback();
    const bool depthFeedback = hasDepth && key.DepthFeedback();

    std::array<VkAttachmentDescription, 2> attachments{};
    std::array<VkAttachmentReference, 2> inputs{};
    std::array<VkSubpassDependency, 2> dependencies{};
    uint32_t attachmentCount = 0, inputCount = 0, dependencyCount = 0;
    VkAttachmentReference colorReference{}, depthReference{};

    if (hasColor) {
        const VkImageLayout layout = !colorFeedback   ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                     : feedbackLayout ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT
                                                      : VK_IMAGE_LAYOUT_GENERAL;
        // Initial and final layout are the same as the one used in the subpass, so the pass does
        // no transition itself. Images must already be in this layout when the pass begins and are
        // still in it afterwards.
        attachments[attachmentCount] = {0,
                                        key.ColorFormat(),
                                        VK_SAMPLE_COUNT_1_BIT,
                                        key.ColorLoad(),
                                        key.ColorStore(),
                                        kDontCareLoad,
                                        kDontCareStore,
                                        layout,
                                        layout};
        // The reference takes the index before the increment. Colour is therefore attachment 0,
        // and depth is 1 behind a colour attachment or 0 when it stands alone.
        colorReference = {attachmentCount++, layout};
        if (colorFeedback) {
            if (!feedbackLoopExtension || framebufferFetch) inputs[inputCount++] = colorReference;
            // Framebuffer fetch needs no barrier between overlapping draws, because the subpass
            // flag set below orders attachment access by rasterisation. Without fetch, the
            // self-dependency is what makes such a barrier legal.
            if (!framebufferFetch) dependencies[dependencyCount++] = ColorFeedbackDependency();
        }
    }
    if (hasDepth) {
        const VkImageLayout layout = !depthFeedback ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                     : HasFeature(feature::kDepthFeedback) && feedbackLayout
                                         ? VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT
                                         : VK_IMAGE_LAYOUT_GENERAL;
        attachments[attachmentCount] = {0,
                                        key.DepthFormat(),
                                        VK_SAMPLE_COUNT_1_BIT,
                                        key.DepthLoad(),
                                        key.DepthStore(),
                                        key.StencilLoad(),
                                        key.StencilStore(),
                                        layout,
                                        layout};
        depthReference = {attachmentCount++, layout};
        if (depthFeedback) {
            // Depth becomes an input attachment unless the feedback-loop layout is in use, where
            // the shader samples the image instead.
            if (!feedbackLayout) inputs[inputCount++] = depthReference;
            // Unlike colour, depth gets its dependency even with framebuffer fetch, since the
            // rasterisation-order flag below covers colour access alone.
            dependencies[dependencyCount++] = DepthFeedbackDependency();
        }
    }

    VkSubpassDescription subpass = {};
    subpass.flags = colorFeedback && framebufferFetch
                        ? VK_SUBPASS_DESCRIPTION_RASTERIZATION_ORDER_ATTACHMENT_COLOR_ACCESS_BIT_EXT
                        : 0;
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.inputAttachmentCount = inputCount;
    subpass.pInputAttachments = inputCount ? inputs.data() : nullptr;
    subpass.colorAttachmentCount = hasColor ? 1 : 0;
    subpass.pColorAttachments = hasColor ? &colorReference : nullptr;
    subpass.pDepthStencilAttachment = hasDepth ? &depthReference : nullptr;

    VkRenderPassCreateInfo info = MakeVkStruct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
    info.attachmentCount = attachmentCount;
    info.pAttachments = attachmentCount ? attachments.data() : nullptr;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = dependencyCount;
    info.pDependencies = dependencyCount ? dependencies.data() : nullptr;

    VkRenderPass renderPass = VK_NULL_HANDLE;
    const VkResult result = vkCreateRenderPass(m_device, &info, nullptr, &renderPass);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("CreateCachedRenderPass", result, "vkCreateRenderPass failed: ");
        return VK_NULL_HANDLE;
    }
    // Cached under the key as requested, feedback bits included, so later calls with the same
    // arguments find this pass.
    m_renderPassCache.emplace(key.key, renderPass);
    return renderPass;
}

// Creates the fixed passes up front, so later code can index the tables without a null test. The
// first failure returns false and leaves the remaining entries unset.
bool GSDeviceVK::CreateRenderPasses() {
    const VkFormat depthFormat = DepthStencilFormat();
    const bool stencil = HasFeature(feature::kStencilBuffer);
    constexpr VkFormat kColorFormats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_UNORM};
    // The order matches Vulkan's enum values, LOAD 0, CLEAR 1 and DONT_CARE 2. The output chain
    // indexes m_utilityColorRenderPasses with those enum values directly, so reordering this list
    // would hand it the wrong pass.
    constexpr VkAttachmentLoadOp kLoadOps[] = {kLoad, kClear, kDontCareLoad};

    for (uint32_t rt = 0; rt < 2; ++rt)
        for (uint32_t ds = 0; ds < 2; ++ds)
            for (uint32_t colorFormat = 0; colorFormat < 2; ++colorFormat)
                for (uint32_t stencilLoad = 0; stencilLoad < 2; ++stencilLoad)
                    for (uint32_t colorFeedback = 0; colorFeedback < 2; ++colorFeedback)
                        for (uint32_t depthFeedback = 0; depthFeedback < 2; ++depthFeedback)
                            for (uint32_t colorLoad = 0; colorLoad < 3; ++colorLoad)
                                for (uint32_t depthLoad = 0; depthLoad < 3; ++depthLoad) {
                                    // The table has 2^6 * 3 * 3 = 576 entries, many of which share
                                    // a pass. With rt 0, for instance, the two colour formats and
                                    // three colour load ops give six entries with identical
                                    // arguments, and the cache returns one pass for all six.
                                    VkRenderPass& entry =
                                        m_tfxRenderPasses[rt][ds][colorFormat][stencilLoad][colorFeedback]
                                                         [depthFeedback][colorLoad][depthLoad];
                                    // An absent attachment gets the undefined format and DONT_CARE
                                    // for its operations, so indices that mean nothing for it do
                                    // not create extra passes. Stencil is loaded when depth, the
                                    // index and the feature all agree, and its result is not kept
                                    // after the pass.
                                    entry = GetRenderPass(
                                        rt ? kColorFormats[colorFormat] : VK_FORMAT_UNDEFINED,
                                        ds ? depthFormat : VK_FORMAT_UNDEFINED,
                                        rt ? kLoadOps[colorLoad] : kDontCareLoad, rt ? kStore : kDontCareStore,
                                        ds ? kLoadOps[depthLoad] : kDontCareLoad, ds ? kStore : kDontCareStore,
                                        ds && stencilLoad && stencil ? kLoad : kDontCareLoad, kDontCareStore,
                                        colorFeedback, depthFeedback);
                                    if (!entry) return false;
                                }

    for (uint32_t load = 0; load < 3; ++load) {
        m_utilityColorRenderPasses[load] =
            GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, kLoadOps[load], kStore, kDontCareLoad,
                          kDontCareStore, kDontCareLoad, kDontCareStore);
        if (!m_utilityColorRenderPasses[load]) return false;
    }
    for (uint32_t load = 0; load < 3; ++load) {
        // The same three load ops in the same order for passes that write depth alone; stencil
        // contents are neither loaded nor kept.
        m_depthRenderPasses[load] = GetRenderPass(VK_FORMAT_UNDEFINED, depthFormat, kDontCareLoad, kDontCareStore,
                                                  kLoadOps[load], kStore, kDontCareLoad, kDontCareStore);
        if (!m_depthRenderPasses[load]) return false;
    }
    // Existing depth is loaded and kept while stencil starts cleared and is stored, so a following
    // pass that loads stencil can test against what was written here. Without a stencil buffer the
    // stencil operations fall back to DONT_CARE.
    m_dateSetupRenderPass = GetRenderPass(VK_FORMAT_UNDEFINED, depthFormat, kDontCareLoad, kDontCareStore, kLoad,
                                          kStore, stencil ? kClear : kDontCareLoad, stencil ? kStore : kDontCareStore);
    return m_dateSetupRenderPass != VK_NULL_HANDLE;
}

// Each builder is used again after Create, with binding 0 added anew, so this code counts on
// Create leaving the builder empty. Set layouts come before the pipeline layouts that refer to
// them, and the first failure returns false.
bool GSDeviceVK::CreatePipelineLayouts() {
    VKDescriptorSetLayoutBuilder setLayout;
    VKPipelineLayoutBuilder pipelineLayout;

    // A push descriptor set is written straight into the command buffer, so utility draws can
    // change their one texture without allocating a set.
    setLayout.SetPushFlag();
    setLayout.AddBinding(0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    if (!(m_utilityDescriptorSetLayout = setLayout.Create(m_device))) return false;

    pipelineLayout.AddDescriptorSet(m_utilityDescriptorSetLayout);
    // Vertex and fragment stages share one range starting at 0. Vulkan requires every push to name
    // all the stages whose ranges overlap the bytes it updates, so pushes with this layout name
    // both.
    pipelineLayout.AddPushConstants(VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                    kUtilityPushConstantSize);
    if (!(m_utilityPipelineLayout = pipelineLayout.Create(m_device))) return false;

    // Dynamic uniform buffers take their offset when the set is bound, so one set can serve many
    // draws whose constants lie at different places in the same buffer.
    setLayout.AddBinding(0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, kVertexAndGeometry);
    setLayout.AddBinding(1, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_FRAGMENT_BIT);
    // Bindings 2 and 3 keep their numbers whichever features are on. With coverage alpha but no
    // vertex expansion, the set has bindings 0, 1 and 3, and the shader numbering does not shift.
    if (HasFeature(feature::kVsExpand))
        setLayout.AddBinding(2, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT);
    if (HasFeature(feature::kCoverageAlpha))
        setLayout.AddBinding(3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT);
    if (!(m_tfxUniformSetLayout = setLayout.Create(m_device))) return false;

    // The descriptor type must agree with how the render pass exposes a feedback attachment: an
    // input attachment when texture barriers work without the feedback-loop layout, and a sampled
    // image in the other cases. The render-target and depth reads both use it.
    const VkDescriptorType attachmentRead = HasFeature(feature::kTextureBarrier) && !UsesFeedbackLoopLayout()
                                                ? VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT
                                                : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    constexpr VkShaderStageFlags kFragment = VK_SHADER_STAGE_FRAGMENT_BIT;
    setLayout.SetPushFlag();
    setLayout.AddBinding(kTfxSource, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, kFragment);
    setLayout.AddBinding(kTfxPalette, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, kFragment);
    setLayout.AddBinding(kTfxRenderTargetRead, attachmentRead, 1, kFragment);
    setLayout.AddBinding(kTfxPrimitiveId, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, kFragment);
    setLayout.AddBinding(kTfxDepthRead, attachmentRead, 1, kFragment);
    setLayout.AddBinding(kTfxColorStorage, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, kFragment);
    setLayout.AddBinding(kTfxDepthStorage, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, kFragment);
    if (!(m_tfxTextureSetLayout = setLayout.Create(m_device))) return false;

    // The order of these calls sets the set numbers: uniforms are set 0 and textures are set 1,
    // which the TFX shaders and the code that binds the sets must follow.
    pipelineLayout.AddDescriptorSet(m_tfxUniformSetLayout);
    pipelineLayout.AddDescriptorSet(m_tfxTextureSetLayout);
    // The push range exists when vertex expansion is on; without it this layout accepts no push
    // constants at all.
    if (HasFeature(feature::kVsExpand))
        pipelineLayout.AddPushConstants(VK_SHADER_STAGE_VERTEX_BIT, 0, kPushConstantBlockSize);
    return (m_tfxPipelineLayout = pipelineLayout.Create(m_device)) != VK_NULL_HANDLE;
}
