// The FMAC family of upper instructions: ADD, SUB, MUL, MADD, MSUB, MAX and MINI with their accumulator, I, Q
// and broadcast forms. Each is one call of a shared compile form with its operand case, operation and the
// operands it clamps at clamp level 1 (bit 0 Ft, bit 1 Fs, bit 2 ACC).

#include "vu/VuRecOps.h"

namespace {

// Operand cases of the compile forms.
constexpr int kVector = 1;     // Ft is VF[ft]
// The broadcast wrappers name no component themselves. The shared form finds it in the instruction
// word, where 0 to 3 mean x, y, z and w, so the x, y, z and w variants of one instruction often
// have identical bodies.
constexpr int kBroadcast = 2;  // one component of VF[ft], chosen by bits 0-1 of the word
constexpr int kIReg = 3;
constexpr int kQReg = 4;

// Operations of the clamped operation tables.
constexpr int kAdd = 0;
// kAdd and kSub also serve as the operation argument of recVuFmacAccumulate, where they choose
// between adding the product to ACC and subtracting it.
constexpr int kSub = 1;
constexpr int kMul = 2;
constexpr int kMax = 3;
constexpr int kMin = 4;
// ADDi is the one wrapper that passes this index; ADDAi passes plain kAdd.
constexpr int kAddI = 5;  // ADDi's entry: the same code as kAdd

// These are bits to be ORed together, unlike the operand cases and operations above, which are
// plain indices: kFt | kFs is 3, and all three give 7. Passing 0 requests no operand clamp.
constexpr int kFt = 1;
constexpr int kFs = 2;
constexpr int kAcc = 4;

// The answer comes from the word in vu.code, so that must already be the instruction being
// compiled when a wrapper evaluates its clamp argument. A dest of xyzw gives mask 0xF and true;
// xyz gives 0xE and false.
bool allFour(const VuProgramCache& vu) {
    return recVuDestMask(vu.code) == 0xF;
}
// SUB clamps both operands of a four-component op and nothing otherwise; MUL clamps Fs always and Ft too for
// four components.
int clampA(const VuProgramCache& vu) {
    // Dest xyzw gives 3 (Ft and Fs), while dest xyz or a single field gives 0.
    return allFour(vu) ? kFt | kFs : 0;
}
int clampB(const VuProgramCache& vu) {
    // Never 0: dest xyzw gives 3, and a partial dest such as x alone still gives 2 (Fs).
    return allFour(vu) ? kFt | kFs : kFs;
}
// MADDw clamps Fs, and in COP2 macro mode all three operands; plain MSUB clamps only in macro mode.
int maddwClamp(const VuProgramCache& vu) {
    // Gives 7 in macro mode and 2 otherwise; the dest fields play no part, unlike in the SUB and
    // MUL helpers.
    return vu.macroMode ? kFt | kFs | kAcc : kFs;
}
int msubClamp(const VuProgramCache& vu) {
    // Gives 2 in macro mode and 0 otherwise. Ft and ACC are not requested in either case.
    return vu.macroMode ? kFs : 0;
}

}  // namespace

// Like the other wrappers, this runs once per pass and hands `pass` on unchanged, so the shared
// form does both the analysis and the code emission. The `false` sends the result to a VF
// register; the accumulator forms pass `true`.
void mVU_ADD(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kVector, kAdd, false, 0);
}
void mVU_ADDi(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kIReg, kAddI, false, 0);
}
void mVU_ADDq(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kQReg, kAdd, false, 0);
}
// Identical to the y, z and w variants below, since the word supplies the component. A change to
// the clamping of one has to be repeated in the others if they are to stay alike.
void mVU_ADDx(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kAdd, false, 0);
}
void mVU_ADDy(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kAdd, false, 0);
}
void mVU_ADDz(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kAdd, false, 0);
}
void mVU_ADDw(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kAdd, false, 0);
}

