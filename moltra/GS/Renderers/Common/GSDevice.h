#pragma once

// The render device as the GS core sees it. The device layers derive from this base; the core reads only
// the fields below.

#include <cstdint>

struct GSWindowInfo {
    void* windowHandle = nullptr;  // null when there is no window
    int32_t width = 0;
    int32_t height = 0;
};

class GSDevice {
public:
    virtual ~GSDevice();

    GSWindowInfo windowInfo;
    uint32_t maxTextureSize = 0;
    uint8_t vsyncMode = 0;
    bool allowThrottle = false;
};
