// Pipeline time at compile time: cycles, pending-write counters and stalls, the flag instances each pair writes
// and reads, the look-ahead at branches, the cycle-budget test at the top of every block and the reordering
// of the instances before another block is entered; and at run time, the state a block is entered with after an
// XGKICK's wait.

#include <algorithm>
#include <climits>

#include "common/Console.h"
#include "vu/VuRec.h"

namespace {

// Keeps a model of the pipeline while a block is compiled, so that stalls and flag visibility are
// settled before code is emitted. recVuSettlePair moves time on by a pair's stall and then starts
// its latencies; recVuTidyEndState cleans what is left for the next block. Branch look-ahead fills
// exactFlags, recVuAssignFlagInstances reads it to number the four rotating copies of each flag,
// and recVuPrepareBranch uses the resulting times to put those copies in order.
// recVuApplyKickStall repeats the same counting at run time on the saved state.
constexpr int32_t kAnalysisColor = 2;
// A set bit in exactFlags means the next block expects that flag's instances in order, instance i
// being the value seen i cycles in.
constexpr uint8_t kExactStatus = 1, kExactMac = 2, kExactClip = 4, kExactAll = 7;
constexpr int32_t kFlagVisibleAfter = 4;  // cycles from the op that writes a flag to its visible value
constexpr int kTailPairs = 3;             // the block's last pairs whose flags the next block may read
// Clears bits 18 and 19, where vu.divBits is then merged.
constexpr uint32_t kDivideFlagsKept = 0xFFF3'FFFF;

uint8_t countDown(uint8_t counter, int n) {
    return counter > n ? static_cast<uint8_t>(counter - n) : 0;
}

// Each nibble stops at zero on its own: 0x4031 less 2 gives 0x2010.
uint16_t countDownNibbles(uint16_t counters, int n) {
    uint16_t out = 0;
    for (int shift = 0; shift < 16; shift += 4)
        out |= static_cast<uint16_t>(countDown(static_cast<uint8_t>((counters >> shift) & 0xF), n) << shift);
    return out;
}

// Compared per nibble, not as whole numbers: 0x4004 and 0x0031 give 0x4034.
uint16_t maxNibbles(uint16_t a, uint16_t b) {
    uint16_t out = 0;
    for (int shift = 0; shift < 16; shift += 4)
        out |= static_cast<uint16_t>(std::max((a >> shift) & 0xF, (b >> shift) & 0xF) << shift);
    return out;
}

// Only nibbles equal to 1 are cleared: 0x4121 becomes 0x4020.
uint16_t zeroOnes(uint16_t counters) {
    uint16_t out = counters;
    for (int shift = 0; shift < 16; shift += 4)
        if (((counters >> shift) & 0xF) == 1) out = static_cast<uint16_t>(out & ~(0xF << shift));
    return out;
}

// A write's lanes hold latencies rather than flags, so any nonzero count means the lane is
// written.
bool sharesComponent(const VuVfUse& read, const VuVfUse& write) {
    return (read.x && write.x) || (read.y && write.y) || (read.z && write.z) || (read.w && write.w);
}

// The k-th pair of the block being compiled.
VuInstructionInfo& blockPair(VuProgramCache& vu, uint32_t k) {
    return recVuPairAt(vu, vu.compile.startWord + 2 * k);
}

// The FSSET walk of the flag assignment: which earlier status update keeps the non-sticky bits FSSET sets.
void optimiseFsset(VuProgramCache& vu, uint32_t k) {
    VuInstructionInfo& pair = blockPair(vu, k);
    if (pair.statusUse.updates) {
        pair.statusUse.updatesNonSticky = true;
        // Status updates back to the nearest one that keeps its non-sticky bits are switched off;
        // that one is needed and ends the walk. The loop form also copes with k = 0.
        for (uint32_t i = k; i-- > 0;) {
            VuInstructionInfo& earlier = blockPair(vu, i);
            if (earlier.statusUse.updatesNonSticky) break;
            earlier.statusUse.updates = false;
        }
    } else {
        // Here FSSET's own pair makes no update, so the nearest earlier one must supply the
        // non-sticky bits and those before it are dropped. With updates in pairs 1 and 3 and FSSET
        // in pair 5, pair 3 keeps its bits and pair 1 stops updating.
        bool clearing = false;
        for (uint32_t i = k; i-- > 0;) {
            VuInstructionInfo& earlier = blockPair(vu, i);
            if (earlier.statusUse.updatesNonSticky) break;
            if (clearing) {
                earlier.statusUse.updates = false;
            } else if (earlier.statusUse.updates) {
                earlier.statusUse.updatesNonSticky = true;
                clearing = true;
            }
        }
    }
    ConsoleDevColorf(kAnalysisColor, "microVU%d: FSSET Optimization", static_cast<int>(vu.index));
}

}  // namespace

