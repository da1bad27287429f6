// The timing of the instruction-pair cycle: stalls on pending results, retirement (when the flags, Q and P
// become visible), the pending entries a pair leaves, and the flush at a program's end. Shared by both VUs.
//
// The FMAC ring holds one entry per pair with an FMAC-pipe instruction, each four cycles long; the division
// and the EFU keep one pending result each; the integer ring delays the registers integer loads write.

#include <algorithm>

#include "vu/InterpVu.h"

namespace {

constexpr uint32_t kFmacLatency = 4;
constexpr uint32_t kRingMask = 3;

constexpr uint32_t kStatusKeptByFsset = 0x30;  // I and D
constexpr uint32_t kStatusFromFsset = 0xFCF;   // everything else
constexpr uint32_t kStatusFromFmac = 0xF;      // Z, S, U, O
constexpr uint32_t kStatusStickyShift = 6;     // ... and their sticky copies
constexpr uint32_t kStatusKeptByFmac = 0xFF0;
constexpr uint32_t kStatusFromFdiv = 0xC30;  // I, D, IS, DS
constexpr uint32_t kStatusKeptByFdiv = 0xFCF;

template <typename Entry>
inline bool completed(const VuUnitState& s, const Entry& e) {
    return s.cycle - e.startCycle >= e.latency;
}

template <typename Entry>
inline uint64_t completion(const Entry& e) {
    return e.startCycle + e.latency;
}

uint32_t& viSlot(VuUnitState& s, int reg) {
    return s.vi[reg].u[0];
}

// The flag words an FMAC entry carries reach VI16-VI18.
void publishFmacFlags(VuUnitState& s, const FmacPipeEntry& e) {
    if (e.flagRegs & kVuUsageClip) viSlot(s, kViClip) = e.clipFlag;
    uint32_t& status = viSlot(s, kViStatus);
    if (e.flagRegs & kVuUsageStatus) {  // FSSET stood in the pair
        status = (status & kStatusKeptByFsset) | (e.statusFlag & kStatusFromFsset);
    } else {
        const uint32_t current = e.statusFlag & kStatusFromFmac;
        status = (status & kStatusKeptByFmac) | current | (current << kStatusStickyShift);
    }
    viSlot(s, kViMac) = e.macFlag;
}

void publishFdiv(VuUnitState& s) {
    uint32_t& status = viSlot(s, kViStatus);
    status = (status & kStatusKeptByFdiv) | (s.fdiv.statusFlag & kStatusFromFdiv);
    viSlot(s, kViQ) = s.fdiv.value.u[0];
    s.fdiv.enable = 0;
}

void publishEfu(VuUnitState& s) {
    viSlot(s, kViP) = s.efu.value.u[0];
    s.efu.enable = 0;
}

void advanceTo(VuUnitState& s, uint64_t cycle) {
    s.cycle = std::max(s.cycle, cycle);
}

void stallOnIntegerLoads(VuUnitState& s, uint32_t viRead) {
    for (uint32_t i = 0; i < s.ialuCount; ++i) {
        const IaluPipeEntry& e = s.ialu[(s.ialuReadPos + i) & kRingMask];
        if (!completed(s, e) && (e.regMask & viRead)) advanceTo(s, completion(e));
    }
}

void stallOnSources(VuUnitState& s, const VuRegUsage& usage) {
    if (usage.vfRead0 != 0) interpVuFmacStall(s, usage.vfRead0, usage.vfRead0Mask);
    if (usage.vfRead1 != 0) interpVuFmacStall(s, usage.vfRead1, usage.vfRead1Mask);
}

void fillFmacEntry(VuUnitState& s, FmacPipeEntry& e) {
    e.startCycle = s.cycle;
    e.latency = kFmacLatency;
    e.macFlag = s.macFlag;
    e.statusFlag = s.statusFlag;
    e.clipFlag = s.clipFlag;
}

}  // namespace

// Later entries are tested against the cycle the earlier ones advanced to.
void interpVuFmacStall(VuUnitState& s, uint32_t reg, uint32_t mask) {
    for (uint32_t i = 0; i < s.fmacCount; ++i) {
        const FmacPipeEntry& e = s.fmac[(s.fmacReadPos + i) & kRingMask];
        if (completed(s, e)) continue;
        const bool writes = (e.upperReg == reg && (e.upperMask & mask)) || (e.lowerReg == reg && (e.lowerMask & mask));
        if (writes) advanceTo(s, completion(e));
    }
}

void interpVuTestUpperStalls(VuUnitState& s, const VuRegUsage& upper) {
    if (upper.pipe == VuPipe::Fmac) stallOnSources(s, upper);
}

