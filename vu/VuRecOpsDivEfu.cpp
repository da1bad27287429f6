// The lower instructions of the division unit (DIV, SQRT, RSQRT, WAITQ) and of the elementary-function unit
// (the EFU instructions and WAITP).
//
// Their code computes the result at once and puts it into the Q or P instance the pair writes: Q instances are
// lanes 0 and 1 of xmm15, P instances lanes 2 and 3. The block compiler's pipeline model decides when an instance
// becomes the architectural register. The EFU functions are single-precision series through the clamped
// operations; ERSADD, ERLENG, ERSQRT and ERCPR divide 1.0 by a zero without a test, ESQRT and ERSQRT take the root
// of the magnitude, ESUM adds (x + w) + (y + z). On VU0 the EFU instructions and WAITP are no-ops.

#include <initializer_list>

#include "vu/VuRecOps.h"

namespace {

struct alignas(16) Lanes {
    uint32_t u[4];
    constexpr explicit Lanes(uint32_t v) : u{v, v, v, v} {}
};
constexpr Lanes kAbsMask{0x7FFFFFFF};
constexpr Lanes kSignMask{0x80000000};
constexpr Lanes kLargest{0x7F7FFFFF};
constexpr Lanes kMostNegative{0xFF7FFFFF};
constexpr Lanes kOne{0x3F800000};
constexpr Lanes kQuarterPi{0x3F490FDB};
// The arctangent series T1-T8, the sine series S2-S5 and the exponential series E1-E6.
constexpr Lanes kAtan[8] = {Lanes{0x3F7FFFF5}, Lanes{0xBEAAA61C}, Lanes{0x3E4C40A6}, Lanes{0xBE0E6C63},
                            Lanes{0x3DC577DF}, Lanes{0xBD6501C4}, Lanes{0x3CB31652}, Lanes{0xBB84D7E7}};
constexpr Lanes kSin[4] = {Lanes{0xBE2AAAA4}, Lanes{0x3C08873E}, Lanes{0xB94FB21F}, Lanes{0x362E9C14}};
constexpr Lanes kExp[6] = {Lanes{0x3E7FFFA8}, Lanes{0x3D0007F4}, Lanes{0x3B29D3FF},
                           Lanes{0x3933E553}, Lanes{0x36B63510}, Lanes{0x353961AC}};

// Division flags in the recompiler's status layout: I with IS, D with DS.
constexpr int32_t kDivInvalid = 0x104'0000;
constexpr int32_t kDivByZero = 0x208'0000;
constexpr int32_t kDivFlagsKept = static_cast<int32_t>(0xFFF3'FFFF);

// The P lane is lane 0 of xmm15 between the two exchanges around an EFU op.
constexpr EmitterReg kP = xmm15;
constexpr uint8_t kSwapLanes02 = 0xC6;
constexpr uint8_t kSwapLanes03 = 0x27;
constexpr uint8_t kInsertIntoLane1 = 0x10;
constexpr uint8_t kDotXyzIntoX = 0x71;

constexpr uint8_t kQLatencyDiv = 7;
constexpr uint8_t kQLatencyRsqrt = 13;

EmitterMemRef at(const void* address, int32_t size = 0) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address), size);
}

int fsf(uint32_t code) {
    return static_cast<int>((code >> 21) & 3);
}
int ftf(uint32_t code) {
    return static_cast<int>((code >> 23) & 3);
}

const MqvuClampSwitches& clampOf(const VuProgramCache& vu) {
    return mqvuUnitSettings().clamp[vu.index & 1];
}

void raiseStall(VuInstructionInfo& pair, int cycles) {
    if (cycles > pair.stall) pair.stall = static_cast<uint8_t>(cycles);
}

// The single-field read of VF[reg].field into lowerVfReads[slot].
void noteFieldRead(VuProgramCache& vu, int slot, int reg, int field) {
    recVuNoteVfRead(vu, recVuCurrentPair(vu).lowerVfReads[slot], reg, recVuFieldMask(field));
}

void noteQResult(VuProgramCache& vu, uint8_t latency) {
    vu.compile.latency.q = latency;
    raiseStall(recVuCurrentPair(vu), vu.compile.state.qWait);
}

int pStall(const VuProgramCache& vu) {
    const uint8_t wait = vu.compile.state.pWait;
    return wait > 0 ? wait - 1 : 0;
}

