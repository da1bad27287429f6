// The end of a block at a conditional integer branch, the target words of branches in branch delay slots, the
// stops on enabled D and T bits, the XGKICK transfer that keeps pace with the program's cycles, and the wait of an
// XGKICK for the kick before it.

#include <algorithm>
#include <cstring>

#include "common/Console.h"
#include "vu/VuRec.h"

namespace {

constexpr uint32_t kFlagInterruptEnd = 4;  // the VU's flags word: a stop on an enabled D or T bit
constexpr uint32_t kDataMemoryBytes = kMqvuVu1MemorySize;
constexpr uint32_t kDataMemoryMask = kDataMemoryBytes - 1;
constexpr uint32_t kPath1 = 0;
constexpr uint32_t kTransferXgkick = 256;
constexpr uint32_t kEndsPacketMark = 0x8000'0000;
constexpr uint32_t kRunSizeMask = 0xFFFF;
constexpr uint32_t kBytesPerKickCycle = 8;
constexpr uint32_t kCyclesPerKickQword = 2;
constexpr uint32_t kNotTakenWords = 4;  // the not-taken side starts after the delay slot

struct StopBits {
    int32_t enable;  // in FBRST
    int32_t status;  // in VPU_STAT
};
// D: enable bit 2 (VU0) / 10 (VU1), stop flag bit 1 / 9; T: enable bit 3 / 11, stop flag bit 2 / 10.
constexpr StopBits kStopBits[2][2] = {{{0x4, 0x2}, {0x8, 0x4}}, {{0x400, 0x200}, {0x800, 0x400}}};

void patchRel32(const EmitterPendingJump& jump, const void* target) {
    const int32_t displacement = static_cast<int32_t>(static_cast<const uint8_t*>(target) - jump.after);
    std::memcpy(jump.after - 4, &displacement, sizeof displacement);
}

// TPC = the taken or the not-taken side, by the branch word and the condition; each side leaves.
void exitToEitherSide(VuProgramCache& vu, int cc, uint32_t target, uint32_t notTaken) {
    const EmitterMemRef tpc = recVuAt(&recVuRegisters(vu.index).vi[kViTpc], 4);
    emitAlu(AluOp::Cmp, recVuAt(&vu.branchWord, 2), 0);
    const EmitterPendingJump taken = emitPendingJump(4, cc);
    emitMov(tpc, static_cast<int32_t>(notTaken));
    emitJumpTo(kCondAlways, vu.exitFunc);
    landPendingJump(taken);
    emitMov(tpc, static_cast<int32_t>(target));
    emitJumpTo(kCondAlways, vu.exitFunc);
}

}  // namespace

EmitterPendingJump recVuEmitStopTest(VuProgramCache& vu, VuStopBit bit) {
    const StopBits& bits = kStopBits[vu.index & 1][bit == VuStopBit::T];
    VuUnitState& vu0 = mqvuVu0State();
    emitTestMemImm(recVuAt(&vu0.vi[kViFbrst], 4), bits.enable);
    const EmitterPendingJump disabled = emitPendingJump(4, kCondEqual);
    emitAlu(AluOp::Or, recVuAt(&recVuVpuStat(), 4), bits.status);
    emitAlu(AluOp::Or, recVuAt(&recVuRegisters(vu.index).flags, 4), static_cast<int32_t>(kFlagInterruptEnd));
    return disabled;
}

void recVuEmitDtStop(VuProgramCache& vu, VuFlagTimes& times, int mode) {
    recVuEmitExitForm(vu, times, mode, true);
}

void recVuIntBranchEnd(VuProgramCache& vu, VuFlagTimes& times, int cc) {
    VuBlockCompileState& c = vu.compile;
    const uint32_t lower = c.pcWord;
    const uint32_t target = recVuBranchTarget(vu, lower);
    const uint32_t notTaken = recVuPairAddress((lower + kNotTakenWords) & vu.programMask);
    const VuInstructionInfo pair = recVuPairAt(vu, lower);
    recVuPrepareBranch(vu, times);

    if (pair.tBit) {
        ConsoleDevWarningf("T-Bit on branch, please report if broken");
        const EmitterPendingJump disabled = recVuEmitStopTest(vu, VuStopBit::T);
        recVuEmitDtStop(vu, times, 2);
        exitToEitherSide(vu, cc, target, notTaken);
        landPendingJump(disabled);
    }
    if (pair.mBit) {
        c.block->exitState = c.state;
        emitLoadFarAddress(rax, reinterpret_cast<uint64_t>(&c.block->exitState));
        emitJumpOrCallAddr(JumpOrCall::Call, vu.copyState);
        recVuEmitExit(vu, times, 3);
        exitToEitherSide(vu, cc, target, notTaken);
    }
    if (pair.eBit) {
        if (pair.branchInDelaySlot)
            ConsoleDevWarningf("End on evil branch! - Not implemented! - If game broken report to Moltra Team");
        recVuEmitExit(vu, times, 2);
        exitToEitherSide(vu, cc, target, notTaken);
        return;
    }

    emitAlu(AluOp::Cmp, recVuAt(&vu.branchWord, 2), 0);
    VuBlockSet& notTakenSet = recVuBlockSetAt(*vu.currentProgram, notTaken);
    if (const VuCompiledBlock* found = recVuSearchBlockSet(vu, notTakenSet, c.state)) {
        emitJumpTo(oppositeCondition(cc), found->entry);
        recVuLinkBlock(vu, target);
        return;
    }
    // The not-taken side follows at once; the taken side's address goes into the jump afterwards. The
    // compile of the not-taken side reuses the compile state, so the state of this end is kept.
    const EmitterPendingJump taken = emitPendingJump(4, cc);
    const VuPipelineState endState = c.state;
    recVuCompileBlock(vu, notTaken, c.state);
    VuBlockSet& takenSet = recVuBlockSetAt(*vu.currentProgram, target);
    const VuCompiledBlock* found = recVuSearchBlockSet(vu, takenSet, endState);
    patchRel32(taken, found ? found->entry : recVuCompileBlock(vu, target, endState));
}

