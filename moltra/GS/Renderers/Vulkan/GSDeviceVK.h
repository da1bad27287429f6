#pragma once

// The Vulkan device: GSDevice on the system's Vulkan loader, opened at run time, for renderer kind 14. Every
// Vulkan call goes through the entry-point table of VKLoader.h and every failed one is reported through
// ReportVulkanResult. It runs on the GS thread; its set-up and shutdown hold one process-wide mutex, because the
// loader and its table are the process's, so one Vulkan device exists at a time.
//
// The device sets itself up whole: instance (with the validation layer and a debug messenger in debug mode), GPU
// chosen by adapter name, logical device with its queues, extensions and features, memory allocator, descriptor
// pool, query pools, the three frame slots, the null texture, the layouts and render passes, the rings and the
// persistent descriptor set. It records its work into the frame slots' command buffers, which rotate on 64-bit
// fence counters: what is released while a slot records lives until that slot's work has completed. Per-draw
// data goes through fence-reclaimed rings and the two state binders bind only what their dirty bits name.
// Textures are created, moved between layouts, cleared, uploaded, given mip chains and read back.
//
// Its GLSL is compiled at run time through the shader cache (VKShaderCache.h); creation makes the fixed utility
// pipelines of the copies, the presentation and the output chain. The draw state binds targets, opens and ends
// render passes and draws textured quads; the copy and stretch slots move pixels through it.
//
// The output chain merges, deinterlaces and filters the displayed frame (GSDeviceVKOutputChain.cpp). A window gets
// a swap chain (VKSwapChain.h): one blank frame right after it is built, then each frame opens the swap chain's
// pass in BeginPresent and draws the UI overlay and presents in FinishPresent, recovering from suboptimal,
// out-of-date and lost surfaces.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSConvertPipelines.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Common/GSHWPipelineSelector.h"
#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"
#include "moltra/GS/Renderers/Vulkan/ReadbackSpinPlanner.h"
#include "moltra/GS/Renderers/Vulkan/VKHeaders.h"
#include "moltra/GS/Renderers/Vulkan/VKStreamBuffer.h"
#include "platform/vkmem/VkmemAllocator.h"

class GSTextureVK;
class VKGraphicsPipelineBuilder;
class VKSwapChain;
enum class ShaderKind : uint32_t;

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

// The 32-bit key of a cached render pass. Every format the device uses fits in 8 bits.
struct RenderPassCacheKey {
    uint32_t key = 0;

    static constexpr uint32_t kColorFormatShift = 0;         // 8 bits, 0: no colour attachment
    static constexpr uint32_t kDepthFormatShift = 8;         // 8 bits, 0: no depth-stencil attachment
    static constexpr uint32_t kColorLoadShift = 16;          // 2 bits, VkAttachmentLoadOp
    static constexpr uint32_t kColorStoreShift = 18;         // 1 bit, VkAttachmentStoreOp
    static constexpr uint32_t kDepthLoadShift = 19;          // 2 bits
    static constexpr uint32_t kDepthStoreShift = 21;         // 1 bit
    static constexpr uint32_t kStencilLoadShift = 22;        // 2 bits
    static constexpr uint32_t kStencilStoreShift = 24;       // 1 bit
    static constexpr uint32_t kColorFeedbackBit = 1u << 25;  // the colour attachment is also read by the shader
    static constexpr uint32_t kDepthFeedbackBit = 1u << 26;  // the depth attachment is also sampled

    static constexpr RenderPassCacheKey Make(VkFormat color, VkFormat depth, VkAttachmentLoadOp colorLoad,
                                             VkAttachmentStoreOp colorStore, VkAttachmentLoadOp depthLoad,
                                             VkAttachmentStoreOp depthStore, VkAttachmentLoadOp stencilLoad,
                                             VkAttachmentStoreOp stencilStore, bool colorFeedback, bool depthFeedback) {
        const auto u = [](auto value) { return static_cast<uint32_t>(value); };
        return {(u(color) & 0xFF) << kColorFormatShift | (u(depth) & 0xFF) << kDepthFormatShift |
                (u(colorLoad) & 3) << kColorLoadShift | (u(colorStore) & 1) << kColorStoreShift |
                (u(depthLoad) & 3) << kDepthLoadShift | (u(depthStore) & 1) << kDepthStoreShift |
                (u(stencilLoad) & 3) << kStencilLoadShift | (u(stencilStore) & 1) << kStencilStoreShift |
                (colorFeedback ? kColorFeedbackBit : 0) | (depthFeedback ? kDepthFeedbackBit : 0)};
    }

    constexpr VkFormat ColorFormat() const { return static_cast<VkFormat>((key >> kColorFormatShift) & 0xFF); }
    constexpr VkFormat DepthFormat() const { return static_cast<VkFormat>((key >> kDepthFormatShift) & 0xFF); }
    constexpr VkAttachmentLoadOp ColorLoad() const { return loadOp(kColorLoadShift); }
    constexpr VkAttachmentStoreOp ColorStore() const { return storeOp(kColorStoreShift); }
    constexpr VkAttachmentLoadOp DepthLoad() const { return loadOp(kDepthLoadShift); }
    constexpr VkAttachmentStoreOp DepthStore() const { return storeOp(kDepthStoreShift); }
    constexpr VkAttachmentLoadOp StencilLoad() const { return loadOp(kStencilLoadShift); }
    constexpr VkAttachmentStoreOp StencilStore() const { return storeOp(kStencilStoreShift); }
    constexpr bool ColorFeedback() const { return key & kColorFeedbackBit; }
    constexpr bool DepthFeedback() const { return key & kDepthFeedbackBit; }
    // The key with every attachment that was cleared loaded instead, so that its contents survive.
    constexpr RenderPassCacheKey WithClearsLoaded() const {
        RenderPassCacheKey k = *this;
        for (const uint32_t shift : {kColorLoadShift, kDepthLoadShift, kStencilLoadShift})
            if (((k.key >> shift) & 3) == VK_ATTACHMENT_LOAD_OP_CLEAR) k.key &= ~(3u << shift);
        return k;
    }

private:
    constexpr VkAttachmentLoadOp loadOp(uint32_t shift) const {
        return static_cast<VkAttachmentLoadOp>((key >> shift) & 3);
    }
    constexpr VkAttachmentStoreOp storeOp(uint32_t shift) const {
        return static_cast<VkAttachmentStoreOp>((key >> shift) & 1);
    }
};

