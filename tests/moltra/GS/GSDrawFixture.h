#pragma once

// Draws for the draw-analysis tests: vertices and indices built in the test go straight into GSState's
// current buffers and are flushed as one draw; the test's queries run inside the renderer's
// DrawPrimitives, where currentEnv is drawEnv. Register values are assembled with the bit positions of
// the GS User's Manual, independently of the code under test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSRenderer.h"

namespace gs_test {

// The renderer's part: it answers the coverage question and runs the test's query. The draw path has
// scanned the draw and reset the per-draw answers before it calls DrawPrimitives.
class AnalysisRenderer : public GSRenderer {
public:
    bool IsCoverageAlphaSupported() override { return coverageAlpha; }
    void DrawPrimitives() override {
        ++drawCalls;
        if (onDraw) onDraw();
    }

    GSTexture* FetchDisplayTexture(int, float&, int32_t&) override { return nullptr; }
    bool coverageAlpha = false;
    std::function<void()> onDraw;
    int drawCalls = 0;
};

// PRIM: type [2:0], IIP 3, TME 4, FGE 5, ABE 6, AA1 7, FST 8, CTXT 9, FIX 10.
namespace prim {
inline constexpr uint64_t kPoint = 0, kLine = 1, kTriangle = 3, kSprite = 6;
inline constexpr uint64_t kIip = 1 << 3, kTme = 1 << 4, kAbe = 1 << 6, kAa1 = 1 << 7, kFst = 1 << 8;
}  // namespace prim

// TEX0: TBP0 [13:0], TBW [19:14], PSM [25:20], TW [29:26], TH [33:30], TCC 34, TFX [36:35].
inline uint64_t tex0(uint32_t psm, uint32_t tw, uint32_t th, uint32_t tcc = 0, uint32_t tfx = 0) {
    return uint64_t{psm} << 20 | uint64_t{tw} << 26 | uint64_t{th} << 30 | uint64_t{tcc} << 34 | uint64_t{tfx} << 35;
}
// TEX1: LCM 0, MXL [4:2], MMAG 5, MMIN [8:6], L [20:19], K [43:32] (signed, 1/16 units).
inline uint64_t tex1(uint32_t lcm, uint32_t mxl, uint32_t mmag, uint32_t mmin, uint32_t l, int32_t k16) {
    return uint64_t{lcm} | uint64_t{mxl} << 2 | uint64_t{mmag} << 5 | uint64_t{mmin} << 6 | uint64_t{l} << 19 |
           (uint64_t{static_cast<uint32_t>(k16)} & 0xFFF) << 32;
}
// CLAMP: WMS [1:0], WMT [3:2], MINU [13:4], MAXU [23:14], MINV [33:24], MAXV [43:34].
inline uint64_t clamp(uint32_t wms, uint32_t wmt, uint32_t minu = 0, uint32_t maxu = 0, uint32_t minv = 0,
                      uint32_t maxv = 0) {
    return uint64_t{wms} | uint64_t{wmt} << 2 | uint64_t{minu} << 4 | uint64_t{maxu} << 14 | uint64_t{minv} << 24 |
           uint64_t{maxv} << 34;
}
// TEST: ATE 0, ATST [3:1], AREF [11:4], AFAIL [13:12], ZTE 16, ZTST [18:17].
inline uint64_t test(uint32_t atst, uint32_t aref, uint32_t afail, uint32_t zte = 0, uint32_t ztst = 0) {
    return 1 | uint64_t{atst} << 1 | uint64_t{aref} << 4 | uint64_t{afail} << 12 | uint64_t{zte} << 16 |
           uint64_t{ztst} << 17;
}
// ALPHA: A [1:0], B [3:2], C [5:4], D [7:6], FIX [39:32].
inline uint64_t alpha(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fix) {
    return uint64_t{a} | uint64_t{b} << 2 | uint64_t{c} << 4 | uint64_t{d} << 6 | uint64_t{fix} << 32;
}
// FRAME: FBP [8:0], FBW [21:16], PSM [29:24], FBMSK [63:32].
inline uint64_t frame(uint32_t psm, uint32_t fbmsk) {
    return uint64_t{10} << 16 | uint64_t{psm} << 24 | uint64_t{fbmsk} << 32;
}
// TEXA: TA0 [7:0], AEM 15, TA1 [39:32].
inline uint64_t texa(uint32_t ta0, uint32_t aem, uint32_t ta1) {
    return uint64_t{ta0} | uint64_t{aem} << 15 | uint64_t{ta1} << 32;
}
// XYOFFSET: OFX [15:0], OFY [47:32] (1/16 pixel).
inline uint64_t xyoffset(uint32_t ofx, uint32_t ofy) {
    return uint64_t{ofx} | uint64_t{ofy} << 32;
}
// SCISSOR: SCAX0 [10:0], SCAX1 [26:16], SCAY0 [42:32], SCAY1 [58:48] (pixels, inclusive).
inline uint64_t scissor(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
    return uint64_t{x0} | uint64_t{x1} << 16 | uint64_t{y0} << 32 | uint64_t{y1} << 48;
}

// A vertex in the form GSState buffers it.
struct Vertex {
    GSVertexGuest v{};
    Vertex(uint16_t x, uint16_t y) {
        v.XYZ.X = x;
        v.XYZ.Y = y;
        v.RGBAQ.Q = 1.0f;
    }
    Vertex& z(uint32_t value) {
        v.XYZ.Z = value;
        return *this;
    }
    Vertex& rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        v.RGBAQ.R = r;
        v.RGBAQ.G = g;
        v.RGBAQ.B = b;
        v.RGBAQ.A = a;
        return *this;
    }
    Vertex& stq(float s, float t, float q) {
        v.ST.S = s;
        v.ST.T = t;
        v.RGBAQ.Q = q;
        return *this;
    }
    Vertex& uv(uint16_t u, uint16_t vv) {
        v.UV.U = u;
        v.UV.V = vv;
        return *this;
    }
    operator GSVertexGuest() const { return v; }
};

