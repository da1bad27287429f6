// The upper instructions outside the FMAC family: ABS, the outer products OPMULA and OPMSUB, CLIP and the
// conversions FTOI and ITOF.
//
// OPMULA and OPMSUB write exactly the components of the dest field. CLIP appends its six judgement bits to the
// clip flag instance it writes and limits the flag to the last four judgements.

#include "vu/VuRecOps.h"

namespace {

struct alignas(16) Lanes {
    uint32_t u[4];
};
constexpr Lanes kAbsMask{{0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}};
constexpr Lanes kSignMask{{0x80000000, 0x80000000, 0x80000000, 0x80000000}};
constexpr Lanes kExponentMask{{0x7F800000, 0x7F800000, 0x7F800000, 0x7F800000}};

constexpr uint8_t kFlagWriterMark = 8;  // exactFlags bit 3
constexpr int kAllFour = 0xF;
constexpr int kW = 1;
// Lanes become (y, z, x, w) and (z, x, y, w): their product is the cross product's x, y, z.
constexpr uint8_t kRotateYzx = 0xC9;
constexpr uint8_t kRotateZxy = 0xD2;
constexpr int32_t kClipJudgementBits = 0x3F;
constexpr int32_t kClipFlagBits = 0xFFFFFF;  // four judgements of six bits
constexpr uint8_t kClipShift = 6;

EmitterMemRef at(const void* address, int32_t size = 0) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address), size);
}

// The clip flag instance `instance`: one of the four the block rotates through, or above 3 the VU's clip flag.
EmitterMemRef clipInstance(VuProgramCache& vu, int instance) {
    if (instance > 3) return at(&recVuRegisters(vu.index).vi[kViClip], 4);
    return at(&vu.clipInstances[instance], 4);
}

void markFlagWriter(VuProgramCache& vu) {
    vu.compile.state.exactFlags |= kFlagWriterMark;
}

void noteReadsFsWritesFt(VuProgramCache& vu) {
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    const int mask = recVuDestMask(vu.code);
    recVuNoteVfRead(vu, pair.upperVfReads[0], recVuFs(vu.code), mask);
    recVuNoteVfWrite(vu, recVuFt(vu.code), mask, 4);
}

void noteOuterProduct(VuProgramCache& vu, bool writesFd) {
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    const int mask = recVuDestMask(vu.code);
    pair.statusUse.updates = true;
    recVuNoteVfRead(vu, pair.upperVfReads[0], recVuFs(vu.code), mask);
    recVuNoteVfRead(vu, pair.upperVfReads[1], recVuFt(vu.code), mask);
    if (writesFd) recVuNoteVfWrite(vu, recVuFd(vu.code), mask, 4);
}

}  // namespace

void mVU_ABS(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteReadsFsWritesFt(vu);
    if (pass != kVuPassCode) return;
    const int fs = recVuFs(vu.code);
    const int ft = recVuFt(vu.code);
    const int mask = recVuDestMask(vu.code);
    if (ft == 0) return;
    VuRegAllocator& alloc = *vu.allocator;
    // In place when the register is its own whole destination.
    const EmitterReg r = alloc.bindVfReg(fs, ft, mask, !(fs == ft && mask == kAllFour));
    emitSimd(SimdOp::Andps, r, r, at(&kAbsMask));
    alloc.clearNeeded(r);
}

void mVU_OPMULA(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteOuterProduct(vu, false);
    if (pass == kVuPassFlags) markFlagWriter(vu);
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const int mask = recVuDestMask(vu.code);
    const EmitterReg t = alloc.bindVfReg(recVuFt(vu.code), 0, mask, true);
    const EmitterReg s = alloc.bindVfReg(recVuFs(vu.code), kVuAccReg, mask, true);
    emitSimdImm(SimdOp::Pshufd, s, s, kRotateYzx);
    emitSimdImm(SimdOp::Pshufd, t, t, kRotateZxy);
    vuSseOpTables().packed[2](vu, s, t, EmitterReg::empty(), EmitterReg::empty());
    alloc.clearNeeded(t);
    recVuFlagsFromResult(vu, s, EmitterReg::empty(), EmitterReg::empty(), true);
    alloc.clearNeeded(s);
}

