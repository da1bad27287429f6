// Render passes from their keys, the device's fixed passes and its layouts, on lavapipe in the configurations
// the options give it. The oracle: the create infos captured at the entry table, against the key rules.

#include <gmock/gmock.h>

#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

using testing::ElementsAre;
using vk_test::CallReal;
using vk_test::ScopedVkEntry;

// Short names for the load and store operations, so that the long argument lists of GetRenderPass
// below stay readable.
constexpr VkAttachmentLoadOp kLoad = VK_ATTACHMENT_LOAD_OP_LOAD;
constexpr VkAttachmentLoadOp kDontCare = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
constexpr VkAttachmentStoreOp kStore = VK_ATTACHMENT_STORE_OP_STORE;
constexpr VkAttachmentStoreOp kDontStore = VK_ATTACHMENT_STORE_OP_DONT_CARE;

// What a vkCreateRenderPass was asked for.
struct CapturedPass {
    // Copies, not pointers: Vulkan guarantees the arrays behind a create info only while the call
    // runs, and the tests look at them after it has returned.
    std::vector<VkAttachmentDescription> attachments;
    VkSubpassDescriptionFlags subpassFlags = 0;
    std::vector<VkAttachmentReference> inputs;
    std::vector<VkSubpassDependency> dependencies;
};

// Keeps a copy of each render pass create info that goes through the entry table while the object
// lives. Where a test declares it decides what it sees: ahead of CreateDevice it also collects the
// passes made for the device, after it only those the test asks for. The wrapper holds this
// object's address, so the object has to stay where it was constructed.
class RenderPassWatch {
public:
    RenderPassWatch()
        : m_wrap([this](VkDevice d, const VkRenderPassCreateInfo* info, const VkAllocationCallbacks* a,
                        VkRenderPass* pass) {
              // Only subpass 0 is recorded, so the checks built on this describe passes with a
              // single subpass.
              const VkSubpassDescription& subpass = info->pSubpasses[0];
              // The pointer pairs become vectors; a count of zero gives an empty range, and so an
              // empty vector. The entry is added ahead of the real call, so a creation that fails
              // would be listed as well.
              passes.push_back({{info->pAttachments, info->pAttachments + info->attachmentCount},
                                subpass.flags,
                                {subpass.pInputAttachments, subpass.pInputAttachments + subpass.inputAttachmentCount},
                                {info->pDependencies, info->pDependencies + info->dependencyCount}});
              // The real function still runs, so the device gets a usable handle and carries on as
              // it would without the watch.
              return CallReal<vkCreateRenderPass>(d, info, a, pass);
          }) {}
    // Declared ahead of m_wrap, so that the vector exists before the wrapper can be called and is
    // destroyed after it.
    std::vector<CapturedPass> passes;

private:
    ScopedVkEntry<vkCreateRenderPass> m_wrap;
};

class VKRenderPassTest : public vk_test::VKTest {};

// The cache seen from both sides: a key that has been made is answered without a new create, and a
// key whose create failed leaves no entry behind, so that asking again reaches Vulkan again.
TEST_F(VKRenderPassTest, OneKeyMakesOnePassAndAFailureIsTriedAgain) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    int creates = 0;
    bool failing = false;
    // Installed once the device is up, so creates leaves out the passes made during CreateDevice.
    // The lambda reads failing by reference, which lets the test switch failure on and off without
    // replacing the wrapper.
    ScopedVkEntry<vkCreateRenderPass> watch(
        [&](VkDevice d, const VkRenderPassCreateInfo* info, const VkAllocationCallbacks* a, VkRenderPass* pass) {
            ++creates;
            // The count goes up before this choice, so a refused create is counted too. When
            // failing, the real function is not called at all.
            return failing ? VK_ERROR_OUT_OF_HOST_MEMORY : CallReal<vkCreateRenderPass>(d, info, a, pass);
        });
    const VkRenderPass first = device->GetRenderPass(VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_UNDEFINED);
    ASSERT_NE(first, VK_NULL_HANDLE);
    EXPECT_EQ(device->GetRenderPass(VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_UNDEFINED), first);
    // Two requests, one create: the second handle came from the cache. It also shows that
    // CreateDevice had not already made this key, or the count would be 0.
    EXPECT_EQ(creates, 1);

    // Taken after the first key went in, so that the later sizes measure the second key alone.
    const size_t cached = device->GetRenderPassCache().size();
    failing = true;
    EXPECT_EQ(device->GetRenderPass(VK_FORMAT_R32_UINT, VK_FORMAT_UNDEFINED), VK_NULL_HANDLE);
    EXPECT_TRUE(HasLine("(CreateCachedRenderPass) vkCreateRenderPass failed:  (-1: VK_ERROR_OUT_OF_HOST_MEMORY)"))
        << LinesText();
    // A null handle stored under the key would be found by the next lookup and returned for good,
    // so the size must not move.
    EXPECT_EQ(device->GetRenderPassCache().size(), cached);
    failing = false;
    EXPECT_NE(device->GetRenderPass(VK_FORMAT_R32_UINT, VK_FORMAT_UNDEFINED), VK_NULL_HANDLE);
    EXPECT_EQ(device->GetRenderPassCache().size(), cached + 1);
    // One create for the first key, one refused and one successful for the second: 1 + 1 + 1 = 3.
    EXPECT_EQ(creates, 3);
}

