#pragma once

// The presentation layer of the GS renderer: GSState with what happens once per frame. On every vsync the
// renderer composes the shown read circuits into the device's output texture, presents it in the window at
// the chosen aspect and position, recovers from a lost device, and serves screenshots, frame grabs, GS dump
// and capture requests and the per-frame counters. The hardware, software and null renderers derive from it.
// Everything runs on the GS thread except the screenshot writers, which touch only their own job and
// ScreenshotThreads under ScreenshotThreadsMutex.

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/RgbaImage.h"
#include "moltra/GS/GSClut.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/Common/GSDevice.h"

class GSTexture;

class GSRenderer : public GSState {
public:
    GSRenderer();
    ~GSRenderer() override;

    // With hardReset the device's work textures go too.
    void ResetState(bool hardReset) override;

    // The texture holding a circuit's framebuffer (circuit -1: one texture that serves both), with its scale
    // and the y offset of the framebuffer inside it; null when there is none.
    virtual GSTexture* FetchDisplayTexture(int circuit, float& scale, int32_t& yOffset) = 0;
    // The target the feedback write of the external buffer reads; none here.
    virtual GSTexture* FetchFeedbackTexture(float& scale);
    // Runs before the renderer is deleted: stops a running video capture.
    virtual void Teardown();
    // Chooses the per-game draw hooks from the options; there are none here.
    virtual void SelectDrawHacks();
    // A vsync of the given field: compose, present, then the pending screenshot, GS dump, metrics and capture
    // work. idle: nothing was drawn or transferred since the last vsync.
    virtual void OnVSync(uint32_t field, bool registersWritten, bool idle);
    virtual bool UpscalingActive();
    virtual float UpscaleFactor();
    virtual float TextureScaleFactor();
    // The render target that holds the palette at CBP in format CPSM, with its offset and scale; null when
    // the renderer keeps no such target.
    virtual GSTexture* FindPaletteSourceTexture(uint32_t cbp, uint32_t cpsm, uint32_t cbw, GSPoint& offset,
                                                float& scale, const GSSize& region);

    // Builds the device's current output texture for this vsync; false, with outputSize 0 x 0, when enabled
    // circuits gave no texture.
    bool ComposeOutputFrame(uint32_t field);
    // Starts a present: true when the back buffer is ready. A lost device is rebuilt (false); a second loss
    // within 15 seconds ends the process.
    bool BeginPresentFrame(bool frameSkip);
    // Presents the device's current output texture again.
    bool RedrawLastFrame();
    // The shown picture as RGBA8 words: at width x height placed top-left (0 x 0: the texture's size, widened
    // to the aspect ratio with keepAspect), the image the destination size with internalResolution, else at
    // least width x height with the picture centred. False with empty output on any failure.
    bool GrabFrameToMemory(uint32_t width, uint32_t height, bool keepAspect, bool internalResolution,
                           uint32_t& outWidth, uint32_t& outHeight, std::vector<uint32_t>& pixels);
    // Hands the image to a writer thread of its own, which saves it by the path's extension.
    void SaveScreenshotAsync(const std::string& path, uint32_t width, uint32_t height, std::vector<uint32_t> pixels);
    bool BeginVideoCapture(const std::string& path, GSSize size);
    // Arms a GS dump of frames frames, named by name without its ".png" (or by DumpFilePath()); ignored while
    // a capture name is pending.
    void RequestGsDump(std::string_view name, int32_t frames);
    // Drops a pending name and the frames still wanted, so a running GS dump ends.
    void CancelGsDumpRequest();
    void StartMetrics(uint32_t seconds);
    void StopMetrics();
    bool MetricsActive() const { return metricsActive != 0; }
    bool NothingDrawnSinceLastVSync() const;
    float UpscaleRoundingOffset();
    // GSOutputFileStem of the running disc.
    std::string OutputFileStem();
    std::string DumpFilePath();
    std::string CaptureFilePath();

    uint64_t startTime = 0;          // timer ticks at construction
    std::string pendingCaptureName;  // the next screenshot's (and a requested GS dump's) name, no extension
    int32_t gsDumpFrames = 0;
    int32_t duplicateFrames = 0;
    uint8_t metricsActive = 0;
    uint64_t lastDrawNumber = 0;
    uint64_t lastTransferNumber = 0;
    GSSize outputSize{0, 0};  // the last composed output in device pixels; 0 x 0 after a frame that showed nothing

private:
    // A present that shows nothing new: the overlay only.
    void PresentOverlayOnly();
    void StartPendingCapture();
    void SubmitCaptureFrame();
    bool IsProgressiveMode() const;
};

// A screenshot on its way to a file.
struct ScreenshotJob {
    std::string key;  // the on-screen message key
    std::string path;
    RgbaImage image;
    int32_t quality = 0;  // JPEG and WebP quality
};

// The clocks the presentation reads: timer ticks (the device-loss rule, the present shader's time) and the
// wall clock (file names). Empty members select the system clocks.
struct GSRendererClocks {
    std::function<uint64_t()> ticks;
    std::function<std::time_t()> wallTime;
};
void GSSetRendererClocks(GSRendererClocks clocks);
uint64_t GSRendererTicks();
std::time_t GSRendererWallTime();

// Process-wide presentation state (GS thread, except the screenshot queue).
extern GSRectF LastPresentRect;
extern uint64_t LastDeviceLossTime;  // timer ticks; 0: never
extern int32_t PresentAlignment;     // 0 centred, 1 top-left, 2 bottom-right
extern bool CasUnsupportedReported;
extern std::deque<std::thread> ScreenshotThreads;
extern std::mutex ScreenshotThreadsMutex;

// Where a picture of textureSize, cropped to source (texture pixels), is drawn in a W x H target at the
// aspect of the current mode (EmuCoreOptions), with the alignment and integer scaling of the options.
GSRectF GSComputePresentRect(float targetWidth, float targetHeight, const GSRect& source, GSSize textureSize,
                             int32_t alignment, bool flipVertically, bool is480p);
// The displayed part of the output texture after the crop options.
GSRect GSDisplaySourceRect(const GSTexture& texture, GSSize outputSize);
// The stem of an output file: the file-name-safe title cut to 219 bytes (never inside a UTF-8 sequence), an
// underscore and the safe serial when there is one, an underscore and the local time "%Y%m%d%H%M%S"; the
// n-th stem made within one second ends in the time, an underscore and "(n)".
std::string GSOutputFileStem(std::string_view title, std::string_view serial);
// The display aspect ratio of the AspectRatio option.
float GSAspectRatioValue(bool is480p);