void mVU_OPMSUB(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteOuterProduct(vu, true);
    if (pass == kVuPassFlags) markFlagWriter(vu);
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const int mask = recVuDestMask(vu.code);
    const EmitterReg t = alloc.bindVfReg(recVuFt(vu.code), 0, kAllFour, true);
    const EmitterReg s = alloc.bindVfReg(recVuFs(vu.code), 0, kAllFour, true);
    const EmitterReg a = alloc.bindVfReg(kVuAccReg, recVuFd(vu.code), mask, true);
    emitSimdImm(SimdOp::Pshufd, s, s, kRotateYzx);
    emitSimdImm(SimdOp::Pshufd, t, t, kRotateZxy);
    vuSseOpTables().packed[2](vu, s, t, EmitterReg::empty(), EmitterReg::empty());
    vuSseOpTables().packed[1](vu, a, s, EmitterReg::empty(), EmitterReg::empty());
    alloc.clearNeeded(s);
    alloc.clearNeeded(t);
    recVuFlagsFromResult(vu, a, EmitterReg::empty(), EmitterReg::empty(), true);
    alloc.clearNeeded(a);
}

void mVU_CLIP(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) {
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        pair.clipUse.updates = true;
        recVuNoteVfRead(vu, pair.upperVfReads[0], recVuFs(vu.code), recVuDestMask(vu.code));
        recVuNoteVfRead(vu, pair.upperVfReads[1], recVuFt(vu.code), kW);
    }
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const VuFlagUse& clip = recVuCurrentPair(vu).clipUse;
    const EmitterReg s = alloc.bindVfReg(recVuFs(vu.code), 0, kAllFour, true);
    const EmitterReg t = alloc.bindVfReg(recVuFt(vu.code), 0, kW, true);  // ft.w in lane 0
    const EmitterReg a = alloc.bindVfReg(-1, -1, 0, true);
    const EmitterReg b = alloc.bindVfReg(-1, -1, 0, true);

    emitSimdImm(SimdOp::Pshufd, t, t, 0);
    emitMov(eax, clipInstance(vu, clip.newestInst));
    emitShift(ShiftOp::Shl, eax, kClipShift);
    // Zeros and denormals (exponent bits 0) become +0 and are judged neither way.
    emitSimd(SimdOp::Andps, a, s, at(&kExponentMask));
    emitSimd(SimdOp::Pxor, b, b, b);
    emitSimd(SimdOp::Pcmpeqd, a, a, b);
    emitSimd(SimdOp::Pandn, a, a, s);
    emitSimd(SimdOp::Andps, t, t, at(&kAbsMask));
    emitSimd(SimdOp::Xorps, s, a, at(&kSignMask));
    // As signed integers: a > |w| marks fs > +|w|, and the sign-flipped s > |w| marks fs < -|w|.
    emitSimd(SimdOp::Pcmpgtd, a, a, t);
    emitSimd(SimdOp::Pcmpgtd, s, s, t);
    // Each lane's low word from a, its high word from s; packed to bytes, byte 2i is lane i's plus mark and
    // byte 2i + 1 its minus mark.
    emitSimdImm(SimdOp::Pblendw, s, s, a, 0x55);
    emitSimd(SimdOp::Packsswb, s, s, s);
    emitPmovmskb(ecx, s);
    emitAlu(AluOp::And, ecx, kClipJudgementBits);
    emitAlu(AluOp::And, eax, kClipFlagBits);
    emitAlu(AluOp::Or, eax, ecx);
    emitMov(clipInstance(vu, clip.writeInst), eax);

    alloc.clearNeeded(s);
    alloc.clearNeeded(t);
    alloc.clearNeeded(a);
    alloc.clearNeeded(b);
}

void mVU_FTOI0(VuProgramCache& vu, int pass) {
    recVuFtoi(vu, pass, recVuFtoiScale(0));
}
void mVU_FTOI4(VuProgramCache& vu, int pass) {
    recVuFtoi(vu, pass, recVuFtoiScale(1));
}
void mVU_FTOI12(VuProgramCache& vu, int pass) {
    recVuFtoi(vu, pass, recVuFtoiScale(2));
}
void mVU_FTOI15(VuProgramCache& vu, int pass) {
    recVuFtoi(vu, pass, recVuFtoiScale(3));
}
void mVU_ITOF0(VuProgramCache& vu, int pass) {
    recVuItof(vu, pass, recVuItofScale(0));
}
void mVU_ITOF4(VuProgramCache& vu, int pass) {
    recVuItof(vu, pass, recVuItofScale(1));
}
void mVU_ITOF12(VuProgramCache& vu, int pass) {
    recVuItof(vu, pass, recVuItofScale(2));
}
void mVU_ITOF15(VuProgramCache& vu, int pass) {
    recVuItof(vu, pass, recVuItofScale(3));
}
