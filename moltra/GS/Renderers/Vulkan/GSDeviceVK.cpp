// The Vulkan device object, its slots and the debug groups and markers, which have no effect on it.

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"

#include "common/Console.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

GSDeviceVK::GSDeviceVK() = default;
GSDeviceVK::~GSDeviceVK() = default;

// Debug groups and markers have no effect on this device.

void GSDeviceVK::BeginDebugGroup(const char*, ...) {}

void GSDeviceVK::EndDebugGroup() {}

void GSDeviceVK::DebugMarkerMessage(int32_t, const char*, ...) {}

void RegisterVulkanDeviceFactory() {
    GSSetDeviceFactory(gs_render_api::kVulkan, [] { return std::make_unique<GSDeviceVK>(); });
}
