// Device creation: the set-up under the device mutex (loader, instance, GPU, logical device, allocator, pools and
// frame slots), then the creation steps that need the finished device.

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "common/Console.h"
#include "common/ErrorDesc.h"
#include "common/Timer.h"
#include "ext/mqgs/GsHost.h"
#include "moltra/GS/Renderers/Vulkan/GSDeviceVK.h"
#include "moltra/GS/Renderers/Vulkan/VKLoader.h"
#include "moltra/GS/Renderers/Vulkan/VKOptionalFeatures.h"
#include "moltra/GS/Renderers/Vulkan/VKOptions.h"
#include "moltra/GS/Renderers/Vulkan/VKResult.h"
#include "moltra/GS/Renderers/Vulkan/VKShaderCache.h"
#include "moltra/GS/Renderers/Vulkan/VKSwapChain.h"

namespace {

// Floor for the buffer alignments in ClampDeviceLimits. A device that reports 16 is treated as if
// it asked for 32, and one that reports 256 keeps 256.
constexpr VkDeviceSize kMinimumBufferAlignment = 32;
constexpr uint32_t kGlobalDescriptorSets = 1024;
// Descriptor counts in a Vulkan pool cover the pool as a whole, not each set.
// CreatePersistentDescriptorSets writes two dynamic uniform buffers and at most two storage
// buffers, so a second set with uniform buffers would need larger counts here, whatever the set
// limit above allows.
constexpr uint32_t kGlobalDynamicUniformBuffers = 2;
constexpr uint32_t kGlobalStorageBuffers = 3;
// Two per frame slot and two per spin slot.
constexpr uint32_t kTimestampQueries = 12;
// One statistics query for each frame slot, so slots still in flight do not overwrite each other's
// counters.
constexpr uint32_t kPipelineStatisticsQueries = GSDeviceVK::kFrameSlotCount;
// Two bits are set, so each query returns two values, in the order of the bits: vertex
// invocations, then fragment invocations. Adding a bit changes the size of a query's result.
constexpr VkQueryPipelineStatisticFlags kCountedStatistics =
    VK_QUERY_PIPELINE_STATISTIC_VERTEX_SHADER_INVOCATIONS_BIT |
    VK_QUERY_PIPELINE_STATISTIC_FRAGMENT_SHADER_INVOCATIONS_BIT;
// Host-visible device memory below this size is the small upload window that the debug device keeps free.
constexpr VkDeviceSize kDebugUploadHeapLimit = 0x20000000;  // 512 MiB
constexpr double kBytesPerMiB = 1048576.0;
constexpr double kNanosecondsPerSecond = 1e9;
// The graphics queue first, at full priority; a spin queue shares the family at the lowest.
constexpr float kQueuePriorities[] = {1.0f, 0.0f};

// A reported zero also becomes 32. Powers of two stay powers of two, as 32 is one itself.
VkDeviceSize atLeast32(VkDeviceSize value) {
    return std::max(value, kMinimumBufferAlignment);
}

}  // namespace

// Static, so one lock serves all devices of the process. SetUpDevice holds it from loading the
// library to the blank frame and lets it go on each return path.
std::mutex GSDeviceVK::s_deviceMutex;

