// The upper (FMAC) half of a VU pair: operand clamping, the arithmetic, the MAC and status flags with their
// exact recompute, the product sticky bits, the conversions and CLIP.

#include <immintrin.h>

#include <cfloat>
#include <cmath>

#include "runtime/ee/Ps2VuInternal.h"
#include "runtime/ee/Ps2VuUnit.h"

using namespace ps2vu;

namespace {

constexpr uint8_t destOf(uint32_t w) {
    return (w >> 21) & 15;
}
constexpr uint8_t ftOf(uint32_t w) {
    return (w >> 16) & 31;
}
constexpr uint8_t fsOf(uint32_t w) {
    return (w >> 11) & 31;
}
constexpr uint8_t fdOf(uint32_t w) {
    return (w >> 6) & 31;
}

// The lane flags of an exact result and the lane value it leaves: zero with the exact sign (Z), FLT_MAX with its
// sign (O), zero below the smallest normal (U and Z), else the single-precision value; S for a negative result.
uint8_t classifyExact(double exact, float single, float& value) {
    const bool negative = std::signbit(exact);
    const uint8_t sign = negative ? kFlagS : 0;
    if (exact == 0.0) {
        value = negative ? -0.0f : 0.0f;
        return kFlagZ | sign;
    }
    const double magnitude = std::fabs(exact);
    if (magnitude > static_cast<double>(FLT_MAX)) {
        value = negative ? -FLT_MAX : FLT_MAX;
        return kFlagO | sign;
    }
    if (magnitude < static_cast<double>(FLT_MIN)) {
        value = negative ? -0.0f : 0.0f;
        return kFlagU | kFlagZ | sign;
    }
    value = single;
    return sign;
}

uint8_t classifyProduct(double product) {
    float unused;
    return classifyExact(product, 0.0f, unused);
}

constexpr float kItofScale[] = {1.0f, 1.0f / 16.0f, 1.0f / 4096.0f, 1.0f / 32768.0f};
constexpr double kFtoiScale[] = {1.0, 16.0, 4096.0, 32768.0};


}  // namespace

