#pragma once

// The VU interpreter's own declarations, shared by its source files (InterpVu*.cpp); the rest of the tree sees
// the units through vu/VuUnits.h. Every operation exists once as a template on the VU (0 or 1): VU0's instance
// works on the block the calling thread's vu0StatePtr names, VU1's on the layer's one VU1 block.

#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "ext/mqvu/shim/Mqvu.h"

// VU1's one block and the layer's unit settings, taken once at start-up.
extern VuUnitState* const interpVu1StatePtr;
extern const MqvuUnitSettings* const interpVuSettingsPtr;

template <unsigned Vu>
inline VuUnitState& interpVuState() {
    static_assert(Vu <= 1);
    if constexpr (Vu == 0)
        return *mqvuThreadLocals().vu0StatePtr;
    else
        return *interpVu1StatePtr;
}

// FBRST and VPU_STAT of the machine live in VU0's block, for both VUs.
inline uint32_t& interpVpuStat() {
    return mqvuVu0State().vi[kViVpuStat].u[0];
}

inline constexpr uint32_t kVu0PcMask = 0xFFF;
inline constexpr uint32_t kVu1PcMask = 0x3FFF;
template <unsigned Vu>
inline constexpr uint32_t kInterpVuPcMask = Vu == 0 ? kVu0PcMask : kVu1PcMask;

// VPU_STAT bits.
inline constexpr uint32_t kVpuStatVu0Busy = 0x1;
inline constexpr uint32_t kVpuStatXgkick = 0x1000;
// The STAT word of a VIF block: VEW (waiting for the VU program to end), VGW (waiting for the GIF).
inline constexpr uint32_t kVifStatVew = 0x4;
inline constexpr uint32_t kVifStatVgw = 0x8;

// `flags` bit 1: an M-bit pair has executed (VU0).
inline constexpr uint32_t kVuFlagsMBitStop = 0x2;

// Component masks as the dest field and the register-usage records write them.
inline constexpr uint32_t kVuX = 8, kVuY = 4, kVuZ = 2, kVuW = 1, kVuXyz = 14;

// The fields of one VU instruction word, upper or lower.
struct VuInstr {
    uint32_t raw;

    constexpr uint32_t dest() const { return (raw >> 21) & 15; }
    constexpr bool hasLane(unsigned lane) const { return (raw >> (24 - lane)) & 1; }  // lane 0 is x
    constexpr uint32_t ft() const { return (raw >> 16) & 31; }
    constexpr uint32_t fs() const { return (raw >> 11) & 31; }
    constexpr uint32_t fd() const { return (raw >> 6) & 31; }
    constexpr uint32_t bc() const { return raw & 3; }
    constexpr uint32_t fsf() const { return (raw >> 21) & 3; }
    constexpr uint32_t ftf() const { return (raw >> 23) & 3; }
    // Integer registers: the low four bits of the five-bit fields.
    constexpr uint32_t it() const { return (raw >> 16) & 15; }
    constexpr uint32_t is() const { return (raw >> 11) & 15; }
    constexpr uint32_t id() const { return (raw >> 6) & 15; }
    constexpr int32_t imm5() const { return static_cast<int32_t>(raw << 21) >> 27; }
    constexpr int32_t imm11() const { return static_cast<int32_t>(raw << 21) >> 21; }
    constexpr uint32_t imm12() const { return ((raw >> 10) & 0x800) | (raw & 0x7FF); }
    constexpr uint32_t imm15() const { return ((raw >> 10) & 0x7800) | (raw & 0x7FF); }
    constexpr uint32_t imm24() const { return raw & 0xFFFFFF; }
};

// Upper-word control bits.
inline constexpr uint32_t kVuIBit = 1u << 31, kVuEBit = 1u << 30, kVuMBit = 1u << 29, kVuDBit = 1u << 28,
                          kVuTBit = 1u << 27;

// ---------------------------------------------------------------------------------------------------------
// Register-usage records and decode tables

enum class VuPipe : uint8_t { None, Fmac, Fdiv, Efu, Ialu, Branch, Xgkick };

// The VI-mask bits of the special registers.
inline constexpr uint32_t kVuUsageStatus = 1u << 16, kVuUsageClip = 1u << 18, kVuUsageQ = 1u << 22,
                          kVuUsageP = 1u << 23;

struct VuRegUsage {
    VuPipe pipe = VuPipe::None;
    uint8_t vfWrite = 0;  // 0: none, or only ACC
    uint8_t vfWriteMask = 0;
    uint8_t vfRead0Mask = 0;
    uint8_t vfRead1Mask = 0;
    uint8_t vfRead0 = 0;
    uint8_t vfRead1 = 0;
    uint32_t viWrite = 0;
    uint32_t viRead = 0;
    uint32_t latency = 0;  // FDIV, EFU and integer loads
};

using VuOp = void (*)();
using VuAnalysis = void (*)(uint32_t code, VuRegUsage& usage);