// Runs the steps in order of dependence and stops at the first that fails, leaving what earlier
// steps made in the members. The steps after SetUpDevice run outside the lock that it takes.
bool GSDeviceVK::InitializeDevice(uint8_t vsync, bool throttle) {
    // The base class goes first, and SetUpDevice is not tried when it fails. No message is added
    // for either.
    if (!GSDevice::InitializeDevice(vsync, throttle) || !SetUpDevice()) return false;
    const auto fail = [](const char* message) {
        GsHost::ReportError("GS", message);
        return false;
    };
    if (!CheckFeatures()) return fail("Your GPU does not support the required Vulkan features.");
    // The null texture stands in for unset textures in both state binders and fills the slots in
    // InitializeBindingState, so it has to exist before the first binding.
    if (!CreateNullTexture()) return fail("Failed to create dummy texture");
    if (!CreateEmptyFramebuffer(m_maxFramebufferWidth, m_maxFramebufferHeight))
        return fail("Failed to create dummy framebuffer");
    std::optional<std::string> tfx = LoadShaderSourceFile("shaders/vulkan/tfx.glsl");
    if (!tfx) return fail("Failed to read shaders/vulkan/tfx.glsl.");
    m_tfxSource = std::move(*tfx);
    if (!CreatePipelineLayouts()) return fail("Failed to create pipeline layouts");
    if (!CreateRenderPasses()) return fail("Failed to create render passes");
    if (!CreateStreamBuffers()) return false;
    if (!CompileUtilityPipelines() || !InitSpinResources()) return fail("Failed to compile utility pipelines");
    // The set's writes name the buffer handles of the uniform, vertex and vertex-shader resource
    // rings, so the stream buffers have to exist by now.
    if (!CreatePersistentDescriptorSets()) return fail("Failed to create persistent descriptor sets");
    if (!CompileCASPipelines() || !CompileImGuiPipeline()) return false;
    // Comes last because it reads the null texture and records a vertex buffer bind into the
    // current command buffer.
    InitializeBindingState();
    return true;
}

// Each stage supplies what the next one calls or reads: the library gives the instance, the
// instance its functions and the GPU list, the chosen GPU the device, and the device its
// allocator, pools and frame slots. Reordering the steps would call functions that are not loaded
// yet or use handles that are still null.
bool GSDeviceVK::SetUpDevice() {
    std::lock_guard lock(s_deviceMutex);

    ErrorDesc error;
    if (!Vulkan::LoadVulkanLibrary(&error)) {
        ErrorDesc::AddPrefix(
            &error, "Failed to load Vulkan library. Does your GPU and/or driver support Vulkan?\nThe error was:\n");
        GsHost::ReportError("Error", error.GetDescription());
        return false;
    }
    // The window is settled before the instance, since CreateVulkanInstance takes it, and its kind
    // decides further down whether a surface is made at all.
    if (!ObtainRenderWindow()) return false;

    bool debug = vk_options::EnableDebugDevice();
    m_instance = CreateVulkanInstance(window, &m_optionalExtensions, debug, debug);
    // One retry without the debug flags. When it works, debug is cleared too, so that
    // EnableDebugUtils is skipped and CreateDevice does not ask for the validation layer.
    if (!m_instance && debug) {
        m_instance = CreateVulkanInstance(window, &m_optionalExtensions, false, false);
        if (m_instance) {
            ConsoleWrite(kLevelError, kColorError,
                         "VK: validation/debug layers requested but are unavailable. Creating non-debug device.");
            debug = false;
        }
    }
    if (!m_instance) {
        GsHost::ReportError("Error", "Failed to create Vulkan instance. Does your GPU and/or driver support Vulkan?");
        return false;
    }
    // Instance-level functions can be looked up once an instance exists, and the GPU enumeration
    // below depends on them.
    if (!Vulkan::LoadVulkanInstanceFunctions(m_instance)) {
        ConsoleWrite(kLevelError, kColorError, "Failed to load Vulkan instance functions");
        return false;
    }

    const std::vector<GPUEntry> gpus = EnumerateGPUs(m_instance);
    if (gpus.empty()) {
        GsHost::ReportError("Error", "No physical devices found. Does your GPU and/or driver support Vulkan?");
        return false;
    }
    SelectGPU(gpus);
    // Has to follow the choice of the GPU and come before the limits are used, such as the uniform
    // alignment that ApplyTFXState passes to its rings.
    ClampDeviceLimits();
    if (debug) EnableDebugUtils();

    // Without a window no surface is made. CreateDevice then looks for no present queue, and the
    // swap chain block below is skipped.
    if (window.kind != RenderWindowDesc::None) {
        m_surface = VKSwapChain::CreateVulkanSurface(m_instance, m_physicalDevice, window);
        if (!m_surface) return false;
    }
    // The order matters: the allocator needs the device, the query pools need the support flags
    // that CreateDevice sets, and the command pools need its graphics family. On failure the
    // surface is destroyed here because no swap chain has taken it yet.
    if (!CreateDevice(m_surface, debug) || !CreateAllocator() || !CreateGlobalDescriptorPool() || !CreateQueryPools() ||
        !CreateCommandBuffers()) {
        DestroySurface();
        return false;
    }
    // Makes the first of the slots that CreateCommandBuffers has just filled the current one,
    // before anything below records commands.
    ActivateCommandBuffer(0);
    VKShaderCache::Create(*this);

    if (m_surface) {
        VkPresentModeKHR presentMode;
        // When no present mode is found, m_swapChain stays null and m_surface keeps its handle,
        // which the failure branch below relies on.
        if (VKSwapChain::SelectPresentMode(m_physicalDevice, m_surface, &vsyncMode, &presentMode)) {
            // The swap chain takes the surface, and destroys it with itself when it cannot be made.
            m_swapChain = VKSwapChain::Create(*this, window, m_surface, presentMode, ExclusiveFullscreenControl());
            m_surface = VK_NULL_HANDLE;
        }
        // Two failures meet here. If no present mode was found, the surface is still held and
        // DestroySurface frees it. If the swap chain could not be made, it has already destroyed
        // the surface and m_surface is null, so DestroySurface does nothing and the handle is not
        // destroyed twice.
        if (!m_swapChain) {
            ConsoleWrite(kLevelError, kColorError, "Failed to create swap chain");
            DestroySurface();
            return false;
        }
        // From here on the swap chain's description of the window replaces the one the set-up
        // began with.
        window = m_swapChain->GetWindowInfo();
    }
    if (window.kind != RenderWindowDesc::None) RenderBlankFrame();
    return true;
}

