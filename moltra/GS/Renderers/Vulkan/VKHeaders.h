#pragma once

// The Vulkan headers as this device uses them: no prototypes (every call goes through the entry-point table of
// VKLoader.h), with the Xlib surface, and the few names the system's headers (1.3.239) do not have yet.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#define VK_USE_PLATFORM_XLIB_KHR
#include <vulkan/vulkan.h>

// Xlib's short macro names would rewrite ordinary words in every file that includes this one.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
#undef Always
#undef Complex
#undef CurrentTime

// The exclusive-fullscreen pair is declared only for Win32 windows; its entries stay null here.
typedef VkResult(VKAPI_PTR* PFN_vkAcquireFullScreenExclusiveModeEXT)(VkDevice device, VkSwapchainKHR swapchain);
typedef VkResult(VKAPI_PTR* PFN_vkReleaseFullScreenExclusiveModeEXT)(VkDevice device, VkSwapchainKHR swapchain);
// Surface and swapchain maintenance 1 were promoted to KHR with the values and layouts of their EXT forms.
typedef PFN_vkReleaseSwapchainImagesEXT PFN_vkReleaseSwapchainImagesKHR;

// A Vulkan structure of the given type, every other member zero.
template <typename T>
T MakeVkStruct(VkStructureType type, void* next = nullptr) {
    T structure{};
    structure.sType = type;
    structure.pNext = next;
    return structure;
}

namespace vk_names {
inline constexpr char kSurfaceMaintenance1Khr[] = "VK_KHR_surface_maintenance1";
inline constexpr char kSwapchainMaintenance1Khr[] = "VK_KHR_swapchain_maintenance1";
inline constexpr char kFullScreenExclusive[] = "VK_EXT_full_screen_exclusive";
inline constexpr char kXlibSurface[] = "VK_KHR_xlib_surface";
inline constexpr char kValidationLayer[] = "VK_LAYER_KHRONOS_validation";
inline constexpr char kDeviceValidationLayer[] = "VK_LAYER_LUNARG_standard_validation";
}  // namespace vk_names
