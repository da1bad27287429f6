// The large texture-coordinate rewrite: STQ quotients far outside the texture, or not numbers at all,
// are clamped in a de-indexed copy of the draw so that renderers can interpolate them, and the vertex
// trace's texture bounds follow.

#include <cfloat>
#include <cmath>
#include <utility>

#include "common/Console.h"
#include "moltra/GS/GSDump.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSState.h"

namespace {

// Walks a draw's index list primitive by primitive, forms S/Q and T/Q for the vertices and, where
// a quotient is NaN or too large, gives the whole primitive one clamped value on that axis. The
// vertex trace must already describe the draw, since its bounds decide whether any rewriting is
// done. The new vertices go to the buffer's scratch array, which is then swapped in with a
// sequential index list. Last, the trace's bounds and equal flags are recomputed from the new
// vertices.
constexpr uint32_t kMaxRewrittenIndices = 65535;  // the de-indexed list must fit 16-bit indices
constexpr uint32_t kTextureEqualShift = 20;

}  // namespace

// The limits are quotients, the first two tested against the low S and T bounds and the last two
// against the high ones; the clamping itself uses the first two for both signs. Draws with UV
// coordinates have no quotient and return at once.
void GSState::RewriteLargeTexCoords(const float (&limit)[4], bool clampModesOnly) {
    const GIFRegPRIM prim = drawEnv.PRIM;
    if (!prim.tme() || prim.fst()) return;
    const uint32_t cls = vertexTrace.primClass;
    const uint32_t n = GSVerticesPerPrimClass(cls);
    if (n == 0) return;
    const bool sprite = cls == 3;

    const GSContextRegisters& ctx = *currentContext;
    const float tw = static_cast<float>(1u << ctx.TEX0.tw()), th = static_cast<float>(1u << ctx.TEX0.th());
    bool enabled[4] = {true, true, true, true};
    if (clampModesOnly) {
        const uint32_t wms = ctx.CLAMP.wms(), wmt = ctx.CLAMP.wmt();
        enabled[0] = wms == 1 || wms == 2;
        enabled[1] = wmt == 1 || wmt == 2;
        enabled[2] = enabled[3] = false;
    }

    GSVertexTrace& t = vertexTrace;
    // The trace holds texels, so its bounds are divided by the texture size to compare as
    // quotients: -524288 on a 256 texel axis is -2048.
    const float extremes[4] = {t.minUvq[0] / tw, t.minUvq[1] / th, t.maxUvq[0] / tw, t.maxUvq[1] / th};
    bool trigger = t.uvqNaN != 0;
    for (int k = 0; k < 4; ++k)
        if (enabled[k] && std::fabs(extremes[k]) >= limit[k]) trigger = true;
    if (!trigger) return;

    const uint32_t count = currentIndexBuffer->count;
    if (count > kMaxRewrittenIndices) {
        ConsoleDevWarningf("Large ST detected but too many vertices to rewrite safely.");
        return;
    }
    while (maxVertices + 3 < count) EnlargeVertexBuffers();

    GSVertexBuffer& vb = *currentVertexBuffer;
    uint16_t* idx = currentIndexBuffer->indices;
    const GSVertexGuest* src = vb.vertices;
    GSVertexGuest* dst = vb.scratch;
    uint32_t i = 0;
    for (; i + n <= count; i += n) {
        GSVertexGuest p[3] = {};
        for (uint32_t j = 0; j < n; ++j) p[j] = src[idx[i + j]];
        const auto divisorOf = [&](uint32_t j) { return sprite ? p[1].RGBAQ.Q : p[j].RGBAQ.Q; };

        bool replace[2];
        float clampTo[2];
        for (int lane = 0; lane < 2; ++lane) {
            const float l = limit[lane];
            bool low = false, high = false, nan = false;
            for (uint32_t j = 0; j < n; ++j) {
                const float q = (lane == 0 ? p[j].ST.S : p[j].ST.T) / divisorOf(j);
                nan |= std::isnan(q);
                low |= q <= -l;
                high |= q >= l;
            }
            // A NaN replaces the axis even when it is disabled. One vertex out of range moves the
            // whole primitive: with l at 2047, quotients 10 and 3000 both become 2047, while -3000
            // and 3000 become 0.
            replace[lane] = nan || (enabled[lane] && (low || high));
            clampTo[lane] = nan || (low && high) ? 0.0f : high ? l : -l;
        }
        // With both axes replaced no quotient depends on the old Q, so 1 takes the place of a Q
        // that may be zero or NaN. This must come before the next loop, where divisorOf reads the
        // changed Q. With one axis replaced Q stays, so the other axis keeps its quotient.
        if (replace[0] && replace[1])
            for (uint32_t j = 0; j < n; ++j) p[j].RGBAQ.Q = 1.0f;
        for (uint32_t j = 0; j < n; ++j) {
            const float q = divisorOf(j);
            if (replace[0]) p[j].ST.S = q * clampTo[0];
            if (replace[1]) p[j].ST.T = q * clampTo[1];
        }
        for (uint32_t j = 0; j < n; ++j) {
            dst[i + j] = p[j];
            idx[i + j] = static_cast<uint16_t>(i + j);
        }
    }
    for (; i < count; ++i) {  // an incomplete primitive, kept as it is
        dst[i] = src[idx[i]];
        idx[i] = static_cast<uint16_t>(i);
    }

    std::swap(vb.vertices, vb.scratch);
    vb.tail = vb.next = vb.head = count;

    // The texture bounds of the new list, NaN quotients left out as the scan leaves them out.
    float lo[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}, hi[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    const GSVertexGuest* v = vb.vertices;
    for (uint32_t k = 0; k < count; ++k) {
        // k | 1 is the second vertex of a sprite's pair, so 4 and 5 both use the Q of 5; an
        // unpaired last vertex uses its own.
        const float q = sprite && (k | 1) < count ? v[k | 1].RGBAQ.Q : v[k].RGBAQ.Q;
        const float lanes[4] = {v[k].ST.S / q, v[k].ST.T / q, q, q};
        for (int l = 0; l < 4; ++l) {
            if (lanes[l] < lo[l]) lo[l] = lanes[l];
            if (lanes[l] > hi[l]) hi[l] = lanes[l];
        }
    }
    const float scale[4] = {tw, th, 1.0f, 1.0f};
    uint32_t equal = 0;
    for (int l = 0; l < 4; ++l) {
        t.minUvq[l] = lo[l] * scale[l];
        t.maxUvq[l] = hi[l] * scale[l];
        if (t.minUvq[l] == t.maxUvq[l]) equal |= 1u << l;
    }
    // Bits 20 to 23 hold one equal flag per lane; the other flags are kept.
    t.equalFlags = (t.equalFlags & ~(0xFu << kTextureEqualShift)) | equal << kTextureEqualShift;

    if (ActiveGSOptions.InDumpRange(static_cast<int64_t>(drawCounter),
                                    static_cast<int64_t>(GSGlobalPerfCounters.frameNumber)) &&
        ActiveGSOptions.DumpRegisters)
        DumpVertices(GSFormatDumpPath("%05d_vertices_st_rewrite.txt", static_cast<int>(drawCounter)));
}
