// The FDIV unit (DIV, SQRT, RSQRT into Q) and the EFU of VU1 (the elementary functions into P). Inputs and
// results are clamped the VU way; the polynomials are evaluated innermost first with fused multiply-adds.

#include <cfloat>
#include <cmath>

#include "runtime/ee/Ps2VuInternal.h"
#include "runtime/ee/Ps2VuUnit.h"

using namespace ps2vu;

namespace {

// Computes the divide-unit and elementary-function results of VU1 and queues them for a later
// cycle. executeFdiv and executeEfu pick their operands out of the instruction word, clamp them
// and compute the value at once, so later register writes cannot change it. The value then waits
// in m_fdiv or in a slot of m_efu with a due cycle of m_cycle plus the latency, and noteUnitDue is
// told of that cycle. Q and P themselves are not written here.
float signedMax(bool negative) {
    return negative ? -FLT_MAX : FLT_MAX;
}

// A(t) = t x (0.99999934 - 0.33329856 u + ... - 0.004054058 u^7) + 0.7853982 with u = t^2.
float atanSeries(float t) {
    const float u = t * t;
    float p = -0.004054058f;
    p = std::fma(p, u, 0.02186123f);
    p = std::fma(p, u, -0.055909887f);
    p = std::fma(p, u, 0.09642004f);
    p = std::fma(p, u, -0.13085337f);
    p = std::fma(p, u, 0.19946536f);
    p = std::fma(p, u, -0.33329856f);
    p = std::fma(p, u, 0.99999934f);
    return std::fma(t, p, 0.7853982f);
}

// Odd polynomial: s is factored out and the rest runs in s squared, so 0 gives 0 and s = 1 gives
// about 0.841471. The argument is not reduced to a range first, so the result follows the sine
// only for small s.
float sinSeries(float s) {
    const float u = s * s;
    float p = 2.601887e-6f;
    p = std::fma(p, u, -0.00019807414f);
    p = std::fma(p, u, 0.0083330255f);
    p = std::fma(p, u, -0.16666657f);
    p = std::fma(p, u, 1.0f);
    return s * p;
}

// Approximates e^(-s): the polynomial is close to e^(s/4), two squarings raise it to the fourth
// power, and the reciprocal flips the sign. For s = 1 the polynomial gives about 1.284025, its
// fourth power 2.71828, and the result 0.36788.
float expSeries(float s) {
    float e = 6.906e-7f;
    e = std::fma(e, s, 5.4302e-6f);
    e = std::fma(e, s, 1.71562e-4f);
    e = std::fma(e, s, 0.0025913713f);
    e = std::fma(e, s, 0.031257585f);
    e = std::fma(e, s, 0.24999869f);
    e = std::fma(e, s, 1.0f);
    const float e2 = e * e;
    const float e4 = e2 * e2;
    return e4 == 0.0f ? FLT_MAX : 1.0f / e4;
}

float reciprocalOrZero(float value) {
    return value == 0.0f ? 0.0f : 1.0f / value;
}

}  // namespace

void Ps2VuUnit::executeFdiv(VuLowerOp op, uint32_t w) {
    const Ps2VuRegisters& r = m_regs;
    // Clamping turns denormals into signed zeros, so the zero tests below catch them too.
    const float s = clampFloat(r.vf[(w >> 11) & 31].u[(w >> 21) & 3]);
    const float t = clampFloat(r.vf[(w >> 16) & 31].u[(w >> 23) & 3]);
    switch (op) {
        case VuLowerOp::Div:
            if (t == 0.0f) {
                // The quotient's sign survives a zero divisor, since signbit tells -0 from +0: 3 /
                // -0 queues -FLT_MAX with d set, while 0 / 0 sets i instead.
                queueDivide(signedMax(std::signbit(s) != std::signbit(t)), s != 0.0f, s == 0.0f, 7);
            } else {
                queueDivide(clampFloat(s / t), false, false, 7);
            }
            return;
        case VuLowerOp::Sqrt:
            // A negative operand still gives a root, that of its magnitude: -4 queues 2 with i
            // set. -0 is not below zero and leaves i clear.
            queueDivide(clampFloat(std::sqrt(std::fabs(t))), false, t < 0.0f, 7);
            return;
        case VuLowerOp::Rsqrt: {
            const float root = std::sqrt(std::fabs(t));
            if (root == 0.0f) {
                queueDivide(signedMax(std::signbit(s)), s != 0.0f, s == 0.0f || t < 0.0f, 13);
            } else {
                queueDivide(clampFloat(s / root), false, t < 0.0f, 13);
            }
            return;
        }
        default:
            return;
    }
}

