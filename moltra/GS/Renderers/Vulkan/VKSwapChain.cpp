/*
 * Creates, rebuilds and tears down a Vulkan swap chain for an X window, together with its image
 * textures and semaphores. CreateSwapChain does the building for the first creation as well as for
 * a resize, a new present mode or a new surface. Before each rebuild the old images and semaphores
 * must be gone, while the old swap chain handle may stay so that it can be handed over to its
 * successor. In between, AcquireNextImage obtains one image and remembers it until
 * ReleaseCurrentImage or a teardown clears the mark. When a rebuild fails, the object is left
 * without a swap chain and with a window size of 0.
 */
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "moltra/GS/Renderers/Common/GSTexture.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

namespace {

constexpr const char* kSource = "GS/Renderers/Vulkan/VKSwapChain";
constexpr uint32_t kAmdVendorId = 0x1002;
// Mailbox replaces a waiting image with a newer one, which takes a third image beside the one on
// screen and the one being drawn.
constexpr uint32_t kMailboxImageCount = 3;
constexpr uint32_t kDefaultImageCount = 2;
// Vulkan reports this as the current width when the surface takes its size from the swap chain.
constexpr uint32_t kUndefinedExtent = 0xFFFFFFFF;
// The images are drawn to and also serve as the target of copies, so a surface lacking either
// usage is refused.
constexpr VkImageUsageFlags kRequiredUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;

bool hasMode(const std::vector<VkPresentModeKHR>& modes, VkPresentModeKHR mode) {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
}

// Replaces an sRGB format by the UNORM format with the same channel layout, so that written values
// are stored without conversion. An undefined format becomes RGBA8, and a format not listed passes
// through unchanged.
VkFormat unormTwin(VkFormat format) {
    switch (format) {
        case VK_FORMAT_UNDEFINED:
            return VK_FORMAT_R8G8B8A8_UNORM;
        case VK_FORMAT_R8_SRGB:
            return VK_FORMAT_R8_UNORM;
        case VK_FORMAT_R8G8_SRGB:
            return VK_FORMAT_R8G8_UNORM;
        case VK_FORMAT_R8G8B8_SRGB:
            return VK_FORMAT_R8G8B8_UNORM;
        case VK_FORMAT_B8G8R8_SRGB:
            return VK_FORMAT_B8G8R8_UNORM;
        case VK_FORMAT_R8G8B8A8_SRGB:
            return VK_FORMAT_R8G8B8A8_UNORM;
        case VK_FORMAT_B8G8R8A8_SRGB:
            return VK_FORMAT_B8G8R8A8_UNORM;
        default:
            return format;
    }
}

// The X window's surface; failure reports under "CreateVulkanSurface".
VkSurfaceKHR createXlibSurface(VkInstance instance, const RenderWindowDesc& window) {
    // The entry point is a loaded function pointer, which is null when the extension is not
    // available.
    if (!window.displayConnection || !vkCreateXlibSurfaceKHR) {
        ConsoleErrorf("VK: An X window needs its display connection and VK_KHR_xlib_surface.");
        return VK_NULL_HANDLE;
    }
    VkXlibSurfaceCreateInfoKHR info =
        MakeVkStruct<VkXlibSurfaceCreateInfoKHR>(VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR);
    info.dpy = static_cast<Display*>(window.displayConnection);
    // An X window is an integer id, carried here in a pointer-sized handle; the step through
    // uintptr_t turns it back into a number.
    info.window = static_cast<Window>(reinterpret_cast<uintptr_t>(window.windowHandle));
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    const VkResult result = vkCreateXlibSurfaceKHR(instance, &info, nullptr, &surface);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("CreateVulkanSurface", result, "vkCreateXlibSurfaceKHR failed: ");
        return VK_NULL_HANDLE;
    }
    return surface;
}

}  // namespace

// Only stores its arguments. From here on the object owns the surface, and CreateSwapChain has to
// run before images can be acquired.
VKSwapChain::VKSwapChain(GSDeviceVK& device, const RenderWindowDesc& window, VkSurfaceKHR surface,
                         VkPresentModeKHR mode, std::optional<bool> exclusiveFullscreenControl)
    : m_device(device),
      m_window(window),
      m_surface(surface),
      m_presentMode(mode),
      m_exclusiveFullscreenControl(exclusiveFullscreenControl) {}

