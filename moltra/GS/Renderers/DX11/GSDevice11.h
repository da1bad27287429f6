#pragma once

// GSDevice11, the Direct3D 11 device (Windows build). Set-up creates the device on the chosen adapter, the
// swap chain on the host's window, the shader cache, every fixed shader with its CRT variants, the buffers and
// the state objects, and fills the feature bits; the present cycle begins and finishes frames on a flip-discard
// swap chain that follows the window's size and the vsync mode, with GPU timing and pipeline statistics riding
// on it. Everything runs on the GS thread against the immediate context; state is bound through a cache that
// skips calls whose value is already bound.

#include <d3d11_1.h>
#include <dxgi1_5.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"
#include "moltra/GS/Renderers/DX11/GSShaderCache11.h"
#include "moltra/GS/Renderers/DX11/GSTexture11.h"
#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"

class ShaderDefineList;

// Installs GSDevice11 as the device of render API 1 (Direct3D 11) in GSCreateDevice's table.
void GSRegisterDevice11();

// The convert pixel shaders, one per row: the descriptors of ShaderConvert 1 to 28 but 9 with their flagged
// variants (rows 0-40), COPY with write masks 0 to 15 (41-56), RTA_CORRECTION likewise (57-72).
std::vector<uint32_t> GSDevice11ConvertShaderRows();
// The defines a convert pixel shader of that descriptor is compiled with.
void GSDevice11ConvertShaderDefines(ShaderDefineList& list, uint32_t descriptor);

// Answers a test puts in place of the platform's, for the cases Wine never produces by itself.
struct GSDevice11TestControls {
    std::vector<D3D_FEATURE_LEVEL> featureLevels;  // the levels asked for; empty: 11_1, 11_0, 10_0
    uint32_t failSwapChainCreations = 0;           // the next n swap-chain creations fail (E_FAIL)
    uint32_t failViewCreations = 0;                // the next n back-buffer views fail (E_FAIL)
    std::optional<HRESULT> nextPresentResult;      // the next Present answers this instead of presenting
    // Query reads: the device's answers, "not ready" (S_FALSE) for every read, or disjoint timing results.
    enum class QueryReads : uint8_t { Real, NotReady, Disjoint };
    QueryReads queryReads = QueryReads::Real;
    // CheckFormatSupport answers by format; an empty answer is a failed query. Every query is recorded.
    std::unordered_map<DXGI_FORMAT, std::optional<UINT>> formatSupport;
    std::vector<DXGI_FORMAT> formatQueries;
    // The result and record CheckFeatureSupport(D3D11_FEATURE_D3D11_OPTIONS2) gives.
    std::optional<std::pair<HRESULT, D3D11_FEATURE_DATA_D3D11_OPTIONS2>> options2;

    // What the last Present was asked for, and how many there were.
    UINT lastPresentInterval = 0;
    UINT lastPresentFlags = 0;
    uint32_t presentCount = 0;
};

// The GPU-timing ring: per entry a disjoint query and two timestamps.
struct GSGpuTimingRing {
    static constexpr uint8_t kEntries = 5;
    std::array<std::array<D3DRef<ID3D11Query>, 3>, kEntries> queries;  // disjoint, start, end
    uint8_t readIndex = 0;
    uint8_t writeIndex = 0;
    uint8_t inFlight = 0;
    bool active = false;
    float milliseconds = 0.0f;
    bool enabled = false;
};

// The pipeline-statistics ring.
struct GSPipelineStatisticsRing {
    static constexpr uint8_t kEntries = 5;
    std::array<D3DRef<ID3D11Query>, kEntries> queries;
    GSPipelineStatistics totals;
    uint8_t readIndex = 0;
    uint8_t writeIndex = 0;
    uint8_t inFlight = 0;
    bool enabled = false;
    bool active = false;
};

