#pragma once

// GSDevice12, the Direct3D 12 device, for renderer kind 15. One source serves two runtimes: the Windows build's
// (Wine's Direct3D 12 in the tests) and the Linux build's libvkd3d, both through platform/d3d12.
//
// Set-up makes the DXGI factory, finds the adapter, applies an Agility SDK found beside the program, makes the
// device, its direct queue, the allocator layer, the fence and its event, records what the device can do, and then
// makes the fixed descriptor heaps, the three frame slots with their command lists and per-frame heaps, the
// timing queries, the null texture, the stream buffers and the standing samplers. Work is recorded into the
// current frame slot's lists and submitted with ExecuteCommandList, which moves to the next slot; a slot is reused
// only once the GPU has passed its fence value, and everything released while it recorded is released then.
//
// Set-up also makes the utility pipelines (convert, present, interlace, merge, FXAA, shade boost, CAS, ImGui).
// The five that reject pixels (the four DATM marks and the weave) need discard, and FXAA sample offsets, which
// some HLSL compilers lack, and the Linux build has only the bytecode the Windows build stored: without one of
// them set-up goes on after a warning, and the steps that use it draw nothing. Utility draws go through the
// tracked draw state: targets, render passes, the utility texture and sampler, and textured quads.
//
// Copies go through the copy engine on the main list, or move or record a pending clear instead; stretches,
// batches, palettes, palette indices and downscales are utility draws of textured quads.
//
// The hardware draw turns each draw's selector into a pipeline from tfx.fx (a selector whose shader the compiler
// refuses has none, and its draw is skipped) and records the packet with its destination-alpha, colour-clip,
// feedback-copy, blend and alpha second passes. Feedback through barriers needs textures with simultaneous
// access, which neither runtime makes: the tests run with copies.
//
// It presents through a flip-discard swap chain on a Win32 window; the Linux build makes none and executes each
// frame's work. The output chain (merge, interlace, FXAA, shade boost, CAS) draws utility quads.
//
// The live options it reads, under their names in GSRenderOptions: EnableDebugDevice is UseDebugDevice,
// TextureBarrierMode is DeviceFeatureOverrideA, EnableCoverageAlpha is DeviceFeatureOptionA, the spin option is
// SpinCpuDuringReadbacks. Everything runs on the GS thread.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Common/GSHWPipelineSelector.h"
#include "moltra/GS/Renderers/DX11/GSShaderDefineList.h"
#include "moltra/GS/Renderers/DX12/D3D12Builders.h"
#include "moltra/GS/Renderers/DX12/D3D12DescriptorHeapManager.h"
#include "moltra/GS/Renderers/DX12/D3D12StreamBuffer.h"
#include "moltra/GS/Renderers/DX12/GSShaderCache12.h"
#include "moltra/GS/Renderers/DX12/GSTexture12.h"
#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"
#include "platform/d3d12/D3D12Alloc.h"
#include "platform/d3d12/D3D12CommandList.h"

// Installs GSDevice12 as the device of render API 3 (Direct3D 12) in GSCreateDevice's table.
void GSRegisterDevice12();

// The device's dirty-state bits: what to bind again before the next draw.
namespace d3d12_dirty {
inline constexpr uint32_t kVertexConstants = 0x1;
inline constexpr uint32_t kPixelConstants = 0x2;
inline constexpr uint32_t kTfxTextures = 0x4;
inline constexpr uint32_t kTfxSampler = 0x8;
inline constexpr uint32_t kTfxRtTextures = 0x10;
inline constexpr uint32_t kVertexConstantsRoot = 0x20;
inline constexpr uint32_t kPixelConstantsRoot = 0x40;
inline constexpr uint32_t kVertexStreamRoot = 0x80;
inline constexpr uint32_t kVertexResourceRoot = 0x100;
inline constexpr uint32_t kSamplerTable = 0x200;
inline constexpr uint32_t kTextureTable = 0x400;
inline constexpr uint32_t kRtTextureTable = 0x800;
inline constexpr uint32_t kRootConstants = 0x1000;
inline constexpr uint32_t kVertexBuffer = 0x2000;
inline constexpr uint32_t kIndexBuffer = 0x4000;
inline constexpr uint32_t kPrimitiveTopology = 0x8000;
inline constexpr uint32_t kViewport = 0x10000;
inline constexpr uint32_t kScissor = 0x20000;
inline constexpr uint32_t kRenderTargets = 0x40000;
inline constexpr uint32_t kPipeline = 0x80000;
inline constexpr uint32_t kBlendFactor = 0x100000;
inline constexpr uint32_t kStencilReference = 0x200000;
inline constexpr uint32_t kAll = 0x3FFFFF;
}  // namespace d3d12_dirty

// The Direct3D 12 device's selector bits of HWPipelineSelector.
namespace d3d12_selector {
inline constexpr uint32_t kTopologyMask = 0x3;  // 0 point, 1 line, 2 triangle, 3 undefined
inline constexpr uint32_t kColorTarget = 0x4;
inline constexpr uint32_t kScratchTarget = 0x8;
inline constexpr uint32_t kDepthTarget = 0x10;
}  // namespace d3d12_selector

