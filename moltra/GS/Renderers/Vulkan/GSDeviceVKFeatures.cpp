// The device extensions the device enables, what the GPU confirms of them, and the GSDevice feature bits that
// follow, with the texture formats a GPU must support.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/Console.h"
#include "common/TextUtil.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKExtensionList.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKOptionalFeatures.h"
#include "moltra/GS/Renderers/Vulkan/VKOptions.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

namespace {

namespace feature = gs_device_feature;

// ProcessDeviceExtensions rejects a GPU whose limit is lower. A descriptor layout that pushes more
// than this must raise the number too.
constexpr uint32_t kRequiredPushDescriptors = 7;
constexpr char kNonSemanticInfoVariable[] = "USE_NON_SEMANTIC_DEBUG_INFO";
// Calibrated timestamps pair the device clock with CLOCK_MONOTONIC, the clock of TickTimer.
constexpr VkTimeDomainEXT kHostTimeDomain = VK_TIME_DOMAIN_CLOCK_MONOTONIC_EXT;
constexpr float kOsdSeconds = 10.0f;

// The format every texture format uses, and the features it must have in optimal tiling.
struct RequiredFormat {
    // Identifies the entry in the error message and picks the special cases in CheckFeatures; the
    // Vulkan format beside it is what the GPU is asked about.
    uint8_t textureFormat;
    VkFormat format;
    VkFormatFeatureFlags needs;
};

constexpr VkFormatFeatureFlags kSampledTarget =
    VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
constexpr VkFormatFeatureFlags kSampledDepth =
    VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;

// CheckFeatures fails on the first entry whose needs are not met. The depth entry names the format
// with stencil; when the stencil buffer is off, the check replaces it with plain D32 in its own
// copy.
constexpr std::array<RequiredFormat, 9> kRequiredFormats = {{
    {gs_texture_format::kColor, VK_FORMAT_R8G8B8A8_UNORM, kSampledTarget},
    {gs_texture_format::kHDRColor, VK_FORMAT_A2B10G10R10_UNORM_PACK32, kSampledTarget},
    {gs_texture_format::kHalfColor, VK_FORMAT_R16G16B16A16_SFLOAT, kSampledTarget},
    {gs_texture_format::kUNorm16Color, VK_FORMAT_R16G16B16A16_UNORM, kSampledTarget},
    {gs_texture_format::kDepthStencil, VK_FORMAT_D32_SFLOAT_S8_UINT, kSampledDepth},
    {gs_texture_format::kFloat32, VK_FORMAT_R32_SFLOAT, kSampledTarget},
    {gs_texture_format::kUNorm8, VK_FORMAT_R8_UNORM, kSampledTarget},
    {gs_texture_format::kUInt16, VK_FORMAT_R16_UINT, kSampledTarget},
    {gs_texture_format::kUInt32, VK_FORMAT_R32_UINT, kSampledTarget},
}};

// Both ends are included: for a range of 1 to 64, the values 1 and 64 pass and 0.5 does not.
bool withinRange(const float range[2], float value) {
    return range[0] <= value && value <= range[1];
}

const char* supportedText(bool supported) {
    return supported ? "supported" : "NOT supported";
}

}  // namespace

// Accepts the listed words and their beginnings, in upper or lower case: "T", "tr" and "enable"
// count as set, while "truex" and "11" do not. The length test comes first so that a longer value
// cannot match a shorter word.
bool IsVulkanEnvironmentFlagSet(std::string_view value) {
    for (std::string_view yes : {"true", "yes", "on", "1", "enabled"})
        if (value.size() <= yes.size() && TextUtil::EqualsIgnoringCase(value, yes.substr(0, value.size()))) return true;
    return false;
}