void recVuAdvanceCycles(VuProgramCache& vu, int n) {
    VuBlockCompileState& c = vu.compile;
    VuPipelineState& state = c.state;
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    c.blockCycles += static_cast<uint32_t>(n);
    // Register 0 is skipped in both files, as it never has a pending write.
    for (int vf = 1; vf < 32; ++vf) state.vfWait[vf] = countDownNibbles(state.vfWait[vf], n);
    for (int vi = 1; vi < 16; ++vi) state.viWait[vi] = countDown(state.viWait[vi], n);
    if (state.qWait != 0) {
        // Below 5 the division's flags have already been handed to a pair, so only the result
        // remains. From 7, a step of 2 leaves 5 and marks nothing, while a step of 3 leaves 4 and
        // sets divFlagDue on this pair.
        if (state.qWait < 5) {
            state.qWait = countDown(state.qWait, n);
        } else if (n < state.qWait) {
            state.qWait = static_cast<uint8_t>(state.qWait - n);
            if (state.qWait <= 4) pair.divFlagDue = true;
        } else {
            // One long step can pass both the flags' point and the result.
            state.qWait = 0;
            pair.divFlagDue = true;
        }
        // The finished result becomes the current one by switching between the two Q instances.
        if (state.qWait == 0) vu.qInstance ^= 1;
    }
    if (state.pWait != 0) {
        // Taken before the counter changes, as a zero afterwards would not tell how it was
        // reached. The instance also switches when this pair brings a new P latency while an older
        // one is pending.
        const bool reached = n >= state.pWait;
        state.pWait = countDown(state.pWait, n);
        if (reached || c.latency.p != 0) vu.pInstance ^= 1;
    }
    if (state.kickWait != 0) {
        state.kickWait = countDown(state.kickWait, n);
        if (state.kickWait == 0) {
            // The transfer is pinned to the pair during whose stall the count ran out.
            pair.kickDue = true;
            pair.kickDuePc = recVuPairAddress(c.pcWord);
        }
    }
    state.rWait = countDown(state.rWait, n);
}

