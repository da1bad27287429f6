// The four FMAC compile forms (basic, accumulate, multiply-add, multiply-subtract), the VU-ordered maximum and
// minimum, the clamped lane-0 division and the component store of ISWR.
//
// A single-component op computes in lane 0: its operands arrive there from the allocator, and ACC, held
// whole, has the component swapped into lane 0 for the op and back after it.

#include "vu/VuRec.h"

namespace {

// The alignment is required: packed SSE instructions such as ANDPS fault on a memory operand that
// is not 16-byte aligned.
struct alignas(16) Lanes {
    uint32_t u[4];
};
// The largest finite float and, below, its negative: the bounds that replace infinities after a
// division.
constexpr Lanes kMax{{0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF}};
constexpr Lanes kMin{{0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF}};
// Two floats become a double that orders as the VU orders them: the float's bits under sign | 0x40000000.
constexpr Lanes kOrderedKeep{{0xFFFFFFFF, 0x80000000, 0xFFFFFFFF, 0x80000000}};
constexpr Lanes kOrderedExponent{{0, 0x40000000, 0, 0x40000000}};

// These index the rows of VuSseOpTables, packed and scalar alike, so their values must follow the
// order of the entries there.
constexpr int kAddOp = 0;
constexpr int kSubOp = 1;
constexpr int kMulOp = 2;
constexpr int kMaxOp = 3;
constexpr int kMinOp = 4;
constexpr uint8_t kFlagWriterMark = 8;  // exactFlags bit 3

EmitterMemRef at(const void* address) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address));
}

// PSHUFD immediates that exchange lane 0 with the component's lane (self-inverse).
void swapLanes(EmitterReg reg, int xyzw) {
    // 0xE1 exchanges lanes 0 and 1 for y, 0xC6 lanes 0 and 2 for z, 0x27 lanes 0 and 3 for w. Any
    // other mask also ends up with 0x27, so callers ask swapsAcc first, which rejects x and
    // multi-component masks.
    const uint8_t imm = xyzw == 4 ? 0xE1 : xyzw == 2 ? 0xC6 : 0x27;
    emitSimdImm(SimdOp::Pshufd, reg, reg, imm);
}

bool swapsAcc(int xyzw) {
    return recVuSingleLane(xyzw) && xyzw != 8;
}

const VuSseOp* row(int xyzw) {
    const VuSseOpTables& tables = vuSseOpTables();
    return recVuSingleLane(xyzw) ? tables.scalar : tables.packed;
}

// The operand clamps of the forms (clampType bits 0 Ft, 1 Fs, 2 ACC), outside the extra-clamp mode.
void clampOperand(VuProgramCache& vu, int clampType, int bit, EmitterReg reg, int xyzw) {
    if (clampType & bit) recVuClampSigned(vu, reg, xyzw, false);
}

void markFlagWriter(VuProgramCache& vu) {
    vu.compile.state.exactFlags |= kFlagWriterMark;
}

}  // namespace

