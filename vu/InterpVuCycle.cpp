// The interpreter's run loop and its instruction-pair cycle.

#include <algorithm>
#include <cstring>

#include "common/Console.h"
#include "vu/InterpVu.h"

namespace {

// What differs between the VUs in the cycle: the FBRST enables, the VPU_STAT bits and the EE interrupt.
struct VuControlBits {
    uint32_t busy, dEnable, tEnable, dStop, tStop, interrupt;
};
constexpr VuControlBits kControl[2] = {{0x001, 0x004, 0x008, 0x002, 0x004, 6}, {0x100, 0x400, 0x800, 0x200, 0x400, 7}};

// An enabled D-bit or T-bit stops the program at the end of this pair, without a delay slot.
template <unsigned Vu>
void debugStop(VuUnitState& s, uint32_t enable, uint32_t stopBit) {
    if (!(mqvuVu0State().vi[kViFbrst].u[0] & enable)) return;
    interpVpuStat() |= stopBit;
    mqvuRaiseEeInterrupt(kControl[Vu].interrupt);
    s.ebit = 1;
}

// The integer-write record counts down by the cycles this pair took (1 plus its stalls).
void countDownViBackup(VuUnitState& s, uint64_t pairStart) {
    if (s.viBackupCycles == 0) return;
    const uint8_t elapsed = static_cast<uint8_t>(static_cast<uint8_t>(s.cycle) - static_cast<uint8_t>(pairStart));
    s.viBackupCycles -= std::min(elapsed, s.viBackupCycles);
}

template <unsigned Vu>
void endProgram(VuUnitState& s) {
    s.viBackupCycles = 0;
    interpVuFlushPipes(s);
    interpVpuStat() &= ~kControl[Vu].busy;
    if constexpr (Vu == 0) {
        mqvuVif0Registers().stat.value &= ~kVifStatVew;
    } else {
        mqvuVif1Registers().stat.value &= ~kVifStatVew;
        if (s.xgkickEnable) interpVu1XgkickStep(0, true);
        if (interpVuSettingsPtr->kickCycleAtEnd) s.xgkickLastCycle = mqvuEeState().cycle;
    }
}

// Runs the upper operation and the lower one of a pair as if both read their sources before either wrote.
// When both write the same VF register, or the lower writes the clip flag that the upper reads, the lower
// instruction is dropped.
void executePair(VuUnitState& s, const VuOpTables& ops, uint32_t upper, uint32_t lower, const VuRegUsage& u,
                 const VuRegUsage& l) {
    bool discard = false, shieldVf = false, shieldClip = false;
    VuQuad before;
    uint32_t clipBefore = 0;
    if (u.vfWrite != 0) {
        if (l.vfWrite == u.vfWrite) {
            discard = true;
        } else if (l.vfRead0 == u.vfWrite || l.vfRead1 == u.vfWrite) {
            shieldVf = true;
            before = s.vf[u.vfWrite];
        }
    }
    if (u.viRead & kVuUsageClip) {
        if (l.viWrite & kVuUsageClip) {
            discard = true;
        } else if (l.viRead & kVuUsageClip) {
            shieldClip = true;
            clipBefore = s.vi[kViClip].u[0];
        }
    }

    s.code = upper;
    upperEntry(ops, upper)();
    if (discard) return;

    VuQuad upperResult;
    uint32_t upperClip = 0;
    if (shieldVf) {
        upperResult = s.vf[u.vfWrite];
        s.vf[u.vfWrite] = before;
    }
    if (shieldClip) {
        upperClip = s.vi[kViClip].u[0];
        s.vi[kViClip].u[0] = clipBefore;
    }
    s.code = lower;
    lowerEntry(ops, lower)();
    if (shieldVf) s.vf[u.vfWrite] = upperResult;
    if (shieldClip) s.vi[kViClip].u[0] = upperClip;
}

template <unsigned Vu>
void pairCycle(VuUnitState& s, const VuOpTables& ops, const VuAnalysisTables& analysis) {
    uint32_t& tpc = s.vi[kViTpc].u[0];

    uint32_t lower, upper;
    std::memcpy(&lower, s.microMem + tpc, sizeof lower);
    std::memcpy(&upper, s.microMem + tpc + 4, sizeof upper);
    tpc += 8;  // TPC names the delay slot while the pair executes

    if (upper & kVuEBit) s.ebit = 2;
    if constexpr (Vu == 0)
        if (upper & kVuMBit) s.flags |= kVuFlagsMBitStop;
    if (upper & kVuDBit) debugStop<Vu>(s, kControl[Vu].dEnable, kControl[Vu].dStop);
    if (upper & kVuTBit) debugStop<Vu>(s, kControl[Vu].tEnable, kControl[Vu].tStop);

    VuRegUsage u, l;
    s.code = upper;
    upperEntry(analysis, upper)(upper, u);
    const uint64_t pairStart = s.cycle - 1;
    interpVuTestUpperStalls(s, u);

    if (upper & kVuIBit) {
        interpVuRetirePipes(s);
        countDownViBackup(s, pairStart);
        s.code = upper;
        upperEntry(ops, upper)();
        s.vi[kViI].u[0] = lower;  // after the upper operation, which reads the previous I
    } else {
        s.code = lower;
        lowerEntry(analysis, lower)(lower, l);
        interpVuTestLowerStalls(s, l);
        interpVuRetirePipes(s);
        countDownViBackup(s, pairStart);
        executePair(s, ops, upper, lower, u, l);
    }

    const bool fmac = u.pipe == VuPipe::Fmac || l.pipe == VuPipe::Fmac;
    if (fmac) interpVuOpenFmacSlot(s);
    interpVuAddUpperTiming(s, u);
    interpVuAddLowerTiming(s, l);

    // A taken branch jumps at the end of its delay slot; a branch in that slot takes over one pair later.
    if (s.branch > 0 && s.branch-- == 1) {
        tpc = s.branchPc;
        if (s.takeDelayBranch) {
            if constexpr (Vu == 0) ConsoleDevWarningf("VU0 - Branch/Jump in Delay Slot");
            s.branchPc = s.delayBranchPc;
            s.branch = 1;
            s.takeDelayBranch = false;
        }
    }
    if (s.ebit > 0 && s.ebit-- == 1) endProgram<Vu>(s);

    if (fmac) s.fmacWritePos = (s.fmacWritePos + 1) & 3;
}

}  // namespace

