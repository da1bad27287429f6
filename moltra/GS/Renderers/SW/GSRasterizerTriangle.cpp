// Triangles: the interior spans under the top-left rule, values from the triangle's plane equations, and
// for antialiased draws one coverage-weighted pixel beside each edge.

#include <algorithm>
#include <cmath>
#include <utility>

#include "moltra/GS/Renderers/SW/GSRasterizer.h"

namespace isa_native {

namespace {

struct Diff {
    float x, y;
    // Depth stays in double because a float would round whole numbers above 2^24.
    double z;
    float t[4];
    float c[4];
};

Diff diff(const GSVertexSW& a, const GSVertexSW& b) {
    return {b.p.x - a.p.x,
            b.p.y - a.p.y,
            b.p.z - a.p.z,
            {b.t.s - a.t.s, b.t.t - a.t.t, b.t.q - a.t.q, b.t.f - a.t.f},
            {b.c.r - a.c.r, b.c.g - a.c.g, b.c.b - a.c.b, b.c.a - a.c.a}};
}

float slope(const Diff& d) {
    return d.y == 0 ? 0.0f : d.x / d.y;  // a horizontal edge has no rows to walk
}

GSVertexSW asVertex(const Diff& d) {
    GSVertexSW v{};
    v.p.x = d.x;
    v.p.y = d.y;
    v.p.z = d.z;
    v.t = {d.t[0], d.t[1], d.t[2], d.t[3]};
    v.c = {d.c[0], d.c[1], d.c[2], d.c[3]};
    return v;
}

// Lets the interpolation loop index s, t, q and f as lanes 0 to 3, so the four floats must stay
// adjacent and in this order.
const float* lanes(const GSVertexSW::Texture& t) {
    return &t.s;
}
const float* lanes(const GSVertexSW::Color& c) {
    return &c.r;
}

// The edge from pi to pj in 1/16 pixel: zero on the edge.
GSRasterizer::EdgeEquation edgeEquation(const GSVertexSW& pi, const GSVertexSW& pj) {
    const int32_t ix = static_cast<int32_t>(pi.p.x * 16.0f), iy = static_cast<int32_t>(pi.p.y * 16.0f);
    const int32_t jx = static_cast<int32_t>(pj.p.x * 16.0f), jy = static_cast<int32_t>(pj.p.y * 16.0f);
    // Products are formed unsigned, where overflow wraps instead of being undefined. The equation
    // is a*x + b*y + c with x and y in whole pixels, hence the factor 16: from (0,0) to (2,0) it
    // gives a = 0, b = -512, c = 0.
    auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
    return {static_cast<int32_t>(16u * (u(jy) - u(iy))), static_cast<int32_t>(16u * (u(ix) - u(jx))),
            static_cast<int32_t>(u(iy) * u(jx) - u(ix) * u(jy))};
}

GSRasterizer::EdgeEquation negated(const GSRasterizer::EdgeEquation& e) {
    auto neg = [](int32_t v) { return static_cast<int32_t>(0u - static_cast<uint32_t>(v)); };
    return {neg(e.a), neg(e.b), neg(e.c)};
}

}  // namespace

void GSRasterizer::RasterizeTriangle(const GSVertexSW* vertices, const uint16_t* index) {
    const GSVertexSW* v[3] = {&vertices[index[0]], &vertices[index[1]], &vertices[index[2]]};
    // Ordered by y; equal rows keep the order of the index triple.
    if (v[1]->p.y < v[0]->p.y) std::swap(v[0], v[1]);
    if (v[2]->p.y < v[1]->p.y) {
        std::swap(v[1], v[2]);
        if (v[1]->p.y < v[0]->p.y) std::swap(v[0], v[1]);
    }
    const GSVertexSW& V0 = *v[0];
    const GSVertexSW& V1 = *v[1];
    const GSVertexSW& V2 = *v[2];
    if (V0.p.y == V1.p.y && V1.p.y == V2.p.y) return;

    // Rows run from the ceiling of the upper y up to, not including, that of the lower y: 10.25 to
    // 13.0 covers rows 11 and 12. Clamping to the scissor can leave top at or past bottom, which
    // the row loop takes as empty.
    const int ty0 = static_cast<int>(std::max(std::ceil(V0.p.y), m_fscissor_y[0]));
    const int ty1 = static_cast<int>(std::max(std::ceil(V1.p.y), m_fscissor_y[0]));
    const int by1 = static_cast<int>(std::min(std::ceil(V1.p.y), m_fscissor_y[1]));
    const int by2 = static_cast<int>(std::min(std::ceil(V2.p.y), m_fscissor_y[1]));

    // A triangle on no row of this rasterizer's bands costs nothing more (edge pixels reach one row further).
    if (m_threads > 1) {
        // With edge pixels, a triangle from 10.25 to 13.0 may touch rows 10 to 14: first is
        // ceil(9.25) and end is floor(14.0) + 1 = 15, exclusive.
        const int first = m_edge_fn ? std::max(static_cast<int>(std::ceil(V0.p.y - 1)), m_scissor[1]) : ty0;
        const int end = m_edge_fn ? std::min(static_cast<int>(std::floor(V2.p.y + 1)) + 1, m_scissor[3]) : by2;
        if (first >= end || (!owned(first) && nextOwnedRow(first) >= end)) return;
    }

    const Diff d01 = diff(V0, V1), d02 = diff(V0, V2), d12 = diff(V1, V2);
    // Positive when V1 lies left of the edge from V0 to V2, negative when it lies right. Zero
    // means the vertices are in line, and returning then keeps the divisions below from dividing
    // by zero.
    const float cross = d02.x * d01.y - d02.y * d01.x;
    if (cross == 0) return;
    const bool negative = cross < 0;
    const float s01 = slope(d01), s02 = slope(d02), s12 = slope(d12);

    // Solves the vertices' plane for the change per pixel and per row. For (0,0), (0,4), (8,4)
    // with values 0, 0, 80, cross is 32, f1 and f2 are 0.125, f3 is 0.25 and f4 is 0, so dx is 10
    // and dy is 0.
    const float f1 = d01.y / cross, f2 = d02.y / cross, f3 = d02.x / cross, f4 = d01.x / cross;
    Diff dx, dy;
    dx.x = f1 * d02.x - f2 * d01.x;
    dx.y = f1 * d02.y - f2 * d01.y;
    dx.z = static_cast<double>(f1) * d02.z - static_cast<double>(f2) * d01.z;
    dy.x = f3 * d01.x - f4 * d02.x;
    dy.y = f3 * d01.y - f4 * d02.y;
    dy.z = static_cast<double>(f3) * d01.z - static_cast<double>(f4) * d02.z;
    for (int i = 0; i < 4; ++i) {
        dx.t[i] = f1 * d02.t[i] - f2 * d01.t[i];
        dx.c[i] = f1 * d02.c[i] - f2 * d01.c[i];
        dy.t[i] = f3 * d01.t[i] - f4 * d02.t[i];
        dy.c[i] = f3 * d01.c[i] - f4 * d02.c[i];
    }
    const GSVertexSW dscan = asVertex(dx);

    // Each side of a part follows one edge from that edge's upper vertex, so that two triangles sharing the
    // edge compute the same x on every row and split its pixel centres exactly.
    struct Side {
        float x0, y0, slope;
        float at(float y) const { return std::fma(y - y0, slope, x0); }
    };
    struct Part {
        int top, bottom;
        const GSVertexSW* base;
        Side left, right;
    };
    const Side e01{V0.p.x, V0.p.y, s01}, e02{V0.p.x, V0.p.y, s02}, e12{V1.p.x, V1.p.y, s12};
    Part parts[2];
    int partCount = 0;
    // A flat top has no upper part; when cross is positive, V1 is the left end of that top and its
    // edge bounds the left side.
    if (V0.p.y == V1.p.y) {
        if (!negative)
            parts[partCount++] = {ty1, by2, &V1, e12, e02};
        else
            parts[partCount++] = {ty1, by2, &V0, e02, e12};
    } else {
        // The long edge e02 bounds both parts, on the side away from V1. A flat bottom needs no
        // case of its own, since ty1 is then at or past by2 and the second part has no rows.
        parts[partCount++] = {ty0, by1, &V0, negative ? e02 : e01, negative ? e01 : e02};
        parts[partCount++] = {ty1, by2, &V1, negative ? e02 : e12, negative ? e12 : e02};
    }

    beginPrimitive(vertices, index, &dscan, false);
    for (int p = 0; p < partCount; ++p) {
        const Part& part = parts[p];
        const GSVertexSW& B = *part.base;
        const float* bt = lanes(B.t);
        const float* bc = lanes(B.c);
        int y = part.top;
        if (y < part.bottom && !owned(y)) y = nextOwnedRow(y);
        while (y < part.bottom) {
            const float fy = static_cast<float>(y) - B.p.y;
            const float xl = part.left.at(static_cast<float>(y)), xr = part.right.at(static_cast<float>(y));
            // The left side is inclusive and the right exclusive: sides at 3.0 and 7.0 fill x 3 to
            // 6.
            const int L = static_cast<int>(std::max(std::ceil(xl), m_fscissor_x[0]));
            const int R = static_cast<int>(std::min(std::ceil(xr), m_fscissor_x[1]));
            if (R - L > 0) {
                const float lx = static_cast<float>(L) - B.p.x;
                GSVertexSW& r = appendRecord();
                r.span = {R - L, L, y, 0};
                // Values are computed afresh from the base vertex, not accumulated, so a row's
                // result does not depend on which rows were skipped before it.
                r.p.z = (B.p.z + static_cast<double>(fy) * dy.z) + static_cast<double>(lx) * dx.z;
                float* rt = &r.t.s;
                float* rc = &r.c.r;
                for (int i = 0; i < 4; ++i) {
                    rt[i] = (bt[i] + fy * dy.t[i]) + lx * dx.t[i];
                    rc[i] = (bc[i] + fy * dy.c[i]) + lx * dx.c[i];
                }
            }
            // If y + 1 leaves the owned band, the other threads' bands are stepped over at once:
            // with 4 threads and a shift of 3, row 7 is followed by 8 + 24 = 32.
            y = owned(y + 1) ? y + 1 : y + 1 + ((m_threads - 1) << m_band_shift);
        }
    }
    drawEdges();

    if (!m_edge_fn) return;

    // Each flag is 1 for a top or left edge and is added to c below, so a point exactly on that
    // edge evaluates to 1, not 0. A horizontal edge from V1 to V2 is a bottom edge and stays 0.
    const int f01 = (V0.p.y == V1.p.y || !negative) ? 1 : 0;
    const int f20 = negative ? 1 : 0;
    const int f12 = (V1.p.y != V2.p.y && !negative) ? 1 : 0;
    EdgeEquation q01 = edgeEquation(V0, V1), q20 = edgeEquation(V2, V0), q12 = edgeEquation(V1, V2);
    // Interior points are positive when cross is positive; negating gives the other winding the
    // same sign.
    if (negative) q01 = negated(q01), q20 = negated(q20), q12 = negated(q12);
    q01.c += f01;
    q20.c += f20;
    q12.c += f12;

    static const GSVertexSW kZero{};
    beginPrimitive(vertices, index, &kZero, true);
    struct Edge {
        const GSVertexSW& a;
        const GSVertexSW& b;
        const EdgeEquation& o0;
        const EdgeEquation& o1;
        int flag;
    };
    const Edge edges[3] = {{V0, V1, q20, q12, f01}, {V0, V2, q12, q01, f20}, {V1, V2, q01, q20, f12}};
    for (const Edge& e : edges) {
        GSVertexSW d{};
        d.p.x = e.b.p.x - e.a.p.x;
        d.p.y = e.b.p.y - e.a.p.y;
        d.p.z = e.b.p.z - e.a.p.z;
        d.t = {e.b.t.s - e.a.t.s, e.b.t.t - e.a.t.t, e.b.t.q - e.a.t.q, e.b.t.f - e.a.t.f};
        d.c = {e.b.c.r - e.a.c.r, e.b.c.g - e.a.c.g, e.b.c.b - e.a.c.b, e.b.c.a - e.a.c.a};
        const bool majorX = std::fabs(d.p.x) >= std::fabs(d.p.y);
        const bool xf = d.p.x >= 0, yf = d.p.y >= 0;
        const int q = (majorX && d.p.y != 0 && xf == yf) ? 1 : 0;
        // Packs the edge's case into 0 to 31. The vertices are sorted by y, so yf is 1 here. An
        // edge from (0,0) to (8,4) has q = 1, giving 16 + 8 + 4 + 2 + 0 = 30 with the flag set and
        // 29 with it clear.
        const int i = 16 * majorX + 8 * xf + 4 * yf + 2 * e.flag + (q ^ e.flag);
        (this->*RasterRoutineTable.edge[i])(e.a, e.b, d, e.o0, e.o1);
    }
    drawEdges();
}

}  // namespace isa_native