namespace {

// The single-precision result of one lane, rounded once (fused forms included) under the call's rounding mode,
// and the same computed in double precision for the flags.
template <VuArith A>
float laneResult(float a, float b, float c) {
    if constexpr (A == VuArith::Add) return a + b;
    if constexpr (A == VuArith::Sub) return a - b;
    if constexpr (A == VuArith::Madd) return std::fma(a, b, c);
    if constexpr (A == VuArith::Msub || A == VuArith::Opmsub) return std::fma(-a, b, c);
    return a * b;  // MUL, OPMULA
}
template <VuArith A>
double laneExact(double a, double b, double c) {
    if constexpr (A == VuArith::Add) return a + b;
    if constexpr (A == VuArith::Sub) return a - b;
    if constexpr (A == VuArith::Madd) return c + a * b;
    if constexpr (A == VuArith::Msub || A == VuArith::Opmsub) return c - a * b;
    return a * b;
}

// A normal result other than the smallest normal and FLT_MAX: rounded toward zero from an exact value of the
// same sign that lies in the normal range, so its only flag is S. Everything else is classified from the
// exact value.
bool plainNormal(uint32_t bits) {
    return (bits & ~kSignBit) - 0x80'0001u < kFltMaxBits - 0x80'0001u;
}

uint8_t signFlag(uint32_t bits) {
    return (bits & kSignBit) ? kFlagS : 0;
}

// Z S U O of lane `lane` placed in the MAC flag: lane x's at bits 3, 7, 11, 15, lane w's at 0, 4, 8, 12.
uint16_t macBits(uint8_t flags, unsigned lane) {
    const uint32_t spread = (flags & 1u) | ((flags & 2u) << 3) | ((flags & 4u) << 6) | ((flags & 8u) << 9);
    return static_cast<uint16_t>(spread << (3 - lane));
}

struct LaneFlags {
    uint16_t mac = 0;
    uint8_t zsuo = 0;
    uint8_t products = 0;
};

// Dest masks (bit 3 = x) in lane order (bit 0 = x), as movemask gives them, and back; and as a vector of lanes.
constexpr uint8_t kLaneOrder[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

__m128i clampLanes(__m128i bits) {
    const __m128i exponentMask = _mm_set1_epi32(0x7F80'0000);
    const __m128i sign = _mm_and_si128(bits, _mm_set1_epi32(static_cast<int32_t>(kSignBit)));
    const __m128i exponent = _mm_and_si128(bits, exponentMask);
    const __m128i top = _mm_cmpeq_epi32(exponent, exponentMask);
    const __m128i bottom = _mm_cmpeq_epi32(exponent, _mm_setzero_si128());
    __m128i result = _mm_andnot_si128(_mm_or_si128(top, bottom), bits);
    result = _mm_or_si128(result, _mm_and_si128(_mm_or_si128(top, bottom), sign));
    return _mm_or_si128(result, _mm_and_si128(top, _mm_set1_epi32(static_cast<int32_t>(kFltMaxBits))));
}

// The fused forms on four lanes, one rounding each under the call's rounding mode: with the host's FMA
// instructions when it has them, else lane by lane.
__attribute__((target("fma"))) __m128 fusedAddHost(__m128 a, __m128 b, __m128 c) {
    return _mm_fmadd_ps(a, b, c);
}
__attribute__((target("fma"))) __m128 fusedSubtractHost(__m128 a, __m128 b, __m128 c) {
    return _mm_fnmadd_ps(a, b, c);
}

template <VuArith A, bool kHostFma>
[[gnu::always_inline]] inline __m128 fusedLanes(__m128 a, __m128 b, __m128 c) {
    constexpr bool kAdd = A == VuArith::Madd;
    if constexpr (kHostFma) return kAdd ? fusedAddHost(a, b, c) : fusedSubtractHost(a, b, c);
    alignas(16) float av[4], bv[4], cv[4], sv[4];
    _mm_store_ps(av, a);
    _mm_store_ps(bv, b);
    _mm_store_ps(cv, c);
    for (unsigned lane = 0; lane < 4; ++lane) sv[lane] = laneResult<A>(av[lane], bv[lane], cv[lane]);
    return _mm_load_ps(sv);
}

// The exact recompute of the lanes the fast path does not settle (and of all dest lanes with them).
template <VuArith A>
[[gnu::noinline]] void arithmeticExact(__m128 a, __m128 b, __m128 c, __m128 single, uint8_t dest, bool productFlags,
                                       Ps2VuVector& out, LaneFlags& flags) {
    constexpr bool kOuter = A == VuArith::Opmsub || A == VuArith::Opmula;
    alignas(16) float av[4], bv[4], cv[4], sv[4];
    _mm_store_ps(av, a);
    _mm_store_ps(bv, b);
    _mm_store_ps(cv, c);
    _mm_store_ps(sv, single);
    _mm_storeu_ps(out.f, single);
    flags = LaneFlags{};
    for (unsigned lane = 0; lane < 4; ++lane) {
        if (!hasLane(dest, lane)) continue;
        uint8_t f;
        if (kOuter && lane == 3) {  // OPMSUB and OPMULA leave w at zero
            out.f[3] = 0.0f;
            f = kFlagZ;
        } else {
            const uint32_t bits = floatBits(sv[lane]);
            if (plainNormal(bits)) {
                out.f[lane] = sv[lane];
                f = signFlag(bits);
            } else {
                f = classifyExact(laneExact<A>(av[lane], bv[lane], cv[lane]), sv[lane], out.f[lane]);
            }
            if (productFlags) {
                const uint32_t productBits = floatBits(av[lane] * bv[lane]);
                flags.products |= plainNormal(productBits) ? signFlag(productBits)
                                                           : classifyProduct(double(av[lane]) * double(bv[lane]));
            }
        }
        flags.mac |= macBits(f, lane);
        flags.zsuo |= f;
    }
}

// The lanes of a vector of magnitudes that are plain normals, as plainNormal tells it.
inline __m128i plainNormalMagnitudes(__m128i magnitude) {
    return _mm_and_si128(_mm_cmpgt_epi32(magnitude, _mm_set1_epi32(0x80'0000)),
                         _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int32_t>(kFltMaxBits)), magnitude));
}

// One arithmetic operation on the dest lanes of the clamped operands a, b and c. A lane whose result is a plain
// normal has the flag S at most; one whose result is known to be exactly zero (a sum or difference of zero; a
// product, fused or not, with a zero factor) has Z, and S by its sign. When every dest lane and every product
// of a multiply-add is one of these, the flags come from the sign and zero lanes; else all dest lanes go through
// the exact recompute.
template <VuArith A, bool kProducts, bool kHostFma>
[[gnu::always_inline]] inline void arithmeticLanes(__m128 a, __m128 b, __m128 c, uint8_t dest, Ps2VuVector& out,
                                                   LaneFlags& flags) {
    constexpr bool kOuter = A == VuArith::Opmsub || A == VuArith::Opmula;
    constexpr bool kSum = A == VuArith::Add || A == VuArith::Sub;
    __m128 single;
    if constexpr (A == VuArith::Add) {
        single = _mm_add_ps(a, b);
    } else if constexpr (A == VuArith::Sub) {
        single = _mm_sub_ps(a, b);
    } else if constexpr (A == VuArith::Mul || A == VuArith::Opmula) {
        single = _mm_mul_ps(a, b);
    } else {
        single = fusedLanes<A == VuArith::Madd ? VuArith::Madd : VuArith::Msub, kHostFma>(a, b, c);
    }
    const int lanes = kLaneOrder[dest];
    const __m128i magnitudeMask = _mm_set1_epi32(0x7FFF'FFFF);
    const __m128i zero = _mm_setzero_si128();
    const __m128i magnitude = _mm_and_si128(_mm_castps_si128(single), magnitudeMask);
    const __m128i zeroResult = _mm_cmpeq_epi32(magnitude, zero);
    __m128i zeroFactor = zero;
    if constexpr (!kSum)
        zeroFactor = _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(a), magnitudeMask), zero),
                                  _mm_cmpeq_epi32(_mm_and_si128(_mm_castps_si128(b), magnitudeMask), zero));
    __m128i settled = _mm_or_si128(plainNormalMagnitudes(magnitude),
                                   kSum ? zeroResult : _mm_and_si128(zeroResult, zeroFactor));
    __m128 products = _mm_setzero_ps();
    if constexpr (kProducts) {
        products = _mm_mul_ps(a, b);
        const __m128i productMagnitude = _mm_and_si128(_mm_castps_si128(products), magnitudeMask);
        settled = _mm_and_si128(settled, _mm_or_si128(plainNormalMagnitudes(productMagnitude), zeroFactor));
    }
    if ((_mm_movemask_ps(_mm_castsi128_ps(settled)) & lanes) != lanes || (kOuter && (lanes & 8)))
        return arithmeticExact<A>(a, b, c, single, dest, kProducts, out, flags);

    _mm_storeu_ps(out.f, single);  // the lanes outside dest are not written back
    const int negative = _mm_movemask_ps(single) & lanes;
    const int zeros = _mm_movemask_ps(_mm_castsi128_ps(zeroResult)) & lanes;
    flags.mac = static_cast<uint16_t>(kLaneOrder[zeros] | (kLaneOrder[negative] << 4));
    flags.zsuo = static_cast<uint8_t>((zeros != 0 ? kFlagZ : 0) | (negative != 0 ? kFlagS : 0));
    flags.products = 0;
    if constexpr (kProducts) {
        const int productSigns = _mm_movemask_ps(products) & lanes;
        const int zeroFactors = _mm_movemask_ps(_mm_castsi128_ps(zeroFactor)) & lanes;
        flags.products = static_cast<uint8_t>((zeroFactors != 0 ? kFlagZ : 0) | (productSigns != 0 ? kFlagS : 0));
    }
}

__m128 loadClamped(const Ps2VuVector& v) {
    return _mm_castsi128_ps(clampLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v.u))));
}

