// The flag instructions (FCEQ ... FCGET) and the analysis rules every lower translator shares.
//
// Flag readers read the instance the block compiler chose for their pair: status instances live in r12d-r15d in
// the recompiler's layout (bits 0-3 sticky zero per field, 4-7 sticky sign, 8-11 zero, 12-15 sign, 16-19 U, O,
// I, D, 22-25 US, OS, IS, DS), MAC and clip instances in the VU's program cache; a clip instance above 3 is the
// VU's clip flag itself. The status readers convert to the architectural layout (Z, S, U, O, I, D, ZS, SS, US,
// OS, IS, DS in bits 0-11).

#include "common/Console.h"
#include "vu/VuRecOps.h"

namespace {

constexpr int32_t kAnalysisColor = 2;
constexpr uint8_t kExactStatus = 1, kExactMac = 2, kExactClip = 4;
constexpr int kFlagReadersWindow = 4;  // the first pairs of a block, whose flags the entry state must pin
constexpr int kWalkMarks = 4;
constexpr uint32_t kWalkMinCycles = 3;
constexpr int kVi1 = 1;

// Groups of the recompiler's status layout and the architectural bit each collapses into.
struct StatusGroup {
    int32_t internal;
    int32_t architectural;
};
constexpr StatusGroup kStatusGroups[] = {{0x0F00, 0x1}, {0xF000, 0x2}, {0x000F, 0x40}, {0x00F0, 0x80}};
constexpr int32_t kStickyKept = 0xFFF00;  // Z, S, U, O, I, D
constexpr uint32_t kFlagBitsShift = 14;   // bits 16-25 of the layout are bits 2-11 of the architectural flag
constexpr uint32_t kShiftedFlagBits = 0xF3C;
constexpr uint32_t kStickyImmediateBits = 0xFC0;
constexpr int32_t kClipGetBits = 0xFFF;
constexpr int32_t kClip24 = 0xFFFFFF;

EmitterMemRef at(const void* address, int32_t size = 0) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address), size);
}

int fieldIs(uint32_t code) {
    return static_cast<int>((code >> 11) & 15);
}
int fieldIt(uint32_t code) {
    return static_cast<int>((code >> 16) & 15);
}
uint32_t imm12(uint32_t code) {
    return ((code >> 10) & 0x800) | (code & 0x7FF);
}
int32_t imm24(uint32_t code) {
    return static_cast<int32_t>(code & 0xFFFFFF);
}

// An architectural status value in the recompiler's layout.
int32_t toInternalStatus(uint32_t flags) {
    int32_t out = static_cast<int32_t>((flags & kShiftedFlagBits) << kFlagBitsShift);
    for (const StatusGroup& g : kStatusGroups)
        if (flags & static_cast<uint32_t>(g.architectural)) out |= g.internal;
    return out;
}

EmitterMemRef clipInstance(VuProgramCache& vu, int instance) {
    if (instance > 3) return at(&recVuRegisters(vu.index).vi[kViClip], 4);
    return at(&vu.clipInstances[instance], 4);
}

// A flag reader in the block's first pairs whose entry state leaves that flag free is expected only at a
// program's first block.
void checkEntryPins(VuProgramCache& vu, uint8_t bit, char flag) {
    VuBlockCompileState& c = vu.compile;
    if (c.pairCount >= kFlagReadersWindow || (c.block->pState.exactFlags & bit)) return;
    ConsoleDevColorf(kAnalysisColor, "microVU%d: pState's %cFlag Info was expected to be set [%04x]",
                     static_cast<int>(vu.index), flag, recVuPairAddress(c.pcWord));
}

// The flag writers before a MAC or status reader whose results the reader may see get them computed: the MAC
// flag and the non-sticky status bits. After four marks the walk stops at the first earlier pair whose upper op
// writes a VF. Before a status reader, the writers whose results it may not see yet keep their own status
// instances, so that their sticky bits do not reach the reader early.
void markFlagWriters(VuProgramCache& vu, bool macForm) {
    VuBlockCompileState& c = vu.compile;
    uint32_t pc = c.pcWord;
    uint32_t j = 0;
    int marks = 0;
    for (uint32_t i = c.pairCount; i > 0; --i, ++j) {
        j += recVuPairAt(vu, pc).stall;
        pc = (pc - 2) & vu.programMask;
        VuInstructionInfo& earlier = recVuPairAt(vu, pc);
        if (marks >= kWalkMarks && earlier.upperVfWrite.reg != 0) break;
        if (earlier.statusUse.updates && j >= kWalkMinCycles) {
            if (macForm) earlier.macUse.updates = true;
            earlier.statusUse.updatesNonSticky = true;
            ++marks;
        } else if (earlier.statusUse.updates && !macForm) {
            earlier.statusUse.keepsInstance = true;
        }
    }
}

enum class ClipRead : uint8_t { And, Eq, Or, Get };

