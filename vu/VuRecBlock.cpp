// The block compiler: set-up, the analysis pass that models the pipeline and finds the block's end, the steps
// between the passes, the code pass with its stops and ends, the pair compile, the ranges of micro memory a
// program depends on and the register preload.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/AssertionFailure.h"
#include "common/Console.h"
#include "vu/VuRec.h"

namespace {

constexpr const char* kSource = "vu/VuRecBlock";
constexpr uint32_t kPairBytes = 8;
constexpr uint32_t kWordBytes = 4;
// The lower-slot no-op found in the upper slot: flagged by the decode, but no illegal instruction.
constexpr uint32_t kIllegalExemptWord = 0x8000'033C;
// Less room than this before the end of the VU's code memory and no block is started.
constexpr ptrdiff_t kMinRegionRoomBytes = 1 << 20;
constexpr int32_t kAnalysisColor = 2;
constexpr uint32_t kVuFlagMBitMet = 2;        // the VU's flags word
constexpr uint32_t kAfterLastPair = 0x10000;  // the code loop's counter once the block's last pair is done
constexpr uint32_t kLowerOpcodeShift = 25;
constexpr uint32_t kLowerSpecial = 0x40;
constexpr uint32_t kIaddiSecond = 0x32;
constexpr uint32_t kExactAll = 7;

// With immediates taken from micro memory, the lower ops whose immediate lies in the word's first two bytes:
// LQ, SQ, ILW, ISW, IADDIU, ISUBIU and IADDI.
bool immediateInLowHalf(uint32_t lower) {
    const uint32_t op = lower >> kLowerOpcodeShift;
    return op == 0x00 || op == 0x01 || op == 0x04 || op == 0x05 || op == 0x08 || op == 0x09 ||
           (op == kLowerSpecial && (lower & 63) == kIaddiSecond);
}

// At a block's end the kick time gathered so far is credited at its last pair; an XGKICK there has had its
// credit, and its own kick's time goes on in the next block.
void moveKickTime(VuPipelineState& state, VuInstructionInfo& pair) {
    if (state.kickTime == 0 || pair.isKick) return;
    pair.kickTimeHere = state.kickTime;
    state.kickTime = 0;
}

// Pass 1: every pair analysed in program order until the block's end is known.
void analysePairs(VuProgramCache& vu, uint32_t endCount) {
    VuBlockCompileState& c = vu.compile;
    VuPipelineState& state = c.state;
    const int index = static_cast<int>(vu.index);
    const bool immediatesFromMemory = mqvuUnitSettings().applied.iBitFromMemory;
    uint32_t b = 0;  // 1: E bit met, 2: the E bit's delay slot comes, 3: a branch's delay slot comes
    while (c.pairCount < endCount) {
        recVuStepPcWord(vu, 1);
        const uint32_t upper = vu.code;
        const int32_t address = static_cast<int32_t>(recVuPairAddress(c.pcWord));
        if (index == 0 && (upper & kVuMBit))
            ConsoleDevColorf(kAnalysisColor, "microVU%d: M-bit set! PC = %x", index, address);
        if (upper & kVuDBit) ConsoleDevColorf(kAnalysisColor, "microVU%d: D-bit set! PC = %x", index, address);
        if (upper & kVuTBit) ConsoleDevColorf(kAnalysisColor, "microVU%d: T-bit set! PC = %x", index, address);

        VuInstructionInfo& pair = recVuPairAt(vu, c.pcWord);
        pair = VuInstructionInfo{};
        c.latency = VuPairLatency{};
        recVuAdvanceCycles(vu, 1);
        recVuRunUpperOp(vu, kVuPassAnalysis);
        if (pair.illegal && upper != kIllegalExemptWord) {
            pair.endsBlock = true;
            ConsoleDevWarningf("microVU Warning: Block contains an illegal opcode...");
        }
        if (upper & kVuEBit) {
            if (state.pairMode != 1) {
                pair.eBit = true;
                b = 1;
            }
            // The next program reads the flags the program leaves.
            state.exactFlags |= kExactAll;
        }
        if (index == 0 && (upper & kVuMBit))
            pair.mBit = address == 0 || (recVuMicroWord(vu, c.pcWord - 2) & kVuMBit) == 0;

        if (upper & kVuIBit) {
            // The lower word is the I register's immediate.
            pair.lowerSkipped = true;
            pair.iBit = true;
            if (immediatesFromMemory) {
                recVuTrackRange(vu, address, false);
                if (b < 2) recVuTrackRange(vu, address + 4, true);
            }
        } else {
            recVuStepPcWord(vu, -1);
            if (immediatesFromMemory && immediateInLowHalf(vu.code)) {
                recVuTrackRange(vu, address, false);
                if (b < 2) recVuTrackRange(vu, address + 2, true);
            }
            recVuRunLowerOp(vu, kVuPassAnalysis);
            recVuStepPcWord(vu, 1);
        }
        if (upper & kVuDBit) pair.dBit = true;
        if (upper & kVuTBit) pair.tBit = true;
        recVuSettlePair(vu);

        if (pair.isKick) {
            // The kick in progress is credited up to this pair before this one sends its rest; the new kick's
            // time starts here.
            pair.kickTimeHere = state.kickTime + 1 + pair.stall;
            state.kickTime = 1;
        } else {
            state.kickTime += 1 + pair.stall;
            if (pair.writesMemory) {
                pair.kickTimeHere = state.kickTime;
                state.kickTime = 0;
            }
        }
        pair.qRead = static_cast<int32_t>(vu.qInstance);
        pair.qWrite = 1 - pair.qRead;
        if (index == 1) {
            pair.pRead = static_cast<int32_t>(vu.pInstance);
            pair.pWrite = 1 - pair.pRead;
        }
        ++c.pairCount;

        if (b >= 2) {  // the delay slot: the block's last pair
            pair.endsBlock = true;
            pair.inDelaySlot = b == 3;
            if (recVuPairAt(vu, c.pcWord - 2).eBit && c.pendingBranch) {
                ConsoleDevWarningf("microVU%d Warning: Branch in E-bit delay slot! [%04x]", index, address);
                pair.lowerSkipped = true;
            }
            if (pair.inDelaySlot && !pair.branchInDelaySlot && pair.viWrite.reg != 0 && pair.viWrite.used &&
                !pair.readsFlags) {
                pair.saveVi = true;
                state.delaySlotVi = pair.viWrite.reg;
            }
            moveKickTime(state, pair);
            break;
        }
        if (c.pendingBranch) {
            recVuBranchFlagLookahead(vu);
            const uint8_t entryMode = c.block->pState.pairMode;
            if (entryMode == 1)
                ConsoleErrorf("microVU%d Warning: Branch, E-bit, Branch! [%04x]", index, address);
            else if (entryMode == 2)
                ConsoleDevWarningf("microVU%d Warning: Branch, Branch, Branch! [%04x]", index, address);
            if (recVuMicroWord(vu, c.pcWord + 2) & kVuEBit) {
                ConsoleDevWarningf("microVU%d: E-bit in Branch delay slot! [%04x]", index,
                                   recVuPairAddress((c.pcWord + 2) & vu.programMask));
                state.pairMode = 1;
            }
            c.pendingBranch = 0;
            b = 3;
        } else if (b == 1) {
            b = 2;
        }
        if (pair.isKick && b == 0 && !pair.mBit && !pair.dBit && !pair.tBit && !pair.endsBlock &&
            c.block->pState.pairMode == 0) {
            // How long the kick waits for the one before it is known only at run time: the next block starts
            // from the pipeline as the wait leaves it, with the flags exact that it reads.
            pair.kickEndsBlock = true;
            recVuScanFlagReadersAt(vu, recVuPairAddress((c.pcWord + 1) & vu.programMask));
            state.exactFlags &= kExactAll;
            break;
        }
        if (pair.mBit && b == 0 && !pair.eBit) {
            state.exactFlags |= kExactAll;
            moveKickTime(state, pair);
            break;
        }
        if (pair.endsBlock) {
            moveKickTime(state, pair);
            break;
        }
        recVuStepPcWord(vu, 1);
    }
}

// The end of a block at its branch, with pcWord at the branch pair's lower word.
void endAtBranch(VuProgramCache& vu, VuFlagTimes& times, uint32_t kind) {
    switch (kind) {
        case 1:
        case 2:
            recVuUncondBranchEnd(vu, times);
            break;
        case 3:
            recVuIntBranchEnd(vu, times, kCondEqual);  // IBEQ
            break;
        case 4:
            recVuIntBranchEnd(vu, times, kCondGreaterEqual);  // IBGEZ
            break;
        case 5:
            recVuIntBranchEnd(vu, times, kCondGreater);  // IBGTZ
            break;
        case 6:
            recVuIntBranchEnd(vu, times, kCondLessEqual);  // IBLEZ
            break;
        case 7:
            recVuIntBranchEnd(vu, times, kCondLess);  // IBLTZ
            break;
        case 8:
            recVuIntBranchEnd(vu, times, kCondNotEqual);  // IBNE
            break;
        case 9:
        case 10:
            recVuRegisterJump(vu, times);
            break;
        default:
            // No branch kind was recorded: the program ends after the delay slot.
            recVuStepPcWord(vu, 4);
            recVuEmitExit(vu, times, 1);
            break;
    }
}

void storeStateIntoLastState(VuProgramCache& vu) {
    uint32_t words[sizeof(VuPipelineState) / 4];
    std::memcpy(words, &vu.compile.state, sizeof words);
    // The last word, the counters of VF30 and VF31, keeps what lastState held.
    for (size_t i = 0; i + 1 < std::size(words); ++i)
        emitMov(recVuAt(reinterpret_cast<const uint32_t*>(&vu.lastState) + i, 4), static_cast<int32_t>(words[i]));
}

// The end of a block at an XGKICK: into the next block, or, when the XGKICK waited, out of compiled code with the
// state at this end, which the run moves on by the cycles waited before it enters the next block.
void endAfterKick(VuProgramCache& vu, VuFlagTimes& times) {
    VuBlockCompileState& c = vu.compile;
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    const VuVfUse& own = pair.upperVfWrite;
    const uint32_t ownLanes = (own.x ? 8u : 0u) | (own.y ? 4u : 0u) | (own.z ? 2u : 0u) | (own.w ? 1u : 0u);
    const bool ownStatus = pair.statusUse.updates || pair.isFsset || pair.divFlagDue;
    const uint32_t written = kVuKickStallMark | own.reg | ownLanes << 8 | (ownStatus ? kVuKickStallStatus : 0) |
                             (pair.macUse.updates ? kVuKickStallMac : 0) |
                             (pair.clipUse.updates ? kVuKickStallClip : 0);
    recVuPrepareBranch(vu, times);
    recVuStepPcWord(vu, 1);
    const uint32_t next = recVuPairAddress(c.pcWord);
    recVuTrackRange(vu, static_cast<int32_t>(next), false);
    emitAlu(AluOp::Cmp, recVuAt(&vu.kickStall, 4), 0);
    const EmitterPendingJump noWait = emitPendingJump(4, kCondEqual);
    c.block->exitState = c.state;
    emitLoadFarAddress(rax, reinterpret_cast<uint64_t>(&c.block->exitState));
    emitJumpOrCallAddr(JumpOrCall::Call, vu.copyState);
    emitMov(recVuAt(&vu.kickStallPair, 4), static_cast<int32_t>(written));
    recVuEmitExit(vu, times, 0);
    landPendingJump(noWait);
    recVuLinkBlock(vu, next);
}

void checkRegionRoom(const VuProgramCache& vu) {
    if (vu.codeRegionEnd - emitWritePtr() >= kMinRegionRoomBytes) return;
    char message[64];
    std::snprintf(message, sizeof message, "microVU%d: code cache region overrun", static_cast<int>(vu.index));
    ReportAssertionFailure(kSource, __LINE__, "recVuCompileBlock", message);
}

}  // namespace

