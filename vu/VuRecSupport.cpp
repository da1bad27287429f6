// Shared pieces of the upper-op recompilers: FTOI and ITOF, the operand clamps, the partial VF load, store and
// lane merge by write mask, the flag update after an FMAC result, and the FMAC operand analysis and set-up.

#include <algorithm>

#include "vu/VuRec.h"

namespace {

// Serves the upper-op recompilers in two passes: pass 0 notes which registers a pair reads and
// writes and how long it must stall, and pass 1 emits x86 code. The notes go into the current pair
// and the compile-time latency record, from which later timing work draws stalls and flag
// instances. Emitting helpers take a lane mask with x = 8 down to w = 1, and a single-lane value
// may sit in lane 0 instead of its own lane, which callers must report through laneZero.
struct alignas(16) Lanes {
    uint32_t u[4];
};

// The largest finite float and, below, its negative; the next bit pattern up, 0x7F800000, is
// infinity.
constexpr Lanes kMax{{0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF}};
constexpr Lanes kMin{{0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF}};
// The sign-preserving limits; the lane-0 forms leave lanes 1-3 as they are.
constexpr Lanes kSignMaxLane0{{0x7F7FFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}};
// 0x7FFFFFFF is the largest signed and 0xFFFFFFFF the largest unsigned integer, so an integer
// minimum against them changes nothing in lanes 1-3.
constexpr Lanes kSignMinLane0{{0xFF7FFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};
// The largest float below 2^31, whose bits are 0x4F000000; anything above it does not fit a signed
// 32-bit result.
constexpr Lanes kFtoiBound{{0x4EFFFFFF, 0x4EFFFFFF, 0x4EFFFFFF, 0x4EFFFFFF}};

struct alignas(16) FloatLanes {
    float f[4];
};
// Powers of two for 0, 4, 12 and 15 fraction bits. Entry 0 only fills the index, as recVuFtoiScale
// returns null for it.
constexpr FloatLanes kFtoiScales[4] = {{{0, 0, 0, 0}},
                                       {{16.0f, 16.0f, 16.0f, 16.0f}},
                                       {{4096.0f, 4096.0f, 4096.0f, 4096.0f}},
                                       {{32768.0f, 32768.0f, 32768.0f, 32768.0f}}};
constexpr FloatLanes kItofScales[4] = {{{0, 0, 0, 0}},
                                       {{0.0625f, 0.0625f, 0.0625f, 0.0625f}},
                                       {{1.0f / 4096, 1.0f / 4096, 1.0f / 4096, 1.0f / 4096}},
                                       {{1.0f / 32768, 1.0f / 32768, 1.0f / 32768, 1.0f / 32768}}};

// MAC bits are x = 8 ... w = 1; MOVMSKPS gives x = bit 0 ... w = bit 3.
constexpr uint8_t kLaneFlip[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

EmitterMemRef at(const void* address, int32_t size = 0) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address), size);
}

EmitterMemRef offset(EmitterMemRef mem, int64_t bytes) {
    mem.displacement += bytes;
    return mem;
}

// The lane order x, y, z, w of mask bits 3..0, as BLENDPS wants it (x in bit 0).
uint8_t reversedMask(int xyzw) {
    // Mask 12 (x and y) becomes 1 | 2 = 3, and mask 1 (w) becomes 8.
    return static_cast<uint8_t>(((xyzw & 8) >> 3) | ((xyzw & 4) >> 1) | ((xyzw & 2) << 1) | ((xyzw & 1) << 3));
}

// Masks other than 8, 4 and 2 all give 3, so the caller must already know that one lane is set.
int component(int xyzw) {  // 0 x ... 3 w of a single-lane mask
    return xyzw == 8 ? 0 : xyzw == 4 ? 1 : xyzw == 2 ? 2 : 3;
}

const MqvuClampSwitches& clampOf(const VuProgramCache& vu) {
    return mqvuUnitSettings().clamp[vu.index & 1];
}

void noteFtoiItof(VuProgramCache& vu) {
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    const int mask = recVuDestMask(vu.code);
    recVuNoteVfRead(vu, pair.upperVfReads[0], recVuFs(vu.code), mask);
    recVuNoteVfWrite(vu, recVuFt(vu.code), mask, 4);
}

EmitterReg bindConversionOperand(VuProgramCache& vu) {
    const int fs = recVuFs(vu.code);
    const int ft = recVuFt(vu.code);
    const int mask = recVuDestMask(vu.code);
    // The last argument is false only when fs and ft are one register and all four lanes are
    // written; otherwise the source, or its unwritten lanes, must survive the in-place conversion.
    return vu.allocator->bindVfReg(fs, ft, mask, !(fs == ft && mask == 0xF));
}

}  // namespace

