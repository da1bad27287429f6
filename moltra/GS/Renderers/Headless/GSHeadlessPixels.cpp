/*
 * Translates single texels between their stored bytes and float RGBA colours, which is how the
 * drawing code can treat every drawable format alike. A draw first asks whether a format can be
 * drawn or holds words, then loads, computes and stores texel by texel. Load and store switch over
 * the same formats and must agree on each layout, or a plain copy would change the picture.
 * Integer word formats bypass colours and are only written.
 */
#include "moltra/GS/Renderers/Headless/GSHeadlessPixels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "moltra/GS/Renderers/Common/GSTexture.h"

namespace {

uint32_t unorm(float v, uint32_t maximum) {
    return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * static_cast<float>(maximum)));
}

// Copying the bytes avoids the alignment and aliasing rules that a pointer cast would break.
template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

// The range test relies on the numeric order of the format constants. A format accepted here needs
// a case in both GSHeadlessLoad and GSHeadlessStore; without one, loads give the default colour
// and stores do nothing.
bool GSHeadlessCanDraw(uint8_t format) {
    using namespace gs_texture_format;
    return (format >= kColor && format <= kUNorm8) || format == kPrimID;
}

bool GSHeadlessHoldsWords(uint8_t format) {
    return format == gs_texture_format::kUInt16 || format == gs_texture_format::kUInt32;
}

// A 16-bit target keeps the low half, so 0x12345 is stored as 0x2345. Other formats are left
// untouched.
void GSHeadlessStoreWord(uint8_t format, uint8_t* p, uint32_t word) {
    if (format == gs_texture_format::kUInt16)
        store(p, static_cast<uint16_t>(word));
    else if (format == gs_texture_format::kUInt32)
        store(p, word);
}

// Red is the lowest byte: 0xFF0000FF is opaque red.
GSHeadlessColor GSHeadlessColorFromRgba8(uint32_t rgba) {
    return {(rgba & 0xFF) / 255.0f, ((rgba >> 8) & 0xFF) / 255.0f, ((rgba >> 16) & 0xFF) / 255.0f,
            (rgba >> 24) / 255.0f};
}

// Formats with one channel return it in red, with green and blue 0 and alpha 1.
GSHeadlessColor GSHeadlessLoad(uint8_t format, const uint8_t* p) {
    using namespace gs_texture_format;
    switch (format) {
        case kColor:
            return GSHeadlessColorFromRgba8(load<uint32_t>(p));
        case kHDRColor: {
            const uint32_t v = load<uint32_t>(p);
            // Ten bits each for red, green and blue, and two for alpha, which can thus only be 0,
            // 1/3, 2/3 or 1.
            return {(v & 0x3FF) / 1023.0f, ((v >> 10) & 0x3FF) / 1023.0f, ((v >> 20) & 0x3FF) / 1023.0f,
                    (v >> 30) / 3.0f};
        }
        case kHalfColor:
            return {GSHeadlessHalfToFloat(load<uint16_t>(p)), GSHeadlessHalfToFloat(load<uint16_t>(p + 2)),
                    GSHeadlessHalfToFloat(load<uint16_t>(p + 4)), GSHeadlessHalfToFloat(load<uint16_t>(p + 6))};
        case kUNorm16Color:
            return {load<uint16_t>(p) / 65535.0f, load<uint16_t>(p + 2) / 65535.0f, load<uint16_t>(p + 4) / 65535.0f,
                    load<uint16_t>(p + 6) / 65535.0f};
        case kDepthStencil:
        case kFloat32:
        case kPrimID:
            return {load<float>(p), 0, 0, 1};
        case kUNorm8:
            return {p[0] / 255.0f, 0, 0, 1};
        default:
            return {};
    }
}

