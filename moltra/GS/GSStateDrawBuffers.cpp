// Draw buffering: with UserHacks_DrawBuffering up to three batches stay open, each with its own vertices,
// indices and register snapshot, so that interleaved register states drawing into one frame and depth
// buffer do not flush at every change. Switching goes to the next buffer in cyclic order only, and the
// first primitive of a freshly entered buffer flushes when it could overlap what another buffer draws.

#include <algorithm>
#include <cstring>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

namespace {

constexpr uint32_t kTriangleFan = 5;
constexpr uint8_t kOpaqueAlpha = 128;
constexpr uint8_t kNearlyOpaqueAlpha = 120;
constexpr uint32_t kZtstGequal = 2;

// TEX0 fields a buffer's texture must match: TBP0 to TFX, and CPSM with CSA for palettised formats.
constexpr uint64_t kTex0Bits = 0x1FFFFFFFFF;
// Bits 51 to 54 and 56 to 60. Bits 37 to 50 and bit 55 are in neither TEX0 mask, so two values
// that differ just there still match.
constexpr uint64_t kTex0PaletteBits = uint64_t{0xF} << 51 | uint64_t{0x1F} << 56;
constexpr uint64_t kWrapModeBits = 0xF;
constexpr uint64_t kRegionUBits = uint64_t{0xFFFFF} << 4;   // MINU, MAXU
constexpr uint64_t kRegionVBits = uint64_t{0xFFFFF} << 24;  // MINV, MAXV
constexpr uint64_t kLowWord = 0xFFFFFFFF;

bool isTriangleType(uint32_t type) {
    return type >= 3 && type <= 5;
}

bool same(uint64_t a, uint64_t b, uint64_t mask) {
    return ((a ^ b) & mask) == 0;
}

// The general drawing registers PRIM to PABE of two environments, as stored.
bool sameGeneralRegisters(const GSDrawEnvironment& a, const GSDrawEnvironment& b) {
    // PRIM is compared whole, so after a match its flags (TME, ABE, FGE) can be read from either
    // environment.
    return a.PRIM.raw == b.PRIM.raw && a.PRMODE == b.PRMODE && a.PRMODECONT.raw == b.PRMODECONT.raw &&
           a.TEXCLUT.raw == b.TEXCLUT.raw && a.SCANMSK.raw == b.SCANMSK.raw && a.TEXA.raw == b.TEXA.raw &&
           a.FOGCOL.raw == b.FOGCOL.raw && a.DIMX.raw == b.DIMX.raw && a.DTHE.raw == b.DTHE.raw &&
           a.COLCLAMP.raw == b.COLCLAMP.raw && a.PABE.raw == b.PABE.raw;
}

// r clamped coordinate by coordinate into a.
void clampInto(int32_t (&r)[4], const int32_t (&a)[4]) {
    // A rectangle that lies outside a collapses onto a's edge: 0 to 16 clamped into 32 to 64
    // becomes 32 to 32, which hasArea then rejects. This pair of calls is the overlap test used
    // below.
    r[0] = std::min(std::max(a[0], r[0]), a[2]);
    r[2] = std::min(std::max(a[0], r[2]), a[2]);
    r[1] = std::min(std::max(a[1], r[1]), a[3]);
    r[3] = std::min(std::max(a[1], r[3]), a[3]);
}

bool hasArea(const int32_t (&r)[4]) {
    return r[2] > r[0] && r[3] > r[1];
}

}  // namespace