// Pass 0 of an EFU op: the fs.fsf read (vector false) or the dest-field read of fs (vector true), then the P
// result. On VU0 the op is a no-op.
void noteEfu(VuProgramCache& vu, bool vector, uint8_t latency) {
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    if (vu.index == 0) {
        pair.lowerSkipped = true;
        return;
    }
    const int fs = recVuFs(vu.code);
    if (vector)
        recVuNoteVfRead(vu, pair.lowerVfReads[0], fs, recVuDestMask(vu.code));
    else
        noteFieldRead(vu, 0, fs, fsf(vu.code));
    vu.compile.latency.p = latency;
    raiseStall(pair, pStall(vu));
}

void storeDivFlags(VuProgramCache& vu, int32_t bits) {
    emitMov(at(&vu.divBits, 4), bits);
}

// XORPS t, t; CMPSS t, r, EQ; PTEST t, t: the zero flag is set when r.x is not zero (either sign, denormals
// included, since the VU's MXCSR reads them as zero).
void zeroTest(EmitterReg r, EmitterReg t) {
    emitSimd(SimdOp::Xorps, t, t, t);
    emitCmpss(t, t, r, SimdCmp::Eq);
    emitSimd(SimdOp::Ptest, t, t);
}

// A negative sign bit (-0.0 included) raises I and leaves the magnitude.
void negativeTest(VuProgramCache& vu, EmitterReg r) {
    emitMovmskps(eax, r);
    emitTestRegImm(eax, 1);
    const EmitterPendingJump positive = emitPendingJump(1, kCondEqual);
    storeDivFlags(vu, kDivInvalid);
    emitSimd(SimdOp::Andps, r, r, at(&kAbsMask));
    landPendingJump(positive);
}

void resultClamp(VuProgramCache& vu, EmitterReg r) {
    const MqvuClampSwitches& clamp = clampOf(vu);
    if (!(clamp.extraClamp || clamp.overflowClamp) || !recVuNeedsClamp(vu, r)) return;
    emitSimd(SimdOp::Minss, r, r, at(&kLargest));
    emitSimd(SimdOp::Maxss, r, r, at(&kMostNegative));
}

// Lane 0 of r into the Q instance the pair writes; in COP2 macro mode also the division flags into status
// instance 0.
void writeQ(VuProgramCache& vu, EmitterReg r) {
    if (recVuCurrentPair(vu).qWrite == 1)
        emitInsertps(xmm15, xmm15, r, kInsertIntoLane1);
    else
        emitMovss(xmm15, xmm15, r);
    if (!vu.macroMode) return;
    emitAlu(AluOp::And, recVuStatusReg(0), kDivFlagsKept);
    emitAlu(AluOp::Or, recVuStatusReg(0), at(&vu.divBits, 4));
}

// The operand register of fs.fsf or ft.ftf: a private copy with the field in lane 0.
EmitterReg bindField(VuProgramCache& vu, int reg, int field) {
    return vu.allocator->bindVfReg(reg, 0, recVuFieldMask(field), true);
}

void releaseAll(VuProgramCache& vu, std::initializer_list<EmitterReg> regs) {
    for (EmitterReg r : regs) vu.allocator->clearNeeded(r);
}

// The exchange that brings the written P instance into lane 0 of xmm15, and back.
void flipP(VuProgramCache& vu) {
    emitSimdImm(SimdOp::Pshufd, xmm15, xmm15, recVuCurrentPair(vu).pWrite == 1 ? kSwapLanes03 : kSwapLanes02);
}

void mul(VuProgramCache& vu, EmitterReg to, EmitterReg from) {
    vuSseOpTables().scalar[2](vu, to, from, EmitterReg::empty(), EmitterReg::empty());
}
void add(VuProgramCache& vu, EmitterReg to, EmitterReg from) {
    vuSseOpTables().scalar[0](vu, to, from, EmitterReg::empty(), EmitterReg::empty());
}
void sub(VuProgramCache& vu, EmitterReg to, EmitterReg from) {
    vuSseOpTables().scalar[1](vu, to, from, EmitterReg::empty(), EmitterReg::empty());
}
void div(VuProgramCache& vu, EmitterReg to, EmitterReg from) {
    recVuClampedOp(vu, to, from, EmitterReg::empty());
}
void copy(EmitterReg to, EmitterReg from) {
    emitSimdMove(SimdMoveOp::Movaps, to, from);
}
void mulConst(EmitterReg to, const Lanes& k) {
    emitSimd(SimdOp::Mulss, to, to, at(&k));
}
void loadOne(EmitterReg to) {
    emitMovssLoad(to, at(&kOne, 4));
}
// The P lane = 1.0 / r, r taken as it is; r is overwritten.
void reciprocalIntoP(VuProgramCache& vu, EmitterReg r) {
    loadOne(r);
    div(vu, r, kP);
    emitMovss(kP, kP, r);
}

