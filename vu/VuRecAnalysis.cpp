// The analysis routines that look past one instruction: the flag pass that follows the control flow to the
// flag readers, the VI-delay analysis of the conditional branches, the I immediate and the pair whose lower
// op goes first.

#include <algorithm>

#include "common/Console.h"
#include "vu/VuRec.h"

namespace {

constexpr int32_t kAnalysisColor = 2;
constexpr uint8_t kFlagWriterMark = 8;  // exactFlags bit 3
constexpr uint8_t kExactAll = 7;
constexpr uint32_t kSignBit = 0x8000'0000;
constexpr uint32_t kInfinity = 0x7F80'0000;
constexpr uint32_t kLargestFinite = 0x7F7F'FFFF;

// What ends a walk of the flag pass, or makes it go on elsewhere.
enum ScanEnd : int {
    kScanOn = 0,
    kScanEBit = 1,       // the E bit's delay slot comes next
    kScanAfterEBit = 2,  // the delay slot was met
    kScanTaken = 3,      // B or BAL: only the target goes on
    kScanBothWays = 4,   // a conditional branch: the target, then the fall-through path
    kScanRegisterJump = 5,
    kScanTBit = 6,
};

}  // namespace

void recVuScanFlagReaders(VuProgramCache& vu, uint32_t startPc, uint32_t count, uint32_t found,
                          std::vector<uint32_t>& visited) {
    if (std::find(visited.begin(), visited.end(), startPc) != visited.end()) return;
    visited.push_back(startPc);

    VuBlockCompileState& c = vu.compile;
    uint8_t& exactFlags = c.state.exactFlags;
    const uint32_t savedBranch = c.pendingBranch;
    const uint32_t savedPc = c.pcWord;
    c.pendingBranch = 0;
    int kind = kScanOn;
    uint32_t target = 0;
    recVuSetPcWord(vu, startPc / 4);
    // A walk that meets no flag writer and no end would not stop: it covers micro memory once at most.
    for (uint32_t pairs = 0; count < 4 && pairs < vu.microMemBytes / 8; ++pairs) {
        exactFlags &= static_cast<uint8_t>(~kFlagWriterMark);
        recVuStepPcWord(vu, 1);
        recVuRunUpperOp(vu, kVuPassFlags);
        found |= (exactFlags & kFlagWriterMark) != 0;
        exactFlags &= static_cast<uint8_t>(~kFlagWriterMark);
        const uint32_t upper = vu.code;
        if (upper & kVuEBit) kind = kScanEBit;
        if (upper & kVuTBit) kind = kScanTBit;
        if (!(upper & kVuIBit)) {
            recVuStepPcWord(vu, -1);
            recVuRunLowerOp(vu, kVuPassFlags);
            recVuStepPcWord(vu, 1);
        }

        if (kind >= kScanAfterEBit) {
            if (kind == kScanTaken || kind == kScanBothWays)
                recVuScanFlagReaders(vu, target, count + found, found, visited);
            if (kind == kScanBothWays) {
                kind = kScanOn;
            } else {
                // A register jump's target is known only at run time; where the program ends (E bit) or may stop
                // (T bit) the next program reads the flags.
                if (kind != kScanTaken && count + found < 4) exactFlags |= kExactAll;
                break;
            }
        } else if (kind == kScanEBit) {
            kind = kScanAfterEBit;
        }
        if (c.pendingBranch != 0) {
            const uint32_t branch = c.pendingBranch;
            kind = branch > kVuBranchIbne ? kScanRegisterJump : branch < kVuBranchIbeq ? kScanTaken : kScanBothWays;
            target = recVuBranchTarget(vu, c.pcWord - 1);
            c.pendingBranch = 0;
        }
        recVuStepPcWord(vu, 1);
        if ((exactFlags & kExactAll) == kExactAll) break;
        count += found;
    }
    exactFlags &= static_cast<uint8_t>(~kFlagWriterMark);
    c.pendingBranch = savedBranch;
    recVuSetPcWord(vu, savedPc);
}

