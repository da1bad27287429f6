#pragma once

#include <cstdint>
#include <optional>
#include <span>

// Refresh rate in hertz of the display that shows the window: the native handle of a render-window
// description of the native kind, or null for a description without a window. No value without a
// window, without an X display to ask, or when the display does not tell its timing (Xvfb).
std::optional<float> QueryWindowRefreshRate(const void* nativeWindow);

namespace refresh_detail {

// One video mode's timing as the X server reports it (RandR mode info).
struct ModeTiming {
    uint32_t dotClock;  // Hz
    uint16_t hTotal;
    uint16_t vTotal;
    uint32_t flags;  // RandR mode flags: interlace 0x10, double scan 0x20
};

// Frames per second of the mode; no value when the server gives no timing.
std::optional<double> RefreshRateOfMode(const ModeTiming& mode);

struct ScreenArea {
    int32_t x, y;
    uint32_t width, height;
};

// The CRTC whose area holds the point, else (when nearest is set) the one closest to it.
std::optional<size_t> FindCrtcForPoint(std::span<const ScreenArea> crtcs, int32_t x, int32_t y, bool nearest);

}  // namespace refresh_detail
