// The vertex register family: the XYZF2, XYZ2, XYZF3 and XYZ3 handlers in PACKED and A+D form and the
// STQ/RGBA/XYZ loop handlers, one member per primitive type and auto-flush variant, the vertex kick they
// share, primitive assembly with culling and indexing, and the rows of the handler tables.
//
// Everything that depends on the primitive type is a constant of the member; the member is chosen when
// PRIM changes, never per vertex. Positions wait in a four-entry ring as (X, Y, X, Y) minus the context
// offset in 1/16 pixel, so that boxes and cull tests are 4-lane vector operations on the last positions.

#include <smmintrin.h>

#include <bit>
#include <cstring>
#include <utility>

#include "common/Unaligned.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

namespace {

constexpr uint32_t kPoint = 0;
constexpr uint32_t kLine = 1;
constexpr uint32_t kLineStrip = 2;
constexpr uint32_t kTriangle = 3;
constexpr uint32_t kTriangleStrip = 4;
constexpr uint32_t kTriangleFan = 5;
constexpr uint32_t kSprite = 6;
constexpr uint32_t kInvalidType = 7;

// Vertices that complete a primitive of type t; also its indices per primitive.
constexpr uint32_t verticesPerPrimitive(uint32_t t) {
    return t == kPoint ? 1 : t <= kLineStrip ? 2 : t <= kTriangleFan ? 3 : t == kSprite ? 2 : 0;
}

// The tail at or above which an emitted primitive flushes the draw. Indices are 16 bits wide, and a
// primitive still being assembled may add up to three more vertices.
constexpr uint32_t vertexLimit(uint32_t t) {
    return t <= kLineStrip ? 16379 : t <= kTriangleFan ? 65532 : 32765;
}

constexpr uint32_t primClass(uint32_t t) {
    return t == kPoint ? 0 : t <= kLineStrip ? 1 : t <= kTriangleFan ? 2 : t == kSprite ? 3 : 7;
}

constexpr bool isStrip(uint32_t t) {
    return t == kLineStrip || t == kTriangleStrip;
}
constexpr bool isTriangleClass(uint32_t t) {
    return t >= kTriangle && t <= kTriangleFan;
}

constexpr uint32_t kAdcBit = 1u << 15;            // bit 111 of a PACKED XYZ qword, in its fourth word
constexpr uint32_t kSmallestNormal = 0x00800000;  // what a Q of +0.0 becomes in a vertex

__m128i loadQword(const uint8_t* p) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

__m128i load4(const int32_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void store4(int32_t* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// X | Y << 16 from the first two words of a PACKED XYZ qword.
uint32_t packedXy(__m128i q) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shufflelo_epi16(q, _MM_SHUFFLE(3, 3, 2, 0))));
}

// X, Y, Z and FOG of the vertex, with U and V kept, written as one 16-byte unit: the kick reads the
// vertex back in 16-byte units, which a narrower store just before would stall.
void storePosition(GSVertexGuest& v, uint32_t xy, uint32_t z, uint32_t fog) {
    uint32_t uv;
    std::memcpy(&uv, &v.UV, sizeof uv);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&v.XYZ),
                     _mm_setr_epi32(static_cast<int32_t>(xy), static_cast<int32_t>(z), static_cast<int32_t>(uv),
                                    static_cast<int32_t>(fog)));
}

// Lanes 0-1 of lo with lanes 2-3 of hi.
__m128i lowHalfHighHalf(__m128i lo, __m128i hi) {
    return _mm_blend_epi16(lo, hi, 0xF0);
}

// r with left and right clamped into [box.left, box.right], top and bottom into [box.top, box.bottom].
__m128i clampInto(__m128i r, __m128i box) {
    const __m128i lo = _mm_shuffle_epi32(box, _MM_SHUFFLE(1, 0, 1, 0));
    const __m128i hi = _mm_shuffle_epi32(box, _MM_SHUFFLE(3, 2, 3, 2));
    return _mm_min_epi32(_mm_max_epi32(r, lo), hi);
}

// right > left and bottom > top.
bool hasArea(__m128i r) {
    const __m128i farEdges = _mm_shuffle_epi32(r, _MM_SHUFFLE(3, 2, 3, 2));
    return (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(farEdges, r))) & 3) == 3;
}

bool samePosition(__m128i a, __m128i b) {
    return _mm_movemask_epi8(_mm_cmpeq_epi32(a, b)) == 0xFFFF;
}

