// The vertex trace: one scan routine per combination of primitive class, shading, texturing, coordinate
// form and colour use, made from one template whose switches are resolved when it is compiled, and the
// steps that follow every scan (overflow report, antialiasing alpha, equality bits, depth refinement,
// filtering).
//
// Built with SSE4.1 (the unsigned 32-bit minimum and maximum, byte shuffles) and without contraction of
// floating-point products, so that the level of detail is the same on every build.

#include "moltra/GS/GSVertexTrace.h"

#include <smmintrin.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

namespace {

enum class ScanKind {
    EveryVertex,   // every vertex counts for everything: points, and lines and triangles without flat colour
    FlatLine,      // colour from the second vertex of each line
    FlatTriangle,  // colour from the third vertex of each triangle
    Sprite,        // first vertex: x and y only; second vertex: everything; texture divided by its Q
};

constexpr uint32_t kDepthBit = 1u << 18;

// Running minima and maxima. Positions are [X, Y, Z, F] as unsigned 32-bit lanes; colours the four
// bytes of RGBA in the low 32 bits; STQ coordinates keep [S/Q, T/Q] of two vertices in uv and their Q in
// q; UV coordinates keep [U, V] as unsigned 32-bit lanes 0 and 1 of fst.
struct Bounds {
    __m128i posMin = _mm_set1_epi32(-1), posMax = _mm_setzero_si128();
    __m128i colMin = _mm_set1_epi32(-1), colMax = _mm_setzero_si128();
    __m128 uvMin = _mm_set1_ps(FLT_MAX), uvMax = _mm_set1_ps(-FLT_MAX);
    __m128 qMin = _mm_set1_ps(FLT_MAX), qMax = _mm_set1_ps(-FLT_MAX);
    __m128 uvNaN = _mm_setzero_ps(), qNaN = _mm_setzero_ps();
    __m128i fstMin = _mm_set1_epi32(-1), fstMax = _mm_setzero_si128();
};

inline __m128i positionOf(const GSVertexGuest& v) {
    // Bytes 16-31 of the vertex are X, Y (16 bits each), Z, UV and FOG: zero-extend X and Y, drop UV.
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&v.XYZ));
    const __m128i shuffle = _mm_setr_epi8(0, 1, -128, -128, 2, 3, -128, -128, 4, 5, 6, 7, 12, 13, 14, 15);
    return _mm_shuffle_epi8(raw, shuffle);
}

inline void foldPosition(Bounds& b, const GSVertexGuest& v) {
    const __m128i p = positionOf(v);
    b.posMin = _mm_min_epu32(b.posMin, p);
    b.posMax = _mm_max_epu32(b.posMax, p);
}

// A sprite's first vertex gives x and y only.
inline void foldPositionXY(Bounds& b, const GSVertexGuest& v) {
    const __m128i p = positionOf(v);
    const __m128i zf = _mm_setr_epi32(0, 0, -1, -1);
    b.posMin = _mm_min_epu32(b.posMin, _mm_or_si128(p, zf));
    b.posMax = _mm_max_epu32(b.posMax, _mm_andnot_si128(zf, p));
}

inline void foldColor(Bounds& b, const GSVertexGuest& v) {
    uint32_t rgba;
    std::memcpy(&rgba, &v.RGBAQ, sizeof rgba);
    const __m128i c = _mm_cvtsi32_si128(static_cast<int>(rgba));
    b.colMin = _mm_min_epu8(b.colMin, c);
    b.colMax = _mm_max_epu8(b.colMax, c);
}

inline __m128 stqOf(const GSVertexGuest& v) {
    return _mm_loadu_ps(&v.ST.S);  // [S, T, RGBA, Q]
}