void recVuSettlePair(VuProgramCache& vu) {
    VuBlockCompileState& c = vu.compile;
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    const VuPairLatency& latency = c.latency;
    // The stall must be counted off before the pair's own latencies are merged below, or the new
    // results would appear too early.
    recVuAdvanceCycles(vu, pair.stall);

    if (latency.upperVfReg == latency.lowerVfReg && latency.upperVfReg != 0) {
        // When both halves write the same VF register the upper result wins. A lower op that also
        // has an R or VI result still runs without its VF write; otherwise it is skipped whole.
        if (latency.r != 0 || latency.vi != 0)
            pair.dropLowerVf = true;
        else
            pair.lowerSkipped = true;
    }
    // Both halves must see the register values from before the pair, so a lower op that reads what
    // the upper one writes has to run first.
    const VuVfUse& upperWrite = pair.upperVfWrite;
    if (upperWrite.reg != 0) {
        for (const VuVfUse& read : pair.lowerVfReads)
            if (read.reg != 0 && read.reg == upperWrite.reg && sharesComponent(read, upperWrite))
                pair.lowerFirst = true;
    }
    // Running the lower op first can in turn destroy an operand of the upper op, whose old value
    // must then be saved.
    if (pair.lowerFirst && pair.lowerVfWrite.reg != 0) {
        for (const VuVfUse& read : pair.upperVfReads)
            if (read.reg == pair.lowerVfWrite.reg && sharesComponent(read, pair.lowerVfWrite)) pair.saveLowerVf = true;
    }

    VuPipelineState& state = c.state;
    // Taking the maximum per lane keeps an older, longer wait on lanes this pair does not write.
    if (latency.upperVfReg != 0)
        state.vfWait[latency.upperVfReg & 31] = maxNibbles(state.vfWait[latency.upperVfReg & 31], latency.upperVf);
    if (latency.lowerVfReg != 0)
        state.vfWait[latency.lowerVfReg & 31] = maxNibbles(state.vfWait[latency.lowerVfReg & 31], latency.lowerVf);
    if (latency.viReg != 0) state.viWait[latency.viReg & 15] = std::max(state.viWait[latency.viReg & 15], latency.vi);
    state.qWait = std::max(state.qWait, latency.q);
    state.pWait = std::max(state.pWait, latency.p);
    state.rWait = std::max(state.rWait, latency.r);
    state.kickWait = std::max(state.kickWait, latency.kick);
}

// Treats counts of 1 as finished, so end states that differ only in a 1 against a 0 there become
// equal.
void recVuTidyEndState(VuProgramCache& vu) {
    VuPipelineState& state = vu.compile.state;
    for (uint16_t& counters : state.vfWait) counters = zeroOnes(counters);
    for (uint8_t& counter : state.viWait)
        if (counter == 1) counter = 0;
    if (state.qWait == 1) {
        state.qWait = 0;
        // Ending the wait early must switch the instance too, just as recVuAdvanceCycles does when
        // a count reaches zero.
        vu.qInstance ^= 1;
    }
    if (state.pWait == 1) {
        state.pWait = 0;
        vu.pInstance ^= 1;
    }
    state.rWait = 0;
}

// Picks the latest instance already visible. With times {2, 5, 9, -1} at cycle 6 the answer is 1:
// 9 is still to come and a negative time marks an unused instance. On a tie the lower index stays,
// and with nothing visible the answer is 0.
int recVuPickFlagInstance(const int32_t times[4], int32_t cycles) {
    int chosen = -1;
    for (int i = 0; i < 4; ++i) {
        if (times[i] < 0 || times[i] > cycles) continue;
        if (chosen < 0 || times[i] > times[chosen]) chosen = i;
    }
    return chosen < 0 ? 0 : chosen;
}

// out[i] is the instance seen i cycles from now, and the return value counts the runs of equal
// entries. Times {4, 5, -1, 2} at cycle 4 give {0, 1, 1, 1} and 2.
int recVuSortFlagInstances(const int32_t times[4], int32_t cycles, int32_t out[4]) {
    int changes = 0;
    for (int i = 0; i < 4; ++i) {
        out[i] = recVuPickFlagInstance(times, cycles + i);
        if (i == 0 || out[i] != out[i - 1]) ++changes;
    }
    return changes;
}

