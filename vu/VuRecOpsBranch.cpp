// The branches and jumps: B, BAL, JR, JALR and the conditional branches IBEQ ... IBGEZ.
//
// A branch emits no jump. Its analysis reports the block's end (the branch kind; the block ends after the delay
// slot), and its code leaves what the end needs: the condition value of a conditional branch or the target of a
// register jump in branchWord, and the link of BAL and JALR. A branch in the delay slot of the branch before it
// makes that one an outer branch and itself a branch in a delay slot: the outer branch's code stores where it
// goes in delayReturn, and the inner one stores where execution continues in delayTarget (delayTarget2 when it
// is compiled in a block of its own, entered with pairMode 2).

#include "common/Console.h"
#include "vu/VuRecOps.h"

namespace {

constexpr uint32_t kKindB = 1, kKindBal = 2, kKindIbeq = 3, kKindIbgez = 4, kKindIbgtz = 5, kKindIblez = 6,
                   kKindIbltz = 7, kKindIbne = 8, kKindJr = 9, kKindJalr = 10;
constexpr uint8_t kExactAll = 7;
constexpr uint8_t kPairModeDelaySlotBranch = 2;
constexpr int32_t kPairBytes = 8;
constexpr uint8_t kPairShift = 3;

constexpr const char* kBranchNames[16] = {"None", "B",  "BAL",  "IBEQ", "IBGEZ", "IBGTZ", "IBLEZ", "IBLTZ",
                                          "IBNE", "JR", "JALR", "N/A",  "N/A",   "N/A",   "N/A",   "N/A"};

int fieldIs(uint32_t code) {
    return static_cast<int>((code >> 11) & 15);
}
int fieldIt(uint32_t code) {
    return static_cast<int>((code >> 16) & 15);
}

EmitterMemRef word(const uint32_t& w) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(&w), 4);
}

// The block being compiled is the one pair of a branch that stood in another branch's delay slot.
bool inDelaySlotBlock(const VuProgramCache& vu) {
    return vu.compile.block->pState.pairMode == kPairModeDelaySlotBranch;
}

const VuInstructionInfo& previousPair(VuProgramCache& vu) {
    return recVuPairAt(vu, vu.compile.pcWord - 2);
}

// Pass 0: a branch in the delay slot of the branch before it in this block, or any branch of a delay-slot
// block, continues elsewhere; the state handed on is that of a delay-slot block, matched only exactly. True
// then.
bool checkDelaySlot(VuProgramCache& vu, uint32_t kind) {
    VuBlockCompileState& c = vu.compile;
    const int index = static_cast<int>(vu.index);
    const uint32_t address = recVuPairAddress(c.pcWord);
    const bool ownBlock = inDelaySlotBlock(vu);
    const bool afterBranch = !ownBlock && c.pairCount != 0 && previousPair(vu).branchKind != 0;
    if (!afterBranch && !ownBlock) return false;

    if (afterBranch) recVuPairAt(vu, c.pcWord - 2).branchHasDelayBranch = true;
    recVuCurrentPair(vu).branchInDelaySlot = true;
    c.state.exactFlags |= kExactAll;
    c.state.pairMode = kPairModeDelaySlotBranch;
    c.state.flagCounts = 0;
    if (afterBranch) {
        ConsoleDevWarningf("microVU%d: %s in %s delay slot! [%04x]  - If game broken report to Moltra Team", index,
                           recVuBranchName(kind), recVuBranchName(previousPair(vu).branchKind), address);
    } else if (kind == kKindBal || kind == kKindJalr) {
        ConsoleErrorf(
            "microVU%d: %s in branch, branch delay slot requires link [%04x] - If game broken report to "
            "Moltra Team",
            index, recVuBranchName(kind), address);
    } else {
        ConsoleDevWarningf("microVU%d: %s in branch, branch delay slot! [%04x] - If game broken report to Moltra Team",
                           index, recVuBranchName(kind), address);
    }
    return true;
}

// B and BAL (and the outer form of a conditional branch): the target into the continuation words.
void storeTargets(VuProgramCache& vu) {
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    const int32_t target = static_cast<int32_t>(recVuBranchTarget(vu, vu.compile.pcWord));
    if (pair.branchHasDelayBranch) emitMov(word(vu.delayReturn), target);
    if (pair.branchInDelaySlot) emitMov(word(inDelaySlotBlock(vu) ? vu.delayTarget2 : vu.delayTarget), target);
}

// The link of BAL and JALR: the pair after the delay slot, as a pair index.
int32_t linkValue(const VuProgramCache& vu) {
    return static_cast<int32_t>((vu.compile.pcWord / 2 + 2) & ((vu.microMemBytes - kPairBytes) / kPairBytes));
}

// The link of a branch in a delay slot: the second pair at the outer branch's destination (its first pair is
// this branch's own delay slot).
void linkAfterOuterTarget(EmitterReg r, const uint32_t& destination) {
    emitMov(r, word(destination));
    emitAlu(AluOp::Add, r, kPairBytes);
    emitShift(ShiftOp::Shr, r, kPairShift);
}

