// The generated run entry and its exit tail, the after-run check that settles the cycles and resets a cache
// that overflowed, and the full reset that regenerates the routines at the start of the VU's code window.

#include <algorithm>

#include "common/Console.h"
#include "common/VectorIsa.h"
#include "vu/VuRec.h"

namespace {

EmitterMemRef at(const void* address, int32_t size = 0) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address), size);
}

// Returns a reference because the address of the word itself goes into the emitted ldmxcsr.
const uint32_t& vuMxcsrWord(const MqvuMxcsrWords& words, uint32_t vu) {
    return vu ? words.vu1Mxcsr : words.vu0Mxcsr;
}

template <uint32_t Vu>
void afterRun() {
    VuProgramCache& vu = recVuProgramCache(Vu);
    vu.writePtr = emitWritePtr();
    // The reset regenerates, from the same base, the exit tail that this call returns into, so
    // that tail must come out with the same layout.
    if (vu.writePtr < vu.codeStart || vu.writePtr >= vu.codeLimit) {
        ConsoleInfoColorf(kVuUnitConstants[Vu].logColor, "microVU%d: Program cache limit reached.",
                          static_cast<int>(Vu));
        recVuResetCache(vu);
    }
    // The kick clock counts cycles run past the budget, while the VU's cycle count stops at the
    // budget. With a budget of 100 and -5 left, the clock gains 105 and ran is 100; with 30 left
    // both are 70.
    vu.kickClock += vu.runBudget - static_cast<uint32_t>(vu.cyclesLeft);
    const uint32_t ran = vu.runBudget - static_cast<uint32_t>(std::max(0, vu.cyclesLeft));
    // From here cyclesLeft holds the cycles that were run, not those remaining.
    vu.cyclesLeft = static_cast<int32_t>(ran);
    recVuRegisters(Vu).cycle += ran;
}

}  // namespace

// Emits one routine with two ways in: startFunc, which is called, and exitFunc, a label in its
// middle. Blocks are jumped to and jump back, so the stack frame made at the entry is still in
// place at the exit.
void recVuGenDispatcher(VuProgramCache& vu) {
    const MqvuMxcsrWords& mxcsr = mqvuUnitSettings().mxcsr;
    const uint32_t& vuWord = vuMxcsrWord(mxcsr, vu.index);
    // Decided once, at generation: if the two words go from equal to different, the dispatcher has
    // to be generated again.
    const bool switchMxcsr = vuWord != mxcsr.dispatcherMxcsr;
    VuUnitState& regs = recVuRegisters(vu.index);

    vu.startFunc = reinterpret_cast<VuRunEntry>(emitWritePtr());
    {
        const EmitterStackFrame frame(false, true);
        // The start address and budget arrive in ecx and edx and are passed on as they are.
        emitCallWithArgs(reinterpret_cast<const void*>(vu.index ? recVuEnterThunk1 : recVuEnterThunk0));
        // Loaded after the thunk, so that finding or compiling the program runs under the caller's
        // control word. The thunk's result stays in rax until the jump below, so nothing in
        // between may change it.
        if (switchMxcsr) emitLdmxcsr(at(&vuWord));

        // xmm15 = {Q, pending Q, P, pending P}.
        emitSimdLoad(SimdMoveOp::Movaps, xmm0, at(&regs.vi[kViP]));
        emitSimdLoad(SimdMoveOp::Movaps, xmm15, at(&regs.vi[kViQ]));
        emitMovd(xmm1, at(&regs.q, 4));
        // This gives {Q, Q, P, P}. Since movss replaces only lane 0, 0xE1 swaps the two low lanes,
        // regs.q goes in, and the same swap puts it in lane 1.
        emitShufps(xmm15, xmm15, xmm0, 0);
        emitSimdImm(SimdOp::Pshufd, xmm15, xmm15, 0xE1);
        emitMovss(xmm15, xmm15, xmm1);
        emitSimdImm(SimdOp::Pshufd, xmm15, xmm15, 0xE1);
        if (vu.index == 1) {
            emitMovd(xmm1, at(&regs.p, 4));
            // 0x1B reverses all four lanes, which brings lane 3 to the front for regs.p; the
            // second reversal restores the order. On VU0 lane 3 keeps the copy of P.
            emitSimdImm(SimdOp::Pshufd, xmm15, xmm15, 0x1B);
            emitMovss(xmm15, xmm15, xmm1);
            emitSimdImm(SimdOp::Pshufd, xmm15, xmm15, 0x1B);
        }

        emitSimdLoad(SimdMoveOp::Movaps, xmm0, at(regs.savedMacInstances));
        emitSimdStore(SimdMoveOp::Movaps, at(vu.macInstances), xmm0);
        emitSimdLoad(SimdMoveOp::Movaps, xmm0, at(regs.savedClipInstances));
        emitSimdStore(SimdMoveOp::Movaps, at(vu.clipInstances), xmm0);
        for (int i = 0; i < 4; ++i) emitMov(recVuStatusReg(i), at(&regs.savedStatusInstances[i]));
        emitJumpOrCallReg(JumpOrCall::Jump, rax);

        // Every exit of compiled code comes here.
        vu.exitFunc = emitWritePtr();
        // Restored before the call, so the C++ code of the after-run check does not run with the
        // VU's rounding modes.
        if (switchMxcsr) emitLdmxcsr(at(&mxcsr.dispatcherMxcsr));
        emitCallWithArgs(reinterpret_cast<const void*>(vu.index ? recVu1AfterRun : recVu0AfterRun));
    }
    emitRet();
}