void recVuAssignFlagInstances(VuProgramCache& vu, VuFlagTimes& times) {
    VuBlockCompileState& c = vu.compile;
    VuPipelineState& state = c.state;
    const uint32_t pairs = c.pairCount;

    // The next block may read the flags the block's last pairs write.
    uint32_t tail = 0;
    for (; tail < pairs; ++tail) {
        VuInstructionInfo& pair = blockPair(vu, pairs - 1 - tail);
        if (!pair.statusUse.updates) continue;
        if (state.exactFlags & kExactMac) pair.macUse.updates = true;
        if (state.exactFlags & kExactStatus) pair.statusUse.updatesNonSticky = true;
        // The walk goes on until a status update at least three pairs from the end, because that
        // older value may still be visible on entry to the next block. With 10 pairs and updates
        // in pairs 9, 7 and 4, all three are marked and tail stops at 5.
        if (tail >= kTailPairs) break;
    }

    const VuPipelineState& entry = c.block->pState;
    int xS = 0, xM = 0, xC = 0;
    // An exact entry has instance i becoming visible at cycle i, with writing starting again at
    // instance 0.
    for (int i = 0; i < 4; ++i) times.status[i] = times.mac[i] = times.clip[i] = i;
    if (!(entry.exactFlags & kExactStatus)) {
        // The entry state carries the next instance to write, so the one before it is the newest
        // and the only one visible. A count of 1 gives times {0, -1, -1, -1}.
        xS = (entry.flagCounts >> 2) & 3;
        std::fill(std::begin(times.status), std::end(times.status), -1);
        times.status[(xS - 1) & 3] = 0;
    }
    if (!(entry.exactFlags & kExactMac)) {
        // The instance holding the entry's newest MAC value stays visible until the block's first MAC flag
        // write takes effect.
        xM = (entry.flagCounts >> 4) & 3;
        std::fill(std::begin(times.mac), std::end(times.mac), -1);
        times.mac[(xM - 1) & 3] = 0;
    }
    if (!(entry.exactFlags & kExactClip)) {
        xC = (entry.flagCounts >> 6) & 3;
        std::fill(std::begin(times.clip), std::end(times.clip), -1);
        times.clip[(xC - 1) & 3] = 0;
    }
    times.cycles = 0;

    for (uint32_t k = 0; k < pairs; ++k) {
        VuInstructionInfo& pair = blockPair(vu, k);
        // Not done when the next block needs exact status and the FSSET lies among the tail pairs
        // marked above, whose updates must stay.
        if (pair.isFsset && (!(state.exactFlags & kExactStatus) || pairs - k > tail)) optimiseFsset(vu, k);
        // The stall comes before the reads, so a waiting pair sees flags that become visible
        // meanwhile.
        times.cycles += pair.stall;
        pair.cycleInBlock = static_cast<uint32_t>(times.cycles);
        // The read instances are picked before this pair's writes enter the times, so a pair never
        // reads its own flags.
        pair.statusUse.readInst = static_cast<uint8_t>(recVuPickFlagInstance(times.status, times.cycles));
        pair.macUse.readInst = static_cast<uint8_t>(recVuPickFlagInstance(times.mac, times.cycles));
        pair.clipUse.readInst = static_cast<uint8_t>(recVuPickFlagInstance(times.clip, times.cycles));
        pair.statusUse.writeInst = static_cast<uint8_t>(xS);
        pair.macUse.writeInst = static_cast<uint8_t>(xM);
        pair.clipUse.writeInst = static_cast<uint8_t>(xC);
        pair.statusUse.newestInst = static_cast<uint8_t>((xS - 1) & 3);
        pair.macUse.newestInst = static_cast<uint8_t>((xM - 1) & 3);
        pair.clipUse.newestInst = static_cast<uint8_t>((xC - 1) & 3);
        // A sticky-only update that needs no instance of its own is folded into the newest one;
        // recVuFlagsFromResult then ORs its bits there, and the ring does not advance.
        if (c.skipUnusedFlags && pair.statusUse.updates && !pair.statusUse.updatesNonSticky &&
            !pair.statusUse.keepsInstance) {
            pair.statusUse.updates = false;
            pair.statusUse.stickyIntoNewest = true;
        }
        // FSSET and a finished division also take a fresh status instance. One written at cycle 10
        // is visible from 14, and after instance 3 the ring returns to 0.
        if (pair.statusUse.updates || pair.isFsset || pair.divFlagDue) {
            times.status[xS] = times.cycles + kFlagVisibleAfter;
            xS = (xS + 1) & 3;
        }
        if (pair.macUse.updates) {
            times.mac[xM] = times.cycles + kFlagVisibleAfter;
            xM = (xM + 1) & 3;
        }
        if (pair.clipUse.updates) {
            times.clip[xC] = times.cycles + kFlagVisibleAfter;
            xC = (xC + 1) & 3;
        }
        times.cycles += 1;
    }
    // Status and clip positions are stored as 0 when exact, since recVuPrepareBranch puts those
    // instances in order from 0. The OR relies on the position bits being clear beforehand.
    state.flagCounts |= static_cast<uint8_t>(((state.exactFlags & kExactStatus) ? 0 : xS << 2) | (xM << 4) |
                                             ((state.exactFlags & kExactClip) ? 0 : xC << 6));
}

