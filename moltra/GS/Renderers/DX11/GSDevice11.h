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
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Common/GSPipelineKeyHash.h"
#include "moltra/GS/Renderers/DX11/GSD3DHelpers.h"
#include "moltra/GS/Renderers/DX11/GSShaderCache11.h"
#include "moltra/GS/Renderers/DX11/GSTexture11.h"
#include "moltra/GS/Renderers/HW/GSHWDrawPacket.h"

struct UiDrawFrame;

class ShaderDefineList;

// Installs GSDevice11 as the device of render API 1 (Direct3D 11) in GSCreateDevice's table.
void GSRegisterDevice11();

// The convert pixel shaders, one per row: the descriptors of ShaderConvert 1 to 28 but 9 with their flagged
// variants (rows 0-40), COPY with write masks 0 to 15 (41-56), RTA_CORRECTION likewise (57-72).
std::vector<uint32_t> GSDevice11ConvertShaderRows();
// The defines a convert pixel shader of that descriptor is compiled with.
void GSDevice11ConvertShaderDefines(ShaderDefineList& list, uint32_t descriptor);

// The vertex of every convert, copy and present quad.
struct GSConvertVertex {
    float position[4];  // clip space, z 0.5, w 1
    float texcoord[2];
    uint32_t reserved;
    uint32_t color;  // RGBA8
};
static_assert(sizeof(GSConvertVertex) == 32);
// The four corners of a triangle-strip quad from a destination rectangle in pixels of a target of that size
// and a source rectangle, written with GSStreamCopy.
void GSWriteConvertQuad(void* out, const GSRectF& destination, const GSRectF& source, float width, float height);

// The present pixel shaders' constant block (96 bytes at slot 0).
struct GSPresentConstants {
    std::array<float, 4> sourceRect;  // normalised
    std::array<float, 4> targetRect;  // pixels
    std::array<float, 2> sourceSize;  // pixels of the source rectangle
    std::array<float, 2> targetSize;
    std::array<float, 2> targetResolution;
    std::array<float, 2> reciprocalTargetResolution;
    std::array<float, 2> sourceResolution;
    std::array<float, 2> reciprocalSourceResolution;
    std::array<float, 4> time;
};
static_assert(sizeof(GSPresentConstants) == 96);
GSPresentConstants GSMakePresentConstants(const GSRectF& source, const GSRectF& target, int32_t sourceWidth,
                                          int32_t sourceHeight, float targetWidth, float targetHeight, float time);

