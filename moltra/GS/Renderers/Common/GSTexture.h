#pragma once

// A device texture; the device layers derive from it.

#include <cstdint>

class GSTexture {
public:
    virtual ~GSTexture();

    int32_t width = 0;
    int32_t height = 0;
    uint32_t format = 0;
};