// The TFX draws' render passes: [colour target][depth target][colour format: 0 RGBA8, 1 RGBA16, 2 never filled]
// [stencil load][colour feedback][depth feedback][colour load op][depth load op].
using TfxRenderPassTable = std::array<
    std::array<std::array<std::array<std::array<std::array<std::array<std::array<VkRenderPass, 3>, 3>, 2>, 2>, 2>, 3>,
               2>,
    2>;

// The Vulkan draw selector: what a hardware draw's pipeline is made of, with the device's selector bits.
struct VKPipelineSelector : HWPipelineSelector {
    static constexpr uint32_t kTopologyMask = 0x3;  // 0 point, 1 line, 2 triangle, 3 point
    static constexpr uint32_t kColorTarget = 0x4;
    static constexpr uint32_t kDepthTarget = 0x8;
    static constexpr uint32_t kWideLines = 0x10;
    static constexpr uint32_t kColorFeedback = 0x20;
    static constexpr uint32_t kDepthSampled = 0x40;
    static constexpr uint32_t kDepthFeedback = 0x80;
    static constexpr uint32_t kFeedbackBits = kColorFeedback | kDepthSampled | kDepthFeedback;

    // The framebuffer feedback flags: bit 0 colour feedback, bit 1 sampled depth, bit 2 depth feedback.
    uint8_t FeedbackFlags() const { return static_cast<uint8_t>((bits & kFeedbackBits) >> 5); }
};

class GSDeviceVK final : public GSDevice {
public:
    static constexpr uint32_t kFrameSlotCount = 3;
    static constexpr uint32_t kPresentShaderCount = 8;
    // The CRT presets' variants of the plain present (rows 1 to 3 of the preset table).
    static constexpr uint32_t kCrtShaderCount = 3;
    static constexpr uint32_t kInterlaceShaderCount = 5;
    static constexpr uint32_t kNvidiaVendorId = 0x10DE;
    // Framebuffer feedback flags.
    static constexpr uint8_t kFeedbackColor = 0x1;
    static constexpr uint8_t kFeedbackDepthSampled = 0x2;
    static constexpr uint8_t kFeedbackDepth = 0x4;

    // Wait modes of ExecuteCommandBuffer.
    static constexpr uint32_t kWaitNone = 0;
    static constexpr uint32_t kWaitSleep = 1;
    static constexpr uint32_t kWaitSpin = 2;  // polls the fence with a short spin pause

    // The TFX texture bindings (descriptor set 1), one slot each.
    enum TfxTextureSlot : uint32_t {
        kTfxSource = 0,  // with the draw's sampler
        kTfxPalette,
        kTfxRenderTargetRead,
        kTfxPrimitiveId,
        kTfxDepthRead,
        kTfxColorStorage,  // raster-ordered colour
        kTfxDepthStorage,  // raster-ordered depth
        kTfxTextureCount
    };

    // The state to apply again before the next draw, a bit set. The texture bits are 1 << slot.
    enum DeviceDirtyState : uint32_t {
        kDirtyTfxTextures = 0x7F,
        kDirtyTfxUniformSet = 0x80,  // set 0 with its two dynamic offsets
        kDirtyUtilityTexture = 0x100,
        kDirtyBlendConstants = 0x200,
        kDirtyLineWidth = 0x400,
        kDirtyIndexBuffer = 0x800,
        kDirtyViewport = 0x1000,
        kDirtyScissor = 0x2000,
        kDirtyPipeline = 0x4000,
        kDirtyVertexUniforms = 0x8000,
        kDirtyFragmentUniforms = 0x10000,
        kDirtyPushConstants = 0x20000,
        kDirtyAfterCommandBufferChange = 0x3FF7F,  // everything but the uniform set
    };

    // Which pipeline layout the bound state belongs to.
    enum class BoundLayout : uint32_t { None = 0, TFX = 1, Utility = 2 };

    // The two standing samplers: point and bilinear, both clamped.
    static constexpr SamplerKey kPointSamplerKey{0};
    static constexpr SamplerKey kLinearSamplerKey{0x04};

    static constexpr uint32_t kVertexUniformBlockSize = 48;
    static constexpr uint32_t kFragmentUniformBlockSize = 272;
    static constexpr uint32_t kPushConstantBlockSize = 16;  // the two vertex offsets of a draw, two zero words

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