// The register-change step of a vertex write. A write that draws nothing (skip) leaves a buffered draw
// alone while the primitive class is unchanged and the draw's XYOFFSET is untouched.
void registerChangeStep(GSState& s, bool skip) {
    if (s.dirtyRegisters == 0 || s.currentIndexBuffer->count == 0) return;
    if (skip && primClass(s.drawEnv.PRIM.prim()) == primClass(s.env.PRIM.prim()) &&
        !(s.dirtyRegisters & GSDirtyBit(GSDirtyRegister::XYOFFSET)))
        return;
    s.FlushIfRegistersChanged();
}

}  // namespace

void GSState::RecordDrawEnvironment() {
    drawEnv.PRIM = env.PRIM;
    drawEnv.PRMODE = env.PRMODE;
    drawEnv.PRMODECONT = env.PRMODECONT;
    drawEnv.TEXCLUT = env.TEXCLUT;
    drawEnv.SCANMSK = env.SCANMSK;
    drawEnv.TEXA = env.TEXA;
    drawEnv.FOGCOL = env.FOGCOL;
    drawEnv.DIMX = env.DIMX;
    drawEnv.DTHE = env.DTHE;
    drawEnv.COLCLAMP = env.COLCLAMP;
    drawEnv.PABE = env.PABE;
    const uint32_t c = env.PRIM.ctxt();
    drawEnv.ctx[c] = env.ctx[c];
    dirtyRegisters = 0;
    drawContextIndex = static_cast<int32_t>(c);
    if (ActiveGSOptions.UserHacks_DrawBuffering) SnapshotDrawEnvironment();
}

template <uint32_t Prim, bool AutoFlush>
inline __attribute__((always_inline)) void GSState::KickVertex(bool skip) {
    static_assert(Prim < kInvalidType);
    constexpr uint32_t n = verticesPerPrimitive(Prim);

    if (ActiveGSOptions.UserHacks_DrawBuffering && PrimitiveOverlapsDrawBuffers(n))
        FlushDraws(GSFlushReason::ContextChange);
    if constexpr (AutoFlush) {
        const GSVertexBuffer& queued = *currentVertexBuffer;
        if (!skip && currentIndexBuffer->count != 0 && queued.tail - queued.head + 1 >= n) CheckAutoFlush<Prim>();
    }

    // The flushes of this kick and of the register-change step before it are done: the queued PRIM now
    // has a vertex.
    primQueueState = 0;

    // A flush above may have moved the buffered draw to other records; the vertex goes with them.
    GSVertexBuffer& vb = *currentVertexBuffer;
    GSIndexBuffer& ib = *currentIndexBuffer;

    // Depth formats of 32 bits can lose precision in a GPU depth buffer.
    if (const uint8_t mode = ActiveGSOptions.KickDepthMode;
        (mode == 1 || mode == 2) && GSUsesGpuRenderer() &&
        GSPixelFormatTable[currentContext->ZBUF.psm()].bitsPerPixel == 32) {
        uint32_t& z = currentVertex.XYZ.Z;
        z = mode == 1 ? ((z >> 8) & 0xFFFF00) | (z & 0xFF) : z & 0xFFFFFF;
    }

    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&currentVertex));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&currentVertex) + 1);
    __m128i* slot = reinterpret_cast<__m128i*>(vb.vertices + vb.tail);
    _mm_store_si128(slot, lo);
    _mm_store_si128(slot + 1, hi);
    const __m128i xy = _mm_unpacklo_epi16(hi, _mm_setzero_si128());  // X, Y, and Z's halves
    const __m128i position = _mm_sub_epi32(_mm_unpacklo_epi64(xy, xy), load4(contextOffset));
    store4(vb.xy[vb.xyTail & 3], position);
    if constexpr (Prim == kTriangleFan) {
        if (vb.tail == vb.head) store4(vb.fanStartPosition, position);
    }
    ++vb.xyTail;
    ++vb.tail;

    if (vb.tail - vb.head < n) return;
    AssemblePrimitive<Prim>(vb, ib, skip);
}