void recVuScanFlagReadersAt(VuProgramCache& vu, uint32_t pc) {
    // A fresh list for each scan keeps one path's visited places from cutting short the scan of
    // another.
    std::vector<uint32_t> visited;
    recVuScanFlagReaders(vu, pc, 0, 0, visited);
}

void recVuBranchFlagLookahead(VuProgramCache& vu) {
    VuBlockCompileState& c = vu.compile;
    uint8_t& exactFlags = c.state.exactFlags;
    const uint32_t lower = c.pcWord - 1;
    const uint32_t kind = c.pendingBranch;
    if (kind == kVuBranchB || kind == kVuBranchBal) {
        recVuScanFlagReadersAt(vu, recVuBranchTarget(vu, lower));
        exactFlags &= kExactAll;
    } else if (kind == kVuBranchJr || kind == kVuBranchJalr) {
        // The target of a register jump is not examined here, so every flag is taken as needed.
        exactFlags = kExactAll;
    } else {
        recVuScanFlagReadersAt(vu, recVuBranchTarget(vu, lower));
        const uint8_t taken = exactFlags;
        // Cleared so that the second scan starts afresh; the block must suit both the taken and
        // the fall-through path, so the two results are joined below.
        exactFlags = 0;
        // The fall-through starts two 8-byte pairs on, past the branch and its delay slot, and
        // wraps at the end of micro memory. The mask needs microMemBytes to be a power of two.
        recVuScanFlagReadersAt(vu, (recVuPairAddress(c.pcWord) + 16) & (vu.microMemBytes - 1));
        exactFlags = static_cast<uint8_t>((taken | exactFlags) & kExactAll);
    }
}

void recVuEmitBudgetCheck(VuProgramCache& vu, VuFlagTimes& times) {
    recVuSetPcWord(vu, vu.compile.startWord);
    const EmitterMemRef cyclesLeft = recVuAt(&vu.cyclesLeft, 4);
    emitMov(eax, cyclesLeft);
    emitAlu(AluOp::Sub, eax, 1);
    // The sign test leaves once the budget is zero or less: 1 - 1 = 0 goes on, while 0 - 1 is
    // negative. The block's own length is not weighed, so the budget may end below zero.
    const EmitterPendingJump inBudget = emitPendingJump(4, kCondNotSign);
    // Out of budget: the program stops at this block's start and resumes here with the block's entry state.
    emitLoadFarAddress(rax, reinterpret_cast<uint64_t>(&vu.compile.block->pState));
    // The copy routine takes its source in rax, so the address must be loaded just before the
    // call.
    emitJumpOrCallAddr(JumpOrCall::Call, vu.copyState);
    recVuEmitExit(vu, times, 0);
    landPendingJump(inBudget);
    // blockCycles is built into the code as a constant, so it must be final when this is emitted.
    // The exit path skips the charge.
    emitAlu(AluOp::Sub, cyclesLeft, static_cast<int32_t>(vu.compile.blockCycles));
}

