#pragma once

// The live renderer options the Vulkan device reads, under the names of the device's design. GSRenderOptions
// calls several of them otherwise: EnableDebugDevice is UseDebugDevice; TextureBarrierMode is
// DeviceFeatureOverrideA (signed, -1 by default: barriers on); EnableCoverageAlpha is DeviceFeatureOptionA;
// rov_target_barriers is DeviceOptionB; the spin-CPU and spin-GPU flags are SpinCpuDuringReadbacks and
// SpinGpuDuringReadbacks; the native-size detection byte is TargetDownscaleMode.

#include <cstdint>
#include <string>

#include "moltra/GS/GSGlobals.h"

namespace vk_options {

inline bool EnableDebugDevice() {
    return ActiveGSOptions.UseDebugDevice;
}
inline int8_t TextureBarrierMode() {
    return ActiveGSOptions.DeviceFeatureOverrideA;
}
inline bool EnableCoverageAlpha() {
    return ActiveGSOptions.DeviceFeatureOptionA;
}
inline bool DisableFramebufferFetch() {
    return ActiveGSOptions.DisableFramebufferFetch;
}
inline bool DisableVertexShaderExpand() {
    return ActiveGSOptions.DisableVertexShaderExpand;
}
inline bool SpinCpuDuringReadbacks() {
    return ActiveGSOptions.SpinCpuDuringReadbacks;
}
inline float UpscaleMultiplier() {
    return ActiveGSOptions.UpscaleMultiplier;
}
inline bool RovTargetBarriers() {
    return ActiveGSOptions.DeviceOptionB;
}
inline uint8_t NativeSizeDetection() {
    return ActiveGSOptions.TargetDownscaleMode;
}
inline const std::string& AdapterName() {
    return ActiveGSOptions.AdapterName;
}

}  // namespace vk_options