template <uint32_t Prim>
inline __attribute__((always_inline)) void GSState::AssemblePrimitive(GSVertexBuffer& vb, GSIndexBuffer& ib,
                                                                      bool skip) {
    constexpr uint32_t n = verticesPerPrimitive(Prim);

    // A dropped primitive: lists forget its vertices, strips go on from their last n - 1, and a fan keeps
    // every vertex (the dropped one becomes the second of the next triangle).
    const auto drop = [&] {
        if constexpr (isStrip(Prim) || Prim == kTriangleFan) {
            if constexpr (isStrip(Prim)) ++vb.head;
            if (vb.tail >= maxVertices) EnlargeVertexBuffers();
            if constexpr (Prim == kTriangleFan) {
                // A long run of dropped triangles would carry the fan past what 16-bit indices reach: it
                // keeps its first and last vertices after the indexed ones, as a flush keeps them.
                if (vb.tail >= vertexLimit(Prim)) {
                    const GSVertexGuest first = vb.vertices[vb.head], last = vb.vertices[vb.tail - 1];
                    vb.vertices[vb.next] = first;
                    vb.vertices[vb.next + 1] = last;
                    const __m128i newest = load4(vb.xy[(vb.xyTail - 1) & 3]);
                    store4(vb.xy[0], load4(vb.fanStartPosition));
                    store4(vb.xy[1], newest);
                    vb.xyTail = 2;
                    vb.head = vb.next;
                    vb.tail = vb.next + 2;
                }
            }
        } else {
            vb.tail = vb.head;
        }
    };

    if (skip || scissorEmpty) {
        drop();
        return;
    }

    // The primitive's positions, newest first; a fan's first corner is the vertex at head.
    const uint32_t r = vb.xyTail;
    const __m128i p0 = load4(vb.xy[(r - 1) & 3]);
    __m128i p1 = p0, p2 = p0;
    if constexpr (n >= 2) p1 = load4(vb.xy[(r - 2) & 3]);
    if constexpr (n == 3) p2 = Prim == kTriangleFan ? load4(vb.fanStartPosition) : load4(vb.xy[(r - 3) & 3]);
    const __m128i box =
        lowHalfHighHalf(_mm_min_epi32(_mm_min_epi32(p0, p1), p2), _mm_max_epi32(_mm_max_epi32(p0, p1), p2));

    // Triangles and sprites cover the pixel centres inside their box; points and lines are kept as they are.
    __m128i a = box;
    if constexpr (isTriangleClass(Prim) || Prim == kSprite) {
        const __m128i fraction = _mm_set1_epi32(15);
        if (upscaleIsNative) {
            a = _mm_andnot_si128(fraction, _mm_add_epi32(box, _mm_setr_epi32(15, 15, -1, -1)));
            a = _mm_add_epi32(a, _mm_setr_epi32(0, 0, 1, 1));
        } else {
            const __m128i onPixelEdge = _mm_cmpeq_epi32(_mm_and_si128(box, fraction), _mm_setzero_si128());
            a = _mm_add_epi32(box, _mm_and_si128(onPixelEdge, _mm_setr_epi32(0, 0, -1, -1)));
        }
        if (env.PRIM.aa1() && IsCoverageAlphaSupported()) a = _mm_add_epi32(a, _mm_setr_epi32(-16, -16, 16, 16));
    }

    const __m128i scissored =
        clampInto(_mm_add_epi32(a, _mm_setr_epi32(0, 0, 1, 1)), load4(currentContext->scissorRectFixed));
    bool culled = !hasArea(scissored);
    if constexpr (isTriangleClass(Prim) || Prim == kSprite) culled = culled || !hasArea(a);
    if constexpr (isTriangleClass(Prim))
        culled = culled || samePosition(p0, p1) || samePosition(p1, p2) || samePosition(p0, p2);
    if (culled) {
        drop();
        return;
    }

    if (ib.count == 0) RecordDrawEnvironment();
    if (vb.tail >= maxVertices) EnlargeVertexBuffers();

    if constexpr (isStrip(Prim)) {
        // Dropped primitives of the strip left unreferenced vertices between next and head.
        if (vb.next < vb.head) {
            std::memmove(vb.vertices + vb.next, vb.vertices + vb.head, n * sizeof(GSVertexGuest));
            vb.head = vb.next;
            vb.tail = vb.next + n;
        }
    }
    const uint32_t h = vb.head, t = vb.tail;
    uint16_t* out = ib.indices + ib.count;
    if constexpr (Prim == kTriangleFan) {
        out[0] = static_cast<uint16_t>(h);
        out[1] = static_cast<uint16_t>(t - 2);
        out[2] = static_cast<uint16_t>(t - 1);
        vb.next = t;
    } else {
        for (uint32_t k = 0; k < n; ++k) out[k] = static_cast<uint16_t>(h + k);
        vb.head = isStrip(Prim) ? h + 1 : h + n;
        vb.next = h + n;
    }
    if constexpr (Prim == kSprite) {
        // With STQ coordinates a sprite is drawn with the Q of its second corner.
        if (!env.PRIM.fst()) vb.vertices[h].RGBAQ.Q = vb.vertices[h + 1].RGBAQ.Q;
    }
    ib.count += n;

    const __m128i pixels = _mm_add_epi32(_mm_srai_epi32(a, 4), _mm_setr_epi32(0, 0, 1, 1));
    __m128i rect = pixels;
    if (ib.count != n) {
        const __m128i old = load4(drawRect);
        rect = lowHalfHighHalf(_mm_min_epi32(old, pixels), _mm_max_epi32(old, pixels));
    }
    store4(drawRect, clampInto(rect, load4(currentContext->scissorRect)));

    if (vb.tail >= vertexLimit(Prim)) FlushDraws(GSFlushReason::VertexCount);
}