VuInstructionInfo& recVuCurrentPair(VuProgramCache& vu) {
    // pcWord counts 32-bit words and a pair is two of them, so both halves of a pair find the same
    // entry.
    return vu.compile.pairs[(vu.compile.pcWord / 2) % kVuMaxPcSlots];
}

void recVuNoteVfRead(VuProgramCache& vu, VuVfUse& use, int reg, int xyzw) {
    // Register 0 never waits; the use record is left as it was.
    if (reg == 0) return;
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    const uint16_t wait = vu.compile.state.vfWait[reg];
    use = {static_cast<uint8_t>(reg), static_cast<uint8_t>((xyzw >> 3) & 1), static_cast<uint8_t>((xyzw >> 2) & 1),
           static_cast<uint8_t>((xyzw >> 1) & 1), static_cast<uint8_t>(xyzw & 1)};
    const uint8_t counts[4] = {static_cast<uint8_t>(wait & 0xF), static_cast<uint8_t>((wait >> 4) & 0xF),
                               static_cast<uint8_t>((wait >> 8) & 0xF), static_cast<uint8_t>((wait >> 12) & 0xF)};
    // The pair waits for its slowest lane, not for the sum. With wait = 0x0021 the x count is 1
    // and the y count 2, so reading x and y (mask 12) raises the stall to at least 2.
    for (int c = 0; c < 4; ++c)
        if (xyzw & (8 >> c)) pair.stall = std::max(pair.stall, counts[c]);
}

void recVuNoteVfWrite(VuProgramCache& vu, int reg, int xyzw, int latency) {
    if (reg == 0) return;
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    // The latency must stay below 16, since four of these counts are packed into nibbles below.
    const auto lat = [&](int bit) { return static_cast<uint8_t>(xyzw & bit ? latency : 0); };
    pair.upperVfWrite = {static_cast<uint8_t>(reg), lat(8), lat(4), lat(2), lat(1)};
    VuPairLatency& record = vu.compile.latency;
    record.upperVfReg = static_cast<uint8_t>(reg);
    // x takes the lowest nibble: mask 9 with latency 4 packs to 0x4004. The record reaches the
    // wait counters only in recVuSettlePair, after the pair's own stall has been counted off.
    record.upperVf = static_cast<uint16_t>(lat(8) | lat(4) << 4 | lat(2) << 8 | lat(1) << 12);
}

const float* recVuFtoiScale(int which) {
    // Null tells recVuFtoi to emit no multiply at all.
    return which == 0 ? nullptr : kFtoiScales[which & 3].f;
}

const float* recVuItofScale(int which) {
    return which == 0 ? nullptr : kItofScales[which & 3].f;
}

// Pass 0 only records the operands; pass 1 emits, and emits nothing when the target is register 0.
void recVuFtoi(VuProgramCache& vu, int pass, const float* scale) {
    if (pass == 0) noteFtoiItof(vu);
    if (pass != 1 || recVuFt(vu.code) == 0) return;
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg fs = bindConversionOperand(vu);
    const EmitterReg t = alloc.bindVfReg(-1, -1, 0, true);
    if (scale) emitSimd(SimdOp::Mulps, fs, fs, at(scale));
    // Lanes whose float bits exceed the bound saturate to 0x7FFFFFFF instead of 0x80000000.
    emitSimd(SimdOp::Pcmpgtd, t, fs, at(&kFtoiBound));
    // The comparison had to come first because this overwrites fs. CVTTPS2DQ gives 0x80000000 for
    // what does not fit, and the XOR with an all-ones lane turns that into 0x7FFFFFFF: 2^31 has
    // bits 0x4F000000, above the bound. Negative floats are negative integers to the comparison,
    // so they keep 0x80000000.
    emitCvttps2dq(fs, fs);
    emitSimd(SimdOp::Pxor, fs, fs, t);
    alloc.clearNeeded(fs);
    alloc.clearNeeded(t);
}

void recVuItof(VuProgramCache& vu, int pass, const float* scale) {
    if (pass == 0) noteFtoiItof(vu);
    if (pass != 1 || recVuFt(vu.code) == 0) return;
    const EmitterReg fs = bindConversionOperand(vu);
    // The scale follows the conversion here, the reverse of FTOI, because it multiplies a float.
    emitCvtdq2ps(fs, fs);
    if (scale) emitSimd(SimdOp::Mulps, fs, fs, at(scale));
    vu.allocator->clearNeeded(fs);
}

