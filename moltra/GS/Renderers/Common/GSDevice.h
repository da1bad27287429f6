#pragma once

// The abstract render device of the GS renderer. The renderer, the texture cache, the hardware draw path and
// the presentation call its 38 virtual slots and the base operations that manage textures: two texture pools
// through which every surface is obtained and given back, their ageing, deferred clears, the work textures
// of the output chain, the render window and the UI textures. Everything runs on the GS thread; nothing here
// is locked.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ext/mqgs/RenderWindowDesc.h"
#include "moltra/GS/GSAlignedClass.h"
#include "moltra/GS/Renderers/Common/FastList.h"
#include "moltra/GS/Renderers/Common/GSTexture.h"

struct GSHWDrawPacket;

// A rectangle of floats: normalised source coordinates or destination pixels.
struct GSRectF {
    float left = 0, top = 0, right = 0, bottom = 0;
    float Width() const { return right - left; }
    float Height() const { return bottom - top; }
    friend bool operator==(const GSRectF&, const GSRectF&) = default;
};

// One copy of a many-copy batch (slot 32).
struct GSStretchRecord {
    GSRectF sourceRect;       // normalised
    GSRectF destinationRect;  // pixels
    GSTexture* source = nullptr;
    uint32_t linear = 0;
    uint8_t writeMask = 0xF;  // bit 0 red, 1 green, 2 blue, 3 alpha
};

struct GSPipelineStatistics {
    uint64_t vertexInvocations = 0;
    uint64_t pixelInvocations = 0;
};

// The 48-byte constant block of a CAS pass: eight set-up words, then the source left and top, then padding.
using GSCasConstants = std::array<uint32_t, 12>;
using GSShaderConstants = std::array<float, 4>;

// Bits of the 24-bit device feature field.
namespace gs_device_feature {
inline constexpr uint32_t kPointSamplerWorkaround = 0;
inline constexpr uint32_t kVsExpand = 1;        // primitives are expanded in the vertex shader
inline constexpr uint32_t kPrimitiveId = 2;     // shaders may read the primitive id
inline constexpr uint32_t kTextureBarrier = 3;  // a draw may read its own render target after a barrier
inline constexpr uint32_t kFramebufferCopy = 4;
inline constexpr uint32_t kProvokingVertexLast = 5;
inline constexpr uint32_t kPointExpand = 6;  // points drawn by the rasterizer at the upscale size
inline constexpr uint32_t kLineExpand = 7;   // wide lines drawn by the rasterizer
inline constexpr uint32_t kPreferFreshTextures = 8;
inline constexpr uint32_t kDxtnTextures = 9;  // BC1 to BC3 sampling
inline constexpr uint32_t kBc7Textures = 10;
inline constexpr uint32_t kFramebufferFetch = 11;  // raster-order attachment reads without barriers
inline constexpr uint32_t kStencilBuffer = 12;     // depth-stencil with a usable stencil
inline constexpr uint32_t kCasSharpening = 13;     // also casSupported
inline constexpr uint32_t kDepthTestAndSample = 14;
inline constexpr uint32_t kDepthFeedback = 15;
inline constexpr uint32_t kCoverageAlpha = 16;
inline constexpr uint32_t kRasterizerOrderedViews = 17;
}  // namespace gs_device_feature

// Render API codes of slot 12.
namespace gs_render_api {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kD3D11 = 1;
inline constexpr uint8_t kMetal = 2;
inline constexpr uint8_t kD3D12 = 3;
inline constexpr uint8_t kVulkan = 4;
inline constexpr uint8_t kOpenGL = 5;
}  // namespace gs_render_api

class GSDevice : public GSAlignedClass<32> {
public:
    enum class PresentResult : uint8_t { Ok = 0, FrameSkipped = 1, DeviceLost = 2 };

