#pragma once

// The MAC and status flag words an operation leaves in the working fields (macFlag, statusFlag) of its VU's
// state. They become visible in VI16/VI17 only when the operation's pipeline entry retires.
//
// MAC flag, one bit per lane in each group, lane x highest: bits 3-0 Z (zero), 7-4 S (sign), 11-8 U
// (underflow), 15-12 O (overflow). Status flag: bit 0 Z, 1 S, 2 U, 3 O (some lane of the last result), 4 I
// and 5 D (the division unit), 6-11 their sticky copies ZS, SS, US, OS, IS, DS.

#include <cstdint>

#include "vu/InterpVu.h"

inline constexpr uint32_t kStatusI = 0x10, kStatusD = 0x20, kStatusIS = 0x400, kStatusDS = 0x800;

// Sets lane `lane`'s four MAC bits from the result v and returns what the operation stores: v itself, a zero
// of its sign for a denormal that the MXCSR did not read as zero, and, with the executing VU's overflow clamp
// on, the largest finite value of its sign for an infinity or NaN.
inline uint32_t vuMacUpdate(VuUnitState& s, unsigned lane, float v, bool resultClamp) {
    const uint32_t bits = vuBits(v);
    const uint32_t z = 0x8u >> lane, sign = 0x80u >> lane, under = 0x800u >> lane, over = 0x8000u >> lane;
    uint32_t mac = s.macFlag & ~(z | sign | under | over);
    if (bits & kFloatSign) mac |= sign;
    // A compare under the VU's MXCSR: with denormals-are-zero every denormal compares equal too.
    if (v == 0.0f) {
        s.macFlag = mac | z;
        return bits;
    }
    const uint32_t exponent = bits & kFloatExponent;
    if (exponent == 0) {
        s.macFlag = mac | z | under;
        return bits & kFloatSign;
    }
    if (exponent == kFloatExponent) {
        s.macFlag = mac | over;
        return resultClamp ? (bits & kFloatSign) | kFloatMaxMagnitude : bits;
    }
    s.macFlag = mac;
    return bits;
}

inline uint32_t vuMacUpdateX(VuUnitState& s, float v, bool resultClamp) {
    return vuMacUpdate(s, 0, v, resultClamp);
}
inline uint32_t vuMacUpdateY(VuUnitState& s, float v, bool resultClamp) {
    return vuMacUpdate(s, 1, v, resultClamp);
}
inline uint32_t vuMacUpdateZ(VuUnitState& s, float v, bool resultClamp) {
    return vuMacUpdate(s, 2, v, resultClamp);
}
inline uint32_t vuMacUpdateW(VuUnitState& s, float v, bool resultClamp) {
    return vuMacUpdate(s, 3, v, resultClamp);
}

// Clears lane `lane`'s Z, S, U and O bits (x 0x8888, y 0x4444, z 0x2222, w 0x1111).
inline void vuMacClear(VuUnitState& s, unsigned lane) {
    s.macFlag &= ~(0x1111u << (3 - lane));
}

// Replaces the whole working status word with the four lane summaries of the MAC word.
inline void vuStatusUpdate(VuUnitState& s) {
    const uint32_t mac = s.macFlag;
    s.statusFlag = ((mac & 0x000F) ? 1u : 0u) | ((mac & 0x00F0) ? 2u : 0u) | ((mac & 0x0F00) ? 4u : 0u) |
                   ((mac & 0xF000) ? 8u : 0u);
}
