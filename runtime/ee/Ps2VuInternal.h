#pragma once
// What the VU unit's files share: lane helpers, the clamp, flag bits and the rounding-mode scope.

#include <xmmintrin.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/ee/Ps2VuUnit.h"

namespace ps2vu {

// Lane i (0 = x) of a dest mask, whose bit 3 is x.
constexpr bool hasLane(uint32_t mask, unsigned lane) {
    return (mask & (8u >> lane)) != 0;
}

// Per-lane flag bits.
inline constexpr uint8_t kFlagZ = 1, kFlagS = 2, kFlagU = 4, kFlagO = 8;

// Status flag bits besides Z S U O and their sticky copies (bits 6-9).
inline constexpr uint32_t kStatusI = 1u << 4, kStatusD = 1u << 5, kStatusIs = 1u << 10, kStatusDs = 1u << 11;

inline constexpr uint32_t kFltMaxBits = 0x7F7F'FFFF;
inline constexpr uint32_t kSignBit = 0x8000'0000;
inline constexpr uint32_t kOneBits = 0x3F80'0000;  // 1.0f

inline uint32_t floatBits(float value) {
    return std::bit_cast<uint32_t>(value);
}
inline float bitsFloat(uint32_t bits) {
    return std::bit_cast<float>(bits);
}

inline uint32_t clampBits(uint32_t bits) {
    const uint32_t exponent = bits & 0x7F80'0000;
    if (exponent == 0x7F80'0000) return (bits & kSignBit) | kFltMaxBits;
    if (exponent == 0) return bits & kSignBit;
    return bits;
}
inline float clampFloat(uint32_t bits) {
    return bitsFloat(clampBits(bits));
}
inline float clampFloat(float value) {
    return clampFloat(floatBits(value));
}

inline uint32_t loadWord(const uint8_t* at) {
    uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

// The sign-extended 16-bit value the VI registers hold.
inline int32_t signExtend16(int32_t value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// Sets MXCSR's rounding field to toward zero for the scope, and puts the whole word back on the way out.
class RoundTowardZero {
public:
    static constexpr uint32_t kRoundingField = 0x6000;
    RoundTowardZero() : m_saved(_mm_getcsr()) { _mm_setcsr(m_saved | kRoundingField); }
    ~RoundTowardZero() { _mm_setcsr(m_saved); }
    RoundTowardZero(const RoundTowardZero&) = delete;
    RoundTowardZero& operator=(const RoundTowardZero&) = delete;
    uint32_t saved() const { return m_saved; }

private:
    uint32_t m_saved;
};

// Inside a RoundTowardZero scope: the caller's MXCSR word for the scope (a hand-off to the GIF path runs host
// code), the VU's afterwards.
class HostRounding {
public:
    explicit HostRounding(uint32_t hostWord) : m_vu(_mm_getcsr()) { _mm_setcsr(hostWord); }
    ~HostRounding() { _mm_setcsr(m_vu); }
    HostRounding(const HostRounding&) = delete;
    HostRounding& operator=(const HostRounding&) = delete;

private:
    uint32_t m_vu;
};

}  // namespace ps2vu
