/*
 * Opens the system's Vulkan library and fills the global function pointers listed in kEntryPoints,
 * walking that table once for each level. The open module, the two library names and the hook
 * share one static state, and each fetched pointer passes through store, so the hook sees the
 * three levels alike. LoadVulkanLibrary has to succeed first, because the instance level is
 * fetched through a pointer it sets, and the device level follows. A changed name or hook acts on
 * later loads only and leaves entries already stored as they are.
 */
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "common/ErrorDesc.h"
#include "common/SharedLibrary.h"

namespace Vulkan {

namespace {

constexpr const char* kSource = "GS/Renderers/Vulkan/VKLoader";
// The line the loaded-twice assertion names, the same on every build so that its reports compare.
constexpr int kLoadedTwiceLine = 48;

struct LoaderState {
    SharedLibrary module;
    std::string names[2];
    EntryPointHook hook = nullptr;
};

// Built on the first call, so the names and the hook can be set before anything has been loaded.
LoaderState& loader() {
    static LoaderState state;
    return state;
}

std::string libraryName(int index) {
    const std::string& chosen = loader().names[index];
    if (!chosen.empty()) return chosen;
    return index == 0 ? SharedLibrary::GetVersionedFilename("vulkan", 1, -1)
                      : SharedLibrary::GetVersionedFilename("vulkan", -1, -1);
}

// Stores what was fetched (or what the hook makes of it) in the entry; true when the entry is set.
bool store(const EntryPointInfo& entry, PFN_vkVoidFunction fetched) {
    if (loader().hook) fetched = loader().hook(entry.name, fetched);
    // The slot is an untyped pointer to a global of the function's own PFN_ type, so the bytes are
    // copied rather than assigned through a pointer of another type.
    std::memcpy(entry.slot, &fetched, sizeof fetched);
    return fetched != nullptr;
}

template <typename Fetch>
bool loadLevel(EntryPointLevel level, const char* levelName, Fetch fetch) {
    bool complete = true;
    for (const EntryPointInfo& entry : kEntryPoints) {
        if (entry.level != level) continue;
        // store runs before the required test, so a missing optional entry is still written as
        // null. The loop carries on after a failure, so one run names every missing required
        // function.
        if (!store(entry, fetch(entry.name)) && entry.required) {
            std::fprintf(stderr, "Vulkan: Failed to load required %s function %s\n", levelName, entry.name);
            complete = false;
        }
    }
    return complete;
}

}  // namespace

bool LoadVulkanLibrary(ErrorDesc* error) {
    LoaderState& state = loader();
    if (state.module.IsOpen())
        ReportAssertionFailure(kSource, kLoadedTwiceLine, "Vulkan::LoadVulkanLibrary",
                               "Vulkan library is already loaded");

    if (!state.module.Open(libraryName(0).c_str(), error) && !state.module.Open(libraryName(1).c_str(), error))
        return false;

    bool complete = true;
    for (const EntryPointInfo& entry : kEntryPoints) {
        if (entry.level != EntryPointLevel::Module) continue;
        // The required flag is not consulted here: at this level any null entry, even one the hook
        // made null, fails the load.
        if (!store(entry, reinterpret_cast<PFN_vkVoidFunction>(state.module.GetSymbol(entry.name)))) {
            ConsoleWriteFormatted(kLevelError, kColorError, "Vulkan: Failed to load required module function {}",
                                  entry.name);
            complete = false;
        }
    }
    if (!complete) {
        // The pointers lead into the module's code, so they are cleared before it is closed.
        ResetVulkanLibraryFunctionPointers();
        state.module.Close();
    }
    return complete;
}

bool LoadVulkanInstanceFunctions(VkInstance instance) {
    return loadLevel(EntryPointLevel::Instance, "instance",
                     [instance](const char* name) { return vkGetInstanceProcAddr(instance, name); });
}

bool LoadVulkanDeviceFunctions(VkDevice device) {
    return loadLevel(EntryPointLevel::Device, "device",
                     [device](const char* name) { return vkGetDeviceProcAddr(device, name); });
}

void ResetVulkanLibraryFunctionPointers() {
    constexpr PFN_vkVoidFunction kNull = nullptr;
    for (const EntryPointInfo& entry : kEntryPoints) std::memcpy(entry.slot, &kNull, sizeof kNull);
}

void UnloadVulkanLibrary() {
    ResetVulkanLibraryFunctionPointers();
    loader().module.Close();
}

bool IsVulkanLibraryLoaded() {
    return loader().module.IsOpen();
}

void SetLoaderLibraryNames(std::string first, std::string second) {
    loader().names[0] = std::move(first);
    loader().names[1] = std::move(second);
}

void SetEntryPointHook(EntryPointHook hook) {
    loader().hook = hook;
}

}  // namespace Vulkan