// The drawing context of the draw (context 1), with its derived values refreshed after a change.
inline GSContextRegisters& drawContext(GSState& gs) {
    return gs.drawEnv.ctx[0];
}

// Puts the vertices and indices into the current buffers as one complete batch and flushes it; query
// runs inside DrawPrimitives. drawEnv's registers are the test's.
inline void draw(AnalysisRenderer& gs, const std::vector<GSVertexGuest>& vertices, const std::vector<uint16_t>& indices,
                 std::function<void()> query) {
    while (gs.maxVertices + 3 < vertices.size() || 6 * (gs.maxVertices + 3) < indices.size()) gs.EnlargeVertexBuffers();
    GSVertexBuffer& vb = *gs.currentVertexBuffer;
    GSIndexBuffer& ib = *gs.currentIndexBuffer;
    std::memcpy(vb.vertices, vertices.data(), vertices.size() * sizeof(GSVertexGuest));
    std::memcpy(ib.indices, indices.data(), indices.size() * sizeof(uint16_t));
    vb.head = vb.tail = vb.next = static_cast<uint32_t>(vertices.size());
    ib.count = static_cast<uint32_t>(indices.size());
    drawContext(gs).RefreshScissor();
    const int before = gs.drawCalls;
    gs.onDraw = std::move(query);
    gs.FlushPendingDraw(GSFlushReason::Unknown);
    gs.onDraw = nullptr;
    EXPECT_EQ(gs.drawCalls, before + 1) << "the draw did not reach the renderer";
}

// 0, 1, 2, ... n - 1.
inline std::vector<uint16_t> sequence(size_t n) {
    std::vector<uint16_t> idx(n);
    for (size_t i = 0; i < n; ++i) idx[i] = static_cast<uint16_t>(i);
    return idx;
}

}  // namespace gs_test
