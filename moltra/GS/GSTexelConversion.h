#pragma once

// Conversions between stored 16- and 24-bit units and RGBA32 texels (R bits 0-7, G 8-15, B 16-23, A 24-31).

#include <cstdint>

// TEXA: the alpha values given to 24- and 16-bit texels.
struct GSTexa {
    uint64_t raw;
    constexpr uint32_t ta0() const { return static_cast<uint32_t>(raw) & 0xFF; }
    constexpr bool aem() const { return ((raw >> 15) & 1) != 0; }
    constexpr uint32_t ta1() const { return static_cast<uint32_t>(raw >> 32) & 0xFF; }
};

// A 16-bit unit: five bits per channel, widened by three zero bits; alpha from TEXA (AEM makes black
// transparent unless bit 15 is set).
constexpr uint32_t GSExpand16(uint32_t p, GSTexa texa) {
    const uint32_t rgb = (p & 0x1F) << 3 | ((p >> 5) & 0x1F) << 11 | ((p >> 10) & 0x1F) << 19;
    uint32_t a;
    if (p & 0x8000)
        a = texa.ta1();
    else if (texa.aem() && (p & 0x7FFF) == 0)
        a = 0;
    else
        a = texa.ta0();
    return rgb | a << 24;
}

constexpr uint32_t GSExpand24(uint32_t w, GSTexa texa) {
    const uint32_t rgb = w & 0x00FFFFFF;
    if (texa.aem() && rgb == 0) return 0;
    return rgb | texa.ta0() << 24;
}

constexpr uint32_t GSPack16(uint32_t c) {
    return ((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10 | (c >> 31) << 15;
}
