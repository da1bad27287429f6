#pragma once

// What the hardware renderer's sources share: the GS register codes they test and the small conversions of
// colours and masks. Renderer-internal; nothing outside Renderers/HW includes it.

#include <cstdint>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/GSState.h"

namespace gs_hw {

// Primitive classes of the vertex trace.
inline constexpr uint32_t kClassPoint = 0, kClassLine = 1, kClassTriangle = 2, kClassSprite = 3;
// Pixel-format table colour classes.
inline constexpr uint32_t kClass32 = 0, kClass24 = 1, kClass16 = 2;
// ALPHA selectors: A, B and D pick Cs, Cd or zero; C picks As, Ad or FIX.
inline constexpr uint32_t kBlendSource = 0, kBlendDestination = 1, kBlendZero = 2;
inline constexpr uint32_t kBlendSourceAlpha = 0, kBlendDestinationAlpha = 1, kBlendFix = 2;
// TEST fields.
inline constexpr uint32_t kZtstNever = 0, kZtstAlways = 1, kZtstGequal = 2, kZtstGreater = 3;
inline constexpr uint32_t kAtstNever = 0;
inline constexpr uint32_t kAfailKeep = 0, kAfailFbOnly = 1, kAfailZbOnly = 2, kAfailRgbOnly = 3;
// CLAMP wrap modes.
inline constexpr uint32_t kWrapRepeat = 0, kWrapClamp = 1, kWrapRegionClamp = 2, kWrapRegionRepeat = 3;
// Vertex-trace equality flags.
inline constexpr uint32_t kEqualColour = 0xFFFF;
inline constexpr uint32_t kEqualDepth = 1u << 18;
inline constexpr uint32_t kEqualFog = 1u << 19;
inline constexpr uint32_t kEqualTexture = 0xFu << 20;
inline constexpr uint32_t kEqualQ = 1u << 22;
inline constexpr uint32_t kEqualAll = 0xFFFFFF;  // colours, positions and texture coordinates
// The bits a 16-bit frame keeps of a 32-bit colour.
inline constexpr uint32_t kFrameMask16 = 0x80F8F8F8;

inline uint32_t PackRgba(const GSVertexGuest& v) {
    return uint32_t{v.RGBAQ.R} | uint32_t{v.RGBAQ.G} << 8 | uint32_t{v.RGBAQ.B} << 16 | uint32_t{v.RGBAQ.A} << 24;
}

// A 32-bit colour or mask as the 16-bit A1B5G5R5 pixel: red bits 3-7 to 0-4, green 11-15 to 5-9, blue
// 19-23 to 10-14, alpha bit 31 to 15.
constexpr uint32_t PackA1B5G5R5(uint32_t c) {
    return (c >> 3 & 0x1F) | (c >> 6 & 0x3E0) | (c >> 9 & 0x7C00) | (c >> 16 & 0x8000);
}

// The alpha equation always gives 0: D = 0 and either C = FIX with FIX 0, or A = B = 0.
inline bool BlendYieldsZero(GIFRegALPHA a) {
    return a.d() == kBlendZero && ((a.c() == kBlendFix && a.fix() == 0) || (a.a() == kBlendZero && a.b() == kBlendZero));
}

// The bits a write of the format can change (the pixel-format table's frame mask).
inline uint32_t FrameMaskOf(uint32_t psmCode) {
    return GSPixelFormatTable[psmCode & 63].storedBitsMask;
}

// The largest Z of a depth format: 0xFFFFFFFF >> 8 x its colour class.
inline uint32_t DepthMaximum(uint32_t psmCode) {
    return 0xFFFFFFFFu >> (8 * GSPixelFormatTable[psmCode & 63].colorClass);
}

// Writes a field of a register's raw value (bits lo to lo + width - 1).
template <unsigned Lo, unsigned Width, typename Register>
constexpr void SetField(Register& reg, uint64_t value) {
    constexpr uint64_t mask = (Width >= 64 ? ~uint64_t{0} : (uint64_t{1} << Width) - 1) << Lo;
    reg.raw = (reg.raw & ~mask) | ((value << Lo) & mask);
}

}  // namespace gs_hw