// Compares batch j's snapshot with the live registers, field by field, and skips fields that the
// enabled features do not read. giveUp is written on one path alone, so the caller must set it to
// false first.
bool GSState::DrawBufferMatchesLiveRegisters(int32_t j, bool& giveUp) const {
    const GSDrawEnvironment& s = drawBufferSnapshots[j].env;
    const uint32_t live = env.PRIM.ctxt();
    const GSContextRegisters& cj = s.ctx[live];
    const GSContextRegisters& l = env.ctx[live];
    if (s.PRIM.ctxt() != live || !sameGeneralRegisters(s, env)) return false;
    // Registers agree so far, but batch j holds more indices than the first one. The caller then
    // ends its whole search instead of trying the next buffer.
    if (indexBuffers[j].count > indexBuffers[0].count) {
        giveUp = true;
        return false;
    }
    if (cj.SCISSOR.raw != l.SCISSOR.raw) return false;
    if (env.PRIM.fge() && s.FOGCOL.raw != env.FOGCOL.raw) return false;
    if (env.PRIM.tme()) {
        // The low three bits of the format tell palettised ones apart: 0x13 gives 3 and 0x14 gives
        // 4, so CPSM and CSA count, while 0x00 gives 0 and they are ignored.
        const uint64_t tex0Mask = kTex0Bits | ((l.TEX0.psm() & 7) >= 3 ? kTex0PaletteBits : 0);
        if (!same(cj.TEX0.raw, l.TEX0.raw, tex0Mask)) return false;
        // The region bounds have an effect in wrap modes 2 and 3 alone, so with mode 0 or 1 on an
        // axis a difference in that axis's bounds is no mismatch.
        const uint64_t clampMask =
            kWrapModeBits | (cj.CLAMP.wms() >= 2 ? kRegionUBits : 0) | (cj.CLAMP.wmt() >= 2 ? kRegionVBits : 0);
        if (!same(cj.CLAMP.raw, l.CLAMP.raw, clampMask)) return false;
        if (GSPixelFormatTable[l.TEX0.psm()].transferBitsPerPixel != 32 && s.TEXA.raw != env.TEXA.raw) return false;
        // The low word leaves out K, which is compared below when MXL is not 0.
        if (!same(cj.TEX1.raw, l.TEX1.raw, kLowWord)) return false;
        const uint32_t mxl = l.TEX1.mxl();
        if (mxl != 0 && (cj.TEX1.raw != l.TEX1.raw || cj.MIPTBP1.raw != l.MIPTBP1.raw)) return false;
        // MIPTBP2 holds levels 4 to 6, so it matters from an MXL of 4.
        if (mxl >= 4 && cj.MIPTBP2.raw != l.MIPTBP2.raw) return false;
    }
    if (cj.FRAME.raw != l.FRAME.raw || cj.XYOFFSET.raw != l.XYOFFSET.raw || cj.ZBUF.raw != l.ZBUF.raw) return false;
    if (s.PRIM.abe() && cj.ALPHA.raw != l.ALPHA.raw) return false;
    if (cj.FBA.fba() != l.FBA.fba() || !same(cj.TEST.raw, l.TEST.raw, kLowWord)) return false;
    if (s.DTHE.on() != env.DTHE.on() || (env.DTHE.on() && s.DIMX.raw != env.DIMX.raw)) return false;
    return s.COLCLAMP.on() == env.COLCLAMP.on();
}