// Decides what to request from the device, before it is known whether the GPU really supports each
// feature; ProcessDeviceExtensions narrows the flags afterwards. Only the swapchain, when there is
// a surface, and push descriptors are required, and lacking one of them fails the selection.
bool GSDeviceVK::SelectDeviceExtensions(std::vector<const char*>* names, bool hasSurface) {
    std::optional<VKExtensionList> offered = OfferedExtensions(
        [this](uint32_t* n, VkExtensionProperties* p) {
            return vkEnumerateDeviceExtensionProperties(m_physicalDevice, nullptr, n, p);
        },
        names, "SelectDeviceExtensions", "vkEnumerateDeviceExtensionProperties", "device");
    if (!offered) return false;
    VKExtensionList& list = *offered;

    if (hasSurface && !list.Enable(VK_KHR_SWAPCHAIN_EXTENSION_NAME, true)) return false;
    if (!list.Enable(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME, true)) return false;

    // From here on a missing extension only leaves its flag false. A true flag means no more than
    // that the extension was requested.
    VulkanOptionalExtensions& e = m_optionalExtensions;
    e.vk_ext_provoking_vertex = list.Enable(VK_EXT_PROVOKING_VERTEX_EXTENSION_NAME, false);
    e.vk_ext_memory_budget = list.Enable(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME, false);
    e.vk_ext_calibrated_timestamps = list.Enable(VK_EXT_CALIBRATED_TIMESTAMPS_EXTENSION_NAME, false);
    e.vk_ext_rasterization_order_attachment_access =
        list.Enable(VK_EXT_RASTERIZATION_ORDER_ATTACHMENT_ACCESS_EXTENSION_NAME, false);
    e.vk_ext_attachment_feedback_loop_layout =
        list.Enable(VK_EXT_ATTACHMENT_FEEDBACK_LOOP_LAYOUT_EXTENSION_NAME, false);
    e.vk_ext_line_rasterization = list.Enable(VK_EXT_LINE_RASTERIZATION_EXTENSION_NAME, false);
    e.vk_khr_driver_properties = list.Enable(VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME, false);

    // Swapchain maintenance follows the surface maintenance variant the instance enabled.
    if (e.vk_swapchain_maintenance1) {
        // Both flags arrive with the instance's choice. If it chose KHR and the device lacks that
        // variant, both become false and EXT is not tried, because the device extension must match
        // the surface one. If it chose EXT, the KHR flag is already false and stays so.
        if (e.vk_khr_swapchain_maintenance1)
            e.vk_khr_swapchain_maintenance1 = e.vk_swapchain_maintenance1 =
                list.Enable(vk_names::kSwapchainMaintenance1Khr, false);
        else
            e.vk_swapchain_maintenance1 = list.Enable(VK_EXT_SWAPCHAIN_MAINTENANCE_1_EXTENSION_NAME, false);
    } else {
        e.vk_khr_swapchain_maintenance1 = false;
    }

    const char* nonSemantic = std::getenv(kNonSemanticInfoVariable);
    // The order of the tests matters: getenv gives null for an unset variable, which must not
    // become a string view, and the extension is requested only if the variable asks for it.
    e.vk_khr_shader_non_semantic_info = nonSemantic && IsVulkanEnvironmentFlagSet(nonSemantic) &&
                                        list.Enable(VK_KHR_SHADER_NON_SEMANTIC_INFO_EXTENSION_NAME, false);
    e.vk_ext_full_screen_exclusive = hasSurface && list.Enable(vk_names::kFullScreenExclusive, false);
    e.vk_ext_fragment_shader_interlock = list.Enable(VK_EXT_FRAGMENT_SHADER_INTERLOCK_EXTENSION_NAME, false);
    return true;
}