// One VU's operation tables, or the analysis tables both VUs share.
template <typename Entry>
struct VuDecodeTables {
    Entry upper[64];
    Entry upperSecond[4][32];  // upper opcodes 0x3C-0x3F, by bits 10-6
    Entry lower[128];
    Entry lowerSecond[64];    // lower opcode 0x40, by bits 5-0
    Entry lowerThird[4][32];  // lower second-level opcodes 0x3C-0x3F, by bits 10-6
};
using VuOpTables = VuDecodeTables<VuOp>;
using VuAnalysisTables = VuDecodeTables<VuAnalysis>;

// The shared empty entries of undefined opcodes (and of NOP, WAITQ and WAITP as operations).
void interpVuEmptyOp();
void interpVuEmptyAnalysis(uint32_t code, VuRegUsage& usage);

template <unsigned Vu>
const VuOpTables& interpVuOpTables();
const VuAnalysisTables& interpVuAnalysisTables();

// The entry of an upper or lower word, down through the deeper levels. (The first-level entries of the deeper
// levels dispatch on their own, so a table can also be called level by level.)
template <typename Entry>
inline Entry upperEntry(const VuDecodeTables<Entry>& t, uint32_t code) {
    const uint32_t op = code & 63;
    return op >= 0x3C ? t.upperSecond[op - 0x3C][(code >> 6) & 31] : t.upper[op];
}
template <typename Entry>
inline Entry lowerEntry(const VuDecodeTables<Entry>& t, uint32_t code) {
    const uint32_t op = code >> 25;
    if (op != 0x40) return t.lower[op];
    const uint32_t second = code & 63;
    return second >= 0x3C ? t.lowerThird[second - 0x3C][(code >> 6) & 31] : t.lowerSecond[second];
}

// The operation families fill their table positions (each defined beside its operations).
template <unsigned Vu>
void interpVuAddFmacOps(VuOpTables& tables);
template <unsigned Vu>
void interpVuAddOtherUpperOps(VuOpTables& tables);
template <unsigned Vu>
void interpVuAddFdivEfuOps(VuOpTables& tables);
template <unsigned Vu>
void interpVuAddLowerOps(VuOpTables& tables);
void interpVuAddXgkickOp(VuOpTables& vu1Tables);

// ---------------------------------------------------------------------------------------------------------
// Run loop, pair cycle and pipelines

template <unsigned Vu>
void interpVuRunCycles(uint32_t budget);
template <unsigned Vu>
void interpVuStepOne();
// VU0's cycle-rate adjustment of the `cycles` a run took; unchanged unless the rate is non-zero and (VU sync
// is off or the rate is negative).
uint64_t interpVuScaleRunCycles(uint64_t cycles, int8_t rate, uint8_t vuSync);
void interpVu0Cycle();
void interpVu1Cycle();

void interpVuFmacStall(VuUnitState& s, uint32_t reg, uint32_t mask);
void interpVuTestUpperStalls(VuUnitState& s, const VuRegUsage& upper);
void interpVuTestLowerStalls(VuUnitState& s, const VuRegUsage& lower);
void interpVuRetirePipes(VuUnitState& s);
void interpVuOpenFmacSlot(VuUnitState& s);
void interpVuAddUpperTiming(VuUnitState& s, const VuRegUsage& upper);
void interpVuAddLowerTiming(VuUnitState& s, const VuRegUsage& lower);
void interpVuFlushPipes(VuUnitState& s);

// XGKICK (VU1 only).
void interpVu1XgkickStart();
void interpVu1XgkickStep(int32_t cycles, bool flush);

// ---------------------------------------------------------------------------------------------------------
// Float helpers

inline constexpr uint32_t kFloatSign = 0x8000'0000;
inline constexpr uint32_t kFloatExponent = 0x7F80'0000;
inline constexpr uint32_t kFloatMaxMagnitude = 0x7F7F'FFFF;

inline float vuFloat(uint32_t bits) {
    return std::bit_cast<float>(bits);
}
inline uint32_t vuBits(float value) {
    return std::bit_cast<uint32_t>(value);
}

// VU0's overflowClamp switch governs every operand read, on both VUs; each VU's own switch governs its results.
inline bool vuOperandClamp() {
    return interpVuSettingsPtr->clamp[0].overflowClamp;
}
template <unsigned Vu>
inline bool vuResultClamp() {
    return interpVuSettingsPtr->clamp[Vu].overflowClamp;
}

// The operand read: exponent 0 reads as a zero of the word's sign (denormals included); with the operand clamp
// on, infinities and NaNs read as the largest finite value of their sign.
inline float vuOperandFloat(uint32_t w, bool clamp) {
    const uint32_t exponent = w & kFloatExponent;
    if (exponent == 0) return vuFloat(w & kFloatSign);
    if (exponent == kFloatExponent && clamp) return vuFloat((w & kFloatSign) | kFloatMaxMagnitude);
    return vuFloat(w);
}