// Folds [S/Q, T/Q] of two vertices and their Q. A NaN lane is left out: minps and maxps return their
// second operand, the running bound, when the first is NaN.
inline void foldQuotients(Bounds& b, __m128 st, __m128 q) {
    const __m128 uv = _mm_div_ps(st, q);
    b.uvMin = _mm_min_ps(uv, b.uvMin);
    b.uvMax = _mm_max_ps(uv, b.uvMax);
    b.qMin = _mm_min_ps(q, b.qMin);
    b.qMax = _mm_max_ps(q, b.qMax);
    b.uvNaN = _mm_or_ps(b.uvNaN, _mm_cmpunord_ps(uv, uv));
    b.qNaN = _mm_or_ps(b.qNaN, _mm_cmpunord_ps(q, q));
}

// Two vertices, each divided by its own Q.
inline void foldStqPair(Bounds& b, const GSVertexGuest& v0, const GSVertexGuest& v1) {
    const __m128 a = stqOf(v0), c = stqOf(v1);
    foldQuotients(b, _mm_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0)), _mm_shuffle_ps(a, c, _MM_SHUFFLE(3, 3, 3, 3)));
}

inline void foldStqSingle(Bounds& b, const GSVertexGuest& v) {
    const __m128 a = stqOf(v);
    foldQuotients(b, _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 1, 0)), _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 3, 3, 3)));
}

// A sprite: S and T of both vertices divided by the second vertex's Q, which alone gives the Q lanes.
inline void foldStqSprite(Bounds& b, const GSVertexGuest& v0, const GSVertexGuest& v1) {
    const __m128 a = stqOf(v0), c = stqOf(v1);
    foldQuotients(b, _mm_shuffle_ps(a, c, _MM_SHUFFLE(1, 0, 1, 0)), _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 3, 3)));
}

inline void foldUv(Bounds& b, const GSVertexGuest& v) {
    uint32_t uv;
    std::memcpy(&uv, &v.UV, sizeof uv);
    const __m128i w = _mm_unpacklo_epi16(_mm_cvtsi32_si128(static_cast<int>(uv)), _mm_setzero_si128());
    b.fstMin = _mm_min_epu32(b.fstMin, w);
    b.fstMax = _mm_max_epu32(b.fstMax, w);
}

template <bool Tme, bool Fst>
inline void foldTexture(Bounds& b, const GSVertexGuest& v0, const GSVertexGuest& v1) {
    if constexpr (Tme && Fst) {
        foldUv(b, v0);
        foldUv(b, v1);
    } else if constexpr (Tme) {
        foldStqPair(b, v0, v1);
    }
}

template <bool Tme, bool Fst>
inline void foldTexture(Bounds& b, const GSVertexGuest& v) {
    if constexpr (Tme && Fst)
        foldUv(b, v);
    else if constexpr (Tme)
        foldStqSingle(b, v);
}

template <bool Tme, bool Fst, bool Color>
inline void foldVertex(Bounds& b, const GSVertexGuest& v) {
    foldPosition(b, v);
    if constexpr (Color) foldColor(b, v);
    foldTexture<Tme, Fst>(b, v);
}

template <bool Tme, bool Fst, bool Color>
inline void foldVertexPair(Bounds& b, const GSVertexGuest& v0, const GSVertexGuest& v1) {
    foldPosition(b, v0);
    foldPosition(b, v1);
    if constexpr (Color) {
        foldColor(b, v0);
        foldColor(b, v1);
    }
    foldTexture<Tme, Fst>(b, v0, v1);
}

// A flat-shaded triangle: positions and texture from all three vertices, colour from the third.
template <bool Tme, bool Fst>
inline void foldFlatTriangle(Bounds& b, const GSVertexGuest* v, const uint16_t* i) {
    const GSVertexGuest &v0 = v[i[0]], &v1 = v[i[1]], &v2 = v[i[2]];
    foldPosition(b, v0);
    foldPosition(b, v1);
    foldPosition(b, v2);
    foldColor(b, v2);
    foldTexture<Tme, Fst>(b, v0, v1);
    foldTexture<Tme, Fst>(b, v2);
}

float horizontalMin(__m128 v) {
    v = _mm_min_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_min_ss(v, _mm_shuffle_ps(v, v, 1)));
}

float horizontalMax(__m128 v) {
    v = _mm_max_ps(v, _mm_movehl_ps(v, v));
    return _mm_cvtss_f32(_mm_max_ss(v, _mm_shuffle_ps(v, v, 1)));
}

