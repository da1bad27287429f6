// The recompiler units and their life cycle: the per-VU objects, their initialisation and the unit slots.

#include <cstdarg>
#include <cstring>

#include "common/Console.h"
#include "vu/VuRec.h"
#include "vu/VuUnits.h"

namespace {

constexpr uint32_t kVu0FlagMBit = 2;       // the VU0 flags word's M-bit stop request
constexpr uint32_t kFlagInterruptEnd = 4;  // a program stopped on an enabled D or T bit
constexpr uint32_t kTpcShift = 3;          // TPC counts 8-byte pairs

void initUnit(uint32_t index) {
    VuProgramCache& vu = recVuProgramCache(index);
    const VuUnitConstants& constants = kVuUnitConstants[index];
    // A table set up before is let go first, so that nothing it holds is lost with it.
    recVuFreePrograms(vu);

    VuRegAllocator* const previous = vu.allocator;
    std::memset(&vu.compile, 0, sizeof vu.compile);
    std::memset(vu.lists, 0, sizeof vu.lists);
    std::memset(vu.slotTable, 0, sizeof vu.slotTable);
    vu.currentProgram = nullptr;
    vu.programCount = 0;
    vu.invalidated = 0;
    vu.writePtr = vu.codeStart = vu.codeLimit = nullptr;
    vu.lastState = VuPipelineState{};

    vu.index = index;
    vu.macroMode = 0;
    vu.dataMemBytes = vu.microMemBytes = constants.memoryBytes;
    vu.programWords = constants.memoryBytes / 4;
    vu.programMask = vu.programWords - 1;

    vu.cacheBase = MqvuSysMemory::GetCodePtr(constants.windowStart);
    vu.codeLimit = MqvuSysMemory::GetCodePtr(constants.windowEnd) - kVuCodeSlackBytes;
    // VU1's part runs to the end of the code memory, whatever size the layer gave it.
    vu.codeRegionEnd =
        index ? mqvuCodeMemoryBase() + mqvuCodeMemorySize() : MqvuSysMemory::GetCodePtr(constants.windowEnd);
    vu.opTables = &vuRecOpTables();
    vu.programSearches = 0;

    vu.allocator = new VuRegAllocator(static_cast<int32_t>(index));
    delete previous;
}

}  // namespace

VuProgramCache& recVuProgramCache(uint32_t vu) {
    static VuProgramCache caches[2];
    return caches[vu & 1];
}

VuUnitState& recVuRegisters(uint32_t vu) {
    return vu ? mqvuVu1State() : mqvuVu0State();
}

uint32_t& recVuVpuStat() {
    return mqvuVu0State().vi[kViVpuStat].u[0];
}

void ConsoleDevColorf(int32_t color, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ConsoleWritePrintf(kLevelDev, color, format, args);
    va_end(args);
}

void recVuInitUnit0() {
    initUnit(0);
}

void recVuInitUnit1() {
    initUnit(1);
}

template <unsigned Vu>
RecMicroVuUnit<Vu>::~RecMicroVuUnit() {
    recVuFreePrograms(recVuProgramCache(Vu));
}

template <unsigned Vu>
const char* RecMicroVuUnit<Vu>::ShortTag() const {
    return Vu ? "mVU1" : "mVU0";
}

template <unsigned Vu>
const char* RecMicroVuUnit<Vu>::DisplayName() const {
    return Vu ? "microVU1 Recompiler" : "microVU0 Recompiler";
}

template <unsigned Vu>
void RecMicroVuUnit<Vu>::Release() {
    recVuFreePrograms(recVuProgramCache(Vu));
}

template <unsigned Vu>
void RecMicroVuUnit<Vu>::ResetUnit() {
    recVuResetCache(recVuProgramCache(Vu));
}

template <unsigned Vu>
void RecMicroVuUnit<Vu>::SetEntryPc(uint32_t bytePc) {
    recVuRegisters(Vu).startPc = bytePc;
}

template <unsigned Vu>
void RecMicroVuUnit<Vu>::RunCycles(uint32_t cycles) {
    VuProgramCache& vu = recVuProgramCache(Vu);
    VuUnitState& regs = recVuRegisters(Vu);
    if (Vu == 0) regs.flags &= ~kVu0FlagMBit;
    if ((recVuVpuStat() & kVuUnitConstants[Vu].busyBit) == 0) return;

    uint32_t& tpc = regs.vi[kViTpc].u[0];
    tpc <<= kTpcShift;
    {
        // Compiled code computes under the VU's word whoever calls, and the caller gets its own word back.
        const MqvuMxcsrWords& words = mqvuUnitSettings().mxcsr;
        const MqvuMxcsrScope mxcsr(Vu ? words.vu1Mxcsr : words.vu0Mxcsr);
        // Compiled code leaves the next PC in TPC as a byte address. It leaves early where an XGKICK waited:
        // the run goes on from there once the wait has passed, within what the budget leaves.
        const uint64_t start = regs.cycle;
        uint32_t budget = cycles;
        for (;;) {
            vu.startFunc(tpc, budget);
            if (vu.kickStallPair == 0) break;
            recVuApplyKickStall(vu);
            const uint64_t used = regs.cycle - start;
            if (used >= cycles) break;
            budget = cycles - static_cast<uint32_t>(used);
        }
    }
    tpc >>= kTpcShift;

    if (regs.flags & kFlagInterruptEnd) {
        regs.flags &= ~kFlagInterruptEnd;
        mqvuRaiseEeInterrupt(kVuUnitConstants[Vu].eeInterruptBit);
    }
}

template <unsigned Vu>
void RecMicroVuUnit<Vu>::InvalidateRange(uint32_t, uint32_t) {
    recVuInvalidate(recVuProgramCache(Vu));
}

template class RecMicroVuUnit<0>;
template class RecMicroVuUnit<1>;