bool recVuNeedsClamp(VuProgramCache& vu, EmitterReg reg) {
    if (reg == xmm15) return true;
    // This also guards the slot lookup below against an index outside the allocator's table.
    if (reg.id < 0 || reg.id >= VuRegAllocator::kXmmSlots) return true;
    const VuXmmSlot& slot = vu.allocator->xmmSlot(reg.id);
    if (slot.vfNumber == kVuIReg && !mqvuUnitSettings().applied.iBitFromMemory) return false;
    return !slot.fromVf0;
}

void recVuClampOverflow(VuProgramCache& vu, EmitterReg reg, int xyzw, bool extraClamp) {
    const MqvuClampSwitches& clamp = clampOf(vu);
    // With the extraClamp switch on, the caller's argument alone decides and overflowClamp is
    // ignored; with it off, the argument is ignored.
    const bool enabled = clamp.extraClamp ? extraClamp : clamp.overflowClamp;
    if (!enabled || !recVuNeedsClamp(vu, reg)) return;
    const bool single = recVuSingleLane(xyzw);
    // MINPS and MINSS return the second operand when either is a NaN, so a NaN of either sign
    // becomes the positive maximum. The single forms touch lane 0 only, so the value must be
    // there.
    emitSimd(single ? SimdOp::Minss : SimdOp::Minps, reg, reg, at(&kMax));
    emitSimd(single ? SimdOp::Maxss : SimdOp::Maxps, reg, reg, at(&kMin));
}

void recVuClampSigned(VuProgramCache& vu, EmitterReg reg, int xyzw, bool extraClamp) {
    const MqvuClampSwitches& clamp = clampOf(vu);
    const bool enabled = clamp.extraClamp ? extraClamp && clamp.signClamp : clamp.signClamp;
    if (!enabled || !recVuNeedsClamp(vu, reg)) {
        // Without the signed clamp the plain one may still apply; it makes its own checks.
        recVuClampOverflow(vu, reg, xyzw, extraClamp);
        return;
    }
    const bool single = recVuSingleLane(xyzw);
    // Read as signed integers, negative floats lie below the limit and pass, while 0x7FC00000
    // drops to 0x7F7FFFFF. The unsigned step then lowers 0xFFC00000 to 0xFF7FFFFF and leaves
    // positive values alone, so NaNs and infinities keep their sign.
    emitSimd(SimdOp::Pminsd, reg, reg, at(single ? &kSignMaxLane0 : &kMax));
    emitSimd(SimdOp::Pminud, reg, reg, at(single ? &kSignMinLane0 : &kMin));
}

// A single-lane mask loads its component into lane 0 and MOVSS zeroes the rest: mask 2 reads z
// from offset 8. Other masks load all four lanes, which needs a 16-byte aligned address.
void recVuLoadVf(EmitterReg reg, EmitterMemRef mem, int xyzw) {
    switch (xyzw) {
        case 8:
            emitMovssLoad(reg, mem.sized(4));
            break;
        case 4:
            emitMovssLoad(reg, offset(mem, 4).sized(4));
            break;
        case 2:
            emitMovssLoad(reg, offset(mem, 8).sized(4));
            break;
        case 1:
            emitMovssLoad(reg, offset(mem, 12).sized(4));
            break;
        default:
            emitSimdLoad(SimdMoveOp::Movaps, reg, mem.sized(0));
            break;
    }
}

// The register may come back with its lanes rearranged, since the shuffles below work in place.
// Masks 0 and 15 both store the full vector.
void recVuStoreVf(EmitterReg reg, EmitterMemRef mem, int xyzw, bool laneZero) {
    mem = mem.sized(0);
    const auto movss = [&](int64_t at) { emitMovssStore(offset(mem, at).sized(4), reg); };
    const auto extract = [&](int64_t at, uint8_t lane) { emitExtractps(offset(mem, at).sized(4), reg, lane); };
    const auto shuffle = [&](uint8_t imm) { emitSimdImm(SimdOp::Pshufd, reg, reg, imm); };
    switch (xyzw) {
        case 8:
            movss(0);
            break;
        case 4:
            // Brings y down to lane 0, the only lane MOVSS can store; skipped when the value is
            // already there.
            if (!laneZero) shuffle(0x55);
            movss(4);
            break;
        case 2:
            if (!laneZero) shuffle(0xAA);
            movss(8);
            break;
        case 1:
            if (!laneZero) shuffle(0xFF);
            movss(12);
            break;
        case 12:
            emitSimdPairStore(SimdOp::Movlps, mem, reg);
            break;
        case 3:
            emitSimdPairStore(SimdOp::Movhps, offset(mem, 8), reg);
            break;
        case 5:
            extract(4, 1);
            extract(12, 3);
            break;
        case 6:
            // Immediate 0xC9 orders the lanes y, z, x, w, so one eight-byte store at offset 4
            // covers y and z.
            shuffle(0xC9);
            emitSimdPairStore(SimdOp::Movlps, offset(mem, 4), reg);
            break;
        case 7:
            emitSimdPairStore(SimdOp::Movhps, offset(mem, 8), reg);
            extract(4, 1);
            break;
        case 9:
            movss(0);
            extract(12, 3);
            break;
        case 10:
            movss(0);
            extract(8, 2);
            break;
        case 11:
            movss(0);
            emitSimdPairStore(SimdOp::Movhps, offset(mem, 8), reg);
            break;
        case 13:
            emitSimdPairStore(SimdOp::Movlps, mem, reg);
            extract(12, 3);
            break;
        case 14:
            emitSimdPairStore(SimdOp::Movlps, mem, reg);
            extract(8, 2);
            break;
        default:
            emitSimdStore(SimdMoveOp::Movaps, mem, reg);
            break;
    }
}