// pi/4 + T1*t + T2*t^3 + ... + T8*t^15, t in `t`, into the P lane.
void atanSeries(VuProgramCache& vu, EmitterReg t, EmitterReg a, EmitterReg b) {
    emitMovss(kP, kP, t);
    mulConst(kP, kAtan[0]);
    copy(b, t);
    for (int k = 1; k < 8; ++k) {
        mul(vu, b, t);
        mul(vu, b, t);
        copy(a, b);
        mulConst(a, kAtan[k]);
        add(vu, kP, a);
    }
    emitSimd(SimdOp::Addss, kP, kP, at(&kQuarterPi));
}

// EATANxy (second lane 1) and EATANxz (second lane 2): t = (second - x) / (x + second).
void atanOfPair(VuProgramCache& vu, int pass, uint8_t secondLane) {
    if (pass == kVuPassAnalysis) noteEfu(vu, true, 54);
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg a = alloc.bindVfReg(recVuFs(vu.code), 0, 0xF, true);
    const EmitterReg fs = alloc.bindVfReg(-1, -1, 0, true);
    const EmitterReg b = alloc.bindVfReg(-1, -1, 0, true);
    flipP(vu);
    emitSimdImm(SimdOp::Pshufd, fs, a, secondLane);
    emitMovss(kP, kP, fs);
    sub(vu, fs, a);
    add(vu, a, kP);
    div(vu, fs, a);
    atanSeries(vu, fs, a, b);
    flipP(vu);
    releaseAll(vu, {a, fs, b});
}

// The EFU ops on one field (ESQRT ... EEXP): fs.fsf in lane 0 of a private copy; `body` computes into the P
// lane between the exchanges.
template <typename Body>
void efuOnField(VuProgramCache& vu, int pass, uint8_t latency, Body body) {
    if (pass == kVuPassAnalysis) noteEfu(vu, false, latency);
    if (pass != kVuPassCode) return;
    const EmitterReg fs = bindField(vu, recVuFs(vu.code), fsf(vu.code));
    flipP(vu);
    body(fs);
    flipP(vu);
    vu.allocator->clearNeeded(fs);
}

// The EFU ops on the dest fields of fs (ESADD ... ESUM).
template <typename Body>
void efuOnVector(VuProgramCache& vu, int pass, uint8_t latency, Body body) {
    if (pass == kVuPassAnalysis) noteEfu(vu, true, latency);
    if (pass != kVuPassCode) return;
    const EmitterReg fs = vu.allocator->bindVfReg(recVuFs(vu.code), 0, recVuDestMask(vu.code), true);
    flipP(vu);
    body(fs);
    flipP(vu);
    vu.allocator->clearNeeded(fs);
}