// A colour attachment the shader reads too, on the three kinds of device lavapipe can be made into.
TEST_F(VKRenderPassTest, ColourFeedbackPassesFollowHowTheDeviceReadsAttachments) {
    // The first two flags are settings made before the device is created; the fields after them
    // are what the pass must then look like.
    struct Config {
        const char* name;
        bool disableFetch, withholdFeedbackLoop;
        VkImageLayout layout;
        VkSubpassDescriptionFlags subpassFlags;
        size_t inputs;
        std::vector<std::pair<VkAccessFlags, VkDependencyFlags>> dependencies;  // destination access, flags
    };
    // The feedback loop extension is withheld only in the last row, yet the second expects the
    // general layout and an input attachment: framebuffer fetch, when enabled, goes ahead of the
    // feedback loop layout. That is why the first row has to disable fetch to get its layout.
    const Config kConfigs[] = {
        {"feedback loop layout",
         true,
         false,
         VK_IMAGE_LAYOUT_ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT,
         0,
         0,
         {{VK_ACCESS_SHADER_READ_BIT, 9}}},
        {"framebuffer fetch", false, false, VK_IMAGE_LAYOUT_GENERAL, 0x10, 1, {}},
        {"neither", true, true, VK_IMAGE_LAYOUT_GENERAL, 0, 1, {{VK_ACCESS_INPUT_ATTACHMENT_READ_BIT, 1}}},
    };
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(c.name);
        ActiveGSOptions.DisableFramebufferFetch = c.disableFetch;
        // Filled only for the row that needs it, and before CreateDevice, as the extension list
        // has to be edited before the device is made from it. Being local to the loop body, the
        // edit ends with its iteration, after ShutdownDevice.
        std::optional<vk_test::DeviceExtensionEdit> withhold;
        if (c.withholdFeedbackLoop)
            withhold.emplace([](VkPhysicalDevice, std::vector<VkExtensionProperties>& list) {
                vk_test::Withhold(list, VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME);
            });
        ASSERT_TRUE(CreateDevice()) << LinesText();
        // Declared after CreateDevice, so passes[0] is the one requested next and not one of the
        // device's own.
        RenderPassWatch watch;
        ASSERT_NE(device->GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, kLoad, kStore, kLoad, kStore,
                                        kDontCare, kDontStore, true, false),
                  VK_NULL_HANDLE);
        // Exactly one create also shows that this key was not in the cache yet; a cached key would
        // leave the list empty and nothing to examine.
        ASSERT_EQ(watch.passes.size(), 1u);
        const CapturedPass& pass = watch.passes[0];
        ASSERT_EQ(pass.attachments.size(), 1u);
        // With the same layout at both ends the pass performs no transition, so the image must
        // already be in that layout when the pass begins and stays in it afterwards.
        EXPECT_EQ(pass.attachments[0].initialLayout, c.layout);
        EXPECT_EQ(pass.attachments[0].finalLayout, c.layout);
        EXPECT_EQ(pass.subpassFlags, c.subpassFlags);
        // An assertion that stops the test, because inputs[0] is read next when one is expected.
        ASSERT_EQ(pass.inputs.size(), c.inputs);
        if (c.inputs) {
            EXPECT_EQ(pass.inputs[0].layout, c.layout);
        }
        std::vector<std::pair<VkAccessFlags, VkDependencyFlags>> dependencies;
        for (const VkSubpassDependency& d : pass.dependencies) {
            // Source and destination are both subpass 0, a self-dependency. Vulkan asks for one
            // before a pipeline barrier may be recorded inside a render pass, which is how a draw
            // can read what an earlier draw wrote. The framebuffer fetch row expects none, so this
            // loop does not run for it.
            EXPECT_EQ(d.srcSubpass, 0u);
            EXPECT_EQ(d.dstSubpass, 0u);
            EXPECT_EQ(d.srcStageMask, 0x400u);
            EXPECT_EQ(d.dstStageMask, 0x80u);
            EXPECT_EQ(d.srcAccessMask, 0x180u);
            dependencies.emplace_back(d.dstAccessMask, d.dependencyFlags);
        }
        // Compares number, order and values together, so a missing or additional dependency fails
        // here as well.
        EXPECT_EQ(dependencies, c.dependencies);

        // A feedback bit without its attachment changes nothing of the pass (the TFX table asks for such keys;
        // these two are not among them, so that they are made here).
        watch.passes.clear();
        // Colour feedback is set while the colour format is undefined, so the pass has a depth
        // attachment only.
        ASSERT_NE(device->GetRenderPass(VK_FORMAT_UNDEFINED, device->DepthStencilFormat(), kDontCare, kDontStore, kLoad,
                                        kDontStore, kDontCare, kDontStore, true, false),
                  VK_NULL_HANDLE);
        // The mirror case: depth feedback is set while the depth format is undefined, leaving only
        // a colour attachment.
        ASSERT_NE(device->GetRenderPass(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_UNDEFINED, kLoad, kStore, kLoad, kStore,
                                        kDontCare, kDontStore, false, true),
                  VK_NULL_HANDLE);
        ASSERT_EQ(watch.passes.size(), 2u);
        for (const CapturedPass& p : watch.passes) {
            EXPECT_TRUE(p.inputs.empty());
            EXPECT_TRUE(p.dependencies.empty());
            EXPECT_EQ(p.subpassFlags, 0u);
        }
        // The ordinary attachment layouts, in the order of the two requests: depth first, then
        // colour. A feedback bit that took effect would show here as the layout of the row.
        EXPECT_EQ(watch.passes[0].attachments[0].initialLayout, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
        EXPECT_EQ(watch.passes[1].attachments[0].initialLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        // How attachments are read is settled when the device is created, so each row needs a
        // device of its own.
        ShutdownDevice();
    }
}

