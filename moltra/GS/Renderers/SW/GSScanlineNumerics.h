#pragma once

// The conversions and 16-bit lane operations of the pixel pipeline, with the results the vector
// instructions of generated code give: conversions out of range (or of NaN) give 0x80000000, and 16-bit
// lanes wrap.

#include <cmath>
#include <cstdint>

namespace gs_lanes {

// Float to i32 toward zero.
inline int32_t truncate(float x) {
    return x >= -2147483648.0f && x < 2147483648.0f ? static_cast<int32_t>(x) : INT32_MIN;
}
inline int32_t truncate(double x) {
    return x > -2147483649.0 && x < 2147483648.0 ? static_cast<int32_t>(x) : INT32_MIN;
}
// Float to i32 in the current rounding mode (to nearest, ties to even).
inline int32_t round(float x) {
    return truncate(std::nearbyint(x));
}
inline int32_t round(double x) {
    return truncate(std::nearbyint(x));
}
// Double to i64 toward zero.
inline int64_t truncate64(double x) {
    return x >= -9223372036854775808.0 && x < 9223372036854775808.0 ? static_cast<int64_t>(x) : INT64_MIN;
}

inline int16_t add(int16_t a, int16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a) + static_cast<uint16_t>(b));
}
inline int16_t sub(int16_t a, int16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a) - static_cast<uint16_t>(b));
}
inline int16_t shiftLeft(int16_t a, int n) {
    return static_cast<int16_t>(static_cast<uint16_t>(a) << n);
}
inline int16_t shiftRightLogical(int16_t a, int n) {
    return static_cast<int16_t>(static_cast<uint16_t>(a) >> n);
}
// High 16 bits of the signed product.
inline int16_t mulHigh(int16_t a, int16_t b) {
    return static_cast<int16_t>((int32_t{a} * int32_t{b}) >> 16);
}
// Low 16 bits of the product.
inline int16_t mulLow(int16_t a, int16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(int32_t{a} * int32_t{b})));
}
// (a << 2) x b >> 16: for b = c x 128 this is a x c / 128 rounded down.
inline int16_t modulate(int16_t a, int16_t b) {
    return mulHigh(shiftLeft(a, 2), b);
}
// b + (((a - b) << 1) x f >> 16): fog and the blend of two mip levels.
inline int16_t lerp(int16_t a, int16_t b, int16_t f) {
    return add(mulHigh(shiftLeft(sub(a, b), 1), f), b);
}
// Clamped to 0..255 (an unsigned-saturating pack of a signed lane).
inline int16_t saturate(int16_t a) {
    return a < 0 ? 0 : a > 255 ? 255 : a;
}
inline int16_t max(int16_t a, int16_t b) {
    return a > b ? a : b;
}
inline int16_t min(int16_t a, int16_t b) {
    return a < b ? a : b;
}

}  // namespace gs_lanes