template <bool Tme, bool Fst, bool Color>
void storeBounds(GSVertexTrace& t, const Bounds& b) {
    const GSContextRegisters& ctx = *t.state->currentContext;

    alignas(16) uint32_t pmin[4], pmax[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(pmin), b.posMin);
    _mm_store_si128(reinterpret_cast<__m128i*>(pmax), b.posMax);
    const float ofx = static_cast<float>(static_cast<uint32_t>(ctx.XYOFFSET.raw));
    const float ofy = static_cast<float>(static_cast<uint32_t>(ctx.XYOFFSET.raw >> 32));
    const float offset[2] = {ofx, ofy};
    for (int k = 0; k < 2; ++k) {
        t.minXyzf[k] = (static_cast<float>(pmin[k]) - offset[k]) * 0.0625f;
        t.maxXyzf[k] = (static_cast<float>(pmax[k]) - offset[k]) * 0.0625f;
    }
    for (int k = 2; k < 4; ++k) {
        t.minXyzf[k] = static_cast<float>(pmin[k]);
        t.maxXyzf[k] = static_cast<float>(pmax[k]);
    }

    if constexpr (Color) {
        const __m128i lo = _mm_cvtepu8_epi32(b.colMin), hi = _mm_cvtepu8_epi32(b.colMax);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t.minRgba), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t.maxRgba), hi);
    } else {
        for (int k = 0; k < 4; ++k) t.minRgba[k] = t.maxRgba[k] = 0;
    }

    if constexpr (Tme && Fst) {
        alignas(16) uint32_t umin[4], umax[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(umin), b.fstMin);
        _mm_store_si128(reinterpret_cast<__m128i*>(umax), b.fstMax);
        const float scale[4] = {0.0625f, 0.0625f, 1.0f, 1.0f};
        for (int k = 0; k < 4; ++k) {
            t.minUvq[k] = static_cast<float>(umin[k & 1]) * scale[k];
            t.maxUvq[k] = static_cast<float>(umax[k & 1]) * scale[k];
        }
    } else if constexpr (Tme) {
        const __m128 uvMin = _mm_min_ps(b.uvMin, _mm_movehl_ps(b.uvMin, b.uvMin));
        const __m128 uvMax = _mm_max_ps(b.uvMax, _mm_movehl_ps(b.uvMax, b.uvMax));
        const float scale[2] = {static_cast<float>(1u << ctx.TEX0.tw()), static_cast<float>(1u << ctx.TEX0.th())};
        alignas(16) float lo[4], hi[4];
        _mm_store_ps(lo, uvMin);
        _mm_store_ps(hi, uvMax);
        const float qMin = horizontalMin(b.qMin), qMax = horizontalMax(b.qMax);
        for (int k = 0; k < 2; ++k) {
            t.minUvq[k] = lo[k] * scale[k];
            t.maxUvq[k] = hi[k] * scale[k];
            t.minUvq[k + 2] = qMin;
            t.maxUvq[k + 2] = qMax;
        }
        const __m128 uvNaN = _mm_or_ps(b.uvNaN, _mm_movehl_ps(b.uvNaN, b.uvNaN));
        const int anyQNaN = _mm_movemask_ps(b.qNaN) != 0 ? -1 : 0;
        const __m128 lanes = _mm_shuffle_ps(uvNaN, _mm_castsi128_ps(_mm_set1_epi32(anyQNaN)), _MM_SHUFFLE(0, 0, 1, 0));
        t.uvqNaN = static_cast<uint32_t>(_mm_movemask_epi8(_mm_castps_si128(lanes)));
    } else {
        for (int k = 0; k < 4; ++k) t.minUvq[k] = t.maxUvq[k] = 0.0f;
        t.uvqNaN = 0;
    }
}

