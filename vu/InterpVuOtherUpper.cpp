// The upper instructions other than FMAC arithmetic: MAX and MINI with their I and broadcast forms, the
// fixed-point conversions FTOI and ITOF, CLIP, the outer product OPMULA/OPMSUB, and NOP.

#include <array>

#include "vu/InterpVu.h"
#include "vu/InterpVuFlags.h"

namespace {

enum class Second { Ft, I, Broadcast };

// The float order of two words by their bits: both negative, the smaller integer is the larger float.
inline uint32_t maxWord(uint32_t a, uint32_t b) {
    const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    if (sa < 0 && sb < 0) return static_cast<uint32_t>(sa < sb ? sa : sb);
    return static_cast<uint32_t>(sa > sb ? sa : sb);
}
inline uint32_t miniWord(uint32_t a, uint32_t b) {
    const int32_t sa = static_cast<int32_t>(a), sb = static_cast<int32_t>(b);
    if (sa < 0 && sb < 0) return static_cast<uint32_t>(sa > sb ? sa : sb);
    return static_cast<uint32_t>(sa < sb ? sa : sb);
}

// MAX and MINI compare raw words (no operand read) and change no flag.
template <unsigned Vu, bool IsMax, Second Src, unsigned Bc>
void minMaxOp() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    uint32_t scalar = 0;
    if constexpr (Src == Second::I) scalar = s.vi[kViI].u[0];
    if constexpr (Src == Second::Broadcast) scalar = s.vf[in.ft()].u[Bc];
    if (in.fd() == 0) return;
    uint32_t* const fd = s.vf[in.fd()].u;
    const uint32_t* const fs = s.vf[in.fs()].u;
    const uint32_t* const ft = s.vf[in.ft()].u;
    for (unsigned lane = 0; lane < 4; ++lane) {
        if (!in.hasLane(lane)) continue;
        const uint32_t b = Src == Second::Ft ? ft[lane] : scalar;
        fd[lane] = IsMax ? maxWord(fs[lane], b) : miniWord(fs[lane], b);
    }
}

constexpr uint32_t kFtoiSaturationExponent = 0x4F00'0000;                              // magnitude 2^31
constexpr uint32_t kFixedScaleBits[4] = {0, 0x4180'0000, 0x4580'0000, 0x4700'0000};    // 1, 16, 4096, 32768
constexpr uint32_t kInverseScaleBits[4] = {0, 0x3D80'0000, 0x3980'0000, 0x3800'0000};  // 1, 2^-4, 2^-12, 2^-15

// FTOI0/4/12/15: scale (single precision), then truncate; a magnitude of 2^31 or more (infinities and NaNs
// too) saturates by sign, and only an in-range value reaches the conversion.
template <unsigned Vu, unsigned Scale>
void ftoiOp() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.ft() == 0) return;
    for (unsigned lane = 0; lane < 4; ++lane) {
        if (!in.hasLane(lane)) continue;
        uint32_t v = s.vf[in.fs()].u[lane];
        if constexpr (Scale != 0) v = vuBits(vuFloat(v) * vuFloat(kFixedScaleBits[Scale]));
        uint32_t result;
        if ((v & kFloatExponent) >= kFtoiSaturationExponent)
            result = (v & kFloatSign) ? 0x8000'0000u : 0x7FFF'FFFFu;
        else
            result = static_cast<uint32_t>(static_cast<int32_t>(vuFloat(v)));
        s.vf[in.ft()].u[lane] = result;
    }
}

// ITOF0/4/12/15: the conversion rounds under the VU's MXCSR (toward zero), then the scale.
template <unsigned Vu, unsigned Scale>
void itofOp() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.ft() == 0) return;
    for (unsigned lane = 0; lane < 4; ++lane) {
        if (!in.hasLane(lane)) continue;
        float v = static_cast<float>(s.vf[in.fs()].s[lane]);
        if constexpr (Scale != 0) v = v * vuFloat(kInverseScaleBits[Scale]);
        s.vf[in.ft()].u[lane] = vuBits(v);
    }
}

// CLIP judges fs.xyz against +-|ft.w| as signed integers and pushes six bits onto the working clip word.
template <unsigned Vu>
void opCLIP() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const uint32_t w = s.vf[in.ft()].u[3];
    const int32_t limit = static_cast<int32_t>((w & kFloatExponent) == 0 ? 0x007F'FFFFu : (w & ~kFloatSign));
    uint32_t judgement = 0;
    for (unsigned lane = 0; lane < 3; ++lane) {
        const uint32_t v = s.vf[in.fs()].u[lane];
        if (static_cast<int32_t>(v) > limit) judgement |= 1u << (2 * lane);
        if (static_cast<int32_t>(v ^ kFloatSign) > limit) judgement |= 2u << (2 * lane);
    }
    s.clipFlag = ((s.clipFlag << 6) | judgement) & 0xFF'FFFF;
}

