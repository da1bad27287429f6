#pragma once

// What ties the Vulkan device to a window. Here: the window's surface. An X window (RenderWindowDesc::Native:
// the X display and the window id) gets an Xlib surface; a window of any other kind gets none.

#include "ext/mqgs/RenderWindowDesc.h"
#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"

class VKSwapChain {
public:
    // Null, after a report, when the surface cannot be made.
    static VkSurfaceKHR CreateVulkanSurface(VkInstance instance, VkPhysicalDevice gpu, const RenderWindowDesc& window);
    static void DestroyVulkanSurface(VkInstance instance, const RenderWindowDesc& window, VkSurfaceKHR surface);
};