void recVuDelaySlotBranchWords(VuProgramCache& vu, int cc) {
    const uint32_t p = vu.compile.pcWord;
    const int32_t target = static_cast<int32_t>(recVuBranchTarget(vu, p));
    const VuInstructionInfo& pair = recVuPairAt(vu, p);
    const auto word = [&vu](const uint32_t& w) { return recVuAt(&w, 4); };
    if (pair.branchHasDelayBranch) {
        emitMov(word(vu.branchWord), eax);
        emitMov(word(vu.delayReturn), target);
        emitAlu(AluOp::Cmp, ax, 0);
        const EmitterPendingJump taken = emitPendingJump(1, cc);
        emitMov(word(vu.delayReturn), static_cast<int32_t>(recVuPairAddress((p + kNotTakenWords) & vu.programMask)));
        landPendingJump(taken);
        return;
    }
    // Not taken, the branch continues after the first branch's target, one pair of which has run.
    const bool chained = vu.compile.block->pState.pairMode == 2;
    const uint32_t& written = chained ? vu.delayTarget2 : vu.delayTarget;
    const uint32_t& base = chained ? vu.delayTarget : vu.delayReturn;
    emitMov(word(written), target);
    emitAlu(AluOp::Cmp, ax, 0);
    const EmitterPendingJump taken = emitPendingJump(1, cc);
    emitMov(eax, word(base));
    emitAlu(AluOp::Add, eax, 8);
    emitMov(word(written), eax);
    landPendingJump(taken);
    if (!chained && recVuPairAt(vu, p - 2).branchKind > kVuBranchIbne)
        ConsoleDevWarningf("Conditional in JALR/JR delay slot - If game broken report to Moltra Team");
}

extern "C" __attribute__((ms_abi)) void recVuXgkickTimedTransfer(bool flush) {
    VuUnitState& vu1 = recVuRegisters(1);
    uint8_t* const data = vu1.dataMem;
    while (vu1.xgkickEnable) {
        if (!flush && vu1.xgkickCycleCount < 2) break;
        if (vu1.xgkickSizeRemaining == 0) {
            const uint32_t run = mqvuGifPacketSize(nullptr, kPath1, data, vu1.xgkickAddr, 0xFFFF'FFFF, flush);
            vu1.xgkickEndPacket = (run & kEndsPacketMark) != 0;
            vu1.xgkickSizeRemaining = run & kRunSizeMask;
            vu1.xgkickDiff = kDataMemoryBytes - vu1.xgkickAddr;
            if (vu1.xgkickSizeRemaining == 0) {
                vu1.xgkickEnable = 0;
                break;
            }
        }
        uint32_t n = vu1.xgkickSizeRemaining;
        if (!flush) n = std::min(n, vu1.xgkickCycleCount * kBytesPerKickCycle);
        n = std::min(n, vu1.xgkickDiff);
        mqvuXgkickTransfer(nullptr, kTransferXgkick, data + vu1.xgkickAddr, n, true);
        if (flush) vu1.cycle += n / kBytesPerKickCycle;
        vu1.xgkickCycleCount -= n / kBytesPerKickCycle;
        vu1.xgkickAddr = (vu1.xgkickAddr + n) & kDataMemoryMask;
        vu1.xgkickSizeRemaining -= n;
        vu1.xgkickDiff = kDataMemoryBytes - vu1.xgkickAddr;
        if (vu1.xgkickEndPacket && vu1.xgkickSizeRemaining == 0) vu1.xgkickEnable = 0;
    }
}

extern "C" __attribute__((ms_abi)) void recVuXgkickBeforeKick(uint32_t pairCycle) {
    VuProgramCache& vu = recVuProgramCache(1);
    VuUnitState& vu1 = recVuRegisters(1);
    uint32_t wait = 0;
    if (mqvuUnitSettings().applied.xgkickTiming) {
        // The transfer credited up to this pair sends the rest at once and charges its cycles.
        const uint64_t before = vu1.cycle;
        recVuXgkickTimedTransfer(true);
        wait = static_cast<uint32_t>(vu1.cycle - before);
    } else {
        // The kick before went out whole; the program waits as long as the quadwords it had left would take,
        // one every two cycles from the cycle it started.
        const uint32_t sent = (pairCycle - vu.kickStartCycle) / kCyclesPerKickQword;
        wait = vu.kickQwords > sent ? kCyclesPerKickQword * (vu.kickQwords - sent) : 0;
        vu1.cycle += wait;
    }
    vu.kickStall = wait;
    vu.kickClock += wait;
    vu.kickStartCycle = pairCycle + wait;
    vu.kickQwords = 0;
}