// One upper arithmetic operation of the word w into `out`: the clamped operands of each lane are fs, the
// second factor or addend, and ACC (read only by the multiply-add forms). OPMSUB and OPMULA take fs lanes
// y, z, x and ft lanes z, x, y.
template <VuArith A, VuSource S, bool kProducts, bool kHostFma>
[[gnu::always_inline]] inline LaneFlags upperLanes(const Ps2VuRegisters& r, uint32_t w, Ps2VuVector& out) {
    constexpr bool kOuter = A == VuArith::Opmsub || A == VuArith::Opmula;
    constexpr bool kReadsAcc = A == VuArith::Madd || A == VuArith::Msub || A == VuArith::Opmsub;
    const Ps2VuVector& fs = r.vf[fsOf(w)];
    const Ps2VuVector& ft = r.vf[ftOf(w)];
    __m128i fsBits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fs.u));
    if constexpr (kOuter) fsBits = _mm_shuffle_epi32(fsBits, _MM_SHUFFLE(3, 0, 2, 1));
    const __m128 a = _mm_castsi128_ps(clampLanes(fsBits));
    __m128 b;
    if constexpr (S == VuSource::Broadcast) {
        b = _mm_set1_ps(clampFloat(ft.u[w & 3]));
    } else if constexpr (S == VuSource::Q) {
        b = _mm_set1_ps(clampFloat(r.q));
    } else if constexpr (S == VuSource::I) {
        b = _mm_set1_ps(clampFloat(r.i));
    } else {
        __m128i ftBits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ft.u));
        if constexpr (kOuter) ftBits = _mm_shuffle_epi32(ftBits, _MM_SHUFFLE(3, 1, 0, 2));
        b = _mm_castsi128_ps(clampLanes(ftBits));
    }
    const __m128 c = kReadsAcc ? loadClamped(r.acc) : _mm_setzero_ps();
    LaneFlags flags;
    arithmeticLanes<A, kProducts, kHostFma>(a, b, c, destOf(w), out, flags);
    return flags;
}

}  // namespace