// Clears the flags of extensions whose features the GPU does not report. The flags are combined
// with &=, so nothing that was not requested can be switched on here. Returns false only for too
// few push descriptors.
bool GSDeviceVK::ProcessDeviceExtensions() {
    VulkanOptionalExtensions& e = m_optionalExtensions;

    VKOptionalFeatures features;
    // The flags go into the chain so that it can follow the requested extensions; a feature
    // structure may be queried only if its extension is supported.
    VkPhysicalDeviceFeatures2 query =
        MakeVkStruct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, features.Chain(e));
    vkGetPhysicalDeviceFeatures2(m_physicalDevice, &query);
    e.vk_ext_provoking_vertex &= features.provokingVertex.provokingVertexLast == VK_TRUE;
    e.vk_ext_rasterization_order_attachment_access &=
        features.rasterizationOrder.rasterizationOrderColorAttachmentAccess == VK_TRUE;
    e.vk_ext_attachment_feedback_loop_layout &= features.feedbackLoopLayout.attachmentFeedbackLoopLayout == VK_TRUE;

    VkPhysicalDevicePushDescriptorPropertiesKHR pushDescriptors =
        MakeVkStruct<VkPhysicalDevicePushDescriptorPropertiesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR);
    m_driverProperties =
        MakeVkStruct<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    // The driver structure may be linked only with its extension. Otherwise the member keeps the
    // empty values it was just given.
    if (e.vk_khr_driver_properties) pushDescriptors.pNext = &m_driverProperties;
    VkPhysicalDeviceProperties2 properties =
        MakeVkStruct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2, &pushDescriptors);
    vkGetPhysicalDeviceProperties2(m_physicalDevice, &properties);
    // The member outlives this query, so it is left without a link to any other structure.
    m_driverProperties.pNext = nullptr;
    if (pushDescriptors.maxPushDescriptors < kRequiredPushDescriptors) {
        ConsoleErrorf("VK: maxPushDescriptors (%u) is below required (%u)", pushDescriptors.maxPushDescriptors,
                      kRequiredPushDescriptors);
        return false;
    }

    // The extension is wanted for Bresenham lines alone, so without them it counts as unsupported.
    if (e.vk_ext_line_rasterization && !features.lineRasterization.bresenhamLines) {
        ConsoleWarningf("VK: bresenhamLines is not supported.");
        e.vk_ext_line_rasterization = false;
    }

    if (e.vk_ext_calibrated_timestamps) {
        std::vector<VkTimeDomainEXT> domains;
        uint32_t count = 0;
        // The usual two calls, first for the count and then for the data. The function pointer is
        // tested too, as it is null when not loaded. In both failure cases the list ends up empty,
        // which turns the extension off below.
        if (vkGetPhysicalDeviceCalibrateableTimeDomainsEXT &&
            vkGetPhysicalDeviceCalibrateableTimeDomainsEXT(m_physicalDevice, &count, nullptr) == VK_SUCCESS) {
            domains.resize(count);
            // Vulkan errors are negative. VK_INCOMPLETE is positive, so a partly filled list is
            // kept and then cut to the count actually written.
            if (vkGetPhysicalDeviceCalibrateableTimeDomainsEXT(m_physicalDevice, &count, domains.data()) < 0) count = 0;
            domains.resize(count);
        }
        const auto listed = [&domains](VkTimeDomainEXT d) {
            return std::find(domains.begin(), domains.end(), d) != domains.end();
        };
        // Calibration needs both clocks: the device's to read GPU time and the host's to relate it
        // to CPU time. If the host clock is missing, the domain falls back to the device's, so the
        // member still holds a valid value.
        if (!listed(VK_TIME_DOMAIN_DEVICE_EXT)) e.vk_ext_calibrated_timestamps = false;
        if (listed(kHostTimeDomain)) {
            m_hostTimeDomain = kHostTimeDomain;
        } else {
            m_hostTimeDomain = VK_TIME_DOMAIN_DEVICE_EXT;
            e.vk_ext_calibrated_timestamps = false;
        }
    }

    e.vk_swapchain_maintenance1 &= features.swapchainMaintenance1.swapchainMaintenance1 == VK_TRUE;
    // Only the per-pixel interlock counts; a GPU that offers just the sample or shading rate kind
    // is treated as having none.
    e.vk_ext_fragment_shader_interlock &= features.fragmentShaderInterlock.fragmentShaderPixelInterlock == VK_TRUE;

    ConsoleInfof("VK_EXT_provoking_vertex is %s", supportedText(e.vk_ext_provoking_vertex));
    ConsoleInfof("VK_EXT_memory_budget is %s", supportedText(e.vk_ext_memory_budget));
    ConsoleInfof("VK_EXT_calibrated_timestamps is %s", supportedText(e.vk_ext_calibrated_timestamps));
    ConsoleInfof("VK_EXT_rasterization_order_attachment_access is %s",
                 supportedText(e.vk_ext_rasterization_order_attachment_access));
    ConsoleInfof("VK_%s_swapchain_maintenance1 is %s", e.vk_khr_swapchain_maintenance1 ? "KHR" : "EXT",
                 supportedText(e.vk_swapchain_maintenance1));
    ConsoleInfof("VK_EXT_full_screen_exclusive is %s", supportedText(e.vk_ext_full_screen_exclusive));
    ConsoleInfof("VK_KHR_driver_properties is %s", supportedText(e.vk_khr_driver_properties));
    ConsoleInfof("VK_EXT_attachment_feedback_loop_layout is %s",
                 supportedText(e.vk_ext_attachment_feedback_loop_layout));
    ConsoleInfof("VK_EXT_fragment_shader_interlock is %s", supportedText(e.vk_ext_fragment_shader_interlock));
    return true;
}

