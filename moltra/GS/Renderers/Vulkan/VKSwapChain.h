#pragma once

// What ties the Vulkan device to a window. Here: the window's surface. An X window (RenderWindowDesc::Native:
// the X display and the window id) gets an Xlib surface; a window of any other kind gets none. The device reads
// a swap chain's image format and the texture of the image acquired for the frame; no swap chain with images is
// made on the surface.

#include "ext/mqgs/RenderWindowDesc.h"
#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"

class GSTextureVK;

class VKSwapChain {
public:
    VkFormat GetTextureFormat() const { return m_format; }
    GSTextureVK* GetCurrentTexture() const { return m_currentTexture; }

    // Null, after a report, when the surface cannot be made.
    static VkSurfaceKHR CreateVulkanSurface(VkInstance instance, VkPhysicalDevice gpu, const RenderWindowDesc& window);
    static void DestroyVulkanSurface(VkInstance instance, const RenderWindowDesc& window, VkSurfaceKHR surface);

private:
    VkFormat m_format = VK_FORMAT_R8G8B8A8_UNORM;
    GSTextureVK* m_currentTexture = nullptr;
};