void recVuPrepareBranch(VuProgramCache& vu, VuFlagTimes& times) {
    VuRegAllocator& alloc = *vu.allocator;
    // Flushed first, because the code below overwrites eax, ecx, xmm0 and xmm1.
    alloc.flushRegisters(true);
    const uint8_t exactFlags = vu.compile.state.exactFlags;
    int32_t b[4];

    if (exactFlags & kExactStatus) {
        const int n = recVuSortFlagInstances(times.status, times.cycles, b);
        const auto inst = [](int i) { return recVuStatusReg(i); };
        const EmitterReg r12 = inst(0), r13 = inst(1), r14 = inst(2), r15 = inst(3);
        switch (n) {
            case 1:
                for (int i = 0; i < 4; ++i) emitMov(inst(i), inst(b[i]));
                break;
            case 2:
                // The last value is saved before any register is overwritten. For b = {2, 2, 0,
                // 0}, eax takes the old r12, then r12 and r13 take r14, and r14 and r15 take eax.
                emitMov(eax, inst(b[3]));
                emitMov(r12, inst(b[0]));
                emitMov(r13, b[1] == b[0] ? inst(b[1]) : eax);
                emitMov(r14, b[2] == b[0] ? inst(b[2]) : eax);
                emitMov(r15, eax);
                break;
            case 3: {
                // g is the middle of three different instances. It and the last go to scratch
                // first: for b = {3, 0, 0, 1}, g is 0, r12 takes r15, r13 and r14 take eax, and
                // r15 takes ecx.
                const int g = b[0] == b[1] ? b[2] : b[1];
                emitMov(eax, inst(g));
                emitMov(ecx, inst(b[3]));
                emitMov(r12, inst(b[0]));
                emitMov(r13, b[1] == g ? eax : inst(b[1]));
                emitMov(r14, b[2] == g ? eax : ecx);
                emitMov(r15, ecx);
                break;
            }
            default: {
                // All four differ, so this is a full permutation; three values must wait outside
                // the registers, one more than eax and ecx can hold.
                const EmitterReg t = alloc.bindViReg(-1, -1);
                emitMov(eax, inst(b[0]));
                emitMov(ecx, inst(b[1]));
                emitMov(t, inst(b[2]));
                emitMov(r15, inst(b[3]));
                emitMov(r12, eax);
                emitMov(r13, ecx);
                emitMov(r14, t);
                alloc.clearNeeded(t);
                break;
            }
        }
    }
    const auto shuffleInstances = [&](const int32_t flagTimes[4], uint32_t* instances, EmitterReg scratch) {
        recVuSortFlagInstances(flagTimes, times.cycles, b);
        emitSimdLoad(SimdMoveOp::Movaps, scratch, recVuAt(instances));
        // Two bits per lane name the source: b = {1, 2, 2, 3} makes 0xE9.
        emitShufps(scratch, scratch, scratch, static_cast<uint8_t>(b[0] | b[1] << 2 | b[2] << 4 | b[3] << 6));
        emitSimdStore(SimdMoveOp::Movaps, recVuAt(instances), scratch);
    };
    if (exactFlags & kExactMac) shuffleInstances(times.mac, vu.macInstances, xmm0);
    if (exactFlags & kExactClip) shuffleInstances(times.clip, vu.clipInstances, xmm1);
    if (vu.pInstance || vu.qInstance) {
        // Q's instances are lanes 0 and 1 of xmm15 and P's are lanes 2 and 3. 0xE1 swaps only Q,
        // 0xB4 only P and 0xB1 both.
        const uint8_t imm = static_cast<uint8_t>((vu.pInstance ? 0xB0 : 0xE0) | (vu.qInstance ? 0x01 : 0x04));
        emitSimdImm(SimdOp::Pshufd, xmm15, xmm15, imm);
    }
    // The next block can count on instance 0 being current for both.
    vu.qInstance = vu.pInstance = 0;
}

