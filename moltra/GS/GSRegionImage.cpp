/*
 * Reads a rectangle of GS local memory pixel by pixel through the format table and passes it to
 * the PNG writer as tightly packed 32-bit values.
 */
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSPng.h"

void GSLocalMemory::SaveRegionImage(const std::string& fileName, uint32_t bp, uint32_t bw, uint32_t psm, int32_t width,
                                    int32_t height, int32_t x, int32_t y) const {
    if (width <= 0 || height <= 0) return;
    // Masking to six bits keeps the index inside the 64-row table.
    const GSReadPixelFn readPixel = GSPixelFormatTable[psm & 63].readPixel;
    if (!readPixel) return;
    std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    // These are stored values, not converted texels: a 16-bit pixel 0x7FFF becomes the bytes FF 7F
    // 00 00, so red 255, green 127.
    for (int32_t i = 0; i < height; ++i)
        for (int32_t j = 0; j < width; ++j)
            pixels[static_cast<size_t>(i) * width + j] = readPixel(*this, x + j, y + i, bp & 0x3FFF, bw & 0x3F);
    const GSPngFormat format = ActiveGSOptions.DumpImagesWithAlpha ? GSPngFormat::RgbAndAlpha : GSPngFormat::Rgb;
    GSWritePng(format, fileName, reinterpret_cast<const uint8_t*>(pixels.data()), width, height,
               static_cast<uint32_t>(width) * 4, ActiveGSOptions.PngCompressionLevel, false);
}