void interpVuTestLowerStalls(VuUnitState& s, const VuRegUsage& lower) {
    switch (lower.pipe) {
        case VuPipe::Fmac:
            stallOnSources(s, lower);
            break;
        case VuPipe::Fdiv:
            // A division, SQRT, RSQRT or WAITQ waits for the previous division's result.
            stallOnSources(s, lower);
            if (s.fdiv.enable) advanceTo(s, completion(s.fdiv));
            break;
        case VuPipe::Efu:
            // Every EFU instruction issued while a P result is pending shortens its wait by one cycle.
            stallOnSources(s, lower);
            if (s.efu.enable) {
                s.efu.latency -= 1;
                advanceTo(s, completion(s.efu));
            }
            break;
        case VuPipe::Branch:
            stallOnIntegerLoads(s, lower.viRead);
            break;
        default:
            break;
    }
}

// Completion depends on the cycle counter alone, which retiring does not move: one pass retires everything
// that has completed.
void interpVuRetirePipes(VuUnitState& s) {
    // In order: the first entry still in flight stops the walk.
    while (s.fmacCount > 0 && completed(s, s.fmac[s.fmacReadPos])) {
        publishFmacFlags(s, s.fmac[s.fmacReadPos]);
        s.fmacReadPos = (s.fmacReadPos + 1) & kRingMask;
        --s.fmacCount;
    }
    if (s.fdiv.enable && completed(s, s.fdiv)) publishFdiv(s);
    if (s.efu.enable && completed(s, s.efu)) publishEfu(s);
    while (s.ialuCount > 0 && completed(s, s.ialu[s.ialuReadPos])) {
        s.ialuReadPos = (s.ialuReadPos + 1) & kRingMask;
        --s.ialuCount;
    }
    if (s.xgkickEnable && &s == interpVu1StatePtr) {
        const uint32_t elapsed = static_cast<uint32_t>(s.cycle) - static_cast<uint32_t>(s.xgkickLastCycle) - 1;
        interpVu1XgkickStep(static_cast<int32_t>(elapsed), false);
    }
}

// An upper and a lower FMAC-pipe instruction of one pair share the entry: the write position advances at the
// end of the pair.
void interpVuOpenFmacSlot(VuUnitState& s) {
    s.fmac[s.fmacWritePos] = FmacPipeEntry{};
    ++s.fmacCount;
}

void interpVuAddUpperTiming(VuUnitState& s, const VuRegUsage& upper) {
    if (upper.pipe != VuPipe::Fmac) return;
    FmacPipeEntry& e = s.fmac[s.fmacWritePos];
    fillFmacEntry(s, e);
    e.upperReg = upper.vfWrite;
    e.upperMask = upper.vfWriteMask;
    e.flagRegs = upper.viWrite;
}

void interpVuAddLowerTiming(VuUnitState& s, const VuRegUsage& lower) {
    switch (lower.pipe) {
        case VuPipe::Fmac: {
            FmacPipeEntry& e = s.fmac[s.fmacWritePos];
            fillFmacEntry(s, e);
            e.lowerReg = lower.vfWrite;
            e.lowerMask = lower.vfWriteMask;
            e.flagRegs |= lower.viWrite;
            break;
        }
        case VuPipe::Fdiv:
            if (lower.viWrite & kVuUsageQ) {
                s.fdiv.enable = 1;
                s.fdiv.startCycle = s.cycle;
                s.fdiv.latency = lower.latency;
                s.fdiv.value = s.q;
                s.fdiv.statusFlag = s.statusFlag;
            }
            break;
        case VuPipe::Efu:
            if (lower.viWrite & kVuUsageP) {
                s.efu.enable = 1;
                s.efu.startCycle = s.cycle;
                s.efu.latency = lower.latency;
                s.efu.value = s.p;
            }
            break;
        case VuPipe::Ialu:
            if (lower.latency != 0) {
                IaluPipeEntry& e = s.ialu[s.ialuWritePos];
                e.startCycle = s.cycle;
                e.latency = lower.latency;
                e.regMask = lower.viWrite;
                s.ialuWritePos = (s.ialuWritePos + 1) & kRingMask;
                ++s.ialuCount;
            }
            break;
        default:
            break;
    }
}

// Completes everything whatever its age: the division first, then the EFU, the FMAC entries in order and the
// integer delays, the cycle counter advancing to the latest completion.
void interpVuFlushPipes(VuUnitState& s) {
    if (s.fdiv.enable) {
        advanceTo(s, completion(s.fdiv));
        publishFdiv(s);
    }
    if (s.efu.enable) {
        advanceTo(s, completion(s.efu));
        publishEfu(s);
    }
    for (; s.fmacCount > 0; --s.fmacCount) {
        const FmacPipeEntry& e = s.fmac[s.fmacReadPos];
        publishFmacFlags(s, e);
        advanceTo(s, completion(e));
        s.fmacReadPos = (s.fmacReadPos + 1) & kRingMask;
    }
    for (; s.ialuCount > 0; --s.ialuCount) {
        advanceTo(s, completion(s.ialu[s.ialuReadPos]));
        s.ialuReadPos = (s.ialuReadPos + 1) & kRingMask;
    }
}
