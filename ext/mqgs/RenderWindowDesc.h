#pragma once

#include <cstdint>

// The window the GS renderer draws into, as the host layer describes it.
struct RenderWindowDesc {
    enum Kind : uint32_t { None = 0, Native = 1 };

    uint32_t kind = None;
    void* displayConnection = nullptr;  // X display of the window, or null for the default display
    void* windowHandle = nullptr;       // native window id
    uint32_t surfaceWidth = 0;
    uint32_t surfaceHeight = 0;
    float surfaceScale = 1.0f;
    float surfaceRefreshRate = 0.0f;  // 0 when unknown
};