    // Called with the finished back buffer before a frame is shown.
    using PresentObserver = std::function<void(GSTexture& backBuffer)>;
    // Runs in place of DoFXAA (slot 3) in the output chain; it may call the device's own DoFXAA.
    using FxaaOverride = std::function<void(GSDevice& device, GSTexture* source, GSTexture* destination)>;

    static constexpr uint32_t kPoolEvictionThreshold = 300;  // entries a list keeps before age-based eviction
    static constexpr uint32_t kTexturePoolAgeLimit = 10;     // frames
    static constexpr uint32_t kTargetPoolAgeLimit = 20;      // frames

    GSDevice();
    GSDevice(const GSDevice&) = delete;
    GSDevice& operator=(const GSDevice&) = delete;

    // Slots in order.
    /* 0 */ virtual GSTexture* AllocateTexture(uint8_t usage, int32_t width, int32_t height, int32_t levels,
                                               uint8_t format) = 0;
    // sources: [0] read circuit 1, [1] read circuit 2, [2] the feedback write target; rectangles likewise.
    /* 1 */ virtual void ApplyCircuitMerge(const std::array<GSTexture*, 3>& sources,
                                           const std::array<GSRectF, 3>& sourceRects, GSTexture* destination,
                                           const std::array<GSRectF, 3>& destinationRects, uint64_t pmode,
                                           uint64_t extbuf, uint32_t backgroundColor, bool linear) = 0;
    /* 2 */ virtual void ApplyInterlaceFilter(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                              const GSRectF& destinationRect, uint32_t shader, bool linear,
                                              const GSShaderConstants& constants) = 0;
    /* 3 */ virtual void DoFXAA(GSTexture* source, GSTexture* destination) = 0;
    /* 4 */ virtual void ApplyShadeBoost(GSTexture* source, GSTexture* destination,
                                         const GSShaderConstants& factors) = 0;
    /* 5 */ virtual bool ApplyCasSharpen(GSTexture* source, GSTexture* destination, bool sharpenOnly,
                                         const GSCasConstants& constants) = 0;
    // Low-level rectangle draw with a convert pipeline; devices that draw their copies through slot 7 leave
    // it alone, and the base draws nothing.
    /* 6 */ virtual void DoStretchRect(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                       const GSRectF& destinationRect, uint32_t descriptor, bool linear);
    // Every stretch-copy form ends here: source rectangle normalised, destination rectangle in pixels,
    // descriptor a ConvertShaderDescriptor.
    /* 7 */ virtual void StretchCopy(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                     const GSRectF& destinationRect, uint32_t descriptor, bool linear) = 0;
    // Slot 8: frees the lists' storage only; the pools must have been emptied by ShutdownDevice.
    /* 8 */ virtual ~GSDevice();
    /* 9 */ virtual void CopyRectToScratchTarget(GSTexture* source, const GSRect& rect);
    /* 10 */ virtual bool InitializeDevice(uint8_t vsyncMode, bool allowThrottle);
    /* 11 */ virtual void ShutdownDevice();
    /* 12 */ virtual uint8_t RenderApiKind() const = 0;
    /* 13 */ virtual bool HasSwapChain() const = 0;
    /* 14 */ virtual void ReleaseSwapChain() = 0;
    /* 15 */ virtual bool RecreateSwapChainForWindow() = 0;
    /* 16 */ virtual void ResizeWindow(uint32_t width, uint32_t height, float scale) = 0;
    /* 17 */ virtual bool CanUseExclusiveFullscreen() const = 0;
    /* 18 */ virtual PresentResult BeginPresent(bool frameSkip) = 0;
    /* 19 */ virtual void FinishPresent() = 0;
    /* 20 */ virtual void SetVSyncMode(uint8_t mode, bool allowThrottle) = 0;
    /* 21 */ virtual std::string DescribeDriver() const = 0;
    /* 22 */ virtual bool EnableGpuTiming(bool enable) = 0;
    /* 23 */ virtual float TakeGpuTime() = 0;
    /* 24 */ virtual bool EnablePipelineStatistics(bool enable) = 0;
    /* 25 */ virtual GSPipelineStatistics TakePipelineStatistics() = 0;
    /* 26 */ __attribute__((format(gnu_printf, 2, 3))) virtual void BeginDebugGroup(const char* format, ...) = 0;
    /* 27 */ virtual void EndDebugGroup() = 0;
    /* 28 */ __attribute__((format(gnu_printf, 3, 4))) virtual void DebugMarkerMessage(int32_t category, const char* format,
                                                                                   ...) = 0;
    /* 29 */ virtual std::unique_ptr<GSDownloadTexture> NewReadbackTexture(uint32_t width, uint32_t height,
                                                                           uint8_t format) = 0;
    /* 30 */ virtual void CopyTextureRect(GSTexture* source, GSTexture* destination, const GSRect& rect, uint32_t destX,
                                          uint32_t destY) = 0;
    // destination null: the back buffer.
    /* 31 */ virtual void PresentToBackbuffer(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                                              const GSRectF& destinationRect, uint32_t shader, float shaderTime,
                                              bool linear) = 0;
    /* 32 */ virtual void StretchCopyMany(const GSStretchRecord* records, uint32_t count, GSTexture* destination,
                                          uint32_t shader);
    /* 33 */ virtual void BuildClutTexture(GSTexture* source, float scale, int32_t offsetX, int32_t offsetY,
                                           GSTexture* target, uint32_t entryOffset, uint32_t size) = 0;
    // optionA and optionB are passed through by the texture cache; no device reads them. bufferWidth is the
    // source's buffer width in pixels and psm its format; secondBufferWidth the index texture's buffer width in
    // pixels.
    /* 34 */ virtual void ConvertToPaletteIndices(GSTexture* source, float scale, uint32_t optionA, uint32_t optionB,
                                                  uint32_t bufferWidth, uint32_t psm, GSTexture* destination,
                                                  uint32_t secondBufferWidth) = 0;
    /* 35 */ virtual void DownscaleFiltered(GSTexture* source, GSTexture* destination, int32_t factor,
                                            const GSPoint& sampleMinimum, const GSRectF& destinationRect) = 0;
    /* 36 */ virtual void ExecuteHWDraw(GSHWDrawPacket& packet) = 0;
    /* 37 */ virtual void ResetSamplerCache() = 0;