void recVuMergeLanes(EmitterReg dst, EmitterReg src, int xyzw, bool laneZero) {
    if (dst == src || xyzw == 0) return;
    if (xyzw == 8) {
        // Between registers MOVSS replaces lane 0 alone, and x lives there whether or not laneZero
        // is set.
        emitMovss(dst, dst, src);
    } else if (xyzw == 0xF) {
        emitSimdMove(SimdMoveOp::Movaps, dst, src);
    } else if (laneZero && (xyzw == 1 || xyzw == 2 || xyzw == 4)) {
        // INSERTPS takes source lane 0 and puts it in the lane named by bits 4-5: for mask 2 the
        // immediate is 0x20.
        emitInsertps(dst, dst, src, static_cast<uint8_t>(component(xyzw) << 4));
    } else {
        // A blend never moves lanes, so each source value must already be in its own lane.
        emitSimdImm(SimdOp::Blendps, dst, dst, src, reversedMask(xyzw));
    }
}

// Builds sign and zero bits only, from the result's lanes, and overwrites eax and ecx on the way.
void recVuFlagsFromResult(VuProgramCache& vu, EmitterReg result, EmitterReg temp1, EmitterReg temp2, bool laneZero) {
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    const VuFlagUse& status = pair.statusUse;
    const VuFlagUse& mac = pair.macUse;
    const bool sticky = status.updates || status.stickyIntoNewest;
    if (!sticky && !mac.updates) return;
    VuRegAllocator& alloc = *vu.allocator;
    const int mask = recVuDestMask(vu.code);
    const bool laneZeroValue = recVuSingleLane(mask) && laneZero;

    const bool ownT1 = temp1.isEmpty();
    const EmitterReg t1 = ownT1 ? alloc.bindVfReg(-1, -1, 0, true) : temp1;
    EmitterReg t2 = result;
    bool ownT2 = false;
    // MAC needs x in bit 3, hence the reversed copy. Status alone only asks whether some lane
    // matched, so the result is tested as it stands and the mask is flipped instead.
    if (mac.updates && !laneZeroValue) {
        ownT2 = temp2.isEmpty();
        t2 = ownT2 ? alloc.bindVfReg(-1, -1, 0, true) : temp2;
        emitSimdImm(SimdOp::Pshufd, t2, result, 0x1B);  // lanes w, z, y, x: MOVMSKPS bit 3 is x
    }

    const EmitterReg s = recVuStatusReg(status.updates ? status.writeInst : status.newestInst);
    if (status.updates) {
        emitMov(s, recVuStatusReg(status.newestInst));
        // Clears bits 8-17 and keeps the sticky low byte carried over from the newest instance.
        if (status.updatesNonSticky) emitAlu(AluOp::And, s, static_cast<int32_t>(0xFFFC00FF));
    }

    emitMovmskps(eax, t2);  // sign bits
    emitSimd(SimdOp::Xorps, t1, t1, t1);
    // Negative zero compares equal to zero, so it sets both its sign and its zero bit; a NaN is
    // never equal.
    emitCmpps(t1, t1, t2, SimdCmp::Eq);
    emitMovmskps(ecx, t1);  // zero bits

    // For mask 8, x is bit 3 after the reversal but bit 0 without it, and kLaneFlip[8] is 1.
    const int m = laneZeroValue ? 1 : mac.updates ? mask : kLaneFlip[mask];
    emitAlu(AluOp::And, eax, m);
    emitShift(ShiftOp::Shl, eax, 4);
    emitAlu(AluOp::And, ecx, m);
    emitAlu(AluOp::Or, eax, ecx);

    if (mac.updates) {
        // Moves a lane-0 result to its own MAC bits: for x the shift is 3, taking zero from bit 0
        // to 3 and sign from bit 4 to 7.
        if (laneZeroValue && mask != 1) emitShift(ShiftOp::Shl, eax, static_cast<uint8_t>(3 - component(mask)));
        const void* target = mac.writeInst > 3 ? static_cast<const void*>(&recVuRegisters(vu.index).vi[kViMac])
                                               : static_cast<const void*>(&vu.macInstances[mac.writeInst]);
        emitMov(at(target, 4), eax);
    }
    if (sticky) {
        emitAlu(AluOp::And, eax, 0xFF);
        emitAlu(AluOp::Or, s, eax);
        if (status.updatesNonSticky) {
            emitShift(ShiftOp::Shl, eax, 8);
            emitAlu(AluOp::Or, s, eax);
        }
    }

    if (ownT1) alloc.clearNeeded(t1);
    if (ownT2) alloc.clearNeeded(t2);
}

