#pragma once

// The Vulkan device: GSDevice on the system's Vulkan loader, opened at run time, for renderer kind 14. Every
// Vulkan call goes through the entry-point table of VKLoader.h and every failed one is reported through
// ReportVulkanResult. It runs on the GS thread; its set-up and shutdown hold one process-wide mutex, because the
// loader and its table are the process's, so one Vulkan device exists at a time.
//
// The device sets itself up whole: instance (with the validation layer and a debug messenger in debug mode), GPU
// chosen by adapter name, logical device with its queues, extensions and features, memory allocator, descriptor
// pool, query pools and the three frame slots' command pools, command buffers and fences, and it turns what the
// GPU offers into the GSDevice feature bits, refusing a GPU whose formats fall short. Recording and submitting
// work, rings, textures, shaders, pipelines, draws and presentation are not performed: their slots draw nothing,
// allocate nothing and present nothing, and a window only gets its surface.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"
#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"
#include "platform/vkmem/VkmemAllocator.h"

class VKSwapChain;

// The optional extensions in use: each flag is set when its extension was enabled and is kept only when the GPU
// also reports the feature the device needs of it.
struct VulkanOptionalExtensions {
    bool vk_ext_provoking_vertex : 1 = false;
    bool vk_ext_memory_budget : 1 = false;
    bool vk_ext_calibrated_timestamps : 1 = false;
    bool vk_ext_rasterization_order_attachment_access : 1 = false;
    bool vk_ext_full_screen_exclusive : 1 = false;
    bool vk_ext_line_rasterization : 1 = false;
    bool vk_swapchain_maintenance1 : 1 = false;
    bool vk_khr_swapchain_maintenance1 : 1 = false;  // the KHR variant, rather than the EXT one, is in use
    bool vk_khr_driver_properties : 1 = false;
    bool vk_khr_shader_non_semantic_info : 1 = false;
    bool vk_ext_attachment_feedback_loop_layout : 1 = false;
    bool vk_ext_fragment_shader_interlock : 1 = false;
};

class GSDeviceVK final : public GSDevice {
public:
    static constexpr uint32_t kFrameSlotCount = 3;

    // The recording state of one of the three rotating frame slots.
    struct FrameSlot {
        VkCommandPool commandPool = VK_NULL_HANDLE;
        std::array<VkCommandBuffer, 2> commandBuffers{};  // 0 init, 1 draw
        VkFence fence = VK_NULL_HANDLE;                   // signalled by the slot's submission
        uint64_t fenceCounter = 0;  // the device's next fence counter when the slot was last activated
        int32_t spinId = -1;
        uint32_t submitTime = 0;  // host nanoseconds (low 32 bits)
        bool initBufferUsed = false;
        int32_t timestampState = 0;                      // 0 idle, 1 start written, 2 end written
        int32_t statisticsState = 0;                     // 0 idle, 1 begun, 2 ended
        std::vector<std::function<void()>> cleanupList;  // run when the slot's work has completed
    };

    // A GPU that qualifies, with its unique display name.
    struct GPUEntry {
        VkPhysicalDevice device = VK_NULL_HANDLE;
        GSAdapterEntry adapter;
    };

    GSDeviceVK();
    ~GSDeviceVK() override;

    // Slots in order.
    GSTexture* AllocateTexture(uint8_t usage, int32_t width, int32_t height, int32_t levels, uint8_t format) override;
    void ApplyCircuitMerge(const std::array<GSTexture*, 3>& sources, const std::array<GSRectF, 3>& sourceRects,
                           GSTexture* destination, const std::array<GSRectF, 3>& destinationRects, uint64_t pmode,
                           uint64_t extbuf, uint32_t backgroundColor, bool linear) override;
    void ApplyInterlaceFilter(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                              const GSRectF& destinationRect, uint32_t shader, bool linear,
                              const GSShaderConstants& constants) override;
    void DoFXAA(GSTexture* source, GSTexture* destination) override;
    void ApplyShadeBoost(GSTexture* source, GSTexture* destination, const GSShaderConstants& factors) override;
    bool ApplyCasSharpen(GSTexture* source, GSTexture* destination, bool sharpenOnly,
                         const GSCasConstants& constants) override;
    void DoStretchRect(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                       const GSRectF& destinationRect, uint32_t descriptor, bool linear) override;
    void StretchCopy(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                     const GSRectF& destinationRect, uint32_t descriptor, bool linear) override;
    bool InitializeDevice(uint8_t vsyncMode, bool allowThrottle) override;
    void ShutdownDevice() override;
    uint8_t RenderApiKind() const override { return gs_render_api::kVulkan; }
    bool HasSwapChain() const override;
    void ReleaseSwapChain() override;
    bool RecreateSwapChainForWindow() override;
    void ResizeWindow(uint32_t width, uint32_t height, float scale) override;
    bool CanUseExclusiveFullscreen() const override { return false; }
    PresentResult BeginPresent(bool frameSkip) override;
    void FinishPresent() override;
    void SetVSyncMode(uint8_t mode, bool allowThrottle) override;
    std::string DescribeDriver() const override;
    bool EnableGpuTiming(bool enable) override;
    float TakeGpuTime() override;
    bool EnablePipelineStatistics(bool enable) override;
    GSPipelineStatistics TakePipelineStatistics() override;
    __attribute__((format(printf, 2, 3))) void BeginDebugGroup(const char* format, ...) override;
    void EndDebugGroup() override;
    __attribute__((format(printf, 3, 4))) void DebugMarkerMessage(int32_t category, const char* format, ...) override;
    std::unique_ptr<GSDownloadTexture> NewReadbackTexture(uint32_t width, uint32_t height, uint8_t format) override;
    void CopyTextureRect(GSTexture* source, GSTexture* destination, const GSRect& rect, uint32_t destX,
                         uint32_t destY) override;
    void PresentToBackbuffer(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                             const GSRectF& destinationRect, uint32_t shader, float shaderTime, bool linear) override;
    void StretchCopyMany(const GSStretchRecord* records, uint32_t count, GSTexture* destination,
                         uint32_t shader) override;
    void BuildClutTexture(GSTexture* source, float scale, int32_t offsetX, int32_t offsetY, GSTexture* target,
                          uint32_t entryOffset, uint32_t size) override;
    void ConvertToPaletteIndices(GSTexture* source, float scale, uint32_t optionA, uint32_t optionB,
                                 uint32_t bufferWidth, uint32_t psm, GSTexture* destination,
                                 uint32_t secondBufferWidth) override;
    void DownscaleFiltered(GSTexture* source, GSTexture* destination, int32_t factor, const GSPoint& sampleMinimum,
                           const GSRectF& destinationRect) override;
    void ExecuteHWDraw(GSHWDrawPacket& packet) override;
    void ResetSamplerCache() override;

