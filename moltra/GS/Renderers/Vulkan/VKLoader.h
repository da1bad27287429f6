#pragma once

// The Vulkan loader, opened at run time, and the process-wide table of every Vulkan function the device calls.
// The table fills in three levels: the loader's own functions, then the instance functions through
// vkGetInstanceProcAddr, then the device functions through vkGetDeviceProcAddr. Each entry is a global named as
// its function and is null until loaded; a null optional entry means the feature is absent. Only one loader
// module and one table exist, so only one Vulkan device is set up at a time: the device's set-up and shutdown
// call these under its static mutex, on the GS thread.

#include <cstdint>
#include <string>

#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"

class ErrorDesc;

namespace Vulkan {

enum class EntryPointLevel : uint8_t { Module, Instance, Device };

struct EntryPointInfo {
    const char* name;
    void* slot;  // the entry's global (a PFN_ pointer)
    EntryPointLevel level;
    bool required;
};

}  // namespace Vulkan

// The entry globals and Vulkan::kEntryPoints, generated from VKEntryPoints.txt.
#include "moltra/GS/Renderers/Vulkan/VKEntryPoints.h"

namespace Vulkan {

// Opens the loader ("libvulkan.so.1", else "libvulkan.so") and fetches the module functions. False, with the
// error record filled, when neither name opens; false with the table empty and the module closed when a
// module function is missing. Loading while loaded is a fatal assertion.
bool LoadVulkanLibrary(ErrorDesc* error);
// Fill the instance and device functions; false when a required one is missing (each is named on standard
// error). Nothing is reset on failure.
bool LoadVulkanInstanceFunctions(VkInstance instance);
bool LoadVulkanDeviceFunctions(VkDevice device);
// Sets all entries to null.
void ResetVulkanLibraryFunctionPointers();
// ResetVulkanLibraryFunctionPointers, then closes the loader.
void UnloadVulkanLibrary();
bool IsVulkanLibraryLoaded();

// The two names LoadVulkanLibrary tries, in order. The system's search never looks in the working folder for
// such bare names. A program that brings a loader of its own names it here; empty texts restore the defaults.
void SetLoaderLibraryNames(std::string first, std::string second);

// Called for each entry as it is loaded, with its name and what was fetched; the entry keeps what the hook
// returns. It lets a test program stand between the device and the driver on the entries it names. Null (the
// default) keeps every entry as fetched.
using EntryPointHook = PFN_vkVoidFunction (*)(const char* name, PFN_vkVoidFunction fetched);
void SetEntryPointHook(EntryPointHook hook);

}  // namespace Vulkan
