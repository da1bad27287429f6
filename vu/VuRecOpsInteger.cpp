// The integer instructions (IADD ... ISUBIU), the moves between and within register files (MOVE, MR32, MTIR,
// MFIR, MFP), the random-number register (RINIT, RGET, RNEXT, RXOR) and the transfers XTOP, XITOP and XGKICK.
//
// VI values live in 32-bit host registers whose upper half may hold leftovers of the arithmetic; the allocator
// writes 16 bits back. R is VI slot 20 of the VU's register block: 1.0's exponent over a 23-bit value. RNEXT
// steps R even with ft VF00, and RXOR leaves bits 23-31 of R as they are.

#include "vu/VuRecOps.h"

namespace {

constexpr uint8_t kViLatency = 1;
constexpr uint8_t kRLatency = 1;
constexpr int32_t kRValueBits = 0x7FFFFF;
constexpr int32_t kROne = 0x3F800000;
constexpr int32_t kVu1TopMask = 0x3FF;
constexpr int32_t kVu0TopMask = 0xFF;
constexpr int32_t kKickQwordMask = 0x3FF;

int fieldIs(uint32_t code) {
    return static_cast<int>((code >> 11) & 15);
}
int fieldIt(uint32_t code) {
    return static_cast<int>((code >> 16) & 15);
}
int fieldId(uint32_t code) {
    return static_cast<int>((code >> 6) & 15);
}
int fsf(uint32_t code) {
    return static_cast<int>((code >> 21) & 3);
}
int32_t imm5(uint32_t code) {
    return static_cast<int32_t>(code << 21) >> 27;
}
int32_t imm15(uint32_t code) {
    return static_cast<int32_t>(((code >> 10) & 0x7800) | (code & 0x7FF));
}

EmitterMemRef at(const void* address, int32_t size = 0) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address), size);
}

bool immediatesFromMemory(const VuProgramCache& vu) {
    return mqvuUnitSettings().applied.iBitFromMemory && !vu.macroMode;
}

EmitterMemRef wordInMicroMemory(const VuProgramCache& vu) {
    return at(recVuRegisters(vu.index).microMem + vu.compile.pcWord * 4, 4);
}

EmitterMemRef rRegister(const VuProgramCache& vu) {
    return at(&recVuRegisters(vu.index).vi[kViR], 4);
}

bool singleField(const VuProgramCache& vu) {
    return recVuSingleLane(recVuDestMask(vu.code));
}

// The immediate of IADDI (imm5) or IADDIU/ISUBIU (imm15) into `reg`, taken from the instruction word in micro
// memory when it runs.
void immediateAtRunTime(VuProgramCache& vu, EmitterReg reg, bool fiveBits) {
    emitMov(reg, wordInMicroMemory(vu));
    if (fiveBits) {
        emitShift(ShiftOp::Shl, reg, 21);
        emitShift(ShiftOp::Sar, reg, 27);
        return;
    }
    emitMov(ecx, reg);
    emitShift(ShiftOp::Shr, ecx, 10);
    emitAlu(AluOp::And, ecx, 0x7800);
    emitAlu(AluOp::And, reg, 0x7FF);
    emitAlu(AluOp::Or, reg, ecx);
}

// Analysis of the three-register ops (dest id) and of the immediate ops (dest it).
void noteThreeRegister(VuProgramCache& vu) {
    if (fieldId(vu.code) == 0) recVuCurrentPair(vu).lowerSkipped = true;
    recVuNoteViRead(vu, 0, fieldIs(vu.code));
    recVuNoteViRead(vu, 1, fieldIt(vu.code));
    recVuNoteViWrite(vu, fieldId(vu.code), kViLatency);
}
void noteImmediate(VuProgramCache& vu) {
    if (fieldIt(vu.code) == 0) recVuCurrentPair(vu).lowerSkipped = true;
    recVuNoteViRead(vu, 0, fieldIs(vu.code));
    recVuNoteViWrite(vu, fieldIt(vu.code), kViLatency);
}

// IAND and IOR: nothing to combine when both sources are one register.
void logicOp(VuProgramCache& vu, int pass, AluOp op) {
    if (pass == kVuPassAnalysis) noteThreeRegister(vu);
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const int is = fieldIs(vu.code);
    const int it = fieldIt(vu.code);
    const EmitterReg t = alloc.bindViReg(it, -1);
    const EmitterReg s = alloc.bindViReg(is, fieldId(vu.code), recVuCurrentPair(vu).saveVi);
    if (is != it) emitAlu(op, s, t);
    alloc.clearNeeded(t);
    alloc.clearNeeded(s);
}

