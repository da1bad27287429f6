// What the renderer makes of its frames besides presenting them: grabs into memory, screenshots written by
// threads of their own, GS dump and capture requests, the metrics switch, and the file names they use.

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/FsUtil.h"
#include "common/PathUtil.h"
#include "common/TextUtil.h"
#include "ext/mqgs/GsHost.h"
#include "ext/mqgs/RendererFolders.h"
#include "moltra/GS/GSCapture.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"

namespace {

// Turns the device's current output into files and memory images. A request leaves a name in
// pendingCaptureName; at the next vsync StartPendingCapture freezes the GS state into a dump if
// frames are wanted, then grabs a screenshot and clears the name. GrabFrameToMemory does the GPU
// readback on the calling thread, while encoding and saving run on a thread per screenshot that
// removes itself from ScreenshotThreads when finished. File names come from one stem builder with
// a per-second counter shared by dumps and videos.
constexpr const char* kCameraIcon = "\xef\x80\xb0";  // U+F030 of the icon font
constexpr size_t kMaxTitleBytes = 219;
// A dump preview is at least this large, with the picture centred in it.
constexpr uint32_t kPreviewWidth = 640, kPreviewHeight = 480;
// Both this value and 0 leave the duration out of the message.
constexpr uint32_t kMetricsUntilStopped = 0xFFFFFFFF;

// The stems made within one second get a counter; it restarts at 2 whenever the second changes.
struct StemTime {
    // Starts at a value that a current clock does not return, so the first stem gets no counter.
    std::time_t lastTime = -1;
    // Raised before use, so the second stem within a second is numbered 2.
    int counter = 1;
};

StemTime& stemTime() {
    static StemTime s;
    return s;
}

// Cuts UTF-8 text to at most maxBytes without splitting a character.
void cutAtCharacter(std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return;
    // Looks at the first byte beyond the limit: a continuation byte there means a character
    // straddles the cut. With a two-byte character at bytes 218 and 219 and a limit of 219, the
    // cut moves back to 218.
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
}

// Taken by value because the sanitiser edits the string in place.
std::string safeName(std::string text) {
    PathUtil::SanitizeFileName(text);
    return text;
}

// folder, or its sub-folder for the disc title when perTitle is set (created when missing; the plain folder
// when that fails).
std::string outputFolder(const std::string& folder, bool perTitle) {
    const std::string title = GsHost::GetDiscTitle();
    if (!perTitle || title.empty()) return folder;
    const std::string sub = PathUtil::Join(folder, safeName(title));
    return FsUtil::CreateDirectory(sub.c_str(), true) ? sub : folder;
}

// The job is passed by value, so the thread owns the pixels and shares nothing with the renderer
// but the queue and its mutex.
void runScreenshotJob(ScreenshotJob job) {
    const std::string name(PathUtil::GetFileName(job.path));
    // Clamped before narrowing: 300 becomes 100, whereas a bare cast to 8 bits would make it 44.
    const auto quality = static_cast<uint8_t>(std::clamp(job.quality, 0, 100));
    if (job.image.SaveToFile(job.path.c_str(), quality))
        GsHost::AddOsdMessageView(job.key, kCameraIcon, fmt::format("Saved screenshot to '{}'.", name), 5.0f);
    else
        GsHost::AddOsdMessageView(job.key, kCameraIcon, fmt::format("Failed to save screenshot to '{}'.", name), 2.0f);
    // SaveScreenshotAsync holds this mutex while it starts the thread, so even a job that finishes
    // at once waits here until its own entry is in the queue.
    std::lock_guard lock(ScreenshotThreadsMutex);
    const auto self = std::find_if(ScreenshotThreads.begin(), ScreenshotThreads.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    // If the entry has already been taken out, whoever took it owns the handle and there is
    // nothing to do.
    if (self != ScreenshotThreads.end()) {
        // Detaching must come before the erase, because destroying a joinable std::thread
        // terminates the process. A thread cannot join itself either.
        self->detach();
        ScreenshotThreads.erase(self);
    }
}

// The default covers the same values as the default of the dump switch in StartPendingCapture; the
// two must stay in step.
const char* compressionText(uint8_t compression) {
    switch (compression) {
        case 0:
            return "with no compression";
        case 1:
            return "with LZMA compression";
        default:
            return "with Zstandard compression";
    }
}

const char* screenshotExtension(uint8_t format) {
    switch (format) {
        case 1:
            return "jpg";
        case 2:
            return "webp";
        default:
            return "png";
    }
}

}  // namespace

// Works out the destination size, draws the cropped output into a pooled target of that size,
// reads it back and copies it row by row into the image. The target has to go back to the pool on
// every path after it was obtained.
bool GSRenderer::GrabFrameToMemory(uint32_t width, uint32_t height, bool keepAspect, bool internalResolution,
                                   uint32_t& outWidth, uint32_t& outHeight, std::vector<uint32_t>& pixels) {
    // Shared by the failure paths so that a caller never sees a size without pixels.
    const auto fail = [&] {
        outWidth = outHeight = 0;
        pixels.clear();
        return false;
    };
    GSDevice* device = ActiveGSDevice.get();
    GSTexture* texture = device ? device->currentOutput : nullptr;
    if (!texture) return fail();

    const GSRect source = GSDisplaySourceRect(*texture, outputSize);
    const auto tw = static_cast<float>(texture->width), th = static_cast<float>(texture->height);
    const GSRectF sourceNormalised{source.left / tw, source.top / th, source.right / tw, source.bottom / th};
    GSRectF destination{0, 0, tw, th};
    if (width != 0 && height != 0) {
        // Top-left alignment is requested because only the width and height of the result are
        // used; the centring happens further down.
        destination = GSComputePresentRect(static_cast<float>(width), static_cast<float>(height), source,
                                           {texture->width, texture->height}, 1, false, IsProgressiveMode());
    } else if (keepAspect) {
        const float ratio = GSAspectRatioValue(IsProgressiveMode());
        // One side is kept and the other grows, so no detail is lost. A 640 x 448 texture (about
        // 1.43) becomes 640 x 480 at 4:3, but 796 x 448 at 16:9.
        destination = ratio <= tw / th ? GSRectF{0, 0, tw, tw / ratio} : GSRectF{0, 0, th * ratio, th};
    }
    const auto dw = static_cast<int32_t>(destination.Width());
    const auto dh = static_cast<int32_t>(destination.Height());
    // The casts cut fractions, so a very thin picture can end up with no pixels.
    if (dw < 1 || dh < 1) return fail();
    const uint32_t imageWidth = internalResolution ? static_cast<uint32_t>(dw) : std::max<uint32_t>(dw, width);
    const uint32_t imageHeight = internalResolution ? static_cast<uint32_t>(dh) : std::max<uint32_t>(dh, height);

    // The CRT preset joins the grab only through the Direct3D 11 present; every other device copies linearly.
    GSTexture* target = device->ObtainRenderTarget(dw, dh, gs_texture_format::kColor, false, false);
    std::unique_ptr<GSDownloadTexture> readback =
        target ? device->NewReadbackTexture(static_cast<uint32_t>(dw), static_cast<uint32_t>(dh),
                                            gs_texture_format::kColor)
               : nullptr;
    // The target may exist although the readback texture could not be made, so it is handed back
    // here too.
    if (!target || !readback) {
        device->ReturnTextureToPool(target);
        return fail();
    }
    device->StretchCopyDirect(texture, sourceNormalised, target, {0, 0, static_cast<float>(dw), static_cast<float>(dh)},
                              MakeConvertShaderDescriptor(shader_convert::kCopy, 0xF, false, true), true);
    const GSRect whole{0, 0, dw, dh};
    // Copy, flush and map have to follow in this order: the mapped memory holds the picture only
    // once the GPU copy is complete.
    readback->CopyRectFromTexture(whole, target, whole, 0, true);
    readback->FlushReadback();
    if (!readback->Map(whole)) {
        device->ReturnTextureToPool(target);
        return fail();
    }
    // Filled with zeros first, so the bars around a smaller picture are zero in all four channels.
    pixels.assign(size_t{imageWidth} * imageHeight, 0);
    // A 1440 x 1080 picture in a 1920 x 1080 image starts at x 240 and y 0. With
    // internalResolution both offsets are 0.
    const uint32_t x0 = (imageWidth - static_cast<uint32_t>(dw)) / 2;
    const uint32_t y0 = (imageHeight - static_cast<uint32_t>(dh)) / 2;
    // Copied by rows because the mapped pitch can be larger than the 4 bytes per pixel of a packed
    // row.
    for (int32_t y = 0; y < dh; ++y)
        std::memcpy(&pixels[size_t{y0 + static_cast<uint32_t>(y)} * imageWidth + x0],
                    readback->mappedPointer + size_t(y) * readback->mappedPitch, size_t(dw) * 4);
    readback->Unmap();
    device->ReturnTextureToPool(target);
    outWidth = imageWidth;
    outHeight = imageHeight;
    return true;
}

void GSRenderer::SaveScreenshotAsync(const std::string& path, uint32_t width, uint32_t height,
                                     std::vector<uint32_t> pixels) {
    const std::string key = fmt::format("GSScreenshot_{}", path);
    // Stays up for long because the writer reports its result under the same key. The path is part
    // of the key, so saves to different files have separate messages.
    GsHost::AddOsdMessageView(key, kCameraIcon, fmt::format("Saving screenshot to '{}'.", PathUtil::GetFileName(path)),
                              60.0f);
    ScreenshotJob job{key, path, {}, ActiveGSOptions.ScreenshotQuality};
    job.image.TakePixels(width, height, std::move(pixels));
    // Held until the new thread is in the queue; the writer takes the same mutex before it looks
    // for its own entry.
    std::lock_guard lock(ScreenshotThreadsMutex);
    try {
        ScreenshotThreads.emplace_back(runScreenshotJob, std::move(job));
    } catch (const std::system_error&) {
        GsHost::AddOsdMessageView(key, kCameraIcon,
                                  fmt::format("Failed to save screenshot to '{}'.", PathUtil::GetFileName(path)), 2.0f);
    }
}

// Called by OnVSync while a name is pending. The dump comes first and the screenshot follows
// whether or not a dump was wanted; the name is cleared last because both steps use it.
void GSRenderer::StartPendingCapture() {
    GSDevice& device = *ActiveGSDevice;
    const GSRenderOptions& o = ActiveGSOptions;
    if (const GSTexture* t = device.currentOutput;
        o.PresentFilter == 2 && t && (t->width < outputSize.width || t->height < outputSize.height))
        device.UpscaleCurrentByMultiple(outputSize.width, outputSize.height);

    // A dump already in progress is left running, and with no frames wanted the request is just a
    // screenshot.
    if (!dump && gsDumpFrames != 0) {
        // Has to precede SaveState, so that what is held in render targets reaches local memory
        // before the state is copied.
        if (o.UserHacks_ReadTCOnClose) FlushTargetsToLocalMemory();
        GSFreezeRequest request;
        std::vector<uint8_t> state;
        // SaveState is called twice: the first call reports the size, the second fills the buffer.
        // request.data is set in between and tells the next step that the size call succeeded.
        if (SaveState(&request, true) == 0) {
            state.assign(static_cast<size_t>(request.size), 0);
            request.data = state.data();
        }
        if (request.data && SaveState(&request, false) == 0) {
            uint32_t pw = 0, ph = 0;
            std::vector<uint32_t> preview;
            // A failed grab does not stop the dump: the size stays 0 x 0 and the preview pointer
            // is null.
            GrabFrameToMemory(kPreviewWidth, kPreviewHeight, true, false, pw, ph, preview);
            const uint32_t* previewPixels = preview.empty() ? nullptr : preview.data();
            const std::string serial = GsHost::GetDiscSerial();
            switch (o.GsDumpCompression) {
                case 0:
                    dump = GSDumpBase::CreateUncompressed(pendingCaptureName, serial, 0, pw, ph, previewPixels, request,
                                                          privRegs);
                    break;
                case 1:
                    dump =
                        GSDumpBase::CreateXz(pendingCaptureName, serial, 0, pw, ph, previewPixels, request, privRegs);
                    break;
                default:
                    dump =
                        GSDumpBase::CreateZst(pendingCaptureName, serial, 0, pw, ph, previewPixels, request, privRegs);
                    break;
            }
            if (dump)
                GsHost::AddOsdMessage(
                    "GSDump",
                    fmt::format("Saving {0} GS dump {1} to '{2}'", gsDumpFrames == 1 ? "single frame" : "multi-frame",
                                compressionText(o.GsDumpCompression), dump->fileName),
                    5.0f);
        }
    }

    bool saving = false;
    if (device.currentOutput) {
        // Size option 0 fits the picture to the window. The others pass 0 x 0 and so start from
        // the texture size, where option 2 also leaves out the aspect correction.
        const bool windowSize = o.ScreenshotSize == 0;
        const uint32_t w = windowSize ? device.window.surfaceWidth : 0;
        const uint32_t h = windowSize ? device.window.surfaceHeight : 0;
        uint32_t outWidth = 0, outHeight = 0;
        std::vector<uint32_t> pixels;
        // With internalResolution set the image is exactly the drawn picture, without bars, even
        // at window size.
        if (GrabFrameToMemory(w, h, o.ScreenshotSize != 2, true, outWidth, outHeight, pixels)) {
            SaveScreenshotAsync(pendingCaptureName + "." + screenshotExtension(o.ScreenshotFormat), outWidth, outHeight,
                                std::move(pixels));
            saving = true;
        }
    }
    if (!saving) GsHost::AddOsdMessageView("GSScreenshot", kCameraIcon, "Failed to render/download screenshot.", 15.0f);
    pendingCaptureName.clear();
}

bool GSRenderer::BeginVideoCapture(const std::string& path, GSSize size) {
    const GSRenderOptions& o = ActiveGSOptions;
    GSSize frameSize = size;
    // One zero dimension is enough to discard the given size in favour of the options.
    if (size.width == 0 || size.height == 0)
        frameSize = o.CaptureInternalResolution ? outputSize : GSSize{o.CaptureWidth, o.CaptureHeight};
    return GSCapture::StartRecording(VideoModeFrameRate(), frameSize, GSAspectRatioValue(IsProgressiveMode()), path);
}

void GSRenderer::RequestGsDump(std::string_view name, int32_t frames) {
    if (!pendingCaptureName.empty()) return;
    constexpr std::string_view kPng = ".png";
    // The strict comparison keeps a bare ".png" from producing an empty name, which would count as
    // no request. "shot.PNG" becomes "shot"; a name without the extension is replaced by a
    // generated path.
    const bool pngName =
        name.size() > kPng.size() && TextUtil::EqualsIgnoringCase(name.substr(name.size() - kPng.size()), kPng);
    pendingCaptureName = pngName ? std::string(name.substr(0, name.size() - kPng.size())) : DumpFilePath();
    gsDumpFrames = frames;
}

void GSRenderer::CancelGsDumpRequest() {
    pendingCaptureName.clear();
    // The dump object is left alone here; OnVSync sees the zero and passes it on as the last
    // frame.
    gsDumpFrames = 0;
}

void GSRenderer::StartMetrics(uint32_t seconds) {
    metricsActive = 1;
    // The seconds go no further than the message text.
    const std::string duration =
        seconds != 0 && seconds != kMetricsUntilStopped ? fmt::format(" ({} seconds)", seconds) : std::string();
    GsHost::AddOsdMessage("GSMetrics", fmt::format("Started saving performance metrics{}", duration), 5.0f);
}

void GSRenderer::StopMetrics() {
    metricsActive = 0;
    GsHost::AddOsdMessage("GSMetrics", "Logging saved performance metrics", 5.0f);
}

std::string GSOutputFileStem(std::string_view title, std::string_view serial) {
    std::string stem = safeName(std::string(title));
    // The title is cut before the serial and time are added, so a long title cannot push them out
    // of the name.
    cutAtCharacter(stem, kMaxTitleBytes);
    if (!serial.empty()) {
        stem += '_';
        stem += safeName(std::string(serial));
    }

    const std::time_t now = GSRendererWallTime();
    std::tm local{};
    // Writes into the local struct and not a shared static buffer, so other threads using the time
    // functions do not interfere.
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    StemTime& s = stemTime();
    if (now == s.lastTime) {
        // The counter depends on the second alone, not on title or serial. If T is the time text,
        // two calls for "Demo" with serial "X1" give Demo_X1_T and Demo_X1_T_(2).
        stem += fmt::format("_{0}_({1})", text, ++s.counter);
    } else {
        s.lastTime = now;
        s.counter = 1;
        stem += fmt::format("_{}", text);
    }
    return stem;
}

std::string GSRenderer::OutputFileStem() {
    return GSOutputFileStem(GsHost::GetDiscTitle(), GsHost::GetDiscSerial());
}

// Returns a path without extension. Each call uses up a stem, so call it once per file and keep
// the result.
std::string GSRenderer::DumpFilePath() {
    const std::string folder = outputFolder(ActiveRendererFolders().snapshots, ActiveGSOptions.DumpsPerTitleFolder);
    return PathUtil::Join(folder, OutputFileStem());
}

// Shares the stem counter with DumpFilePath, so a video and a dump named within the same second
// get different stems.
std::string GSRenderer::CaptureFilePath() {
    const std::string folder = outputFolder(ActiveRendererFolders().videos, ActiveGSOptions.CapturesPerTitleFolder);
    return PathUtil::Join(folder, OutputFileStem());
}