// There is one slot, and whatever it held is overwritten, so an earlier divide must be finished
// with before this call.
void Ps2VuUnit::queueDivide(float q, bool d, bool i, uint32_t latency) {
    m_fdiv = {m_cycle + latency, q, d, i, true};
    noteUnitDue(m_fdiv.dueCycle);
}

void Ps2VuUnit::executeEfu(VuLowerOp op, uint32_t w) {
    const Ps2VuVector& source = m_regs.vf[(w >> 11) & 31];
    const float x = clampFloat(source.u[0]), y = clampFloat(source.u[1]), z = clampFloat(source.u[2]),
                vw = clampFloat(source.u[3]);
    const float s = clampFloat(source.u[(w >> 21) & 3]);
    const auto squares = [&] { return std::fma(z, z, std::fma(y, y, x * x)); };
    switch (op) {
        case VuLowerOp::Esadd: queueEfuResult(squares(), 11); return;
        case VuLowerOp::Ersadd: queueEfuResult(reciprocalOrZero(squares()), 18); return;
        case VuLowerOp::Eleng: queueEfuResult(std::sqrt(squares()), 18); return;
        case VuLowerOp::Erleng: queueEfuResult(reciprocalOrZero(std::sqrt(squares())), 24); return;
        // With x = 0 the series is skipped and the result is plain 0, whereas a zero quotient goes
        // through it and gives 0.7853982.
        case VuLowerOp::Eatanxy: queueEfuResult(x != 0.0f ? atanSeries(y / x) : 0.0f, 54); return;
        case VuLowerOp::Eatanxz: queueEfuResult(x != 0.0f ? atanSeries(z / x) : 0.0f, 54); return;
        case VuLowerOp::Esum: queueEfuResult(((x + y) + z) + vw, 12); return;
        // A negative operand is passed through unchanged, so -4 gives -4 here and in ESQRT.
        case VuLowerOp::Ersqrt: queueEfuResult(s >= 0.0f ? reciprocalOrZero(std::sqrt(s)) : s, 18); return;
        case VuLowerOp::Esqrt: queueEfuResult(s >= 0.0f ? std::sqrt(s) : s, 12); return;
        case VuLowerOp::Esin: queueEfuResult(sinSeries(s), 29); return;
        case VuLowerOp::Ercpr: queueEfuResult(reciprocalOrZero(s), 12); return;
        case VuLowerOp::Eatan: queueEfuResult(atanSeries(s), 54); return;
        case VuLowerOp::Eexp: queueEfuResult(expSeries(s), 44); return;
        default: return;
    }
}

void Ps2VuUnit::queueEfuResult(float p, uint32_t latency) {
    EfuResult* slot = nullptr;
    for (EfuResult& e : m_efu)
        if (!e.inUse) {
            slot = &e;
            break;
        }
    // With no free slot the result is dropped and m_efuPending stays as it was.
    if (slot == nullptr) return reportOverflow(-7);
    *slot = {m_cycle + latency, clampFloat(p), true};
    ++m_efuPending;
    // One cycle before the due cycle: at cycle 100 with latency 12 these are 111 and 112, so a
    // result can still hold its slot when the next one is queued.
    m_efuAcceptCycle = m_cycle + latency - 1;
    noteUnitDue(slot->dueCycle);
}
