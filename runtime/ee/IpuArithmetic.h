#pragma once
// The IPU's pixel arithmetic, shared by its macroblock commands: the inverse DCT of one coefficient block and the
// colour conversion of one macroblock. Pure functions of their arguments.

#include <array>
#include <cstdint>

// One block's coefficients in natural (row-major) order, with a bit per row that holds a non-zero coefficient.
struct IpuCoefficients {
    std::array<int32_t, 64> value{};
    uint32_t rows = 0;
};

// The inverse DCT in double precision: a row pass over the rows with coefficients, a column pass, and each
// sample rounded as floor(s / 4 + 1/2). Samples are unclamped but kept within -1024..1024.
void ipuInverseDct(const IpuCoefficients& block, std::array<int32_t, 64>& samples);

// Macroblock layouts: raw 4:2:0 bytes (Y 16 x 16, then Cb and Cr 8 x 8) and the two RGB forms.
inline constexpr unsigned kIpuRawMacroblockBytes = 384;
inline constexpr unsigned kIpuRgb32MacroblockBytes = 1024;
inline constexpr unsigned kIpuRgb16MacroblockBytes = 512;

struct IpuColourFormat {
    bool rgb16 = false;   // 16-bit pixels in place of R, G, B, A bytes
    bool dither = false;  // ordered dithering before the 16-bit packing
    uint32_t threshold0 = 0;
    uint32_t threshold1 = 0;
};

// Converts one raw macroblock; writes 1024 bytes (32-bit) or 512 bytes (16-bit) and returns the count.
unsigned ipuColourConvert(const uint8_t* raw, const IpuColourFormat& format, uint8_t* out);