// The register forms. PACKED: X 0-15, Y 32-47, Z 68-91 (XYZF) or 64-95 (XYZ), F 100-107, ADC 111.
// A+D and REGLIST: X 0-15, Y 16-31, Z 32-55 (XYZF) or 32-63 (XYZ), F 56-63.

template <uint32_t Prim, bool NoKick, bool AutoFlush>
void GSState::WritePackedXYZF2(GSState* s, const uint8_t* p) {
    const __m128i q = loadQword(p);
    const uint32_t w3 = static_cast<uint32_t>(_mm_extract_epi32(q, 3));
    const bool skip = NoKick || (w3 & kAdcBit) != 0;
    registerChangeStep(*s, skip);
    storePosition(s->currentVertex, packedXy(q), (static_cast<uint32_t>(_mm_extract_epi32(q, 2)) >> 4) & 0xFFFFFF,
                  (w3 >> 4) & 0xFF);
    if constexpr (Prim == kInvalidType)
        s->currentVertexBuffer->tail = s->currentVertexBuffer->head;
    else
        s->KickVertex<Prim, AutoFlush && !NoKick>(skip);
}

template <uint32_t Prim, bool NoKick, bool AutoFlush>
void GSState::WritePackedXYZ2(GSState* s, const uint8_t* p) {
    const __m128i q = loadQword(p);
    const bool skip = NoKick || (static_cast<uint32_t>(_mm_extract_epi32(q, 3)) & kAdcBit) != 0;
    registerChangeStep(*s, skip);
    GSVertexGuest& v = s->currentVertex;
    storePosition(v, packedXy(q), static_cast<uint32_t>(_mm_extract_epi32(q, 2)), v.FOG);
    if constexpr (Prim == kInvalidType)
        s->currentVertexBuffer->tail = s->currentVertexBuffer->head;
    else
        s->KickVertex<Prim, AutoFlush && !NoKick>(skip);
}

template <uint32_t Prim, bool NoKick, bool AutoFlush>
void GSState::WriteRegXYZF2(GSState* s, const uint8_t* p) {
    const uint64_t value = Unaligned::Load64(p);
    registerChangeStep(*s, NoKick);
    storePosition(s->currentVertex, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32) & 0xFFFFFF,
                  static_cast<uint32_t>(value >> 56));
    if constexpr (Prim == kInvalidType)
        s->currentVertexBuffer->tail = s->currentVertexBuffer->head;
    else
        s->KickVertex<Prim, AutoFlush && !NoKick>(NoKick);
}

template <uint32_t Prim, bool NoKick, bool AutoFlush>
void GSState::WriteRegXYZ2(GSState* s, const uint8_t* p) {
    const uint64_t value = Unaligned::Load64(p);
    registerChangeStep(*s, NoKick);
    GSVertexGuest& v = s->currentVertex;
    storePosition(v, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32), v.FOG);
    if constexpr (Prim == kInvalidType)
        s->currentVertexBuffer->tail = s->currentVertexBuffer->head;
    else
        s->KickVertex<Prim, AutoFlush && !NoKick>(NoKick);
}