// Answers a test puts in place of the runtime's, for the cases neither runtime produces by itself.
struct GSDevice12TestControls {
    bool treatAsNonUma = false;                      // the uniform rings get device-local copies
    bool failLuidLookup = false;                     // the adapter is not found again by the device's LUID
    std::optional<HRESULT> nextMainListCloseResult;  // the next close of a main list answers this (not closing it)
    D3D12CommandLog commandLog;                      // every list of the device records into it while it is on
    std::optional<uint32_t> textureStreamBytes;      // the texture-upload ring's size in place of the default
    uint32_t fenceWaits = 0;                         // waits for a fence value not reached yet
    // The description each utility pipeline was made from, while recordPipelines is set (its shader and input
    // pointers are not kept valid).
    bool recordPipelines = false;
    std::unordered_map<const ID3D12PipelineState*, D3D12_GRAPHICS_PIPELINE_STATE_DESC> pipelineDescs;
    ID3D12PipelineState* presentPipeline = nullptr;  // drawn in place of every present pipeline when set
    // The description of the last hardware-draw pipeline built, while recordPipelines is set (also when the
    // runtime refused it).
    std::optional<D3D12_GRAPHICS_PIPELINE_STATE_DESC> lastHWPipelineDesc;
    // While set, a hardware-draw shader the compiler refused is this blob in the description above, and no
    // pipeline is made of it (the shader maps still keep none).
    D3DRef<ID3DBlob> missingShaderStandIn;
    uint32_t missingHWPipelineBinds = 0;  // hardware-draw passes skipped because their pipeline is none
    // Every present asked for (sync interval, flags), and the result the next one answers in place of the
    // swap chain's.
    std::vector<std::pair<UINT, UINT>> presents;
    std::optional<HRESULT> nextPresentResult;
    uint32_t swapChainBufferCount = 0;  // of the last swap chain made
};

struct UiDrawFrame;

class GSDevice12 final : public GSDevice {
public:
    static constexpr uint32_t kFrameSlotCount = 3;
    static constexpr uint32_t kFixedSrvDescriptors = 0x8000;
    static constexpr uint32_t kFixedRtvDescriptors = 0x4000;
    static constexpr uint32_t kFixedDsvDescriptors = 0x4000;
    static constexpr uint32_t kFixedSamplerDescriptors = 1024;
    static constexpr uint32_t kFrameDescriptors = 0x8000;
    static constexpr uint32_t kFrameSamplerDescriptors = 2048;
    // A slot's sampler groups are cleared at its activation once they fill half of its sampler heap.
    static constexpr uint32_t kSamplerGroupResetThreshold = 1024;
    static constexpr uint32_t kVertexStreamBytes = 0x2000000;
    static constexpr uint32_t kIndexStreamBytes = 0x1000000;
    static constexpr uint32_t kVertexResourceStreamBytes = 0x1000000;  // with coverage_alpha, else 4
    static constexpr uint32_t kUniformStreamBytes = 0x800000;
    static constexpr uint32_t kTextureStreamBytes = 0x4000000;
    static constexpr uint32_t kUniformAlignment = 256;
    static constexpr uint32_t kVertexConstantBytes = 48;
    static constexpr uint32_t kPixelConstantBytes = 272;
    static constexpr uint32_t kUtilityRootConstants = 24;  // 32-bit values at b0 of the utility root signature

    enum class WaitMode : uint32_t { None = 0, Sleep = 1, Spin = 2 };
    enum class RootSignatureKind : uint32_t { None = 0, Tfx = 1, Utility = 2 };

    // The recording state of one of the three rotating frame slots.
    struct FrameSlot {
        static constexpr size_t kInitList = 0;
        static constexpr size_t kMainList = 1;

        std::array<D3DRef<ID3D12CommandAllocator>, 2> allocators;
        std::array<D3D12CommandList, 2> lists;
        D3D12DescriptorAllocator descriptors;
        D3D12SamplerGroupAllocator samplerGroups;
        // Each entry owns one reference to its allocation (or none) and one to its resource.
        std::vector<std::pair<D3DRef<D3D12Alloc::Allocation>, D3DRef<ID3D12Resource>>> pendingResources;
        std::vector<std::pair<D3D12DescriptorHeapManager*, uint32_t>> pendingDescriptors;
        uint64_t readyFenceValue = 0;
        bool initListUsed = false;
        uint32_t timestampState = 0;   // 0 idle, 1 start written, 2 end written and resolved
        uint32_t statisticsState = 0;  // 0 idle, 1 begun, 2 ended and resolved
    };

