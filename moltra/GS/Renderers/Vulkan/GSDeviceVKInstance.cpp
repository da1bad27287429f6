// The Vulkan instance, the GPUs that qualify, the choice among them and the debug messenger.

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "common/Console.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKExtensionList.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKOptions.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

namespace {

constexpr char kApplicationName[] = "Moltra";
constexpr uint32_t kApplicationVersion = VK_MAKE_VERSION(2, 0, 0);
// The one device extension a GPU must offer to be listed.
constexpr const char* kRequiredDeviceExtensions[] = {VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME};

// Severities INFO, WARNING and ERROR; types GENERAL, VALIDATION and PERFORMANCE.
constexpr VkDebugUtilsMessageSeverityFlagsEXT kMessengerSeverities = VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                                                                     VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                                                     VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
// Both masks go into the messenger's create info, and a message gets through only when its
// severity and its type are both listed, so verbose output never reaches the callback.
constexpr VkDebugUtilsMessageTypeFlagsEXT kMessengerTypes = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                                            VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                                            VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;

// Runs inside whichever Vulkan call raised the message. It tests the severity bits from error
// downward and sends the text to the matching console level.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugMessengerCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                      VkDebugUtilsMessageTypeFlagsEXT,
                                                      const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // The Vulkan specification lets pMessageIdName be null, and passing null to a %s format is
    // undefined, so an empty string takes its place.
    const char* id = data->pMessageIdName ? data->pMessageIdName : "";
    if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
        ConsoleErrorf("VK: debug report: (%s) %s", id, data->pMessage);
    else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
        ConsoleWarningf("VK: debug report: (%s) %s", id, data->pMessage);
    else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT)
        ConsoleInfof("VK: debug report: (%s) %s", id, data->pMessage);
    else
        ConsoleDevf("VK: debug report: (%s) %s", id, data->pMessage);
    // Returning VK_TRUE would ask the layer to abort the Vulkan call that raised the message, so
    // the callback only observes.
    return VK_FALSE;
}

// The minor number alone can't decide this, because 2.0 also has minor 0; the major test keeps it
// out. Version 1.0.200 gives true, while 1.1.0 and 2.0.0 give false. A nonzero variant also gives
// false, since its numbers don't follow the standard Vulkan line.
bool isBelowVulkan11(uint32_t apiVersion) {
    return VK_API_VERSION_VARIANT(apiVersion) == 0 && VK_API_VERSION_MAJOR(apiVersion) <= 1 &&
           VK_API_VERSION_MINOR(apiVersion) == 0;
}

}  // namespace

// Fills the name list for vkCreateInstance and records in the extensions struct which maintenance
// variant was found. A false return means that the offered list could not be read or that an
// extension the window depends on is missing. Everything else is optional and only leaves its flag
// or feature off.
bool GSDeviceVK::SelectInstanceExtensions(std::vector<const char*>* names, const RenderWindowDesc& window,
                                          VulkanOptionalExtensions* extensions, bool enableDebugUtils) {
    std::optional<VKExtensionList> offered = OfferedExtensions(
        [](uint32_t* n, VkExtensionProperties* p) { return vkEnumerateInstanceExtensionProperties(nullptr, n, p); },
        names, "SelectInstanceExtensions", "vkEnumerateInstanceExtensionProperties", "instance");
    if (!offered) return false;
    VKExtensionList& list = *offered;

    // A device without a window presents nothing, so it asks for no surface extension at all and
    // can start where none is offered.
    const bool hasWindow = window.kind != RenderWindowDesc::None;
    if (hasWindow && !list.Enable(VK_KHR_SURFACE_EXTENSION_NAME, true)) return false;
    if (window.kind == RenderWindowDesc::Native && !list.Enable(vk_names::kXlibSurface, true)) return false;

    // Debug output is a convenience, so its absence costs a warning and instance creation goes on.
    if (enableDebugUtils && !list.Enable(VK_EXT_DEBUG_UTILS_EXTENSION_NAME, false))
        ConsoleWarningf("VK: Debug report requested, but extension is not available.");

    // Both flags are cleared first, so that a struct reused from an earlier attempt can't keep a
    // stale true.
    extensions->vk_swapchain_maintenance1 = false;
    extensions->vk_khr_swapchain_maintenance1 = false;
    if (hasWindow) {
        // The KHR variant is preferred and the EXT one is tried only when it is absent, so at most
        // one is enabled. The first flag says that either was found, the second that it was the
        // KHR one. With only EXT offered the result is true and false.
        if (list.Enable(vk_names::kSurfaceMaintenance1Khr, false)) {
            extensions->vk_swapchain_maintenance1 = true;
            extensions->vk_khr_swapchain_maintenance1 = true;
        } else if (list.Enable(VK_EXT_SURFACE_MAINTENANCE_1_EXTENSION_NAME, false)) {
            extensions->vk_swapchain_maintenance1 = true;
        }
    }

    // The extension builds on VK_KHR_surface, so an instance without a window may not enable it.
    if (hasWindow) list.Enable(VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME, false);
    return true;
}