// IADDI (five bits) and IADDIU: VI[it] = VI[is] + immediate.
void addImmediate(VuProgramCache& vu, int pass, bool fiveBits) {
    if (pass == kVuPassAnalysis) noteImmediate(vu);
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const int is = fieldIs(vu.code);
    const bool backup = recVuCurrentPair(vu).saveVi;
    const int32_t imm = fiveBits ? imm5(vu.code) : imm15(vu.code);
    const bool fromMemory = immediatesFromMemory(vu);
    if (is == 0) {
        const EmitterReg r = alloc.bindViReg(-1, fieldIt(vu.code), backup);
        if (fromMemory)
            immediateAtRunTime(vu, r, fiveBits);
        else
            emitMovImm(r, imm);
        alloc.clearNeeded(r);
        return;
    }
    const EmitterReg r = alloc.bindViReg(is, fieldIt(vu.code), backup);
    if (fromMemory) {
        immediateAtRunTime(vu, eax, fiveBits);
        emitAlu(AluOp::Add, r, eax);
    } else if (imm != 0) {
        emitAlu(AluOp::Add, r, imm);
    }
    alloc.clearNeeded(r);
}

// The analysis of RINIT and RXOR: fs.fsf read, R written.
void noteReadsFieldWritesR(VuProgramCache& vu) {
    recVuNoteVfRead(vu, recVuCurrentPair(vu).lowerVfReads[0], recVuFs(vu.code), recVuFieldMask(fsf(vu.code)));
    vu.compile.latency.r = kRLatency;
}

// The 23 value bits of fs.fsf in eax; false for a field of VF00 that reads 0.
bool fieldBitsIntoEax(VuProgramCache& vu, EmitterReg& held) {
    const int fs = recVuFs(vu.code);
    const int field = fsf(vu.code);
    if (fs == 0 && field != 3) return false;
    held = vu.allocator->bindVfReg(fs, 0, recVuFieldMask(field), true);
    emitMovd(eax, held);
    emitAlu(AluOp::And, eax, kRValueBits);
    return true;
}

// VF[ft].dest = the value in `value` (a general register), broadcast over the dest fields.
void broadcastIntoFt(VuProgramCache& vu, EmitterReg value) {
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg d = alloc.bindVfReg(-1, recVuFt(vu.code), recVuDestMask(vu.code), true);
    emitMovd(d, value);
    if (!singleField(vu)) emitSimdImm(SimdOp::Pshufd, d, d, 0x00);
    alloc.clearNeeded(d);
}

