// A Vulkan loader that lacks vkEnumerateInstanceVersion: it exports the other five functions of a loader
// library, none of which does anything.

#include <vulkan/vulkan_core.h>

// Keeps a function visible to dynamic symbol lookup even if the library is built with hidden
// visibility as its default.
#define EXPORT __attribute__((visibility("default")))

// Fails on every call and leaves *instance unwritten.
EXPORT VkResult vkCreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* allocator,
                                 VkInstance* instance) {
    (void)info;
    (void)allocator;
    (void)instance;
    return VK_ERROR_INITIALIZATION_FAILED;
}

// Returns null for every name, so no function can be reached through it.
EXPORT PFN_vkVoidFunction vkGetInstanceProcAddr(VkInstance instance, const char* name) {
    (void)instance;
    (void)name;
    return 0;
}

// Reports success with zero extensions, whether the caller asks for the count or passes an array.
EXPORT VkResult vkEnumerateInstanceExtensionProperties(const char* layer, uint32_t* count,
                                                       VkExtensionProperties* properties) {
    (void)layer;
    (void)properties;
    *count = 0;
    return VK_SUCCESS;
}

EXPORT VkResult vkEnumerateInstanceLayerProperties(uint32_t* count, VkLayerProperties* properties) {
    (void)properties;
    *count = 0;
    return VK_SUCCESS;
}

// Does nothing, as vkCreateInstance hands out no instance to destroy.
EXPORT void vkDestroyInstance(VkInstance instance, const VkAllocationCallbacks* allocator) {
    (void)instance;
    (void)allocator;
}
