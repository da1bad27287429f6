/*
 * Computes where the game picture lies in the window and writes renderer frames to image files.
 * pictureRect is plain arithmetic on its input, while takeScreenshot and ProbeCaptures::step share
 * outputCaptureSize to choose the saved size. ProbeCaptures keeps state between frames: step has
 * to be called repeatedly, since the sight capture is armed in one call and may only be collected
 * in a later one.
 */
#include "runtime/core/FramePresentation.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/ErrorLine.h"
#include "platform/window/WindowLibrary.h"
#include "runtime/core/PauseMenuInput.h"

namespace {

constexpr int kMinBorderRenderSize = 32;

// The picture's aspect as (a, b): 4:3, 16:9 or 14:9.
std::pair<int, int> aspectTerms(float aspect) {
    // Compared with a small tolerance because the aspects are floats; any other value is treated
    // as 4:3.
    if (std::fabs(aspect - kAspect16x9) < 1e-4f) return {16, 9};
    if (std::fabs(aspect - kAspect14x9) < 1e-4f) return {14, 9};
    return {4, 3};
}

}  // namespace

HostRect pictureRect(const PictureLayoutInput& in) {
    const float frameHeight = static_cast<float>(std::max(in.frameHeight, 1));
    const float w = in.aspectFromDisplay ? in.displayAspect * frameHeight : static_cast<float>(std::max(in.frameWidth, 1));
    const float h = frameHeight;
    const float sw = static_cast<float>(in.screenWidth), sh = static_cast<float>(in.screenHeight);
    // The smaller scale fits the whole picture. A 4:3 picture in a 1920x1080 window is limited by
    // height, giving 1440x1080 at x 240.
    const float s = std::min(sw / w, sh / h);
    HostRect rect{0, 0, w * s, h * s};
    rect.x = (sw - rect.width) / 2;
    rect.y = (sh - rect.height) / 2;

    if (!in.rendererOpen || in.screenWidth <= 0 || in.screenHeight <= 0 || in.lightGunBorder == 0 ||
        in.renderWidth < kMinBorderRenderSize || in.renderHeight < kMinBorderRenderSize)
        return rect;
    const int rw = in.renderWidth, rh = in.renderHeight;
    const int m = std::min(rw, rh);
    // Integer arithmetic in render pixels, rounded to nearest, with each band at least 1 pixel.
    // For 1920x1080 at border 100 and 16:9, outer is 32, inner 22 and t 108; k is min(108, 113),
    // so the picture is 1728x972 at (96, 54). A whole k keeps the aspect exact.
    const int outer = std::max(1, (3 * m + 50) / 100);
    const int inner = std::max(1, (2 * m * in.lightGunBorder + 5000) / 10000);
    const auto [a, b] = aspectTerms(in.displayAspect);
    const int t = 2 * (outer + inner);
    const int k = std::min((rh - t) / b, (rw - t) / a);
    const int pw = k * a, ph = k * b;
    // The framebuffer can differ from the client size: 3840 render pixels across a 1920 pixel
    // window give a factor of 0.5.
    const float toScreenX = sw / static_cast<float>(rw), toScreenY = sh / static_cast<float>(rh);
    return {static_cast<float>((rw - pw) / 2) * toScreenX, static_cast<float>((rh - ph) / 2) * toScreenY,
            static_cast<float>(pw) * toScreenX, static_cast<float>(ph) * toScreenY};
}

std::string screenshotFileName(std::string_view presetLabel, int64_t millisecondsSince1970) {
    return fmt::format("corvane-{}-{}.png", presetLabel, millisecondsSince1970);
}

CaptureSize outputCaptureSize(const ResolutionPreset& preset, int32_t crtPreset) {
    if (preset.rasterScale >= 2 || crtPreset != 0) return {preset.width, preset.height};
    return {};
}

void takeScreenshot(RendererLayer& renderer, const std::filesystem::path& dir, const ResolutionPreset& preset,
                    int32_t crtPreset) {
    std::error_code error;
    // The error_code form reports failure without throwing, and a directory that already exists is
    // no error.
    std::filesystem::create_directories(dir, error);
    if (error) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const CaptureSize size = outputCaptureSize(preset, crtPreset);
    const std::filesystem::path file = dir / screenshotFileName(preset.label, ms);
    if (!saveRendererFrame(renderer, file.string(), size.width, size.height))
        printErrorLine("[ZOR7 resolution] screenshot failed");
}

void ProbeCaptures::step(RendererLayer& renderer, bool rendererOpen, uint64_t tick, const ResolutionPreset& preset,
                         int32_t crtPreset) {
    if (!m_resolutionDone && m_captureTick != 0 && rendererOpen && tick >= m_captureTick) {
        // Set before saving, so a failed capture is not retried. The test above uses >=, so a
        // skipped tick still triggers it.
        m_resolutionDone = true;
        const CaptureSize size = outputCaptureSize(preset, crtPreset);
        // Size 0 by 0 asks for the renderer's own size. If this first save fails, the output
        // capture is not attempted.
        const bool saved = saveRendererFrame(renderer, (m_dir / "internal.png").string(), 0, 0) &&
                           saveRendererFrame(renderer, (m_dir / "output.png").string(), size.width, size.height);
        if (!saved) printErrorLine("[ZOR7 resolution] readback failed");
        if (m_sightTest) {
            renderer.burstArm(1, -1, -1);
            m_armed = true;
        }
    }
    if (!m_armed) return;
    std::vector<MqgsBurstFrame> frames;
    // Stays armed until a frame arrives, so an empty result just means trying again on the next
    // step.
    if (!renderer.burstTake(frames) || frames.empty()) return;
    m_armed = false;
    const MqgsBurstFrame& frame = frames.front();
    const bool written =
        platform::exportImage(frame.pixels, frame.width, frame.height, (m_dir / "crosshair.png").string());
    printErrorLine("[ZOR7 SIGHT] presentation capture {}", written ? 1 : 0);
}