    // Frame slots and execution (GSDeviceVKFrames.cpp). A slot records from its activation to its submission,
    // is in flight until its fence signals, and retires when a wait observes its counter.
    void ActivateCommandBuffer(uint32_t index);
    // Activates the next slot and invalidates the bound state.
    void BeginNextCommandBuffer();
    // Ends the current slot's command buffers and submits them (the init buffer first, when used).
    void SubmitCommandBuffer(VKSwapChain* swapChain);
    // Submits, activates the next slot and waits (kWait*) for the submitted one. Nothing once the device is lost.
    void ExecuteCommandBuffer(uint32_t waitMode);
    void ExecuteCommandBufferEndingRenderPass(bool wait);
    __attribute__((format(printf, 3, 4))) void ExecuteCommandBufferWithReason(bool wait, const char* format, ...);
    // Executes while presenting and opens the swap chain's render pass again on the new command buffer.
    __attribute__((format(printf, 3, 4))) void ExecuteCommandBufferAndRestartPresentPass(bool wait, const char* format,
                                                                                         ...);
    // Executes and opens the render pass that was open again, loading what it cleared.
    void ExecuteCommandBufferAndRestartRenderPass(bool wait, const char* reason);
    void ExecuteCommandBufferForReadback();
    // Waits for a slot's fence and retires every completed slot up to it, oldest first.
    void WaitForCommandBufferCompletion(uint32_t index);
    // Waits until work of the given counter (submitted work only) has completed.
    void WaitForFenceCounter(uint64_t counter);
    // Destroy an object once the current slot's work has completed.
    void DeferBufferDestruction(VkBuffer buffer, vkmem::Allocation* allocation);
    void DeferFramebufferDestruction(VkFramebuffer framebuffer);
    void DeferImageDestruction(VkImage image, vkmem::Allocation* allocation);
    void DeferImageViewDestruction(VkImageView view);
    // The current slot's init command buffer, which runs before its draw buffer; begun on first use.
    VkCommandBuffer GetInitCommandBuffer();
    void BeginRenderPass(VkRenderPass renderPass, const GSRect& area);
    // Clear values: colour first, then depth.
    void BeginRenderPassWithClear(VkRenderPass renderPass, const GSRect& area, const VkClearValue* clearValues,
                                  uint32_t clearValueCount);
    void EndRenderPass();
    bool InRenderPass() const { return m_currentRenderPass != VK_NULL_HANDLE; }
    VkRenderPass GetCurrentRenderPass() const { return m_currentRenderPass; }
    // True between a successful BeginPresent and FinishPresent: the open pass is then the swap chain's.
    bool IsPresenting() const { return m_presenting; }
    // Fills rectangles of the swap chain's image white, inside the present pass (the light-gun border's bars).
    void ClearPresentRects(std::span<const GSRect> rects);
    bool IsDeviceLost() const { return m_deviceLost; }
    uint32_t GetCurrentFrameIndex() const { return m_currentFrame; }
    uint64_t GetCurrentFenceCounter() const { return m_frames[m_currentFrame].fenceCounter; }
    uint64_t GetCompletedFenceCounter() const { return m_completedFenceCounter; }
    // Every binding is applied again by the next draw; the texture bindings hold the null texture.
    void InvalidateCachedState();
    void BindVertexStreamBuffer(VkCommandBuffer commandBuffer);

    // Rings, uploads and the state binders (GSDeviceVKStreamBuffers.cpp, GSDeviceVKStateBinding.cpp).
    bool CreateStreamBuffers();
    // An exclusive buffer of the size and usage in memory of the kind asked for.
    VkResult CreateBuffer(VkDeviceSize size, VkBufferUsageFlags usage, const vkmem::AllocationCreateInfo& memory,
                          VkBuffer* buffer, vkmem::Allocation** allocation, vkmem::AllocationInfo* info = nullptr);
    // A buffer in device memory filled through a staging copy recorded in the init command buffer.
    bool AllocatePreinitializedGPUBuffer(uint32_t size, VkBuffer* buffer, vkmem::Allocation** allocation,
                                         VkBufferUsageFlags usage, const std::function<void(void*)>& fill);
    // The draw's vertices at an alignment of factor x stride; false when they cannot fit the ring.
    bool IASetVertexBuffer(const void* vertices, uint32_t stride, uint32_t count, uint32_t alignmentFactor);
    // Into the index ring, or the vertex-shader resource ring for draws that read indices as a shader resource.
    bool UploadIndices(VKStreamBuffer& target, const uint16_t* indices, uint32_t count);
    // False only when a uniform block cannot be reserved after an execution.
    bool ApplyTFXState(bool retried = false);
    bool ApplyUtilityState();
    VKStreamBuffer& GetVertexStreamBuffer() { return m_vertexStreamBuffer; }
    VKStreamBuffer& GetIndexStreamBuffer() { return m_indexStreamBuffer; }
    VKStreamBuffer& GetVertexShaderResourceBuffer() { return m_vertexShaderResourceBuffer; }
    VKStreamBuffer& GetVertexUniformStreamBuffer() { return m_vertexUniformStreamBuffer; }
    VKStreamBuffer& GetFragmentUniformStreamBuffer() { return m_fragmentUniformStreamBuffer; }
    VKStreamBuffer& GetTextureStreamBuffer() { return m_textureStreamBuffer; }
    VkBuffer GetExpandIndexBuffer() const { return m_expandIndexBuffer; }
    uint32_t GetDirtyFlags() const { return m_dirtyFlags; }