    GSDevice12();
    ~GSDevice12() override;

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
                       const GSRectF& destinationRect, uint32_t shader, bool linear) override;
    void StretchCopy(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                     const GSRectF& destinationRect, uint32_t descriptor, bool linear) override;
    bool InitializeDevice(uint8_t vsyncMode, bool allowThrottle) override;
    void ShutdownDevice() override;
    uint8_t RenderApiKind() const override { return gs_render_api::kD3D12; }
    bool HasSwapChain() const override;
    void ReleaseSwapChain() override;
    bool RecreateSwapChainForWindow() override;
    void ResizeWindow(uint32_t width, uint32_t height, float scale) override;
    bool CanUseExclusiveFullscreen() const override { return true; }
    PresentResult BeginPresent(bool frameSkip) override;
    void FinishPresent() override;
    void SetVSyncMode(uint8_t mode, bool allowThrottle) override;
    std::string DescribeDriver() const override;
    bool EnableGpuTiming(bool enable) override;
    float TakeGpuTime() override;
    bool EnablePipelineStatistics(bool enable) override;
    GSPipelineStatistics TakePipelineStatistics() override;
    __attribute__((format(gnu_printf, 2, 3))) void BeginDebugGroup(const char*, ...) override {}
    void EndDebugGroup() override {}
    __attribute__((format(gnu_printf, 3, 4))) void DebugMarkerMessage(int32_t, const char*, ...) override {}
    std::unique_ptr<GSDownloadTexture> NewReadbackTexture(uint32_t width, uint32_t height, uint8_t format) override;
    void CopyTextureRect(GSTexture* source, GSTexture* destination, const GSRect& rect, uint32_t destX,
                         uint32_t destY) override;
    void PresentToBackbuffer(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                             const GSRectF& destinationRect, uint32_t shader, float shaderTime, bool linear) override;
    void StretchCopyMany(const GSStretchRecord* records, uint32_t count, GSTexture* destination,
                         uint32_t key) override;
    void BuildClutTexture(GSTexture* source, float scale, int32_t offsetX, int32_t offsetY, GSTexture* target,
                          uint32_t entryOffset, uint32_t size) override;
    void ConvertToPaletteIndices(GSTexture* source, float scale, uint32_t optionA, uint32_t optionB,
                                 uint32_t bufferWidth, uint32_t psm, GSTexture* destination,
                                 uint32_t secondBufferWidth) override;
    void DownscaleFiltered(GSTexture* source, GSTexture* destination, int32_t factor, const GSPoint& sampleMinimum,
                           const GSRectF& destinationRect) override;
    void ExecuteHWDraw(GSHWDrawPacket& packet) override;
    void ResetSamplerCache() override;

    // Creation and features (GSDevice12.cpp).
    bool CreateDevice(uint32_t* vendorId);
    void CheckFeatures(uint32_t vendorId);
    bool CreateRootSignatures();
    // The descriptions of the two root signatures, added to the builder's.
    static void DescribeUtilityRootSignature(RootSignatureBuilder& builder);
    static void DescribeTfxRootSignature(RootSignatureBuilder& builder);
    // The root signature of the description (version 1), or null after the serializer's or the device's error.
    D3DRef<ID3D12RootSignature> CreateRootSignature(const D3D12_ROOT_SIGNATURE_DESC& desc);
    bool CompileConvertPipelines();
    bool CompilePresentPipelines();
    bool CompileInterlacePipelines();
    bool CompileMergePipelines();
    bool CompilePostProcessingPipelines();
    bool CompileCASPipelines();
    bool CompileImGuiPipeline();
    // The state every utility pipeline starts from: the utility vertex layout, triangles, no culling, depth,
    // stencil or blending, one RGBA8 target, and the vertex shader given.
    static void SetCommonUtilityState(D3D12GraphicsPipelineBuilder& builder, ID3D12RootSignature* rootSignature,
                                      ID3DBlob* vertexShader);
    // A vertex shader of the utility pipelines (defines DX12 and VERTEX_SHADER); null when it is missing.
    D3DRef<ID3DBlob> GetUtilityVertexShader(std::string_view source, const char* entryPoint);
    // The builder's pipeline (clear flag off), its description recorded for the tests.
    D3DRef<ID3D12PipelineState> CreateUtilityPipeline(D3D12GraphicsPipelineBuilder& builder);
    D3DRef<ID3DBlob> GetRejectingPixelShader(std::string_view source, const D3D_SHADER_MACRO* defines,
                                             const char* entryPoint);
    // A file's minor version (the second number of a.b.c.d); 0 when it cannot be read.
    static uint16_t GetFileMinorVersion(const std::string& path);

    // Lifetime and samplers (GSDevice12Lifetime.cpp).
    void DestroyResources();
    void ReleaseUtilityPipelines();
    bool GetSampler(D3D12DescriptorHandle* handle, SamplerKey key);
    void InitializeSamplers();
    static D3D12_SAMPLER_DESC SamplerDescFor(SamplerKey key);

    // Frames and fences (GSDevice12Frames.cpp).
    bool CreateCommandLists();
    bool CreateTimestampQueries();
    bool CreatePipelineStatisticsQueries();
    void BeginNextFrame();
    bool ExecuteCommandList(WaitMode wait);
    void WaitForFence(uint64_t value, bool spin);
    D3D12CommandList& GetInitCommandList();
    D3D12CommandList& MainCommandList() { return m_frames[m_currentFrame].lists[FrameSlot::kMainList]; }
    void ExecuteCommandListEndingRenderPass(bool wait);
    __attribute__((format(gnu_printf, 3, 4))) void ExecuteCommandListWithReason(bool wait, const char* format, ...);
    void ExecuteCommandListAndRestartRenderPass(bool wait, const char* reason);
    void ExecuteCommandListForReadback();
    void InvalidateCachedState();
    void DeferResourceDestruction(D3D12Alloc::Allocation* allocation, ID3D12Resource* resource);
    void DeferDescriptorDestruction(D3D12DescriptorHeapManager& manager, D3D12DescriptorHandle* handle);

    // Targets and render passes.
    void BindRenderTargets(GSTexture12* color, GSTexture12* secondColor, GSTexture12* depth, const GSRect& scissor,
                           bool readOnlyDepth, const GSSize& fallbackSize);
    void BeginRenderPass(D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE colorBegin,
                         D3D12_RENDER_PASS_ENDING_ACCESS_TYPE colorEnd,
                         D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE depthBegin,
                         D3D12_RENDER_PASS_ENDING_ACCESS_TYPE depthEnd,
                         D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE stencilBegin,
                         D3D12_RENDER_PASS_ENDING_ACCESS_TYPE stencilEnd, const std::array<float, 4>& clearColor = {},
                         float clearDepth = 0.0f, uint8_t clearStencil = 0);
    void EndRenderPass();
    bool InRenderPass() const { return m_inRenderPass; }
    // A target's begin access from its content state (none NO_ACCESS, holding PRESERVE, clear pending CLEAR,
    // invalidated DISCARD); the target then holds its contents. The end access is PRESERVE, NO_ACCESS for none.
    static D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE BeginAccessFor(GSTexture12* target);
    static D3D12_RENDER_PASS_ENDING_ACCESS_TYPE EndAccessFor(const GSTexture12* target);
    // A target's clear value as a pass clears it: RGBA8 unpacked by 1/255, or one float for depth and format-6
    // targets.
    static std::array<float, 4> ClearColorOf(const GSTexture12& texture);
    // A pass over the bound colour and depth targets with the accesses of their states; stencil NO_ACCESS.
    void BeginRenderPassForTargets();

    // Utility draws (GSDevice12Draws.cpp).
    // Binds the utility root signature and whatever of its tables and the fixed-function state is dirty.
    bool ApplyUtilityState();
    // The texture (the null texture for none) and sampler of the utility tables; a full frame heap submits the
    // list ("Ran out of utility texture descriptors") and binds again.
    void SetUtilityTexture(GSTexture12* texture, const D3D12DescriptorHandle& sampler);
    // The same for a shader-resource view made elsewhere (the texture's states are the caller's).
    // False, with nothing bound, when a frame heap is full and submitWhenFull is clear.
    bool SetUtilityView(const D3D12DescriptorHandle& view, const D3D12DescriptorHandle& sampler,
                        bool submitWhenFull = true);
    void SetUtilityPipeline(ID3D12PipelineState* pipeline);
    void SetPrimitiveTopology(D3D12_PRIMITIVE_TOPOLOGY topology);
    // One quad of the source rectangle (texture coordinates) over the destination rectangle (pixels).
    void DrawTexturedQuad(const GSRectF& sourceRect, const GSRectF& destinationRect, const GSSize& targetSize);
    void DrawUploadedVertices();
    // Makes the utility root signature current (the pipeline and both tables bound again after a switch).
    void SetUtilityRootSignature();
    // Root constants of the utility root signature (at most 24 words), sent by ApplyUtilityState and again
    // whenever it binds the root signature.
    void SetUtilityRootConstants(const void* words, uint32_t count);

    // Copies and stretches (GSDevice12Copies.cpp).
    // The quad of a stretch: the source bound with the linear or point sampler, the pipeline, the destination as
    // the only target (the back buffer for none), and a pass begun with DISCARD when allowed and the rectangle
    // covers the destination, else from its content state.
    void StretchWithPipeline(GSTexture12* source, const GSRectF& sourceRect, GSTexture12* destination,
                             const GSRectF& destinationRect, ID3D12PipelineState* pipeline, bool linear,
                             bool allowDiscard);
    // One strip and one draw for entries of one texture, filter and mask.
    void DoMultiStretchRects(const GSStretchRecord* records, uint32_t count, GSTexture12* destination, uint32_t key);
    // Null for a key naming no pipeline, or a pipeline this compiler could not make.
    ID3D12PipelineState* ConvertPipelineForKey(uint32_t key) const;
    ID3D12PipelineState* ConvertPipeline(uint32_t shader) const;

    // Renders one level of a texture from another through the linear sampler and the plain copy pipeline, with
    // views of those levels made for the draw; the levels end in the texture's tracked state.
    void RenderTextureMipmap(GSTexture12& texture, int32_t destinationLevel, int32_t sourceLevel);

    // The output chain (GSDevice12OutputChain.cpp). A colour (or depth) pass over the texture that discards when
    // allowed and the draw area is the full area, else begins from its content state; it ends PRESERVE.
    void BeginRenderPassForStretchRect(GSTexture12* texture, const GSRect& fullArea, const GSRect& drawArea,
                                       bool allowDiscard);

    // Presentation and the overlay (GSDevice12Present.cpp).
    struct PresentParameters {
        UINT syncInterval;
        UINT flags;
    };
    // Sync interval 1 for FIFO, else 0; the tearing flag (0x200) only when off and the swap chain tears.
    static PresentParameters PresentParametersFor(uint8_t vsyncMode, bool usingTearing);
    bool CreateSwapChain();
    bool CreateSwapChainRTV();
    void DestroySwapChainRTVs();
    void DestroySwapChain();
    void RenderImGui();
    // The overlay's records into the bound colour target, over the window's surface size.
    void DrawOverlay(const UiDrawFrame& frame);
    bool SetImGuiIndexBuffer(const uint16_t* indices, uint32_t count);
    bool UsingTearing() const { return m_usingTearing; }
    bool DeviceLost() const { return m_deviceLost; }
    size_t SwapChainBufferCount() const { return m_swapChainBuffers.size(); }
    GSTexture12* SwapChainBuffer(size_t index) const { return m_swapChainBuffers[index]; }

    // Hardware-draw shaders and pipelines (GSDevice12TFX.cpp). Each map keeps what it made, none included.
    static ShaderDefineList TfxVertexShaderDefines(VertexShaderKey key);
    static ShaderDefineList TfxPixelShaderDefines(const PixelShaderKey& key);
    ID3DBlob* GetTFXVertexShader(VertexShaderKey key);
    ID3DBlob* GetTFXPixelShader(const PixelShaderKey& key);
    D3DRef<ID3D12PipelineState> CreateHWPipeline(const HWPipelineSelector& selector);
    // False when the selector has no pipeline (the draw is skipped) or its state cannot be bound.
    bool BindHWPipeline(const HWPipelineSelector& selector);
    void ReleaseTFXPipelines();
    size_t HWPipelineCount() const { return m_tfxPipelines.size(); }

    // The hardware draw (GSDevice12HWDraw.cpp).
    void UpdatePixelConstants(const PixelConstants& block);
    // The packet's vertices, and its indices into the stream the expansion reads; false when they cannot be placed.
    bool UploadHWDrawGeometry(const GSHWDrawPacket& packet);
    // Indices [first, first + count) of the last upload, drawn as the packet's expansion draws them.
    void DrawIndexedRange(const GSHWDrawPacket& packet, uint32_t first, uint32_t count);
    void InsertTextureBarrier(GSTexture12* texture);
    void IssueHWDrawCalls(const HWPipelineSelector& selector, const GSHWDrawPacket& packet, GSTexture12* drawTarget,
                          GSTexture12* scratch, GSTexture12* rovColor, GSTexture12* rovDepth, bool feedbackLoop,
                          bool scratchPresent, bool oneBarrier, bool fullBarrier);
    void BindRasterOrderedTargets(GSTexture12* color, GSTexture12* depth, bool keepColor, bool keepDepth);
    // False when the stencil marks cannot be drawn (their pipelines are missing): the draw is dropped.
    bool PrepareStencilDATE(GSTexture12* drawTarget, GSTexture12* depthTarget, uint8_t datm, const GSRect& area);
    GSTexture12* PreparePrimIDTrackingDATE(GSHWDrawPacket& packet, const HWPipelineSelector& selector);
    const HWPipelineSelector& CurrentSelector() const { return m_pipelineSelector; }

    // Stream buffers (GSDevice12Streams.cpp).
    // A buffer through the allocator layer: in the state given, or with an undefined layout under enhanced
    // barriers.
    HRESULT CreateBuffer(uint64_t bytes, D3D12_HEAP_TYPE heap, UINT allocationFlags, D3D12_RESOURCE_STATES state,
                         D3DRef<ID3D12Resource>* buffer, D3DRef<D3D12Alloc::Allocation>* allocation);
    bool CreateStreamBuffers();
    bool AllocatePreinitializedGPUBuffer(uint32_t size, D3DRef<ID3D12Resource>* resource,
                                         D3DRef<D3D12Alloc::Allocation>* allocation,
                                         const std::function<void(void*)>& fill);
    // False (after "Failed to reserve space for vertices") when the vertices cannot be placed: the draw is dropped.
    bool IASetVertexBuffer(const void* vertices, uint32_t stride, uint32_t count);
    // False (after "Failed to reserve space for indices") likewise.
    bool UploadIndices(D3D12StreamBuffer& target, const uint16_t* indices, uint32_t count);

    // Descriptors and TFX state (GSDevice12State.cpp).
    bool AllocateTextureDescriptorGroup(D3D12DescriptorHandle* handle, const D3D12DescriptorHandle* sources,
                                        uint32_t count);
    bool LookupSamplerGroup(D3D12SamplerGroupAllocator& allocator, D3D12DescriptorHandle* handle,
                            const D3D12DescriptorHandle& sampler);
    void SetTFXRootConstants(uint32_t a, uint32_t b, bool force);
    bool ApplyTFXState(bool alreadyRetried);

    // Textures (GSDevice12Textures.cpp).
    void UnbindTexture(GSTexture12* texture);

    // What the other parts and the tests read.
    ID3D12Device* Device() const { return m_device.Get(); }
    ID3D12CommandQueue* CommandQueue() const { return m_commandQueue.Get(); }
    ID3D12Fence* Fence() const { return m_fence.Get(); }
    IDXGIAdapter1* Adapter() const { return m_adapter.Get(); }
    IDXGIFactory5* DxgiFactory() const { return m_dxgiFactory.Get(); }
    D3D12Alloc::Allocator* Allocator() const { return m_allocator.Get(); }
    uint32_t FeatureLevel() const { return m_featureLevel; }
    uint32_t ShaderModel() const { return m_shaderModel; }
    uint32_t AgilityVersion() const { return m_agilityVersion; }
    bool UnifiedMemory() const { return m_unifiedMemory; }
    bool EnhancedBarriers() const { return m_enhancedBarriers; }
    bool CastingFullyTypedFormats() const { return m_castingFullyTypedFormats; }
    bool ProgrammableSamplePositions() const { return m_programmableSamplePositions; }
    bool TearingSupported() const { return m_tearingSupported; }
    bool QualcommAdapter() const { return m_qualcommAdapter; }
    uint32_t CurrentFrameIndex() const { return m_currentFrame; }
    uint32_t CurrentFenceCounter() const { return m_currentFenceCounter; }
    uint64_t CompletedFenceValue() const { return m_completedFenceValue; }
    FrameSlot& Frame(uint32_t index) { return m_frames[index]; }
    FrameSlot& CurrentFrame() { return m_frames[m_currentFrame]; }
    D3D12DescriptorHeapManager& SrvHeap() { return m_srvHeap; }
    D3D12DescriptorHeapManager& RtvHeap() { return m_rtvHeap; }
    D3D12DescriptorHeapManager& DsvHeap() { return m_dsvHeap; }
    D3D12DescriptorHeapManager& SamplerHeap() { return m_samplerHeap; }
    D3D12StreamBuffer& VertexStream() { return m_vertexStream; }
    D3D12StreamBuffer& IndexStream() { return m_indexStream; }
    D3D12StreamBuffer& VertexResourceStream() { return m_vertexResourceStream; }
    D3D12StreamBuffer& VertexUniformStream() { return m_vertexUniformStream; }
    D3D12StreamBuffer& PixelUniformStream() { return m_pixelUniformStream; }
    D3D12StreamBuffer& TextureStream() { return m_textureStream; }
    ID3D12Resource* ExpandIndexBuffer() const { return m_expandIndexBuffer.Get(); }
    GSTexture12* NullTexture() const { return m_nullTexture; }
    const D3D12DescriptorHandle& PointSampler() const { return m_pointSampler; }
    const D3D12DescriptorHandle& LinearSampler() const { return m_linearSampler; }
    size_t SamplerCacheSize() const { return m_samplers.size(); }
    uint32_t DirtyState() const { return m_dirtyState; }
    void SetDirtyState(uint32_t bits) { m_dirtyState = bits; }
    RootSignatureKind BoundRootSignature() const { return m_rootSignatureKind; }
    void SetBoundRootSignature(RootSignatureKind kind) { m_rootSignatureKind = kind; }
    const std::string& TfxSource() const { return m_tfxSource; }
    const std::array<D3D12DescriptorHandle, 5>& TextureSlots() const { return m_textureSlots; }
    const std::array<D3D12DescriptorHandle, 2>& StorageSlots() const { return m_storageSlots; }
    void SetTextureSlot(size_t slot, const D3D12DescriptorHandle& handle) { m_textureSlots[slot] = handle; }
    GSTexture12* CurrentRenderTarget() const { return m_currentRenderTarget; }
    GSTexture12* CurrentDepthTarget() const { return m_currentDepthTarget; }
    SamplerKey DrawSamplerKey() const { return m_drawSamplerKey; }
    void SetDrawSamplerKey(SamplerKey key) { m_drawSamplerKey = key; }
    const D3D12DescriptorHandle& DrawSampler() const { return m_drawSampler; }
    uint32_t StencilReference() const { return m_stencilReference; }
    const D3D12_VERTEX_BUFFER_VIEW& VertexBufferView() const { return m_vertexBufferView; }
    uint32_t DrawVertexStart() const { return m_vertexStart; }
    uint32_t DrawIndexStart() const { return m_indexStart; }
    const std::array<uint32_t, 4>& TfxRootConstants() const { return m_tfxRootConstants; }
    const std::array<uint64_t, 2>& UniformAddresses() const { return m_uniformAddresses; }
    std::array<uint8_t, kVertexConstantBytes>& VertexConstantBlock() { return m_vertexConstants; }
    std::array<uint8_t, kPixelConstantBytes>& PixelConstantBlock() { return m_pixelConstants; }
    GSShaderCache12& ShaderCache() { return m_shaderCache; }
    ID3D12RootSignature* UtilityRootSignature() const { return m_utilityRootSignature.Get(); }
    ID3D12RootSignature* TfxRootSignature() const { return m_tfxRootSignature.Get(); }
    GSDevice12TestControls& TestControls() { return m_test; }

    // The utility pipelines (GSDevice12Pipelines.cpp); null where a pipeline is not made.
    static constexpr size_t kPresentPipelineCount = 8;
    static constexpr size_t kInterlacePipelineCount = 5;
    static constexpr size_t kDateImageEntryPoints = 4;
    // Index [1] of the pairs below has the depth-stencil attachment.
    ID3D12PipelineState* ConvertPipelineAt(size_t index) const { return m_convertPipelines[index].Get(); }
    ID3D12PipelineState* ColclipSetupPipeline(bool depth) const { return m_colclipSetupPipelines[depth].Get(); }
    ID3D12PipelineState* ColclipFinishPipeline(bool depth) const { return m_colclipFinishPipelines[depth].Get(); }
    ID3D12PipelineState* DateImageSetupPipeline(bool depth, size_t entry) const {
        return m_dateImageSetupPipelines[depth][entry].Get();
    }
    ID3D12PipelineState* PresentPipeline(size_t index) const { return m_presentPipelines[index].Get(); }
    ID3D12PipelineState* InterlacePipeline(size_t index) const { return m_interlacePipelines[index].Get(); }
    ID3D12PipelineState* MergePipeline(size_t index) const { return m_mergePipelines[index].Get(); }
    ID3D12PipelineState* FxaaPipeline() const { return m_fxaaPipeline.Get(); }
    ID3D12PipelineState* ShadeBoostPipeline() const { return m_shadeBoostPipeline.Get(); }
    ID3D12PipelineState* CasPipeline(bool sharpenOnly) const { return m_casPipelines[sharpenOnly].Get(); }
    ID3D12PipelineState* ImGuiPipeline() const { return m_imguiPipeline.Get(); }
    // Every utility pipeline made (105 when none is missing).
    size_t UtilityPipelineCount() const;