// What is bound on the context, so that a call that would change nothing is not made.
struct GSDevice11BoundState {
    ID3D11Buffer* vertexBuffer = nullptr;
    UINT vertexStride = 0;
    ID3D11Buffer* indexBuffer = nullptr;
    D3D11_PRIMITIVE_TOPOLOGY topology = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
    ID3D11InputLayout* inputLayout = nullptr;
    ID3D11VertexShader* vertexShader = nullptr;
    std::array<ID3D11Buffer*, 2> vertexConstants{};
    ID3D11PixelShader* pixelShader = nullptr;
    ID3D11Buffer* pixelConstants = nullptr;
    std::array<ID3D11ShaderResourceView*, 5> pendingResources{};
    std::array<ID3D11ShaderResourceView*, 5> issuedResources{};
    ID3D11SamplerState* pendingSampler = nullptr;
    ID3D11SamplerState* issuedSampler = nullptr;
    ID3D11DepthStencilState* depthStencil = nullptr;
    uint8_t stencilReference = 0;
    ID3D11BlendState* blend = nullptr;
    uint8_t blendFactor = 0xff;  // no factor byte is 0xff, so the first bind always happens
    // The output views, each held, with the texture it belongs to (null for the back buffer).
    std::array<D3DRef<ID3D11RenderTargetView>, 2> colorViews;
    std::array<GSTexture11*, 2> colorTextures{};
    D3DRef<ID3D11DepthStencilView> depthView;
    GSTexture11* depthTexture = nullptr;
    std::array<D3DRef<ID3D11UnorderedAccessView>, 2> storageViews;
    std::array<GSTexture11*, 2> storageTextures{};
    int32_t viewportWidth = 0;
    int32_t viewportHeight = 0;
    GSRect scissor{};
};

// A hardware-draw vertex shader and its input layout (none when it expands its vertices itself).
struct GSVertexShader11 {
    D3DRef<ID3D11VertexShader> shader;
    D3DRef<ID3D11InputLayout> layout;
};

class GSDevice11 final : public GSDevice {
public:
    static constexpr size_t kConvertShaderRows = 73;
    static constexpr size_t kPresentShaderCount = 8;
    static constexpr size_t kCrtShaderCount = 3;

    GSDevice11();
    ~GSDevice11() override;

    // Slots.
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
    void StretchCopy(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                     const GSRectF& destinationRect, uint32_t descriptor, bool linear) override;
    bool InitializeDevice(uint8_t vsyncMode, bool allowThrottle) override;
    void ShutdownDevice() override;
    uint8_t RenderApiKind() const override { return gs_render_api::kD3D11; }
    bool HasSwapChain() const override { return static_cast<bool>(m_swapChain); }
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
    __attribute__((format(gnu_printf, 2, 3))) void BeginDebugGroup(const char* format, ...) override;
    void EndDebugGroup() override;
    __attribute__((format(gnu_printf, 3, 4))) void DebugMarkerMessage(int32_t category, const char* format,
                                                                      ...) override;
    std::unique_ptr<GSDownloadTexture> NewReadbackTexture(uint32_t width, uint32_t height, uint8_t format) override;
    void CopyTextureRect(GSTexture* source, GSTexture* destination, const GSRect& rect, uint32_t destX,
                         uint32_t destY) override;
    void PresentToBackbuffer(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                             const GSRectF& destinationRect, uint32_t shader, float shaderTime, bool linear) override;
    void BuildClutTexture(GSTexture* source, float scale, int32_t offsetX, int32_t offsetY, GSTexture* target,
                          uint32_t entryOffset, uint32_t size) override;
    void ConvertToPaletteIndices(GSTexture* source, float scale, uint32_t optionA, uint32_t optionB,
                                 uint32_t bufferWidth, uint32_t psm, GSTexture* destination,
                                 uint32_t secondBufferWidth) override;
    void DownscaleFiltered(GSTexture* source, GSTexture* destination, int32_t factor, const GSPoint& sampleMinimum,
                           const GSRectF& destinationRect) override;
    void ExecuteHWDraw(GSHWDrawPacket& packet) override;
    void ResetSamplerCache() override;

    // Set-up steps.
    bool CreateImGuiResources();
    bool CreateCasShaders();
    bool BuildSwapChain();
    bool CreateSwapChainViews();
    // Fills the feature bits, the maximum texture size and the device flags from the device and its level.
    void ReportFeatures();

    // A texture's pending clear or discard, carried out now.
    void CommitClear(GSTexture* texture);

    // Bound state (null texture pointers unbind; the read-only view replaces the depth texture's own).
    void BindRenderTargets(GSTexture* color0, GSTexture* color1, GSTexture* depth, GSTexture* storage0,
                           GSTexture* storage1, const GSRect* scissor, ID3D11DepthStencilView* readOnlyDepth);
    void BindIndexBuffer(ID3D11Buffer* buffer);
    void BindVertexShader(ID3D11VertexShader* shader, ID3D11Buffer* constants);
    void SetExpandConstants(uint32_t vertexBase, uint32_t indexBase, bool force);
    // The hardware-draw vertex shader of a key, made on first use and kept (also when it failed).
    const GSVertexShader11& VertexShaderFor(VertexShaderKey key);
    void SetupVertexShader(VertexShaderKey key, const VertexConstants& constants);