    // Texture pools.
    GSTexture* TakeFromPoolOrAllocate(uint8_t usage, int32_t width, int32_t height, int32_t levels, uint8_t format,
                                      bool clear, bool reuseCurrent);
    void ReturnTextureToPool(GSTexture* texture);
    // Once per presented frame: advances the frame counter and destroys textures idle past their age limit.
    void ExpireIdlePoolTextures();
    void EmptyTexturePool();
    GSTexture* ObtainSampledTexture(int32_t width, int32_t height, int32_t levels, uint8_t format, bool preferUnused);
    GSTexture* ObtainRenderTarget(int32_t width, int32_t height, uint8_t format, bool clear, bool reuseCurrent);
    GSTexture* ObtainDrawTarget(int32_t width, int32_t height, uint8_t format, bool clear, bool reuseCurrent);
    GSTexture* ObtainDepthStencil(int32_t width, int32_t height, bool clear, bool reuseCurrent);
    GSTexture* ObtainDepthStencilForSize(const GSSize& size, bool clear, bool reuseCurrent);
    GSTexture* ObtainSurfaceForSize(uint8_t usage, const GSSize& size, int32_t levels, uint8_t format, bool clear,
                                    bool reuseCurrent);
    GSTexture* ObtainTextureLike(const GSTexture& model, bool clear, bool reuseCurrent);
    GSTexture* ObtainTextureLikeWithSize(const GSTexture& model, int32_t width, int32_t height, bool clear,
                                         bool reuseCurrent);
    GSTexture* ObtainTextureShapedLike(const GSTexture& model, const GSSize& size, bool clear, bool reuseCurrent);
    uint8_t DepthStencilUsage() const;