// Computes Fs op Ft into Fd or ACC. Pass 0 records the operands, pass 3 marks a flag writer, and
// pass 1 emits the code; maximum and minimum leave the flags alone in all of them.
void recVuFmacBasic(VuProgramCache& vu, int pass, int opCase, int opType, bool isAcc, int clampType) {
    const bool noFlags = opType == kMaxOp || opType == kMinOp;
    if (pass == 0) recVuNoteFmacOperands(vu, opCase, isAcc, noFlags);
    if (pass == 3 && !noFlags) markFlagWriter(vu);
    if (pass != 1) return;

    VuRegAllocator& alloc = *vu.allocator;
    const uint32_t code = vu.code;
    const int mask = recVuDestMask(code);
    const int fs = recVuFs(code);
    const int fd = isAcc ? kVuAccReg : recVuFd(code);

    if (opCase == 1 && opType == kSubOp && recVuFt(code) == fs) {
        // x - x is +0 in every lane, infinities and NaN included.
        const EmitterReg r = alloc.bindVfReg(-1, fd, mask, true);
        emitSimd(SimdOp::Pxor, r, r, r);
        recVuFlagsFromResult(vu, r, EmitterReg::empty(), EmitterReg::empty(), true);
        alloc.clearNeeded(r);
        return;
    }

    EmitterReg ft, ftTemp;
    recVuFtOperand(vu, ft, ftTemp, opCase, clampType);
    EmitterReg acc = EmitterReg::empty();
    EmitterReg src;
    if (isAcc) {
        src = alloc.bindVfReg(fs, 0, mask, true);  // a private copy: VF0 is never written back
        // With all four components written the old ACC is not loaded. With fewer it must be, since
        // the components outside the mask have to survive.
        acc = alloc.bindVfReg(mask == 0xF ? -1 : kVuAccReg, kVuAccReg, 0xF, false);
        if (swapsAcc(mask)) swapLanes(acc, mask);
    } else {
        src = alloc.bindVfReg(fs, fd, mask, true);
    }
    clampOperand(vu, clampType, 1, ft, mask);
    clampOperand(vu, clampType, 2, src, mask);

    // The maximum and minimum take temporaries of their own: the Ft temporary is their second operand.
    const EmitterReg opTemp = noFlags ? EmitterReg::empty() : ftTemp;
    row(mask)[opType](vu, src, ft, opTemp, EmitterReg::empty());

    if (isAcc) {
        // MOVSS between registers replaces lane 0 and keeps the other three, which is what a
        // single component needs once ACC is swapped.
        if (recVuSingleLane(mask))
            emitMovss(acc, acc, src);
        else
            recVuMergeLanes(acc, src, mask, false);
        // The flags are taken while the component is still in lane 0; only then does ACC return to
        // its normal order.
        recVuFlagsFromResult(vu, acc, src, ftTemp, true);
        if (swapsAcc(mask)) swapLanes(acc, mask);
        alloc.clearNeeded(acc);
    } else if (!noFlags) {
        recVuFlagsFromResult(vu, src, EmitterReg::empty(), EmitterReg::empty(), true);
    }
    alloc.clearNeeded(src);
    alloc.clearNeeded(ft);
}

// Computes ACC plus or minus Fs * Ft back into ACC. The product is formed in src, a private copy,
// so Fs itself stays unchanged.
void recVuFmacAccumulate(VuProgramCache& vu, int pass, int opCase, int opType, int clampType) {
    if (pass == 0) recVuNoteFmacOperands(vu, opCase, true, false);
    if (pass == 3) markFlagWriter(vu);
    if (pass != 1) return;

    VuRegAllocator& alloc = *vu.allocator;
    const int mask = recVuDestMask(vu.code);
    EmitterReg ft, ftTemp;
    recVuFtOperand(vu, ft, ftTemp, opCase, clampType);
    const EmitterReg src = alloc.bindVfReg(recVuFs(vu.code), 0, mask, true);
    const EmitterReg acc = alloc.bindVfReg(kVuAccReg, kVuAccReg, 0xF, false);
    if (swapsAcc(mask)) swapLanes(acc, mask);
    clampOperand(vu, clampType, 1, ft, mask);
    clampOperand(vu, clampType, 2, src, mask);

    row(mask)[kMulOp](vu, src, ft, ftTemp, EmitterReg::empty());
    // ACC can be the destination directly when the scalar op touches only lane 0 or when all four
    // lanes are wanted.
    if (recVuSingleLane(mask) || mask == 0xF) {
        row(mask)[opType](vu, acc, src, ftTemp, EmitterReg::empty());
        recVuFlagsFromResult(vu, acc, src, ftTemp, true);
        if (swapsAcc(mask)) swapLanes(acc, mask);
    } else {
        // For two or three components the packed op would also change the lanes outside the mask.
        // It therefore runs on a copy, and only the masked lanes are merged back: with mask 0xC, x
        // and y change while z and w keep their old ACC values.
        const EmitterReg t = alloc.bindVfReg(-1, -1, 0, true);
        emitSimdMove(SimdMoveOp::Movaps, t, acc);
        vuSseOpTables().packed[opType](vu, t, src, ftTemp, EmitterReg::empty());
        recVuMergeLanes(acc, t, mask, false);
        recVuFlagsFromResult(vu, acc, src, ftTemp, true);
        alloc.clearNeeded(t);
    }
    alloc.clearNeeded(acc);
    alloc.clearNeeded(src);
    alloc.clearNeeded(ft);
}