// Changes the device's own copy of the limits in place, so later readers of m_deviceProperties see
// the raised values and not those the driver reported.
void GSDeviceVK::ClampDeviceLimits() {
    VkPhysicalDeviceLimits& limits = m_deviceProperties.limits;
    limits.bufferImageGranularity = atLeast32(limits.bufferImageGranularity);
    limits.minTexelBufferOffsetAlignment = atLeast32(limits.minTexelBufferOffsetAlignment);
    limits.minUniformBufferOffsetAlignment = atLeast32(limits.minUniformBufferOffsetAlignment);
    limits.optimalBufferCopyOffsetAlignment = atLeast32(limits.optimalBufferCopyOffsetAlignment);
    // The row pitch is also rounded up to a power of two: 1 becomes 32, 48 becomes 64 and 256
    // stays 256.
    limits.optimalBufferCopyRowPitchAlignment = std::bit_ceil(atLeast32(limits.optimalBufferCopyRowPitchAlignment));
}

// May be called with no surface, and clears the handle so that a second call does nothing. The
// instance must still exist.
void GSDeviceVK::DestroySurface() {
    if (!m_surface) return;
    VKSwapChain::DestroyVulkanSurface(m_instance, window, m_surface);
    m_surface = VK_NULL_HANDLE;
}

