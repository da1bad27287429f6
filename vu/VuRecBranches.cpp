// The ends of blocks at unconditional branches and register jumps, the search through a block's jump cache
// for a register jump's target, the direct links between blocks and the two routines the branch translators
// call.

#include "common/Console.h"
#include "vu/VuRec.h"

namespace {

constexpr int32_t kAnalysisColor = 2;
constexpr uint32_t kJumpSourceShift = 11;  // JR and JALR: the source VI in bits 11-14 of the lower word
constexpr uint32_t kJumpSourceMask = 0xF;
constexpr uint32_t kPairShift = 3;

// Shifting left by 21 and back as a signed value sign-extends the low 11 bits: 0x7FF gives -1 and
// 0x400 gives -1024.
int32_t branchImmediate(uint32_t code) {
    return static_cast<int32_t>(code << 21) >> 21;
}

}  // namespace

// Returns true when the branch can be dropped because it lands where the program goes anyway.
// Otherwise it records the kind in pendingBranch, and during analysis also in the pair, where
// later pairs look for it to learn that they sit in a delay slot.
bool recVuBranchShortcut(VuProgramCache& vu, int pass, int kind, int link) {
    VuBlockCompileState& c = vu.compile;
    // Only a pair of this block can make the branch one in a delay slot: a record of a pair before the
    // block's start belongs to another compile.
    const bool inDelaySlot = c.pairCount > 0 && recVuPairAt(vu, c.pcWord - 2).branchKind != 0;
    // An immediate of 1 targets the pair right after the delay slot, so taken and not taken meet
    // there. A linking branch must stay because it still writes its return address, and one in a
    // delay slot must stay because it runs on from another branch's target.
    const bool shortcut = branchImmediate(vu.code) == 1 && link == 0 && !inDelaySlot;
    switch (pass) {
        case kVuPassAnalysis:
            if (shortcut) {
                ConsoleDevColorf(kAnalysisColor, "microVU%d: Branch Optimization", static_cast<int>(vu.index));
                recVuCurrentPair(vu).lowerSkipped = true;
            } else {
                c.pendingBranch = static_cast<uint32_t>(kind);
                recVuCurrentPair(vu).branchKind = static_cast<uint32_t>(kind);
            }
            break;
        // These passes repeat the test, so a branch that analysis dropped leaves no pendingBranch
        // behind.
        case kVuPassCode:
        case kVuPassFlags:
            if (!shortcut) c.pendingBranch = static_cast<uint32_t>(kind);
            break;
        // Any other pass sets pendingBranch even for a shortcut, though the return value still
        // reports it.
        default:
            c.pendingBranch = static_cast<uint32_t>(kind);
            break;
    }
    return shortcut;
}

// Emits the code that turns the source register into a byte address and stores it for the end of
// the block. The register counts pairs of 8 bytes, and the mask wraps the result into micro
// memory: with 0x1000 bytes, 0x201 becomes 0x1008 and then 8.
void recVuJumpTargetCode(VuProgramCache& vu) {
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    // recVuRegisterJump uses a known target directly, so no word is needed. In a delay slot the
    // word is still written.
    if (pair.jumpConst.known && !pair.branchInDelaySlot) return;
    const int source = static_cast<int>((vu.code >> kJumpSourceShift) & kJumpSourceMask);
    vu.allocator->readViInto(eax, source, false);
    emitShift(ShiftOp::Shl, eax, kPairShift);
    emitAlu(AluOp::And, eax, static_cast<int32_t>(vu.microMemBytes - 8));
    const uint32_t* target = &vu.branchWord;
    // In pair mode 2 delayTarget still holds the target of the jump before, so this one waits in
    // delayTarget2 until recVuJumpViaSearch moves it down.
    if (pair.branchInDelaySlot) target = vu.compile.block->pState.pairMode == 2 ? &vu.delayTarget2 : &vu.delayTarget;
    emitMov(recVuAt(target, 4), eax);
    // A conditional branch in this jump's delay slot that is not taken adds 8 to this word to find
    // where to continue.
    if (pair.branchHasDelayBranch) emitMov(recVuAt(&vu.delayReturn, 4), eax);
}

void recVuUncondBranchEnd(VuProgramCache& vu, VuFlagTimes& times) {
    VuBlockCompileState& c = vu.compile;
    const uint32_t lower = c.pcWord;
    const uint32_t target = recVuBranchTarget(vu, lower);
    const VuInstructionInfo pair = recVuPairAt(vu, lower);
    const EmitterMemRef tpc = recVuAt(&recVuRegisters(vu.index).vi[kViTpc], 4);

    // The flush comes before the test so that its code runs on both paths. pcWord is in words, so
    // byte address 0x40 becomes 16; it points at the target only for the stop and must be
    // restored, because the disabled path goes on with this block's end.
    if (pair.tBit) {
        vu.allocator->flushRegisters(false);
        const EmitterPendingJump disabled = recVuEmitStopTest(vu, VuStopBit::T);
        recVuSetPcWord(vu, target / 4);
        recVuEmitDtStop(vu, times, 1);
        recVuSetPcWord(vu, lower);
        landPendingJump(disabled);
    }
    if (pair.mBit) {
        ConsoleDevWarningf("M-Bit on normal branch, report if broken");
        // The emitted code reads exitState through a fixed address at run time, so the state has
        // to live in the block and not in a local.
        c.block->exitState = c.state;
        emitLoadFarAddress(rax, reinterpret_cast<uint64_t>(&c.block->exitState));
        emitJumpOrCallAddr(JumpOrCall::Call, vu.copyState);
        recVuPrepareBranch(vu, times);
        recVuEmitExit(vu, times, 3);
        emitMov(tpc, static_cast<int32_t>(target));
        emitJumpTo(kCondAlways, vu.exitFunc);
    }
    if (pair.eBit) {
        if (pair.branchHasDelayBranch)
            ConsoleDevWarningf(
                "End on evil Unconditional branch! - Not implemented! - If game broken report to Moltra Team");
        // The exit gets the target through pcWord, as no store to TPC follows here.
        recVuSetPcWord(vu, target / 4);
        recVuEmitExit(vu, times, 1);
        return;
    }
    recVuPrepareBranch(vu, times);
    recVuLinkBlock(vu, target);
}