template <uint32_t Kind, int Cc, bool TwoRegisters>
void conditionalBranch(VuProgramCache& vu, int pass) {
    recVuBranchShortcut(vu, pass, static_cast<int>(Kind), 0);
    const int is = fieldIs(vu.code);
    const int it = fieldIt(vu.code);
    if (pass == kVuPassAnalysis) {
        recVuNoteViRead(vu, 0, is);
        if (TwoRegisters) recVuNoteViRead(vu, 1, it);
        if (checkDelaySlot(vu, Kind)) return;
        VuInstructionInfo& pair = recVuCurrentPair(vu);
        recVuFindRecentViWriter(vu, is, pair.readIsBackup);
        if (TwoRegisters) recVuFindRecentViWriter(vu, it, pair.readItBackup);
        return;
    }
    if (pass != kVuPassCode) return;
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    VuRegAllocator& alloc = *vu.allocator;
    if (pair.readIsBackup)
        emitMov(eax, word(vu.oldViValue));
    else
        alloc.readViInto(eax, is, false);
    if (TwoRegisters) {
        if (pair.readItBackup) {
            emitAlu(AluOp::Xor, eax, word(vu.oldViValue));
        } else {
            const EmitterReg t = alloc.bindViReg(it, -1);
            emitAlu(AluOp::Xor, eax, t);
            alloc.clearNeeded(t);
        }
    }
    // The block's end compares the low 16 bits with 0 under the branch's condition.
    if (pair.branchHasDelayBranch || pair.branchInDelaySlot)
        recVuDelaySlotBranchWords(vu, Cc);
    else
        emitMov(word(vu.branchWord), eax);
}

template <uint32_t Kind>
void registerJump(VuProgramCache& vu, int pass) {
    vu.compile.pendingBranch = Kind;
    const int it = fieldIt(vu.code);
    if (pass == kVuPassAnalysis) {
        recVuCurrentPair(vu).branchKind = Kind;
        checkDelaySlot(vu, Kind);
        recVuNoteViRead(vu, 0, fieldIs(vu.code));
        if (Kind == kKindJalr) recVuNoteViWrite(vu, it, 1);
        return;
    }
    if (pass != kVuPassCode) return;
    recVuJumpTargetCode(vu);
    if (Kind != kKindJalr) return;
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg r = alloc.bindViReg(-1, it, pair.saveVi);
    if (!pair.branchInDelaySlot) {
        emitMovImm(r, linkValue(vu), true);
    } else if (inDelaySlotBlock(vu)) {
        linkAfterOuterTarget(r, vu.delayTarget);
    } else {
        ConsoleDevWarningf("Linking JALR from %s branch taken/not taken target! - If game broken report to Moltra Team",
                           recVuBranchName(previousPair(vu).branchKind));
        linkAfterOuterTarget(r, vu.delayReturn);
    }
    alloc.clearNeeded(r);
}

}  // namespace

const char* recVuBranchName(uint32_t kind) {
    return kBranchNames[kind & 15];
}

void mVU_B(VuProgramCache& vu, int pass) {
    recVuBranchShortcut(vu, pass, static_cast<int>(kKindB), 0);
    if (pass == kVuPassAnalysis) checkDelaySlot(vu, kKindB);
    if (pass == kVuPassCode) storeTargets(vu);
}

void mVU_BAL(VuProgramCache& vu, int pass) {
    const int it = fieldIt(vu.code);
    recVuBranchShortcut(vu, pass, static_cast<int>(kKindBal), it);
    if (pass == kVuPassAnalysis) {
        checkDelaySlot(vu, kKindBal);
        recVuNoteViWrite(vu, it, 1);
    }
    if (pass != kVuPassCode) return;
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    VuRegAllocator& alloc = *vu.allocator;
    const EmitterReg r = alloc.bindViReg(-1, it, pair.saveVi);
    if (pair.branchInDelaySlot) {
        ConsoleDevWarningf("Linking BAL from %s branch taken/not taken target! - If game broken report to Moltra Team",
                           recVuBranchName(previousPair(vu).branchKind));
        linkAfterOuterTarget(r, inDelaySlotBlock(vu) ? vu.delayTarget : vu.delayReturn);
    } else {
        emitMovImm(r, linkValue(vu), true);
    }
    alloc.clearNeeded(r);
    storeTargets(vu);
}

void mVU_JR(VuProgramCache& vu, int pass) {
    registerJump<kKindJr>(vu, pass);
}

void mVU_JALR(VuProgramCache& vu, int pass) {
    registerJump<kKindJalr>(vu, pass);
}

void mVU_IBEQ(VuProgramCache& vu, int pass) {
    conditionalBranch<kKindIbeq, kCondEqual, true>(vu, pass);
}
void mVU_IBNE(VuProgramCache& vu, int pass) {
    conditionalBranch<kKindIbne, kCondNotEqual, true>(vu, pass);
}
void mVU_IBLTZ(VuProgramCache& vu, int pass) {
    conditionalBranch<kKindIbltz, kCondLess, false>(vu, pass);
}
void mVU_IBGTZ(VuProgramCache& vu, int pass) {
    conditionalBranch<kKindIbgtz, kCondGreater, false>(vu, pass);
}
void mVU_IBLEZ(VuProgramCache& vu, int pass) {
    conditionalBranch<kKindIblez, kCondLessEqual, false>(vu, pass);
}
void mVU_IBGEZ(VuProgramCache& vu, int pass) {
    conditionalBranch<kKindIbgez, kCondGreaterEqual, false>(vu, pass);
}