uint32_t recVuMicroWord(const VuProgramCache& vu, uint32_t word) {
    uint32_t value;
    std::memcpy(&value, recVuRegisters(vu.index).microMem + (word & vu.programMask) * kWordBytes, sizeof value);
    return value;
}

void recVuSetPcWord(VuProgramCache& vu, uint32_t word) {
    vu.compile.pcWord = word & vu.programMask;
    vu.code = recVuMicroWord(vu, vu.compile.pcWord);
}

void recVuStepPcWord(VuProgramCache& vu, int32_t words) {
    recVuSetPcWord(vu, vu.compile.pcWord + static_cast<uint32_t>(words));
}

VuInstructionInfo& recVuPairAt(VuProgramCache& vu, uint32_t word) {
    return vu.compile.pairs[((word & vu.programMask) / 2) % kVuMaxPcSlots];
}

uint32_t recVuBranchTarget(const VuProgramCache& vu, uint32_t lowerWord) {
    const uint32_t word = recVuMicroWord(vu, lowerWord);
    const int32_t imm = static_cast<int32_t>(word << 21) >> 21;  // 11-bit signed
    return ((lowerWord + 2 + 2 * static_cast<uint32_t>(imm)) & vu.programMask) * kWordBytes;
}

void recVuApplyDivideFlag(VuProgramCache& vu) {
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    if (!pair.divFlagDue) return;
    const EmitterReg target = recVuStatusReg(pair.statusUse.writeInst);
    if (!pair.statusUse.updates) emitMov(target, recVuStatusReg(pair.statusUse.newestInst));
    emitAlu(AluOp::And, target, static_cast<int32_t>(0xFFF3'FFFF));
    emitAlu(AluOp::Or, target, recVuAt(&vu.divBits, 4));
}

const uint8_t* recVuCompileBlock(VuProgramCache& vu, uint32_t startPc, const VuPipelineState& entry) {
    VuBlockCompileState& c = vu.compile;
    checkRegionRoom(vu);
    // The search that registers the block reads the switch too.
    c.skipUnusedFlags = mqvuUnitSettings().applied.skipUnusedFlags;

    const uint32_t endCount = entry.pairMode != 0 ? 1 : vu.microMemBytes / kPairBytes;
    recVuSetPcWord(vu, startPc / kWordBytes);
    recVuTrackRange(vu, static_cast<int32_t>(startPc), true);
    vu.allocator->resetAllocator(false);
    c.startWord = c.pcWord;
    c.pendingBranch = 0;
    c.pairCount = 0;
    c.blockCycles = 0;
    vu.qInstance = vu.pInstance = 0;
    if (&entry != &c.state) c.state = entry;
    if (&entry != &vu.lastState) vu.lastState = entry;

    const uint8_t* const code = emitWritePtr();
    VuCompiledBlock candidate{};
    candidate.pState = c.state;
    candidate.entry = code;
    c.block = recVuFindOrAddBlock(&recVuBlockSetAt(*vu.currentProgram, startPc), &vu, &candidate);
    VuCompiledBlock* const block = c.block;

    VuPipelineState& state = c.state;
    state.exactFlags = block->pState.pairMode != 0 ? kExactAll : 0;
    state.pairMode = 0;
    state.delaySlotVi = 0;
    state.flagCounts = 0;
    for (int i = 1; i < 16; ++i) c.viConst[i] = {false, 0};
    c.viConst[15] = {entry.vi15Known != 0, entry.vi15Known ? entry.vi15Value : 0u};

    analysePairs(vu, endCount);

    state.vi15Value = 0;
    state.vi15Known = 0;
    VuFlagTimes times{};
    recVuAssignFlagInstances(vu, times);
    recVuTidyEndState(vu);
    recVuEmitBudgetCheck(vu, times);
    recVuSetPcWord(vu, c.startWord);
    c.pendingBranch = 0;
    recVuPreloadRegisters(vu, endCount);

    // Pass 2. The records of the block's pairs are read by value where a link may compile another block.
    const VuUnitState& regs = recVuRegisters(vu.index);
    const bool timedKicks = vu.index == 1 && mqvuUnitSettings().applied.xgkickTiming;
    uint32_t x = 0;
    while (x < endCount) {
        const VuInstructionInfo& pair = recVuPairAt(vu, c.pcWord);
        const bool last = pair.endsBlock;
        if (pair.mBit) emitAlu(AluOp::Or, recVuAt(&regs.flags, 4), static_cast<int32_t>(kVuFlagMBitMet));
        if (timedKicks && pair.kickTimeHere != 0) recVuEmitTimedKickStep(vu, pair.kickTimeHere, false);
        recVuCompilePair(vu);

        if (!pair.inDelaySlot && pair.branchKind == 0) {
            if (pair.tBit || pair.dBit) {
                const EmitterPendingJump disabled = recVuEmitStopTest(vu, pair.tBit ? VuStopBit::T : VuStopBit::D);
                recVuStepPcWord(vu, 1);
                recVuEmitDtStop(vu, times, 1);
                recVuStepPcWord(vu, -1);
                landPendingJump(disabled);
            } else if (pair.mBit && !pair.eBit && !pair.endsBlock) {
                recVuPrepareBranch(vu, times);
                storeStateIntoLastState(vu);
                recVuStepPcWord(vu, 1);
                const uint32_t next = recVuPairAddress(c.pcWord);
                recVuTrackRange(vu, static_cast<int32_t>(next), false);
                recVuEmitExit(vu, times, 0);
                recVuLinkBlock(vu, next);
                return code;
            }
        }
        if (pair.kickDue) recVuEmitDelayedKick(vu);
        if (pair.kickEndsBlock) {
            endAfterKick(vu, times);
            return code;
        }
        if (block->pState.pairMode == 2) {
            recVuTrackRange(vu, static_cast<int32_t>(recVuPairAddress((c.pcWord + 1) & vu.programMask)), false);
            recVuJumpViaSearch(vu, times, true);
            return code;
        }
        if (pair.inDelaySlot) {
            recVuStepPcWord(vu, 1);
            recVuTrackRange(vu, static_cast<int32_t>(recVuPairAddress(c.pcWord)), false);
            recVuStepPcWord(vu, -4);
            endAtBranch(vu, times, recVuPairAt(vu, c.pcWord).branchKind);
            return code;
        }
        if (recVuPairAddress(c.pcWord) + kPairBytes == vu.microMemBytes) {
            recVuTrackRange(vu, static_cast<int32_t>(vu.microMemBytes), false);
            recVuTrackRange(vu, 0, true);
        }
        recVuStepPcWord(vu, 1);
        x = last ? kAfterLastPair : x + 1;
    }
    if (x == endCount && endCount != 1)
        ConsoleErrorf("microVU%d: Possible infinite compiling loop!", static_cast<int>(vu.index));
    recVuTrackRange(vu, static_cast<int32_t>(recVuPairAddress(c.pcWord)), false);
    recVuEmitExit(vu, times, 1);
    return code;
}

void recVuCompilePair(VuProgramCache& vu) {
    const VuInstructionInfo& pair = recVuCurrentPair(vu);
    if (pair.lowerSkipped) {
        recVuStepPcWord(vu, 1);
        recVuRunUpperOp(vu, kVuPassCode);
        recVuApplyDivideFlag(vu);
        recVuStoreIImmediate(vu);
        return;
    }
    if (pair.lowerFirst) {
        recVuCompileLowerFirst(vu);
        return;
    }
    recVuStepPcWord(vu, 1);
    recVuRunUpperOp(vu, kVuPassCode);
    recVuApplyDivideFlag(vu);
    recVuStepPcWord(vu, -1);
    recVuRunLowerOp(vu, kVuPassCode);
    recVuStepPcWord(vu, 1);
}

void recVuTrackRange(VuProgramCache& vu, int32_t pc, bool isStart) {
    const int32_t size = static_cast<int32_t>(vu.microMemBytes);
    const int index = static_cast<int>(vu.index);
    if (pc > size) ConsoleErrorf("microVU%d: PC outside of VU memory PC=0x%04x", index, pc);
    VuCompiledProgram& program = *vu.currentProgram;
    std::deque<VuCodeRange>& ranges = *program.codeRanges;

    if (isStart) {
        for (auto it = ranges.begin(); it != ranges.end(); ++it) {
            if (it->start <= pc && pc <= it->end && it->start != it->end) {
                const VuCodeRange found = *it;
                ranges.erase(it);
                ranges.push_front(found);
                return;
            }
        }
        ranges.push_front({pc, -1});
        return;
    }
    if (ranges.empty()) return;
    VuCodeRange& front = ranges.front();
    if (pc == 0 && pc < front.start) pc = size;  // the close of a range that ran to the end of memory
    if (front.end >= pc) return;
    if (pc < front.start) {
        front.end = size;
        ConsoleDevColorf(kAnalysisColor, "microVU%d: Prog Range Wrap [%04x] [%04x] PC %x", index, front.start,
                         front.end, pc);
        ranges.push_front({0, pc});
    } else {
        front.end = pc;
        for (auto it = ranges.begin() + 1; it != ranges.end();) {
            const bool startWithin = it->start >= front.start && it->start <= front.end;
            const bool endWithin = it->end >= front.start && it->end <= front.end;
            if (!startWithin && !endWithin) {
                ++it;
                continue;
            }
            front.start = std::min(front.start, it->start);
            front.end = std::max(front.end, it->end);
            it = ranges.erase(it);
        }
    }

    // A position beyond micro memory has been reported; the copy stays within the image.
    const VuCodeRange& copied = ranges.front();
    const int32_t start = std::clamp(copied.start, 0, size);
    const int32_t end = std::clamp(copied.end, 0, size);
    if (end > start)
        std::memcpy(program.snapshot + start, recVuRegisters(vu.index).microMem + start,
                    static_cast<size_t>(end - start));
}

void recVuPreloadRegisters(VuProgramCache& vu, uint32_t steps) {
    VuRegAllocator& alloc = *vu.allocator;
    const uint32_t savedPc = vu.compile.pcWord;
    int freeXmm = 0;
    int freeGpr = 0;
    bool vfBound[kVuIReg + 1] = {};
    bool viBound[16] = {};
    for (int i = 0; i < VuRegAllocator::kXmmSlots; ++i) {
        const VuXmmSlot& slot = alloc.xmmSlot(i);
        if (slot.vfNumber >= 0 && slot.vfNumber <= kVuIReg)
            vfBound[slot.vfNumber] = true;
        else if (!slot.inUse)
            ++freeXmm;
    }
    for (int i = 0; i < VuRegAllocator::kGprSlots; ++i) {
        const VuGprSlot& slot = alloc.gprSlot(i);
        if (slot.viNumber >= 0 && slot.viNumber < 16)
            viBound[slot.viNumber] = true;
        else if (!slot.inUse && slot.allocatable)
            ++freeGpr;
    }
    const auto preloadVf = [&](int vf) {
        if (freeXmm <= 3 || vf <= 0 || vf > 31 || vfBound[vf]) return;
        alloc.clearNeeded(alloc.bindVfReg(vf, -1, 0, true));
        vfBound[vf] = true;
        --freeXmm;
    };
    const auto preloadVi = [&](const VuViUse& use) {
        if (freeGpr <= 1 || !use.used || use.reg == 0 || use.reg > 15 || viBound[use.reg]) return;
        alloc.clearNeeded(alloc.bindViReg(use.reg, -1));
        viBound[use.reg] = true;
        --freeGpr;
    };
    const auto preloadPartialWrite = [&](const VuVfUse& write) {
        const int written = (write.x != 0) + (write.y != 0) + (write.z != 0) + (write.w != 0);
        if (written > 0 && written < 4) preloadVf(write.reg);
    };

    recVuSetPcWord(vu, vu.compile.startWord);
    for (uint32_t step = 0; step < steps; ++step) {
        if (freeXmm < 3 && freeGpr < 1) break;
        recVuStepPcWord(vu, 1);
        const VuInstructionInfo& pair = recVuPairAt(vu, vu.compile.pcWord);
        if (pair.kickDue) break;
        preloadVf(pair.upperVfReads[0].reg);
        preloadVf(pair.lowerVfReads[0].reg);
        preloadVi(pair.viReads[0]);
        preloadVf(pair.upperVfReads[1].reg);
        preloadVf(pair.lowerVfReads[1].reg);
        preloadVi(pair.viReads[1]);
        preloadPartialWrite(pair.upperVfWrite);
        preloadPartialWrite(pair.lowerVfWrite);
        if (pair.branchKind != 0) break;
    }
    recVuSetPcWord(vu, savedPc);
}
