#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

#include <cstdint>

#include "common/Console.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"

VkSurfaceKHR VKSwapChain::CreateVulkanSurface(VkInstance instance, VkPhysicalDevice, const RenderWindowDesc& window) {
    if (window.kind != RenderWindowDesc::Native) return VK_NULL_HANDLE;
    if (!window.displayConnection || !vkCreateXlibSurfaceKHR) {
        ConsoleErrorf("VK: An X window needs its display connection and VK_KHR_xlib_surface.");
        return VK_NULL_HANDLE;
    }
    VkXlibSurfaceCreateInfoKHR info =
        MakeVkStruct<VkXlibSurfaceCreateInfoKHR>(VK_STRUCTURE_TYPE_XLIB_SURFACE_CREATE_INFO_KHR);
    info.dpy = static_cast<Display*>(window.displayConnection);
    info.window = static_cast<Window>(reinterpret_cast<uintptr_t>(window.windowHandle));
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    const VkResult result = vkCreateXlibSurfaceKHR(instance, &info, nullptr, &surface);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("CreateVulkanSurface", result, "vkCreateXlibSurfaceKHR failed: ");
        return VK_NULL_HANDLE;
    }
    return surface;
}

void VKSwapChain::DestroyVulkanSurface(VkInstance instance, const RenderWindowDesc&, VkSurfaceKHR surface) {
    vkDestroySurfaceKHR(instance, surface, nullptr);
}