    // Deferred clears touch the texture alone; the device performs them when it next uses it.
    void DeferColorClear(GSTexture* texture, uint32_t color);
    void DeferDepthClear(GSTexture* texture, float depth);
    void DiscardContents(GSTexture* texture);

    // Destroys the six work textures; the pools are left alone.
    void ReleaseWorkTextures();
    void ReleaseScratchTarget();
    bool ObtainRenderWindow();
    // Serves the UI library's texture requests (create, update, destroy).
    void UpdateImGuiTextures();
    void ReleaseImGuiTextures();
    bool IsOpenGL() const { return RenderApiKind() == gs_render_api::kOpenGL; }

    bool HasFeature(uint32_t bit) const { return (features >> bit) & 1; }
    void SetFeature(uint32_t bit, bool on) { features = (features & ~(1u << bit)) | (uint32_t{on} << bit); }

    void SetPresentObserver(PresentObserver observer) { m_presentObserver = std::move(observer); }
    bool HasPresentObserver() const { return static_cast<bool>(m_presentObserver); }
    void SetFxaaOverride(FxaaOverride fxaa) { m_fxaaOverride = std::move(fxaa); }
    bool HasFxaaOverride() const { return static_cast<bool>(m_fxaaOverride); }

    // Output chain (each step reads the current output and makes its own work texture current).
    bool ResizeTexture(GSTexture** field, int32_t width, int32_t height, bool keepContents, bool recycleOld);
    void MergeDisplayCircuits(const std::array<GSTexture*, 3>& sources, const std::array<GSRectF, 3>& sourceRects,
                              const std::array<GSRectF, 3>& destinationRects, const GSSize& outputSize, uint64_t pmode,
                              uint64_t extbuf, uint32_t backgroundColor);
    void DeinterlaceFrame(const GSSize& size, int32_t field, int32_t mode, float offset);
    void RunShadeBoost();
    void RunFxaa();
    void UpscaleCurrentByMultiple(int32_t width, int32_t height);
    void ApplyCas(GSTexture*& texture, GSRect& sourceRect, GSRectF& normalizedRect, const GSRectF& destinationRect,
                  bool sharpenOnly);
    bool BuildCasShaderSource(std::string& source) const;
    // Present limiter: true when this present comes less than one refresh period after the last one.
    bool IsPresentTooEarly();
    // Replaces the clock the present limiter reads (ticks now, ticks per second).
    void SetPresentClock(std::function<uint64_t()> now, std::function<uint64_t()> ticksPerSecond);

    // Copy utilities.
    void StretchCopyDirect(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                           const GSRectF& destinationRect, uint32_t descriptor, bool linear);
    void StretchCopyFullSource(GSTexture* source, GSTexture* destination, const GSRectF& destinationRect,
                               uint32_t descriptor, bool linear);
    void StretchCopyConverting(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                               const GSRectF& destinationRect, bool linear, uint32_t otherFormatBits,
                               uint32_t depthBits);
    void StretchCopyConvertingToRect(GSTexture* source, GSTexture* destination, const GSRectF& destinationRect,
                                     bool linear, uint32_t otherFormatBits, uint32_t depthBits);
    void StretchCopyConvertingWhole(GSTexture* source, GSTexture* destination, bool linear, uint32_t otherFormatBits,
                                    uint32_t depthBits);
    void StretchCopyMasked(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                           const GSRectF& destinationRect, bool red, bool green, bool blue, bool alpha,
                           uint32_t otherFormatBits, uint32_t depthBits);