// Bit i of the mask enables channel i in r, g, b, a order; disabled channels keep their stored
// value.
void GSHeadlessStore(uint8_t format, uint8_t* p, const GSHeadlessColor& c, uint32_t mask) {
    using namespace gs_texture_format;
    const float channels[4] = {c.r, c.g, c.b, c.a};
    switch (format) {
        case kColor:
            for (int i = 0; i < 4; ++i)
                if (mask & (1u << i)) p[i] = static_cast<uint8_t>(unorm(channels[i], 255));
            return;
        case kHDRColor: {
            // The channels share one word, so the old word is read and only the enabled fields are
            // replaced.
            uint32_t v = load<uint32_t>(p);
            constexpr uint32_t kShift[4] = {0, 10, 20, 30};
            constexpr uint32_t kMax[4] = {1023, 1023, 1023, 3};
            for (int i = 0; i < 4; ++i)
                if (mask & (1u << i)) v = (v & ~(kMax[i] << kShift[i])) | unorm(channels[i], kMax[i]) << kShift[i];
            store(p, v);
            return;
        }
        case kHalfColor:
            for (int i = 0; i < 4; ++i)
                if (mask & (1u << i)) store(p + 2 * i, GSHeadlessFloatToHalf(channels[i]));
            return;
        case kUNorm16Color:
            for (int i = 0; i < 4; ++i)
                if (mask & (1u << i)) store(p + 2 * i, static_cast<uint16_t>(unorm(channels[i], 65535)));
            return;
        case kDepthStencil:
        case kFloat32:
        case kPrimID:
            // Stored unclamped, and only the red bit of the mask counts.
            if (mask & 1) store(p, c.r);
            return;
        case kUNorm8:
            if (mask & 1) p[0] = static_cast<uint8_t>(unorm(c.r, 255));
            return;
        default:
            return;
    }
}

GSHeadlessColor GSHeadlessClearColor(uint8_t format, uint32_t clearValue) {
    using namespace gs_texture_format;
    // For these formats the clear value is the bit pattern of a float: 0x3F800000 clears to 1.0.
    if (format == kDepthStencil || format == kFloat32 || format == kPrimID)
        return {std::bit_cast<float>(clearValue), 0, 0, 1};
    return GSHeadlessColorFromRgba8(clearValue);
}

uint16_t GSHeadlessFloatToHalf(float value) {
    const uint32_t f = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (f >> 16) & 0x8000;
    const int32_t e = static_cast<int32_t>((f >> 23) & 0xFF) - 127;
    uint32_t mantissa = f & 0x7FFFFF;
    // An all-ones exponent is infinity or NaN. A NaN stays a NaN but loses its payload.
    if (e == 128) return static_cast<uint16_t>(sign | 0x7C00 | (mantissa ? 0x200 : 0));
    if (e > 15) return static_cast<uint16_t>(sign | 0x7C00);
    if (e >= -14) {
        uint32_t h = static_cast<uint32_t>(e + 15) << 10 | mantissa >> 13;
        const uint32_t rest = mantissa & 0x1FFF;
        // A carry out of the mantissa correctly raises the exponent: 65520 rounds from 0x7BFF up
        // to 0x7C00, infinity.
        if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;  // to nearest, ties to even
        return static_cast<uint16_t>(sign | h);
    }
    // Less than half of the smallest subnormal, 2^-24, so the result is a signed zero.
    if (e < -25) return static_cast<uint16_t>(sign);
    // Subnormal halves have no implied leading one, so it is made explicit and shifted into place.
    // For 2^-24 the shift is 23 and h is 1.
    mantissa |= 0x800000;
    const uint32_t shift = static_cast<uint32_t>(-e - 1);  // 14 to 24
    uint32_t h = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1), half = 1u << (shift - 1);
    if (rest > half || (rest == half && (h & 1))) ++h;
    return static_cast<uint16_t>(sign | h);
}

float GSHeadlessHalfToFloat(uint16_t h) {
    const float sign = (h & 0x8000) ? -1.0f : 1.0f;
    const int32_t e = (h >> 10) & 0x1F;
    const int32_t m = h & 0x3FF;
    // Subnormals and zero; multiplying by the sign keeps negative zero.
    if (e == 0) return sign * std::ldexp(static_cast<float>(m), -24);
    if (e == 31) return m ? std::numeric_limits<float>::quiet_NaN() : sign * std::numeric_limits<float>::infinity();
    // 0x400 restores the implied one: 0x3C00 has e = 15 and m = 0, giving 1024 * 2^-10 = 1.
    return sign * std::ldexp(static_cast<float>(m | 0x400), e - 25);
}
