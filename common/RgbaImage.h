#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

// An in-memory picture: width × height RGBA8 pixels, row-major, top row first, no row padding.
// Each value holds R in bits 0-7, G 8-15, B 16-23 and A 24-31 (the bytes R, G, B, A in memory).
class RgbaImage {
public:
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;

    void TakePixels(uint32_t newWidth, uint32_t newHeight, std::vector<uint32_t>&& newPixels);
    void ResizeAndFill(uint32_t newWidth, uint32_t newHeight, uint32_t colour);

    // Reads an open file in the format named by path's extension (png, jpg/jpeg, webp, bmp, any
    // case); path only chooses the decoder. The image is changed only when the load succeeds.
    // Files that end early are refused, and no loader takes memory for more pixels than the data
    // left in the file can describe.
    bool LoadFromFile(const char* path, std::FILE* file);

    // Writes the file in the format named by the extension; quality is the JPEG and WebP quality
    // and, divided by 10, the PNG compression level. The data goes to a temporary file next to
    // path that replaces path only once it is complete, so a failed save leaves nothing behind.
    bool SaveToFile(const char* path, uint8_t quality) const;
};

// Largest pixel count the loaders accept (16384 × 16384); larger files are refused before any
// pixel memory is taken.
inline constexpr uint64_t kMaxRgbaImagePixels = uint64_t{16384} * 16384;
