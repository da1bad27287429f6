#pragma once
// Where the game picture lies in the window each frame (letterboxed, or the light-gun border layout of the
// renderer), the player's screenshot key, and the probe runs' captures of the renderer's frames.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/core/HostOptions.h"
#include "runtime/core/HostWindowLayer.h"
#include "runtime/core/RendererLayer.h"

struct PictureLayoutInput {
    int frameWidth = 640, frameHeight = 448;  // the guest frame; each at least 1
    int screenWidth = 0, screenHeight = 0;    // client size, screen pixels
    int renderWidth = 0, renderHeight = 0;    // framebuffer size, render pixels
    bool aspectFromDisplay = false;           // play mode or renderer open: the width follows the display aspect
    float displayAspect = kAspect4x3;
    bool rendererOpen = false;
    int32_t lightGunBorder = 0;  // 0, 100 or 150
};

// The picture rectangle in screen pixels.
HostRect pictureRect(const PictureLayoutInput& in);

// "corvane-<label>-<ms>.png".
std::string screenshotFileName(std::string_view presetLabel, int64_t millisecondsSince1970);
// The size a screenshot or output capture is taken at: the preset's with a raster scale of 2 or more or a CRT
// preset, else (0, 0), the renderer's own.
struct CaptureSize {
    int32_t width = 0, height = 0;
};
CaptureSize outputCaptureSize(const ResolutionPreset& preset, int32_t crtPreset);
// The screenshot key's capture into dir (made with its parents; nothing happens when that fails). Prints
// "[ZOR7 resolution] screenshot failed" when the read-back or the write fails.
void takeScreenshot(RendererLayer& renderer, const std::filesystem::path& dir, const ResolutionPreset& preset,
                    int32_t crtPreset);

// The probe captures: the resolution capture at one tick, and the presented-frame capture of the sight test.
class ProbeCaptures {
public:
    // captureTick 0: no resolution capture. dir: ZOR7_CAPTURE_DIR, else ".".
    ProbeCaptures(uint64_t captureTick, bool sightTest, std::filesystem::path dir)
        : m_captureTick(captureTick), m_sightTest(sightTest), m_dir(std::move(dir)) {}
    void step(RendererLayer& renderer, bool rendererOpen, uint64_t tick, const ResolutionPreset& preset,
              int32_t crtPreset);

private:
    uint64_t m_captureTick;
    bool m_sightTest;
    std::filesystem::path m_dir;
    bool m_resolutionDone = false;
    bool m_armed = false;
};