private:
    void releaseFinishedSlots();
    // Binds, of the vertex and index buffers, topology, pipeline, viewport, scissor, blend factor and stencil
    // reference, those whose dirty bits are set.
    void bindFixedFunctionState(D3D12CommandList& list, uint32_t bits);
    // The bound targets' views, without a render pass.
    void bindRenderTargetViews(D3D12CommandList& list);
    // The four corners of a textured quad into the vertex ring; false when it has no room (nothing is drawn).
    bool writeQuadVertices(const GSRectF& sourceRect, const GSRectF& destinationRect, const GSSize& targetSize);
    // A constant block into a uniform ring at a 256-byte boundary; false when the ring has no room now.
    bool uploadConstants(D3D12StreamBuffer& ring, const uint8_t* block, uint32_t bytes, uint64_t* address);
    bool reportTfxFailure(bool alreadyRetried, const char* failure, const char* reason);
    HRESULT PresentSwapChain(UINT syncInterval, UINT flags);
    void ResizeSwapChainBuffers();
    // Exclusive fullscreen that the swap chain no longer holds.
    bool LostExclusiveFullscreen();
    bool SetOverlayTexture(const D3D12DescriptorHandle& view);
    // A pass over the one bound destination of a stretch: DISCARD when asked, else from its content state; it
    // ends PRESERVE and clears to the destination's stored value.
    void beginDestinationPass(GSTexture12& destination, bool discard);
    // A TFX texture slot: the texture stamped (and, when prepare is set, its clear committed and moved to the
    // shader-resource state, ending an open pass), or a view; dirty only when the view changes.
    void bindTfxTexture(size_t slot, GSTexture12* texture, bool prepare);
    void setTfxSlot(size_t slot, const D3D12DescriptorHandle& view);
    void setBlendConstant(const BlendKey& blend);
    // A pass over the hardware draw's targets with the accesses of their states; colclipScale scales a clear
    // colour's channels by 1/257 (alpha kept).
    void beginHWRenderPass(GSTexture12* color, GSTexture12* depth, D3D12_RENDER_PASS_BEGINNING_ACCESS_TYPE stencilBegin,
                           D3D12_RENDER_PASS_ENDING_ACCESS_TYPE stencilEnd, bool colclipScale);
    // The colour-clip target drawn back into the packet's colour target over the update area, then returned.
    void resolveColclip(GSHWDrawPacket& packet, GSTexture12* depth);
    void bindWholeColorTarget(GSTexture12* target);
    void beginClearingPass(GSTexture12* target, const std::array<float, 4>& color);
    // One quad from the source into the whole destination: a pass from its contents (fromContents) or one that
    // drops them, the pipeline and root constants; the destination ends in the shader-resource state.
    void drawOneQuadPass(GSTexture12* source, const GSRectF& sourceRect, GSTexture12* destination,
                         const GSRectF& destinationRect, ID3D12PipelineState* pipeline,
                         const D3D12DescriptorHandle& sampler, const void* constants, uint32_t words,
                         bool fromContents);

    // 1. Core objects.
    D3DRef<IDXGIAdapter1> m_adapter;
    D3DRef<ID3D12Device> m_device;
    D3DRef<ID3D12CommandQueue> m_commandQueue;
    D3DRef<D3D12Alloc::Allocator> m_allocator;
    D3DRef<ID3D12Fence> m_fence;
    HANDLE m_fenceEvent = nullptr;
    // 2. Fence counters.
    uint32_t m_currentFenceCounter = 0;
    uint64_t m_completedFenceValue = 0;
    // 3. Frame slots; index 2 makes slot 0 the first one activated.
    std::array<FrameSlot, kFrameSlotCount> m_frames;
    uint32_t m_currentFrame = 2;
    // 4. GPU timing and pipeline statistics.
    D3DRef<ID3D12QueryHeap> m_timestampQueryHeap;
    D3DRef<ID3D12Resource> m_timestampReadback;
    D3DRef<D3D12Alloc::Allocation> m_timestampReadbackAllocation;
    double m_ticksPerMillisecond = 0.0;
    float m_accumulatedGpuMilliseconds = 0.0f;
    bool m_gpuTimingEnabled = false;
    bool m_programmableSamplePositions = false;
    D3DRef<ID3D12QueryHeap> m_statisticsQueryHeap;
    D3DRef<ID3D12Resource> m_statisticsReadback;
    D3DRef<D3D12Alloc::Allocation> m_statisticsReadbackAllocation;
    uint64_t m_vertexShaderInvocations = 0;
    uint64_t m_pixelShaderInvocations = 0;
    bool m_statisticsEnabled = false;
    // 5. Fixed-slot descriptor heaps.
    D3D12DescriptorHeapManager m_srvHeap;
    D3D12DescriptorHeapManager m_rtvHeap;
    D3D12DescriptorHeapManager m_dsvHeap;
    D3D12DescriptorHeapManager m_samplerHeap;
    // 6.
    uint32_t m_featureLevel = 0xB000;
    // 7. Presentation.
    D3DRef<IDXGIFactory5> m_dxgiFactory;
    bool m_tearingSupported = false;
    bool m_usingTearing = false;
    bool m_exclusiveFullscreen = false;
    bool m_deviceLost = false;