    // Render passes and layouts (GSDeviceVKRenderPasses.cpp).
    // The cached render pass of these attachments, created on first use; null when it cannot be made.
    VkRenderPass GetRenderPass(VkFormat colorFormat, VkFormat depthFormat,
                               VkAttachmentLoadOp colorLoad = VK_ATTACHMENT_LOAD_OP_LOAD,
                               VkAttachmentStoreOp colorStore = VK_ATTACHMENT_STORE_OP_STORE,
                               VkAttachmentLoadOp depthLoad = VK_ATTACHMENT_LOAD_OP_LOAD,
                               VkAttachmentStoreOp depthStore = VK_ATTACHMENT_STORE_OP_STORE,
                               VkAttachmentLoadOp stencilLoad = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                               VkAttachmentStoreOp stencilStore = VK_ATTACHMENT_STORE_OP_DONT_CARE,
                               bool colorFeedback = false, bool depthFeedback = false);
    VkRenderPass CreateCachedRenderPass(RenderPassCacheKey key);
    // The self-dependency of a pass whose fragment shader reads its colour attachment, which the draws' colour
    // barriers use: the attachment's writes before the shader's reads.
    VkSubpassDependency ColorFeedbackDependency() const;
    // The self-dependency of a pass whose fragment shader reads its depth attachment, which the draws' depth
    // barriers use: the tests' writes before the shader's reads, and the shader's reads before later tests'
    // writes and the pass's store. Neither is ordered by rasterization, framebuffer fetch or not.
    VkSubpassDependency DepthFeedbackDependency() const;
    bool CreateRenderPasses();
    bool CreatePipelineLayouts();
    const std::map<uint32_t, VkRenderPass>& GetRenderPassCache() const { return m_renderPassCache; }
    const TfxRenderPassTable& GetTfxRenderPasses() const { return m_tfxRenderPasses; }
    // The depth-stencil format of the device's depth textures and passes.
    VkFormat DepthStencilFormat() const;
    VkPipelineLayout GetUtilityPipelineLayout() const { return m_utilityPipelineLayout; }
    VkPipelineLayout GetTfxPipelineLayout() const { return m_tfxPipelineLayout; }
    VkDescriptorSet GetTfxDescriptorSet() const { return m_tfxDescriptorSet; }

    // Shaders and utility pipelines (GSDeviceVKUtilityPipelines.cpp). Every text compiled starts with the
    // prologue: the language version and the device's features.
    void WriteShaderPrologue(std::string& text) const;
    // Whether shaders read the target and depth they draw into as input attachments.
    bool ReadsTargetsAsInputAttachments() const;
    // The module of a utility shader: the prologue, the stage define, "#define <entry> main" when an entry is
    // named, then the source.
    VkShaderModule GetUtilityVertexShader(std::string_view source, const char* entryPoint = nullptr);
    VkShaderModule GetUtilityFragmentShader(std::string_view source, const char* entryPoint = nullptr);
    bool CompileConvertPipelines();
    bool CompilePresentPipelines();
    bool CompileInterlacePipelines();
    bool CompileMergePipelines();
    bool CompilePostProcessingPipelines();
    bool CompileCASPipelines();
    bool CompileImGuiPipeline();
    // The "#define" lines of a convert pipeline's fragment text (and HAS_16BIT_OUTPUT for 16-bit word targets).
    static std::string ConvertFragmentDefines(uint32_t selector);
    // The convert pipeline of a shader (no flags; mask 0xF, 0x7 for DEPTH32_TO_RGB8) or of a key; null for a key
    // naming no pipeline.
    VkPipeline ConvertPipeline(uint32_t shader) const;
    VkPipeline ConvertPipelineForKey(uint32_t key) const;
    VkPipeline GetColclipPipeline(bool setup, uint32_t depth, uint32_t colorFeedback) const {
        return (setup ? m_colclipSetupPipelines : m_colclipFinishPipelines)[depth][colorFeedback];
    }
    VkPipeline GetDateImageSetupPipeline(uint32_t depth, uint32_t datm) const {
        return m_dateImageSetupPipelines[depth][datm];
    }
    VkPipeline GetPresentPipeline(uint32_t shader) const { return m_presentPipelines[shader]; }
    // The CRT look of preset row 1 + index; null when it could not be made.
    VkPipeline GetCrtPipeline(uint32_t index) const { return m_crtPipelines[index]; }
    VkPipeline GetInterlacePipeline(uint32_t shader) const { return m_interlacePipelines[shader]; }
    VkPipeline GetMergePipeline(uint32_t mmod) const { return m_mergePipelines[mmod]; }
    VkPipeline GetFxaaPipeline() const { return m_fxaaPipeline; }
    VkPipeline GetShadeBoostPipeline() const { return m_shadeBoostPipeline; }
    VkPipeline GetCasPipeline(bool sharpenOnly) const { return m_casPipelines[sharpenOnly]; }
    VkPipeline GetImGuiPipeline() const { return m_imguiPipeline; }
    VkRenderPass GetDateImageRenderPass(uint32_t depth, uint32_t load) const {
        return m_dateImageRenderPasses[depth][load];
    }
    VkRenderPass GetDateSetupRenderPass() const { return m_dateSetupRenderPass; }
    VkRenderPass GetPresentRenderPass() const { return m_presentRenderPass; }
    // The utility pipelines that exist.
    uint32_t UtilityPipelineCount() const;
    const std::string& GetConvertSource() const { return m_convertSource; }