void clipReader(VuProgramCache& vu, int pass, ClipRead kind) {
    const int target = kind == ClipRead::Get ? fieldIt(vu.code) : kVi1;
    if (pass == kVuPassAnalysis) {
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        pair.lowerFirst = true;
        pair.readsFlags = true;
        checkEntryPins(vu, kExactClip, 'c');
        recVuNoteViWrite(vu, target, 1);
    }
    if (pass == kVuPassFlags) vu.compile.state.exactFlags |= kExactClip;
    if (pass != kVuPassCode) return;
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg r = alloc.bindViReg(-1, target, pair.saveVi);
    emitMov(r, clipInstance(vu, pair.clipUse.readInst));
    const int32_t imm = imm24(vu.code);
    switch (kind) {
        case ClipRead::And:  // 1 when clip AND imm24 is not 0
            emitAlu(AluOp::And, r, imm);
            emitAlu(AluOp::Add, r, kClip24);
            emitShift(ShiftOp::Shr, r, 24);
            break;
        case ClipRead::Eq:  // 1 when clip equals imm24
            emitAlu(AluOp::Xor, r, imm);
            emitAlu(AluOp::Sub, r, 1);
            emitShift(ShiftOp::Shr, r, 31);
            break;
        case ClipRead::Or:  // 1 when clip OR imm24 is 0xFFFFFF
            emitAlu(AluOp::Or, r, imm);
            emitAlu(AluOp::Add, r, 1);
            emitShift(ShiftOp::Shr, r, 24);
            break;
        case ClipRead::Get:
            emitAlu(AluOp::And, r, kClipGetBits);
            break;
    }
    alloc.clearNeeded(r);
}

enum class MacRead : uint8_t { And, Eq, Or };

void macReader(VuProgramCache& vu, int pass, MacRead kind) {
    const int is = fieldIs(vu.code);
    const int it = fieldIt(vu.code);
    if (pass == kVuPassAnalysis) {
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        pair.readsFlags = true;
        recVuNoteViRead(vu, 0, is);
        if (it == 0) {
            pair.lowerSkipped = true;
            return;
        }
        recVuNoteViWrite(vu, it, 1);
        pair.lowerFirst = true;
        markFlagWriters(vu, true);
        checkEntryPins(vu, kExactMac, 'm');
    }
    if (pass == kVuPassFlags) vu.compile.state.exactFlags |= kExactMac;
    if (pass != kVuPassCode) return;
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    VuRegAllocator& alloc = *vu.allocator;
    emitMovExtendWord(WordExtend::Zero, eax, at(&vu.macInstances[pair.macUse.readInst & 3], 2));
    const EmitterReg r = alloc.bindViReg(is, it, pair.saveVi);
    switch (kind) {
        case MacRead::And:
            emitAlu(AluOp::And, r, eax);
            break;
        case MacRead::Or:
            emitAlu(AluOp::Or, r, eax);
            break;
        case MacRead::Eq:
            // Only the 16 bits of VI[is] are compared: its host register may hold more above them.
            emitAlu(AluOp::Xor, r, eax);
            emitMovExtendWord(WordExtend::Zero, r, r.withSize(2));
            emitAlu(AluOp::Sub, r, 1);
            emitShift(ShiftOp::Shr, r, 31);
            break;
    }
    alloc.clearNeeded(r);
}

// The analysis and flag-pass part of FSAND, FSEQ and FSOR.
void noteStatusReader(VuProgramCache& vu, int pass) {
    const int it = fieldIt(vu.code);
    if (pass == kVuPassAnalysis) {
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        pair.readsFlags = true;
        if (it == 0) {
            pair.lowerSkipped = true;
            return;
        }
        recVuNoteViWrite(vu, it, 1);
        pair.lowerFirst = true;
        markFlagWriters(vu, false);
        checkEntryPins(vu, kExactStatus, 's');
    }
    if (pass == kVuPassFlags) vu.compile.state.exactFlags |= kExactStatus;
}

void checkingMessages(uint32_t imm, const char* name) {
    if (imm & 0xC30) ConsoleDevColorf(kAnalysisColor, "%s: Checking I/D/IS/DS Flags", name);
    if (imm & 0x30C) ConsoleDevColorf(kAnalysisColor, "%s: Checking U/O/US/OS Flags", name);
}

