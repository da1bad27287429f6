// The SIMD instruction catalogue: one row per instruction with its Intel encoding (mandatory prefix,
// opcode map, opcode byte), the element type of the automatic copy and the commutative and
// no-first-source flags. The move instances have a table of their own.

#include <array>

#include "common/emitter/Emitter.h"

namespace {

using P = SimdPrefix;
using M = SimdMap;
using E = SimdElement;
using S = SimdShape;
using Op = SimdOp;

// Holds the constant tables from which the SIMD encoder takes its instruction bytes. Small
// constexpr helpers pack prefix, map, opcode, copy element and flags into one 32-bit descriptor,
// and the catalogue rows combine these with a name, an operand shape and a second descriptor where
// an instruction has another form. Lookups use the enum value directly as an array index, so row
// order is part of the contract, and compile-time checks guard it for the main catalogue. The
// tables are constant and need no setup before use. This first flag lets the encoder swap the two
// sources of a row.
constexpr uint32_t kComm = kSimdCommutative;
// Marks forms that read just one source. The VEX encoder then leaves the vvvv field unused, which
// the processor demands for such instructions; a register named there would make the instruction
// invalid.
constexpr uint32_t kNoSrc1 = kSimdNoFirstSource;

// Shorthands for the common rows: 66 0F (integer), 66 0F 38, 66 0F 3A.
constexpr uint32_t i66(uint8_t opcode, uint32_t flags = 0) {
    // The Integer element makes the SSE path use MOVDQA when it has to copy the first source into
    // the destination. The flags default to none, so a row is treated as order-dependent unless it
    // says otherwise.
    return simdDescriptor(P::P66, M::Map0F, opcode, E::Integer, flags);
}
constexpr uint32_t i38(uint8_t opcode, uint32_t flags = 0, E element = E::Integer) {
    // Instructions in this map need the three-byte VEX prefix in any case, so the encoder's swap
    // that saves a VEX byte skips them. The commutative flag still matters here for SSE, where it
    // avoids a copy or keeps the second source from being overwritten.
    return simdDescriptor(P::P66, M::Map0F38, opcode, element, flags);
}
constexpr uint32_t i3A(uint8_t opcode, uint32_t flags = 0, E element = E::Integer) {
    // In SSE and VEX form alike, the instructions of this map end in an immediate byte. The
    // descriptor does not record that byte; the caller has to announce it as an extra byte and
    // write it afterwards.
    return simdDescriptor(P::P66, M::Map0F3A, opcode, element, flags);
}
// Here the prefix is a parameter because it selects the data type: with opcode 0x58, no prefix
// gives addps, 66 gives addpd, F3 gives addss and F2 gives addsd. The element defaults to Single
// even for double-precision rows, which is harmless to the value since the copy moves all bits,
// and MOVAPS is a byte shorter than the forms with a 66 prefix.
constexpr uint32_t f0F(P prefix, uint8_t opcode, uint32_t flags = 0, E element = E::Single) {
    return simdDescriptor(prefix, M::Map0F, opcode, element, flags);
}
// A shift's group form: 66 0F 71/72/73 with the ModRM reg digit.
constexpr uint32_t shiftImm(uint8_t opcode, int digit) {
    // The opcode picks the lane width, 0x71 for words, 0x72 for doublewords and 0x73 for
    // quadwords, and the digit picks the operation: 2 shifts right logically, 4 right
    // arithmetically and 6 left. So 0x72 with digit 4 is psrad by an immediate.
    return simdDescriptor(P::P66, M::Map0F, opcode, E::Integer, 0, digit);
}

// Rows must follow the SimdOp order. The last column is zero except for shifts (the immediate
// form), variable blends (the VEX form with a mask register), movd (the move out of xmm) and movss
// (the store). Scalar additions and multiplications are not marked commutative because their upper
// lanes come from the first source, so a swap would change the result. Minimum and maximum of
// floats are unmarked too, as they return the second source for a NaN or for two zeros. Scalar
// square roots and reciprocals keep a first source for the same upper lanes.
constexpr SimdCatalogueEntry kCatalogue[] = {
    {Op::Pand, "pand", S::ThreeOperand, i66(0xDB, kComm), 0},
    {Op::Por, "por", S::ThreeOperand, i66(0xEB, kComm), 0},
    {Op::Pxor, "pxor", S::ThreeOperand, i66(0xEF, kComm), 0},
    {Op::Pandn, "pandn", S::ThreeOperand, i66(0xDF), 0},
    {Op::Pcmpeqb, "pcmpeqb", S::ThreeOperand, i66(0x74, kComm), 0},
    {Op::Pcmpeqw, "pcmpeqw", S::ThreeOperand, i66(0x75, kComm), 0},
    {Op::Pcmpeqd, "pcmpeqd", S::ThreeOperand, i66(0x76, kComm), 0},
    {Op::Pcmpgtb, "pcmpgtb", S::ThreeOperand, i66(0x64), 0},
    {Op::Pcmpgtw, "pcmpgtw", S::ThreeOperand, i66(0x65), 0},
    {Op::Pcmpgtd, "pcmpgtd", S::ThreeOperand, i66(0x66), 0},
    {Op::Pminub, "pminub", S::ThreeOperand, i66(0xDA, kComm), 0},
    {Op::Pminsw, "pminsw", S::ThreeOperand, i66(0xEA, kComm), 0},
    {Op::Pminsb, "pminsb", S::ThreeOperand, i38(0x38, kComm), 0},
    {Op::Pminsd, "pminsd", S::ThreeOperand, i38(0x39, kComm), 0},
    {Op::Pminuw, "pminuw", S::ThreeOperand, i38(0x3A, kComm), 0},
    {Op::Pminud, "pminud", S::ThreeOperand, i38(0x3B, kComm), 0},
    {Op::Pmaxub, "pmaxub", S::ThreeOperand, i66(0xDE, kComm), 0},
    {Op::Pmaxsw, "pmaxsw", S::ThreeOperand, i66(0xEE, kComm), 0},
    {Op::Pmaxsb, "pmaxsb", S::ThreeOperand, i38(0x3C, kComm), 0},
    {Op::Pmaxsd, "pmaxsd", S::ThreeOperand, i38(0x3D, kComm), 0},
    {Op::Pmaxuw, "pmaxuw", S::ThreeOperand, i38(0x3E, kComm), 0},
    {Op::Pmaxud, "pmaxud", S::ThreeOperand, i38(0x3F, kComm), 0},
    {Op::Paddb, "paddb", S::ThreeOperand, i66(0xFC, kComm), 0},
    {Op::Paddw, "paddw", S::ThreeOperand, i66(0xFD, kComm), 0},
    {Op::Paddd, "paddd", S::ThreeOperand, i66(0xFE, kComm), 0},
    {Op::Paddq, "paddq", S::ThreeOperand, i66(0xD4, kComm), 0},
    {Op::Paddsb, "paddsb", S::ThreeOperand, i66(0xEC, kComm), 0},
    {Op::Paddsw, "paddsw", S::ThreeOperand, i66(0xED, kComm), 0},
    {Op::Paddusb, "paddusb", S::ThreeOperand, i66(0xDC, kComm), 0},
    {Op::Paddusw, "paddusw", S::ThreeOperand, i66(0xDD, kComm), 0},
    {Op::Psubb, "psubb", S::ThreeOperand, i66(0xF8), 0},
    {Op::Psubw, "psubw", S::ThreeOperand, i66(0xF9), 0},
    {Op::Psubd, "psubd", S::ThreeOperand, i66(0xFA), 0},
    {Op::Psubq, "psubq", S::ThreeOperand, i66(0xFB), 0},
    {Op::Psubsb, "psubsb", S::ThreeOperand, i66(0xE8), 0},
    {Op::Psubsw, "psubsw", S::ThreeOperand, i66(0xE9), 0},
    {Op::Psubusb, "psubusb", S::ThreeOperand, i66(0xD8), 0},
    {Op::Psubusw, "psubusw", S::ThreeOperand, i66(0xD9), 0},
    {Op::Pmullw, "pmullw", S::ThreeOperand, i66(0xD5, kComm), 0},
    {Op::Pmulhw, "pmulhw", S::ThreeOperand, i66(0xE5, kComm), 0},
    {Op::Pmulhuw, "pmulhuw", S::ThreeOperand, i66(0xE4, kComm), 0},
    {Op::Pmuludq, "pmuludq", S::ThreeOperand, i66(0xF4, kComm), 0},
    {Op::Pmulhrsw, "pmulhrsw", S::ThreeOperand, i38(0x0B, kComm), 0},
    {Op::Pmulld, "pmulld", S::ThreeOperand, i38(0x40, kComm), 0},
    {Op::Pmuldq, "pmuldq", S::ThreeOperand, i38(0x28, kComm), 0},
    {Op::Pmaddwd, "pmaddwd", S::ThreeOperand, i66(0xF5, kComm), 0},
    {Op::Pmaddubsw, "pmaddubsw", S::ThreeOperand, i38(0x04, kComm), 0},
    {Op::Psignb, "psignb", S::ThreeOperand, i38(0x08), 0},
    {Op::Psignw, "psignw", S::ThreeOperand, i38(0x09), 0},
    {Op::Psignd, "psignd", S::ThreeOperand, i38(0x0A), 0},
    {Op::Pshufb, "pshufb", S::ThreeOperand, i38(0x00), 0},
    {Op::Punpcklbw, "punpcklbw", S::ThreeOperand, i66(0x60), 0},
    {Op::Punpcklwd, "punpcklwd", S::ThreeOperand, i66(0x61), 0},
    {Op::Punpckldq, "punpckldq", S::ThreeOperand, i66(0x62), 0},
    {Op::Punpcklqdq, "punpcklqdq", S::ThreeOperand, i66(0x6C), 0},
    {Op::Punpckhbw, "punpckhbw", S::ThreeOperand, i66(0x68), 0},
    {Op::Punpckhwd, "punpckhwd", S::ThreeOperand, i66(0x69), 0},
    {Op::Punpckhdq, "punpckhdq", S::ThreeOperand, i66(0x6A), 0},
    {Op::Punpckhqdq, "punpckhqdq", S::ThreeOperand, i66(0x6D), 0},
    {Op::Packsswb, "packsswb", S::ThreeOperand, i66(0x63), 0},
    {Op::Packssdw, "packssdw", S::ThreeOperand, i66(0x6B), 0},
    {Op::Packuswb, "packuswb", S::ThreeOperand, i66(0x67), 0},
    {Op::Packusdw, "packusdw", S::ThreeOperand, i38(0x2B), 0},
    {Op::Psllw, "psllw", S::Shift, i66(0xF1), shiftImm(0x71, 6)},
    {Op::Pslld, "pslld", S::Shift, i66(0xF2), shiftImm(0x72, 6)},
    {Op::Psllq, "psllq", S::Shift, i66(0xF3), shiftImm(0x73, 6)},
    {Op::Psrlw, "psrlw", S::Shift, i66(0xD1), shiftImm(0x71, 2)},
    {Op::Psrld, "psrld", S::Shift, i66(0xD2), shiftImm(0x72, 2)},
    {Op::Psrlq, "psrlq", S::Shift, i66(0xD3), shiftImm(0x73, 2)},
    {Op::Psraw, "psraw", S::Shift, i66(0xE1), shiftImm(0x71, 4)},
    {Op::Psrad, "psrad", S::Shift, i66(0xE2), shiftImm(0x72, 4)},
    {Op::Pabsb, "pabsb", S::TwoOperand, i38(0x1C, kNoSrc1), 0},
    {Op::Pabsw, "pabsw", S::TwoOperand, i38(0x1D, kNoSrc1), 0},
    {Op::Pabsd, "pabsd", S::TwoOperand, i38(0x1E, kNoSrc1), 0},
    {Op::Pmovsxbw, "pmovsxbw", S::TwoOperand, i38(0x20, kNoSrc1, E::Single), 0},
    {Op::Pmovzxbw, "pmovzxbw", S::TwoOperand, i38(0x30, kNoSrc1, E::Single), 0},
    {Op::Ptest, "ptest", S::TwoOperand, i38(0x17, kNoSrc1, E::Single), 0},
    {Op::Pshufd, "pshufd", S::TwoOperandImm8, i66(0x70, kNoSrc1), 0},
    {Op::Pshuflw, "pshuflw", S::TwoOperandImm8, f0F(P::PF2, 0x70, kNoSrc1, E::Integer), 0},
    {Op::Pshufhw, "pshufhw", S::TwoOperandImm8, f0F(P::PF3, 0x70, kNoSrc1, E::Integer), 0},
    {Op::Pblendw, "pblendw", S::ThreeOperandImm8, i3A(0x0E), 0},
    {Op::Pblendvb, "pblendvb", S::Blendv, i38(0x10), i3A(0x4C)},
    {Op::Pmovmskb, "pmovmskb", S::Special, f0F(P::P66, 0xD7, kNoSrc1), 0},

    {Op::Andps, "andps", S::ThreeOperand, f0F(P::None, 0x54, kComm), 0},
    {Op::Andpd, "andpd", S::ThreeOperand, f0F(P::P66, 0x54, kComm), 0},
    {Op::Andnps, "andnps", S::ThreeOperand, f0F(P::None, 0x55), 0},
    {Op::Andnpd, "andnpd", S::ThreeOperand, f0F(P::P66, 0x55), 0},
    {Op::Orps, "orps", S::ThreeOperand, f0F(P::None, 0x56, kComm), 0},
    {Op::Orpd, "orpd", S::ThreeOperand, f0F(P::P66, 0x56, kComm), 0},
    {Op::Xorps, "xorps", S::ThreeOperand, f0F(P::None, 0x57, kComm), 0},
    {Op::Xorpd, "xorpd", S::ThreeOperand, f0F(P::P66, 0x57, kComm), 0},
    {Op::Addps, "addps", S::ThreeOperand, f0F(P::None, 0x58, kComm), 0},
    {Op::Addpd, "addpd", S::ThreeOperand, f0F(P::P66, 0x58, kComm), 0},
    {Op::Addss, "addss", S::ThreeOperand, f0F(P::PF3, 0x58), 0},
    {Op::Addsd, "addsd", S::ThreeOperand, f0F(P::PF2, 0x58), 0},
    {Op::Subps, "subps", S::ThreeOperand, f0F(P::None, 0x5C), 0},
    {Op::Subpd, "subpd", S::ThreeOperand, f0F(P::P66, 0x5C), 0},
    {Op::Subss, "subss", S::ThreeOperand, f0F(P::PF3, 0x5C), 0},
    {Op::Subsd, "subsd", S::ThreeOperand, f0F(P::PF2, 0x5C), 0},
    {Op::Mulps, "mulps", S::ThreeOperand, f0F(P::None, 0x59, kComm), 0},
    {Op::Mulpd, "mulpd", S::ThreeOperand, f0F(P::P66, 0x59, kComm), 0},
    {Op::Mulss, "mulss", S::ThreeOperand, f0F(P::PF3, 0x59), 0},
    {Op::Mulsd, "mulsd", S::ThreeOperand, f0F(P::PF2, 0x59), 0},
    {Op::Divps, "divps", S::ThreeOperand, f0F(P::None, 0x5E), 0},
    {Op::Divpd, "divpd", S::ThreeOperand, f0F(P::P66, 0x5E), 0},
    {Op::Divss, "divss", S::ThreeOperand, f0F(P::PF3, 0x5E), 0},
    {Op::Divsd, "divsd", S::ThreeOperand, f0F(P::PF2, 0x5E), 0},
    {Op::Minps, "minps", S::ThreeOperand, f0F(P::None, 0x5D), 0},
    {Op::Minpd, "minpd", S::ThreeOperand, f0F(P::P66, 0x5D, 0, E::Double), 0},
    {Op::Minss, "minss", S::ThreeOperand, f0F(P::PF3, 0x5D), 0},
    {Op::Minsd, "minsd", S::ThreeOperand, f0F(P::PF2, 0x5D, 0, E::Double), 0},
    {Op::Maxps, "maxps", S::ThreeOperand, f0F(P::None, 0x5F), 0},
    {Op::Maxpd, "maxpd", S::ThreeOperand, f0F(P::P66, 0x5F, 0, E::Double), 0},
    {Op::Maxss, "maxss", S::ThreeOperand, f0F(P::PF3, 0x5F), 0},
    {Op::Maxsd, "maxsd", S::ThreeOperand, f0F(P::PF2, 0x5F, 0, E::Double), 0},
    {Op::Rcpps, "rcpps", S::TwoOperand, f0F(P::None, 0x53, kNoSrc1), 0},
    {Op::Rcpss, "rcpss", S::ThreeOperand, f0F(P::PF3, 0x53), 0},
    {Op::Rsqrtps, "rsqrtps", S::TwoOperand, f0F(P::None, 0x52, kNoSrc1), 0},
    {Op::Rsqrtss, "rsqrtss", S::ThreeOperand, f0F(P::PF3, 0x52), 0},
    {Op::Sqrtps, "sqrtps", S::TwoOperand, f0F(P::None, 0x51, kNoSrc1), 0},
    {Op::Sqrtpd, "sqrtpd", S::TwoOperand, f0F(P::P66, 0x51, kNoSrc1), 0},
    {Op::Sqrtss, "sqrtss", S::ThreeOperand, f0F(P::PF3, 0x51), 0},
    {Op::Sqrtsd, "sqrtsd", S::ThreeOperand, f0F(P::PF2, 0x51), 0},
    {Op::Haddps, "haddps", S::ThreeOperand, f0F(P::PF2, 0x7C), 0},
    {Op::Haddpd, "haddpd", S::ThreeOperand, f0F(P::P66, 0x7C), 0},
    {Op::Dpps, "dpps", S::ThreeOperandImm8, i3A(0x40, kComm, E::Single), 0},
    {Op::Dppd, "dppd", S::ThreeOperandImm8, i3A(0x41, kComm, E::Single), 0},
    {Op::Roundps, "roundps", S::TwoOperandImm8, i3A(0x08, kNoSrc1, E::Single), 0},
    {Op::Roundpd, "roundpd", S::TwoOperandImm8, i3A(0x09, kNoSrc1, E::Single), 0},
    {Op::Roundss, "roundss", S::ThreeOperandImm8, i3A(0x0A, 0, E::Single), 0},
    {Op::Roundsd, "roundsd", S::ThreeOperandImm8, i3A(0x0B, 0, E::Single), 0},
    {Op::Unpcklps, "unpcklps", S::ThreeOperand, f0F(P::None, 0x14), 0},
    {Op::Unpcklpd, "unpcklpd", S::ThreeOperand, f0F(P::P66, 0x14, 0, E::Double), 0},
    {Op::Unpckhps, "unpckhps", S::ThreeOperand, f0F(P::None, 0x15), 0},
    {Op::Unpckhpd, "unpckhpd", S::ThreeOperand, f0F(P::P66, 0x15, 0, E::Double), 0},
    {Op::Blendps, "blendps", S::ThreeOperandImm8, i3A(0x0C, 0, E::Single), 0},
    {Op::Blendpd, "blendpd", S::ThreeOperandImm8, i3A(0x0D, 0, E::Double), 0},
    {Op::Blendvps, "blendvps", S::Blendv, i38(0x14, 0, E::Single), i3A(0x4A, 0, E::Single)},
    {Op::Blendvpd, "blendvpd", S::Blendv, i38(0x15, 0, E::Double), i3A(0x4B, 0, E::Double)},
    {Op::Movsldup, "movsldup", S::TwoOperand, f0F(P::PF3, 0x12, kNoSrc1), 0},
    {Op::Movshdup, "movshdup", S::TwoOperand, f0F(P::PF3, 0x16, kNoSrc1), 0},
    {Op::Movhps, "movhps", S::LoadStorePair, f0F(P::None, 0x16), 0},
    {Op::Movlps, "movlps", S::LoadStorePair, f0F(P::None, 0x12), 0},
    {Op::Comiss, "comiss", S::TwoOperand, f0F(P::None, 0x2F, kNoSrc1), 0},
    {Op::Comisd, "comisd", S::TwoOperand, f0F(P::P66, 0x2F, kNoSrc1), 0},
    {Op::Ucomiss, "ucomiss", S::TwoOperand, f0F(P::None, 0x2E, kNoSrc1), 0},
    {Op::Ucomisd, "ucomisd", S::TwoOperand, f0F(P::P66, 0x2E, kNoSrc1), 0},
    {Op::Cvtdq2ps, "cvtdq2ps", S::TwoOperand, f0F(P::None, 0x5B, kNoSrc1), 0},
    {Op::Cvttps2dq, "cvttps2dq", S::TwoOperand, f0F(P::PF3, 0x5B, kNoSrc1), 0},
    {Op::Shufps, "shufps", S::ThreeOperandImm8, f0F(P::None, 0xC6), 0},
    {Op::Insertps, "insertps", S::ThreeOperandImm8, i3A(0x21, 0, E::Single), 0},
    {Op::Extractps, "extractps", S::Special, i3A(0x17, kNoSrc1, E::Single), 0},
    {Op::Cmpps, "cmpps", S::Special, f0F(P::None, 0xC2), 0},
    {Op::Cmpss, "cmpss", S::Special, f0F(P::PF3, 0xC2), 0},
    {Op::Movmskps, "movmskps", S::Special, f0F(P::None, 0x50, kNoSrc1), 0},
    // MOVD: to xmm (66 0F 6E) and to a general register (66 0F 7E); W follows a 64-bit general register.
    {Op::Movd, "movd", S::Special, f0F(P::P66, 0x6E, kNoSrc1 | kSimdWFromRm),
     f0F(P::P66, 0x7E, kNoSrc1 | kSimdWFromRm)},
    // MOVSS: the register form (a true three-operand form under VEX) and the store; the load is the
    // register form with no first source.
    {Op::Movss, "movss", S::Special, f0F(P::PF3, 0x10), f0F(P::PF3, 0x11, kNoSrc1)},
};

// Catches a new SimdOp without a row, or a row without an enumerator. It compares counts only; the
// order is checked separately below.
static_assert(std::size(kCatalogue) == static_cast<size_t>(SimdOp::Count), "one row per SimdOp");
// Compares each row's own op with its index at compile time. This is what makes the unchecked
// indexing in simdEntry return the right row.
constexpr bool catalogueInEnumOrder() {
    for (size_t i = 0; i < std::size(kCatalogue); ++i)
        if (static_cast<size_t>(kCatalogue[i].op) != i) return false;
    return true;
}
// If the rows for pand and por were exchanged, index 0 would hold Por and the build would stop
// here, instead of the emitter silently writing one operation for the other.
static_assert(catalogueInEnumOrder(), "rows follow the SimdOp order");

// The helpers from here on describe whole-register moves, which have a single source, so each sets
// the no-first-source flag. This one has no mandatory prefix, which makes its SSE encodings a byte
// shorter than those of the other three.
constexpr uint32_t ps(uint8_t opcode) {
    return f0F(P::None, opcode, kNoSrc1);
}
// The 66 prefix selects the double-precision moves: opcode 0x28 loads and 0x29 stores with
// alignment, 0x10 and 0x11 do so without.
constexpr uint32_t pd(uint8_t opcode) {
    return f0F(P::P66, opcode, kNoSrc1);
}
// Builds the same kind of descriptor as pd; the opcode alone, 0x6F to load and 0x7F to store,
// makes it an integer move.
constexpr uint32_t dqa(uint8_t opcode) {
    return f0F(P::P66, opcode, kNoSrc1);
}
// For integer moves the prefix, not the opcode, separates unaligned from aligned: F3 0F 6F is
// movdqu where 66 0F 6F is movdqa.
constexpr uint32_t dqu(uint8_t opcode) {
    return f0F(P::PF3, opcode, kNoSrc1);
}

// An aligned-only instance repeats its aligned descriptors in the unaligned slots.
constexpr SimdMoveEntry kMoves[] = {
    {SimdMoveOp::Movaps, "movaps", ps(0x28), ps(0x29), ps(0x28), ps(0x29)},
    {SimdMoveOp::Movups, "movups", ps(0x28), ps(0x29), ps(0x10), ps(0x11)},
    {SimdMoveOp::Movapd, "movapd", pd(0x28), pd(0x29), pd(0x28), pd(0x29)},
    {SimdMoveOp::Movupd, "movupd", pd(0x28), pd(0x29), pd(0x10), pd(0x11)},
    {SimdMoveOp::Movdqa, "movdqa", dqa(0x6F), dqa(0x7F), dqa(0x6F), dqa(0x7F)},
    {SimdMoveOp::Movdqu, "movdqu", dqa(0x6F), dqa(0x7F), dqu(0x6F), dqu(0x7F)},
};
// Only the number of rows is verified for the moves, so whoever adds or reorders one must keep
// them in SimdMoveOp order by hand. The pairs in a row are aligned load and store, then unaligned
// load and store; the encoder recognises an aligned-only instance by its two equal loads.
static_assert(std::size(kMoves) == static_cast<size_t>(SimdMoveOp::Count), "one row per SimdMoveOp");

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole run and can be
// kept by the caller. Its position i corresponds to the SimdOp with value i.
std::span<const SimdCatalogueEntry> simdCatalogue() {
    return kCatalogue;
}
// The index is not checked, so op must be a real instruction and not SimdOp::Count, which would
// lie one past the last row. The reference stays valid for the whole run.
const SimdCatalogueEntry& simdEntry(SimdOp op) {
    return kCatalogue[static_cast<size_t>(op)];
}
// The same precondition holds as for simdEntry: SimdMoveOp::Count is not a valid argument. The row
// is returned as listed; choosing between its aligned and unaligned descriptors, and replacing it
// by a shorter SSE instance, is left to the emitting functions.
const SimdMoveEntry& simdMoveEntry(SimdMoveOp op) {
    return kMoves[static_cast<size_t>(op)];
}