    ID3D11Device1* Device() const { return m_device.Get(); }
    ID3D11DeviceContext1* Context() const { return m_context.Get(); }
    IDXGIFactory5* Factory() const { return m_factory.Get(); }
    IDXGISwapChain1* SwapChain() const { return m_swapChain.Get(); }
    ID3D11RenderTargetView* SwapChainView() const { return m_swapChainView.Get(); }
    uint32_t FeatureLevel() const { return m_featureLevel; }
    bool AllowTearingSupported() const { return m_allowTearingSupported; }
    bool UsingFlipModel() const { return m_usingFlipModel; }
    bool UsingAllowTearing() const { return m_usingAllowTearing; }
    bool ConservativeDepth() const { return m_conservativeDepth; }
    bool Rgba16UnormBlending() const { return m_rgba16UnormBlending; }
    bool FeatureLevel11() const { return m_featureLevel11; }
    bool DeviceLost() const { return m_deviceLost; }
    GSTexture11* PlaceholderTarget() const { return m_placeholderTarget.get(); }
    GSShaderCache11& ShaderCache() { return m_shaderCache; }
    const GSDevice11BoundState& BoundState() const { return m_bound; }
    const GSGpuTimingRing& GpuTimingRing() const { return m_timing; }
    const GSPipelineStatisticsRing& PipelineStatisticsRing() const { return m_statistics; }
    size_t VertexShaderCacheSize() const { return m_vertexShaders.size(); }
    GSDevice11TestControls& TestControls() { return m_test; }

    // The platform calls that tests can answer in the platform's place.
    UINT CheckFormatSupport(DXGI_FORMAT format) const;
    HRESULT ReadQuery(ID3D11Query* query, void* data, UINT size, UINT flags);

private:
    friend class GSTexture11;

    // Present with the given interval and flags; a lost device stops every later present.
    HRESULT PresentSwapChain(UINT interval, UINT flags);
    HRESULT CreateSwapChain(const DXGI_SWAP_CHAIN_DESC1& desc, const DXGI_SWAP_CHAIN_FULLSCREEN_DESC* fullscreen,
                            IDXGIOutput* output);
    bool CreateBuffer(UINT size, D3D11_USAGE usage, UINT bind, UINT cpuAccess, UINT miscFlags, UINT stride,
                      const void* data, D3DRef<ID3D11Buffer>* buffer);
    bool CreateConstantBuffer(UINT size, D3DRef<ID3D11Buffer>* buffer);
    // A dynamic structured buffer with a view of its elements, bound to a vertex-shader resource slot.
    bool CreateStructuredBuffer(UINT bytes, UINT stride, UINT elements, UINT vertexSlot, const char* what,
                                D3DRef<ID3D11Buffer>* buffer, D3DRef<ID3D11ShaderResourceView>* view);
    bool CompileConvertShaders();
    bool CompilePresentShaders();
    bool CompileOutputChainShaders();
    bool CreateStreamBuffers();
    bool CreateStates();
    bool CreateDestinationAlphaResources();
    void PollGpuTiming();
    void StartGpuTiming();
    void PollPipelineStatistics();
    void ReleaseTimingQueries();
    void ReleaseStatisticsQueries();
    void NoteDeviceLoss(HRESULT result, HRESULT status);
    // Drops the back buffer's view, unbinding it first when it is bound.
    void DropSwapChainView();
    // Clears pending views of these textures that the issued set still binds for reading, and reissues.
    void UnbindReadsOf(std::initializer_list<GSTexture11*> textures);
    // A texture being destroyed is no longer named by the bound-state cache (its views stay held there).
    void ForgetTexture(GSTexture11* texture);

    // Core interfaces.
    D3DRef<IDXGIFactory5> m_factory;
    D3DRef<ID3D11Device1> m_device;
    D3DRef<ID3D11DeviceContext1> m_context;
    D3DRef<ID3DUserDefinedAnnotation> m_annotation;
    D3DRef<IDXGISwapChain1> m_swapChain;
    D3DRef<ID3D11RenderTargetView> m_swapChainView;

    // Buffers.
    D3DRef<ID3D11Buffer> m_vertexBuffer;
    D3DRef<ID3D11Buffer> m_indexBuffer;
    D3DRef<ID3D11Buffer> m_expandVertexBuffer;
    D3DRef<ID3D11Buffer> m_expandIndexBuffer;
    D3DRef<ID3D11Buffer> m_vertexIndexBuffer;
    D3DRef<ID3D11ShaderResourceView> m_expandVertexView;
    D3DRef<ID3D11ShaderResourceView> m_vertexIndexView;