    std::string name = "Unknown";
    uint32_t features = 0;      // 24 bits, gs_device_feature
    bool casSupported = false;  // slot 5 can sharpen
    uint32_t maxTextureSize = 0;
    uint32_t frameCounter = 0;
    // The back buffer holds its colour bytes as B, G, R, A (a swap chain of that format), not R, G, B, A.
    bool backBufferIsBgra = false;
    FastList<GSTexture*> texturePool;  // usage 0
    FastList<GSTexture*> targetPool;   // every other usage
    int64_t poolMemory = 0;            // bytes: 4 per pixel, 1 for format 7; levels not counted
    RenderWindowDesc window;
    uint8_t vsyncMode = 0;  // the present limiter acts in mode 1
    bool allowThrottle = false;
    uint64_t lastPresentTime = 0;
    GSTexture* mergeTarget = nullptr;
    GSTexture* interlaceTarget = nullptr;
    GSTexture* interlaceBlendTarget = nullptr;
    GSTexture* motionAdaptiveTarget = nullptr;  // double height: the history of the motion-adaptive mode
    GSTexture* postProcessTarget = nullptr;     // shade boost and FXAA
    GSTexture* currentOutput = nullptr;         // the last output step's result; never owned through this field
    GSTexture* casTarget = nullptr;
    GSTexture* colclipTarget = nullptr;
    GSTexture* scratchTarget = nullptr;
    // The range of the last vertex and index uploads, which the device's draw calls read.
    uint32_t vertexStart = 0, vertexCount = 0, indexStart = 0, indexCount = 0;

protected:
    // The hook every device calls with its back buffer before the frame is shown.
    void NotifyPresentObserver(GSTexture& backBuffer);

private:
    FastList<GSTexture*>& PoolFor(uint8_t usage) {
        return usage == gs_texture_usage::kSampled ? texturePool : targetPool;
    }
    void DestroyPooled(FastList<GSTexture*>& list, uint16_t index);
    void EvictIdle(FastList<GSTexture*>& list, uint32_t ageLimit, uint32_t keep);
    // Keeps the shade-boost, FXAA and upscale destination at the current output's size.
    bool KeepPostProcessTarget(GSTexture** field);

    PresentObserver m_presentObserver;
    FxaaOverride m_fxaaOverride;
    std::function<uint64_t()> m_clockNow;
    std::function<uint64_t()> m_clockTicksPerSecond;
};

// ReturnTextureToPool on ActiveGSDevice.
void RecycleToActiveDevice(GSTexture* texture);
// min(7, floor(log2(max(width, height))) + 1).
int32_t MipCountForExtent(int32_t width, int32_t height);
// With propagate, the destination takes the source's pending clear (true). Without, whether the
// destination already holds the same pending clear (depth surfaces compare as floats).
bool PropagateClearState(const GSTexture& source, GSTexture& destination, bool propagate);

// Convert shaders and their descriptor: bits 0-7 the ShaderConvert value, 8-11 the colour write mask,
// 16 depth output, 17 a caller option.
namespace shader_convert {
inline constexpr uint32_t kCopy = 0;
inline constexpr uint32_t kDepthCopy = 1;
inline constexpr uint32_t kRgb5a1To16Bits = 2;
inline constexpr uint32_t kDatm1 = 3;
inline constexpr uint32_t kDatm0 = 4;
inline constexpr uint32_t kDatm1RtaCorrection = 5;
inline constexpr uint32_t kDatm0RtaCorrection = 6;
inline constexpr uint32_t kColclipInit = 7;
inline constexpr uint32_t kColclipResolve = 8;
inline constexpr uint32_t kRtaCorrection = 9;
inline constexpr uint32_t kRtaDecorrection = 10;
inline constexpr uint32_t kTransparencyFilter = 11;
inline constexpr uint32_t kDepth32To16Bits = 12;
inline constexpr uint32_t kDepth32To32Bits = 13;
inline constexpr uint32_t kDepth32ToRgba8 = 14;
inline constexpr uint32_t kDepth32ToRgb8 = 15;
inline constexpr uint32_t kDepth16ToRgb5a1 = 16;
inline constexpr uint32_t kRgba8ToDepth32 = 17;
inline constexpr uint32_t kRgba8ToDepth24 = 18;
inline constexpr uint32_t kRgba8ToDepth16 = 19;
inline constexpr uint32_t kRgb5a1ToDepth16 = 20;
inline constexpr uint32_t kDepth32ToDepth24 = 21;
inline constexpr uint32_t kPrimIdToRgba8 = 22;
inline constexpr uint32_t kDownsampleCopy = 23;
inline constexpr uint32_t kRgbaTo8I = 24;
inline constexpr uint32_t kRgb5a1To8I = 25;
inline constexpr uint32_t kClut4 = 26;
inline constexpr uint32_t kClut8 = 27;
inline constexpr uint32_t kYuv = 28;
inline constexpr uint32_t kCount = 29;
inline constexpr uint32_t kNone = 255;
}  // namespace shader_convert