    // Set-up (GSDeviceVKSetUp.cpp). SetUpDevice holds the device mutex throughout.
    bool SetUpDevice();
    bool CreateDevice(VkSurfaceKHR surface, bool enableValidationLayer);
    bool CreateAllocator();
    // The table's entries the memory allocator calls, as they stand now.
    static vkmem::VulkanFunctions AllocatorFunctions();

    // Instance and GPUs (GSDeviceVKInstance.cpp).
    static VkInstance CreateVulkanInstance(const RenderWindowDesc& window, VulkanOptionalExtensions* extensions,
                                           bool enableDebugUtils, bool enableValidationLayer);
    static bool SelectInstanceExtensions(std::vector<const char*>* names, const RenderWindowDesc& window,
                                         VulkanOptionalExtensions* extensions, bool enableDebugUtils);
    // The GPUs that qualify, in enumeration order; empty on failure.
    static std::vector<GPUEntry> EnumerateGPUs(VkInstance instance);
    // Takes the GPU the options' AdapterName asks for (else the first), its properties and its name.
    void SelectGPU(const std::vector<GPUEntry>& gpus);
    // The debug messenger, when the instance has the entries it needs and none exists yet.
    void EnableDebugUtils();

    // Extensions and features (GSDeviceVKFeatures.cpp).
    bool SelectDeviceExtensions(std::vector<const char*>* names, bool hasSurface);
    bool ProcessDeviceExtensions();
    bool CheckFeatures();

    // Samplers (GSDeviceVKLifetime.cpp): one per key, kept until shutdown or ResetSamplerCache; a failed
    // creation is kept as null.
    VkSampler GetSampler(SamplerKey key);

    VkInstance GetInstance() const { return m_instance; }
    VkPhysicalDevice GetPhysicalDevice() const { return m_physicalDevice; }
    VkDevice GetDevice() const { return m_device; }
    vkmem::Allocator* GetAllocator() const { return m_allocator.get(); }
    VkSurfaceKHR GetSurface() const { return m_surface; }
    uint32_t GetGraphicsQueueFamilyIndex() const { return m_graphicsQueueFamilyIndex; }
    uint32_t GetPresentQueueFamilyIndex() const { return m_presentQueueFamilyIndex; }
    VkQueue GetGraphicsQueue() const { return m_graphicsQueue; }
    VkQueue GetPresentQueue() const { return m_presentQueue; }
    const VkPhysicalDeviceProperties& GetDeviceProperties() const { return m_deviceProperties; }
    const VkPhysicalDeviceLimits& GetDeviceLimits() const { return m_deviceProperties.limits; }
    const VkPhysicalDeviceFeatures& GetEnabledFeatures() const { return m_enabledFeatures; }
    const VulkanOptionalExtensions& GetOptionalExtensions() const { return m_optionalExtensions; }
    uint32_t GetMaxFramebufferWidth() const { return m_maxFramebufferWidth; }
    uint32_t GetMaxFramebufferHeight() const { return m_maxFramebufferHeight; }
    VkCommandBuffer GetCurrentCommandBuffer() const { return m_currentCommandBuffer; }
    const FrameSlot& GetFrameSlot(uint32_t index) const { return m_frames[index]; }
    VkSampler GetPointSampler() const { return m_pointSampler; }
    VkSampler GetLinearSampler() const { return m_linearSampler; }

private:
    // The frame slots and their submission (GSDeviceVK.cpp holds what this device does of them).
    void ActivateCommandBuffer(uint32_t index);
    void EndRenderPass();
    void ExecuteCommandBuffer(uint32_t waitMode);

