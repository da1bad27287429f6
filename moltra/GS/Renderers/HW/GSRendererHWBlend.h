#pragma once

// The blend replacement table: for each GS equation (A - B) x C + D (A, B, D: 0 Cs, 1 Cd, 2 zero; C: 0 As,
// 1 Ad, 2 FIX) at index A x 27 + B x 9 + C x 3 + D, the hardware blend that computes it or comes closest,
// and flags saying what is missing. Factors are BlendKey's codes; operations 0 add, 1 subtract, 2 reverse
// subtract.
//
// Flags: 0x0001 the result is Cd; 0x0002 to 0x0200 the special hardware forms of the blend step (Cd x factor,
// sums with a factor above one, the destination-alpha rescale and the two-pass forms); 0x0400, 0x0800 and
// 0x1000 the shader pre-multiplies the source and the blend unit adds the rest; 0x2000 a factor above 1 is
// needed; 0x4000 the result does not depend on Cd; 0x8000 the hardware form may overflow.

#include <cstdint>

struct GSBlendRow {
    uint16_t flags;
    uint8_t op;
    uint8_t src;
    uint8_t dst;
    uint8_t zero;
};
static_assert(sizeof(GSBlendRow) == 6);

inline constexpr GSBlendRow kGSBlendTable[81] = {
    {0x4000, 0, 14, 15, 0},  // 0 Cs Cs As Cs
    {0x0001, 0, 15, 14, 0},  // 1 Cs Cs As Cd
    {0x4000, 0, 15, 15, 0},  // 2 Cs Cs As 0
    {0x4000, 0, 14, 15, 0},  // 3 Cs Cs Ad Cs
    {0x0001, 0, 15, 14, 0},  // 4 Cs Cs Ad Cd
    {0x4000, 0, 15, 15, 0},  // 5 Cs Cs Ad 0
    {0x4000, 0, 14, 15, 0},  // 6 Cs Cs F Cs
    {0x0001, 0, 15, 14, 0},  // 7 Cs Cs F Cd
    {0x4000, 0, 15, 15, 0},  // 8 Cs Cs F 0
    {0x8800, 1, 14, 4, 0},  // 9 Cs Cd As Cs
    {0x0400, 0, 4, 5, 0},  // 10 Cs Cd As Cd
    {0x0400, 1, 4, 4, 0},  // 11 Cs Cd As 0
    {0x8000, 1, 14, 8, 0},  // 12 Cs Cd Ad Cs
    {0x0000, 0, 8, 9, 0},  // 13 Cs Cd Ad Cd
    {0x0020, 1, 8, 8, 0},  // 14 Cs Cd Ad 0
    {0x8800, 1, 14, 12, 0},  // 15 Cs Cd F Cs
    {0x0400, 0, 12, 13, 0},  // 16 Cs Cd F Cd
    {0x0400, 1, 12, 12, 0},  // 17 Cs Cd F 0
    {0x4000, 0, 14, 15, 0},  // 18 Cs 0 As Cs
    {0x2000, 0, 4, 14, 0},  // 19 Cs 0 As Cd
    {0x4000, 0, 4, 15, 0},  // 20 Cs 0 As 0
    {0x8100, 0, 14, 15, 0},  // 21 Cs 0 Ad Cs
    {0x0008, 0, 8, 14, 0},  // 22 Cs 0 Ad Cd
    {0x0008, 0, 8, 15, 0},  // 23 Cs 0 Ad 0
    {0x4000, 0, 14, 15, 0},  // 24 Cs 0 F Cs
    {0x2000, 0, 12, 14, 0},  // 25 Cs 0 F Cd
    {0x4000, 0, 12, 15, 0},  // 26 Cs 0 F 0
    {0x1000, 0, 5, 4, 0},  // 27 Cd Cs As Cs
    {0x8400, 2, 4, 14, 0},  // 28 Cd Cs As Cd
    {0x0400, 2, 4, 4, 0},  // 29 Cd Cs As 0
    {0x0000, 0, 9, 8, 0},  // 30 Cd Cs Ad Cs
    {0x8000, 2, 8, 14, 0},  // 31 Cd Cs Ad Cd
    {0x0020, 2, 8, 8, 0},  // 32 Cd Cs Ad 0
    {0x1000, 0, 13, 12, 0},  // 33 Cd Cs F Cs
    {0x8400, 2, 12, 14, 0},  // 34 Cd Cs F Cd
    {0x0400, 2, 12, 12, 0},  // 35 Cd Cs F 0
    {0x4000, 0, 14, 15, 0},  // 36 Cd Cd As Cs
    {0x0001, 0, 15, 14, 0},  // 37 Cd Cd As Cd
    {0x4000, 0, 15, 15, 0},  // 38 Cd Cd As 0
    {0x4000, 0, 14, 15, 0},  // 39 Cd Cd Ad Cs
    {0x0001, 0, 15, 14, 0},  // 40 Cd Cd Ad Cd
    {0x4000, 0, 15, 15, 0},  // 41 Cd Cd Ad 0
    {0x4000, 0, 14, 15, 0},  // 42 Cd Cd F Cs
    {0x0001, 0, 15, 14, 0},  // 43 Cd Cd F Cd
    {0x4000, 0, 15, 15, 0},  // 44 Cd Cd F 0
    {0x0010, 0, 14, 4, 0},  // 45 Cd 0 As Cs
    {0x0002, 0, 2, 4, 0},  // 46 Cd 0 As Cd
    {0x0004, 0, 2, 4, 0},  // 47 Cd 0 As 0
    {0x0040, 0, 14, 8, 0},  // 48 Cd 0 Ad Cs
    {0x0002, 0, 2, 8, 0},  // 49 Cd 0 Ad Cd
    {0x0020, 0, 15, 8, 0},  // 50 Cd 0 Ad 0
    {0x0010, 0, 14, 12, 0},  // 51 Cd 0 F Cs
    {0x0002, 0, 2, 12, 0},  // 52 Cd 0 F Cd
    {0x0004, 0, 2, 12, 0},  // 53 Cd 0 F 0
    {0x4000, 0, 5, 15, 0},  // 54 0 Cs As Cs
    {0x2000, 2, 4, 14, 0},  // 55 0 Cs As Cd
    {0x4000, 2, 4, 15, 0},  // 56 0 Cs As 0
    {0x0200, 0, 9, 15, 0},  // 57 0 Cs Ad Cs
    {0x0008, 2, 8, 14, 0},  // 58 0 Cs Ad Cd
    {0x0000, 2, 8, 15, 0},  // 59 0 Cs Ad 0
    {0x4000, 0, 13, 15, 0},  // 60 0 Cs F Cs
    {0x2000, 2, 12, 14, 0},  // 61 0 Cs F Cd
    {0x4000, 2, 12, 15, 0},  // 62 0 Cs F 0
    {0x0010, 1, 14, 4, 0},  // 63 0 Cd As Cs
    {0x0000, 0, 15, 5, 0},  // 64 0 Cd As Cd
    {0x0000, 1, 15, 4, 0},  // 65 0 Cd As 0
    {0x0040, 1, 14, 8, 0},  // 66 0 Cd Ad Cs
    {0x0080, 0, 15, 9, 0},  // 67 0 Cd Ad Cd
    {0x0000, 1, 15, 8, 0},  // 68 0 Cd Ad 0
    {0x0010, 1, 14, 12, 0},  // 69 0 Cd F Cs
    {0x0000, 0, 15, 13, 0},  // 70 0 Cd F Cd
    {0x0000, 1, 15, 12, 0},  // 71 0 Cd F 0
    {0x4000, 0, 14, 15, 0},  // 72 0 0 As Cs
    {0x0001, 0, 15, 14, 0},  // 73 0 0 As Cd
    {0x4000, 0, 15, 15, 0},  // 74 0 0 As 0
    {0x4000, 0, 14, 15, 0},  // 75 0 0 Ad Cs
    {0x0001, 0, 15, 14, 0},  // 76 0 0 Ad Cd
    {0x4000, 0, 15, 15, 0},  // 77 0 0 Ad 0
    {0x4000, 0, 14, 15, 0},  // 78 0 0 F Cs
    {0x0001, 0, 15, 14, 0},  // 79 0 0 F Cd
    {0x4000, 0, 15, 15, 0},  // 80 0 0 F 0
};

// The row of an equation's four selectors.
const GSBlendRow& GSBlendRowFor(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