    // The draw state (GSDeviceVKDrawState.cpp). A change of targets or feedback flags ends the open pass; the
    // same targets inside a pass have their pending clears recorded into it. size is the viewport without
    // targets.
    void BindRenderTargets(GSTextureVK* color, GSTextureVK* depth, const GSRect& scissor, uint8_t feedback,
                           const GSSize& size);
    // Begins a pass on the bound target over area; what the target held is loaded, cleared or dropped by its
    // state, and dropped when discard is allowed and covered (what will be drawn) is the whole area.
    void BeginRenderPassForStretchRect(GSTextureVK* target, const GSRect& area, const GSRect& covered,
                                       bool allowDiscard);
    // The texture a utility pipeline samples (its clear applied, in ShaderReadOnly), or the null texture.
    void SetUtilityTexture(GSTextureVK* texture, VkSampler sampler);
    // Constants of the utility draws that follow (at most 96 bytes), pushed when they are applied.
    void PushUtilityConstants(const void* data, uint32_t size);
    void SetPipeline(VkPipeline pipeline);
    void SetViewport(const VkViewport& viewport);
    void SetScissor(const GSRect& scissor);
    // A 4-vertex strip (destination in pixels of a target of the given size, source normalised).
    void DrawTexturedQuad(const GSRectF& destination, const GSRectF& source, const GSSize& targetSize);
    void DrawIndexedRange(const GSHWDrawPacket& packet, uint32_t first, uint32_t count);
    bool UploadHWDrawGeometry(const GSHWDrawPacket& packet);
    void UpdatePixelConstants(const PixelConstants& constants);
    void UpdateHWPipelineSelector(const GSHWDrawPacket& packet, VKPipelineSelector& selector) const;
    void IssueHWDrawCalls(const GSHWDrawPacket& packet, GSTextureVK* colorFeedback, GSTextureVK* depthFeedback,
                          bool oneBarrier, bool fullBarrier);
    void InsertFeedbackBarriers(GSTextureVK* colorFeedback, GSTextureVK* depthFeedback);
    // After the draws of a pass whose shader reads its depth attachment (not counted as a texture barrier).
    void CompleteDepthFeedbackReads(GSTextureVK* depthFeedback);
    void BindRasterOrderedTargets(GSTextureVK* color, GSTextureVK* depth, bool keepColor, bool keepDepth);
    // Whether a pixel key reads the target it draws into (tex_hazard 1: the source is the target).
    static bool PixelShaderReadsTarget(const PixelShaderKey& key, uint32_t texHazard);
    // A target's stored clear as a render pass takes it, and the load operation of its content state.
    static VkClearValue ColorClearValue(const GSTextureVK& texture);
    static VkClearValue DepthClearValue(const GSTextureVK& texture);
    static VkAttachmentLoadOp LoadOpForState(GSTextureState state);

    // The hardware draw's shaders and pipelines (GSDeviceVKTFX.cpp). The texts are the prologue, the stage's
    // define lines and the TFX source; modules and pipelines are kept per key, failures as none.
    static std::span<const char* const> TfxFragmentDefineOrder();
    std::string TfxVertexShaderText(VertexShaderKey key) const;
    std::string TfxFragmentShaderText(const PixelShaderKey& key) const;
    VkShaderModule GetTFXVertexShader(VertexShaderKey key);
    VkShaderModule GetTFXFragmentShader(const PixelShaderKey& key);
    VkPipeline CreateHWPipeline(const VKPipelineSelector& selector);

    // Module providers (tests): SPIR-V made elsewhere in place of the GLSL, by stage and key for the hardware
    // draw (no words: no module), by stage, source and entry point for the utility pipelines (no words: the
    // GLSL). The caches hold what they give as they hold compiled modules; an empty provider restores the GLSL.
    struct TfxModuleProvider {
        std::function<std::optional<std::vector<uint32_t>>(VertexShaderKey)> vertex;
        // inputAttachments: the shader reads the target and depth as input attachments (else as sampled images).
        std::function<std::optional<std::vector<uint32_t>>(const PixelShaderKey&, bool inputAttachments)> fragment;
        explicit operator bool() const { return vertex || fragment; }
    };
    using UtilityModuleProvider =
        std::function<std::optional<std::vector<uint32_t>>(ShaderKind, std::string_view source, const char* entry)>;
    void SetTfxModuleProvider(TfxModuleProvider provider) { m_tfxModuleProvider = std::move(provider); }
    // The provider of every device that has none of its own.
    static TfxModuleProvider& DefaultTfxModuleProvider();
    void SetUtilityModuleProvider(UtilityModuleProvider provider) { m_utilityModuleProvider = std::move(provider); }
    // Draw observer (tests: draw capture): called at the start of each hardware draw (after false) and at its end
    // (after true), with the packet as given; it may read the packet's textures back through the device.
    using HWDrawObserver = std::function<void(GSDeviceVK& device, const GSHWDrawPacket& packet, bool after)>;
    void SetHWDrawObserver(HWDrawObserver observer) { m_hwDrawObserver = std::move(observer); }
    // The observer of every device that has none of its own.
    static HWDrawObserver& DefaultHWDrawObserver();

    // Makes the selector's pipeline current and applies the draw state; false when it has no pipeline.
    bool BindHWPipeline(const VKPipelineSelector& selector);
    size_t TfxPipelineCount() const { return m_tfxPipelines.size(); }
    const VKPipelineSelector& GetHWPipelineSelector() const { return m_pipelineSelector; }

    // The hardware draw's destination-alpha preparations (GSDeviceVKHWDraw.cpp): stencil 1 where the target's
    // alpha passes DATM, or the primitive-id image of the draw (null when it cannot be made).
    void PrepareStencilDATE(GSTextureVK* drawTarget, GSTextureVK* depthTarget, uint8_t datm, const GSRect& area);
    GSTextureVK* PreparePrimIDTrackingDATE(GSHWDrawPacket& packet);
    bool IsNvidiaAdapter() const { return m_deviceProperties.vendorID == kNvidiaVendorId; }
    VkRenderPass GetUtilityColorRenderPass(VkAttachmentLoadOp load) const { return m_utilityColorRenderPasses[load]; }
    VkRenderPass GetDepthRenderPass(VkAttachmentLoadOp load) const { return m_depthRenderPasses[load]; }
    const GSRect& GetCurrentRenderPassArea() const { return m_currentRenderPassArea; }