void recVuFmacMulAdd(VuProgramCache& vu, int pass, int opCase, int clampType) {
    if (pass == 0) recVuNoteFmacOperands(vu, opCase, false, false);
    if (pass == 3) markFlagWriter(vu);
    if (pass != 1) return;

    VuRegAllocator& alloc = *vu.allocator;
    const int mask = recVuDestMask(vu.code);
    EmitterReg ft, ftTemp;
    recVuFtOperand(vu, ft, ftTemp, opCase, clampType);
    // ACC is only read here: the sum is built in src, which is bound to Fd. This works because
    // addition gives the same result with its operands exchanged.
    const EmitterReg acc = alloc.bindVfReg(kVuAccReg, -1, 0, true);
    const EmitterReg src = alloc.bindVfReg(recVuFs(vu.code), recVuFd(vu.code), mask, true);
    if (swapsAcc(mask)) swapLanes(acc, mask);
    clampOperand(vu, clampType, 1, ft, mask);
    clampOperand(vu, clampType, 2, src, mask);
    clampOperand(vu, clampType, 4, acc, mask);

    row(mask)[kMulOp](vu, src, ft, ftTemp, EmitterReg::empty());
    row(mask)[kAddOp](vu, src, acc, ftTemp, EmitterReg::empty());
    // The lane exchange is undone before the register is released, so that ACC's components are in
    // order again.
    if (swapsAcc(mask)) swapLanes(acc, mask);
    recVuFlagsFromResult(vu, src, EmitterReg::empty(), EmitterReg::empty(), true);
    alloc.clearNeeded(src);
    alloc.clearNeeded(ft);
    alloc.clearNeeded(acc);
}

void recVuFmacMulSub(VuProgramCache& vu, int pass, int opCase, int clampType) {
    if (pass == 0) recVuNoteFmacOperands(vu, opCase, false, false);
    if (pass == 3) markFlagWriter(vu);
    if (pass != 1) return;

    VuRegAllocator& alloc = *vu.allocator;
    const int mask = recVuDestMask(vu.code);
    EmitterReg ft, ftTemp;
    recVuFtOperand(vu, ft, ftTemp, opCase, clampType);
    const EmitterReg src = alloc.bindVfReg(recVuFs(vu.code), 0, mask, true);
    // The subtraction is ACC - product, so the register holding ACC has to be the destination.
    // Bound with the mask, a single component arrives already in lane 0, and no swap is needed as
    // it is in recVuFmacMulAdd.
    const EmitterReg dst = alloc.bindVfReg(kVuAccReg, recVuFd(vu.code), mask, true);  // ACC becomes Fd
    clampOperand(vu, clampType, 1, ft, mask);
    clampOperand(vu, clampType, 2, src, mask);
    clampOperand(vu, clampType, 4, dst, mask);

    row(mask)[kMulOp](vu, src, ft, ftTemp, EmitterReg::empty());
    row(mask)[kSubOp](vu, dst, src, ftTemp, EmitterReg::empty());
    recVuFlagsFromResult(vu, dst, src, ftTemp, true);
    alloc.clearNeeded(dst);
    alloc.clearNeeded(src);
    alloc.clearNeeded(ft);
}