// The handlers of the upper operations. Each writes its result into `out` and leaves the registers alone.
struct Ps2VuUnit::UpperOps {
    // ADD, SUB, MUL, the multiply-add forms, OPMSUB and OPMULA: MAC and status flags on every one. The fused
    // forms come twice: with the host's FMA instructions, and computed lane by lane.
    template <VuArith A, VuSource S, bool kHostFma>
    [[gnu::always_inline]] static void arithmeticBody(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector& out) {
        constexpr bool kProducts = A == VuArith::Madd || A == VuArith::Msub || A == VuArith::Opmsub;
        const LaneFlags flags = upperLanes<A, S, kProducts, kHostFma>(unit.m_regs, pair.upper, out);
        unit.queueFlagUpdate(flags.mac, flags.zsuo, flags.products);
    }
    template <VuArith A, VuSource S>
    static void arithmetic(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector& out) {
        arithmeticBody<A, S, false>(unit, pair, out);
    }
    template <VuArith A, VuSource S>
    __attribute__((target("fma"))) static void arithmeticFma(Ps2VuUnit& unit, const VuDecodedPair& pair,
                                                             Ps2VuVector& out) {
        arithmeticBody<A, S, true>(unit, pair, out);
    }

    // MAX takes fs where fs > ft, else ft (so MAX(+0, -0) is ft); MINI where fs < ft. No flags.
    template <bool kMax, VuSource S>
    static void minMax(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector& out) {
        const Ps2VuRegisters& r = unit.m_regs;
        const uint32_t w = pair.upper;
        const __m128 a = loadClamped(r.vf[fsOf(w)]);
        __m128 b;
        if constexpr (S == VuSource::I)
            b = _mm_set1_ps(clampFloat(r.i));
        else if constexpr (S == VuSource::Broadcast)
            b = _mm_set1_ps(clampFloat(r.vf[ftOf(w)].u[w & 3]));
        else
            b = loadClamped(r.vf[ftOf(w)]);
        // maxps and minps answer their second operand unless the first is greater (less); clamped values hold no NaN.
        _mm_storeu_ps(out.f, kMax ? _mm_max_ps(a, b) : _mm_min_ps(a, b));
    }

    template <unsigned kScale>
    static void itof(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector& out) {
        const __m128i source = _mm_loadu_si128(reinterpret_cast<const __m128i*>(unit.m_regs.vf[fsOf(pair.upper)].u));
        _mm_storeu_ps(out.f, _mm_mul_ps(_mm_cvtepi32_ps(source), _mm_set1_ps(kItofScale[kScale])));
    }

    // The clamped value times 2^scale, truncated toward zero and saturated. The product is exact (a power of two)
    // or beyond the range anyway; the conversion gives 0x80000000 for everything beyond, which is the answer for
    // the low end, and the high end is turned into 0x7FFFFFFF.
    template <unsigned kScale>
    static void ftoi(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector& out) {
        const __m128 source = loadClamped(unit.m_regs.vf[fsOf(pair.upper)]);
        const __m128 product = _mm_mul_ps(source, _mm_set1_ps(static_cast<float>(kFtoiScale[kScale])));
        const __m128i high = _mm_castps_si128(_mm_cmpge_ps(product, _mm_set1_ps(2147483648.0f)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.u), _mm_xor_si128(_mm_cvttps_epi32(product), high));
    }