// The TFX table, the utility colour passes, the depth passes and the DATE stencil pass: 7 colour choices
// (none, or two formats by three load ops) by the depth choices (none, or three load ops, each with or without a
// stencil load when the device has a stencil buffer) by the four feedback pairs, the others among them but the
// DATE pass that clears stencil.
TEST_F(VKRenderPassTest, CreateRenderPassesMakesThePassesOfTheKeyRules) {
    // Only disableFetch is a setting. The stencil field is a result: with fetch disabled the
    // device is expected to report a stencil buffer, and without that it is not.
    struct Config {
        const char* name;
        bool disableFetch;
        bool stencil;
        size_t passes;
    };
    // Beyond the key rules' 112 and 197 passes, the utility pipelines' targets add six: one float, two integer and
    // one depth-only convert target, and the DATE image's passes with depth.
    for (const Config c : {Config{"defaults", false, false, 112 + 6}, Config{"stencil", true, true, 197 + 6}}) {
        SCOPED_TRACE(c.name);
        ActiveGSOptions.DisableFramebufferFetch = c.disableFetch;
        // Ahead of CreateDevice this time, since the passes to be counted are made inside it.
        RenderPassWatch watch;
        ASSERT_TRUE(CreateDevice()) << LinesText();
        EXPECT_EQ(device->HasFeature(gs_device_feature::kStencilBuffer), c.stencil);
        // Without stencil there are 1 + 3 = 4 depth choices, so 7 x 4 x 4 = 112 keys. With it
        // there are 1 + 3 x 2 = 7, so 7 x 7 x 4 = 196, and the DATE pass that clears stencil makes
        // 197. The six utility passes bring the totals to 118 and 203.
        EXPECT_EQ(device->GetRenderPassCache().size(), c.passes);
        // As many creates as cache entries: no key was created twice during start-up.
        EXPECT_EQ(watch.passes.size(), c.passes);
        // Format indexes 0 and 1 must hold a pass in every slot, even where the slot has no colour
        // target, while index 2 must be null throughout. A draw can therefore index the table with
        // either of the two formats without meeting a null handle.
        const TfxRenderPassTable& table = device->GetTfxRenderPasses();
        // [colour target][depth target][colour format][stencil][colour feedback][depth feedback][loads]
        for (const auto& colorTarget : table)
            for (const auto& depthTarget : colorTarget)
                for (uint32_t format = 0; format < 3; ++format)
                    for (const auto& stencil : depthTarget[format])
                        for (const auto& colorFeedback : stencil)
                            for (const auto& depthFeedback : colorFeedback)
                                for (const auto& colorLoad : depthFeedback)
                                    for (const VkRenderPass pass : colorLoad)
                                        ASSERT_EQ(pass != VK_NULL_HANDLE, format < 2);
        // The depth format of every pass with depth.
        const VkFormat depth = c.stencil ? VK_FORMAT_D32_SFLOAT_S8_UINT : VK_FORMAT_D32_SFLOAT;
        // A single pass with the other depth format would not be compatible with framebuffers and
        // pipelines built for this one, so all the captured attachments are searched, not just
        // those of the TFX passes.
        for (const CapturedPass& p : watch.passes)
            for (const VkAttachmentDescription& a : p.attachments)
                if (a.format == VK_FORMAT_D32_SFLOAT || a.format == VK_FORMAT_D32_SFLOAT_S8_UINT) {
                    ASSERT_EQ(a.format, depth);
                }
        ShutdownDevice();
    }
}

