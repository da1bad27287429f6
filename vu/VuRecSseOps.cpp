// The clamped SSE operation tables the FMAC forms pick their arithmetic from: a four-lane row and a lane-x
// row, each 0 ADD, 1 SUB, 2 MUL, 3 MAX, 4 MIN and 5 a second ADD.
//
// With the extra clamp on, ADD, SUB and MUL clamp both operands first (sign-preserving at clamp level 3,
// MIN/MAX below) and, without the sign clamp, the result after; otherwise they are the bare operation.

#include "vu/VuRec.h"

namespace {

struct alignas(16) Lanes {
    uint32_t u[4];
};
constexpr Lanes kMax{{0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF, 0x7F7FFFFF}};
constexpr Lanes kMin{{0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF, 0xFF7FFFFF}};

EmitterMemRef at(const void* address) {
    return EmitterMemRef::absolute(reinterpret_cast<uint64_t>(address));
}

template <SimdOp Op, bool Scalar>
void clampedArithmetic(VuProgramCache& vu, EmitterReg to, EmitterReg from, EmitterReg, EmitterReg) {
    const MqvuClampSwitches& clamp = mqvuUnitSettings().clamp[vu.index & 1];
    constexpr int kLanes = Scalar ? 8 : 15;
    if (clamp.extraClamp) {
        if (recVuNeedsClamp(vu, to)) recVuClampSigned(vu, to, kLanes, true);
        if (recVuNeedsClamp(vu, from)) recVuClampSigned(vu, from, kLanes, true);
    }
    emitSimd(Op, to, to, from);
    if (clamp.extraClamp && !clamp.signClamp && recVuNeedsClamp(vu, to)) {
        emitSimd(Scalar ? SimdOp::Minss : SimdOp::Minps, to, to, at(&kMax));
        emitSimd(Scalar ? SimdOp::Maxss : SimdOp::Maxps, to, to, at(&kMin));
    }
}

template <bool IsMin>
void packedMaxMin(VuProgramCache& vu, EmitterReg to, EmitterReg from, EmitterReg t1, EmitterReg t2) {
    recVuOrderedMaxMin4(vu, to, from, t1, t2, IsMin);
}

template <bool IsMin>
void scalarMaxMin(VuProgramCache& vu, EmitterReg to, EmitterReg from, EmitterReg t1, EmitterReg) {
    recVuOrderedMaxMin1(vu, to, from, t1, IsMin);
}

constexpr VuSseOpTables kTables = {
    {clampedArithmetic<SimdOp::Addps, false>, clampedArithmetic<SimdOp::Subps, false>,
     clampedArithmetic<SimdOp::Mulps, false>, packedMaxMin<false>, packedMaxMin<true>,
     clampedArithmetic<SimdOp::Addps, false>},
    {clampedArithmetic<SimdOp::Addss, true>, clampedArithmetic<SimdOp::Subss, true>,
     clampedArithmetic<SimdOp::Mulss, true>, scalarMaxMin<false>, scalarMaxMin<true>,
     clampedArithmetic<SimdOp::Addss, true>},
};

}  // namespace

const VuSseOpTables& vuSseOpTables() {
    return kTables;
}