    std::unique_ptr<GSTexture11> m_placeholderTarget;
    uint32_t m_featureLevel = D3D_FEATURE_LEVEL_10_0;

    // Swap-chain flags.
    bool m_allowTearingSupported = false;
    bool m_usingFlipModel = true;
    bool m_usingAllowTearing = false;
    bool m_exclusiveFullscreen = false;
    bool m_swapChainRebuildPending = false;  // a vsync rebuild failed: the next present tries again
    bool m_deviceLost = false;

    // Device features.
    bool m_conservativeDepth = false;
    bool m_rgba16UnormBlending = false;
    bool m_featureLevel11 = false;

    GSDevice11BoundState m_bound;
    GSGpuTimingRing m_timing;
    GSPipelineStatisticsRing m_statistics;

    // Convert group.
    D3DRef<ID3D11InputLayout> m_convertLayout;
    D3DRef<ID3D11VertexShader> m_convertVertexShader;
    std::vector<D3DRef<ID3D11PixelShader>> m_convertPixelShaders;
    D3DRef<ID3D11SamplerState> m_linearSampler;
    D3DRef<ID3D11SamplerState> m_pointSampler;
    D3DRef<ID3D11DepthStencilState> m_convertDepthOff;
    D3DRef<ID3D11DepthStencilState> m_convertDepthWrite;
    std::array<D3DRef<ID3D11BlendState>, 16> m_convertBlends;

    // Present group.
    D3DRef<ID3D11InputLayout> m_presentLayout;
    D3DRef<ID3D11VertexShader> m_presentVertexShader;
    std::array<D3DRef<ID3D11PixelShader>, kPresentShaderCount> m_presentPixelShaders;
    std::array<D3DRef<ID3D11PixelShader>, kCrtShaderCount> m_crtPixelShaders;
    D3DRef<ID3D11Buffer> m_presentConstants;

    // Merge group.
    std::array<D3DRef<ID3D11PixelShader>, 2> m_mergePixelShaders;
    D3DRef<ID3D11Buffer> m_mergeConstants;
    D3DRef<ID3D11BlendState> m_mergeBlend;
    std::array<uint8_t, 32> m_mergeConstantsCopy{};

    // Interlace group, then the FXAA shader made on first use.
    std::array<D3DRef<ID3D11PixelShader>, 5> m_interlacePixelShaders;
    D3DRef<ID3D11Buffer> m_interlaceConstants;
    std::array<uint8_t, 16> m_interlaceConstantsCopy{};
    D3DRef<ID3D11PixelShader> m_fxaaPixelShader;

    // Shade-boost group.
    D3DRef<ID3D11PixelShader> m_shadeBoostPixelShader;
    D3DRef<ID3D11Buffer> m_shadeBoostConstants;
    std::array<uint8_t, 16> m_shadeBoostConstantsCopy{};

    // Destination-alpha group.
    D3DRef<ID3D11DepthStencilState> m_dateDepthStencil;
    D3DRef<ID3D11BlendState> m_dateBlend;
    std::array<D3DRef<ID3D11PixelShader>, 4> m_primIdInitPixelShaders;

    // CAS group.
    D3DRef<ID3D11Buffer> m_casConstants;
    D3DRef<ID3D11PixelShader> m_casPixelShader;
    D3DRef<ID3D11PixelShader> m_casSharpenPixelShader;

    // ImGui group.
    D3DRef<ID3D11InputLayout> m_imguiLayout;
    D3DRef<ID3D11VertexShader> m_imguiVertexShader;
    D3DRef<ID3D11PixelShader> m_imguiPixelShader;
    D3DRef<ID3D11BlendState> m_imguiBlend;
    D3DRef<ID3D11Buffer> m_imguiConstants;

    // Shader and state caches, rasterizer state and the draw constant buffers.
    std::unordered_map<uint8_t, GSVertexShader11> m_vertexShaders;
    D3DRef<ID3D11RasterizerState> m_rasterizer;
    D3DRef<ID3D11Buffer> m_vertexConstants;
    std::optional<VertexConstants> m_vertexConstantsCopy;
    D3DRef<ID3D11Buffer> m_vertexPushConstants;
    std::optional<std::array<uint32_t, 4>> m_pushConstantsCopy;
    D3DRef<ID3D11Buffer> m_pixelConstants;

    GSShaderCache11 m_shaderCache;
    std::string m_tfxSource;

    mutable GSDevice11TestControls m_test;
};