void interpVu0Cycle() {
    pairCycle<0>(interpVuState<0>(), interpVuOpTables<0>(), interpVuAnalysisTables());
}
void interpVu1Cycle() {
    pairCycle<1>(interpVuState<1>(), interpVuOpTables<1>(), interpVuAnalysisTables());
}

// The cycle-rate setting scales the cycles a VU0 run took: a positive rate divides them, a negative one
// multiplies them.
uint64_t interpVuScaleRunCycles(uint64_t cycles, int8_t rate, uint8_t vuSync) {
    if (rate == 0 || (vuSync != 0 && rate >= 0)) return cycles;
    const int32_t k = static_cast<int32_t>(cycles) < rate ? static_cast<int32_t>(cycles) : rate;
    const float d = static_cast<float>(cycles);
    float scaled = d;
    switch (k) {
        case -3:
            scaled = d * 2.0f;
            break;
        case -2:
            scaled = d * 1.6666667f;
            break;
        case -1:
            scaled = d * 1.3333333f;
            break;
        case 1:
            scaled = d / 1.3f;
            break;
        case 2:
            scaled = d / 1.8f;
            break;
        case 3:
            scaled = d / 3.0f;
            break;
        default:
            break;
    }
    return static_cast<uint64_t>(scaled);
}

template <unsigned Vu>
void interpVuRunCycles(uint32_t budget) {
    VuUnitState& s = interpVuState<Vu>();
    const MqvuUnitSettings& settings = *interpVuSettingsPtr;
    const MqvuMxcsrScope mxcsr(Vu == 0 ? settings.mxcsr.vu0Mxcsr : settings.mxcsr.vu1Mxcsr);
    const VuOpTables& ops = interpVuOpTables<Vu>();
    const VuAnalysisTables& analysis = interpVuAnalysisTables();
    const uint32_t& vpuStat = interpVpuStat();
    uint32_t& tpc = s.vi[kViTpc].u[0];
    tpc *= 8;  // instruction-pair index to byte address for the run
    if constexpr (Vu == 0) s.flags &= ~kVuFlagsMBitStop;

    // The budget is tested between pairs only: stalls and flushes inside a pair may take a run past it.
    const uint64_t start = s.cycle;
    while (s.cycle - start < budget) {
        if (!(vpuStat & kControl[Vu].busy)) {
            // A branch in the E-bit delay slot still moves TPC to its target.
            if (Vu == 0 ? s.branch != 0 : s.branch == 1) {
                tpc = s.branchPc;
                s.branch = 0;
            }
            break;
        }
        if constexpr (Vu == 0)
            if (s.flags & kVuFlagsMBitStop) break;
        tpc &= kInterpVuPcMask<Vu>;
        s.cycle += 1;
        pairCycle<Vu>(s, ops, analysis);
    }
    tpc /= 8;

    if constexpr (Vu == 0)
        s.cycle = start + interpVuScaleRunCycles(s.cycle - start, settings.cycleRate, settings.vuSync);
    s.nextBlockCycles = static_cast<int64_t>(s.cycle - mqvuEeState().cycle + 1);
}

template void interpVuRunCycles<0>(uint32_t);
template void interpVuRunCycles<1>(uint32_t);

// StepOne has no caller in the system; its fetch is kept inside micro memory by aligning TPC to a pair.
template <unsigned Vu>
void interpVuStepOne() {
    VuUnitState& s = interpVuState<Vu>();
    const MqvuUnitSettings& settings = *interpVuSettingsPtr;
    const MqvuMxcsrScope mxcsr(Vu == 0 ? settings.mxcsr.vu0Mxcsr : settings.mxcsr.vu1Mxcsr);
    s.vi[kViTpc].u[0] &= kInterpVuPcMask<Vu> & ~7u;
    s.cycle += 1;
    pairCycle<Vu>(s, interpVuOpTables<Vu>(), interpVuAnalysisTables());
}

template void interpVuStepOne<0>();
template void interpVuStepOne<1>();