// Returns the new instance, which the caller then owns, or VK_NULL_HANDLE when extension selection
// or creation fails. The extension flags may already have been written when creation fails.
VkInstance GSDeviceVK::CreateVulkanInstance(const RenderWindowDesc& window, VulkanOptionalExtensions* extensions,
                                            bool enableDebugUtils, bool enableValidationLayer) {
    std::vector<const char*> names;
    if (!SelectInstanceExtensions(&names, window, extensions, enableDebugUtils)) return VK_NULL_HANDLE;

    VkApplicationInfo application = MakeVkStruct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    application.pApplicationName = kApplicationName;
    application.applicationVersion = kApplicationVersion;
    application.pEngineName = kApplicationName;
    application.engineVersion = kApplicationVersion;
    // Requests 1.1, the same floor that isBelowVulkan11 applies to each GPU in EnumerateGPUs.
    application.apiVersion = VK_API_VERSION_1_1;

    // The create info holds plain pointers to this array, the application info and the name list,
    // so all of them must stay alive until vkCreateInstance returns.
    const char* const layers[] = {vk_names::kValidationLayer};
    VkInstanceCreateInfo info = MakeVkStruct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &application;
    info.enabledLayerCount = enableValidationLayer ? 1 : 0;
    info.ppEnabledLayerNames = enableValidationLayer ? layers : nullptr;
    info.enabledExtensionCount = static_cast<uint32_t>(names.size());
    info.ppEnabledExtensionNames = names.data();

    VkInstance instance = VK_NULL_HANDLE;
    const VkResult result = vkCreateInstance(&info, nullptr, &instance);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("CreateVulkanInstance", result, "vkCreateInstance failed: ");
        return VK_NULL_HANDLE;
    }
    return instance;
}

// Asks first for the count and then for the handles, drops each GPU that fails a check and returns
// the rest in driver order. An empty result means that enumeration failed or that no GPU
// qualified. A rejected GPU is logged and doesn't stop the loop.
std::vector<GSDeviceVK::GPUEntry> GSDeviceVK::EnumerateGPUs(VkInstance instance) {
    uint32_t count = 0;
    VkResult result = vkEnumeratePhysicalDevices(instance, &count, nullptr);
    if ((result != VK_SUCCESS && result != VK_INCOMPLETE) || count == 0) {
        ReportVulkanResult("EnumerateGPUs", result, "vkEnumeratePhysicalDevices (1) failed: ");
        return {};
    }
    std::vector<VkPhysicalDevice> devices(count);
    uint32_t returned = count;
    result = vkEnumeratePhysicalDevices(instance, &returned, devices.data());
    if (result == VK_INCOMPLETE) {
        ConsoleWarningf("VK: First vkEnumeratePhysicalDevices() call returned %zu devices, but second returned %u",
                        devices.size(), returned);
    } else if (result != VK_SUCCESS) {
        ReportVulkanResult("EnumerateGPUs", result, "vkEnumeratePhysicalDevices (2) failed: ");
        return {};
    }
    // The second call may return fewer handles than the first announced. If 3 were announced and 2
    // returned, the third slot is still null and must go before the loop queries it.
    devices.resize(std::min<size_t>(returned, devices.size()));

    std::vector<GPUEntry> gpus;
    for (VkPhysicalDevice device : devices) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(device, &properties);
        const std::string name = properties.deviceName;
        if (isBelowVulkan11(properties.apiVersion)) {
            ConsoleWriteFormatted(
                kLevelInfo, kColorWarning, "VK: Ignoring GPU '{}' because it only claims support for Vulkan {}.{}.{}",
                name, VK_API_VERSION_MAJOR(properties.apiVersion), VK_API_VERSION_MINOR(properties.apiVersion),
                VK_API_VERSION_PATCH(properties.apiVersion));
            continue;
        }

        std::vector<VkExtensionProperties> offered;
        result = EnumerateExtensionProperties(
            [device](uint32_t* n, VkExtensionProperties* p) {
                return vkEnumerateDeviceExtensionProperties(device, nullptr, n, p);
            },
            &offered);
        if (result != VK_SUCCESS) {
            ConsoleWriteFormatted(kLevelInfo, kColorWarning,
                                  "VK: Ignoring GPU '{}' because vkEnumerateInstanceExtensionProperties() failed: {}",
                                  name, VkResultToString(result));
            continue;
        }
        // The inner loop runs to its end even after a miss, so that each missing extension is
        // logged; the flag then skips the GPU once.
        bool complete = true;
        const VKExtensionList list(std::move(offered), nullptr);
        for (const char* required : kRequiredDeviceExtensions) {
            if (list.Offers(required)) continue;
            ConsoleWriteFormatted(kLevelInfo, kColorWarning,
                                  "VK: Ignoring GPU '{}' because is is missing required extension {}", name, required);
            complete = false;
        }
        if (!complete) continue;

        GPUEntry entry;
        entry.device = device;
        entry.adapter.name = name;
        // Keeps names unique, because SelectGPU finds a GPU by name alone. With three equal cards
        // named X, the first stays X. The second matches it and becomes X (2). The third tries X,
        // then X (2), and settles on X (3).
        for (int n = 2; std::any_of(gpus.begin(), gpus.end(),
                                    [&](const GPUEntry& e) { return e.adapter.name == entry.adapter.name; });
             ++n)
            entry.adapter.name = fmt::format("{} ({})", name, n);
        // A texture that is also a render target must fit both limits, so the smaller one counts:
        // 16384 for images and 8192 for framebuffers gives 8192. The upscale limit is derived from
        // this value.
        entry.adapter.maxTextureSize =
            std::min(properties.limits.maxImageDimension2D, properties.limits.maxFramebufferWidth);
        entry.adapter.maxUpscaleMultiplier = GSMaxUpscaleForTextureSize(entry.adapter.maxTextureSize);
        gpus.push_back(std::move(entry));
    }
    return gpus;
}