    // Set-up steps (GSDeviceVKSetUp.cpp).
    void ClampDeviceLimits();
    bool CreateGlobalDescriptorPool();
    bool CreateQueryPools();
    bool CreateCommandBuffers();
    void DestroySurface();

    // Creation steps whose objects this device does not make (GSDeviceVK.cpp): each succeeds at once.
    bool CreateNullTexture();
    bool CreateEmptyFramebuffer(uint32_t width, uint32_t height);
    bool CreatePipelineLayouts();
    bool CreateRenderPasses();
    bool CreateStreamBuffers();
    bool CompileUtilityPipelines();
    bool InitSpinResources();
    bool CreatePersistentDescriptorSets();
    bool CompileCASPipelines();
    bool CompileImGuiPipeline();
    void InitializeBindingState();
    void CalibrateSpinTimestamp();

    // Shutdown (GSDeviceVKLifetime.cpp).
    void DestroySpinResources();
    void DestroyResources();
    void DestroySamplers();

    static std::mutex s_deviceMutex;  // set-up and shutdown of every Vulkan device

    // Core objects, queues and families.
    VkInstance m_instance = VK_NULL_HANDLE;
    VkPhysicalDevice m_physicalDevice = VK_NULL_HANDLE;
    VkDevice m_device = VK_NULL_HANDLE;
    std::unique_ptr<vkmem::Allocator> m_allocator;
    VkCommandBuffer m_currentCommandBuffer = VK_NULL_HANDLE;
    VkDescriptorPool m_globalDescriptorPool = VK_NULL_HANDLE;
    VkQueue m_graphicsQueue = VK_NULL_HANDLE;
    VkQueue m_presentQueue = VK_NULL_HANDLE;
    uint32_t m_graphicsQueueFamilyIndex = 0;
    uint32_t m_presentQueueFamilyIndex = 0;

    // GPU timing, pipeline statistics and readback spinning.
    VkQueue m_spinQueue = VK_NULL_HANDLE;
    uint32_t m_spinQueueFamilyIndex = 0;
    uint32_t m_spinQueueIndex = 0;
    bool m_spinSupported = false;
    bool m_spinOnGraphicsQueue = false;
    VkTimeDomainEXT m_hostTimeDomain = VK_TIME_DOMAIN_DEVICE_EXT;
    double m_spinTimestampPeriod = 0.0;  // nanoseconds per GPU timestamp tick
    double m_hostNsPerTick = 0.0;        // nanoseconds per host clock tick
    double m_gpuToHostOffset = 0.0;      // nanoseconds
    VkQueryPool m_timestampQueryPool = VK_NULL_HANDLE;
    VkQueryPool m_pipelineStatisticsQueryPool = VK_NULL_HANDLE;
    bool m_gpuTimingSupported = false;
    bool m_pipelineStatisticsSupported = false;

    // Frame slots.
    std::array<FrameSlot, kFrameSlotCount> m_frames;
    uint64_t m_nextFenceCounter = 1;
    uint64_t m_completedFenceCounter = 0;
    uint32_t m_currentFrame = 0;
    bool m_deviceLost = false;

    // Render passes by key.
    std::map<uint32_t, VkRenderPass> m_renderPassCache;

    VkDebugUtilsMessengerEXT m_debugMessenger = VK_NULL_HANDLE;

    // What the GPU offers and what is enabled.
    VkPhysicalDeviceFeatures m_enabledFeatures = {};
    VkPhysicalDeviceProperties m_deviceProperties = {};
    VkPhysicalDeviceDriverProperties m_driverProperties = {};
    VulkanOptionalExtensions m_optionalExtensions;
    uint32_t m_maxFramebufferWidth = 0;
    uint32_t m_maxFramebufferHeight = 0;

    // Presentation: the window's surface, and the swap chain made on it.
    VkSurfaceKHR m_surface = VK_NULL_HANDLE;
    std::unique_ptr<VKSwapChain> m_swapChain;

    // Samplers.
    VkSampler m_pointSampler = VK_NULL_HANDLE;
    VkSampler m_linearSampler = VK_NULL_HANDLE;
    std::unordered_map<uint32_t, VkSampler> m_samplers;  // by SamplerKey value

    // Draw state.
    VkSampler m_drawSampler = VK_NULL_HANDLE;
    VkSampler m_utilitySampler = VK_NULL_HANDLE;

    // The TFX shader source.
    std::string m_tfxSource;
};

// Installs the Vulkan device as GSCreateDevice's row of the Vulkan render API.
void RegisterVulkanDeviceFactory();

// Whether an environment value asks for something: true when it begins "true", "yes", "on", "1" or "enabled" in
// any case, over its own length (so an empty value counts as true).
bool IsVulkanEnvironmentFlagSet(std::string_view value);
