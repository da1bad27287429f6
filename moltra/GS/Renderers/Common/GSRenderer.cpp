// The renderer base: its slots, the vsync, the composition of the read circuits into the output texture,
// and presentation with device-loss recovery.

#include "moltra/GS/Renderers/Common/GSRenderer.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/AssertionFailure.h"
#include "common/Timer.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/ImGuiManager.h"
#include "moltra/GS/GS.h"
#include "moltra/GS/GSCapture.h"
#include "moltra/GS/GSGlobals.h"

// Drives each vsync on the GS thread: OnVSync writes diagnostics, has ComposeOutputFrame merge the
// read circuits into the device's currentOutput, then presents that texture or draws just the
// overlay. Presents go through BeginPresentFrame, which may rebuild the device, so ActiveGSDevice
// has to be looked up again afterwards. The composition advances drawCounter, hence lastDrawNumber
// is taken after it and not before. outputSize carries the composed size on to later crops,
// redraws and grabs. Screenshots, GS dumps and video frames are served after the present.
GSRectF LastPresentRect;
uint64_t LastDeviceLossTime = 0;
int32_t PresentAlignment = 0;
bool CasUnsupportedReported = false;
// Destroying a joinable std::thread terminates the process, so an entry has to be joined or
// detached before it leaves this queue.
std::deque<std::thread> ScreenshotThreads;
std::mutex ScreenshotThreadsMutex;

