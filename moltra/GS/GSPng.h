#pragma once

// PNG output of renderer images (texture dumps, region images, debug images).

#include <cstdint>
#include <string>

// How a pixel's bytes become PNG samples; the value indexes the writer's format table.
enum class GSPngFormat : uint8_t {
    FullRgba = 0,     // RGBA, "_full.png"
    Rgb = 1,          // the first three bytes as RGB, ".png"
    RgbAndAlpha = 2,  // RGB ".png" and byte 3 as grey "_alpha.png"
    Alpha = 3,        // the first byte as grey, "_alpha.png"
    R8I = 4,          // 8-bit grey, "_R8I.png"
    R16I = 5,         // 16-bit grey, "_R16I.png"
    R32I = 6,         // 16-bit grey files of the low and the high half, "_R32I_lsb.png" and "_R32I_msb.png"
};

// Writes the pixels (pitch bytes from row to row; multi-byte samples little-endian) as one PNG file, or two
// for RgbAndAlpha and R32I. The last four characters of path are replaced by the format's suffix. A
// compression level above 9 is taken as 1. swapRedBlue takes the first file's colour pixels as BGR(A).
// True when every file of the format was written completely.
bool GSWritePng(GSPngFormat format, const std::string& path, const uint8_t* pixels, int32_t width, int32_t height,
                uint32_t pitch, uint8_t compressionLevel, bool swapRedBlue);