// ACC.xyz = ft.zxy * fs.yzx; ACC.w and lane w's MAC bits stay.
template <unsigned Vu>
void opOPMULA() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const bool operandClamp = vuOperandClamp();
    const bool resultClamp = vuResultClamp<Vu>();
    const auto fs = [&](unsigned lane) { return vuOperandFloat(s.vf[in.fs()].u[lane], operandClamp); };
    const auto ft = [&](unsigned lane) { return vuOperandFloat(s.vf[in.ft()].u[lane], operandClamp); };
    s.acc.u[0] = vuMacUpdateX(s, ft(2) * fs(1), resultClamp);
    s.acc.u[1] = vuMacUpdateY(s, ft(0) * fs(2), resultClamp);
    s.acc.u[2] = vuMacUpdateZ(s, ft(1) * fs(0), resultClamp);
    vuStatusUpdate(s);
}

// fd.xyz = ACC.xyz - fs.yzx * ft.zxy, all six sources read before fd is written.
template <unsigned Vu>
void opOPMSUB() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const bool operandClamp = vuOperandClamp();
    const bool resultClamp = vuResultClamp<Vu>();
    float fs[3], ft[3], acc[3];
    for (unsigned lane = 0; lane < 3; ++lane) {
        fs[lane] = vuOperandFloat(s.vf[in.fs()].u[lane], operandClamp);
        ft[lane] = vuOperandFloat(s.vf[in.ft()].u[lane], operandClamp);
        acc[lane] = vuOperandFloat(s.acc.u[lane], operandClamp);
    }
    const float px = fs[1] * ft[2], py = fs[2] * ft[0], pz = fs[0] * ft[1];
    VuQuad discard;
    uint32_t* const fd = in.fd() != 0 ? s.vf[in.fd()].u : discard.u;
    fd[0] = vuMacUpdateX(s, acc[0] - px, resultClamp);
    fd[1] = vuMacUpdateY(s, acc[1] - py, resultClamp);
    fd[2] = vuMacUpdateZ(s, acc[2] - pz, resultClamp);
    vuStatusUpdate(s);
}

template <unsigned Vu, bool IsMax>
void addMinMax(VuOpTables& t, unsigned plain, unsigned i, unsigned broadcast) {
    t.upper[plain] = &minMaxOp<Vu, IsMax, Second::Ft, 0>;
    t.upper[i] = &minMaxOp<Vu, IsMax, Second::I, 0>;
    const std::array<VuOp, 4> bc = {
        &minMaxOp<Vu, IsMax, Second::Broadcast, 0>, &minMaxOp<Vu, IsMax, Second::Broadcast, 1>,
        &minMaxOp<Vu, IsMax, Second::Broadcast, 2>, &minMaxOp<Vu, IsMax, Second::Broadcast, 3>};
    for (unsigned lane = 0; lane < 4; ++lane) t.upper[broadcast + lane] = bc[lane];
}

}  // namespace

template <unsigned Vu>
void interpVuAddOtherUpperOps(VuOpTables& t) {
    addMinMax<Vu, true>(t, 0x2B, 0x1D, 0x10);
    addMinMax<Vu, false>(t, 0x2F, 0x1F, 0x14);
    t.upper[0x2E] = &opOPMSUB<Vu>;

    // The conversions sit in row 4 (ITOF) and row 5 (FTOI) of the four second-level tables, one per scale.
    const std::array<VuOp, 4> itof = {&itofOp<Vu, 0>, &itofOp<Vu, 1>, &itofOp<Vu, 2>, &itofOp<Vu, 3>};
    const std::array<VuOp, 4> ftoi = {&ftoiOp<Vu, 0>, &ftoiOp<Vu, 1>, &ftoiOp<Vu, 2>, &ftoiOp<Vu, 3>};
    for (unsigned table = 0; table < 4; ++table) {
        t.upperSecond[table][4] = itof[table];
        t.upperSecond[table][5] = ftoi[table];
    }
    t.upperSecond[3][7] = &opCLIP<Vu>;
    t.upperSecond[2][11] = &opOPMULA<Vu>;
    t.upperSecond[3][11] = &interpVuEmptyOp;  // NOP
}

template void interpVuAddOtherUpperOps<0>(VuOpTables&);
template void interpVuAddOtherUpperOps<1>(VuOpTables&);