// x*x + y*y + z*z into the P lane.
void sumOfSquares(EmitterReg fs) {
    emitSimdImm(SimdOp::Dpps, fs, fs, fs, kDotXyzIntoX);
    emitMovss(kP, kP, fs);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Division unit

void mVU_DIV(VuProgramCache& vu, int pass) {
    const int fs = recVuFs(vu.code);
    const int ft = recVuFt(vu.code);
    if (pass == kVuPassAnalysis) {
        noteFieldRead(vu, 0, fs, fsf(vu.code));
        noteFieldRead(vu, 1, ft, ftf(vu.code));
        noteQResult(vu, kQLatencyDiv);
    }
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    // For ft.x the register itself serves, unless the extra clamp of the division would change it.
    const EmitterReg divisor = ftf(vu.code) != 0 || clampOf(vu).extraClamp ? bindField(vu, ft, ftf(vu.code))
                                                                           : alloc.bindVfReg(ft, -1, 0, true);
    const EmitterReg dividend = bindField(vu, fs, fsf(vu.code));
    const EmitterReg t = alloc.bindVfReg(-1, -1, 0, true);

    zeroTest(divisor, t);
    const EmitterPendingJump nonZero = emitPendingJump(1, kCondEqual);
    // x / 0: I for 0 / 0, else D; the largest magnitude with the sign of fs XOR ft.
    zeroTest(dividend, t);
    storeDivFlags(vu, kDivByZero);
    const EmitterPendingJump dividendNonZero = emitPendingJump(1, kCondEqual);
    storeDivFlags(vu, kDivInvalid);
    landPendingJump(dividendNonZero);
    emitSimd(SimdOp::Xorps, dividend, dividend, divisor);
    emitSimd(SimdOp::Andps, dividend, dividend, at(&kSignMask));
    emitSimd(SimdOp::Orps, dividend, dividend, at(&kLargest));
    const EmitterPendingJump done = emitPendingJump(4, kCondAlways);
    landPendingJump(nonZero);
    storeDivFlags(vu, 0);
    div(vu, dividend, divisor);
    resultClamp(vu, dividend);
    landPendingJump(done);

    writeQ(vu, dividend);
    releaseAll(vu, {dividend, divisor, t});
}

void mVU_SQRT(VuProgramCache& vu, int pass) {
    const int ft = recVuFt(vu.code);
    if (pass == kVuPassAnalysis) {
        noteFieldRead(vu, 1, ft, ftf(vu.code));
        noteQResult(vu, kQLatencyDiv);
    }
    if (pass != kVuPassCode) return;
    const EmitterReg r = bindField(vu, ft, ftf(vu.code));
    storeDivFlags(vu, 0);
    negativeTest(vu, r);
    if (clampOf(vu).overflowClamp) emitSimd(SimdOp::Minss, r, r, at(&kLargest));
    emitSimd(SimdOp::Sqrtss, r, r, r);
    writeQ(vu, r);
    vu.allocator->clearNeeded(r);
}

void mVU_RSQRT(VuProgramCache& vu, int pass) {
    const int fs = recVuFs(vu.code);
    const int ft = recVuFt(vu.code);
    if (pass == kVuPassAnalysis) {
        noteFieldRead(vu, 0, fs, fsf(vu.code));
        noteFieldRead(vu, 1, ft, ftf(vu.code));
        noteQResult(vu, kQLatencyRsqrt);
    }
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg dividend = bindField(vu, fs, fsf(vu.code));
    const EmitterReg root = bindField(vu, ft, ftf(vu.code));
    const EmitterReg t = alloc.bindVfReg(-1, -1, 0, true);

    storeDivFlags(vu, 0);
    negativeTest(vu, root);
    emitSimd(SimdOp::Sqrtss, root, root, root);
    zeroTest(root, t);
    const EmitterPendingJump nonZero = emitPendingJump(1, kCondEqual);
    // x / sqrt(0): I when x is zero, else D (in place of an I of the sign test); the largest magnitude with
    // the sign of fs.
    zeroTest(dividend, t);
    storeDivFlags(vu, kDivByZero);
    const EmitterPendingJump dividendNonZero = emitPendingJump(1, kCondEqual);
    storeDivFlags(vu, kDivInvalid);
    landPendingJump(dividendNonZero);
    emitSimd(SimdOp::Andps, dividend, dividend, at(&kSignMask));
    emitSimd(SimdOp::Orps, dividend, dividend, at(&kLargest));
    const EmitterPendingJump done = emitPendingJump(4, kCondAlways);
    landPendingJump(nonZero);
    div(vu, dividend, root);
    resultClamp(vu, dividend);
    landPendingJump(done);

    writeQ(vu, dividend);
    releaseAll(vu, {dividend, root, t});
}

void mVU_WAITQ(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) raiseStall(recVuCurrentPair(vu), vu.compile.state.qWait);
}

// ---------------------------------------------------------------------------------------------------------
// Elementary-function unit

void mVU_ESADD(VuProgramCache& vu, int pass) {
    efuOnVector(vu, pass, 11, [](EmitterReg fs) { sumOfSquares(fs); });
}

void mVU_ERSADD(VuProgramCache& vu, int pass) {
    efuOnVector(vu, pass, 18, [&vu](EmitterReg fs) {
        sumOfSquares(fs);
        reciprocalIntoP(vu, fs);
    });
}

void mVU_ELENG(VuProgramCache& vu, int pass) {
    efuOnVector(vu, pass, 18, [](EmitterReg fs) {
        sumOfSquares(fs);
        emitSimd(SimdOp::Sqrtss, kP, kP, kP);
    });
}

void mVU_ERLENG(VuProgramCache& vu, int pass) {
    efuOnVector(vu, pass, 24, [&vu](EmitterReg fs) {
        sumOfSquares(fs);
        emitSimd(SimdOp::Sqrtss, kP, kP, kP);
        reciprocalIntoP(vu, fs);
    });
}

void mVU_EATANxy(VuProgramCache& vu, int pass) {
    atanOfPair(vu, pass, 0x01);
}

void mVU_EATANxz(VuProgramCache& vu, int pass) {
    atanOfPair(vu, pass, 0x02);
}