// Chooses queue families first, then builds the queue, extension and feature lists, creates the
// device from them and derives the timing and spin flags from the result. The GPU and its
// properties must already be set. A null surface means that no present queue is sought.
bool GSDeviceVK::CreateDevice(VkSurfaceKHR surface, bool enableValidationLayer) {
    uint32_t familyCount = 0;
    // The usual Vulkan pair of calls: the first, with a null array, gives the count, and the
    // second fills the array. The resize after it follows the count that the second call wrote.
    vkGetPhysicalDeviceQueueFamilyProperties(m_physicalDevice, &familyCount, nullptr);
    if (familyCount == 0) {
        ConsoleErrorf("No queue families found on specified vulkan physical device.");
        return false;
    }
    std::vector<VkQueueFamilyProperties> families(familyCount);
    vkGetPhysicalDeviceQueueFamilyProperties(m_physicalDevice, &familyCount, families.data());
    families.resize(familyCount);
    ConsoleDevf("%u vulkan queue families", familyCount);

    // The graphics family is the last one with graphics seen before the walk stops: at the first graphics family
    // without a surface, at the first that has graphics and presents with one.
    const uint32_t none = familyCount;
    // The family count doubles as the mark for no family, as valid indices end one below it. With
    // three families, 3 means that none was found, so an index must be compared with it before it
    // is used on the array.
    m_graphicsQueueFamilyIndex = none;
    m_presentQueueFamilyIndex = none;
    // Say family 0 has graphics without presentation, 1 presents without graphics, and 2 does
    // both: the walk passes through 0 and 1 and ends with 2 for both roles. With just the first
    // two families it ends with graphics 0 and present 1, and two families get queues.
    for (uint32_t i = 0; i < familyCount; ++i) {
        const bool graphics = families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT;
        if (graphics) {
            m_graphicsQueueFamilyIndex = i;
            if (!surface) break;
        }
        if (!surface) continue;
        VkBool32 presents = VK_FALSE;
        const VkResult result = vkGetPhysicalDeviceSurfaceSupportKHR(m_physicalDevice, i, surface, &presents);
        // A failed query ends the creation, because an unknown answer cannot be told from a family
        // that does not present.
        if (result != VK_SUCCESS) {
            ReportVulkanResult("CreateDevice", result, "vkGetPhysicalDeviceSurfaceSupportKHR failed: ");
            return false;
        }
        if (presents) {
            m_presentQueueFamilyIndex = i;
            if (graphics) break;
        }
    }

    // The spin queue: a compute family with timestamps; one shared with graphics or presentation only when no
    // other was found before it, on its second queue when it has one.
    m_spinQueueFamilyIndex = none;
    m_spinQueueIndex = 0;
    // Say family 0 has graphics and compute with 16 queues and family 2 is compute without
    // graphics. Family 0 is taken first, on queue 1, then family 2 replaces it, on queue 0, and
    // ends the walk. Without family 2 the choice stays at family 0, queue 1, or at queue 0 if the
    // family has a single queue.
    for (uint32_t i = 0; i < familyCount; ++i) {
        const VkQueueFamilyProperties& family = families[i];
        // Zero valid bits mean that queues of this family cannot write timestamps, which the spin
        // dispatch needs to time itself.
        if (!(family.queueFlags & VK_QUEUE_COMPUTE_BIT) || family.timestampValidBits == 0) continue;
        if (i == m_graphicsQueueFamilyIndex || i == m_presentQueueFamilyIndex) {
            if (m_spinQueueFamilyIndex != none) continue;
            m_spinQueueFamilyIndex = i;
            m_spinQueueIndex = family.queueCount > 1 ? 1 : 0;
        } else {
            // A family not used for graphics or presentation replaces an earlier choice, shared or
            // not.
            m_spinQueueFamilyIndex = i;
            m_spinQueueIndex = 0;
        }
        // A compute family without graphics is the best match, so the walk stops. After one that
        // also has graphics it goes on, in case a better one follows.
        if (!(family.queueFlags & VK_QUEUE_GRAPHICS_BIT)) break;
    }

    if (m_graphicsQueueFamilyIndex == none) {
        ConsoleErrorf("VK: Failed to find an acceptable graphics queue.");
        return false;
    }
    if (surface && m_presentQueueFamilyIndex == none) {
        ConsoleErrorf("VK: Failed to find an acceptable present queue.");
        return false;
    }

    // Vulkan wants each family named once in the queue list, so presentation gets an entry of its
    // own when its family differs from the graphics family.
    const bool separatePresent = surface && m_presentQueueFamilyIndex != m_graphicsQueueFamilyIndex;
    // Two queues are asked for just where the spin queue is the second queue of a shared family.
    // An unshared spin family has queue index 0 and so counts one.
    const auto queuesOf = [&](uint32_t family) {
        return family == m_spinQueueFamilyIndex && m_spinQueueIndex == 1 ? 2u : 1u;
    };
    std::vector<VkDeviceQueueCreateInfo> queues;
    // The entry stores the priorities pointer and not the values, so the array has to live until
    // vkCreateDevice. kQueuePriorities has static storage.
    const auto addQueues = [&queues](uint32_t family, uint32_t count, const float* priorities) {
        queues.push_back({VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, family, count, priorities});
    };
    addQueues(m_graphicsQueueFamilyIndex, queuesOf(m_graphicsQueueFamilyIndex), kQueuePriorities);
    if (separatePresent) addQueues(m_presentQueueFamilyIndex, queuesOf(m_presentQueueFamilyIndex), kQueuePriorities);
    // A spin family that matches either entry above is already covered by it, through queuesOf.
    // Otherwise it gets one queue, with the second priority, 0.0.
    if (m_spinQueueFamilyIndex != none && m_spinQueueFamilyIndex != m_graphicsQueueFamilyIndex &&
        !(separatePresent && m_spinQueueFamilyIndex == m_presentQueueFamilyIndex))
        addQueues(m_spinQueueFamilyIndex, 1, &kQueuePriorities[1]);

    std::vector<const char*> extensions;
    if (!SelectDeviceExtensions(&extensions, surface != VK_NULL_HANDLE)) return false;

    VkPhysicalDeviceFeatures available;
    vkGetPhysicalDeviceFeatures(m_physicalDevice, &available);
    // Starts with everything off and copies seven features as the GPU reports them. A feature it
    // lacks stays off, so it cannot make vkCreateDevice fail, and one that is not copied here is
    // disabled even where the GPU has it.
    m_enabledFeatures = {};
    m_enabledFeatures.dualSrcBlend = available.dualSrcBlend;
    m_enabledFeatures.geometryShader = available.geometryShader;
    m_enabledFeatures.wideLines = available.wideLines;
    m_enabledFeatures.largePoints = available.largePoints;
    m_enabledFeatures.textureCompressionBC = available.textureCompressionBC;
    m_enabledFeatures.pipelineStatisticsQuery = available.pipelineStatisticsQuery;
    m_enabledFeatures.fragmentStoresAndAtomics = available.fragmentStoresAndAtomics;

    // Each extension's feature is asked for only as far as the GPU reports it: asking for a missing one would
    // make the driver refuse the device.
    VKOptionalFeatures reported;
    // The query writes into reported through the chain, so reported has to stay in place until the
    // call below returns.
    VkPhysicalDeviceFeatures2 query = MakeVkStruct<VkPhysicalDeviceFeatures2>(
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, reported.Chain(m_optionalExtensions));
    vkGetPhysicalDeviceFeatures2(m_physicalDevice, &query);
    // A second set of structs, so that just the members copied below are requested. The reported
    // ones hold more, such as rectangularLines beside bresenhamLines, and passing them on would
    // turn those on as well.
    VKOptionalFeatures wanted;
    wanted.provokingVertex.provokingVertexLast = reported.provokingVertex.provokingVertexLast;
    wanted.lineRasterization.bresenhamLines = reported.lineRasterization.bresenhamLines;
    wanted.rasterizationOrder.rasterizationOrderColorAttachmentAccess =
        reported.rasterizationOrder.rasterizationOrderColorAttachmentAccess;
    wanted.feedbackLoopLayout.attachmentFeedbackLoopLayout = reported.feedbackLoopLayout.attachmentFeedbackLoopLayout;
    wanted.swapchainMaintenance1.swapchainMaintenance1 = reported.swapchainMaintenance1.swapchainMaintenance1;
    wanted.fragmentShaderInterlock.fragmentShaderPixelInterlock =
        reported.fragmentShaderInterlock.fragmentShaderPixelInterlock;

    const char* const layers[] = {vk_names::kDeviceValidationLayer};
    // The chain points into wanted, which therefore has to outlive the vkCreateDevice call, as do
    // the queue and extension vectors.
    VkDeviceCreateInfo info =
        MakeVkStruct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, wanted.Chain(m_optionalExtensions));
    info.queueCreateInfoCount = static_cast<uint32_t>(queues.size());
    info.pQueueCreateInfos = queues.data();
    info.enabledLayerCount = enableValidationLayer ? 1 : 0;
    info.ppEnabledLayerNames = enableValidationLayer ? layers : nullptr;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    // Vulkan takes the core features either here or through a VkPhysicalDeviceFeatures2 in the
    // chain, not both. The chain made from wanted must not carry that struct.
    info.pEnabledFeatures = &m_enabledFeatures;
    const VkResult result = vkCreateDevice(m_physicalDevice, &info, nullptr, &m_device);
    if (result != VK_SUCCESS) {
        // The output handle is not to be relied on after a failure, so it is set to null.
        m_device = VK_NULL_HANDLE;
        ReportVulkanResult("CreateDevice", result, "vkCreateDevice failed: ");
        return false;
    }
    // The queue fetches below and the allocator's function table use the device functions loaded
    // here.
    if (!Vulkan::LoadVulkanDeviceFunctions(m_device)) return false;

    vkGetDeviceQueue(m_device, m_graphicsQueueFamilyIndex, 0, &m_graphicsQueue);
    if (surface) vkGetDeviceQueue(m_device, m_presentQueueFamilyIndex, 0, &m_presentQueue);

    const VkQueueFamilyProperties& graphicsFamily = families[m_graphicsQueueFamilyIndex];
    const VkPhysicalDeviceLimits& limits = m_deviceProperties.limits;
    // Timestamps need valid bits on the graphics family and a tick period above zero. The spin
    // family's own valid bits were checked during its selection.
    const bool timestamps = graphicsFamily.timestampValidBits > 0 && limits.timestampPeriod > 0;
    m_spinSupported = m_spinQueueFamilyIndex != none && timestamps;
    // True when the spin work has to share the one graphics queue, as with a family of a single
    // queue. On the second queue of the same family it is false.
    m_spinOnGraphicsQueue = m_spinQueueFamilyIndex == m_graphicsQueueFamilyIndex && m_spinQueueIndex == 0;
    // GPU timing also wants timestamps on all graphics and compute queues, which spinning does not
    // ask for here. Spinning can thus be supported while GPU timing is not, a case that
    // CreateQueryPools allows for.
    m_gpuTimingSupported = limits.timestampComputeAndGraphics && timestamps;
    ConsoleDevf("GPU timing is %s (TS=%u TS valid bits=%u, TS period=%f)",
                m_gpuTimingSupported ? "supported" : "not supported", limits.timestampComputeAndGraphics,
                graphicsFamily.timestampValidBits, limits.timestampPeriod);
    m_pipelineStatisticsSupported = m_enabledFeatures.pipelineStatisticsQuery;
    ConsoleDevf("GPU pipeline statistics is %s", m_pipelineStatisticsSupported ? "supported" : "not supported");

    if (!ProcessDeviceExtensions()) return false;

    if (m_spinSupported) {
        vkGetDeviceQueue(m_device, m_spinQueueFamilyIndex, m_spinQueueIndex, &m_spinQueue);
        m_spinTimestampPeriod = limits.timestampPeriod;
        if (m_optionalExtensions.vk_ext_calibrated_timestamps) {
            // Nanoseconds per host timer tick: a timer of 10,000,000 ticks a second gives 100. It
            // is set before the first calibration.
            m_hostNsPerTick = kNanosecondsPerSecond / static_cast<double>(TimerTicksPerSecond());
            CalibrateSpinTimestamp();
        }
    }
    return true;
}