void recVuFindRecentViWriter(VuProgramCache& vu, int viRegister, bool& infoFlag) {
    if (viRegister == 0) return;
    VuBlockCompileState& c = vu.compile;
    const int index = static_cast<int>(vu.index);
    const uint32_t b = c.pcWord;
    const uint32_t mask = vu.programMask;
    const VuInstructionInfo& branchPair = recVuPairAt(vu, b);
    if (branchPair.stall != 0) {
        ConsoleDevWarningf("microVU%d: %d cycle stall on branch instruction [%04x]", index, branchPair.stall,
                           recVuPairAddress(b));
        return;
    }

    uint32_t i = 0;
    uint32_t j = 0;
    uint32_t pc = (b - 2) & mask;
    for (;;) {
        const VuInstructionInfo& pair = recVuPairAt(vu, pc);
        if (i > 0 && pair.stall != 0)
            ConsoleDevWarningf("microVU%d: Branch VI-Delay with %d cycle stall (%d) [%04x]", index, pair.stall,
                               static_cast<int>(i), recVuPairAddress(pc));
        if (i == c.pairCount) {  // the walk reached the block's start
            bool warn = i == 1;
            if (c.block->pState.delaySlotVi == viRegister) {
                ConsoleDevColorf(kAnalysisColor, "microVU%d: Loading Branch VI value from previous block", index);
                infoFlag = true;
                j = i;
                warn = i == 0 || i == 1;
                ++i;
            }
            if (warn)
                ConsoleDevWarningf("microVU%d: Branch VI-Delay with small block (%d) [%04x]", index,
                                   static_cast<int>(i), recVuPairAddress(pc));
            break;
        }
        if (pair.viWrite.reg == viRegister && pair.viWrite.used) {
            if (pair.readsFlags) {
                if (i == 0) return;
                ConsoleDevWarningf("microVU%d: Branch VI-Delay with Read Flags Set (%d) [%04x]", index,
                                   static_cast<int>(i), recVuPairAddress(pc));
                break;
            }
            j = i;
        } else if (i == 0) {
            return;
        } else {
            break;
        }
        // The branch reads the value from before a run of writes in consecutive pairs; a stall ends the run.
        if (pair.stall != 0) {
            ++i;
            break;
        }
        pc = (pc - 2) & mask;
        ++i;
    }
    if (i == 0) return;
    if (!infoFlag) {
        recVuPairAt(vu, (b - 2 * j - 2) & mask).saveVi = true;
        infoFlag = true;
    }
    ConsoleDevColorf(kAnalysisColor, "microVU%d: Branch VI-Delay (%d) [%04x][%03d]", index, static_cast<int>(j + 1),
                     recVuPairAddress(b), vu.currentProgram->number);
}

void recVuStoreIImmediate(VuProgramCache& vu) {
    if (!recVuCurrentPair(vu).iBit) return;
    recVuStepPcWord(vu, -1);
    vu.allocator->dropVfCopies(kVuIReg);
    const EmitterMemRef iRegister = recVuAt(&recVuRegisters(vu.index).vi[kViI], 4);
    if (mqvuUnitSettings().applied.iBitFromMemory) {
        const uint8_t* const word = recVuRegisters(vu.index).microMem + vu.compile.pcWord * 4;
        emitMov(eax, recVuAt(word, 4));
        emitMov(iRegister, eax);
    } else {
        uint32_t value = vu.code;
        if (mqvuUnitSettings().clamp[vu.index & 1].overflowClamp && (value & ~kSignBit) >= kInfinity) {
            ConsoleDevColorf(kAnalysisColor, "microVU%d: Clamping I Reg", static_cast<int>(vu.index));
            value = (value & kSignBit) | kLargestFinite;
        }
        emitMov(iRegister, static_cast<int32_t>(value));
    }
    recVuStepPcWord(vu, 1);
}

void recVuCompileLowerFirst(VuProgramCache& vu) {
    VuRegAllocator& alloc = *vu.allocator;
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    if (!pair.saveLowerVf || pair.dropLowerVf) {
        recVuRunLowerOp(vu, kVuPassCode);
        recVuStepPcWord(vu, 1);
        recVuRunUpperOp(vu, kVuPassCode);
        recVuApplyDivideFlag(vu);
        return;
    }
    ConsoleDevColorf(kAnalysisColor, "microVU%d: Backing Up VF Reg [%04x]", static_cast<int>(vu.index),
                     recVuPairAddress(vu.compile.pcWord));
    const int vf = pair.lowerVfWrite.reg;
    const EmitterReg t1 = alloc.bindVfReg(vf, -1, 0, true);
    const EmitterReg t2 = alloc.bindVfReg(-1, -1, 0, true);
    emitSimdMove(SimdMoveOp::Movaps, t2, t1);
    alloc.clearNeeded(t1);

    recVuRunLowerOp(vu, kVuPassCode);

    // The allocator's copy of vf takes back the old value for the upper op; t2 keeps the lower op's result.
    const EmitterReg t3 = alloc.bindVfReg(vf, vf, 0xF, false);
    emitSimd(SimdOp::Xorps, t2, t2, t3);
    emitSimd(SimdOp::Xorps, t3, t3, t2);
    emitSimd(SimdOp::Xorps, t2, t2, t3);
    alloc.clearNeeded(t3);

    recVuStepPcWord(vu, 1);
    recVuRunUpperOp(vu, kVuPassCode);
    recVuApplyDivideFlag(vu);

    const EmitterReg t4 = alloc.bindVfReg(-1, vf, 0xF, true);
    emitSimdMove(SimdMoveOp::Movaps, t4, t2);
    alloc.clearNeeded(t4);
    alloc.clearNeeded(t2);
}
