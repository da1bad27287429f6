#pragma once

// The headless device: every slot of GSDevice on the CPU, for every render API this build has no device
// for. It makes no OS call. It is the renderer's test double (each call is logged and results can be
// scripted) and the device the renderers present through: CPU textures and read-backs, a back buffer of
// the window's size, and the UI overlay drawn into it.
//
// What it draws: stretch copies through every convert shader that has a rule (GSConvertShaderRules.h: the
// copies, the RTA corrections, the colour-clip conversions, the transparency filter, the primitive ids and the
// depth and colour conversions; nearest or bilinear, with the write mask; the DATM shaders, whose rules write
// stencil, are not drawn),
// the circuit merge, the present into the back buffer and the overlay. The interlace, FXAA, shade-boost and
// CAS slots copy their source unchanged. Other convert shaders, DoStretchRect, the palette, downscale and
// hardware-draw slots are logged and draw nothing. The benchmark switch stops the call log and all drawing.

#include <deque>
#include <functional>
#include <memory>

#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"
#include "moltra/GS/Renderers/Headless/GSTextureHeadless.h"

// A finished frame as the frame sink receives it: RGBA8 rows.
struct GSHeadlessFrame {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t pitch = 0;
    const uint8_t* pixels = nullptr;
};

class GSDeviceHeadless : public GSDevice {
public:
    using FrameSink = std::function<void(const GSHeadlessFrame&)>;

    static constexpr uint32_t kDefaultMaxTextureSize = 16384;

    explicit GSDeviceHeadless(uint32_t maxTexture = kDefaultMaxTextureSize);
    ~GSDeviceHeadless() override;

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
    uint8_t RenderApiKind() const override { return gs_render_api::kNone; }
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
    __attribute__((format(gnu_printf, 2, 3))) void BeginDebugGroup(const char* format, ...) override;
    void EndDebugGroup() override;
    __attribute__((format(gnu_printf, 3, 4))) void DebugMarkerMessage(int32_t category, const char* format, ...) override;
    std::unique_ptr<GSDownloadTexture> NewReadbackTexture(uint32_t width, uint32_t height, uint8_t format) override;
    void CopyTextureRect(GSTexture* source, GSTexture* destination, const GSRect& rect, uint32_t destX,
                         uint32_t destY) override;
    void PresentToBackbuffer(GSTexture* source, const GSRectF& sourceRect, GSTexture* destination,
                             const GSRectF& destinationRect, uint32_t shader, float shaderTime, bool linear) override;
    // Logged once, then drawn record by record.
    void StretchCopyMany(const GSStretchRecord* records, uint32_t count, GSTexture* destination,
                         uint32_t descriptor) override;
    void BuildClutTexture(GSTexture* source, float scale, int32_t offsetX, int32_t offsetY, GSTexture* target,
                          uint32_t entryOffset, uint32_t size) override;
    void ConvertToPaletteIndices(GSTexture* source, float scale, uint32_t optionA, uint32_t optionB,
                                 uint32_t bufferWidth, uint32_t psm, GSTexture* destination,
                                 uint32_t secondBufferWidth) override;
    void DownscaleFiltered(GSTexture* source, GSTexture* destination, int32_t factor, const GSPoint& sampleMinimum,
                           const GSRectF& destinationRect) override;
    void ExecuteHWDraw(GSHWDrawPacket& packet) override;
    void ResetSamplerCache() override;

    // Test controls.
    std::vector<GSHeadlessCall>& Calls() { return m_controls->calls; }
    void ClearCalls() { m_controls->calls.clear(); }
    void FailNextAllocations(uint32_t count) { m_controls->allocationFailures = count; }
    void RefuseMaps(bool refuse) { m_controls->refuseMaps = refuse; }
    void RefuseReadbackMaps(bool refuse) { m_controls->refuseReadbackMaps = refuse; }
    // For benchmarks of the device's callers: no call is logged and nothing is drawn or copied between
    // textures; uploads, maps and the other controls go on as before.
    void SetBenchmarkMode(bool on) { m_controls->benchmark = on; }
    // The next BeginPresent calls answer these, in order, before the device's own answer applies.
    void ScriptBeginPresent(PresentResult result) { m_scriptedPresents.push_back(result); }

    // The host's side of presentation: where a finished frame goes to the screen.
    void SetFrameSink(FrameSink sink) { m_frameSink = std::move(sink); }
    bool HasFrameSink() const { return static_cast<bool>(m_frameSink); }
    // The back buffer while the window has a kind and a present has begun; null otherwise.
    GSTextureHeadless* BackBuffer() { return m_backBuffer.get(); }

private:
    enum class Blend : uint8_t { Replace, MergeCircuit };

    GSHeadlessCall& Record(uint32_t slot, const char* name);
    // Both textures of a draw with their pending clears written; nulls when nothing is to be drawn.
    std::pair<GSTextureHeadless*, GSTextureHeadless*> DrawPair(GSTexture* source, GSTexture* destination);
    // Draws srcRect (normalised) of source into dstRect (pixels) of destination: every pixel whose centre
    // lies inside, sampled nearest or bilinear, through the write mask.
    void Blit(GSTexture* source, const GSRectF& srcRect, GSTexture* destination, const GSRectF& dstRect, uint32_t mask,
              bool linear, Blend blend = Blend::Replace, float fixedAlpha = -1.0f);
    // The same through a convert shader's rule.
    void DrawConverted(GSTexture* source, const GSRectF& srcRect, GSTexture* destination, const GSRectF& dstRect,
                       uint32_t mask, bool linear, const GSConvertShaderRule& rule);
    void DrawOverlay();

    std::shared_ptr<GSHeadlessControls> m_controls;
    std::deque<PresentResult> m_scriptedPresents;
    std::unique_ptr<GSTextureHeadless> m_backBuffer;
    FrameSink m_frameSink;
};
