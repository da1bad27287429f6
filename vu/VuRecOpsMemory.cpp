// The loads and stores of VU data memory: LQ, LQD, LQI, SQ, SQD, SQI, ILW, ILWR, ISW and ISWR.
//
// A quadword index wraps to the VU's memory: 0x3FF on VU1, 0xFF on VU0, where an index with bit 10 set reaches
// VU1's register block instead (its low 6 bits pick one of VF00-VF31 or the 32 VI slots). With the base register
// VI00 and the immediates compiled in, the address is known at compile time. LQD and SQD with VI00 address the
// last quadword (VU1: 0x3FF0); ILW and ILWR read the first of the dest fields x, y, z (else w).

#include <climits>

#include "vu/VuRecOps.h"

namespace {

constexpr uint32_t kQwordShift = 4;
constexpr int32_t kVu1QwordMask = 0x3FF;
constexpr int32_t kVu0QwordMask = 0xFF;
constexpr int32_t kVu0WindowBit = 0x400;
constexpr int32_t kVu0WindowMask = 0x3F;
constexpr int32_t kLastQwordOffset = 0x3FF0;
constexpr int kAllFour = 0xF;

int fieldIs(uint32_t code) {
    return static_cast<int>((code >> 11) & 15);
}
int fieldIt(uint32_t code) {
    return static_cast<int>((code >> 16) & 15);
}
int32_t imm11(uint32_t code) {
    return static_cast<int32_t>(code << 21) >> 21;
}

bool immediatesFromMemory(const VuProgramCache& vu) {
    return mqvuUnitSettings().applied.iBitFromMemory && !vu.macroMode;
}

uint8_t* dataMemory(const VuProgramCache& vu) {
    return recVuRegisters(vu.index).dataMem;
}

EmitterMemRef absoluteAt(const uint8_t* address) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address));
}

// The operand of the quadword whose index is in eax: wrapped to the VU's memory (or VU0's window into VU1's
// registers), scaled and based on the VU's data memory.
EmitterMemRef qwordAtEax(VuProgramCache& vu) {
    uint8_t* const data = dataMemory(vu);
    if (vu.index == 1) {
        emitAlu(AluOp::And, eax, kVu1QwordMask);
        emitShift(ShiftOp::Shl, eax, kQwordShift);
    } else {
        emitTestRegImm(eax, kVu0WindowBit);
        const EmitterPendingJump window = emitPendingJump(1, kCondNotEqual);
        emitAlu(AluOp::And, eax, kVu0QwordMask);
        const EmitterPendingJump done = emitPendingJump(4, kCondAlways);
        landPendingJump(window);
        emitAlu(AluOp::And, eax, kVu0WindowMask);
        const int64_t toVu1 =
            (reinterpret_cast<int64_t>(&recVuRegisters(1)) - reinterpret_cast<int64_t>(data)) >> kQwordShift;
        if (toVu1 >= INT32_MIN && toVu1 <= INT32_MAX) {
            emitAlu(AluOp::Add, rax, static_cast<int32_t>(toVu1));
        } else {
            emitMovImm64(rcx, static_cast<uint64_t>(toVu1));
            emitAlu(AluOp::Add, rax, rcx);
        }
        landPendingJump(done);
        emitShift(ShiftOp::Shl, rax, kQwordShift);
    }
    return EmitterMemRef(emitFarAddressOperand(rcx, reinterpret_cast<uint64_t>(data), EmitterAddress(rax)));
}

// VI[base] + imm11: a compile-time address when the base is VI00 and the immediate is compiled in (on VU0 only
// inside its own memory), else computed at run time.
EmitterMemRef offsetOperand(VuProgramCache& vu, int base) {
    const int32_t imm = imm11(vu.code);
    const bool fromMemory = immediatesFromMemory(vu);
    if (!fromMemory && base == 0) {
        if (vu.index == 1) return absoluteAt(dataMemory(vu) + ((imm & kVu1QwordMask) << kQwordShift));
        if (!(imm & kVu0WindowBit)) return absoluteAt(dataMemory(vu) + ((imm & kVu0QwordMask) << kQwordShift));
    }
    vu.allocator->readViInto(eax, base, false);
    if (fromMemory) {
        // The immediate as the instruction word in micro memory holds it now.
        const uint8_t* word = recVuRegisters(vu.index).microMem + vu.compile.pcWord * 4;
        emitMov(ecx, EmitterMemRef::absolute(reinterpret_cast<uint64_t>(word), 4));
        emitShift(ShiftOp::Shl, ecx, 21);
        emitShift(ShiftOp::Sar, ecx, 21);
        emitAlu(AluOp::Add, eax, ecx);
    } else if (imm != 0) {
        emitAlu(AluOp::Add, eax, imm);
    }
    return qwordAtEax(vu);
}

