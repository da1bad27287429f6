#pragma once

// The render device as the GS core sees it. The device layers derive from this base; the core reads only
// the fields below.

#include <cstdint>

class GSTexture;

struct GSWindowInfo {
    void* windowHandle = nullptr;  // null when there is no window
    int32_t width = 0;
    int32_t height = 0;
};

class GSDevice {
public:
    virtual ~GSDevice();

    // A pooled render target of that size and format (format 1: RGBA8), or null when the device can't
    // provide one. The caller owns it.
    virtual GSTexture* ObtainDrawTarget(int32_t width, int32_t height, uint32_t format, bool clear, bool preferReuse);
    // Draws the palette that source holds at the offset (scaled) into target from entry entryOffset on.
    virtual void BuildClutTexture(GSTexture* source, float scale, int32_t offsetX, int32_t offsetY, GSTexture* target,
                                  uint32_t entryOffset, uint32_t size);

    GSWindowInfo windowInfo;
    uint32_t maxTextureSize = 0;
    uint8_t vsyncMode = 0;
    bool allowThrottle = false;
};