// Works the feature bits out in steps, where later ones read earlier ones, so the order of the
// calls matters. Returns false, after reporting it, if a required texture format falls short.
bool GSDeviceVK::CheckFeatures() {
    const VkPhysicalDeviceLimits& limits = m_deviceProperties.limits;
    const VulkanOptionalExtensions& e = m_optionalExtensions;

    SetFeature(feature::kPointSamplerWorkaround, false);
    SetFeature(feature::kFramebufferCopy, false);
    // A first answer from the extension and the option; it is narrowed below, once the texture
    // barrier bit is known.
    SetFeature(feature::kFramebufferFetch,
               e.vk_ext_rasterization_order_attachment_access && !vk_options::DisableFramebufferFetch());
    SetFeature(feature::kTextureBarrier, vk_options::TextureBarrierMode() != 0);
    // In Vulkan a fragment shader can read the primitive ID only with the geometry shader feature
    // or a similar one, so that feature decides.
    SetFeature(feature::kPrimitiveId, m_enabledFeatures.geometryShader);
    SetFeature(feature::kProvokingVertexLast, e.vk_ext_provoking_vertex);
    SetFeature(feature::kVsExpand, !vk_options::DisableVertexShaderExpand());
    SetFeature(feature::kPreferFreshTextures, true);
    if (vk_options::TextureBarrierMode() == 0)
        ConsoleWarningf("VK: Texture buffers are disabled. This may break some graphical effects.");

    VkFormatProperties depthStencil;
    vkGetPhysicalDeviceFormatProperties(m_physicalDevice, VK_FORMAT_D32_SFLOAT_S8_UINT, &depthStencil);
    SetFeature(feature::kStencilBuffer,
               depthStencil.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
    // Fetch is kept only together with texture barriers, because depth feedback still goes through
    // barriers when colour is fetched.
    SetFeature(feature::kFramebufferFetch,
               HasFeature(feature::kFramebufferFetch) && HasFeature(feature::kTextureBarrier));
    SetFeature(feature::kDepthTestAndSample, true);
    // Fetch turns the stencil buffer off. This must happen before the format loop, which uses the
    // bit to choose the depth format to check.
    if (HasFeature(feature::kFramebufferFetch)) SetFeature(feature::kStencilBuffer, false);
    const float upscale = vk_options::UpscaleMultiplier();
    // Points and lines grow with the upscale factor. At a factor of 8, a device whose lines go up
    // to 7.99 falls back to expanding them in the vertex shader, while one that reaches 64 draws
    // them directly.
    SetFeature(feature::kPointExpand, m_enabledFeatures.largePoints && withinRange(limits.pointSizeRange, upscale));
    SetFeature(feature::kLineExpand, m_enabledFeatures.wideLines && withinRange(limits.lineWidthRange, upscale));
    const bool barrierOrCopy = HasFeature(feature::kTextureBarrier) || HasFeature(feature::kFramebufferCopy);
    SetFeature(feature::kDepthFeedback, barrierOrCopy);
    SetFeature(feature::kCoverageAlpha,
               vk_options::EnableCoverageAlpha() && HasFeature(feature::kVsExpand) && barrierOrCopy);

    const auto setName = [this](uint32_t bit, const char* text) { return HasFeature(bit) ? text : ""; };
    ConsoleDevf("Optional features:%s%s%s%s%s", setName(feature::kPrimitiveId, " primitive_id"),
                setName(feature::kTextureBarrier, " texture_barrier"),
                setName(feature::kFramebufferFetch, " framebuffer_fetch"),
                setName(feature::kProvokingVertexLast, " provoking_vertex_last"),
                setName(feature::kVsExpand, " vs_expand"));
    ConsoleDevf("Using %s for point expansion and %s for line expansion.",
                HasFeature(feature::kPointExpand) ? "hardware" : "vertex expanding",
                HasFeature(feature::kLineExpand) ? "hardware" : "vertex expanding");

    // Starts from what the extension and device features allow and can only be lowered by the
    // loop, which is why the feature bit is set after it. Fetch already gives ordered access to
    // the colour, so the two exclude each other.
    bool rasterizerOrderedViews = e.vk_ext_fragment_shader_interlock && m_enabledFeatures.fragmentStoresAndAtomics &&
                                  !HasFeature(feature::kFramebufferFetch);
    // A copy of each entry, since the table is constant and the depth format may be replaced.
    for (RequiredFormat required : kRequiredFormats) {
        if (required.textureFormat == gs_texture_format::kDepthStencil && !HasFeature(feature::kStencilBuffer))
            required.format = VK_FORMAT_D32_SFLOAT;
        VkFormatProperties properties;
        vkGetPhysicalDeviceFormatProperties(m_physicalDevice, required.format, &properties);
        const VkFormatFeatureFlags has = properties.optimalTilingFeatures;
        // Each needed bit must be present. A colour format that can be sampled (0x1) but not
        // rendered to (0x80) gives 0x1 against the needed 0x81 and ends the check.
        if ((has & required.needs) != required.needs) {
            GsHost::ReportErrorf(
                "VK: Renderer Unavailable",
                "Required format %u is missing bits, you may need to update your driver. (vk:%u, has:0x%x, needs:0x%x)",
                required.textureFormat, static_cast<unsigned>(required.format), has, required.needs);
            return false;
        }
        // Missing storage support is not an error; it only gives up the raster-ordered targets,
        // which are written as storage images.
        if (FormatNeedsStorageSupport(required.textureFormat) && !(has & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
            rasterizerOrderedViews = false;
    }

    // A single Vulkan feature covers the whole BC family, so both bits follow it.
    SetFeature(feature::kDxtnTextures, m_enabledFeatures.textureCompressionBC);
    SetFeature(feature::kBc7Textures, m_enabledFeatures.textureCompressionBC);
    // The device still starts in this case; the user only sees the message for ten seconds.
    if (!HasFeature(feature::kTextureBarrier) && !HasFeature(feature::kStencilBuffer)) {
        GsHost::AddOsdMessage("GSDeviceVK_NoTextureBarrierOrStencilBuffer",
                              "Stencil buffers and texture barriers are both unavailable, this will break some "
                              "graphical effects.",
                              kOsdSeconds);
    }

    maxTextureSize = limits.maxImageDimension2D;
    m_maxFramebufferWidth = limits.maxFramebufferWidth;
    m_maxFramebufferHeight = limits.maxFramebufferHeight;
    SetFeature(feature::kRasterizerOrderedViews, rasterizerOrderedViews);
    return true;
}