namespace {

constexpr const char* kSource = "moltra/GS/Renderers/Common/GSRenderer";
constexpr const char* kWarningIcon = "\xef\x81\xb1";  // U+F071 of the icon font
constexpr double kDeviceLossWindowSeconds = 15.0;
constexpr int32_t kMaxDuplicateFrames = 3;
// The host's frame limiter never reports a mode that skips frames; modes 1 and 2 are the rules a host with
// such a limiter gets.
constexpr int kFrameLimiterMode = 0;
constexpr uint32_t kAveragingFrameMask = 31;  // the averages are updated every 32 frames

// A function-local static is built on first use, so the clocks work even when a renderer is
// created during static initialisation.
GSRendererClocks& clocks() {
    static GSRendererClocks c;
    return c;
}

// Mode 1 calls a frame a repeat when no registers were written, mode 2 when none of the counted
// draws was displayed; other modes treat every frame as new.
bool isDuplicateFrame(int limiterMode, bool registersWritten, int32_t displayedDraws) {
    switch (limiterMode) {
        case 1:
            return !registersWritten;
        case 2:
            return displayedDraws == 0;
        default:
            return false;
    }
}

GSRectF scaled(const GSRect& r, float s) {
    return {r.left * s, r.top * s, r.right * s, r.bottom * s};
}

// Edges may coincide: a rectangle contains itself.
bool contains(const GSRect& outer, const GSRect& inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

float secondsSince(uint64_t ticks) {
    return static_cast<float>(TickTimer::ConvertTicksToSeconds(GSRendererTicks() - ticks));
}

// Turns texel edges into 0..1 coordinates: {0, 0, 320, 448} in a 640 x 448 texture gives {0, 0,
// 0.5, 1}.
GSRectF normalised(const GSRect& r, const GSTexture& t) {
    const float w = static_cast<float>(t.width), h = static_cast<float>(t.height);
    return {r.left / w, r.top / h, r.right / w, r.bottom / h};
}

}  // namespace

void GSSetRendererClocks(GSRendererClocks c) {
    // There is no lock here, so clocks have to be installed before another thread reads them.
    // Changing the tick source later would also make startTime and LastDeviceLossTime incomparable
    // with new readings.
    clocks() = std::move(c);
}

uint64_t GSRendererTicks() {
    return clocks().ticks ? clocks().ticks() : TickTimer::GetCurrentTicks();
}

std::time_t GSRendererWallTime() {
    return clocks().wallTime ? clocks().wallTime() : std::time(nullptr);
}

GSRenderer::GSRenderer() : startTime(GSRendererTicks()) {
    // The rectangle is process-wide and outlives a renderer, so a new one clears what its
    // predecessor left.
    LastPresentRect = {};
}

GSRenderer::~GSRenderer() = default;

void GSRenderer::ResetState(bool hardReset) {
    // The device may not exist yet, or no longer, when the state is reset, hence the null test.
    if (hardReset && ActiveGSDevice) ActiveGSDevice->ReleaseWorkTextures();
    GSState::ResetState(hardReset);
}

GSTexture* GSRenderer::FetchFeedbackTexture(float&) {
    return nullptr;
}

void GSRenderer::Teardown() {
    GSCapture::StopRecording();
}

void GSRenderer::SelectDrawHacks() {}

bool GSRenderer::UpscalingActive() {
    return false;
}

float GSRenderer::UpscaleFactor() {
    return 1.0f;
}

float GSRenderer::TextureScaleFactor() {
    return 1.0f;
}

GSTexture* GSRenderer::FindPaletteSourceTexture(uint32_t, uint32_t, uint32_t, GSPoint&, float&, const GSSize&) {
    return nullptr;
}

bool GSRenderer::NothingDrawnSinceLastVSync() const {
    // Uploads count as well as draws: a frame that merely transferred data is not idle. Both marks
    // are set by OnVSync after it has composed.
    return drawCounter == lastDrawNumber && transferCounter == lastTransferNumber;
}

bool GSRenderer::IsProgressiveMode() const {
    return displayCircuits.videoMode == gs_video_mode::kSdtv480p;
}

void GSRenderer::PresentOverlayOnly() {
    // When no present could be started there is nothing to finish: BeginPresentFrame has already
    // discarded the overlay frame or dealt with the device loss.
    if (!BeginPresentFrame(true)) return;
    ImGuiManager::DrawOverlays();
    ActiveGSDevice->FinishPresent();
    ImGuiManager::NewFrame();
}

// Order matters here: the register and transfer dumps use the counters from before the
// composition, the capture steps need the finished output texture, and the closing transfer dump
// reads the counters anew.
void GSRenderer::OnVSync(uint32_t field, bool registersWritten, bool idle) {
    const GSRenderOptions& o = ActiveGSOptions;
    const auto drawNumber = static_cast<long long>(drawCounter);
    const auto frameNumber = static_cast<long long>(GSGlobalPerfCounters.frameNumber);
    if (o.InDumpRange(drawNumber, frameNumber)) {
        if (o.DumpRegisters) {
            if (privRegs)
                privRegs->DumpText(GSFormatDumpPath("%05lld_f%05lld_vsync_gs_reg.txt", drawNumber, frameNumber));
            DumpDrawState(false, false, true);
        }
        if (o.DumpTransferImages) WriteTransferImages();
        if (o.DumpFrameStats) {
            // The file holds the change since the previous stats dump, not since the previous
            // vsync. The snapshot moves only when a file is written, so the first one in a range
            // also covers the frames before the range.
            GSPerfCounters::WriteCounters(GSPerfCounters::Difference(GSGlobalPerfCounters, perfAtLastFrame),
                                          GSFormatDumpPath("%05lld_f%05lld_frame_stats.txt", drawNumber, frameNumber),
                                          GSUsesGpuRenderer());
            perfAtLastFrame = GSGlobalPerfCounters;
        }
    }

    // Reading and clearing in one step makes the count cover exactly the draws since the previous
    // vsync.
    const int32_t displayedDraws = std::exchange(GSGlobalPerfCounters.displayedFrameDrawCount, 0);

    bool duplicate = false;
    // A running video capture turns the skipping off, so no frame is treated as a repeat while
    // frames are being recorded.
    if (o.SkipDuplicateFrames && !GSCapture::WantsVideoFrames())
        duplicate = isDuplicateFrame(kFrameLimiterMode, registersWritten, displayedDraws);
    // After three skipped repeats in a row the fourth takes the full path, which also resets the
    // count, so a still picture is refreshed at least every fourth vsync.
    if (duplicate && duplicateFrames < kMaxDuplicateFrames) {
        ++duplicateFrames;
        ComposeOutputFrame(field);
        // Taken after the composition because that raises drawCounter itself; taken earlier, the
        // next vsync would never look idle.
        lastDrawNumber = drawCounter;
        lastTransferNumber = transferCounter;
        PresentOverlayOnly();
    } else {
        duplicateFrames = 0;
        const bool composed = ComposeOutputFrame(field);
        lastDrawNumber = drawCounter;
        lastTransferNumber = transferCounter;
        GSDevice& device = *ActiveGSDevice;
        // A present that comes too early shows just the overlay and also leaves out the pool
        // expiry and the frame count below.
        if (device.IsPresentTooEarly()) {
            PresentOverlayOnly();
        } else {
            if (!idle) device.ExpireIdlePoolTextures();
            GSGlobalPerfCounters.CountFrame(idle);
            if ((GSGlobalPerfCounters.frameNumber & kAveragingFrameMask) == 0) GSGlobalPerfCounters.UpdateAverages();

            GSTexture* texture = device.currentOutput;
            // The device can still hold an older output when the composition fails; without the
            // second test that stale picture would be shown.
            const bool picture = texture && composed;
            GSRect source;
            GSRectF sourceNormalised, destination;
            if (picture) {
                source = GSDisplaySourceRect(*texture, outputSize);
                sourceNormalised = normalised(source, *texture);
                const auto windowWidth = static_cast<float>(device.window.surfaceWidth);
                const auto windowHeight = static_cast<float>(device.window.surfaceHeight);
                // The result is in window pixels. The OpenGL flag asks for a vertically flipped
                // placement.
                destination = GSComputePresentRect(windowWidth, windowHeight, source, {texture->width, texture->height},
                                                   PresentAlignment, device.IsOpenGL(), IsProgressiveMode());
                LastPresentRect = destination;
                if (o.CasMode != 0) {
                    if (device.casSupported) {
                        // Outside mode 1, both window dimensions must be smaller than the
                        // texture's. A 1280 x 896 texture in a 640 x 448 window is only sharpened;
                        // in a 1920 x 800 window it is not, as the width is larger.
                        const bool sharpenOnly =
                            o.CasMode == 1 || (windowWidth < texture->width && windowHeight < texture->height);
                        device.ApplyCas(texture, source, sourceNormalised, destination, sharpenOnly);
                    } else if (!CasUnsupportedReported) {
                        // The flag is process-wide, so the message appears once and not on each
                        // vsync or after each new renderer.
                        CasUnsupportedReported = true;
                        GsHost::AddOsdMessageView(
                            "CASUnsupported", kWarningIcon,
                            "CAS is not available, your graphics driver does not support the required functionality.",
                            10.0f);
                    }
                }
            }
            if (BeginPresentFrame(false)) {
                // Looked up after the present began, since BeginPresentFrame can replace the
                // device. It returns false in that case, so the texture pointer taken earlier is
                // used only while its device still exists.
                GSDevice& presenting = *ActiveGSDevice;
                if (picture)
                    presenting.PresentToBackbuffer(texture, sourceNormalised, nullptr, destination, o.PresentShader,
                                                   secondsSince(startTime), o.PresentFilter != 0);
                // The overlay goes on top of the picture and must be drawn before FinishPresent;
                // only then may the next overlay frame start.
                ImGuiManager::DrawOverlays();
                presenting.FinishPresent();
                ImGuiManager::NewFrame();
                presenting.TakeGpuTime();
                presenting.TakePipelineStatistics();
            }
        }
    }

    // The vsync that starts a capture is not recorded into the dump. Recording begins with the
    // next one, which follows the state saved by StartPendingCapture.
    if (!pendingCaptureName.empty()) {
        StartPendingCapture();
    } else if (dump) {
        // The second argument marks the last frame. With gsDumpFrames 1 the first recorded vsync
        // passes false and lowers the count to 0, and the next passes true. A true result means
        // the dump is complete, and resetting the pointer releases it.
        if (dump->RecordVSync(static_cast<uint8_t>(field), gsDumpFrames == 0, privRegs)) {
            GsHost::AddOsdMessage("GSDump", fmt::format("Saved GS dump to '{}'.", dump->fileName), 5.0f);
            dump.reset();
        } else if (gsDumpFrames != 0) {
            --gsDumpFrames;
        }
    }

    if (metricsActive) {
        metricsActive = 0;
        GsHost::AddOsdMessage("GSMetrics", "Logging saved performance metrics", 5.0f);
    }

    if (GSCapture::WantsVideoFrames()) SubmitCaptureFrame();

    // The counters are read again because the composition has advanced drawCounter, so this test
    // can differ from the one at the top.
    if (o.DumpTransferImages &&
        o.InDumpRange(static_cast<long long>(drawCounter), static_cast<long long>(GSGlobalPerfCounters.frameNumber)))
        WriteTransferImages();
}

// Runs whenever the capture wants frames, even if the present was skipped. An output of the
// recording's size is handed over directly; any other is stretched into a pooled target first.
void GSRenderer::SubmitCaptureFrame() {
    GSDevice& device = *ActiveGSDevice;
    const GSSize size = GSCapture::FrameSize();
    GSTexture* output = device.currentOutput;
    if (output && output->width == size.width && output->height == size.height) {
        GSCapture::SubmitFrame(output);
        return;
    }
    // The fourth argument is true just when there is no output, the one case in which the copy
    // below does not fill the target.
    GSTexture* target = device.ObtainRenderTarget(size.width, size.height, gs_texture_format::kColor, !output, false);
    if (!target) return;
    if (output)
        device.StretchCopyFullSource(output, target,
                                     {0, 0, static_cast<float>(size.width), static_cast<float>(size.height)},
                                     MakeConvertShaderDescriptor(shader_convert::kCopy, 0xF, false, true), true);
    GSCapture::SubmitFrame(target);
    device.ReturnTextureToPool(target);
}

// Works in stages: choose and fetch the circuits' textures, place them in the output, merge them,
// deinterlace, then run the optional filters. Each stage leaves its result as the device's current
// output for the next. The false return comes before drawCounter, outputSize and the scan mask
// countdown are updated in the normal way.
bool GSRenderer::ComposeOutputFrame(uint32_t field) {
    GSDevice& device = *ActiveGSDevice;
    const GSRenderOptions& o = ActiveGSOptions;
    // Stands in when no register block is attached, so the code below can read registers without
    // null checks.
    static const GSPrivilegedRegisters kNoRegisters{};
    const GSPrivilegedRegisters& regs = privRegs ? *privRegs : kNoRegisters;
    const GSRegPMODE pmode{regs.PMODE};
    const GSRegSMODE2 smode2{regs.SMODE2};
    const GSRegEXTBUF extbuf{regs.EXTBUF};
    const GSRegEXTDATA extdata{regs.EXTDATA};
    const bool feedbackWrite = (regs.EXTWRITE & 1) != 0;
    GSDisplayCircuits& dc = displayCircuits;
    const GSDisplayCircuit(&c)[2] = dc.circuits;

    GSTexture* textures[2] = {};
    float scales[2] = {1.0f, 1.0f};
    int32_t yOffsets[2] = {};
    GSTexture* feedback = nullptr;
    float feedbackScale = 1.0f;
    // One fetch serves both circuits when they show the same framebuffer. A wrapping framebuffer
    // or a feedback write needs the circuits handled one by one.
    if (dc.sameSource && !dc.FramebufferCrossesWrap() && !feedbackWrite) {
        GSTexture* both = FetchDisplayTexture(-1, scales[0], yOffsets[0]);
        textures[0] = textures[1] = both;
        scales[1] = scales[0];
        yOffsets[1] = yOffsets[0];
    } else {
        // With MMOD the blend factor is the fixed ALP. At 0 circuit 0 adds no colour, and AMOD
        // takes the output alpha from circuit 1, so nothing of circuit 0 remains visible.
        const bool transparent = pmode.mmod() && pmode.alp() == 0 && pmode.amod();
        // An invisible circuit 0 is still fetched when the feedback write takes its input from it
        // (FBIN 0).
        const bool read0 = c[0].enabled && !(transparent && (!feedbackWrite || extbuf.fbin() != 0));
        // With a fixed factor of 255 circuit 0 is opaque, so a circuit 1 lying inside it cannot
        // show through.
        const bool covers =
            read0 && contains(c[0].FramebufferRect(), c[1].FramebufferRect()) && pmode.mmod() && pmode.alp() == 255;
        // Circuit 1 is needed for its colour unless the background replaces it (SLBG) or circuit 0
        // hides it, for its alpha under AMOD, or as feedback input when FBIN is 1.
        const bool read1 =
            c[1].enabled && ((!pmode.slbg() && !covers) || pmode.amod() || (feedbackWrite && extbuf.fbin() == 1));
        if (read0) textures[0] = FetchDisplayTexture(0, scales[0], yOffsets[0]);
        if (read1) textures[1] = FetchDisplayTexture(1, scales[1], yOffsets[1]);
        if (feedbackWrite) feedback = FetchFeedbackTexture(feedbackScale);
    }

    if (!textures[0] && !textures[1]) {
        // Mode 0 and modes 8 and 9 are those that can select kind 3 below; the target is cleared
        // so that old fields do not persist after a blank.
        if ((o.InterlaceMode == 0 || o.InterlaceMode > 7) && device.motionAdaptiveTarget)
            device.DeferColorClear(device.motionAdaptiveTarget, 0);
        // With both circuits off the function carries on and outputs the plain background. Enabled
        // circuits without a texture count as a failure instead.
        if (c[0].enabled || c[1].enabled) {
            outputSize = {0, 0};
            return false;
        }
    }

    // The merge counts as a draw of its own.
    ++drawCounter;

    const int32_t mode = o.InterlaceMode;
    const bool scanMask = scanmskOddLines != 0;
    const bool offsetMoved0 = c[0].framebufferOffset[1] != c[0].prevFramebufferOffset[1];
    const bool offsetMoved1 = c[1].framebufferOffset[1] != c[1].prevFramebufferOffset[1];
    const int32_t topDistance = c[0].displayRect[1] - c[1].displayRect[1];
    int32_t kind;
    int32_t bottomFirst;
    // Automatic mode picks kind 3 when just one circuit's vertical offset moved since the last
    // frame, when FFMD is set, or when the scan mask is in use and the circuits are not exactly
    // one line apart.
    if (mode == 0 && (offsetMoved0 != offsetMoved1 || smode2.ffmd() || (scanMask && std::abs(topDistance) != 1))) {
        kind = 3;
        bottomFirst = 0;
    } else {
        // Modes pair up: 2 and 3 give kind 0, 4 and 5 kind 1, 6 and 7 kind 2, 8 and 9 kind 3, and
        // the low bit chooses the field order. Mode 0 ends at -1 here.
        kind = (mode - 2) >> 1;
        bottomFirst = mode & 1;
    }
    // The order bit flips the field: in mode 3 field 1 gives parity 0, in mode 2 it gives 1.
    const int32_t fieldParity = bottomFirst ^ static_cast<int32_t>(field & 1);

    std::array<GSTexture*, 3> sources{};
    std::array<GSRectF, 3> sourceRects{}, destinationRects{};
    // Modes 4 and 5 are left out because they pass their line offset to DeinterlaceFrame below;
    // mode 1 does not deinterlace at all.
    const bool fieldOffset =
        IsRealInterlaced() && smode2.ffmd() && mode != 4 && mode != 5 && mode != 1 && !o.DisableInterlaceOffset;
    for (int i = 0; i < 2; ++i) {
        GSTexture* t = textures[i];
        if (!t) continue;
        const float s = scales[i];
        GSRect fb = c[i].FramebufferRect();
        fb.top += yOffsets[i];
        fb.bottom += yOffsets[i];
        const GSRectF fbScaled = scaled(fb, s);
        sources[i] = t;
        sourceRects[i] = {fbScaled.left / t->width, fbScaled.top / t->height, fbScaled.right / t->width,
                          fbScaled.bottom / t->height};
        GSRectF d = scaled(c[i].DisplayRect(), s);
        // One native line is s output pixels high, so at scale 2 parity 1 moves the picture down
        // by 2.
        float offset = fieldOffset ? static_cast<float>(fieldParity) * s : 0.0f;
        if (scanMask) {
            // Positive when this circuit starts lower than the other, so at most one of the two is
            // adjusted.
            const int32_t below = i == 0 ? topDistance : -topDistance;
            if (below > 0) {
                // Only an odd distance matters. Three lines apart at scale 2 gives 2 pixels up and
                // 1 back down, a net pixel up; at scale 1 the two steps cancel.
                const float odd = static_cast<float>(below & 1);
                d.top -= odd * s;
                d.bottom -= odd * s;
                offset += odd;
            }
        }
        d.top += offset;
        d.bottom += offset;
        destinationRects[i] = d;
    }

    if (feedbackWrite && feedback) {
        const GSRegDISPLAY display{extbuf.fbin() == 0 ? regs.DISPLAY1 : regs.DISPLAY2};
        // A sampling ratio below the magnification leaves no pixels to write: the divisor is kept at 1, so
        // guest values cannot divide by zero.
        const int32_t hDiv =
            std::max(static_cast<int32_t>(extdata.smph()) - static_cast<int32_t>(display.magh()) + 1, 1);
        const int32_t vDiv =
            std::max(static_cast<int32_t>(extdata.smpv()) - static_cast<int32_t>(display.magv()) + 1, 1);
        const int32_t w = static_cast<int32_t>(extdata.ww() + 1) / hDiv;
        const int32_t h = (extbuf.wffmd() ? 1 : 2) * static_cast<int32_t>(extdata.wh() + 1) / vDiv;
        const GSRect r{static_cast<int32_t>(extbuf.wdx()), static_cast<int32_t>(extbuf.wdy()),
                       static_cast<int32_t>(extbuf.wdx()) + w, static_cast<int32_t>(extbuf.wdy()) + h};
        sources[2] = feedback;
        sourceRects[2] = normalised(GSRect{r.left, r.top, r.right, r.bottom}, *feedback);
        destinationRects[2] = scaled(GSRect{0, 0, w, h}, feedbackScale);
    }

    const GSSize resolution = dc.Resolution();
    const float upscale = UpscaleFactor();
    // The casts drop fractions, so the size never exceeds the scaled resolution.
    outputSize = {static_cast<int32_t>(resolution.width * upscale), static_cast<int32_t>(resolution.height * upscale)};

    // Blending a picture with itself changes nothing, so one layer is enough. SLBG blends circuit
    // 0 with the background instead, and a feedback write needs its input, so both keep the two
    // layers.
    if (textures[0] && textures[0] == textures[1] && sourceRects[0] == sourceRects[1] &&
        destinationRects[0] == destinationRects[1] && c[0].FramebufferRect() == c[1].FramebufferRect() &&
        !(feedbackWrite && feedback) && !pmode.slbg())
        sources[0] = nullptr;

    // ALP goes into the top byte above the 24-bit colour: ALP 0x80 with 0x102030 gives 0x80102030.
    const uint32_t background = pmode.alp() << 24 | static_cast<uint32_t>(regs.BGCOLOR & 0xFFFFFF);
    device.MergeDisplayCircuits(sources, sourceRects, destinationRects, outputSize, regs.PMODE, regs.EXTBUF,
                                background);

    if ((textures[0] || textures[1]) && IsRealInterlaced() && mode != 1) {
        // One line at the scale of the texture in use, with circuit 1 preferred when both are
        // present.
        const float offset = mode == 4 || mode == 5 ? (textures[1] ? scales[1] : scales[0]) : 0.0f;
        device.DeinterlaceFrame(outputSize, fieldParity, kind, offset);
    }

    if (o.ShadeBoost) device.RunShadeBoost();
    if (o.Fxaa) device.RunFxaa();
    if (o.PresentFilter == 2) {
        const auto w = static_cast<int32_t>(device.window.surfaceWidth);
        const auto h = static_cast<int32_t>(device.window.surfaceHeight);
        // One larger window dimension is enough to trigger the upscale; a window no larger than
        // the output leaves it alone.
        if (w > outputSize.width || h > outputSize.height) device.UpscaleCurrentByMultiple(w, h);
    }

    // Each composed frame uses up one step, so the scan mask handling lapses a few frames after
    // the counter was last set.
    if (scanmskOddLines) --scanmskOddLines;
    return true;
}

// A skipped frame discards its overlay, since no draw will consume it. Any other failure is
// treated as a lost device, and false is returned even after a successful rebuild because that
// frame's present never started.
bool GSRenderer::BeginPresentFrame(bool frameSkip) {
    switch (ActiveGSDevice->BeginPresent(frameSkip)) {
        case GSDevice::PresentResult::Ok:
            return true;
        case GSDevice::PresentResult::FrameSkipped:
            ImGuiManager::DiscardFrame();
            return false;
        default:
            break;
    }
    const uint64_t now = GSRendererTicks();
    // Zero means no earlier loss, so the first one passes. Losses at 10 and 24 seconds are 14
    // apart and fail; at 10 and 26 the device is rebuilt.
    if (LastDeviceLossTime != 0 &&
        TickTimer::ConvertTicksToSeconds(now - LastDeviceLossTime) < kDeviceLossWindowSeconds)
        ReportAssertionFailure(kSource, __LINE__, "GSRenderer::BeginPresentFrame",
                               "Host GPU lost too many times, device is probably completely wedged.");
    LastDeviceLossTime = now;
    if (!GSreopen(true, false, GSCurrentRendererKind(), std::nullopt))
        ReportAssertionFailure(kSource, __LINE__, "GSRenderer::BeginPresentFrame",
                               "Failed to recreate GS device after loss.");
    GsHost::AddOsdMessageView("GSDeviceLost", kWarningIcon,
                              "Host GPU device encountered an error and was recovered. This may have broken rendering.",
                              20.0f);
    return false;
}

// Neither composes nor touches the frame counters, so it can run between vsyncs. It relies on
// outputSize from the last composition for the crop, and without an output texture it still
// presents the overlay and returns true.
bool GSRenderer::RedrawLastFrame() {
    if (!BeginPresentFrame(false)) return false;
    GSDevice& device = *ActiveGSDevice;
    if (GSTexture* texture = device.currentOutput) {
        const GSRect source = GSDisplaySourceRect(*texture, outputSize);
        const GSRectF destination = GSComputePresentRect(
            static_cast<float>(device.window.surfaceWidth), static_cast<float>(device.window.surfaceHeight), source,
            {texture->width, texture->height}, PresentAlignment, device.IsOpenGL(), IsProgressiveMode());
        LastPresentRect = destination;
        device.PresentToBackbuffer(texture, normalised(source, *texture), nullptr, destination,
                                   ActiveGSOptions.PresentShader, secondsSince(startTime),
                                   ActiveGSOptions.PresentFilter != 0);
    }
    ImGuiManager::DrawOverlays();
    device.FinishPresent();
    ImGuiManager::NewFrame();
    return true;
}