// VI[base] alone (ILWR, ISWR): with VI00 the first quadword.
EmitterMemRef registerOperand(VuProgramCache& vu, int base) {
    if (base == 0) return absoluteAt(dataMemory(vu));
    vu.allocator->readViInto(eax, base, false);
    return qwordAtEax(vu);
}

// LQD/SQD (decrement first) and LQI/SQI (increment after): the base is updated and the access uses the new
// or the old value. With VI00 on VU1 no VI changes and the address is the last quadword (decrement) or the
// first.
EmitterMemRef updatedOperand(VuProgramCache& vu, int base, bool decrement, WordExtend extend) {
    if (base == 0 && vu.index == 1) return absoluteAt(dataMemory(vu) + (decrement ? kLastQwordOffset : 0));
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg r = alloc.bindViReg(base, base, recVuCurrentPair(vu).saveVi);
    if (decrement) {
        emitIncDec(true, r);
        emitMovExtendWord(extend, eax, r.withSize(2));
    } else {
        emitMovExtendWord(extend, eax, r.withSize(2));
        emitIncDec(false, r);
    }
    alloc.clearNeeded(r);
    return qwordAtEax(vu);
}

// Only the VI update of LQD/LQI when the load is dropped (ft is VF00, or the upper op writes the same VF).
void updateOnly(VuProgramCache& vu, int base, bool decrement) {
    if (base == 0) return;
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg r = alloc.bindViReg(base, base, recVuCurrentPair(vu).saveVi);
    emitIncDec(decrement, r);
    alloc.clearNeeded(r);
}

EmitterMemRef plus(EmitterMemRef mem, int64_t bytes) {
    mem.displacement += bytes;
    return mem;
}

// The byte offset ILW and ILWR read at: the first of x, y, z in dest, else w.
int integerFieldOffset(uint32_t code) {
    const int mask = recVuDestMask(code);
    return mask & 8 ? 0 : mask & 4 ? 4 : mask & 2 ? 8 : 12;
}

// Analysis of LQ, SQ, ILW, ISW and their register forms.
void noteLoad(VuProgramCache& vu) {
    recVuNoteViRead(vu, 0, fieldIs(vu.code));
    const int ft = recVuFt(vu.code);
    if (ft == 0)
        recVuCurrentPair(vu).lowerSkipped = true;
    else
        recVuNoteLowerVfWrite(vu, ft, recVuDestMask(vu.code));
}
void noteStore(VuProgramCache& vu) {
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    pair.writesMemory = true;
    recVuNoteVfRead(vu, pair.lowerVfReads[0], recVuFs(vu.code), recVuDestMask(vu.code));
    recVuNoteViRead(vu, 0, fieldIt(vu.code));
}
void noteIntegerLoad(VuProgramCache& vu) {
    const int it = fieldIt(vu.code);
    if (it == 0) {
        recVuCurrentPair(vu).lowerSkipped = true;
        return;
    }
    recVuNoteViRead(vu, 0, fieldIs(vu.code));
    recVuNoteViWrite(vu, it, 4);
}
void noteIntegerStore(VuProgramCache& vu) {
    recVuCurrentPair(vu).writesMemory = true;
    recVuNoteViRead(vu, 0, fieldIs(vu.code));
    recVuNoteViRead(vu, 1, fieldIt(vu.code));
}
void noteUpdatedLoad(VuProgramCache& vu) {
    const int is = fieldIs(vu.code);
    const int ft = recVuFt(vu.code);
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    recVuNoteViRead(vu, 0, is);
    if (ft != 0) {
        recVuNoteLowerVfWrite(vu, ft, recVuDestMask(vu.code));
        recVuNoteViWrite(vu, is, 1);
    } else if (is == 0) {
        pair.lowerSkipped = true;
    } else {
        pair.dropLowerVf = true;
        recVuNoteViWrite(vu, is, 1);
    }
}
void noteUpdatedStore(VuProgramCache& vu) {
    noteStore(vu);
    recVuNoteViWrite(vu, fieldIt(vu.code), 1);
}