// FSAND and FSOR: the architectural status flag combined with imm12.
void statusLogic(VuProgramCache& vu, int pass, bool isAnd) {
    noteStatusReader(vu, pass);
    if (pass != kVuPassCode) return;
    const uint32_t imm = imm12(vu.code);
    if (isAnd) checkingMessages(imm, "mVU_FSAND");
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg r = alloc.bindViReg(-1, fieldIt(vu.code), pair.saveVi);
    const EmitterReg t = isAnd ? eax : ecx;
    emitAlu(AluOp::Xor, r, r);
    emitMov(t, recVuStatusReg(pair.statusUse.readInst));
    for (const StatusGroup& g : kStatusGroups) {
        emitTestRegImm(t, g.internal);
        const EmitterPendingJump clear = emitPendingJump(1, kCondEqual);
        emitAlu(AluOp::Or, r, g.architectural);
        landPendingJump(clear);
    }
    emitAlu(AluOp::And, t, static_cast<int32_t>(0xFFFF'0000));
    emitShift(ShiftOp::Shr, t, kFlagBitsShift);
    emitAlu(AluOp::Or, r, t);
    emitAlu(isAnd ? AluOp::And : AluOp::Or, r, static_cast<int32_t>(imm));
    alloc.clearNeeded(r);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Analysis rules

void recVuNoteViRead(VuProgramCache& vu, int slot, int reg) {
    if (reg == 0) return;
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    const uint8_t wait = vu.compile.state.viWait[reg & 15];
    if (wait > pair.stall) pair.stall = wait;
    pair.viReads[slot] = {static_cast<uint8_t>(reg), true};
}

void recVuNoteViWrite(VuProgramCache& vu, int reg, uint8_t latency) {
    if (reg == 0) return;
    VuPairLatency& record = vu.compile.latency;
    record.viReg = static_cast<uint8_t>(reg);
    record.vi = latency;
    recVuCurrentPair(vu).viWrite = {static_cast<uint8_t>(reg), true};
}

void recVuNoteLowerVfWrite(VuProgramCache& vu, int reg, int xyzw) {
    if (reg == 0) return;
    VuPairLatency& record = vu.compile.latency;
    VuVfUse& write = recVuCurrentPair(vu).lowerVfWrite;
    write.reg = static_cast<uint8_t>(reg);
    record.lowerVfReg = static_cast<uint8_t>(reg);
    const auto field = [&](int bit, uint8_t& latency, int shift) {
        if (!(xyzw & bit)) return;
        latency = 4;
        record.lowerVf = static_cast<uint16_t>(record.lowerVf | (4 << shift));
    };
    field(8, write.x, 0);
    field(4, write.y, 4);
    field(2, write.z, 8);
    field(1, write.w, 12);
}

// ---------------------------------------------------------------------------------------------------------
// Clip flag

void mVU_FCEQ(VuProgramCache& vu, int pass) {
    clipReader(vu, pass, ClipRead::Eq);
}
void mVU_FCAND(VuProgramCache& vu, int pass) {
    clipReader(vu, pass, ClipRead::And);
}
void mVU_FCOR(VuProgramCache& vu, int pass) {
    clipReader(vu, pass, ClipRead::Or);
}
void mVU_FCGET(VuProgramCache& vu, int pass) {
    clipReader(vu, pass, ClipRead::Get);
}

void mVU_FCSET(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) {
        // Beside CLIP, which reads the clip flag and writes it, the pair drops FCSET.
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        if (pair.clipUse.updates) pair.lowerSkipped = true;
        pair.clipUse.updates = true;
    }
    if (pass != kVuPassCode) return;
    emitMovImm(eax, imm24(vu.code));
    emitMov(clipInstance(vu, recVuCurrentPair(vu).clipUse.writeInst), eax);
}

// ---------------------------------------------------------------------------------------------------------
// MAC flag

void mVU_FMEQ(VuProgramCache& vu, int pass) {
    macReader(vu, pass, MacRead::Eq);
}
void mVU_FMAND(VuProgramCache& vu, int pass) {
    macReader(vu, pass, MacRead::And);
}
void mVU_FMOR(VuProgramCache& vu, int pass) {
    macReader(vu, pass, MacRead::Or);
}

// ---------------------------------------------------------------------------------------------------------
// Status flag

void mVU_FSAND(VuProgramCache& vu, int pass) {
    statusLogic(vu, pass, true);
}

void mVU_FSOR(VuProgramCache& vu, int pass) {
    statusLogic(vu, pass, false);
}

void mVU_FSEQ(VuProgramCache& vu, int pass) {
    noteStatusReader(vu, pass);
    if (pass != kVuPassCode) return;
    const uint32_t imm = imm12(vu.code);
    checkingMessages(imm, "mVU_FSEQ");
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg r = alloc.bindViReg(-1, fieldIt(vu.code), pair.saveVi);
    emitMov(r, recVuStatusReg(pair.statusUse.readInst));
    // A group with any field's bit set becomes all set, as the immediate's conversion sets it.
    for (const StatusGroup& g : kStatusGroups) {
        emitTestRegImm(r, g.internal);
        const EmitterPendingJump clear = emitPendingJump(1, kCondEqual);
        emitAlu(AluOp::Or, r, g.internal);
        landPendingJump(clear);
    }
    emitAlu(AluOp::Xor, r, toInternalStatus(imm));
    emitAlu(AluOp::Sub, r, 1);
    emitShift(ShiftOp::Shr, r, 31);
    alloc.clearNeeded(r);
}

void mVU_FSSET(VuProgramCache& vu, int pass) {
    if (pass == kVuPassAnalysis) {
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        pair.isFsset = true;
        pair.readsFlags = true;
    }
    if (pass != kVuPassCode) return;
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    const EmitterReg written = recVuStatusReg(pair.statusUse.writeInst);
    // Without a status update in this pair the instance starts from the previous one.
    if (!pair.statusUse.updates && !pair.divFlagDue) emitMov(written, recVuStatusReg(pair.statusUse.newestInst));
    emitAlu(AluOp::And, written, kStickyKept);
    if (const int32_t sticky = toInternalStatus(imm12(vu.code) & kStickyImmediateBits))
        emitAlu(AluOp::Or, written, sticky);
}
