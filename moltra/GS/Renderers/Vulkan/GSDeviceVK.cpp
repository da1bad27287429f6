// The Vulkan device object, its slots and the operations whose work it does not perform: presentation shows
// nothing and skips its frame; GPU timing, pipeline statistics and readback spinning write no query.

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"

#include "common/Console.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

namespace {

// Calibration samples whose clocks were read further apart than this are retried.
constexpr uint64_t kMaxCalibrationDeviationNs = 100000;
constexpr int kCalibrationAttempts = 4;

}  // namespace

GSDeviceVK::GSDeviceVK() = default;
GSDeviceVK::~GSDeviceVK() = default;

// Debug groups and markers have no effect on this device.

void GSDeviceVK::BeginDebugGroup(const char*, ...) {}

void GSDeviceVK::EndDebugGroup() {}

void GSDeviceVK::DebugMarkerMessage(int32_t, const char*, ...) {}

// Presentation: there is no swap chain, so a present submits the frame's work and skips the frame.

bool GSDeviceVK::HasSwapChain() const {
    return m_swapChain != nullptr;
}

void GSDeviceVK::ReleaseSwapChain() {}

bool GSDeviceVK::RecreateSwapChainForWindow() {
    return false;
}

void GSDeviceVK::ResizeWindow(uint32_t, uint32_t, float scale) {
    window.surfaceScale = scale;
}

GSDevice::PresentResult GSDeviceVK::BeginPresent(bool frameSkip) {
    EndRenderPass();
    if (m_deviceLost) return PresentResult::DeviceLost;
    if (!frameSkip) ExecuteCommandBuffer(kWaitNone);
    return PresentResult::FrameSkipped;
}

void GSDeviceVK::FinishPresent() {}

void GSDeviceVK::SetVSyncMode(uint8_t mode, bool throttle) {
    allowThrottle = throttle;
    vsyncMode = mode;
}

// GPU timing, pipeline statistics and readback spinning: no query is written, so timing cannot be enabled.

bool GSDeviceVK::EnableGpuTiming(bool enable) {
    return !enable;
}

float GSDeviceVK::TakeGpuTime() {
    return 0.0f;
}

bool GSDeviceVK::EnablePipelineStatistics(bool enable) {
    return !enable;
}

GSPipelineStatistics GSDeviceVK::TakePipelineStatistics() {
    return {};
}

bool GSDeviceVK::InitSpinResources() {
    return true;
}

void GSDeviceVK::BeginFrameQueries(uint32_t) {}

void GSDeviceVK::EndFrameQueries(uint32_t) {}

void GSDeviceVK::ReadFrameQueries(uint32_t) {}

void GSDeviceVK::DestroySpinResources() {}

// The offset that takes GPU timestamps to host time, from one sample of both clocks read together.
void GSDeviceVK::CalibrateSpinTimestamp() {
    if (!m_optionalExtensions.vk_ext_calibrated_timestamps) return;
    const VkCalibratedTimestampInfoEXT infos[2] = {
        {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT, nullptr, VK_TIME_DOMAIN_DEVICE_EXT},
        {VK_STRUCTURE_TYPE_CALIBRATED_TIMESTAMP_INFO_EXT, nullptr, m_hostTimeDomain}};
    uint64_t timestamps[2];
    uint64_t deviation = 0;
    for (int attempt = 0; attempt < kCalibrationAttempts; ++attempt) {
        const VkResult result = vkGetCalibratedTimestampsEXT(m_device, 2, infos, timestamps, &deviation);
        if (result != VK_SUCCESS) {
            ReportVulkanResult("CalibrateSpinTimestamp", result, "vkGetCalibratedTimestampsEXT failed: ");
            return;
        }
        if (deviation < kMaxCalibrationDeviationNs) break;
        if (attempt + 1 == kCalibrationAttempts)
            ConsoleWarningf("vkGetCalibratedTimestampsEXT returned high max deviation of %lluus",
                            static_cast<unsigned long long>(deviation / 1000));
    }
    m_gpuToHostOffset = static_cast<double>(timestamps[1]) * m_hostNsPerTick -
                        static_cast<double>(timestamps[0]) * m_spinTimestampPeriod;
}

void RegisterVulkanDeviceFactory() {
    GSSetDeviceFactory(gs_render_api::kVulkan, [] { return std::make_unique<GSDeviceVK>(); });
}