void recVuApplyKickStall(VuProgramCache& vu) {
    const uint32_t own = vu.kickStallPair;
    // No byte counter exceeds 255, so a longer wait ends them all just the same.
    const int n = static_cast<int>(std::min<uint32_t>(vu.kickStall, 0xFF));
    // Cleared at once, after being read into locals, so that one wait is applied only once.
    vu.kickStallPair = 0;
    vu.kickStall = 0;
    VuUnitState& regs = recVuRegisters(vu.index);
    VuPipelineState& state = vu.lastState;

    // The waiting pair's own results count from the end of the wait; everything before it moves on.
    const uint32_t ownReg = own & 31;
    const uint32_t ownLanes = (own >> 8) & 15;
    const uint16_t keep = static_cast<uint16_t>((ownLanes & 8 ? 0x000F : 0) | (ownLanes & 4 ? 0x00F0 : 0) |
                                                (ownLanes & 2 ? 0x0F00 : 0) | (ownLanes & 1 ? 0xF000 : 0));
    for (uint32_t vf = 1; vf < 32; ++vf) {
        const uint16_t counters = state.vfWait[vf];
        const uint16_t kept = vf == ownReg ? keep : 0;
        // With counters 0x4444, n = 3 and only x written by the waiting pair, the result is
        // 0x1114: x keeps its 4 and the other lanes fall to 1.
        state.vfWait[vf] = static_cast<uint16_t>((countDownNibbles(counters, n) & ~kept) | (counters & kept));
    }
    for (int vi = 1; vi < 16; ++vi) state.viWait[vi] = countDown(state.viWait[vi], n);
    state.rWait = countDown(state.rWait, n);
    // kickWait stays: the transfer of an XGKICK handed over whole is done at the next pair.

    // Flag instances that must match: instance i is the value seen i cycles into the next block. The waiting
    // pair's own flags stay in instance 3.
    const auto moveOn = [n](uint32_t* instances, bool ownWrite) {
        // With n = 2 the instances become {2, 3, 3, 3}, or {2, 2, 2, 3} when the waiting pair
        // wrote the flag itself, as its value must not be seen early.
        const int last = ownWrite ? 2 : 3;
        uint32_t moved[4];
        for (int i = 0; i < 4; ++i) moved[i] = i > last ? instances[i] : instances[std::min(i + n, last)];
        std::copy(std::begin(moved), std::end(moved), instances);
    };
    if (state.exactFlags & kExactStatus) moveOn(regs.savedStatusInstances, own & kVuKickStallStatus);
    if (state.exactFlags & kExactMac) moveOn(regs.savedMacInstances, own & kVuKickStallMac);
    if (state.exactFlags & kExactClip) moveOn(regs.savedClipInstances, own & kVuKickStallClip);

    if (state.qWait != 0) {
        // A division's flags join the status four cycles before its result; a wait that passes that point
        // merges them into the instances from there on.
        const int left = state.qWait - n;
        if (state.qWait > kFlagVisibleAfter && left <= kFlagVisibleAfter && (state.exactFlags & kExactStatus)) {
            // left is also the number of cycles until the flags are visible. From qWait = 6, n = 4
            // leaves 2, so instances 2 and 3 get them; at 4 left only instance 3 does, and at 0 or
            // less all four.
            for (int i = std::clamp(left, 0, 3); i < 4; ++i)
                regs.savedStatusInstances[i] = (regs.savedStatusInstances[i] & kDivideFlagsKept) | vu.divBits;
        }
        // A wait that outlasts the division also publishes its result.
        if (left <= 0) regs.vi[kViQ].u[0] = regs.q.u[0];
        state.qWait = countDown(state.qWait, n);
    }
    if (state.pWait != 0) {
        // P follows the same rule but has no flags to merge.
        if (n >= state.pWait) regs.vi[kViP].u[0] = regs.p.u[0];
        state.pWait = countDown(state.pWait, n);
    }
}