// The part of a descriptor set layout binding that differs between layouts. The defaulted
// comparison is what lets whole vectors be compared, and ElementsAre match, in the order the
// bindings were given.
struct Binding {
    uint32_t binding;
    VkDescriptorType type;
    VkShaderStageFlags stages;
    friend bool operator==(const Binding&, const Binding&) = default;
};

// The five layouts, captured in creation order: utility set, utility pipeline, TFX uniform set, TFX texture set,
// TFX pipeline.
TEST_F(VKRenderPassTest, LayoutsHaveTheirBindingsStagesAndPushRanges) {
    // uniformSet lists the expected bindings in order; a tfxPushSize of 0 means that the pipeline
    // layout has no push range.
    struct Config {
        const char* name;
        bool disableExpand, coverageAlpha;
        std::vector<Binding> uniformSet;
        uint32_t tfxPushSize;
    };
    constexpr VkDescriptorType kDynamic = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    constexpr VkDescriptorType kStorage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    // Disabling vertex shader expansion removes storage binding 2 and the 16-byte push range
    // together, while coverage alpha adds storage binding 3 and leaves the push range alone.
    const Config kConfigs[] = {
        {"vs_expand", false, false, {{0, kDynamic, 9}, {1, kDynamic, 0x10}, {2, kStorage, 1}}, 16},
        {"no vs_expand", true, false, {{0, kDynamic, 9}, {1, kDynamic, 0x10}}, 0},
        {"coverage_alpha",
         false,
         true,
         {{0, kDynamic, 9}, {1, kDynamic, 0x10}, {2, kStorage, 1}, {3, kStorage, 1}},
         16},
    };
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(c.name);
        // Both options are written in every iteration, so no row inherits a value from the one
        // before, and ahead of CreateDevice, which makes the layouts.
        ActiveGSOptions.DisableVertexShaderExpand = c.disableExpand;
        ActiveGSOptions.DeviceFeatureOptionA = c.coverageAlpha;
        // Declared ahead of the two wrappers that append to them by reference, so they outlive the
        // wrappers at the end of the iteration.
        std::vector<std::pair<VkDescriptorSetLayoutCreateFlags, std::vector<Binding>>> sets;
        std::vector<std::pair<uint32_t, std::vector<VkPushConstantRange>>> pipelines;  // set count, ranges
        ScopedVkEntry<vkCreateDescriptorSetLayout> setWatch([&](VkDevice d, const VkDescriptorSetLayoutCreateInfo* info,
                                                                const VkAllocationCallbacks* a,
                                                                VkDescriptorSetLayout* layout) {
            std::vector<Binding> bindings;
            for (uint32_t i = 0; i < info->bindingCount; ++i) {
                const VkDescriptorSetLayoutBinding& b = info->pBindings[i];
                // Checked here for every layout, so the count needs no field in Binding.
                EXPECT_EQ(b.descriptorCount, 1u);
                bindings.push_back({b.binding, b.descriptorType, b.stageFlags});
            }
            sets.emplace_back(info->flags, bindings);
            return CallReal<vkCreateDescriptorSetLayout>(d, info, a, layout);
        });
        ScopedVkEntry<vkCreatePipelineLayout> pipelineWatch([&](VkDevice d, const VkPipelineLayoutCreateInfo* info,
                                                                const VkAllocationCallbacks* a,
                                                                VkPipelineLayout* layout) {
            pipelines.emplace_back(info->setLayoutCount, std::vector<VkPushConstantRange>(
                                                             info->pPushConstantRanges,
                                                             info->pPushConstantRanges + info->pushConstantRangeCount));
            return CallReal<vkCreatePipelineLayout>(d, info, a, layout);
        });
        ASSERT_TRUE(CreateDevice()) << LinesText();
        // Sets and pipeline layouts are captured in separate lists, each in its own creation
        // order, and the checks below go by index. A layout created earlier or in between would
        // shift the ones after it.
        ASSERT_EQ(sets.size(), 4u);  // the last is the spin dispatch's
        ASSERT_EQ(pipelines.size(), 3u);
        constexpr VkShaderStageFlags kFragment = VK_SHADER_STAGE_FRAGMENT_BIT;
        EXPECT_EQ(sets[0].first,
                  VkDescriptorSetLayoutCreateFlags{VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR});
        EXPECT_THAT(sets[0].second, ElementsAre(Binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kFragment}));
        EXPECT_EQ(pipelines[0].first, 1u);
        ASSERT_EQ(pipelines[0].second.size(), 1u);
        EXPECT_EQ(pipelines[0].second[0].stageFlags, VkShaderStageFlags{VK_SHADER_STAGE_VERTEX_BIT | kFragment});
        // Within the 128 bytes of push constants that every Vulkan device must offer, as are the
        // 16 and 4 bytes further down.
        EXPECT_EQ(pipelines[0].second[0].size, 96u);
        // No push descriptor flag here: Vulkan does not allow dynamic uniform buffers in a push
        // descriptor set, and bindings 0 and 1 are of that type.
        EXPECT_EQ(sets[1].first, 0u);
        EXPECT_EQ(sets[1].second, c.uniformSet);
        EXPECT_EQ(sets[2].first,
                  VkDescriptorSetLayoutCreateFlags{VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR});
        // Lavapipe reads attachments through framebuffer fetch: bindings 2 and 4 are input attachments.
        constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        constexpr VkDescriptorType kInput = VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT;
        constexpr VkDescriptorType kImage = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        // Number and order are fixed as well as content. Input attachments may be visible to the
        // fragment stage only, which bindings 2 and 4 keep to.
        EXPECT_THAT(sets[2].second, ElementsAre(Binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kFragment},
                                                Binding{1, kSampled, kFragment}, Binding{2, kInput, kFragment},
                                                Binding{3, kSampled, kFragment}, Binding{4, kInput, kFragment},
                                                Binding{5, kImage, kFragment}, Binding{6, kImage, kFragment}));
        // The uniform set and the texture set together.
        EXPECT_EQ(pipelines[1].first, 2u);
        // Vulkan requires a push range to be larger than zero, so having none shows as an empty
        // list and not as a range of size 0.
        if (c.tfxPushSize) {
            ASSERT_EQ(pipelines[1].second.size(), 1u);
            EXPECT_EQ(pipelines[1].second[0].stageFlags, VkShaderStageFlags{VK_SHADER_STAGE_VERTEX_BIT});
            EXPECT_EQ(pipelines[1].second[0].size, c.tfxPushSize);
        } else {
            EXPECT_TRUE(pipelines[1].second.empty());
        }
        constexpr VkShaderStageFlags kCompute = VK_SHADER_STAGE_COMPUTE_BIT;
        // The spin dispatch has a set and a pipeline layout of its own: one storage buffer and a
        // 4-byte push range, both for the compute stage alone.
        EXPECT_THAT(sets[3].second, ElementsAre(Binding{0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kCompute}));
        EXPECT_EQ(pipelines[2].first, 1u);
        ASSERT_EQ(pipelines[2].second.size(), 1u);
        EXPECT_EQ(pipelines[2].second[0].stageFlags, kCompute);
        EXPECT_EQ(pipelines[2].second[0].size, 4u);
        ShutdownDevice();
    }
}

}  // namespace