// Integer comparison orders the raw bits, so patterns the host would treat as NaN or infinity
// count as ordinary large values. The temporaries must differ from both operands; missing ones are
// borrowed from the allocator and released at the end.
void recVuOrderedMaxMin4(VuProgramCache& vu, EmitterReg to, EmitterReg from, EmitterReg t1, EmitterReg t2, bool isMin) {
    VuRegAllocator& alloc = *vu.allocator;
    const bool ownT1 = t1.isEmpty();
    const bool ownT2 = t2.isEmpty();
    const EmitterReg a = ownT1 ? alloc.bindVfReg(-1, -1, 0, true) : t1;
    const EmitterReg b = ownT2 ? alloc.bindVfReg(-1, -1, 0, true) : t2;
    // Sign-magnitude as a signed integer: negative values get their magnitude bits inverted.
    const auto orderKey = [](EmitterReg key, EmitterReg value) {
        // The arithmetic shift spreads the sign, and the logical shift turns that into 0x7FFFFFFF
        // for negatives and 0 otherwise. So -2.0 (0xC0000000) becomes 0xBFFFFFFF and -1.0
        // (0xBF800000) becomes 0xC07FFFFF, which is the greater signed integer, as it should be.
        emitSimdMove(SimdMoveOp::Movaps, key, value);
        emitSimdShiftImm(SimdOp::Psrad, key, key, 31);
        emitSimdShiftImm(SimdOp::Psrld, key, key, 1);
        emitSimd(SimdOp::Pxor, key, key, value);
    };
    orderKey(a, to);
    orderKey(b, from);
    const EmitterReg select = isMin ? b : a;  // lanes that keep `to`
    if (isMin)
        emitSimd(SimdOp::Pcmpgtd, b, b, a);
    else
        emitSimd(SimdOp::Pcmpgtd, a, a, b);
    // The AND has to come first, because PANDN then overwrites the mask with the lanes of `from`.
    // Equal keys select `from`, which has the same bits.
    emitSimd(SimdOp::Pand, to, to, select);
    emitSimd(SimdOp::Pandn, select, select, from);
    emitSimd(SimdOp::Por, to, to, select);
    if (ownT1) alloc.clearNeeded(a);
    if (ownT2) alloc.clearNeeded(b);
}

void recVuOrderedMaxMin1(VuProgramCache& vu, EmitterReg to, EmitterReg from, EmitterReg t1, bool isMin) {
    VuRegAllocator& alloc = *vu.allocator;
    const bool ownT1 = t1.isEmpty();
    const EmitterReg other = ownT1 ? alloc.bindVfReg(-1, -1, 0, true) : t1;
    emitShufps(to, to, from, 0);  // to.x, to.x, from.x, from.x
    // Each float becomes the low half of a double whose high half holds the sign and 0x40000000:
    // 1.0 turns into 0x40000000'3F800000. Such a double is never NaN, infinite or denormal, so the
    // host's comparison follows the float's bits.
    emitSimd(SimdOp::Andps, to, to, at(&kOrderedKeep));
    emitSimd(SimdOp::Orps, to, to, at(&kOrderedExponent));
    emitSimdImm(SimdOp::Pshufd, other, to, 0xEE);
    // The low half of the winner is the original float, so lane 0 needs no conversion back. The
    // upper lanes of `to` are lost.
    emitSimd(isMin ? SimdOp::Minpd : SimdOp::Maxpd, to, to, other);
    if (ownT1) alloc.clearNeeded(other);
}

void recVuClampedOp(VuProgramCache& vu, EmitterReg a, EmitterReg b, EmitterReg) {
    const MqvuClampSwitches& clamp = mqvuUnitSettings().clamp[vu.index & 1];
    // Asked once before the clamps and used again after the division, so both steps follow the
    // same decision.
    const bool clampA = recVuNeedsClamp(vu, a);
    if (clamp.extraClamp) {
        if (clampA) recVuClampSigned(vu, a, 8, true);
        if (recVuNeedsClamp(vu, b)) recVuClampSigned(vu, b, 8, true);
    }
    emitSimd(SimdOp::Divss, a, a, b);
    if (clamp.extraClamp && !clamp.signClamp && clampA) {
        // MINSS returns its second operand when either is NaN, so a NaN quotient becomes the
        // largest positive float, and MAXSS leaves it so. Positive infinity is caught by the first
        // step and negative infinity by the second.
        emitSimd(SimdOp::Minss, a, a, at(&kMax));
        emitSimd(SimdOp::Maxss, a, a, at(&kMin));
    }
}

// The first call puts the component's address into rcx, and later calls address relative to it:
// offsets 4 and then 12 give rcx and rcx + 8. Code emitted between the calls must leave rcx alone,
// and offsets must not be negative, since a negative m_firstOffset means that none has been
// stored.
void VuComponentStore::store(int componentOffset) {
    if (m_firstOffset < 0) {
        EmitterMemRef address = m_target;
        address.displacement += componentOffset;
        emitLea(rcx, address.sized(0));
        m_firstOffset = componentOffset;
    }
    emitMov(EmitterMemRef(EmitterAddress(rcx, componentOffset - m_firstOffset), 4), m_value.withSize(4));
}