    static void abs(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector& out) {
        const __m128i clamped = clampLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(unit.m_regs.vf[fsOf(pair.upper)].u)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out.u),
                         _mm_andnot_si128(_mm_set1_epi32(static_cast<int32_t>(kSignBit)), clamped));
    }

    // The judgement compares raw bits, not clamped values: a lane beyond +|w| sets its even bit, beyond -|w| its
    // odd bit. A w with exponent 0 counts as 0x7FFFFF.
    static void clip(Ps2VuUnit& unit, const VuDecodedPair& pair, Ps2VuVector&) {
        const uint32_t w = pair.upper;
        const Ps2VuRegisters& r = unit.m_regs;
        const Ps2VuVector& fs = r.vf[fsOf(w)];
        const uint32_t wBits = r.vf[ftOf(w)].u[3];
        const int32_t limit = (wBits & 0x7F80'0000) == 0 ? 0x7F'FFFF : static_cast<int32_t>(wBits & ~kSignBit);
        uint32_t judgement = 0;
        for (unsigned lane = 0; lane < 3; ++lane) {
            const int32_t value = fs.s[lane];
            if (value >= 0 && value > limit) judgement |= 1u << (2 * lane);
            if (value < 0 && (value & 0x7FFF'FFFF) > limit) judgement |= 2u << (2 * lane);
        }
        unit.m_clipShadow = ((unit.m_clipShadow << 6) | judgement) & 0xFF'FFFF;
        LateResults& results = unit.lateResults();
        results.upperFlags = FlagUpdate{};
        results.upperFlags.clip = unit.m_clipShadow;
        results.upperFlags.updateClip = true;
        results.parts |= kPartUpperFlags;
    }

    template <VuArith A>
    static constexpr VuUpperFn arithmeticBySource(VuSource source) {
        switch (source) {
            case VuSource::Vector: return &arithmetic<A, VuSource::Vector>;
            case VuSource::Broadcast: return &arithmetic<A, VuSource::Broadcast>;
            case VuSource::Q: return &arithmetic<A, VuSource::Q>;
            case VuSource::I: return &arithmetic<A, VuSource::I>;
        }
        return nullptr;
    }
    template <VuArith A>
    static constexpr VuUpperFn fusedBySource(VuSource source) {
        switch (source) {
            case VuSource::Vector: return &arithmeticFma<A, VuSource::Vector>;
            case VuSource::Broadcast: return &arithmeticFma<A, VuSource::Broadcast>;
            case VuSource::Q: return &arithmeticFma<A, VuSource::Q>;
            case VuSource::I: return &arithmeticFma<A, VuSource::I>;
        }
        return nullptr;
    }

    template <bool kMax>
    static constexpr VuUpperFn minMaxBySource(VuSource source) {
        switch (source) {
            case VuSource::Vector: return &minMax<kMax, VuSource::Vector>;
            case VuSource::Broadcast: return &minMax<kMax, VuSource::Broadcast>;
            default: return &minMax<kMax, VuSource::I>;
        }
    }
};

VuUpperFn Ps2VuUnit::upperHandler(const VuUpperOp& op, bool hostFma) {
    using Ops = UpperOps;
    static constexpr VuUpperFn kItof[] = {&Ops::itof<0>, &Ops::itof<1>, &Ops::itof<2>, &Ops::itof<3>};
    static constexpr VuUpperFn kFtoi[] = {&Ops::ftoi<0>, &Ops::ftoi<1>, &Ops::ftoi<2>, &Ops::ftoi<3>};
    switch (op.arith) {
        case VuArith::Nop: return nullptr;
        case VuArith::Add: return Ops::arithmeticBySource<VuArith::Add>(op.source);
        case VuArith::Sub: return Ops::arithmeticBySource<VuArith::Sub>(op.source);
        case VuArith::Mul: return Ops::arithmeticBySource<VuArith::Mul>(op.source);
        case VuArith::Madd:
            return hostFma ? Ops::fusedBySource<VuArith::Madd>(op.source) : Ops::arithmeticBySource<VuArith::Madd>(op.source);
        case VuArith::Msub:
            return hostFma ? Ops::fusedBySource<VuArith::Msub>(op.source) : Ops::arithmeticBySource<VuArith::Msub>(op.source);
        case VuArith::Opmsub:
            return hostFma ? &Ops::arithmeticFma<VuArith::Opmsub, VuSource::Vector>
                           : &Ops::arithmetic<VuArith::Opmsub, VuSource::Vector>;
        case VuArith::Opmula: return &Ops::arithmetic<VuArith::Opmula, VuSource::Vector>;
        case VuArith::Max: return Ops::minMaxBySource<true>(op.source);
        case VuArith::Mini: return Ops::minMaxBySource<false>(op.source);
        case VuArith::Itof: return kItof[op.scale & 3];
        case VuArith::Ftoi: return kFtoi[op.scale & 3];
        case VuArith::Abs: return &Ops::abs;
        case VuArith::Clip: return &Ops::clip;
    }
    return nullptr;
}

void Ps2VuUnit::queueFlagUpdate(uint16_t mac, uint8_t zsuo, uint8_t productSticky) {
    LateResults& results = lateResults();
    results.upperFlags = FlagUpdate{mac, zsuo, productSticky, 0, 0, true, true, false, false};
    results.parts |= kPartUpperFlags;
}