// The status update ends up on unless noFlags is set, and macUse is not touched. Form 2 reads one
// lane of ft: broadcast 2 gives mask 8 >> 2 = 2, which is z.
void recVuNoteFmacOperands(VuProgramCache& vu, int form, bool toAcc, bool noFlags) {
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    const int mask = recVuDestMask(vu.code);
    pair.statusUse.updates = true;
    recVuNoteVfRead(vu, pair.upperVfReads[0], recVuFs(vu.code), mask);
    if (form == 1) recVuNoteVfRead(vu, pair.upperVfReads[1], recVuFt(vu.code), mask);
    if (form == 2) recVuNoteVfRead(vu, pair.upperVfReads[1], recVuFt(vu.code), 8 >> recVuBroadcast(vu.code));
    if (!toAcc) recVuNoteVfWrite(vu, recVuFd(vu.code), mask, 4);
    if (noFlags) pair.statusUse.updates = false;
}

// ftTemp comes back equal to ft, or empty when ft is a plain read binding or xmm15 itself, so
// callers must test it before use.
void recVuFtOperand(VuProgramCache& vu, EmitterReg& ft, EmitterReg& ftTemp, int form, int clampType) {
    VuRegAllocator& alloc = *vu.allocator;
    const MqvuClampSwitches& clamp = clampOf(vu);
    const int mask = recVuDestMask(vu.code);
    const int reg = recVuFt(vu.code);
    static constexpr uint8_t kBroadcast[4] = {0x00, 0x55, 0xAA, 0xFF};
    switch (form) {
        case 1: {
            const bool willClamp = clamp.extraClamp || ((clampType & 1) && (clamp.overflowClamp || clamp.signClamp));
            // x is already in lane 0, so mask 8 needs no single-lane binding.
            if (recVuSingleLane(mask) && mask != 8) {
                ft = ftTemp = alloc.bindVfReg(reg, 0, mask, true);
            } else if (willClamp) {
                ft = ftTemp = alloc.bindVfReg(reg, 0, 0xF, true);
            } else {
                ft = alloc.bindVfReg(reg, -1, 0, true);
                ftTemp = EmitterReg::empty();
            }
            break;
        }
        case 2: {
            const EmitterReg source = alloc.bindVfReg(reg, -1, 0, true);
            ft = alloc.bindVfReg(-1, -1, 0, true);
            emitSimdImm(SimdOp::Pshufd, ft, source, kBroadcast[recVuBroadcast(vu.code)]);
            // The source can go at once, as ft now holds its own broadcast copy.
            alloc.clearNeeded(source);
            ftTemp = ft;
            break;
        }
        case 3:
            ft = ftTemp = alloc.bindVfReg(kVuIReg, 0, mask, true);
            break;
        default: {
            const int qRead = recVuCurrentPair(vu).qRead;
            // Instance 0 of Q sits in lane 0 of xmm15, so a single-lane op can read it directly.
            // Extra clamping rules this out, because the clamps write their register in place and
            // would alter the shared xmm15.
            if (!clamp.extraClamp && recVuSingleLane(mask) && qRead == 0) {
                ft = xmm15;
                ftTemp = EmitterReg::empty();
            } else {
                ft = ftTemp = alloc.bindVfReg(-1, -1, 0, true);
                emitSimdImm(SimdOp::Pshufd, ft, xmm15, kBroadcast[qRead & 3]);
            }
            break;
        }
    }
}
