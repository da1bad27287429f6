// The IPU's YCbCr to RGB conversion of 4:2:0 macroblocks, with the alpha thresholds and the 16-bit form's ordered
// dithering, and the colour conversion command that applies it to raw macroblocks of the stream.
#include <algorithm>

#include "runtime/ee/IpuArithmetic.h"
#include "runtime/ee/Ps2Ipu.h"

namespace {

// Offsets run from -4 to 3 and are added before the low 3 bits are cut off. A channel value of 12
// therefore packs as 1 with an offset of -4 to 3 (8..15 >> 3), while 14 becomes 2 wherever the
// offset is 2 or more.
constexpr int kDither[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
constexpr uint8_t kAlphaClear = 0, kAlphaHalf = 0x40, kAlphaFull = 0x80;

int clampByte(int v) {
    return std::clamp(v, 0, 255);
}

}  // namespace

// Fixed point with 7 fraction bits: the weights are multiples of 1/128 and each sum is shifted
// down once, then clamped. Y = 16 with neutral chroma gives 0; Y = 235 gives 219 * 149 = 32631,
// and >> 7 makes that 254.
unsigned ipuColourConvert(const uint8_t* raw, const IpuColourFormat& format, uint8_t* out) {
    const uint8_t* cbPlane = raw + 256;
    const uint8_t* crPlane = raw + 320;
    for (unsigned row = 0; row < 16; ++row) {
        for (unsigned column = 0; column < 16; ++column) {
            const int y = (raw[row * 16 + column] - 16) * 149;
            // One chroma sample serves a 2 x 2 square of luma: row 5, column 9 reads index 2 * 8 +
            // 4 = 20.
            const int cb = cbPlane[(row / 2) * 8 + column / 2] - 128;
            const int cr = crPlane[(row / 2) * 8 + column / 2] - 128;
            int r = clampByte((204 * cr + y) >> 7);
            int g = clampByte((y - 50 * cb - 104 * cr) >> 7);
            int b = clampByte((258 * cb + y) >> 7);
            // All three channels must be strictly under the threshold, so a threshold of 0 matches
            // no pixel.
            const auto below = [&](uint32_t threshold) {
                const int t = static_cast<int>(threshold);
                return r < t && g < t && b < t;
            };
            // Decided on the undithered colour, and threshold0 wins when both match. With
            // thresholds 16 and 32, the pixel (20, 10, 5) gets the half value.
            const uint8_t alpha = below(format.threshold0)   ? kAlphaClear
                                  : below(format.threshold1) ? kAlphaHalf
                                                             : kAlphaFull;
            if (!format.rgb16) {
                uint8_t* p = out + 4 * (row * 16 + column);
                p[0] = static_cast<uint8_t>(r);
                p[1] = static_cast<uint8_t>(g);
                p[2] = static_cast<uint8_t>(b);
                p[3] = alpha;
                continue;
            }
            // The second clamp keeps each channel within 5 bits after the shift: 255 + 3 unclamped
            // would give 258 >> 3 = 32, which spills into the next field.
            if (format.dither) {
                const int d = kDither[row % 4][column % 4];
                r = clampByte(r + d);
                g = clampByte(g + d);
                b = clampByte(b + d);
            }
            // Red is in bits 0-4, green in 5-9, blue in 10-14. Bit 15 is set for the half alpha
            // alone, so clear and full alpha look the same in this form.
            const unsigned pixel = unsigned(r >> 3) | unsigned(g >> 3) << 5 | unsigned(b >> 3) << 10 |
                                   (alpha == kAlphaHalf ? 1u << 15 : 0);
            uint8_t* p = out + 2 * (row * 16 + column);
            p[0] = static_cast<uint8_t>(pixel);
            p[1] = static_cast<uint8_t>(pixel >> 8);
        }
    }
    return format.rgb16 ? kIpuRgb16MacroblockBytes : kIpuRgb32MacroblockBytes;
}

// Command 7: bits 0-10 count the raw macroblocks that follow in the stream; bit 27 selects 16-bit pixels and bit
// 26 dithering.
void Ps2Ipu::colourConversionCommand() {
    // At most 2047 macroblocks; a count of 0 reads and writes nothing.
    const uint32_t macroblocks = command & 0x7FF;
    const IpuColourFormat format{((command >> 27) & 1) != 0, ((command >> 26) & 1) != 0, threshold0, threshold1};
    uint8_t raw[kIpuRawMacroblockBytes];
    uint8_t pixels[kIpuRgb32MacroblockBytes];
    for (uint32_t i = 0; i < macroblocks; ++i) {
        readBytes(raw, sizeof raw);
        const unsigned n = ipuColourConvert(raw, format, pixels);
        output.insert(output.end(), pixels, pixels + n);
    }
}