// Copies the function pointers as they are at the time of the call, so it must run after the
// device functions are loaded. The list is positional and has to keep the field order of
// vkmem::VulkanFunctions.
vkmem::VulkanFunctions GSDeviceVK::AllocatorFunctions() {
    return {vkGetPhysicalDeviceProperties,
            vkGetPhysicalDeviceMemoryProperties,
            vkGetPhysicalDeviceMemoryProperties2,
            vkAllocateMemory,
            vkFreeMemory,
            vkMapMemory,
            vkUnmapMemory,
            vkFlushMappedMemoryRanges,
            vkInvalidateMappedMemoryRanges,
            vkBindBufferMemory,
            vkBindImageMemory,
            vkGetBufferMemoryRequirements,
            vkGetImageMemoryRequirements,
            vkCreateBuffer,
            vkDestroyBuffer,
            vkCreateImage,
            vkDestroyImage};
}

bool GSDeviceVK::CreateAllocator() {
    vkmem::AllocatorCreateInfo info;
    // The allocator is told that its callers do the locking, so two threads must not use it at
    // once.
    info.flags = vkmem::kAllocatorExternallySynchronized;
    if (m_optionalExtensions.vk_ext_memory_budget) info.flags |= vkmem::kAllocatorMemoryBudget;
    info.physicalDevice = m_physicalDevice;
    info.device = m_device;
    info.instance = m_instance;
    info.vulkanApiVersion = VK_API_VERSION_1_1;
    info.functions = AllocatorFunctions();

    // The debug device leaves small host-visible device memory alone.
    std::vector<VkDeviceSize> limits;
    if (vk_options::EnableDebugDevice()) {
        VkPhysicalDeviceMemoryProperties memory;
        vkGetPhysicalDeviceMemoryProperties(m_physicalDevice, &memory);
        // One entry per heap, where VK_WHOLE_SIZE means no limit and 0 shuts the heap off. The
        // vector is declared outside this block because the allocator is created from its data
        // further down.
        limits.assign(memory.memoryHeapCount, VK_WHOLE_SIZE);
        constexpr VkMemoryPropertyFlags kUpload =
            VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        bool limited = false;
        // The property flags belong to memory types and the sizes to heaps, so the walk goes over
        // types and looks up each one's heap. A 256 MiB heap that is device-local and host-visible
        // gets limit 0, while one of 512 MiB or more is kept. Several types can share a heap, and
        // the test for 0 keeps the warning to one per heap.
        for (uint32_t type = 0; type < memory.memoryTypeCount; ++type) {
            const uint32_t heap = memory.memoryTypes[type].heapIndex;
            const VkDeviceSize size = memory.memoryHeaps[heap].size;
            if ((memory.memoryTypes[type].propertyFlags & kUpload) != kUpload || size >= kDebugUploadHeapLimit ||
                limits[heap] == 0)
                continue;
            limits[heap] = 0;
            limited = true;
            ConsoleWarningf("VK: Disabling allocation from upload heap #%u (%.2f MB) due to debug device.", heap,
                            static_cast<double>(size) / kBytesPerMiB);
        }
        if (limited) info.heapSizeLimits = limits.data();
    }

    const VkResult result = vkmem::Allocator::Create(info, &m_allocator);
    if (result != VK_SUCCESS) {
        ReportVulkanResult("CreateAllocator", result, "vmaCreateAllocator failed: ");
        return false;
    }
    return true;
}

