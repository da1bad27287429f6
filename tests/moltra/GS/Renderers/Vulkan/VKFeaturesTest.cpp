// The device extensions confirmed against what the GPU reports, and the feature bits and format checks that
// follow. The oracles: lavapipe's own reports (through the table, altered where a case needs a GPU that lacks
// something) and what vkCreateDevice is asked for.

#include <gmock/gmock.h>

#include "tests/moltra/GS/Renderers/Vulkan/VKTestSupport.h"

namespace {

namespace feature = gs_device_feature;
using testing::Contains;
using testing::Not;

// One spelling serves the offered extension, the create watch and the lookup, so the three cannot
// drift apart.
constexpr char kNonSemanticInfo[] = "VK_KHR_shader_non_semantic_info";

class VKFeaturesTest : public vk_test::VKTest {};

// Finds a structure of the given type in an output chain.
template <typename T>
T* FindInChain(void* next, VkStructureType type) {
    // Vulkan chain structures all begin with sType and pNext, so each link can be read as a
    // VkBaseOutStructure. The cast on a match relies on the caller pairing T with the right type
    // value. A null start gives null.
    for (auto* s = static_cast<VkBaseOutStructure*>(next); s; s = s->pNext)
        if (s->sType == type) return reinterpret_cast<T*>(s);
    // Null is an ordinary result: a query need not chain the wanted structure, so the callers test
    // the pointer before writing to it.
    return nullptr;
}

TEST_F(VKFeaturesTest, LavapipeConfirmsItsExtensions) {
    ASSERT_TRUE(CreateDevice()) << LinesText();
    constexpr const char* kLines[] = {
        "VK_EXT_provoking_vertex is supported",
        "VK_EXT_calibrated_timestamps is supported",
        "VK_EXT_rasterization_order_attachment_access is supported",
        "VK_KHR_driver_properties is supported",
        "VK_EXT_attachment_feedback_loop_layout is supported",
        "VK_EXT_memory_budget is NOT supported",
        "VK_EXT_swapchain_maintenance1 is NOT supported",
        "VK_EXT_full_screen_exclusive is NOT supported",
        "VK_EXT_fragment_shader_interlock is NOT supported",
    };
    // Counted rather than searched for, so a report that is logged twice fails just as a missing
    // one does.
    for (const char* line : kLines) EXPECT_EQ(CountLines(line), 1u) << line << "\n" << LinesText();
    const VulkanOptionalExtensions& e = device->GetOptionalExtensions();
    EXPECT_TRUE(e.vk_ext_calibrated_timestamps);
    EXPECT_TRUE(e.vk_ext_line_rasterization);
    EXPECT_FALSE(e.vk_khr_shader_non_semantic_info);
}

TEST_F(VKFeaturesTest, TooFewPushDescriptorsRefuseTheDeviceOnceItExists) {
    // The wrapper has to stand before CreateDevice, because the limit is read while the device is
    // being set up.
    vk_test::ScopedVkEntry<vkGetPhysicalDeviceProperties2> properties(
        [](VkPhysicalDevice gpu, VkPhysicalDeviceProperties2* out) {
            // The real query runs first, as it would otherwise overwrite the altered limit.
            vk_test::CallReal<vkGetPhysicalDeviceProperties2>(gpu, out);
            if (auto* push = FindInChain<VkPhysicalDevicePushDescriptorPropertiesKHR>(
                    out->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR))
                push->maxPushDescriptors = 6;
        });
    vk_test::DeviceCreateWatch watch;
    EXPECT_FALSE(CreateDevice());
    // Six is one short of the required seven, the nearest value that must be refused.
    EXPECT_TRUE(HasLine("VK: maxPushDescriptors (6) is below required (7)")) << LinesText();
    // One recorded vkCreateDevice call and a live handle place the refusal after the creation, not
    // before it.
    EXPECT_EQ(watch.calls().size(), 1u);
    EXPECT_NE(device->GetDevice(), VK_NULL_HANDLE);
}

// The device asks for each extension feature only as far as the GPU reports it, so a GPU without Bresenham lines
// is not refused; the extension stays enabled and its flag is cleared.
TEST_F(VKFeaturesTest, WithoutBresenhamLinesTheLineExtensionStaysEnabledUnused) {
    // Only the one feature bit is altered after the real query; what else lavapipe reports stays
    // as it is.
    vk_test::ScopedVkEntry<vkGetPhysicalDeviceFeatures2> features(
        [](VkPhysicalDevice gpu, VkPhysicalDeviceFeatures2* out) {
            vk_test::CallReal<vkGetPhysicalDeviceFeatures2>(gpu, out);
            if (auto* lines = FindInChain<VkPhysicalDeviceLineRasterizationFeaturesEXT>(
                    out->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_LINE_RASTERIZATION_FEATURES_EXT))
                lines->bresenhamLines = VK_FALSE;
        });
    vk_test::DeviceCreateWatch watch;
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_EQ(CountLines("VK: bresenhamLines is not supported."), 1u);
    EXPECT_FALSE(device->GetOptionalExtensions().vk_ext_line_rasterization);
    EXPECT_TRUE(watch.Enabled("VK_EXT_line_rasterization"));
    // The comparison is with an optional that holds VK_FALSE, so a request that left the value out
    // altogether would fail too. The at() call throws if no creation was recorded.
    EXPECT_EQ(watch.calls().at(0).bresenhamLines, std::optional<VkBool32>(VK_FALSE));
}

// Each case leaves one of the two clocks out of the reported time domains. The flag must then be
// cleared and the calibration entry must stay untouched.
TEST_F(VKFeaturesTest, CalibratedTimestampsNeedTheDeviceAndTheHostClock) {
    struct Case {
        const char* why;
        std::vector<VkTimeDomainEXT> domains;
    };
    const Case kCases[] = {
        {"no host clock", {VK_TIME_DOMAIN_DEVICE_EXT}},
        {"no device clock", {VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.why);
        // Lines from the previous case's device would otherwise add to the count of one expected
        // below.
        ClearLines();
        // Follows Vulkan's two-call pattern: a null output asks for the number of domains, a
        // second call fills the array.
        vk_test::ScopedVkEntry<vkGetPhysicalDeviceCalibrateableTimeDomainsEXT> domains(
            [&](VkPhysicalDevice, uint32_t* count, VkTimeDomainEXT* out) {
                // The caller's capacity is read from *count here, before the next line overwrites
                // it with the number available.
                if (out) std::copy_n(c.domains.begin(), std::min<size_t>(*count, c.domains.size()), out);
                *count = static_cast<uint32_t>(c.domains.size());
                return VK_SUCCESS;
            });
        // Nothing is forwarded: reaching this entry at all is the failure, since a calibration
        // would ask for a clock that the GPU did not report.
        vk_test::ScopedVkEntry<vkGetCalibratedTimestampsEXT> calibrations(
            [](VkDevice, uint32_t, const VkCalibratedTimestampInfoEXT*, uint64_t*, uint64_t*) {
                ADD_FAILURE() << "calibrated without both clocks";
                return VK_ERROR_UNKNOWN;
            });
        ASSERT_TRUE(CreateDevice()) << LinesText();
        EXPECT_FALSE(device->GetOptionalExtensions().vk_ext_calibrated_timestamps);
        EXPECT_EQ(CountLines("VK_EXT_calibrated_timestamps is NOT supported"), 1u);
        // The device goes before the two wrappers leave scope, and the next case starts from a
        // fresh one.
        ShutdownDevice();
    }
}

// The match ignores case and accepts a word cut short, but not one that runs on: "TR" sets the
// flag, "truer" does not.
TEST_F(VKFeaturesTest, EnvironmentFlagIsAnyBeginningOfAYesWord) {
    struct Case {
        const char* value;
        bool set;
    };
    constexpr Case kCases[] = {{"Yes", true}, {"y", true},    {"TR", true},  {"", true},   {"ENABLED", true},
                               {"1", true},   {"off", false}, {"no", false}, {"2", false}, {"truer", false}};
    for (const Case& c : kCases) EXPECT_EQ(IsVulkanEnvironmentFlagSet(c.value), c.set) << '"' << c.value << '"';
}

TEST_F(VKFeaturesTest, NonSemanticShaderInfoIsEnabledOnlyWhenAskedFor) {
    struct Case {
        const char* value;
        bool enabled;
    };
    constexpr Case kCases[] = {{"Yes", true}, {"off", false}};
    // Lavapipe has no such extension: a wrapper offers it, and takes it out again before the driver sees it.
    vk_test::DeviceExtensionEdit offer([](VkPhysicalDevice, auto& list) { vk_test::Offer(list, kNonSemanticInfo); });
    // The extension is on offer in both cases, so the environment variable alone decides the
    // outcome.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        // Set before CreateDevice, which is where its effect on the extension list is observed.
        vk_test::ScopedEnv variable("USE_NON_SEMANTIC_DEBUG_INFO", c.value);
        vk_test::DeviceCreateWatch watch({kNonSemanticInfo});
        ASSERT_TRUE(CreateDevice()) << LinesText();
        // The list passed to vkCreateDevice and the flag kept by the device are checked
        // separately, as either could be wrong alone.
        EXPECT_EQ(watch.Enabled(kNonSemanticInfo), c.enabled);
        EXPECT_EQ(device->GetOptionalExtensions().vk_khr_shader_non_semantic_info, c.enabled);
        ShutdownDevice();
    }
}

// TextureBarrierMode x DisableFramebufferFetch on lavapipe.
struct MatrixRow {
    // In the rows, -1 leaves barriers available on lavapipe and 0 turns them off.
    int8_t textureBarrierMode;
    bool disableFramebufferFetch;
    // Across the four rows framebuffer fetch appears only together with barriers, and the stencil
    // buffer exactly where fetch is absent.
    bool textureBarrier, framebufferFetch, stencilBuffer;
    // Follows stencilBuffer: the combined D32 and S8 format with it, plain D32 without.
    VkFormat depthFormat;
    // Equals textureBarrier in each of the rows.
    bool depthFeedback;
};

class VKFeatureMatrixTest : public VKFeaturesTest, public testing::WithParamInterface<MatrixRow> {};

TEST_P(VKFeatureMatrixTest, FeatureBitsFollowTheOptions) {
    const MatrixRow& row = GetParam();
    // The options are set before CreateDevice, because the feature bits are settled during
    // creation.
    ActiveGSOptions.DeviceFeatureOverrideA = row.textureBarrierMode;
    ActiveGSOptions.DisableFramebufferFetch = row.disableFramebufferFetch;
    ActiveGSOptions.UpscaleMultiplier = 4.0f;
    std::vector<VkFormat> queried;
    // Records the order of the format queries and passes each one on unchanged, so the checks see
    // lavapipe's own answers.
    vk_test::ScopedVkEntry<vkGetPhysicalDeviceFormatProperties> formats(
        [&](VkPhysicalDevice gpu, VkFormat format, VkFormatProperties* out) {
            queried.push_back(format);
            vk_test::CallReal<vkGetPhysicalDeviceFormatProperties>(gpu, format, out);
        });
    ASSERT_TRUE(CreateDevice()) << LinesText();

    EXPECT_EQ(device->HasFeature(feature::kTextureBarrier), row.textureBarrier);
    EXPECT_EQ(device->HasFeature(feature::kFramebufferFetch), row.framebufferFetch);
    EXPECT_EQ(device->HasFeature(feature::kStencilBuffer), row.stencilBuffer);
    EXPECT_EQ(device->HasFeature(feature::kDepthFeedback), row.depthFeedback);
    // The depth-stencil format is checked first for its stencil, then as texture format 5 (the fifth of nine).
    ASSERT_EQ(queried.size(), 10u);
    // The combined format is asked about first in every row, even where plain D32 is chosen in the
    // end.
    EXPECT_EQ(queried[0], VK_FORMAT_D32_SFLOAT_S8_UINT);
    // The stencil check takes index 0, so texture format n sits at index n, and format 5 at index
    // 5.
    EXPECT_EQ(queried[5], row.depthFormat);

    // CAS sharpening comes with its pipelines.
    for (uint32_t bit : {feature::kVsExpand, feature::kPrimitiveId, feature::kPointExpand, feature::kLineExpand,
                         feature::kPreferFreshTextures, feature::kDepthTestAndSample, feature::kCasSharpening})
        EXPECT_TRUE(device->HasFeature(bit)) << bit;
    for (uint32_t bit : {feature::kPointSamplerWorkaround, feature::kFramebufferCopy, feature::kCoverageAlpha,
                         feature::kRasterizerOrderedViews})
        EXPECT_FALSE(device->HasFeature(bit)) << bit;
    EXPECT_EQ(device->maxTextureSize, 16384u);
    // Comparing two booleans checks both directions: the line must appear in the mode 0 rows and
    // be absent from the others.
    EXPECT_EQ(HasLine("VK: Texture buffers are disabled. This may break some graphical effects."),
              row.textureBarrierMode == 0);
    // Every row keeps barriers or stencil, so the warning for lacking both must stay away.
    EXPECT_FALSE(HasLine("GSDeviceVK_NoTextureBarrierOrStencilBuffer"));
}

// The two barrier modes crossed with the fetch option. The last two rows expect the same results:
// with barriers off, disabling fetch changes nothing more.
INSTANTIATE_TEST_SUITE_P(Lavapipe, VKFeatureMatrixTest,
                         testing::Values(MatrixRow{-1, false, true, true, false, VK_FORMAT_D32_SFLOAT, true},
                                         MatrixRow{-1, true, true, false, true, VK_FORMAT_D32_SFLOAT_S8_UINT, true},
                                         MatrixRow{0, false, false, false, true, VK_FORMAT_D32_SFLOAT_S8_UINT, false},
                                         MatrixRow{0, true, false, false, true, VK_FORMAT_D32_SFLOAT_S8_UINT, false}));

// Makes one format lack some of its optimal-tiling features.
class FormatFeatureEdit {
public:
    // Clears the given bits after the real query has filled the answer. Other formats, and this
    // format's linear and buffer features, pass through unaltered.
    FormatFeatureEdit(VkFormat format, VkFormatFeatureFlags removed)
        : m_wrap([format, removed](VkPhysicalDevice gpu, VkFormat f, VkFormatProperties* out) {
              vk_test::CallReal<vkGetPhysicalDeviceFormatProperties>(gpu, f, out);
              if (f == format) out->optimalTilingFeatures &= ~removed;
          }) {}

private:
    // The edit lasts as long as this member, so the object must outlive the CreateDevice call it
    // is meant to affect.
    vk_test::ScopedVkEntry<vkGetPhysicalDeviceFormatProperties> m_wrap;
};

TEST_F(VKFeaturesTest, NeitherBarriersNorStencilIsAnOnScreenWarning) {
    // Barriers go by option and stencil by format support; the warning needs both losses at once,
    // a combination the matrix does not reach.
    ActiveGSOptions.DeviceFeatureOverrideA = 0;
    FormatFeatureEdit edit(VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
    ASSERT_TRUE(CreateDevice()) << LinesText();
    EXPECT_FALSE(device->HasFeature(feature::kStencilBuffer));
    EXPECT_EQ(CountLines("OSD [GSDeviceVK_NoTextureBarrierOrStencilBuffer]: Stencil buffers and texture barriers are "
                         "both unavailable, this will break some graphical effects."),
              1u)
        << LinesText();
}

TEST_F(VKFeaturesTest, FormatWithoutColorAttachmentRefusesTheGpu) {
    FormatFeatureEdit edit(VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT);
    EXPECT_FALSE(CreateDevice());
    // The needed 0x81 is sampled image (0x01) plus colour attachment (0x80). The reported 0xdd03
    // ends in 0x03, so 0x80 is the bit that is missing. The 37 is Vulkan's number for
    // VK_FORMAT_R8G8B8A8_UNORM.
    EXPECT_TRUE(
        HasLine("VK: Renderer Unavailable: Required format 1 is missing bits, you may need to update your "
                "driver. (vk:37, has:0xdd03, needs:0x81)"))
        << LinesText();
    EXPECT_TRUE(HasLine("GS: Your GPU does not support the required Vulkan features."));
}

}  // namespace