// XTOP (TOP) and XITOP (ITOP, masked to the VU's memory) from the VU's VIF.
void vifTransfer(VuProgramCache& vu, int pass, bool itop) {
    const int it = fieldIt(vu.code);
    if (pass == kVuPassAnalysis) {
        if (!itop && vu.index == 0) {
            recVuCurrentPair(vu).lowerSkipped = true;
            return;
        }
        if (it == 0) recVuCurrentPair(vu).lowerSkipped = true;
        recVuNoteViWrite(vu, it, kViLatency);
    }
    if (pass != kVuPassCode) return;
    const MqvuVifRegisters& vif = vu.index == 1 ? mqvuVif1Registers() : mqvuVif0Registers();
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg r = alloc.bindViReg(-1, it, recVuCurrentPair(vu).saveVi);
    emitMovExtendWord(WordExtend::Zero, r, at(itop ? &vif.itop.value : &vif.top.value, 2));
    if (itop) emitAlu(AluOp::And, r, vu.index == 1 ? kVu1TopMask : kVu0TopMask);
    alloc.clearNeeded(r);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Integer arithmetic

void mVU_IADD(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteThreeRegister(vu);
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const int is = fieldIs(vu.code);
    const int it = fieldIt(vu.code);
    const bool backup = recVuCurrentPair(vu).saveVi;
    if (is != 0 && it != 0) {
        const EmitterReg t = alloc.bindViReg(it, -1);
        const EmitterReg s = alloc.bindViReg(is, fieldId(vu.code), backup);
        emitAlu(AluOp::Add, s, t);
        alloc.clearNeeded(t);
        alloc.clearNeeded(s);
        return;
    }
    const EmitterReg s = alloc.bindViReg(is != 0 ? is : it, -1);
    const EmitterReg d = alloc.bindViReg(-1, fieldId(vu.code), backup);
    emitMov(d, s);
    alloc.clearNeeded(s);
    alloc.clearNeeded(d);
}

void mVU_ISUB(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteThreeRegister(vu);
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const int is = fieldIs(vu.code);
    const int it = fieldIt(vu.code);
    const bool backup = recVuCurrentPair(vu).saveVi;
    if (is == it) {
        const EmitterReg d = alloc.bindViReg(-1, fieldId(vu.code), backup);
        emitAlu(AluOp::Xor, d, d);
        alloc.clearNeeded(d);
        return;
    }
    const EmitterReg t = alloc.bindViReg(it, -1);
    const EmitterReg s = alloc.bindViReg(is, fieldId(vu.code), backup);
    emitAlu(AluOp::Sub, s, t);
    alloc.clearNeeded(t);
    alloc.clearNeeded(s);
}

void mVU_IAND(VuProgramCache& vu, int pass) {
    logicOp(vu, pass, AluOp::And);
}

void mVU_IOR(VuProgramCache& vu, int pass) {
    logicOp(vu, pass, AluOp::Or);
}

void mVU_IADDI(VuProgramCache& vu, int pass) {
    addImmediate(vu, pass, true);
}

void mVU_IADDIU(VuProgramCache& vu, int pass) {
    addImmediate(vu, pass, false);
}

void mVU_ISUBIU(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteImmediate(vu);
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg r = alloc.bindViReg(fieldIs(vu.code), fieldIt(vu.code), recVuCurrentPair(vu).saveVi);
    if (immediatesFromMemory(vu)) {
        immediateAtRunTime(vu, eax, false);
        emitAlu(AluOp::Sub, r, eax);
    } else if (const int32_t imm = imm15(vu.code); imm != 0) {
        emitAlu(AluOp::Sub, r, imm);
    }
    alloc.clearNeeded(r);
}

// ---------------------------------------------------------------------------------------------------------
// Moves

void mVU_MOVE(VuProgramCache& vu, int pass) {
    const int fs = recVuFs(vu.code);
    const int ft = recVuFt(vu.code);
    const int mask = recVuDestMask(vu.code);
    if (pass == kVuPassAnalysis) {
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        if (ft == 0 || ft == fs) pair.lowerSkipped = true;
        recVuNoteVfRead(vu, pair.lowerVfReads[0], fs, mask);
        recVuNoteLowerVfWrite(vu, ft, mask);
    }
    if (pass != kVuPassCode) return;
    // The allocator takes VF[fs] as the new value of VF[ft]'s dest fields; no instruction moves anything.
    vu.allocator->clearNeeded(vu.allocator->bindVfReg(fs, ft, mask, true));
}

void mVU_MR32(VuProgramCache& vu, int pass) {
    const int fs = recVuFs(vu.code);
    const int ft = recVuFt(vu.code);
    const int mask = recVuDestMask(vu.code);
    if (pass == kVuPassAnalysis) {
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        if (ft == 0) pair.lowerSkipped = true;
        const int rotated = (mask >> 1) | ((mask & 1) << 3);  // dest x reads y, ..., dest w reads x
        recVuNoteVfRead(vu, pair.lowerVfReads[0], fs, rotated);
        recVuNoteLowerVfWrite(vu, ft, mask);
    }
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg s = alloc.bindVfReg(fs, -1, 0, true);
    const EmitterReg d = alloc.bindVfReg(-1, ft, mask, true);
    uint8_t shuffle = 0x39;  // y, z, w, x
    switch (mask) {
        case 8:
            shuffle = 0x55;
            break;
        case 4:
            shuffle = 0xAA;
            break;
        case 2:
            shuffle = 0xFF;
            break;
        case 1:
            shuffle = 0x00;
            break;
        default:
            break;
    }
    emitSimdImm(SimdOp::Pshufd, d, s, shuffle);
    alloc.clearNeeded(d);
    alloc.clearNeeded(s);
}

void mVU_MTIR(VuProgramCache& vu, int pass) {
    const int it = fieldIt(vu.code);
    if (pass == kVuPassAnalysis) {
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        if (it == 0) pair.lowerSkipped = true;
        recVuNoteVfRead(vu, pair.lowerVfReads[0], recVuFs(vu.code), recVuFieldMask(fsf(vu.code)));
        recVuNoteViWrite(vu, it, kViLatency);
    }
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg s = alloc.bindVfReg(recVuFs(vu.code), 0, recVuFieldMask(fsf(vu.code)), true);
    const EmitterReg r = alloc.bindViReg(-1, it, recVuCurrentPair(vu).saveVi);
    emitMovd(r, s);
    alloc.clearNeeded(s);
    alloc.clearNeeded(r);
}

void mVU_MFIR(VuProgramCache& vu, int pass) {
    const int is = fieldIs(vu.code);
    const int ft = recVuFt(vu.code);
    if (pass == kVuPassAnalysis) {
        if (ft == 0) recVuCurrentPair(vu).lowerSkipped = true;
        recVuNoteViRead(vu, 0, is);
        recVuNoteLowerVfWrite(vu, ft, recVuDestMask(vu.code));
    }
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg d = alloc.bindVfReg(-1, ft, recVuDestMask(vu.code), true);
    if (is == 0) {
        emitSimd(SimdOp::Pxor, d, d, d);
    } else {
        // Sign-extended through eax: VI[is]'s own register keeps its value and what the allocator knows of it.
        const EmitterReg r = alloc.bindViReg(is, -1);
        emitMovExtendWord(WordExtend::Sign, eax, r.withSize(2));
        emitMovd(d, eax);
        if (!singleField(vu)) emitSimdImm(SimdOp::Pshufd, d, d, 0x00);
        alloc.clearNeeded(r);
    }
    alloc.clearNeeded(d);
}

void mVU_MFP(VuProgramCache& vu, int pass) {
    const int ft = recVuFt(vu.code);
    if (pass == kVuPassAnalysis) {
        if (vu.index == 0 || ft == 0) recVuCurrentPair(vu).lowerSkipped = true;
        if (vu.index == 1) recVuNoteLowerVfWrite(vu, ft, recVuDestMask(vu.code));
    }
    if (pass != kVuPassCode) return;
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg d = alloc.bindVfReg(-1, ft, recVuDestMask(vu.code), true);
    emitSimdImm(SimdOp::Pshufd, d, xmm15, recVuCurrentPair(vu).pRead == 1 ? 0xFF : 0xAA);
    alloc.clearNeeded(d);
}

// ---------------------------------------------------------------------------------------------------------
// Random numbers

void mVU_RINIT(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteReadsFieldWritesR(vu);
    if (pass != kVuPassCode) return;
    EmitterReg held = EmitterReg::empty();
    if (!fieldBitsIntoEax(vu, held)) {
        emitMov(rRegister(vu), kROne);
        return;
    }
    emitAlu(AluOp::Or, eax, kROne);
    emitMov(rRegister(vu), eax);
    vu.allocator->clearNeeded(held);
}

void mVU_RXOR(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteReadsFieldWritesR(vu);
    if (pass != kVuPassCode) return;
    EmitterReg held = EmitterReg::empty();
    if (!fieldBitsIntoEax(vu, held)) return;
    emitAlu(AluOp::Xor, rRegister(vu), eax);
    vu.allocator->clearNeeded(held);
}

void mVU_RGET(VuProgramCache& vu, int pass) {
    const int ft = recVuFt(vu.code);
    if (pass == kVuPassAnalysis) {
        if (ft == 0) recVuCurrentPair(vu).lowerSkipped = true;
        recVuNoteLowerVfWrite(vu, ft, recVuDestMask(vu.code));
        vu.compile.latency.r = kRLatency;
    }
    // Beside an upper op that writes the same VF the pair drops the lower write.
    if (pass != kVuPassCode || recVuCurrentPair(vu).dropLowerVf) return;
    emitMov(eax, rRegister(vu));
    broadcastIntoFt(vu, eax);
}

void mVU_RNEXT(VuProgramCache& vu, int pass) {
    const int ft = recVuFt(vu.code);
    if (pass == kVuPassAnalysis) {
        if (ft == 0)
            recVuCurrentPair(vu).dropLowerVf = true;
        else
            recVuNoteLowerVfWrite(vu, ft, recVuDestMask(vu.code));
        vu.compile.latency.r = kRLatency;
    }
    if (pass != kVuPassCode) return;
    // A 23-bit shift register: R = ((R << 1) | (bit 4 XOR bit 22)) & 0x7FFFFF, under 1.0's exponent.
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg g = alloc.bindViReg(-1, -1);
    emitMov(g, rRegister(vu));
    emitMov(eax, g);
    emitShift(ShiftOp::Shr, eax, 4);
    emitAlu(AluOp::And, eax, 1);
    emitMov(ecx, g);
    emitShift(ShiftOp::Shr, ecx, 22);
    emitAlu(AluOp::And, ecx, 1);
    emitShift(ShiftOp::Shl, g, 1);
    emitAlu(AluOp::Xor, eax, ecx);
    emitAlu(AluOp::Xor, g, eax);
    emitAlu(AluOp::And, g, kRValueBits);
    emitAlu(AluOp::Or, g, kROne);
    emitMov(rRegister(vu), g);
    if (!recVuCurrentPair(vu).dropLowerVf) broadcastIntoFt(vu, g);
    alloc.clearNeeded(g);
}

// ---------------------------------------------------------------------------------------------------------
// Transfers

void mVU_XTOP(VuProgramCache& vu, int pass) {
    vifTransfer(vu, pass, false);
}

void mVU_XITOP(VuProgramCache& vu, int pass) {
    vifTransfer(vu, pass, true);
}

void mVU_XGKICK(VuProgramCache& vu, int pass) {
    const bool timed = mqvuUnitSettings().applied.xgkickTiming;
    const int is = fieldIs(vu.code);
    if (pass == kVuPassAnalysis) {
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        if (vu.index == 0) {
            pair.lowerSkipped = true;
            return;
        }
        pair.isKick = true;
        recVuNoteViRead(vu, 0, is);
        if (!timed) {
            if (vu.compile.state.kickWait > pair.stall) pair.stall = vu.compile.state.kickWait;
            vu.compile.latency.kick = 1;
        }
    }
    if (pass != kVuPassCode) return;
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    VuRegAllocator& alloc = *vu.allocator;
    VuUnitState& vu1 = recVuRegisters(1);
    alloc.flushRegisters(false);
    if (pair.kickDue) {
        // The delayed transfer of the XGKICK before, due at this pair.
        recVuEmitDelayedKick(vu);
        pair.kickDue = false;
    }
    {
        // A kick still in progress is sent to its end first, and the program waits for it.
        const VuCallerSavedSpill spill(vu);
        emitMov(ecx, at(&vu.runBudget, 4));
        emitAlu(AluOp::Sub, ecx, at(&vu.cyclesLeft, 4));
        emitAlu(AluOp::Add, ecx, at(&vu.kickClock, 4));
        emitAlu(AluOp::Add, ecx, static_cast<int32_t>(pair.cycleInBlock - vu.compile.blockCycles));
        emitCallWithArgs(reinterpret_cast<const void*>(&recVuXgkickBeforeKick), ecx);
    }
    const EmitterReg r = alloc.bindViReg(is, -1);
    if (timed) {
        emitMov(at(&vu1.xgkickEnable, 4), 1);
        emitMov(at(&vu1.xgkickEndPacket, 4), 0);
        emitMov(at(&vu1.xgkickSizeRemaining, 4), 0);
        emitMov(at(&vu1.xgkickCycleCount, 4), 0);
        // The cycle the kick starts at: the cycles run so far in this run, on top of VU1's counter.
        emitMov(ecx, at(&vu.runBudget, 4));
        emitAlu(AluOp::Sub, ecx, at(&vu.cyclesLeft, 4));
        emitAlu(AluOp::Add, ecx, at(&vu1.cycle, 4));
        emitMov(at(&vu1.xgkickLastCycle, 4), ecx);
        emitMov(eax, r);
        emitAlu(AluOp::And, eax, kKickQwordMask);
        emitShift(ShiftOp::Shl, eax, 4);
        emitMov(at(&vu1.xgkickAddr, 4), eax);
    } else {
        // The transfer happens at the pair the analysis marks with kickDue.
        emitMov(at(&vu.kickAddress, 4), r);
    }
    alloc.clearNeeded(r);
}