    // Copies and stretches (GSDeviceVKCopies.cpp). The common body: the source sampled into the destination
    // rectangle of the destination (or the swap chain's image, while presenting) through the pipeline.
    void StretchWithPipeline(GSTextureVK* source, const GSRectF& sourceRect, GSTextureVK* destination,
                             const GSRectF& destinationRect, VkPipeline pipeline, bool linear, bool allowDiscard);
    void DoMultiStretchRects(const GSStretchRecord* records, uint32_t count, GSTextureVK* destination,
                             uint32_t key);

    // Textures (GSDeviceVKTextures.cpp).
    VkFormat LookupNativeFormat(uint8_t format) const;
    // Gives the null texture to every binding that holds the texture, and forgets it as a bound target.
    void UnbindTexture(GSTextureVK* texture);
    GSTextureVK* GetNullTexture() const { return m_nullTexture.get(); }
    VkFramebuffer GetEmptyFramebuffer() const { return m_emptyFramebuffer; }
    // Feedback loops use ATTACHMENT_FEEDBACK_LOOP_OPTIMAL_EXT: the extension is in use and reads do not go
    // through framebuffer fetch.
    bool UsesFeedbackLoopLayout() const;

    VkInstance GetInstance() const { return m_instance; }
    VkPhysicalDevice GetPhysicalDevice() const { return m_physicalDevice; }
    VkDevice GetDevice() const { return m_device; }
    vkmem::Allocator* GetAllocator() const { return m_allocator.get(); }
    // The window's surface: the swap chain's once it has one.
    VkSurfaceKHR GetSurface() const;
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

    // Presentation (GSDeviceVKPresent.cpp).
    VKSwapChain* GetSwapChain() const { return m_swapChain.get(); }
    bool IsResizePending() const { return m_resizePending; }
    void WaitForGPUIdle();
    // Clears the next image to black and presents it.
    void RenderBlankFrame();
    // The UI frame into the open swap-chain pass.
    void RenderImGui();
    // The exclusive-fullscreen control of the live options; unset when negative.
    static std::optional<bool> ExclusiveFullscreenControl();

    // GPU timing and readback spinning (GSDeviceVKTiming.cpp). The spin slots' dispatches keep the GPU busy
    // while the CPU waits for read-backs.
    static constexpr uint32_t kSpinSlotCount = 3;
    static constexpr int32_t kSpinFramesAfterReadback = 30;
    struct SpinSlot {
        VkCommandPool commandPool = VK_NULL_HANDLE;
        VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
        VkSemaphore semaphore = VK_NULL_HANDLE;  // only when the spin queue is not the graphics queue
        VkFence fence = VK_NULL_HANDLE;
        uint32_t cycles = 0;
        bool inProgress = false;
    };
    void SubmitSpinCommand(uint32_t index, uint32_t cycles);
    void SpinCommandCompleted(uint32_t index);
    // The spin of the submission of the current slot (0: none), decided as it is submitted.
    uint32_t DecideSpinCycles(bool presenting);
    const ReadbackSpinPlanner& GetSpinPlanner() const { return m_spinPlanner; }
    int32_t GetSpinCountdown() const { return m_spinCountdown; }
    const SpinSlot& GetSpinSlot(uint32_t index) const { return m_spinSlots[index]; }
    bool IsSpinSupported() const { return m_spinSupported; }
    bool IsSpinOnGraphicsQueue() const { return m_spinOnGraphicsQueue; }
    bool IsGpuTimingSupported() const { return m_gpuTimingSupported; }
    double GetGpuToHostOffset() const { return m_gpuToHostOffset; }
    double GetTimestampPeriod() const { return m_spinTimestampPeriod; }

private:
    // The device's tests reach the bound draw state through it.
    friend struct VKDeviceTestAccess;

    // Set-up steps (GSDeviceVKSetUp.cpp).
    void ClampDeviceLimits();
    bool CreateGlobalDescriptorPool();
    bool CreateQueryPools();
    bool CreateCommandBuffers();
    void DestroySurface();

    // Creation steps (GSDeviceVKTextures.cpp, GSDeviceVKStateBinding.cpp, GSDeviceVKUtilityPipelines.cpp).
    bool CreateNullTexture();
    bool CreateEmptyFramebuffer(uint32_t width, uint32_t height);
    // The convert, present, interlace, merge and post-processing pipelines.
    bool CompileUtilityPipelines();
    bool InitSpinResources();
    bool CreatePersistentDescriptorSets();
    void InitializeBindingState();

    // Utility pipelines (GSDeviceVKUtilityPipelines.cpp).
    std::string UtilityShaderText(ShaderKind stage, std::string_view source, const char* entryPoint) const;
    // The builder cleared, the quad's vertex input and the fixed state; the fixed state alone (layout, provoking
    // vertex, dynamic states, no culling, depth, stencil or blending) after a vertex input of the caller's.
    void SetCommonUtilityPipelineState(VKGraphicsPipelineBuilder& builder) const;
    void SetFixedUtilityPipelineState(VKGraphicsPipelineBuilder& builder) const;
    VkPipeline CreateUtilityPipeline(VKGraphicsPipelineBuilder& builder, VkShaderModule vertex,
                                     VkShaderModule fragment, VkRenderPass renderPass);
    bool CompileConvertPipelinesWith(VkShaderModule vertex);
    // One pipeline per fragment entry of a file, with its own vertex shader unless one is given; the fragment
    // text is prefix + the file.
    bool CompileSimplePipelines(const char* file, std::string_view vertexSource, const char* vertexEntry,
                                std::span<const char* const> entries, VkRenderPass renderPass,
                                const std::function<void(VKGraphicsPipelineBuilder&)>& differences,
                                std::span<VkPipeline> pipelines, const char* prefix = "");
    VkRenderPass UtilityColorPass(VkAttachmentLoadOp load);
    void DestroyShaderModule(VkShaderModule module);
    void ForEachUtilityPipeline(const std::function<void(VkPipeline)>& visit) const;
    void DestroyUtilityPipelines();
    void DestroyTFXPipelines();
    // A source or palette texture made ready for sampling and bound to its TFX slot.
    void BindTfxSampledTexture(GSTextureVK* texture, uint32_t slot);