bool GSDeviceVK::CreateGlobalDescriptorPool() {
    const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, kGlobalDynamicUniformBuffers},
                                          {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, kGlobalStorageBuffers}};
    VkDescriptorPoolCreateInfo info =
        MakeVkStruct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    // Allows a single set to be freed back to the pool. Without the flag, sets could be given back
    // just by resetting the whole pool.
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    info.maxSets = kGlobalDescriptorSets;
    info.poolSizeCount = static_cast<uint32_t>(std::size(sizes));
    info.pPoolSizes = sizes;
    const VkResult result = vkCreateDescriptorPool(m_device, &info, nullptr, &m_globalDescriptorPool);
    if (result != VK_SUCCESS) {
        m_globalDescriptorPool = VK_NULL_HANDLE;
        ReportVulkanResult("CreateGlobalDescriptorPool", result, "vkCreateDescriptorPool failed: ");
        return false;
    }
    return true;
}

// Makes the pools that the flags from CreateDevice call for. A pool that is not wanted counts as
// success, but one that is wanted and cannot be made clears its support flag and fails the set-up.
bool GSDeviceVK::CreateQueryPools() {
    const auto create = [this](VkQueryType type, uint32_t count, VkQueryPipelineStatisticFlags statistics,
                               VkQueryPool* pool, bool* supported) {
        // Vulkan reads the statistics mask for statistics queries alone, so the timestamp pool
        // passes 0.
        const VkQueryPoolCreateInfo info = {
            VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO, nullptr, 0, type, count, statistics};
        const VkResult result = vkCreateQueryPool(m_device, &info, nullptr, pool);
        if (result == VK_SUCCESS) return true;
        *pool = VK_NULL_HANDLE;
        *supported = false;
        ReportVulkanResult("CreateGlobalDescriptorPool", result, "vkCreateQueryPool failed: ");
        return false;
    };
    // The spin dispatch times itself in the same pool, so it needs the pool even when GPU timing cannot be had.
    if ((m_gpuTimingSupported || m_spinSupported) &&
        !create(VK_QUERY_TYPE_TIMESTAMP, kTimestampQueries, 0, &m_timestampQueryPool, &m_gpuTimingSupported))
        return false;
    return !m_pipelineStatisticsSupported ||
           create(VK_QUERY_TYPE_PIPELINE_STATISTICS, kPipelineStatisticsQueries, kCountedStatistics,
                  &m_pipelineStatisticsQueryPool, &m_pipelineStatisticsSupported);
}