// Picks the GPU whose listed name equals the configured one and falls back to the first. The list
// must not be empty, because its first entry is read without a check.
void GSDeviceVK::SelectGPU(const std::vector<GPUEntry>& gpus) {
    const std::string& wanted = vk_options::AdapterName();
    size_t chosen = 0;
    if (wanted.empty() || wanted == GSDefaultAdapterName()) {
        ConsoleWriteFormatted(kLevelInfo, kColorWhite, "{} GPU requested, using first ({})",
                              wanted.empty() ? "No" : "Default", gpus[0].adapter.name);
    } else {
        size_t index = 0;
        // Leaves the index at the match, or equal to the list size when there is none. Entries
        // after a match are not logged.
        for (; index < gpus.size(); ++index) {
            ConsoleWriteFormatted(kLevelDev, kColorBoldWhite, "GPU {}: {}", index, gpus[index].adapter.name);
            if (gpus[index].adapter.name == wanted) break;
        }
        if (index < gpus.size()) {
            chosen = index;
        } else {
            ConsoleWriteFormatted(kLevelWarning, kColorWarning, "Requested GPU '{}' not found, using first ({})",
                                  wanted, gpus[0].adapter.name);
        }
    }
    m_physicalDevice = gpus[chosen].device;
    vkGetPhysicalDeviceProperties(m_physicalDevice, &m_deviceProperties);
    // This is the driver's own name, without the number that EnumerateGPUs may have added to tell
    // equal cards apart.
    name = m_deviceProperties.deviceName;
}

// Needs m_instance to be set. It does nothing when a messenger already exists or when the debug
// entry points were not loaded, so calling it again creates no second messenger. ShutdownDevice
// destroys the messenger.
void GSDeviceVK::EnableDebugUtils() {
    if (m_debugMessenger || !vkCreateDebugUtilsMessengerEXT || !vkDestroyDebugUtilsMessengerEXT ||
        !vkSubmitDebugUtilsMessageEXT)
        return;
    VkDebugUtilsMessengerCreateInfoEXT info =
        MakeVkStruct<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    info.messageSeverity = kMessengerSeverities;
    info.messageType = kMessengerTypes;
    info.pfnUserCallback = DebugMessengerCallback;
    const VkResult result = vkCreateDebugUtilsMessengerEXT(m_instance, &info, nullptr, &m_debugMessenger);
    if (result != VK_SUCCESS) {
        // Keeps the handle null after a failure, so that shutdown skips it and a later call may
        // try again.
        m_debugMessenger = VK_NULL_HANDLE;
        ReportVulkanResult("EnableDebugUtils", result, "vkCreateDebugUtilsMessengerEXT failed: ");
    }
}
