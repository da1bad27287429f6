#pragma once

// PNG output of renderer images (texture dumps, debug images).

#include <cstdint>
#include <string>

enum class GSPngKind : uint8_t {
    Rgb = 1,          // colour without alpha, ".png"
    RgbAndAlpha = 2,  // colour plus a separate alpha image, "_alpha.png"
    R8 = 4,           // 8-bit grey, "_R8I.png"
};

// Writes the pixels as a PNG file; the last four characters of the file name are replaced by the kind's
// suffix and a compression level of 10 or more is taken as 1.
bool GSWritePng(GSPngKind kind, const std::string& fileName, const uint8_t* pixels, int32_t width, int32_t height,
                uint32_t pitch, int32_t compression, bool flag);