    // Draw state (GSDeviceVKDrawState.cpp).
    // Records the pending clears of the bound targets into the open pass, or, where that cannot be done, leaves
    // them to the next pass begin.
    void ResolvePendingContentsInPass(GSTextureVK* color, GSTextureVK* depth);
    void ApplyUtilityPushConstants(bool layoutChanged);
    void CalibrateSpinTimestamp();

    // Frame slots (GSDeviceVKFrames.cpp).
    void RetireCommandBuffer(uint32_t index);
    void EndCommandBuffer(VkCommandBuffer commandBuffer);
    // GPU timing and pipeline statistics ride on activation, submission and retirement.
    void BeginFrameQueries(uint32_t index);
    void EndFrameQueries(uint32_t index);
    void ReadFrameQueries(uint32_t index);
    // Ends the current slot's statistics query before the swap chain's pass.
    void EndStatisticsQueryForPresent();
    // Arms spinning after a read-back when the options ask for it.
    void ArmSpinForReadback();
    // Reserves on a ring; when it is full, executes the command buffer with the reason, restarts the render
    // pass and reserves once more. False at once for a request larger than the ring.
    bool ReserveRestartingRenderPass(VKStreamBuffer& ring, uint32_t bytes, uint32_t alignment, const char* reason);

    // State binding (GSDeviceVKStateBinding.cpp).
    void PushTfxTextures(uint32_t dirty);
    void ApplyDynamicState(uint32_t dirty);

    // Output chain (GSDeviceVKOutputChain.cpp).
    void BindWholeColorTarget(GSTextureVK* target);
    // One quad of the source into the destination in a pass of its own, which loads what the destination held
    // by its state (stretchPass) or drops it; the destination ends in ShaderReadOnly.
    void DrawOneQuadPass(GSTextureVK* source, const GSRectF& sourceRect, GSTextureVK* destination,
                         const GSRectF& destinationRect, VkPipeline pipeline, VkSampler sampler, const void* constants,
                         uint32_t constantsSize, bool stretchPass);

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
    bool m_gpuTimingEnabled = false;
    bool m_pipelineStatisticsEnabled = false;
    float m_accumulatedGpuTime = 0.0f;  // milliseconds
    uint64_t m_vertexShaderInvocations = 0;
    uint64_t m_fragmentShaderInvocations = 0;
    int32_t m_spinCountdown = 0;  // frames left to spin in
    bool m_spinCalibrationDue = false;
    bool m_spinBufferZeroed = false;
    bool m_spinWarningShown = false;
    uint32_t m_drawCount = 0;  // draws of the current command buffer
    VkDescriptorSetLayout m_spinDescriptorSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout m_spinPipelineLayout = VK_NULL_HANDLE;
    VkPipeline m_spinPipeline = VK_NULL_HANDLE;
    VkBuffer m_spinBuffer = VK_NULL_HANDLE;
    vkmem::Allocation* m_spinBufferAllocation = nullptr;
    VkDescriptorSet m_spinDescriptorSet = VK_NULL_HANDLE;
    std::array<SpinSlot, kSpinSlotCount> m_spinSlots{};
    ReadbackSpinPlanner m_spinPlanner;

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
    bool m_presenting = false;
    bool m_resizePending = false;  // a present found the swap chain out of date

    // Layouts.
    VkDescriptorSetLayout m_utilityDescriptorSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout m_utilityPipelineLayout = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_tfxUniformSetLayout = VK_NULL_HANDLE;
    VkDescriptorSetLayout m_tfxTextureSetLayout = VK_NULL_HANDLE;
    VkPipelineLayout m_tfxPipelineLayout = VK_NULL_HANDLE;

    // The rings, in the order of their creation, and the expansion index buffer.
    VKStreamBuffer m_vertexStreamBuffer{*this};
    VKStreamBuffer m_indexStreamBuffer{*this};
    VKStreamBuffer m_vertexShaderResourceBuffer{*this};
    VKStreamBuffer m_vertexUniformStreamBuffer{*this};
    VKStreamBuffer m_fragmentUniformStreamBuffer{*this};
    VKStreamBuffer m_textureStreamBuffer{*this};
    VkBuffer m_expandIndexBuffer = VK_NULL_HANDLE;
    vkmem::Allocation* m_expandIndexBufferAllocation = nullptr;

    // Samplers.
    VkSampler m_pointSampler = VK_NULL_HANDLE;
    VkSampler m_linearSampler = VK_NULL_HANDLE;
    std::unordered_map<uint32_t, VkSampler> m_samplers;  // by SamplerKey value

