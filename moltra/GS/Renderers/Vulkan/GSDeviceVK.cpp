// The Vulkan device object, its slots and the operations whose work it does not perform: the slots of the output
// chain draw nothing.

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"

#include "common/Console.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

GSDeviceVK::GSDeviceVK() = default;
GSDeviceVK::~GSDeviceVK() = default;

// The output chain.

void GSDeviceVK::ApplyCircuitMerge(const std::array<GSTexture*, 3>&, const std::array<GSRectF, 3>&, GSTexture*,
                                   const std::array<GSRectF, 3>&, uint64_t, uint64_t, uint32_t, bool) {}

void GSDeviceVK::ApplyInterlaceFilter(GSTexture*, const GSRectF&, GSTexture*, const GSRectF&, uint32_t, bool,
                                      const GSShaderConstants&) {}

void GSDeviceVK::DoFXAA(GSTexture*, GSTexture*) {}

void GSDeviceVK::ApplyShadeBoost(GSTexture*, GSTexture*, const GSShaderConstants&) {}

bool GSDeviceVK::ApplyCasSharpen(GSTexture*, GSTexture*, bool, const GSCasConstants&) {
    return false;
}

// Debug groups and markers have no effect on this device.

void GSDeviceVK::BeginDebugGroup(const char*, ...) {}

void GSDeviceVK::EndDebugGroup() {}

void GSDeviceVK::DebugMarkerMessage(int32_t, const char*, ...) {}

void RegisterVulkanDeviceFactory() {
    GSSetDeviceFactory(gs_render_api::kVulkan, [] { return std::make_unique<GSDeviceVK>(); });
}