// Vulkan requires a surface to outlive its swap chains, so the swap chain goes first.
VKSwapChain::~VKSwapChain() {
    DestroySwapChain();
    if (m_surface) vkDestroySurfaceKHR(m_device.GetInstance(), m_surface, nullptr);
}

// The surface changes hands even on failure: the half-built object is destroyed on return and
// takes the surface with it, so the caller must not destroy it again.
std::unique_ptr<VKSwapChain> VKSwapChain::Create(GSDeviceVK& device, const RenderWindowDesc& window,
                                                 VkSurfaceKHR surface, VkPresentModeKHR presentMode,
                                                 std::optional<bool> exclusiveFullscreenControl) {
    std::unique_ptr<VKSwapChain> swapChain(
        new VKSwapChain(device, window, surface, presentMode, exclusiveFullscreenControl));
    if (!swapChain->CreateSwapChain()) return nullptr;
    return swapChain;
}

// Null for any kind of window other than Native, and when the surface cannot be created. The
// physical device is not used.
VkSurfaceKHR VKSwapChain::CreateVulkanSurface(VkInstance instance, VkPhysicalDevice, const RenderWindowDesc& window) {
    if (window.kind != RenderWindowDesc::Native) return VK_NULL_HANDLE;
    return createXlibSurface(instance, window);
}

// For a surface that was not handed to a VKSwapChain, since the destructor frees the ones that
// were.
void VKSwapChain::DestroyVulkanSurface(VkInstance instance, const RenderWindowDesc&, VkSurfaceKHR surface) {
    vkDestroySurfaceKHR(instance, surface, nullptr);
}

const char* VKSwapChain::PresentModeName(VkPresentModeKHR mode) {
    switch (mode) {
        case VK_PRESENT_MODE_IMMEDIATE_KHR:
            return "VK_PRESENT_MODE_IMMEDIATE_KHR";
        case VK_PRESENT_MODE_MAILBOX_KHR:
            return "VK_PRESENT_MODE_MAILBOX_KHR";
        case VK_PRESENT_MODE_FIFO_KHR:
            return "VK_PRESENT_MODE_FIFO_KHR";
        case VK_PRESENT_MODE_FIFO_RELAXED_KHR:
            return "VK_PRESENT_MODE_FIFO_RELAXED_KHR";
        case VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR:
            return "VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR";
        case VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR:
            return "VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR";
        default:
            return "UNKNOWN_VK_PRESENT_MODE";
    }
}

// Picks a present mode the surface offers. vsyncMode is both input and output: when the wish
// cannot be met, it is changed to the mode really in use, so that the caller's setting and the
// swap chain agree.
bool VKSwapChain::SelectPresentMode(VkPhysicalDevice gpu, VkSurfaceKHR surface, uint8_t* vsyncMode,
                                    VkPresentModeKHR* presentMode) {
    uint32_t count = 0;
    // The first call asks only for the count, the second fills the list.
    VkResult result = vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &count, nullptr);
    std::vector<VkPresentModeKHR> modes(count);
    if (result == VK_SUCCESS && count > 0)
        result = vkGetPhysicalDeviceSurfacePresentModesKHR(gpu, surface, &count, modes.data());
    // The second call may write fewer entries than the first announced, and the surplus must not
    // be taken for modes.
    modes.resize(std::min<size_t>(count, modes.size()));
    if (result != VK_SUCCESS || modes.empty()) {
        ReportVulkanResult("SelectPresentMode", result, "vkGetPhysicalDeviceSurfaceFormatsKHR failed: ");
        return false;
    }

    // Off falls back to mailbox and then to FIFO. On a surface that has only FIFO, a request for
    // kVsyncOff ends with FIFO and kVsyncFifo.
    switch (*vsyncMode) {
        case kVsyncOff:
            if (hasMode(modes, VK_PRESENT_MODE_IMMEDIATE_KHR)) {
                *presentMode = VK_PRESENT_MODE_IMMEDIATE_KHR;
            } else if (hasMode(modes, VK_PRESENT_MODE_MAILBOX_KHR)) {
                ConsoleWarningf("Immediate not supported for vsync-disabled, using mailbox.");
                *presentMode = VK_PRESENT_MODE_MAILBOX_KHR;
                *vsyncMode = kVsyncMailbox;
            } else {
                ConsoleWarningf("Mailbox not supported for vsync-disabled, using FIFO.");
                *presentMode = VK_PRESENT_MODE_FIFO_KHR;
                *vsyncMode = kVsyncFifo;
            }
            break;
        case kVsyncMailbox:
            if (hasMode(modes, VK_PRESENT_MODE_MAILBOX_KHR)) {
                *presentMode = VK_PRESENT_MODE_MAILBOX_KHR;
            } else {
                ConsoleWarningf("Mailbox not supported for vsync-mailbox, using FIFO.");
                *presentMode = VK_PRESENT_MODE_FIFO_KHR;
                *vsyncMode = kVsyncFifo;
            }
            break;
        default:
            // Every surface supports FIFO.
            *presentMode = VK_PRESENT_MODE_FIFO_KHR;
            break;
    }
    return true;
}