#if defined(_WIN32)
    D3DRef<IDXGISwapChain1> m_swapChain;
#endif
    std::vector<GSTexture12*> m_swapChainBuffers;
    uint32_t m_currentSwapChainBuffer = 0;
    // 8. Capabilities.
    uint32_t m_shaderModel = 0x51;
    bool m_unifiedMemory = false;
    bool m_castingFullyTypedFormats = false;
    bool m_enhancedBarriers = false;
    bool m_qualcommAdapter = false;
    uint32_t m_agilityVersion = 0;
    // 9, 10. The expansion index buffer and the six stream buffers.
    D3DRef<D3D12Alloc::Allocation> m_expandIndexAllocation;
    D3DRef<ID3D12Resource> m_expandIndexBuffer;
    D3D12StreamBuffer m_vertexStream{*this};
    D3D12StreamBuffer m_indexStream{*this};
    D3D12StreamBuffer m_vertexResourceStream{*this};
    D3D12StreamBuffer m_vertexUniformStream{*this};
    D3D12StreamBuffer m_pixelUniformStream{*this};
    D3D12StreamBuffer m_textureStream{*this};
    // 11. Root signatures.
    D3DRef<ID3D12RootSignature> m_utilityRootSignature;
    D3DRef<ID3D12RootSignature> m_tfxRootSignature;
    // 14. Utility pipelines, and 18. the convert vertex shader and text.
    std::vector<D3DRef<ID3D12PipelineState>> m_convertPipelines;
    std::array<D3DRef<ID3D12PipelineState>, 2> m_colclipSetupPipelines;
    std::array<D3DRef<ID3D12PipelineState>, 2> m_colclipFinishPipelines;
    std::array<std::array<D3DRef<ID3D12PipelineState>, kDateImageEntryPoints>, 2> m_dateImageSetupPipelines;
    std::array<D3DRef<ID3D12PipelineState>, kPresentPipelineCount> m_presentPipelines;
    std::array<D3DRef<ID3D12PipelineState>, kInterlacePipelineCount> m_interlacePipelines;
    std::array<D3DRef<ID3D12PipelineState>, 2> m_mergePipelines;
    D3DRef<ID3D12PipelineState> m_fxaaPipeline;
    D3DRef<ID3D12PipelineState> m_shadeBoostPipeline;
    std::array<D3DRef<ID3D12PipelineState>, 2> m_casPipelines;
    D3DRef<ID3D12PipelineState> m_imguiPipeline;
    D3DRef<ID3DBlob> m_convertVertexShader;
    std::string m_convertSource;
    // 12, 13. Samplers.
    D3D12DescriptorHandle m_pointSampler;
    D3D12DescriptorHandle m_linearSampler;
    std::unordered_map<uint32_t, D3D12DescriptorHandle> m_samplers;
    // 16. Cached constant blocks.
    std::array<uint8_t, kVertexConstantBytes> m_vertexConstants{};
    std::array<uint8_t, kPixelConstantBytes> m_pixelConstants{};
    // 17. The shader cache.
    GSShaderCache12 m_shaderCache;
    // 19. The TFX shader's source, and what was made of it.
    std::string m_tfxSource;
    using TfxPixelKeyWords = std::array<uint32_t, 4>;
    struct TfxPixelKeyHash {
        size_t operator()(const TfxPixelKeyWords& words) const;
    };
    std::unordered_map<uint8_t, D3DRef<ID3DBlob>> m_tfxVertexShaders;
    std::unordered_map<TfxPixelKeyWords, D3DRef<ID3DBlob>, TfxPixelKeyHash> m_tfxPixelShaders;
    std::unordered_map<HWPipelineSelector, D3DRef<ID3D12PipelineState>, HWPipelineSelectorHash> m_tfxPipelines;
    HWPipelineSelector m_pipelineSelector;
    // 20. Draw state.
    uint32_t m_dirtyState = 0;
    bool m_inRenderPass = false;
    D3D12_VIEWPORT m_viewport{0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f};
    GSRect m_scissor{};
    D3D12_PRIMITIVE_TOPOLOGY m_primitiveTopology = D3D_PRIMITIVE_TOPOLOGY_UNDEFINED;
    ID3D12PipelineState* m_currentPipeline = nullptr;
    uint8_t m_blendConstant = 0;
    uint8_t m_stencilReference = 0;
    GSTexture12* m_currentRenderTarget = nullptr;
    GSTexture12* m_currentSecondTarget = nullptr;
    GSTexture12* m_currentDepthTarget = nullptr;
    bool m_readOnlyDepth = false;
    RootSignatureKind m_rootSignatureKind = RootSignatureKind::None;
    // Three TFX groups (textures, sampler, render-target textures), then four utility groups (the utility
    // texture and sampler, and their shader-visible copies).
    std::array<D3D12DescriptorHandle, 7> m_cachedGroups{};
    // Texture slots: 0 source, 1 palette, 2 render-target read, 3 primitive-id image, 4 scratch target read;
    // unordered-access slots: 0 raster-ordered colour, 1 raster-ordered depth.
    std::array<D3D12DescriptorHandle, 5> m_textureSlots{};
    std::array<D3D12DescriptorHandle, 2> m_storageSlots{};
    SamplerKey m_drawSamplerKey{};
    D3D12DescriptorHandle m_drawSampler;
    D3D12_VERTEX_BUFFER_VIEW m_vertexBufferView{};
    D3D12_INDEX_BUFFER_VIEW m_indexBufferView{};
    uint32_t m_vertexStart = 0;
    uint32_t m_vertexCount = 0;
    uint32_t m_indexStart = 0;
    uint32_t m_indexCount = 0;
    std::array<uint32_t, 4> m_tfxRootConstants{};
    std::array<uint32_t, kUtilityRootConstants> m_utilityRootConstants{};
    uint32_t m_utilityRootConstantCount = 0;
    bool m_utilityRootConstantsDirty = false;
    std::array<uint32_t, 2> m_tfxVertexOffsets{};  // the draw's, sent as the first two root constants
    std::array<uint64_t, 2> m_uniformAddresses{};  // vertex and pixel constant blocks
    GSTexture12* m_nullTexture = nullptr;

    GSDevice12TestControls m_test;
};