// Ends a block at a register jump. A constant target is linked like a plain branch; otherwise the
// word stored by recVuJumpTargetCode decides at run time.
void recVuRegisterJump(VuProgramCache& vu, VuFlagTimes& times) {
    VuBlockCompileState& c = vu.compile;
    const VuInstructionInfo pair = recVuPairAt(vu, c.pcWord);
    const EmitterMemRef tpc = recVuAt(&recVuRegisters(vu.index).vi[kViTpc], 4);
    if (pair.mBit) ConsoleDevWarningf("M-Bit on Jump! Please report if broken");

    if (pair.jumpConst.known) {
        // The constant counts pairs: 0x10 is word 32 for pcWord and byte 0x80 for the link.
        const uint32_t value = pair.jumpConst.value;
        if (pair.eBit) {
            recVuSetPcWord(vu, value * 2);
            recVuEmitExit(vu, times, 1);
        } else {
            recVuPrepareBranch(vu, times);
            recVuLinkBlock(vu, (value * 8) & (vu.microMemBytes - 8));
        }
        return;
    }
    // Must follow a mode 2 exit, as it ends in a jump out of the run. The word passes through eax
    // because x86 has no move from memory to memory.
    const auto exitAtBranchWord = [&] {
        emitMov(eax, recVuAt(&vu.branchWord, 4));
        emitMov(tpc, eax);
        emitJumpTo(kCondAlways, vu.exitFunc);
    };
    if (pair.tBit) {
        vu.allocator->flushRegisters(false);
        const EmitterPendingJump disabled = recVuEmitStopTest(vu, VuStopBit::T);
        recVuEmitDtStop(vu, times, 2);
        exitAtBranchWord();
        landPendingJump(disabled);
    }
    if (pair.eBit) {
        recVuEmitExit(vu, times, 2);
        exitAtBranchWord();
        return;
    }
    recVuJumpViaSearch(vu, times, false);
}

// Emits a call that finds the target's code at run time and jumps to the address it returns. With
// evil set the target comes from the delay words instead of branchWord.
void recVuJumpViaSearch(VuProgramCache& vu, VuFlagTimes& times, bool evil) {
    VuBlockCompileState& c = vu.compile;
    VuCompiledBlock* const block = c.block;
    const bool eBit = recVuCurrentPair(vu).eBit;
    // By the time the emitted code runs, vu.compile describes some other block, so the end state
    // is kept in the block whose address goes to the search.
    block->exitState = c.state;
    recVuPrepareBranch(vu, times);
    vu.allocator->flushRegisters(true);
    // xmm15 carries Q and P between blocks, so it is saved across the call and reloaded before the
    // jump.
    const EmitterMemRef xmm15Backup = recVuAt(&vu.xmmSave[15]);
    emitSimdStore(SimdMoveOp::Movaps, xmm15Backup, xmm15);
    // Allocated on the first such jump of the block and reused after that; the parentheses
    // value-initialise the entries.
    if (!block->targetCache) block->targetCache = new VuTargetCacheEntry[kVuMaxPcSlots]();

    const auto loadTarget = [&] {
        if (evil) {
            // Taking the first target moves the second one down, so that a chained jump finds its
            // own in delayTarget.
            emitMov(ecx, recVuAt(&vu.delayTarget, 4));
            emitMov(eax, recVuAt(&vu.delayTarget2, 4));
            emitMov(recVuAt(&vu.delayTarget, 4), eax);
        } else {
            emitMov(ecx, recVuAt(&vu.branchWord, 4));
        }
    };
    if (evil && eBit) {
        // The exit uses ecx: the target is read after it.
        recVuEmitExit(vu, times, 2);
        loadTarget();
        emitMov(recVuAt(&recVuRegisters(vu.index).vi[kViTpc], 4), ecx);
        emitJumpTo(kCondAlways, vu.exitFunc);
        return;
    }
    loadTarget();
    emitLoadFarAddress(rdx, reinterpret_cast<uint64_t>(block));
    emitCallWithArgs(reinterpret_cast<const void*>(vu.index ? &recVuJumpSearch1 : &recVuJumpSearch0));
    emitSimdLoad(SimdMoveOp::Movaps, xmm15, xmm15Backup);
    emitJumpOrCallReg(JumpOrCall::Jump, rax);
}

// Goes on at targetPc, jumping to a block already compiled for the same pipeline state or
// compiling one in place. It must be the last thing a caller emits, and vu.compile no longer
// describes the caller's block after a compile.
void recVuLinkBlock(VuProgramCache& vu, uint32_t targetPc) {
    VuBlockSet& set = recVuBlockSetAt(*vu.currentProgram, targetPc);
    if (const VuCompiledBlock* found = recVuSearchBlockSet(vu, set, vu.compile.state)) {
        emitJumpTo(kCondAlways, found->entry);
        return;
    }
    recVuCompileBlock(vu, targetPc, vu.compile.state);  // its code follows right here
}
