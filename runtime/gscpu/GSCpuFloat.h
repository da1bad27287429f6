#pragma once
// Float-to-integer conversions defined for every input. Positions, texture coordinates and weights come from
// guest floats, which may be NaN, infinite or huge; like the processor's truncating conversion, a value that does
// not fit (and NaN) gives the most negative integer. Every finite value in range converts as a C++ cast does.

#include <cmath>
#include <cstdint>

constexpr int32_t kIntegerIndefinite32 = INT32_MIN;
constexpr int64_t kIntegerIndefinite64 = INT64_MIN;

inline int32_t truncToInt32(float f) {
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) return kIntegerIndefinite32;
    return static_cast<int32_t>(f);
}

inline int32_t truncToInt32(double d) {
    if (!(d > -2147483649.0 && d < 2147483648.0)) return kIntegerIndefinite32;
    return static_cast<int32_t>(d);
}

inline int64_t truncToInt64(double d) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return kIntegerIndefinite64;
    return static_cast<int64_t>(d);
}

inline int32_t floorToInt32(float f) {
    return truncToInt32(std::floor(f));
}
inline int32_t ceilToInt32(float f) {
    return truncToInt32(std::ceil(f));
}

inline int32_t clampToByte(int32_t v) {
    return v < 0 ? 0 : v > 255 ? 255 : v;
}