// Streaming buffer sizes: the vertex buffers in bytes, the index buffers in 16-bit indices.
inline constexpr uint32_t kStreamVertexBytes = 0x2000000;
inline constexpr uint32_t kStreamIndexCount = 0x800000;
// Where a batch goes in a streaming ring: start in units (a vertex stride, or 1 for index counts) at or after
// the position, end the position after it; a batch that does not fit behind the position starts the ring again
// (with a discard map), else the ring is mapped without overwrite.
struct GSRingPlace {
    uint64_t start, end;
    D3D11_MAP map;
};
GSRingPlace GSPlaceInRing(uint64_t position, uint64_t unit, uint64_t size, uint64_t capacity);
// Copies bytes into a mapped buffer, whole 64-byte blocks with non-temporal stores when the target is aligned.
void GSStreamCopy(void* destination, const void* source, size_t bytes);
// A hardware draw's sampler: its filter and its largest level of detail.
D3D11_FILTER GSSamplerFilterOf(SamplerKey key);
float GSSamplerMaxLodOf(SamplerKey key);
// The blend-state key: the write mask in byte 0, the BlendKey in bytes 4-7.
uint64_t GSBlendStateKey(uint8_t writeMask, const BlendKey& blend);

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

    // Streaming: the next n vertex reservations fail as if the map had failed; every map of the vertex
    // buffer is recorded (D3D11_MAP_WRITE_DISCARD or D3D11_MAP_WRITE_NO_OVERWRITE).
    uint32_t failVertexReservations = 0;
    uint32_t failIndexReservations = 0;
    std::vector<D3D11_MAP> vertexMaps;
    uint32_t presentConstantUploads = 0;  // uploads of the present's constant block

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

    // Streaming buffers. A reservation maps the buffer (with discard when the batch wraps to the start, else
    // without overwrite) and gives the batch's first byte, or null when the batch is larger than the buffer or
    // the map fails; the commit unmaps and binds.
    void* ReserveVertexSpace(uint32_t stride, uint32_t count);
    void CommitVertexSpace(uint32_t stride, uint32_t count);
    bool UploadVertices(const void* vertices, uint32_t stride, uint32_t count);
    uint16_t* ReserveIndexSpace(uint32_t count);
    void CommitIndexSpace(uint32_t count);
    bool UploadIndices(const uint16_t* indices, uint32_t count);

    // Pipeline setters through the bound-state cache.
    void BindPixelShader(ID3D11PixelShader* shader, ID3D11Buffer* constants);
    void BindInputLayout(ID3D11InputLayout* layout);
    void BindTopology(D3D11_PRIMITIVE_TOPOLOGY topology);
    void BindDepthStencilState(ID3D11DepthStencilState* state, uint8_t reference);
    void BindBlendState(ID3D11BlendState* state, uint8_t factor);
    void SetPixelResource(uint32_t slot, ID3D11ShaderResourceView* view) { m_bound.pendingResources[slot] = view; }
    void SetPixelSampler(ID3D11SamplerState* sampler) { m_bound.pendingSampler = sampler; }
    // Issues the pending views (all five when any differs) and the pending sampler.
    void CommitPixelResources(bool resources, bool sampler);
    // Updates the whole buffer from data when its first size bytes differ from the copy (which then takes them).
    bool UpdateConstantsIfChanged(ID3D11Buffer* buffer, const void* data, void* copy, size_t size);
    void SetupOutputMerger(DepthStencilKey depth, uint64_t blendStateKey, uint8_t factor);
    void SetupPixelShader(const PixelShaderKey& key, const PixelConstants* constants, SamplerKey sampler);
    void SetupPixelResources(const GSHWDrawPacket& packet, GSTexture* primitiveIdImage);
    // The state objects of a selector, made on first use and kept (a failed creation as null).
    ID3D11PixelShader* PixelShaderFor(const PixelShaderKey& key);
    ID3D11SamplerState* SamplerFor(SamplerKey key);
    ID3D11DepthStencilState* DepthStencilStateFor(DepthStencilKey key);
    ID3D11BlendState* BlendStateFor(uint64_t blendStateKey);
    size_t PixelShaderCacheSize() const { return m_pixelShaders.size(); }
    size_t SamplerCacheSize() const { return m_samplers.size(); }
    size_t DepthStencilCacheSize() const { return m_depthStencilStates.size(); }
    size_t BlendCacheSize() const { return m_blendStates.size(); }

    // Convert pixel shaders by descriptor (write mask and flags) or by shader (its fixed mask, no flags).
    ID3D11PixelShader* ConvertPixelShaderFor(uint32_t descriptor) const;
    ID3D11PixelShader* ConvertPixelShader(uint32_t shader) const;

    // Copies and the output chain.
    void DrawTexturedQuad(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                          const GSRectF& destinationRect, ID3D11PixelShader* shader, ID3D11Buffer* constants,
                          ID3D11BlendState* blend, bool linear);
    void StretchCopyMany(const GSStretchRecord* records, uint32_t count, GSTexture* destination,
                         uint32_t shader) override;
    void DrawStretchBatch(const GSStretchRecord* first, uint32_t count, float width, float height);
    void DrawIndexedForConfig(const GSHWDrawPacket& packet, uint32_t offset, uint32_t count);

    // The hardware draw's steps.
    // False when the marking shader is unavailable: the draw cannot be made.
    bool SetupDestinationAlphaStencil(GSTexture* color, GSTexture* depth, uint8_t datm, const GSRect& area);
    void DrawWithTargetCopies(const GSHWDrawPacket& packet, const PixelShaderKey& key, GSTexture* colorCopy,
                              GSTexture* colorTarget, GSTexture* depthCopy, GSTexture* depthSource, bool oneBarrier,
                              bool fullBarrier);
    void CopyTargetsForBarrier(const GSHWDrawPacket& packet, GSTexture* colorTarget, GSTexture* colorCopy,
                               GSTexture* depthSource, GSTexture* depthCopy);
    // Draws the overlay's frame into what is bound (the back buffer inside FinishPresent).
    void DrawOverlayUi(const UiDrawFrame& frame);
    // The rectangles the last light-gun border cleared (top, bottom, left, right), empty without a border.
    const std::vector<GSRect>& LastBorderRects() const { return m_lastBorderRects; }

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
    void PointPixelSlotsAtCopies(uint32_t hazard, GSTexture* colorCopy, GSTexture* depthCopy);
    void CopyTargetArea(const GSRect& area, GSTexture* colorTarget, GSTexture* colorCopy, GSTexture* depthSource,
                        GSTexture* depthCopy);
    bool UploadStructuredVertices(const void* vertices, uint32_t count);
    bool UploadPulledIndices(const uint16_t* indices, uint32_t count);
    // Resolves the colour-clip target over the area into the colour target and gives it back to the pool.
    void ResolveColorClip(GSTexture* colorTarget, const GSRect& area);
    // Clears rectangles of the back buffer to white: the light-gun border (recorded for tests).
    void ClearBorderRects(const std::vector<GSRect>& rects);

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
    std::vector<uint32_t> m_convertRows;  // the descriptor of each convert pixel shader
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

    // Streaming positions: bytes in the vertex buffers, indices in the index buffers.
    uint32_t m_vertexPosition = 0;
    uint32_t m_indexPosition = 0;
    uint32_t m_expandVertexPosition = 0;
    uint32_t m_pulledIndexPosition = 0;
    std::optional<PixelConstants> m_pixelConstantsCopy;
    std::array<uint8_t, 32> m_utilityConstantsCopy{};
    std::array<uint8_t, 96> m_presentConstantsCopy{};
    std::array<float, 16> m_overlayProjectionCopy{};
    D3DRef<ID3D11Buffer> m_utilityConstants;
    std::vector<GSRect> m_lastBorderRects;
    bool m_warnedDateUnavailable = false;

    struct KeyHash {
        template <typename T>
        size_t operator()(const T& key) const {
            return static_cast<size_t>(Fnv1a64(PipelineKeyBytes(key)));
        }
    };
    struct PixelKeyEqual {
        bool operator()(const PixelShaderKey& a, const PixelShaderKey& b) const {
            return std::memcmp(a.words, b.words, sizeof a.words) == 0;
        }
    };
    std::unordered_map<PixelShaderKey, D3DRef<ID3D11PixelShader>, KeyHash, PixelKeyEqual> m_pixelShaders;
    std::unordered_map<uint32_t, D3DRef<ID3D11SamplerState>, KeyHash> m_samplers;
    std::unordered_map<uint32_t, D3DRef<ID3D11DepthStencilState>, KeyHash> m_depthStencilStates;
    std::unordered_map<uint64_t, D3DRef<ID3D11BlendState>, KeyHash> m_blendStates;

    GSShaderCache11 m_shaderCache;
    std::string m_tfxSource;

    mutable GSDevice11TestControls m_test;
};
