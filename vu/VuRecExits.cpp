// The ways out of compiled code: the exit sequence that writes back Q, P and the flags with their instances
// and stores TPC, the frame around calls out of compiled code, and the two XGKICK sequences.

#include <climits>

#include "vu/VuRec.h"

namespace {

// XGKICK addresses count quadwords and wrap at 1024: 0x401 becomes 1, which is byte offset 16.
constexpr uint32_t kQwordMask = 0x3FF;
constexpr uint32_t kQwordBytes = 16;
constexpr uint32_t kDataMemoryBytes = kMqvuVu1MemorySize;
constexpr uint32_t kPath1 = 0;
constexpr uint32_t kTransferXgkick = 256;
constexpr uint32_t kEndsPacketMark = 0x8000'0000;
constexpr uint32_t kDrainCycles = 100;  // pending results all land within this many cycles
constexpr uint32_t kExitKickTime = 99;
// Clears bits 18 and 19, which recVuStoreStatusWord later shifts down to bits 4 and 5 of the VI
// status.
constexpr uint32_t kDivideFlagsKept = 0xFFF3'FFFF;
constexpr uint32_t kVolatileGprs[] = {0, 1, 2, 8, 9, 10, 11};  // rax, rcx, rdx, r8-r11
constexpr int kVolatileXmms = 6;                               // xmm0-xmm5
constexpr int32_t kShadowBytes = 32;

// The instance an exit saves for flag k (0 status, 1 MAC, 2 clip).
int savedInstance(const VuProgramCache& vu, const VuFlagTimes& times, int mode, int k) {
    if (mode == 1 || mode == 2) {
        const int32_t* const flagTimes = k == 0 ? times.status : k == 1 ? times.mac : times.clip;
        return recVuPickFlagInstance(flagTimes, INT32_MAX);
    }
    // An exit that does not end the program goes by the block's entry state. An exact flag has its
    // current instance at 3. Otherwise a two-bit count sits at bits 2k+2, and the instance is the
    // one before it modulo 4: for MAC (k = 1) bits 4-5 are read, so a count of 2 gives instance 1
    // and a count of 0 wraps to 3.
    const VuPipelineState& entry = vu.compile.block->pState;
    if (entry.exactFlags & (1 << k)) return 3;
    return (((entry.flagCounts >> (2 * k + 2)) & 3) - 1) & 3;
}

// Replaces the two division bits of one status instance with divBits, read when the compiled code
// runs. It has to be emitted before the status is stored, because both the VI status and the saved
// instances are taken from this register.
void mergeDivideFlags(VuProgramCache& vu, int instance) {
    const EmitterReg reg = recVuStatusReg(instance);
    emitAlu(AluOp::And, reg, static_cast<int32_t>(kDivideFlagsKept));
    emitAlu(AluOp::Or, reg, recVuAt(&vu.divBits, 4));
}

// Q, pending Q and (VU1) P, pending P from the lanes of xmm15.
void saveQAndP(VuProgramCache& vu, uint32_t p) {
    // The lanes are Q, pending Q, P, pending P. MOVSS stores lane 0 alone, so each value is
    // rotated there in turn: 0xE1 swaps lanes 0 and 1 and, repeated, swaps them back.
    VuUnitState& regs = recVuRegisters(vu.index);
    const auto shuffle = [](uint8_t imm) { emitSimdImm(SimdOp::Pshufd, xmm15, xmm15, imm); };
    emitMovssStore(recVuAt(&regs.vi[kViQ], 4), xmm15);
    shuffle(0xE1);
    emitMovssStore(recVuAt(&regs.q, 4), xmm15);
    shuffle(0xE1);
    if (vu.index != 1) return;
    // With p == 1 the current P is in lane 3, so 0xB4 swaps lanes 2 and 3 first. Then 0xC6 brings
    // P to lane 0, 0x87 brings pending P there, and 0x27 puts Q back in lane 0 and both P values
    // in lanes 2 and 3.
    if (p == 1) shuffle(0xB4);
    shuffle(0xC6);
    emitMovssStore(recVuAt(&regs.vi[kViP], 4), xmm15);
    shuffle(0x87);
    emitMovssStore(recVuAt(&regs.p, 4), xmm15);
    shuffle(0x27);
}

// Copies one word into the four instances and overwrites xmm0. MOVAPS faults on an unaligned
// address, so the array has to be 16-byte aligned.
void broadcastInto(uint32_t* instances, const EmitterMemRef& from) {
    emitMovd(xmm0, from);
    emitShufps(xmm0, xmm0, xmm0, 0);
    emitSimdStore(SimdMoveOp::Movaps, recVuAt(instances), xmm0);
}

}  // namespace