extern "C" __attribute__((ms_abi)) const uint8_t* recVuEnterThunk0(uint32_t startPc, uint32_t cycles) {
    return recVuLocateProgram(recVuProgramCache(0), startPc, cycles);
}

extern "C" __attribute__((ms_abi)) const uint8_t* recVuEnterThunk1(uint32_t startPc, uint32_t cycles) {
    return recVuLocateProgram(recVuProgramCache(1), startPc, cycles);
}

extern "C" __attribute__((ms_abi)) void recVu0AfterRun() {
    afterRun<0>();
}

extern "C" __attribute__((ms_abi)) void recVu1AfterRun() {
    afterRun<1>();
}

// Discards all compiled programs and starts the code window afresh. The write pointer must be set
// first, as the generators emit from it.
void recVuResetCache(VuProgramCache& vu) {
    emitSetBaseAddress(reinterpret_cast<uint64_t>(&mqvuEeState()) + kMqvuEmitterBaseOffset);
    emitSetWritePtr(vu.cacheBase);
    recVuGenDispatcher(vu);
    // No XGKICK-resume entry is generated: nothing in the system starts a kick that is resumed later.
    vu.startFuncXg = vu.exitFuncXg = vu.kickResume = nullptr;
    const uint32_t level = vectorIsaInfo().level;
    recVuEmitStateCopier(vu, level >= kVectorLevelAvx);
    recVuEmitStateComparer(vu, level >= kVectorLevelAvx2);

    recVuRegisters(vu.index).nextBlockCycles = 0;
    vu.lastState = VuPipelineState{};
    vu.kickQwords = vu.kickStall = vu.kickStallPair = 0;
    vu.invalidated = 1;
    vu.currentProgram = nullptr;
    vu.programCount = 0;
    // Taken after the routines are emitted, so block code starts behind them and afterRun can
    // treat a lower write pointer as out of range.
    vu.codeStart = vu.writePtr = emitWritePtr();

    // There is one slot per pair, hence half the word count. Lists survive a reset and only their
    // programs are freed.
    for (uint32_t slot = 0; slot < vu.programWords / 2; ++slot) {
        if (!vu.lists[slot]) {
            vu.lists[slot] = new VuSlotPrograms();
        } else {
            for (VuCompiledProgram* program : *vu.lists[slot]) recVuFreeProgram(vu, program);
            vu.lists[slot]->clear();
        }
        vu.slotTable[slot] = {};
    }
}

// Frees the lists as well as the programs, over every possible slot; null entries are skipped, so
// a second call does no harm. The dispatcher stays, but recVuResetCache must run to allocate the
// lists again.
void recVuFreePrograms(VuProgramCache& vu) {
    for (uint32_t slot = 0; slot < kVuMaxPcSlots; ++slot) {
        VuSlotPrograms*& list = vu.lists[slot];
        if (!list) continue;
        for (VuCompiledProgram* program : *list) recVuFreeProgram(vu, program);
        delete list;
        list = nullptr;
        vu.slotTable[slot] = {};
    }
    vu.currentProgram = nullptr;
    vu.programCount = 0;
    vu.writePtr = vu.codeStart;
}