uint32_t MakeConvertShaderDescriptor(uint32_t shader, uint32_t mask, bool depth, bool bilinear);
inline uint32_t ConvertShaderOf(uint32_t descriptor) {
    return descriptor & 0xFF;
}
inline uint32_t ConvertWriteMaskOf(uint32_t descriptor) {
    return (descriptor >> 8) & 0xF;
}
uint32_t ChooseConvertShader(uint8_t sourceFormat, uint8_t destinationFormat, uint32_t otherFormatBits,
                             uint32_t depthBits, uint32_t mask, bool option);

// Sorts so that records of one source are adjacent, by source address, then linear flag.
void SortStretchRectRecords(GSStretchRecord* records, uint32_t count);
GSRect ChooseCopyRect(const GSRect& textureRect, const GSRect& area);
// blend: the four bytes of a BlendKey.
bool BlendStateIsEffective(const uint8_t blend[4], uint32_t writeMask);
inline constexpr uint32_t kQuadIndexCount = 0x3FFF * 6;
// Six indices per quad for 16383 quads of four vertices.
void BuildQuadIndexBuffer(uint16_t* out);
// A vertex of a batch of stretch rectangles: position in normalised device coordinates, texture coordinates.
struct GSStretchBatchVertex {
    float x, y, z, w;
    float u, v;
    uint32_t unused[2];
};
static_assert(sizeof(GSStretchBatchVertex) == 32);
// The batch as one triangle strip over a target of width x height pixels: four vertices a record (at depth 0),
// and six indices a record (five for the first), each quad after the first joined to the one before by
// degenerate triangles. Returns the index count.
uint32_t WriteStretchBatch(const GSStretchRecord* records, uint32_t count, float width, float height,
                           GSStretchBatchVertex* vertices, uint16_t* indices);
// How many records from the first draw as one batch: the same source, filter and channel mask (count >= 1).
uint32_t StretchBatchLength(const GSStretchRecord* records, uint32_t count);
// Parses "<width>x<height>@<refresh>" (blanks allowed after the x and the at-sign); false with all zeros
// when the text does not have that form.
bool ParseFullscreenModeText(std::string_view text, uint32_t& width, uint32_t& height, float& refreshRate);
// The "FullscreenMode" setting of "EmuCore/GS", parsed.
bool ReadFullscreenModeOption(uint32_t& width, uint32_t& height, float& refreshRate);
// A shader source below the renderer's resources folder, or nothing.
std::optional<std::string> LoadShaderSourceFile(std::string_view name);

// The process's shader and pipeline compile time: the timed sections' ticks, summed since the last restart.
struct GSShaderCompileTime {
    uint64_t ticks = 0;
    uint32_t sections = 0;
};
// Adds the ticks since startTick (TickTimer) to the compile time; a section that ends more than 1.5e9 ticks
// after the previous one restarts the sum. GS thread only.
void EndTimedSection(uint64_t startTick);
GSShaderCompileTime ShaderCompileTime();

const char* ConvertShaderName(uint32_t shader);  // null for an unknown value
const char* ConvertShaderEntryPoint(uint32_t shader);
const char* DisplayShaderEntryPoint(uint32_t shader);
const char* RenderApiName(uint32_t api);
const char* InvertedBlendFactorName(uint32_t factor);
const char* BlendFlagName(uint32_t flag);