// Returns true when the live registers now have a current buffer: the same one, the next one or a
// newly opened one. A false return can come after the loop has already drawn some buffers, so
// callers cannot assume that the buffers are unchanged.
bool GSState::TrySwitchDrawBuffer() {
    if (!ActiveGSOptions.UserHacks_DrawBuffering) return false;
    const GSDrawEnvironment& s0 = drawBufferSnapshots[0].env;
    const GSContextRegisters& c0 = s0.ctx[s0.PRIM.ctxt()];
    const GSContextRegisters& l = env.ctx[env.PRIM.ctxt()];

    // Buffers are kept apart only while they draw, depth-tested, into the same frame and depth buffers and
    // their order cannot show through alpha.
    if (c0.ZBUF.zmsk() != 0) return false;
    if (c0.FRAME.fbp() != l.FRAME.fbp() || c0.ZBUF.zbp() != l.ZBUF.zbp()) return false;
    if (s0.PRIM.tme()) {
        if (c0.TEX0.tfx() > 1) return false;
        // With TCC 0 the alpha comes from the vertex and not from the texture, so the vertex being
        // kicked must have exactly 128, which is 1.0.
        if (s0.PRIM.abe() && c0.TEX0.tcc() == 0 && currentVertex.RGBAQ.A != kOpaqueAlpha) return false;
    }
    const GIFRegTEST t0 = c0.TEST;
    // ATST 0 and 1 are NEVER and ALWAYS; from 2 up the result depends on the pixel's alpha. AFAIL
    // 0 and 2 are the modes that write no colour for a failing pixel.
    if (t0.ate() && t0.atst() >= 2 && t0.aref() != 0 && (t0.afail() & 1) == 0) return false;
    // C = 1 blends by the alpha already in the frame buffer, which depends on what was drawn
    // before.
    if (s0.PRIM.abe() && c0.ALPHA.c() == 1) return false;

    for (int32_t j = 0; j < drawBufferCount; ++j) {
        bool giveUp = false;
        if (!DrawBufferMatchesLiveRegisters(j, giveUp)) {
            if (giveUp) return false;
            continue;
        }
        if (j == currentDrawBuffer) {
            dirtyRegisters = 0;
            return true;
        }
        // The modulo wraps: with three buffers and buffer 2 current, the next is 0.
        if (j == (currentDrawBuffer + 1) % drawBufferCount) {
            SwitchDrawBuffer(j);
            return true;
        }
        // Buffer j lies beyond the next one. When the first buffer's area is disjoint from j's, drawing the
        // first alone keeps the order and the search starts again; otherwise everything is drawn.
        const int32_t(&a)[4] = drawBufferSnapshots[0].drawRect;
        const int32_t(&b)[4] = drawBufferSnapshots[j].drawRect;
        // This point needs three open buffers. With buffer 1 current and j = 0, both references
        // name the same rectangle, so the search ends here before anything is drawn.
        if (std::equal(std::begin(a), std::end(a), std::begin(b))) return false;
        FinishPendingUpload();
        int32_t common[4] = {b[0], b[1], b[2], b[3]};
        clampInto(common, a);
        const bool disjoint = !hasArea(common);
        FlushDrawBuffers(disjoint, false, GSFlushReason::ContextChange);
        CompactDrawBuffers();
        if (!disjoint) break;
        // The loop's increment makes this 0. Compaction follows the flush, so earlier values of j
        // may no longer name the same batches.
        j = -1;
    }

    // Read again rather than reusing s0 and c0, since a flush in the loop may have changed what
    // buffer 0 holds.
    const GSDrawEnvironment& first = drawBufferSnapshots[0].env;
    const GSContextRegisters& firstContext = first.ctx[first.PRIM.ctxt()];
    if (drawBufferCount >= 3) return false;
    if (env.PRIM.prim() != first.PRIM.prim() || !isTriangleType(env.PRIM.prim())) return false;
    // A new buffer is appended at the end, so it is the next in order just when the last one is
    // current.
    if (drawBufferCount != 1 && currentDrawBuffer != drawBufferCount - 1) return false;
    if (env.PRIM.tme() && first.PRIM.tme() && l.TEX0.tbp0() == firstContext.TEX0.tbp0()) return false;
    if (!l.TEST.zte() || l.TEST.ztst() != kZtstGequal || !env.PRIM.abe()) return false;
    const GIFRegALPHA alpha = l.ALPHA;
    const uint8_t vertexAlpha = currentVertex.RGBAQ.A;
    // This is the usual blend (Cs - Cd) * As + Cd. It gets a buffer of its own when TFX is 0 and
    // the vertex alpha is at most 120: an alpha of 100 goes on, 128 returns false.
    if (alpha.a() == 0 && alpha.b() == 1 && alpha.c() == 0 && alpha.d() == 1 &&
        (l.TEX0.tfx() != 0 || vertexAlpha > kNearlyOpaqueAlpha))
        return false;
    // The blend is (A - B) * C + D. With A equal to B, or a FIX of 0 as C, the product is 0, and D
    // = 0 leaves the plain source colour, an opaque write.
    if ((alpha.a() == alpha.b() || (alpha.c() == 2 && alpha.fix() == 0)) && alpha.d() == 0) return false;
    if (alpha.c() == 2 && alpha.fix() > kNearlyOpaqueAlpha) return false;
    OpenDrawBuffer();
    return true;
}