template <ScanKind Kind, bool Tme, bool Fst, bool Color>
void scanRoutine(GSVertexTrace& t, const GSVertexGuest* v, const uint16_t* idx, uint32_t count) {
    Bounds b;
    uint32_t i = 0;
    if constexpr (Kind == ScanKind::EveryVertex) {
        for (; i + 2 <= count; i += 2) foldVertexPair<Tme, Fst, Color>(b, v[idx[i]], v[idx[i + 1]]);
        if (i < count) foldVertex<Tme, Fst, Color>(b, v[idx[i]]);
    } else if constexpr (Kind == ScanKind::FlatTriangle) {
        for (; i + 6 <= count; i += 6) {
            foldFlatTriangle<Tme, Fst>(b, v, idx + i);
            foldFlatTriangle<Tme, Fst>(b, v, idx + i + 3);
        }
        if (i + 3 <= count) foldFlatTriangle<Tme, Fst>(b, v, idx + i);
    } else if constexpr (Kind == ScanKind::FlatLine) {
        for (; i + 2 <= count; i += 2) {
            const GSVertexGuest &v0 = v[idx[i]], &v1 = v[idx[i + 1]];
            foldPosition(b, v0);
            foldPosition(b, v1);
            foldColor(b, v1);
            foldTexture<Tme, Fst>(b, v0, v1);
        }
    } else {
        for (; i + 2 <= count; i += 2) {
            const GSVertexGuest &v0 = v[idx[i]], &v1 = v[idx[i + 1]];
            foldPositionXY(b, v0);
            foldPosition(b, v1);
            if constexpr (Color) foldColor(b, v1);
            if constexpr (Tme && Fst) {
                foldUv(b, v0);
                foldUv(b, v1);
            } else if constexpr (Tme) {
                foldStqSprite(b, v0, v1);
            }
        }
    }
    storeBounds<Tme, Fst, Color>(t, b);
}

// Table entry = class + 4 IIP + 8 TME + 16 FST + 32 colour-needed. Entries that behave alike share a
// routine: Gouraud lines and triangles, and lines and triangles whose colour is not needed, count every
// vertex as points do; sprites and points ignore IIP; FST matters only with TME.
template <uint32_t Entry>
constexpr GSVertexTrace::ScanFunction routineFor() {
    constexpr uint32_t cls = Entry & 3;
    constexpr bool iip = Entry & 4, tme = Entry & 8, fst = tme && (Entry & 16), color = Entry & 32;
    constexpr ScanKind kind = cls == 3                    ? ScanKind::Sprite
                              : cls == 1 && !iip && color ? ScanKind::FlatLine
                              : cls == 2 && !iip && color ? ScanKind::FlatTriangle
                                                          : ScanKind::EveryVertex;
    return &scanRoutine<kind, tme, fst, color>;
}

template <size_t... E>
void fillTable(GSVertexTrace::ScanFunction (&table)[64], std::index_sequence<E...>) {
    ((table[E] = routineFor<E>()), ...);
}

}  // namespace

GSVertexTrace::GSVertexTrace(GSState* owner) : state(owner) {
    InstallScanFunctions();
}

void GSVertexTrace::InstallScanFunctions() {
    fillTable(scanFunctions, std::make_index_sequence<64>());
}

float GSLodOfQ(float q, float k, uint32_t l) {
    const uint32_t bits = std::bit_cast<uint32_t>(q) & 0x7FFFFFFF;
    const int32_t e = static_cast<int32_t>(bits >> 23);
    const float m = std::bit_cast<float>((bits & 0x007FFFFF) | 0x3F800000);  // 1 <= m < 2
    float poly = std::fma(0.204446f, m, -1.0491306f);
    poly = std::fma(poly, m, 2.2833028f);
    const float log2q = std::fma(m - 1.0f, poly, static_cast<float>(e - 127));
    return k + static_cast<float>(1u << l) * -log2q;
}