// `true` makes ACC the destination in place of a VF register. The operand cases stay the same as
// for ADD.
void mVU_ADDA(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kVector, kAdd, true, 0);
}
void mVU_ADDAi(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kIReg, kAdd, true, 0);
}
void mVU_ADDAq(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kQReg, kAdd, true, 0);
}
void mVU_ADDAx(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kAdd, true, 0);
}
void mVU_ADDAy(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kAdd, true, 0);
}
void mVU_ADDAz(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kAdd, true, 0);
}
void mVU_ADDAw(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kAdd, true, 0);
}

// The clamp mask depends on the dest fields of this particular instruction, so two SUBs in one
// program can be compiled with different clamping.
void mVU_SUB(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kVector, kSub, false, clampA(vu));
}
void mVU_SUBi(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kIReg, kSub, false, clampA(vu));
}
void mVU_SUBq(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kQReg, kSub, false, clampA(vu));
}
void mVU_SUBx(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kSub, false, clampA(vu));
}
void mVU_SUBy(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kSub, false, clampA(vu));
}
void mVU_SUBz(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kSub, false, clampA(vu));
}
void mVU_SUBw(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kSub, false, clampA(vu));
}

// The accumulator forms of SUB pass a constant 0, so even a four-component SUBA requests no clamp
// where SUB would request Ft and Fs.
void mVU_SUBA(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kVector, kSub, true, 0);
}
void mVU_SUBAi(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kIReg, kSub, true, 0);
}
void mVU_SUBAq(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kQReg, kSub, true, 0);
}
void mVU_SUBAx(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kSub, true, 0);
}
void mVU_SUBAy(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kSub, true, 0);
}
void mVU_SUBAz(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kSub, true, 0);
}
void mVU_SUBAw(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kSub, true, 0);
}

// Every non-accumulator MUL form takes its mask from clampB, so Fs is requested whatever the
// operand case or dest.
void mVU_MUL(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kVector, kMul, false, clampB(vu));
}
void mVU_MULi(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kIReg, kMul, false, clampB(vu));
}
void mVU_MULq(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kQReg, kMul, false, clampB(vu));
}
void mVU_MULx(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMul, false, clampB(vu));
}
void mVU_MULy(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMul, false, clampB(vu));
}
void mVU_MULz(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMul, false, clampB(vu));
}
void mVU_MULw(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMul, false, clampB(vu));
}

void mVU_MULA(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kVector, kMul, true, 0);
}
void mVU_MULAi(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kIReg, kMul, true, 0);
}
void mVU_MULAq(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kQReg, kMul, true, 0);
}
// The mask is fixed at Fs for x, y and z: with dest xyzw, MULAx passes 2 where MULx passes 3.
void mVU_MULAx(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMul, true, kFs);
}
void mVU_MULAy(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMul, true, kFs);
}
void mVU_MULAz(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMul, true, kFs);
}
// Unlike the x, y and z forms, this one follows the dest fields: xyzw adds Ft to the mask, and any
// other dest leaves Fs alone.
void mVU_MULAw(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMul, true, clampB(vu));
}

// Computes ACC + Fs * Ft into a VF register. The function called fixes both the operation and the
// destination, so only the operand case and clamp mask are passed.
void mVU_MADD(VuProgramCache& vu, int pass) {
    recVuFmacMulAdd(vu, pass, kVector, 0);
}
void mVU_MADDi(VuProgramCache& vu, int pass) {
    recVuFmacMulAdd(vu, pass, kIReg, 0);
}
void mVU_MADDq(VuProgramCache& vu, int pass) {
    recVuFmacMulAdd(vu, pass, kQReg, 0);
}
void mVU_MADDx(VuProgramCache& vu, int pass) {
    recVuFmacMulAdd(vu, pass, kBroadcast, kFs);
}
void mVU_MADDy(VuProgramCache& vu, int pass) {
    recVuFmacMulAdd(vu, pass, kBroadcast, kFs);
}
void mVU_MADDz(VuProgramCache& vu, int pass) {
    recVuFmacMulAdd(vu, pass, kBroadcast, kFs);
}
// The only MADD form whose mask depends on macro mode, so it can't be merged with the x, y and z
// forms without changing COP2 code.
void mVU_MADDw(VuProgramCache& vu, int pass) {
    recVuFmacMulAdd(vu, pass, kBroadcast, maddwClamp(vu));
}

