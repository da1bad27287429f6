// The device's shutdown in the order its objects depend on each other, the sampler cache and the driver text.

#include <fmt/format.h>

#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/GSTextureVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKOptions.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"
#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

namespace {

// A clamped level of detail stays within the first level; otherwise the mip chain is open.
constexpr float kClampedMaxLod = 0.25f;
// Far above any real chain, as even a 16384 texel texture has only 15 levels, so this limit never
// cuts one off.
constexpr float kOpenMaxLod = 1000.0f;

}  // namespace

// Takes the device down from the newest dependents to the instance: pending work, swap chain,
// surface, resources, device, messenger, instance and last the library. The null checks let it
// also clean up after a start that stopped halfway.
void GSDeviceVK::ShutdownDevice() {
    std::lock_guard lock(s_deviceMutex);
    GSDevice::ShutdownDevice();
    EndRenderPass();
    // Recorded commands may still refer to objects about to go, so they are submitted and the
    // device drained before anything is destroyed.
    if (m_currentCommandBuffer) {
        ExecuteCommandBuffer(kWaitNone);
        vkDeviceWaitIdle(m_device);
    }
    // The swap chain was created on the surface, and Vulkan requires it to be gone before the
    // surface is.
    m_swapChain.reset();
    DestroySurface();
    if (m_device) {
        DestroySpinResources();
        DestroyResources();
    }
    VKShaderCache::Destroy();
    if (m_device && vkDestroyDevice) vkDestroyDevice(m_device, nullptr);
    // The messenger is a child of the instance and has to be destroyed while the instance still
    // exists.
    if (m_debugMessenger) {
        vkDestroyDebugUtilsMessengerEXT(m_instance, m_debugMessenger, nullptr);
        m_debugMessenger = VK_NULL_HANDLE;
    }
    if (m_instance) vkDestroyInstance(m_instance, nullptr);
    // The destroy functions above live in this library, so it can be unloaded only after the last
    // of them has run.
    Vulkan::UnloadVulkanLibrary();
    // Forgotten with their objects, so that a second shutdown destroys nothing.
    m_device = VK_NULL_HANDLE;
    m_physicalDevice = VK_NULL_HANDLE;
    m_instance = VK_NULL_HANDLE;
}

// The map owns the handles, and the four named members merely copy some of them, so they are
// nulled without a destroy call of their own. The GPU must be done with the samplers by then.
void GSDeviceVK::DestroySamplers() {
    for (const auto& [key, sampler] : m_samplers)
        if (sampler) vkDestroySampler(m_device, sampler, nullptr);
    m_samplers.clear();
    m_pointSampler = m_linearSampler = m_drawSampler = m_utilitySampler = VK_NULL_HANDLE;
}

// Expects a live device with no work in flight. Handles are nulled once destroyed, so a second
// pass finds nothing to free.
void GSDeviceVK::DestroyResources() {
    // The set is handed back to its pool, so this has to come before the pool itself is destroyed
    // further down.
    if (m_tfxDescriptorSet) vkFreeDescriptorSets(m_device, m_globalDescriptorPool, 1, &m_tfxDescriptorSet);
    m_tfxDescriptorSet = VK_NULL_HANDLE;
    DestroyUtilityPipelines();
    DestroyTFXPipelines();
    DestroySamplers();

    for (VKStreamBuffer* ring : {&m_textureStreamBuffer, &m_fragmentUniformStreamBuffer, &m_vertexUniformStreamBuffer,
                                 &m_indexStreamBuffer, &m_vertexStreamBuffer, &m_vertexShaderResourceBuffer})
        ring->Destroy(false);
    if (m_expandIndexBuffer) m_allocator->DestroyBuffer(m_expandIndexBuffer, m_expandIndexBufferAllocation);
    m_expandIndexBuffer = VK_NULL_HANDLE;
    m_expandIndexBufferAllocation = nullptr;
    // Only remembers which buffer was bound and owns nothing, so it is cleared without a destroy
    // call.
    m_boundIndexBuffer = VK_NULL_HANDLE;

    for (VkPipelineLayout* layout : {&m_tfxPipelineLayout, &m_utilityPipelineLayout}) {
        if (*layout) vkDestroyPipelineLayout(m_device, *layout, nullptr);
        *layout = VK_NULL_HANDLE;
    }
    for (VkDescriptorSetLayout* layout :
         {&m_tfxTextureSetLayout, &m_tfxUniformSetLayout, &m_utilityDescriptorSetLayout}) {
        if (*layout) vkDestroyDescriptorSetLayout(m_device, *layout, nullptr);
        *layout = VK_NULL_HANDLE;
    }

    if (m_emptyFramebuffer) vkDestroyFramebuffer(m_device, m_emptyFramebuffer, nullptr);
    m_emptyFramebuffer = VK_NULL_HANDLE;
    if (m_nullTexture) m_nullTexture->Destroy(false);
    m_nullTexture.reset();

    for (FrameSlot& slot : m_frames) {
        // Cleanups still queued in a slot run now, while the device and the allocator they may
        // need are still there.
        for (std::function<void()>& cleanup : slot.cleanupList) cleanup();
        slot.cleanupList.clear();
        if (slot.fence) vkDestroyFence(m_device, slot.fence, nullptr);
        // The whole array is passed even if only one buffer was allocated, which is valid because
        // vkFreeCommandBuffers ignores null entries.
        if (slot.commandBuffers[0] || slot.commandBuffers[1])
            vkFreeCommandBuffers(m_device, slot.commandPool, static_cast<uint32_t>(slot.commandBuffers.size()),
                                 slot.commandBuffers.data());
        if (slot.commandPool) vkDestroyCommandPool(m_device, slot.commandPool, nullptr);
        slot.fence = VK_NULL_HANDLE;
        slot.commandBuffers = {};
        slot.commandPool = VK_NULL_HANDLE;
    }
    m_currentCommandBuffer = VK_NULL_HANDLE;

    if (m_timestampQueryPool) vkDestroyQueryPool(m_device, m_timestampQueryPool, nullptr);
    if (m_pipelineStatisticsQueryPool) vkDestroyQueryPool(m_device, m_pipelineStatisticsQueryPool, nullptr);
    if (m_globalDescriptorPool) vkDestroyDescriptorPool(m_device, m_globalDescriptorPool, nullptr);
    m_timestampQueryPool = m_pipelineStatisticsQueryPool = VK_NULL_HANDLE;
    m_globalDescriptorPool = VK_NULL_HANDLE;

    // The cache owns the render passes. The tables below are just reset, since destroying their
    // handles too would free the same pass twice.
    for (const auto& [key, renderPass] : m_renderPassCache) vkDestroyRenderPass(m_device, renderPass, nullptr);
    m_renderPassCache.clear();
    m_tfxRenderPasses = {};
    m_utilityColorRenderPasses = {};
    m_depthRenderPasses = {};
    m_dateSetupRenderPass = VK_NULL_HANDLE;

    // Goes last because buffers are released through it, yet still before ShutdownDevice destroys
    // the device.
    m_allocator.reset();
}