void GSVertexTrace::Scan(const GSVertexGuest* vertices, int32_t vertexCount, const uint16_t* indices,
                         uint32_t indexCount, int32_t cls) {
    if (indexCount == 0 || cls < 0 || cls > 3) return;
    const GIFRegPRIM prim = state->traceEnv->PRIM;
    const GSContextRegisters& ctx = *state->currentContext;
    const bool colorNeeded = !(prim.tme() && ctx.TEX0.tfx() == 1 && ctx.TEX0.tcc() == 1);

    primClass = static_cast<uint32_t>(cls);
    const uint32_t entry = primClass + 4 * prim.iip() + 8 * prim.tme() + 16 * prim.fst() + 32 * colorNeeded;
    scanFunctions[entry](*this, vertices, indices, indexCount);

    if (!prim.fst() && !overflowReported && static_cast<double>(minUvq[2]) > 1e30) {
        ConsoleWarningf("Vertex Trace: float overflow detected ! min %e max %e", static_cast<double>(minUvq[2]),
                        static_cast<double>(maxUvq[2]));
        overflowReported = 1;
    }

    if (prim.aa1() && !prim.abe() && (primClass == 1 || primClass == 2)) minRgba[3] = maxRgba[3] = 128;

    alphaRangeValid = 0;

    const __m128i colorEqual = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(minRgba)),
                                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(maxRgba)));
    const int positionEqual = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(minXyzf), _mm_loadu_ps(maxXyzf)));
    const int textureEqual = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(minUvq), _mm_loadu_ps(maxUvq)));
    equalFlags = static_cast<uint32_t>(_mm_movemask_epi8(colorEqual)) | static_cast<uint32_t>(positionEqual) << 16 |
                 static_cast<uint32_t>(textureEqual) << 20;

    const uint32_t ztst = ctx.TEST.ztst();
    if (ctx.TEST.zte() && (ztst == 2 || ztst == 3) && (equalFlags & kDepthBit))
        RefineDepthEquality(vertices, vertexCount);

    if (prim.tme()) ComputeFiltering();
}

// Floats cannot tell apart depths above 2^24 that differ in their low bits; the raw words can. Walking
// the buffer in storage order (second vertices only for sprites), an odd first depth survives an AND of
// all and an even one an OR of all only when every depth is the same in the bits that matter.
void GSVertexTrace::RefineDepthEquality(const GSVertexGuest* vertices, int32_t vertexCount) {
    const int32_t first = primClass == 3 ? 1 : 0;
    const int32_t step = primClass == 3 ? 2 : 1;
    if (first >= vertexCount) return;
    const uint32_t z0 = vertices[first].XYZ.Z;
    uint32_t combined = z0;
    if (z0 & 1) {
        for (int32_t i = first; i < vertexCount; i += step) combined &= vertices[i].XYZ.Z;
    } else {
        for (int32_t i = first; i < vertexCount; i += step) combined |= vertices[i].XYZ.Z;
    }
    if (combined != z0) equalFlags &= ~kDepthBit;
}

void GSVertexTrace::ComputeFiltering() {
    const GIFRegPRIM prim = state->traceEnv->PRIM;
    const GIFRegTEX1 tex1 = state->currentContext->TEX1;
    const uint32_t mmag = tex1.mmag();
    const uint32_t mmin = (tex1.mmin() == 1 || (tex1.mmin() & 4)) ? 1 : 0;
    uint32_t linear = mmag;
    if (tex1.mxl() != 0) {
        const float k = static_cast<float>(static_cast<int32_t>(tex1.k() << 20) >> 20) / 16.0f;
        if (tex1.lcm() || prim.fst()) {
            lodMin = lodMax = k;
        } else {
            lodMin = GSLodOfQ(maxUvq[2], k, tex1.l());
            lodMax = GSLodOfQ(minUvq[2], k, tex1.l());
            if (lodMin > lodMax) std::swap(lodMin, lodMax);
        }
        linear = lodMax <= 0.0f ? mmag : lodMin > 0.0f ? mmin : (mmag | mmin);
    }

    uint32_t optLinear;
    switch (ActiveGSOptions.TextureFiltering) {
        case 0:
            optLinear = 0;
            break;
        case 1:
            optLinear = 1;
            break;
        case 3:
            optLinear = primClass == 3 ? linear : 1;
            break;
        default:
            optLinear = linear;
            break;
    }
    filter = mmag | mmin << 1 | linear << 2 | optLinear << 3;
}