// The VU's status register from the instance word: zero and sign per component into Z, S and their sticky
// bits, the flags from bit 16 up into bits 2 and up.
void recVuStoreStatusWord(VuProgramCache& vu, int instance) {
    struct Summary {
        int32_t mask;
        int32_t bit;
    };
    constexpr Summary kSummaries[] = {{0xF00, 0x1}, {0xF000, 0x2}, {0xF, 0x40}, {0xF0, 0x80}};
    emitAlu(AluOp::Xor, eax, eax);
    emitMov(ecx, recVuStatusReg(instance));
    // Each group of four component bits collapses to one bit: the jump skips the OR when the group
    // is zero. An instance word of 0x00040302 gives 0x1 from 0x300, 0x40 from 0x2 and 0x10 from
    // bit 18, in total 0x51.
    for (const Summary& s : kSummaries) {
        emitTestRegImm(ecx, s.mask);
        const EmitterPendingJump clear = emitPendingJump(1, kCondEqual);
        emitAlu(AluOp::Or, eax, s.bit);
        landPendingJump(clear);
    }
    // Without this mask the sign bits 14 and 15 would shift down into bits 0 and 1.
    emitAlu(AluOp::And, ecx, static_cast<int32_t>(0xFFFF'0000));
    emitShift(ShiftOp::Shr, ecx, 14);
    emitAlu(AluOp::Or, eax, ecx);
    emitMov(recVuAt(&recVuRegisters(vu.index).vi[kViStatus], 4), eax);
}

// The constructor emits the saving code and the destructor the restoring code, so the object's
// scope must enclose exactly the emitted call. Code emitted in between runs with rsp lowered.
VuCallerSavedSpill::VuCallerSavedSpill(VuProgramCache& vu) {
    VuRegAllocator& alloc = *vu.allocator;
    alloc.flushVolatileRegisters(false);
    for (uint32_t id : kVolatileGprs) {
        const VuGprSlot& slot = alloc.gprSlot(static_cast<int>(id));
        if (slot.viNumber < 0 && !slot.inUse) continue;
        emitPush(EmitterReg{8, static_cast<int32_t>(id)});
        m_pushed[m_pushedCount++] = static_cast<int>(id);
    }
    for (int i = 0; i < kVolatileXmms; ++i)
        if (alloc.xmmSlot(i).vfNumber >= 0) m_saved[m_savedCount++] = i;
    // Pushes of an odd count are evened out; the callee gets 32 bytes of shadow space above its return address.
    m_frameBytes = (m_savedCount * 2 + (m_pushedCount & 1) + 4) * 8;
    // With three pushes and two XMM registers the frame is (4 + 1 + 4) * 8 = 72 bytes. Together
    // with 24 bytes of pushes that makes 96, a multiple of 16, so rsp keeps the alignment that
    // MOVAPS and the callee need.
    emitAlu(AluOp::Sub, rsp, m_frameBytes);
    for (int k = 0; k < m_savedCount; ++k)
        emitSimdStore(SimdMoveOp::Movaps, EmitterMemRef(EmitterAddress(rsp, kShadowBytes + 16 * k)),
                      EmitterReg{16, m_saved[k]});
}

// Undoes the constructor in reverse: the XMM loads need rsp still lowered, and the pops must
// mirror the push order. The ADD changes the host flags, and a pushed rax replaces the callee's
// return value.
VuCallerSavedSpill::~VuCallerSavedSpill() {
    for (int k = m_savedCount; k-- > 0;)
        emitSimdLoad(SimdMoveOp::Movaps, EmitterReg{16, m_saved[k]},
                     EmitterMemRef(EmitterAddress(rsp, kShadowBytes + 16 * k)));
    emitAlu(AluOp::Add, rsp, m_frameBytes);
    for (int k = m_pushedCount; k-- > 0;) emitPop(EmitterReg{8, m_pushed[k]});
}

void recVuEmitDelayedKick(VuProgramCache& vu, const void* callee) {
    const VuCallerSavedSpill spill(vu);
    emitCallWithMemArg(callee, recVuAt(&vu.kickAddress, 4));
}

void recVuEmitTimedKickStep(VuProgramCache& vu, uint32_t kickTime, bool flush) {
    VuUnitState& vu1 = recVuRegisters(1);
    const EmitterMemRef cycles = recVuAt(&vu1.xgkickCycleCount, 4);
    // Flushed ahead of the jumps: a write-back emitted behind one could be skipped at run time
    // while the allocator already counted it as done.
    vu.allocator->flushVolatileRegisters(false);
    emitTestMemImm(recVuAt(&vu1.xgkickEnable, 4), 1);
    const EmitterPendingJump idle = emitPendingJump(4, kCondEqual);
    // One cycle is held back until after the test. From a count of 0, a step of 2 compares 1,
    // skips the transfer and leaves 2; the next step of 1 compares 2 and calls it.
    emitAlu(AluOp::Add, cycles, static_cast<int32_t>(kickTime - 1));
    emitAlu(AluOp::Cmp, cycles, 2);
    const EmitterPendingJump tooFew = emitPendingJump(4, kCondLess);
    {
        // The inner scope closes before tooFew lands, so the restoring code lies on the calling
        // path alone and rsp is the same where the paths meet.
        const VuCallerSavedSpill spill(vu);
        emitCallWithImmArg(reinterpret_cast<const void*>(&recVuXgkickTimedTransfer), flush ? 1 : 0);
    }
    landPendingJump(tooFew);
    emitAlu(AluOp::Add, cycles, 1);
    landPendingJump(idle);
}

extern "C" __attribute__((ms_abi)) void recVuXgkickNow(uint32_t address) {
    uint8_t* const data = recVuRegisters(1).dataMem;
    const uint32_t offset = (address & kQwordMask) * kQwordBytes;
    const uint32_t size = mqvuGifPacketSize(nullptr, kPath1, data, offset, 0xFFFF'FFFF, true) & ~kEndsPacketMark;
    recVuProgramCache(1).kickQwords = size / kQwordBytes;  // what the next XGKICK waits for
    const uint32_t toEnd = kDataMemoryBytes - offset;
    // A packet running past the end of data memory is sent in two parts, the second from offset 0.
    // In 16 KB, address 0x3FE leaves 32 bytes to the end, so an 80-byte packet is split into 32
    // and 48.
    if (size > toEnd) {
        mqvuKickAppend(nullptr, data + offset, toEnd, true);
        mqvuXgkickTransfer(nullptr, kTransferXgkick, data, size - toEnd, true);
    } else {
        mqvuXgkickTransfer(nullptr, kTransferXgkick, data + offset, size, true);
    }
}

void recVuEmitExit(VuProgramCache& vu, VuFlagTimes& times, int mode) {
    recVuEmitExitForm(vu, times, mode, false);
}

void recVuEmitExitForm(VuProgramCache& vu, VuFlagTimes& times, int mode, bool dtStop) {
    VuBlockCompileState& c = vu.compile;
    VuUnitState& regs = recVuRegisters(vu.index);
    VuRegAllocator& alloc = *vu.allocator;
    const bool ends = mode == 1 || mode == 2;
    const int s = savedInstance(vu, times, mode, 0);
    const int m = savedInstance(vu, times, mode, 1);
    const int cl = savedInstance(vu, times, mode, 2);

    // The exit models the pipeline on to its end; the compile goes on afterwards with what it had.
    const VuPipelineState savedState = c.state;
    const uint32_t savedCycles = c.blockCycles;
    const uint32_t savedQ = vu.qInstance;
    const uint32_t savedP = vu.pInstance;
    // A reference into the compile's own record, so the changes below reach it; hence the copy.
    VuInstructionInfo& pair = recVuCurrentPair(vu);
    const VuInstructionInfo savedPair = pair;
    const VuPairLatency savedLatency = c.latency;

    uint32_t q = 0;
    uint32_t p = 0;
    if (dtStop || !ends)
        alloc.writeBackModified();
    else
        alloc.flushRegisters(true);
    if (ends) {
        if (!dtStop) {
            pair = VuInstructionInfo{};
            c.latency = VuPairLatency{};
        }
        // Moves pending results into their final instances. The cycles are taken off blockCycles
        // again because the program does not spend them.
        recVuAdvanceCycles(vu, static_cast<int>(kDrainCycles));
        c.blockCycles -= kDrainCycles;
        q = vu.qInstance;
        p = vu.pInstance;
        c.state.kickTime = 0;
        if (pair.divFlagDue) {
            pair.statusUse.updates = true;
            pair.statusUse.writeInst = static_cast<uint8_t>(s);
            mergeDivideFlags(vu, s);
        }
        if (pair.kickDue && (!dtStop || recVuPairAddress(c.pcWord) >= pair.kickDuePc)) recVuEmitDelayedKick(vu);
        if (vu.index == 1 && mqvuUnitSettings().applied.xgkickTiming) {
            pair.kickTimeHere = kExitKickTime;
            recVuEmitTimedKickStep(vu, kExitKickTime, true);
        }
        emitCallWithArgs(reinterpret_cast<const void*>(vu.index ? &recVuResetLastState1 : &recVuResetLastState0));
        // Puts the Q instance left current by the drain into lane 0. Only xmm0-xmm5 are volatile,
        // so xmm15 survives the calls above.
        if (q == 1) emitSimdImm(SimdOp::Pshufd, xmm15, xmm15, 0xE1);
    }

    saveQAndP(vu, p);
    recVuStoreStatusWord(vu, s);
    emitMovExtendWord(WordExtend::Zero, eax, recVuAt(&vu.macInstances[m], 2));
    emitMov(ecx, recVuAt(&vu.clipInstances[cl], 4));
    emitMov(recVuAt(&regs.vi[kViMac], 4), eax);
    emitMov(recVuAt(&regs.vi[kViClip], 4), ecx);
    // An ended program leaves one final value in the four instances, so whichever is read next
    // agrees. An exit in mid-program keeps the four apart for resuming. The saved status has the
    // instance layout, not the VI layout.
    if (ends) {
        broadcastInto(regs.savedClipInstances, recVuAt(&regs.vi[kViClip], 4));
        broadcastInto(regs.savedMacInstances, recVuAt(&regs.vi[kViMac], 4));
        emitMovd(xmm0, recVuStatusReg(s));
        emitShufps(xmm0, xmm0, xmm0, 0);
        emitSimdStore(SimdMoveOp::Movaps, recVuAt(regs.savedStatusInstances), xmm0);
    } else {
        emitSimdLoad(SimdMoveOp::Movaps, xmm0, recVuAt(vu.macInstances));
        emitSimdStore(SimdMoveOp::Movaps, recVuAt(regs.savedMacInstances), xmm0);
        emitSimdLoad(SimdMoveOp::Movaps, xmm0, recVuAt(vu.clipInstances));
        emitSimdStore(SimdMoveOp::Movaps, recVuAt(regs.savedClipInstances), xmm0);
        for (int i = 0; i < 4; ++i) emitMov(recVuAt(&regs.savedStatusInstances[i], 4), recVuStatusReg(i));
    }
    emitMov(recVuAt(&regs.vi[kViTpc], 4), static_cast<int32_t>(recVuPairAddress(c.pcWord)));

    if (ends)
        emitAlu(AluOp::And, recVuAt(&recVuVpuStat(), 4), static_cast<int32_t>(~kVuUnitConstants[vu.index].busyBit));
    // In other modes no jump is emitted, and execution runs on into whatever the caller emits
    // next.
    if (mode == 0 || mode == 1) emitJumpTo(kCondAlways, vu.exitFunc);

    c.state = savedState;
    // The pipeline state is restored for every exit, but the cycle count, the Q and P instances,
    // the pair and its latency only after a dtStop exit.
    if (dtStop) {
        c.blockCycles = savedCycles;
        vu.qInstance = savedQ;
        vu.pInstance = savedP;
        pair = savedPair;
        c.latency = savedLatency;
    }
}