    // Fixed render passes.
    TfxRenderPassTable m_tfxRenderPasses{};
    std::array<VkRenderPass, 3> m_utilityColorRenderPasses{};  // by load op: load, clear, don't care
    std::array<VkRenderPass, 3> m_depthRenderPasses{};         // likewise
    VkRenderPass m_dateSetupRenderPass = VK_NULL_HANDLE;
    std::array<std::array<VkRenderPass, 2>, 2> m_dateImageRenderPasses{};  // [depth][0 load, 1 clear]
    VkRenderPass m_presentRenderPass = VK_NULL_HANDLE;

    // Utility pipelines.
    std::array<VkPipeline, kConvertPipelineCount> m_convertPipelines{};
    std::array<std::array<VkPipeline, 2>, 2> m_colclipSetupPipelines{};   // [depth][colour feedback]
    std::array<std::array<VkPipeline, 2>, 2> m_colclipFinishPipelines{};  // likewise
    std::array<std::array<VkPipeline, 4>, 2> m_dateImageSetupPipelines{};  // [depth][datm]
    std::array<VkPipeline, kPresentShaderCount> m_presentPipelines{};
    std::array<VkPipeline, kCrtShaderCount> m_crtPipelines{};  // null: the plain present
    std::array<VkPipeline, kInterlaceShaderCount> m_interlacePipelines{};
    std::array<VkPipeline, 2> m_mergePipelines{};
    VkPipeline m_fxaaPipeline = VK_NULL_HANDLE;
    VkPipeline m_shadeBoostPipeline = VK_NULL_HANDLE;
    std::array<VkPipeline, 2> m_casPipelines{};  // [sharpen only]
    VkPipeline m_imguiPipeline = VK_NULL_HANDLE;

    // The open render pass and the draw state bound to the current command buffer.
    VkRenderPass m_currentRenderPass = VK_NULL_HANDLE;
    GSRect m_currentRenderPassArea;
    std::array<VkClearValue, 2> m_currentRenderPassClearValues{};
    uint32_t m_currentRenderPassClearValueCount = 0;
    VkFramebuffer m_currentFramebuffer = VK_NULL_HANDLE;
    GSTextureVK* m_currentRenderTarget = nullptr;
    GSTextureVK* m_currentDepthTarget = nullptr;
    uint8_t m_currentFramebufferFeedback = 0;  // bit 0 colour feedback, 1 sampled depth, 2 depth feedback
    std::array<GSTextureVK*, kTfxTextureCount> m_tfxTextures{};
    GSTextureVK* m_utilityTexture = nullptr;
    SamplerKey m_samplerKey{0};
    VkSampler m_drawSampler = VK_NULL_HANDLE;
    VkSampler m_utilitySampler = VK_NULL_HANDLE;
    BoundLayout m_boundLayout = BoundLayout::None;
    uint32_t m_dirtyFlags = 0;
    VkDescriptorSet m_tfxDescriptorSet = VK_NULL_HANDLE;
    std::array<uint32_t, 2> m_tfxDynamicOffsets{};  // vertex, fragment
    std::array<uint8_t, kVertexUniformBlockSize> m_vertexUniforms{};
    std::array<uint8_t, kFragmentUniformBlockSize> m_fragmentUniforms{};
    std::array<uint32_t, 2> m_drawVertexOffsets{};  // pushed with the push constants
    std::array<uint32_t, kPushConstantBlockSize / 4> m_pushedConstants{};
    VkBuffer m_boundIndexBuffer = VK_NULL_HANDLE;
    VkPipeline m_currentPipeline = VK_NULL_HANDLE;
    VkViewport m_viewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    GSRect m_scissor;
    uint8_t m_blendConstant = 0;
    float m_lineWidth = 1.0f;
    // The constants of the utility draws, and the command buffer they were last pushed into.
    std::array<uint8_t, 96> m_utilityConstants{};
    uint32_t m_utilityConstantsSize = 0;
    bool m_utilityConstantsPending = false;
    VkCommandBuffer m_utilityConstantsPushedInto = VK_NULL_HANDLE;

    // The hardware draw's modules, pipelines and selector.
    using TfxPixelKeyWords = std::array<uint32_t, 4>;
    std::map<TfxPixelKeyWords, VkShaderModule> m_tfxFragmentShaders;
    std::unordered_map<uint8_t, VkShaderModule> m_tfxVertexShaders;
    // Test module providers (see SetTfxModuleProvider).
    TfxModuleProvider m_tfxModuleProvider;
    UtilityModuleProvider m_utilityModuleProvider;
    HWDrawObserver m_hwDrawObserver;
    void DrawHWPacket(GSHWDrawPacket& packet);
    VkShaderModule ModuleOfWords(const std::optional<std::vector<uint32_t>>& words) const;
    std::unordered_map<VKPipelineSelector, VkPipeline, HWPipelineSelectorHash> m_tfxPipelines;
    VKPipelineSelector m_pipelineSelector;
    VKPipelineSelector m_lastHWSelector;  // and its pipeline, when one was bound
    VkPipeline m_lastHWPipeline = VK_NULL_HANDLE;

    // The convert shaders' text and the TFX shader source.
    std::string m_convertSource;
    std::string m_tfxSource;

    // The null texture fills bindings that have no texture; the empty framebuffer has no attachments.
    std::unique_ptr<GSTextureVK> m_nullTexture;
    VkFramebuffer m_emptyFramebuffer = VK_NULL_HANDLE;
};

// Installs the Vulkan device as GSCreateDevice's row of the Vulkan render API.
void RegisterVulkanDeviceFactory();

// Whether an environment value asks for something: true when it begins "true", "yes", "on", "1" or "enabled" in
// any case, over its own length (so an empty value counts as true).
bool IsVulkanEnvironmentFlagSet(std::string_view value);
