// The FMAC arithmetic upper instructions: ADD, SUB, MUL, MADD and MSUB, their accumulator forms ADDA, SUBA,
// MULA, MADDA and MSUBA, each with its I, Q and broadcast variants, and ABS.
//
// Every lane is one host single-precision operation under the VU's MXCSR (round toward zero, denormals read
// as zero, results below the normal range flushed): this file is built without floating-point contraction, so
// a product is rounded before it is added.

#include <array>

#include "vu/InterpVu.h"
#include "vu/InterpVuFlags.h"

namespace {

enum class FmacKind { Add, Sub, Mul, Madd, Msub };
// Where the second operand t comes from: ft's own lane, the I register, the Q register or one lane of ft.
enum class Second { Ft, I, Q, Broadcast };

// t + s, s - t, t * s, (t * s) + ACC, ACC - (t * s), in that operand order.
template <FmacKind Kind>
inline float fmacLane(float s, float t, float acc) {
    if constexpr (Kind == FmacKind::Add) return t + s;
    if constexpr (Kind == FmacKind::Sub) return s - t;
    if constexpr (Kind == FmacKind::Mul) return t * s;
    if constexpr (Kind == FmacKind::Madd) {
        const float product = t * s;
        return product + acc;
    }
    if constexpr (Kind == FmacKind::Msub) {
        const float product = t * s;
        return acc - product;
    }
}

template <unsigned Vu, FmacKind Kind, Second Src, unsigned Bc, bool ToAcc>
void fmacOp() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    const bool operandClamp = vuOperandClamp();
    const bool resultClamp = vuResultClamp<Vu>();
    constexpr bool kReadsAcc = Kind == FmacKind::Madd || Kind == FmacKind::Msub;

    // The scalar forms read their operand once, so a broadcast into its own ft sees the old lane throughout.
    uint32_t scalar = 0;
    if constexpr (Src == Second::I) scalar = s.vi[kViI].u[0];
    if constexpr (Src == Second::Q) scalar = s.vi[kViQ].u[0];
    if constexpr (Src == Second::Broadcast) scalar = s.vf[in.ft()].u[Bc];

    // fd = 0 computes every lane and every flag; only the stored values go nowhere.
    VuQuad discard;
    uint32_t* const dst = ToAcc ? s.acc.u : (in.fd() != 0 ? s.vf[in.fd()].u : discard.u);
    const uint32_t* const fs = s.vf[in.fs()].u;
    const uint32_t* const ft = s.vf[in.ft()].u;
    for (unsigned lane = 0; lane < 4; ++lane) {
        if (!in.hasLane(lane)) {
            vuMacClear(s, lane);
            continue;
        }
        const float sv = vuOperandFloat(fs[lane], operandClamp);
        const float tv = vuOperandFloat(Src == Second::Ft ? ft[lane] : scalar, operandClamp);
        const float acc = kReadsAcc ? vuOperandFloat(s.acc.u[lane], operandClamp) : 0.0f;
        dst[lane] = vuMacUpdate(s, lane, fmacLane<Kind>(sv, tv, acc), resultClamp);
    }
    vuStatusUpdate(s);
}

// ABS reads raw words and leaves the flags alone.
template <unsigned Vu>
void opABS() {
    VuUnitState& s = interpVuState<Vu>();
    const VuInstr in{s.code};
    if (in.ft() == 0) return;
    for (unsigned lane = 0; lane < 4; ++lane)
        if (in.hasLane(lane)) s.vf[in.ft()].u[lane] = s.vf[in.fs()].u[lane] & ~kFloatSign;
}

template <unsigned Vu, FmacKind Kind, bool ToAcc>
constexpr std::array<VuOp, 4> broadcastOps() {
    return {&fmacOp<Vu, Kind, Second::Broadcast, 0, ToAcc>, &fmacOp<Vu, Kind, Second::Broadcast, 1, ToAcc>,
            &fmacOp<Vu, Kind, Second::Broadcast, 2, ToAcc>, &fmacOp<Vu, Kind, Second::Broadcast, 3, ToAcc>};
}

template <unsigned Vu, FmacKind Kind, Second Src, bool ToAcc>
constexpr VuOp op() {
    return &fmacOp<Vu, Kind, Src, 0, ToAcc>;
}

// One group's table positions: its plain, i and q forms and its first broadcast form.
struct GroupSlots {
    unsigned plain, i, q, broadcast;
};

template <unsigned Vu, FmacKind Kind>
void addGroup(VuOpTables& t, const GroupSlots& g) {
    t.upper[g.plain] = op<Vu, Kind, Second::Ft, false>();
    t.upper[g.i] = op<Vu, Kind, Second::I, false>();
    t.upper[g.q] = op<Vu, Kind, Second::Q, false>();
    const auto bc = broadcastOps<Vu, Kind, false>();
    for (unsigned lane = 0; lane < 4; ++lane) t.upper[g.broadcast + lane] = bc[lane];
}

// Accumulator forms: `plain` and `i`/`q` give the second-level table (0-3 for 0x3C-0x3F) and row as
// table * 32 + row; `broadcast` is the row in all four tables (the table is the lane).
template <unsigned Vu, FmacKind Kind>
void addAccGroup(VuOpTables& t, const GroupSlots& g) {
    const auto at = [&t](unsigned slot) -> VuOp& { return t.upperSecond[slot / 32][slot % 32]; };
    at(g.plain) = op<Vu, Kind, Second::Ft, true>();
    at(g.i) = op<Vu, Kind, Second::I, true>();
    at(g.q) = op<Vu, Kind, Second::Q, true>();
    const auto bc = broadcastOps<Vu, Kind, true>();
    for (unsigned lane = 0; lane < 4; ++lane) t.upperSecond[lane][g.broadcast] = bc[lane];
}

constexpr unsigned second(unsigned opcode, unsigned row) {
    return (opcode - 0x3C) * 32 + row;
}

}  // namespace

template <unsigned Vu>
void interpVuAddFmacOps(VuOpTables& t) {
    addGroup<Vu, FmacKind::Add>(t, {0x28, 0x22, 0x20, 0x00});
    addGroup<Vu, FmacKind::Sub>(t, {0x2C, 0x26, 0x24, 0x04});
    addGroup<Vu, FmacKind::Mul>(t, {0x2A, 0x1E, 0x1C, 0x18});
    addGroup<Vu, FmacKind::Madd>(t, {0x29, 0x23, 0x21, 0x08});
    addGroup<Vu, FmacKind::Msub>(t, {0x2D, 0x27, 0x25, 0x0C});

    addAccGroup<Vu, FmacKind::Add>(t, {second(0x3C, 10), second(0x3E, 8), second(0x3C, 8), 0});
    addAccGroup<Vu, FmacKind::Sub>(t, {second(0x3C, 11), second(0x3E, 9), second(0x3C, 9), 1});
    addAccGroup<Vu, FmacKind::Mul>(t, {second(0x3E, 10), second(0x3E, 7), second(0x3C, 7), 6});
    addAccGroup<Vu, FmacKind::Madd>(t, {second(0x3D, 10), second(0x3F, 8), second(0x3D, 8), 2});
    addAccGroup<Vu, FmacKind::Msub>(t, {second(0x3D, 11), second(0x3F, 9), second(0x3D, 9), 3});

    t.upperSecond[1][7] = &opABS<Vu>;
}

template void interpVuAddFmacOps<0>(VuOpTables&);
template void interpVuAddFmacOps<1>(VuOpTables&);