void mVU_ESUM(VuProgramCache& vu, int pass) {
    efuOnVector(vu, pass, 12, [&vu](EmitterReg fs) {
        const EmitterReg a = vu.allocator->bindVfReg(-1, -1, 0, true);
        emitSimdImm(SimdOp::Pshufd, a, fs, 0x1B);
        vuSseOpTables().packed[0](vu, fs, a, EmitterReg::empty(), EmitterReg::empty());  // x + w, y + z
        emitSimdImm(SimdOp::Pshufd, a, fs, 0x01);
        add(vu, fs, a);
        emitMovss(kP, kP, fs);
        vu.allocator->clearNeeded(a);
    });
}

void mVU_ERCPR(VuProgramCache& vu, int pass) {
    efuOnField(vu, pass, 12, [&vu](EmitterReg fs) {
        emitMovss(kP, kP, fs);
        reciprocalIntoP(vu, fs);
    });
}

void mVU_ESQRT(VuProgramCache& vu, int pass) {
    efuOnField(vu, pass, 12, [](EmitterReg fs) {
        emitSimd(SimdOp::Andps, fs, fs, at(&kAbsMask));
        emitSimd(SimdOp::Sqrtss, kP, kP, fs);
    });
}

void mVU_ERSQRT(VuProgramCache& vu, int pass) {
    efuOnField(vu, pass, 18, [&vu](EmitterReg fs) {
        emitSimd(SimdOp::Andps, fs, fs, at(&kAbsMask));
        emitSimd(SimdOp::Sqrtss, kP, kP, fs);
        reciprocalIntoP(vu, fs);
    });
}

void mVU_ESIN(VuProgramCache& vu, int pass) {
    efuOnField(vu, pass, 29, [&vu](EmitterReg fs) {
        VuRegAllocator& alloc = *vu.allocator;
        const EmitterReg a = alloc.bindVfReg(-1, -1, 0, true);
        const EmitterReg b = alloc.bindVfReg(-1, -1, 0, true);
        emitMovss(kP, kP, fs);
        mul(vu, fs, fs);  // x^2
        copy(a, fs);
        mul(vu, fs, kP);  // x^3
        copy(b, fs);
        for (int k = 0; k < 3; ++k) {
            copy(fs, b);
            mulConst(fs, kSin[k]);
            add(vu, kP, fs);
            mul(vu, b, a);  // the next odd power
        }
        mulConst(b, kSin[3]);
        add(vu, kP, b);
        alloc.clearNeeded(a);
        alloc.clearNeeded(b);
    });
}

void mVU_EATAN(VuProgramCache& vu, int pass) {
    efuOnField(vu, pass, 54, [&vu](EmitterReg fs) {
        VuRegAllocator& alloc = *vu.allocator;
        const EmitterReg a = alloc.bindVfReg(-1, -1, 0, true);
        const EmitterReg b = alloc.bindVfReg(-1, -1, 0, true);
        // t = (x - 1) / (x + 1)
        emitMovss(kP, kP, fs);
        emitSimd(SimdOp::Subss, fs, fs, at(&kOne));
        emitSimd(SimdOp::Addss, kP, kP, at(&kOne));
        div(vu, fs, kP);
        atanSeries(vu, fs, a, b);
        alloc.clearNeeded(a);
        alloc.clearNeeded(b);
    });
}

void mVU_EEXP(VuProgramCache& vu, int pass) {
    efuOnField(vu, pass, 44, [&vu](EmitterReg fs) {
        VuRegAllocator& alloc = *vu.allocator;
        const EmitterReg a = alloc.bindVfReg(-1, -1, 0, true);
        const EmitterReg b = alloc.bindVfReg(-1, -1, 0, true);
        emitMovss(kP, kP, fs);
        mulConst(kP, kExp[0]);
        emitSimd(SimdOp::Addss, kP, kP, at(&kOne));
        copy(a, fs);
        mul(vu, a, fs);  // x^2
        copy(b, a);
        mulConst(a, kExp[1]);
        add(vu, kP, a);
        for (int k = 2; k < 5; ++k) {
            mul(vu, b, fs);
            copy(a, b);
            mulConst(a, kExp[k]);
            add(vu, kP, a);
        }
        mul(vu, b, fs);  // x^6
        mulConst(b, kExp[5]);
        add(vu, kP, b);
        mul(vu, kP, kP);
        mul(vu, kP, kP);
        loadOne(b);
        div(vu, b, kP);
        emitMovss(kP, kP, b);
        alloc.clearNeeded(a);
        alloc.clearNeeded(b);
    });
}

void mVU_WAITP(VuProgramCache& vu, int pass) {
    if (pass != kVuPassAnalysis) return;
    if (vu.index == 0) {
        recVuCurrentPair(vu).lowerSkipped = true;
        return;
    }
    raiseStall(recVuCurrentPair(vu), pStall(vu));
}