// Gives each frame slot its own command pool, command buffers and fence, so that one slot can be
// recorded while another is still executing. A failure returns at once and leaves the finished
// slots in place.
bool GSDeviceVK::CreateCommandBuffers() {
    for (FrameSlot& slot : m_frames) {
        // No pool flags, so a command buffer cannot be reset by itself: the slot's pool is reset
        // as a whole, once the GPU is done with it.
        const VkCommandPoolCreateInfo poolInfo = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr, 0,
                                                  m_graphicsQueueFamilyIndex};
        VkResult result = vkCreateCommandPool(m_device, &poolInfo, nullptr, &slot.commandPool);
        if (result != VK_SUCCESS) {
            slot.commandPool = VK_NULL_HANDLE;
            ReportVulkanResult("CreateCommandBuffers", result, "vkCreateCommandPool failed: ");
            return false;
        }
        const VkCommandBufferAllocateInfo bufferInfo = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr,
                                                        slot.commandPool, VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                        static_cast<uint32_t>(slot.commandBuffers.size())};
        result = vkAllocateCommandBuffers(m_device, &bufferInfo, slot.commandBuffers.data());
        if (result != VK_SUCCESS) {
            // Clears the array so that no handle from the failed allocation is taken for a real
            // one.
            slot.commandBuffers = {};
            ReportVulkanResult("CreateCommandBuffers", result, "vkAllocateCommandBuffers failed: ");
            return false;
        }
        // The fence starts signalled because a new slot has no work submitted. A first wait on it
        // returns at once, where an unsignalled fence would block for good.
        const VkFenceCreateInfo fenceInfo = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr,
                                             VK_FENCE_CREATE_SIGNALED_BIT};
        result = vkCreateFence(m_device, &fenceInfo, nullptr, &slot.fence);
        if (result != VK_SUCCESS) {
            slot.fence = VK_NULL_HANDLE;
            ReportVulkanResult("CreateCommandBuffers", result, "vkCreateFence failed: ");
            return false;
        }
    }
    return true;
}