std::optional<VkSurfaceFormatKHR> VKSwapChain::SelectSurfaceFormat(VkPhysicalDevice gpu, VkSurfaceKHR surface) {
    uint32_t count = 0;
    VkResult result = vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    if (result == VK_SUCCESS && count > 0)
        result = vkGetPhysicalDeviceSurfaceFormatsKHR(gpu, surface, &count, formats.data());
    // VK_INCOMPLETE is good enough here, because a shortened list still holds the first format.
    if ((result != VK_SUCCESS && result != VK_INCOMPLETE) || count == 0 || formats.empty()) {
        ReportVulkanResult("SelectSurfaceFormat", result, "vkGetPhysicalDeviceSurfaceFormatsKHR failed: ");
        return std::nullopt;
    }
    // Only the first format counts; the images are written as stored bytes, never sRGB-encoded.
    return VkSurfaceFormatKHR{unormTwin(formats[0].format), VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
}

// Undefined while there are no images. All of them are created with the same format, so the first
// can answer for the rest.
VkFormat VKSwapChain::GetTextureFormat() const {
    return m_images.empty() ? VK_FORMAT_UNDEFINED : m_images[0]->GetVkFormat();
}

// Expects m_images and the semaphores to be empty, as it appends to the one and overwrites the
// other. m_swapChain may still hold the previous chain, which is then replaced. A failure can
// leave some of the new objects behind, so callers follow it with DestroySwapChain or destroy the
// object.
bool VKSwapChain::CreateSwapChain() {
    const VkPhysicalDevice gpu = m_device.GetPhysicalDevice();
    const VkDevice device = m_device.GetDevice();
    const std::optional<VkSurfaceFormatKHR> format = SelectSurfaceFormat(gpu, m_surface);
    if (!format) return false;

    VkSurfaceCapabilitiesKHR caps;
    VkResult result = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(gpu, m_surface, &caps);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("CreateSwapChain", result, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR failed: ");
        return false;
    }

    // A maximum of 0 means no limit.
    const uint32_t desired = m_presentMode == VK_PRESENT_MODE_MAILBOX_KHR ? kMailboxImageCount : kDefaultImageCount;
    // With mailbox, limits of 2 to 8 give 3 images, a maximum of 2 gives 2, and a minimum of 4
    // without a maximum gives 4.
    const uint32_t imageCount = caps.maxImageCount != 0 && caps.maxImageCount < desired
                                    ? caps.maxImageCount
                                    : std::max(desired, caps.minImageCount);
    if (ConsoleMaxLevel() > kLevelInfo)
        ConsoleWriteFormatted(kLevelDev, kColorDefault, "Creating a swap chain with {} images in present mode {}",
                              imageCount, PresentModeName(m_presentMode));

    VkExtent2D extent = caps.currentExtent;
    // The surface has no size of its own, so the window's recorded size is used.
    if (extent.width == kUndefinedExtent) extent = {m_window.surfaceWidth, m_window.surfaceHeight};
    // The upper limit is tested first and wins, so the result stays defined even if low were above
    // high, which std::clamp does not allow. With limits 1 to 640, a value of 800 gives 640.
    const auto clampTo = [](uint32_t value, uint32_t low, uint32_t high) {
        return high < value ? high : std::max(value, low);
    };
    extent.width = clampTo(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height = clampTo(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);

    // Without the identity transform the surface's current one is used, so the request always
    // names a transform in effect or supported.
    const VkSurfaceTransformFlagBitsKHR transform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)
                                                        ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                                                        : caps.currentTransform;
    // Opaque keeps the window from being blended with what lies behind it; inherit is taken only
    // where opaque is missing.
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    if (!(caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) &&
        (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR))
        alpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;

    if ((caps.supportedUsageFlags & kRequiredUsage) != kRequiredUsage) {
        ConsoleErrorf("Vulkan: Swap chain does not support usage as color attachment");
        return false;
    }
    // The present observer copies the finished image, which needs it as a transfer source.
    m_imageUsage = kRequiredUsage | (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT);

    const VulkanOptionalExtensions& extensions = m_device.GetOptionalExtensions();
    // The member is cleared at once, so that it never names a chain that is destroyed further
    // down.
    VkSwapchainKHR oldSwapChain = m_swapChain;
    m_swapChain = VK_NULL_HANDLE;
    // In this case the old chain is destroyed before the new one is created, and the creation
    // below gets no predecessor.
    if (oldSwapChain && extensions.vk_swapchain_maintenance1 &&
        m_device.GetDeviceProperties().vendorID == kAmdVendorId) {
        vkDestroySwapchainKHR(device, oldSwapChain, nullptr);
        oldSwapChain = VK_NULL_HANDLE;
    }

    const uint32_t families[] = {m_device.GetGraphicsQueueFamilyIndex(), m_device.GetPresentQueueFamilyIndex()};
    // Images used by two different queue families need either concurrent sharing or explicit
    // ownership transfers. One shared family can use the exclusive mode and needs no list.
    const bool concurrent = families[0] != families[1];
    VkSwapchainCreateInfoKHR info = MakeVkStruct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    info.surface = m_surface;
    info.minImageCount = imageCount;
    info.imageFormat = format->format;
    info.imageColorSpace = format->colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = m_imageUsage;
    info.imageSharingMode = concurrent ? VK_SHARING_MODE_CONCURRENT : VK_SHARING_MODE_EXCLUSIVE;
    info.queueFamilyIndexCount = concurrent ? 2 : 0;
    info.pQueueFamilyIndices = concurrent ? families : nullptr;
    info.preTransform = transform;
    info.compositeAlpha = alpha;
    info.presentMode = m_presentMode;
    // Pixels hidden behind other windows need not be kept, so the images are not a reliable source
    // for reading back what was shown.
    info.clipped = VK_TRUE;
    info.oldSwapchain = oldSwapChain;

    // Declared outside the condition, because info points to it until vkCreateSwapchainKHR has
    // returned.
    VkSwapchainPresentModesCreateInfoEXT modes =
        MakeVkStruct<VkSwapchainPresentModesCreateInfoEXT>(VK_STRUCTURE_TYPE_SWAPCHAIN_PRESENT_MODES_CREATE_INFO_EXT);
    if (extensions.vk_swapchain_maintenance1) {
        // Only the current mode is declared, so any other mode needs a new swap chain, which
        // SetPresentMode builds.
        modes.presentModeCount = 1;
        modes.pPresentModes = &m_presentMode;
        info.pNext = &modes;
    }
    // Exclusive fullscreen is a mode of Win32 surfaces only: an X window's surface never has the extension.
    if (m_exclusiveFullscreenControl && !extensions.vk_ext_full_screen_exclusive)
        ConsoleErrorf("Exclusive fullscreen control requested, but VK_EXT_full_screen_exclusive is not supported.");

    result = vkCreateSwapchainKHR(device, &info, nullptr, &m_swapChain);
    // Handing over the old chain retires it even when the creation fails, so it is destroyed
    // before the result is looked at.
    if (oldSwapChain) vkDestroySwapchainKHR(device, oldSwapChain, nullptr);
    if (result != VK_SUCCESS) {
        m_swapChain = VK_NULL_HANDLE;
        ReportVulkanResult("CreateSwapChain", result, "vkCreateSwapchainKHR failed: ");
        return false;
    }
    // The real size replaces the requested one. It is kept at 1 or more, so a zero extent is not
    // recorded as such.
    m_window.surfaceWidth = std::max(extent.width, 1u);
    m_window.surfaceHeight = std::max(extent.height, 1u);

    // The driver may create more images than the minimum asked for, so the count is queried again.
    uint32_t count = 0;
    result = vkGetSwapchainImagesKHR(device, m_swapChain, &count, nullptr);
    std::vector<VkImage> images(count);
    if (result == VK_SUCCESS) result = vkGetSwapchainImagesKHR(device, m_swapChain, &count, images.data());
    if (result != VK_SUCCESS) {
        ReportVulkanResult("CreateSwapChain", result, "vkGetSwapchainImagesKHR failed: ");
        return false;
    }
    m_currentImage = 0;
    // The images belong to the swap chain and the textures only wrap them, which is why the
    // textures must be gone before the chain is destroyed.
    for (uint32_t i = 0; i < count; ++i) {
        std::unique_ptr<GSTextureVK> texture = GSTextureVK::Adopt(
            m_device, images[i], gs_texture_usage::kRenderTarget, gs_texture_format::kColor,
            static_cast<int32_t>(extent.width), static_cast<int32_t>(extent.height), 1, format->format);
        if (!texture) return false;
        m_images.push_back(std::move(texture));
    }

    // AcquireNextImage advances this index before using it, so pair 0 is not the first in use when
    // there are several.
    m_currentSemaphore = 0;
    const VkSemaphoreCreateInfo semaphoreInfo = MakeVkStruct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    for (SemaphorePair& pair : m_semaphores) {
        result = vkCreateSemaphore(device, &semaphoreInfo, nullptr, &pair.imageAvailable);
        if (result != VK_SUCCESS) {
            pair.imageAvailable = VK_NULL_HANDLE;
            ReportVulkanResult("CreateSwapChain", result, "vkCreateSemaphore failed: ");
            return false;
        }
        result = vkCreateSemaphore(device, &semaphoreInfo, nullptr, &pair.renderingFinished);
        if (result != VK_SUCCESS) {
            // The half-made pair is freed here and reset to null. Pairs finished earlier stay in
            // m_semaphores until DestroySwapChainImages frees them.
            vkDestroySemaphore(device, pair.imageAvailable, nullptr);
            pair = {};
            ReportVulkanResult("CreateSwapChain", result, "vkCreateSemaphore failed: ");
            return false;
        }
    }
    return true;
}

// Leaves m_swapChain alone, so that a rebuild can pass the old chain to its successor.
void VKSwapChain::DestroySwapChainImages() {
    // The callers have waited for the device: the views go at once.
    for (std::unique_ptr<GSTextureVK>& image : m_images) image->Destroy(false);
    m_images.clear();
    const VkDevice device = m_device.GetDevice();
    for (SemaphorePair& pair : m_semaphores) {
        if (pair.imageAvailable) vkDestroySemaphore(device, pair.imageAvailable, nullptr);
        if (pair.renderingFinished) vkDestroySemaphore(device, pair.renderingFinished, nullptr);
        // Null handles make a second call harmless, as happens when a failed rebuild is followed
        // by DestroySwapChain.
        pair = {};
    }
    // The index of an acquired image means nothing once the images are gone.
    m_imageAcquired = false;
}

// The textures go before the chain that owns their images. The surface is kept, and the object can
// be given a new chain later.
void VKSwapChain::DestroySwapChain() {
    DestroySwapChainImages();
    if (m_swapChain) vkDestroySwapchainKHR(m_device.GetDevice(), m_swapChain, nullptr);
    m_swapChain = VK_NULL_HANDLE;
    m_window.surfaceWidth = 0;
    m_window.surfaceHeight = 0;
}

// Repeated calls within a frame return the first result without taking a second image. Without a
// swap chain the answer is VK_ERROR_SURFACE_LOST_KHR.
VkResult VKSwapChain::AcquireNextImage() {
    if (m_imageAcquired) return m_acquireResult;
    if (!m_swapChain) return VK_ERROR_SURFACE_LOST_KHR;
    // Moving on to the next pair keeps the semaphore of the previous frame, which may still be
    // waited on, out of this acquire.
    m_currentSemaphore = (m_currentSemaphore + 1) % kSemaphorePairCount;
    // The timeout of UINT64_MAX means that the call blocks until an image is available or an error
    // occurs.
    m_acquireResult = vkAcquireNextImageKHR(m_device.GetDevice(), m_swapChain, UINT64_MAX,
                                            m_semaphores[m_currentSemaphore].imageAvailable, VK_NULL_HANDLE,
                                            &m_currentImage);
    // Set for a failed acquire too, so the same error is returned until the mark is cleared.
    m_imageAcquired = true;
    return m_acquireResult;
}

// Gives an image that will not be presented back to the swap chain. Without the maintenance
// extension only the mark is cleared; the callers here replace the chain right afterwards.
void VKSwapChain::ReleaseCurrentImage() {
    if (!m_imageAcquired) return;
    // A suboptimal result still delivers an image, while the other results leave nothing to give
    // back.
    const bool acquired = m_acquireResult == VK_SUCCESS || m_acquireResult == VK_SUBOPTIMAL_KHR;
    const VulkanOptionalExtensions& extensions = m_device.GetOptionalExtensions();
    if (acquired && extensions.vk_swapchain_maintenance1) {
        // An image may only be released when the device no longer uses it, so all submitted work
        // is finished first.
        vkDeviceWaitIdle(m_device.GetDevice());
        VkReleaseSwapchainImagesInfoEXT info =
            MakeVkStruct<VkReleaseSwapchainImagesInfoEXT>(VK_STRUCTURE_TYPE_RELEASE_SWAPCHAIN_IMAGES_INFO_EXT);
        info.swapchain = m_swapChain;
        info.imageIndexCount = 1;
        info.pImageIndices = &m_currentImage;
        // The function exists under a KHR and an EXT name, and the enabled extension decides which
        // is called. A null pointer is reported as a missing extension instead of being called.
        const PFN_vkReleaseSwapchainImagesEXT release =
            extensions.vk_khr_swapchain_maintenance1 ? vkReleaseSwapchainImagesKHR : vkReleaseSwapchainImagesEXT;
        const VkResult result = release ? release(m_device.GetDevice(), &info) : VK_ERROR_EXTENSION_NOT_PRESENT;
        if (result != VK_SUCCESS)
            ReportVulkanResult("ReleaseCurrentImage", result, "vkReleaseSwapchainImages() failed: ");
    }
    m_imageAcquired = false;
}

// A width or height of 0 keeps the recorded size. The size is only a wish: if the surface reports
// 1280x720, a request for 1300x700 still ends with 1280x720 recorded.
bool VKSwapChain::ResizeSwapChain(uint32_t width, uint32_t height, float scale) {
    // The release needs the old swap chain and its image index, so it comes before the teardown.
    ReleaseCurrentImage();
    DestroySwapChainImages();
    if (width != 0 && height != 0) {
        m_window.surfaceWidth = width;
        m_window.surfaceHeight = height;
    }
    m_window.surfaceScale = scale;
    if (CreateSwapChain()) return true;
    DestroySwapChain();
    return false;
}

// Asking for the mode already in use succeeds without touching the swap chain.
bool VKSwapChain::SetPresentMode(VkPresentModeKHR mode) {
    if (mode == m_presentMode) return true;
    // Stored before the rebuild, because CreateSwapChain reads the mode from this member.
    m_presentMode = mode;
    ConsoleInfof("Recreating swap chain to change present mode.");
    ReleaseCurrentImage();
    DestroySwapChainImages();
    if (CreateSwapChain()) return true;
    DestroySwapChain();
    return false;
}

// Moves the object to a new window. The old chain and surface are gone before the new ones are
// tried, so after a failure there is nothing to fall back to.
bool VKSwapChain::RecreateSurface(const RenderWindowDesc& window) {
    DestroySwapChain();
    const VkInstance instance = m_device.GetInstance();
    if (m_surface) vkDestroySurfaceKHR(instance, m_surface, nullptr);
    m_surface = VK_NULL_HANDLE;

    // Assigned after DestroySwapChain, which zeroes the recorded size and would otherwise wipe out
    // the new window's.
    m_window = window;
    if (m_window.kind != RenderWindowDesc::Native) return false;
    m_surface = createXlibSurface(instance, m_window);
    if (!m_surface) return false;

    // The present queue family is fixed when the device is created, so the new surface has to be
    // checked against it.
    VkBool32 presents = VK_FALSE;
    const VkResult result = vkGetPhysicalDeviceSurfaceSupportKHR(
        m_device.GetPhysicalDevice(), m_device.GetPresentQueueFamilyIndex(), m_surface, &presents);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("RecreateSurface", result, "vkGetPhysicalDeviceSurfaceSupportKHR failed: ");
        return false;
    }
    if (!presents)
        ReportAssertionFailure(kSource, __LINE__, "VKSwapChain::RecreateSurface",
                               "Recreated surface does not support presenting.");
    if (CreateSwapChain()) return true;
    // The new surface stays in m_surface and is freed by the destructor or by the next
    // RecreateSurface.
    DestroySwapChain();
    return false;
}