// Makes buffer j current and takes the vertices of the unfinished primitive along. The buffer
// being left must be read before currentDrawBuffer changes at the end.
void GSState::SwitchDrawBuffer(int32_t j) {
    GSVertexBuffer& from = *currentVertexBuffer;
    const GSDrawBufferSnapshot& left = drawBufferSnapshots[currentDrawBuffer];
    GSVertexBuffer& to = vertexBuffers[j];
    const GSIndexBuffer& indices = indexBuffers[j];
    currentVertexBuffer = &to;
    currentIndexBuffer = &indexBuffers[j];

    // Vertices after the last one the buffer's indices use are dropped.
    uint32_t u = 0;
    if (indices.count == 1) {
        u = indices.indices[0] + 1u;
    } else if (indices.count > 1) {
        // Last indices 8 and 9 give 10. An empty buffer keeps u at 0 and is filled from its start.
        u = std::max(indices.indices[indices.count - 1], indices.indices[indices.count - 2]) + 1u;
    }
    to.head = to.tail = to.next = u;

    GSDrawBufferSnapshot& snap = drawBufferSnapshots[j];
    // The vertices from head to tail still wait for their primitive. They are carried over if both
    // batches have the same primitive type, and dropped otherwise.
    uint32_t p = from.tail - from.head;
    if (p > 0 && snap.env.PRIM.prim() == left.env.PRIM.prim()) {
        std::memcpy(to.vertices + to.tail, from.vertices + from.head, p * sizeof(GSVertexGuest));
        to.tail += p;
    } else {
        p = 0;
    }
    // Fresh means that no vertices were carried, so PrimitiveOverlapsDrawBuffers skips its test
    // after a switch in the middle of a primitive.
    drawBufferFresh = to.tail == to.head;

    drawContextIndex = snap.contextIndex;
    std::memcpy(drawRect, snap.drawRect, sizeof drawRect);
    snap.dirtyRegisters = 0;
    drawEnv.CopyDrawRegisters(snap.env, static_cast<int>(env.PRIM.ctxt()));
    SelectCurrentContext();

    if (p > 0) {
        for (uint32_t k = 0; k < p; ++k) {
            // Positions sit in a ring of four. With from.xyTail at 9 and p at 2, slots 7 & 3 = 3
            // and 8 & 3 = 0 are read, oldest first.
            std::memcpy(to.xy[to.xyTail & 3], from.xy[(from.xyTail - p + k) & 3], sizeof to.xy[0]);
            ++to.xyTail;
        }
        std::memcpy(to.fanStartPosition, from.fanStartPosition, sizeof to.fanStartPosition);
    } else {
        to.xyTail = 0;
    }
    currentDrawBuffer = j;
    dirtyRegisters = 0;
}

void GSState::OpenDrawBuffer() {
    if (drawBufferCount >= 3) {
        FlushDrawBuffers(false, false, GSFlushReason::ContextChange);
        CompactDrawBuffers();
        return;
    }
    const int32_t n = drawBufferCount;
    GSVertexBuffer& from = *currentVertexBuffer;
    GSVertexBuffer& to = vertexBuffers[n];
    const uint32_t p = from.tail - from.head;
    to.tail = 0;
    // The new buffer has no snapshot yet, so the type is compared with the live PRIM, unlike in
    // SwitchDrawBuffer.
    if (p > 0 && drawBufferSnapshots[currentDrawBuffer].env.PRIM.prim() == env.PRIM.prim()) {
        // The unfinished primitive goes along, with its ring positions.
        std::memcpy(to.vertices, from.vertices + from.head, p * sizeof(GSVertexGuest));
        to.tail = p;
        for (uint32_t k = 0; k < p; ++k) std::memcpy(to.xy[k], from.xy[(from.xyTail - p + k) & 3], sizeof to.xy[0]);
        to.xyTail = p;
        std::memcpy(to.fanStartPosition, from.fanStartPosition, sizeof to.fanStartPosition);
    } else {
        to.xyTail = 0;
    }
    // Tail stays at p while head is 0, so the carried vertices still count as waiting.
    to.head = 0;
    to.next = 0;
    currentDrawBuffer = n;
    drawBufferCount = n + 1;
    currentVertexBuffer = &to;
    currentIndexBuffer = &indexBuffers[n];
    dirtyRegisters = 0;
    std::memset(drawRect, 0, sizeof drawRect);
    // Set even when vertices were carried, so the first primitive completed here is tested for
    // overlap.
    drawBufferFresh = 1;
}