// VF[ft].dest from the operand `address` gives.
template <typename Address>
void loadInto(VuProgramCache& vu, Address address) {
    VuRegAllocator& alloc = *vu.allocator;
    const int mask = recVuDestMask(vu.code);
    const EmitterReg d = alloc.bindVfReg(-1, recVuFt(vu.code), mask, true);
    recVuLoadVf(d, address(), mask);
    alloc.clearNeeded(d);
}

// VF[fs].dest into the operand `address` gives; the other fields of memory stay.
template <typename Address>
void storeFrom(VuProgramCache& vu, Address address) {
    VuRegAllocator& alloc = *vu.allocator;
    const int mask = recVuDestMask(vu.code);
    const EmitterReg s = alloc.bindVfReg(recVuFs(vu.code), mask == kAllFour ? -1 : 0, mask, true);
    recVuStoreVf(s, address(), mask, true);
    alloc.clearNeeded(s);
}

// The address is formed before the destination is bound: `ILW VIn, k(VIn)` reads its base first.
template <typename Address>
void loadInteger(VuProgramCache& vu, Address address) {
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterMemRef operand = plus(address(), integerFieldOffset(vu.code)).sized(2);
    const EmitterReg r = alloc.bindViReg(-1, fieldIt(vu.code), recVuCurrentPair(vu).saveVi);
    emitMovExtendWord(WordExtend::Zero, r, operand);
    alloc.clearNeeded(r);
}

// VI[it] zero-extended into every dest field.
template <typename Address>
void storeInteger(VuProgramCache& vu, Address address) {
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg r = alloc.bindViReg(fieldIt(vu.code), -1, false, true);
    const int mask = recVuDestMask(vu.code);
    VuComponentStore store(address(), r);
    for (int field = 0; field < 4; ++field)
        if (mask & (8 >> field)) store.store(4 * field);
    alloc.clearNeeded(r);
}

}  // namespace

void mVU_LQ(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteLoad(vu);
    if (pass == kVuPassCode) loadInto(vu, [&vu] { return offsetOperand(vu, fieldIs(vu.code)); });
}

void mVU_LQD(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteUpdatedLoad(vu);
    if (pass != kVuPassCode) return;
    if (recVuCurrentPair(vu).dropLowerVf) {
        updateOnly(vu, fieldIs(vu.code), true);
        return;
    }
    loadInto(vu, [&vu] { return updatedOperand(vu, fieldIs(vu.code), true, WordExtend::Sign); });
}

void mVU_LQI(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteUpdatedLoad(vu);
    if (pass != kVuPassCode) return;
    if (recVuCurrentPair(vu).dropLowerVf) {
        updateOnly(vu, fieldIs(vu.code), false);
        return;
    }
    loadInto(vu, [&vu] { return updatedOperand(vu, fieldIs(vu.code), false, WordExtend::Sign); });
}

void mVU_SQ(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteStore(vu);
    if (pass == kVuPassCode) storeFrom(vu, [&vu] { return offsetOperand(vu, fieldIt(vu.code)); });
}

void mVU_SQD(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteUpdatedStore(vu);
    if (pass == kVuPassCode)
        storeFrom(vu, [&vu] { return updatedOperand(vu, fieldIt(vu.code), true, WordExtend::Zero); });
}

void mVU_SQI(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteUpdatedStore(vu);
    if (pass == kVuPassCode)
        storeFrom(vu, [&vu] { return updatedOperand(vu, fieldIt(vu.code), false, WordExtend::Zero); });
}

void mVU_ILW(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteIntegerLoad(vu);
    if (pass == kVuPassCode) loadInteger(vu, [&vu] { return offsetOperand(vu, fieldIs(vu.code)); });
}

void mVU_ILWR(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteIntegerLoad(vu);
    if (pass == kVuPassCode) loadInteger(vu, [&vu] { return registerOperand(vu, fieldIs(vu.code)); });
}

void mVU_ISW(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteIntegerStore(vu);
    if (pass == kVuPassCode) storeInteger(vu, [&vu] { return offsetOperand(vu, fieldIs(vu.code)); });
}

void mVU_ISWR(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) noteIntegerStore(vu);
    if (pass == kVuPassCode) storeInteger(vu, [&vu] { return registerOperand(vu, fieldIs(vu.code)); });
}