// Returns the cached sampler for the key's bits, or creates and stores one. The cache keeps
// ownership, so callers must not destroy the handle, and it is dead after ResetSamplerCache.
VkSampler GSDeviceVK::GetSampler(SamplerKey key) {
    if (const auto found = m_samplers.find(key.bits); found != m_samplers.end()) return found->second;

    const uint32_t trilinear = key.triln();
    const VkFilter magnification = key.biln() ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    VkSamplerCreateInfo info = MakeVkStruct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    info.magFilter = magnification;
    // From 2 upward triln sets the minification filter itself; below that it follows biln. So 3
    // gives nearest texels with linear blending between levels, 4 gives linear texels from the
    // nearest level, and 0 with biln set gives linear texels.
    info.minFilter = trilinear >= 2 ? (trilinear >= 4 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST) : magnification;
    info.mipmapMode = trilinear == 3 || trilinear == 5 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = key.tau() ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = key.tav() ? VK_SAMPLER_ADDRESS_MODE_REPEAT : VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.mipLodBias = 0.0f;
    info.anisotropyEnable = VK_FALSE;
    info.maxAnisotropy = 1.0f;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    info.minLod = 0.0f;
    // A maximum of 0 would make every sample count as magnified and leave minFilter unused; a
    // quarter level keeps minification possible.
    info.maxLod = key.lodclamp() || trilinear < 2 ? kClampedMaxLod : kOpenMaxLod;
    info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;

    VkSampler sampler = VK_NULL_HANDLE;
    const VkResult result = vkCreateSampler(m_device, &info, nullptr, &sampler);
    if (result != VK_SUCCESS) {
        sampler = VK_NULL_HANDLE;
        ReportVulkanResult("GetSampler", result, "vkCreateSampler() failed: ");
    }
    // A failed creation is stored as a null handle too, so the same key returns null from then on,
    // without another attempt, until the cache is cleared.
    m_samplers.emplace(key.bits, sampler);
    return sampler;
}

// Commands already recorded may use the old samplers, so they are submitted and waited for before
// DestroySamplers runs. The named samplers are then built again, because that call nulled them.
void GSDeviceVK::ResetSamplerCache() {
    EndRenderPass();
    ExecuteCommandBuffer(vk_options::SpinCpuDuringReadbacks() ? kWaitSpin : kWaitSleep);
    DestroySamplers();
    m_pointSampler = GetSampler(kPointSamplerKey);
    m_linearSampler = GetSampler(kLinearSamplerKey);
    m_drawSampler = m_utilitySampler = m_pointSampler;
}

// Builds one block of text that ends with the device name and no line break. An API version of
// 1.3.250 appears as Vulkan 1.3.250.
std::string GSDeviceVK::DescribeDriver() const {
    const uint32_t driver = m_deviceProperties.driverVersion;
    const uint32_t api = m_deviceProperties.apiVersion;
    std::string text = fmt::format("Driver {}.{}.{}\nVulkan {}.{}.{}\n", VK_VERSION_MAJOR(driver),
                                   VK_VERSION_MINOR(driver), VK_VERSION_PATCH(driver), VK_API_VERSION_MAJOR(api),
                                   VK_API_VERSION_MINOR(api), VK_API_VERSION_PATCH(api));
    // The driver properties are read only when the extension flag is set; without it these three
    // lines are left out.
    if (m_optionalExtensions.vk_khr_driver_properties) {
        const VkConformanceVersion& conformance = m_driverProperties.conformanceVersion;
        text += fmt::format("Conformance Version {}.{}.{}.{}\n{}\n{}\n", conformance.major, conformance.minor,
                            conformance.subminor, conformance.patch, m_driverProperties.driverInfo,
                            m_driverProperties.driverName);
    }
    return text + m_deviceProperties.deviceName;
}