namespace {

// One call for every remaining loop of an STQ, RGBA, XYZ(F)2 tag. Unlike the single STQ handler, a loop's
// Q goes straight into the vertex with only +0.0 replaced (a NaN or -0.0 stays), and internalQ receives
// the last loop's Q as it stands in the packet.
template <uint32_t Prim, bool AutoFlush, bool Fog>
void stqRgbaXyzLoops(GSState& s, const uint8_t* p, uint32_t qwordCount) {
    if (s.dirtyRegisters != 0 && s.currentIndexBuffer->count != 0) s.FlushIfRegistersChanged();
    if (qwordCount < 3) return;

    const __m128i byteMask = _mm_set1_epi32(0xFF);
    const __m128i qLane = _mm_setr_epi32(0, 0, static_cast<int32_t>(kSmallestNormal), 0);
    GSVertexGuest& v = s.currentVertex;
    uint32_t q = 0;
    for (uint32_t i = 0; i + 3 <= qwordCount; i += 3, p += 48) {
        const __m128i stq = loadQword(p);
        const __m128i rgba = loadQword(p + 16);
        const __m128i xyz = loadQword(p + 32);

        q = static_cast<uint32_t>(_mm_extract_epi32(stq, 2));
        const __m128i fixedQ = _mm_or_si128(stq, _mm_and_si128(_mm_cmpeq_epi32(stq, _mm_setzero_si128()), qLane));
        __m128i colour = _mm_and_si128(rgba, byteMask);
        colour = _mm_packs_epi32(colour, colour);
        colour = _mm_packus_epi16(colour, colour);
        const __m128i colourAndQ = _mm_unpacklo_epi32(colour, _mm_srli_si128(fixedQ, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(&v), _mm_unpacklo_epi64(fixedQ, colourAndQ));

        const uint32_t w2 = static_cast<uint32_t>(_mm_extract_epi32(xyz, 2));
        const uint32_t w3 = static_cast<uint32_t>(_mm_extract_epi32(xyz, 3));
        if constexpr (Fog)
            storePosition(v, packedXy(xyz), (w2 >> 4) & 0xFFFFFF, (w3 >> 4) & 0xFF);
        else
            storePosition(v, packedXy(xyz), w2, v.FOG);

        if constexpr (Prim == kInvalidType)
            s.currentVertexBuffer->tail = s.currentVertexBuffer->head;
        else
            s.KickVertex<Prim, AutoFlush>((w3 & kAdcBit) != 0);
    }
    s.internalQ = std::bit_cast<float>(q);
}

}  // namespace

template <uint32_t Prim, bool AutoFlush>
void GSState::WritePackedSTQRGBAXYZF2Loop(GSState* s, const uint8_t* p, uint32_t qwordCount) {
    stqRgbaXyzLoops<Prim, AutoFlush, true>(*s, p, qwordCount);
}

template <uint32_t Prim, bool AutoFlush>
void GSState::WritePackedSTQRGBAXYZ2Loop(GSState* s, const uint8_t* p, uint32_t qwordCount) {
    stqRgbaXyzLoops<Prim, AutoFlush, false>(*s, p, qwordCount);
}

namespace {

template <uint32_t T, bool AutoFlush>
void installRow(GSState& s) {
    // The point member always carries the auto-flush test, type 7 never kicks, and a no-kick member
    // behaves alike in both variants; a sprite's corner without a kick is queued as a line's.
    constexpr bool a = T == kPoint || (AutoFlush && T != kInvalidType);
    constexpr uint32_t noKick = T == kSprite ? kLine : T;
    s.packedKickHandlers[T][0] = &GSState::WritePackedXYZF2<T, false, a>;
    s.packedKickHandlers[T][1] = &GSState::WritePackedXYZF2<noKick, true, false>;
    s.packedKickHandlers[T][2] = &GSState::WritePackedXYZ2<T, false, a>;
    s.packedKickHandlers[T][3] = &GSState::WritePackedXYZ2<noKick, true, false>;
    s.registerKickHandlers[T][0] = &GSState::WriteRegXYZF2<T, false, a>;
    s.registerKickHandlers[T][1] = &GSState::WriteRegXYZF2<noKick, true, false>;
    s.registerKickHandlers[T][2] = &GSState::WriteRegXYZ2<T, false, a>;
    s.registerKickHandlers[T][3] = &GSState::WriteRegXYZ2<noKick, true, false>;
    s.xyzf2LoopHandlers[T] = &GSState::WritePackedSTQRGBAXYZF2Loop<T, a>;
    s.xyz2LoopHandlers[T] = &GSState::WritePackedSTQRGBAXYZ2Loop<T, a>;
}

}  // namespace

template <bool AutoFlush>
void GSState::InstallPrimitiveHandlers() {
    [this]<uint32_t... T>(std::integer_sequence<uint32_t, T...>) {
        (installRow<T, AutoFlush>(*this), ...);
    }
    (std::make_integer_sequence<uint32_t, 8>{});
}

template void GSState::InstallPrimitiveHandlers<true>();
template void GSState::InstallPrimitiveHandlers<false>();