// Here ACC is both an input and the destination. MADDA and MSUBA share this compile form and
// differ by kAdd or kSub.
void mVU_MADDA(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kVector, kAdd, 0);
}
void mVU_MADDAi(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kIReg, kAdd, 0);
}
void mVU_MADDAq(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kQReg, kAdd, 0);
}
void mVU_MADDAx(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kBroadcast, kAdd, kFs);
}
void mVU_MADDAy(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kBroadcast, kAdd, kFs);
}
void mVU_MADDAz(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kBroadcast, kAdd, kFs);
}
// Uses the same fixed Fs mask as x, y and z; the macro mode case of MADDw does not extend to the
// accumulator form.
void mVU_MADDAw(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kBroadcast, kAdd, kFs);
}

// Computes ACC - Fs * Ft into a VF register. Of the MSUB forms, only this vector one looks at
// macro mode.
void mVU_MSUB(VuProgramCache& vu, int pass) {
    recVuFmacMulSub(vu, pass, kVector, msubClamp(vu));
}
void mVU_MSUBi(VuProgramCache& vu, int pass) {
    recVuFmacMulSub(vu, pass, kIReg, 0);
}
void mVU_MSUBq(VuProgramCache& vu, int pass) {
    recVuFmacMulSub(vu, pass, kQReg, 0);
}
// No clamp is requested for any broadcast MSUB, so these are not mirror images of the MADD ones,
// which request Fs.
void mVU_MSUBx(VuProgramCache& vu, int pass) {
    recVuFmacMulSub(vu, pass, kBroadcast, 0);
}
void mVU_MSUBy(VuProgramCache& vu, int pass) {
    recVuFmacMulSub(vu, pass, kBroadcast, 0);
}
void mVU_MSUBz(VuProgramCache& vu, int pass) {
    recVuFmacMulSub(vu, pass, kBroadcast, 0);
}
void mVU_MSUBw(VuProgramCache& vu, int pass) {
    recVuFmacMulSub(vu, pass, kBroadcast, 0);
}

// Subtracts the product from ACC and writes ACC back. All MSUBA forms pass mask 0, including the
// broadcast ones, whose MADDA counterparts pass Fs.
void mVU_MSUBA(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kVector, kSub, 0);
}
void mVU_MSUBAi(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kIReg, kSub, 0);
}
void mVU_MSUBAq(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kQReg, kSub, 0);
}
void mVU_MSUBAx(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kBroadcast, kSub, 0);
}
void mVU_MSUBAy(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kBroadcast, kSub, 0);
}
void mVU_MSUBAz(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kBroadcast, kSub, 0);
}
void mVU_MSUBAw(VuProgramCache& vu, int pass) {
    recVuFmacAccumulate(vu, pass, kBroadcast, kSub, 0);
}

// MAX and MINI go through the same basic form as ADD, chosen by operation index alone. The VU has
// no Q or accumulator variant of either, so the sets below are shorter.
void mVU_MAX(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kVector, kMax, false, 0);
}
void mVU_MAXi(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kIReg, kMax, false, 0);
}
void mVU_MAXx(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMax, false, 0);
}
void mVU_MAXy(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMax, false, 0);
}
void mVU_MAXz(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMax, false, 0);
}
void mVU_MAXw(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMax, false, 0);
}

// Matches the MAX set form by form, with kMin as the operation and no clamp requested.
void mVU_MINI(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kVector, kMin, false, 0);
}
void mVU_MINIi(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kIReg, kMin, false, 0);
}
void mVU_MINIx(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMin, false, 0);
}
void mVU_MINIy(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMin, false, 0);
}
void mVU_MINIz(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMin, false, 0);
}
void mVU_MINIw(VuProgramCache& vu, int pass) {
    recVuFmacBasic(vu, pass, kBroadcast, kMin, false, 0);
}