// Returns true when the primitive about to be completed calls for a flush. The test runs once per
// entry into a buffer.
bool GSState::PrimitiveOverlapsDrawBuffers(uint32_t n) {
    const GSVertexBuffer& vb = *currentVertexBuffer;
    // The kicked vertex is not stored yet, hence the + 1: a triangle needs two waiting vertices.
    // Until then the flag stays set.
    if (!drawBufferFresh || vb.tail - vb.head + 1 != n) return false;
    drawBufferFresh = 0;
    if (drawBufferCount == 1) return false;

    // The primitive's positions relative to the offset, in 1/16 pixel: the vertex being kicked first.
    const int32_t ofx = static_cast<int32_t>(currentContext->XYOFFSET.ofx());
    const int32_t ofy = static_cast<int32_t>(currentContext->XYOFFSET.ofy());
    int32_t px[3], py[3];
    px[0] = currentVertex.XYZ.X - ofx;
    py[0] = currentVertex.XYZ.Y - ofy;
    for (uint32_t q = 1; q < n && q < 3; ++q) {
        // A fan takes its third point from the centre at head; the other types count back from
        // tail.
        const bool fanCentre = env.PRIM.prim() == kTriangleFan && q == n - 1;
        const GSVertexGuest& v = vb.vertices[fanCentre ? vb.head : vb.tail - q];
        px[q] = v.XYZ.X - ofx;
        py[q] = v.XYZ.Y - ofy;
    }
    const uint32_t k = std::min(n, 3u);
    int32_t box[4] = {px[0], py[0], px[0], py[0]};
    for (uint32_t q = 1; q < k; ++q) {
        box[0] = std::min(box[0], px[q]);
        box[1] = std::min(box[1], py[q]);
        box[2] = std::max(box[2], px[q]);
        box[3] = std::max(box[3], py[q]);
    }

    const GSIndexBuffer& ib = *currentIndexBuffer;
    if (ib.count != 0) {
        // A primitive that shares all but one vertex with the last one continues it.
        uint32_t shared = 0;
        for (uint32_t m = ib.count - std::min(ib.count, k); m < ib.count; ++m) {
            const GSVertexGuest& v = vb.vertices[ib.indices[m]];
            // Positions are compared, not indices. A strip going from points 1, 2, 3 to 2, 3, 4
            // shares 2 = k - 1 and passes without a flush; repeating a triangle of three distinct
            // points counts 3 and goes on to the area tests.
            for (uint32_t q = 0; q < k; ++q) shared += v.XYZ.X - ofx == px[q] && v.XYZ.Y - ofy == py[q];
        }
        if (shared == k - 1) return false;
    }

    int32_t r[4] = {box[0] >> 4, box[1] >> 4, box[2] >> 4, box[3] >> 4};
    clampInto(r, currentContext->scissorRect);
    int32_t inside[4] = {r[0], r[1], r[2], r[3]};
    clampInto(inside, drawBufferSnapshots[currentDrawBuffer].drawRect);
    // Clamping changed nothing, so the box lies wholly within this batch's own area: 10 to 20
    // stays as it is inside 0 to 64, but 10 to 80 would not.
    if (std::equal(std::begin(r), std::end(r), std::begin(inside))) return true;

    if (currentDrawBuffer == drawBufferCount - 1) return false;
    const GSDrawBufferSnapshot& next = drawBufferSnapshots[currentDrawBuffer + 1];
    const GIFRegTEST nextTest = next.env.ctx[next.env.PRIM.ctxt()].TEST;
    // The following buffer matters if its alpha test depends on the pixel, which NEVER and ALWAYS
    // do not.
    if (!nextTest.ate() || nextTest.atst() <= 1) return false;
    clampInto(r, next.drawRect);
    return hasArea(r);
}

// Records the live registers as the current batch's state, which later matching and switching
// read. The snapshot's drawRect and dirtyRegisters are left alone.
void GSState::SnapshotDrawEnvironment() {
    GSDrawBufferSnapshot& snap = drawBufferSnapshots[currentDrawBuffer];
    snap.env = env;
    snap.contextIndex = drawContextIndex;
}
