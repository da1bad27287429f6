// The stepping routines of lines and antialiased triangle edges: one pixel per step along the major axis,
// the minor position kept by an integer error term in 1/512 pixel.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "moltra/GS/Renderers/SW/GSRasterizer.h"

namespace isa_native {

namespace {

// The values a routine carries along its walk.
struct Values {
    float x, y;
    // Depth is carried in double while the other values are float, so perStep and advanced widen
    // len and k before using them on z.
    double z;
    float t[4];
    float c[4];
};

Values valuesOf(const GSVertexSW& v) {
    return {v.p.x, v.p.y, v.p.z, {v.t.s, v.t.t, v.t.q, v.t.f}, {v.c.r, v.c.g, v.c.b, v.c.a}};
}

// d / len per lane (depth in f64).
Values perStep(const GSVertexSW& d, float len) {
    // d holds the change over the whole walk and len its length along the major axis, so len must
    // not be zero. A change of 8 over a length of 4 gives 2 a step.
    Values s = valuesOf(d);
    s.x /= len;
    s.y /= len;
    s.z /= static_cast<double>(len);
    for (float& v : s.t) v /= len;
    for (float& v : s.c) v /= len;
    return s;
}

// v + k x s.
Values advanced(const Values& v, const Values& s, float k) {
    Values r = v;
    r.x += k * s.x;
    r.y += k * s.y;
    r.z += static_cast<double>(k) * s.z;
    for (int i = 0; i < 4; ++i) {
        r.t[i] += k * s.t[i];
        r.c[i] += k * s.c[i];
    }
    return r;
}

void step(Values& v, const Values& s) {
    v.x += s.x;
    v.y += s.y;
    v.z += s.z;
    for (int i = 0; i < 4; ++i) {
        v.t[i] += s.t[i];
        v.c[i] += s.c[i];
    }
}

// Moves n to the nearest minor position, so that W / E lies in [-1/2, 1/2). A walk shorter than 2/512 pixel
// has no error range; its one pixel is the nearest one.
void normalise(int32_t& W, int& n, int32_t E) {
    // With E = 0 the first loop below would never end for W >= 0, since W -= E changes nothing.
    if (E < 2) {
        W = 0;
        return;
    }
    while (W >= E / 2) W -= E, ++n;
    while (W < -(E / 2)) W += E, --n;
}

// Maps 0..1 to 0..65535, rounding down: 0.75 gives 49151. The clamp holds results outside the
// range at its ends.
uint32_t coverageOf(double c) {
    return static_cast<uint32_t>(std::clamp(std::trunc(c * 65535.0), 0.0, 65535.0));
}

}  // namespace

namespace {

// Stores the values at the current step into a one-pixel record.
void storeRecord(GSVertexSW& r, const Values& v, int x, int y, double zmax) {
    r.p.x = v.x;
    r.p.y = v.y;
    // The walk may start before v0 or run past v1, so an extrapolated value can leave the range of
    // the two ends; the clamps bring it back.
    r.p.z = std::clamp(v.z, 0.0, zmax);
    r.span = {1, x, y, 0};
    r.t = {v.t[0], v.t[1], v.t[2], std::clamp(v.t[3], 0.0f, 32640.0f)};
    r.c = {std::clamp(v.c[0], 0.0f, 32640.0f), std::clamp(v.c[1], 0.0f, 32640.0f), std::clamp(v.c[2], 0.0f, 32640.0f),
           std::clamp(v.c[3], 0.0f, 32640.0f)};
}

// Puts the integer's bits, not its numeric value, into p.x. It must follow storeRecord, which
// writes x to the same field.
void storeCoverage(GSVertexSW& r, uint32_t coverage) {
    std::memcpy(&r.p.x, &coverage, sizeof coverage);
}

}  // namespace

// Finds the first and last pixel by the diamond test, then walks between them, moving n whenever
// the error W crosses half a pixel. The walk itself does not depend on the scissor or on owned
// rows, so rasterizers with different rows agree on the pixels.
template <bool major_x, bool x_forward, bool y_forward, bool antialias>
void GSRasterizer::StepLine(const GSVertexSW& v0, const GSVertexSW& v1, const GSVertexSW& d) {
    constexpr bool fwdM = major_x ? x_forward : y_forward;
    constexpr bool fwdN = major_x ? y_forward : x_forward;
    constexpr int sM = fwdM ? 1 : -1;
    auto major = [](const GSVertexSW& v) { return major_x ? v.p.x : v.p.y; };
    auto minor = [](const GSVertexSW& v) { return major_x ? v.p.y : v.p.x; };

    // The nearest pixel centre of an end point along the major axis, and whether the point has left the
    // diamond around that centre in the walking direction.
    struct End {
        int centre;
        bool left;
    };
    // A start that has left its diamond skips that pixel; an end that has left it includes that
    // pixel. Walking forward at minor 5.0 from 10.0 to 14.0 gives pixels 10 to 13. A start at
    // (10.3, 5.3) has l = 0.6, so it begins at 11.
    auto endOf = [](float pm, float pn) {
        const float cm = std::floor(pm + 0.5f), cn = std::floor(pn + 0.5f);
        const float dm = pm - cm, dn = pn - cn;
        const float l = std::fabs(dm) + std::fabs(dn);
        const bool left = static_cast<float>(sM) * dm > 0 && (l > 0.5f || (l == 0.5f && dn >= 0));
        return End{static_cast<int>(cm), left};
    };
    const End e0 = endOf(major(v0), minor(v0)), e1 = endOf(major(v1), minor(v1));
    const int first = e0.centre + (e0.left ? sM : 0);
    const int last = e1.centre - (e1.left ? 0 : sM);
    // Equal end points put last one step before first, so they return here, before the division by
    // len. The loop below ends only on m == last and needs this order.
    if ((last - first) * sM < 0) return;

    if constexpr (!antialias) {
        // A horizontal line stays on one row, so one test can reject it whole. An antialiased line
        // also writes a neighbouring row and must be tested pixel by pixel.
        if (d.p.y == 0) {
            const int row = static_cast<int>(std::floor(v0.p.y + 0.5f));
            if (row < m_scissor[1] || row >= m_scissor[3] || !owned(row)) return;
        }
    }

    const float len = std::fabs(major(d));
    // W / E is the line's offset from n in pixels, and each step adds dN to W. With len 4 and a
    // minor change of 1, E = 2048 and dN = 512; from W = 0 at n = 5 the pixels fall on 5, 5, 6, 6.
    const int32_t E = static_cast<int32_t>(len * 512.0f);
    const int32_t dN = static_cast<int32_t>(minor(d) * 512.0f);
    // Distance from v0 to the first pixel centre in the walking direction. It is negative when the
    // centre lies behind v0: -0.25 for a forward start at 10.25 with first = 10.
    const float d0 = static_cast<float>(sM) * (static_cast<float>(first) - major(v0));
    int n = static_cast<int>(std::floor(minor(v0) + 0.5f));
    int32_t W = static_cast<int32_t>(static_cast<float>(dN) * d0) +
                static_cast<int32_t>((minor(v0) - static_cast<float>(n)) * static_cast<float>(E));
    normalise(W, n, E);

    const Values s = perStep(d, len);
    Values v = advanced(valuesOf(v0), s, d0);
    // Captures v by reference, so each call stores the values of the current step. Clipped pixels
    // are dropped here while the walk goes on.
    auto emit = [&](int m, int nn, uint32_t coverage) {
        const int x = major_x ? m : nn, y = major_x ? nn : m;
        if (!insideScissor(x, y) || !owned(y)) return;
        GSVertexSW& r = appendRecord();
        storeRecord(r, v, x, y, m_zmax);
        if constexpr (antialias) storeCoverage(r, coverage);
    };

    for (int m = first;; m += sM) {
        if constexpr (antialias) {
            // The offset is split between the nearest pixel and its neighbour on the line's side.
            // For W / E = 0.25 the neighbour gets 16383 and the nearest pixel 49152; the two
            // always add up to 65535.
            const float w = E < 2 ? 0.0f : std::fabs(static_cast<float>(W) / static_cast<float>(E)) * 65535.0f;
            const uint32_t wi = static_cast<uint32_t>(std::clamp(std::trunc(w), 0.0f, 65535.0f));
            emit(m, n, 0xFFFF - wi);
            emit(m, W >= 0 ? n + 1 : n - 1, wi);
        } else {
            emit(m, n, 0);
        }
        if (m == last) break;
        step(v, s);
        W += dN;
        // One test per step is enough only while dN is no larger than E in magnitude and its sign
        // agrees with fwdN.
        if constexpr (fwdN) {
            if (W >= E / 2) W -= E, ++n;
        } else {
            if (W < -(E / 2)) W += E, --n;
        }
    }
}

// Walks one edge and writes at most one pixel per step, on the outer side of the edge, with its
// coverage. eq0 and eq1 belong to the other two edges and cut the walk where it leaves the
// triangle.
template <bool major_x, bool x_forward, bool y_forward, bool inclusive, bool outside_low>
void GSRasterizer::StepTriangleEdge(const GSVertexSW& v0, const GSVertexSW& v1, const GSVertexSW& d,
                                    const EdgeEquation& eq0, const EdgeEquation& eq1) {
    if (d.p.x == 0 && d.p.y == 0) return;
    constexpr bool fwdM = major_x ? x_forward : y_forward;
    constexpr bool fwdN = major_x ? y_forward : x_forward;
    constexpr int sM = fwdM ? 1 : -1;
    auto major = [](const GSVertexSW& v) { return major_x ? v.p.x : v.p.y; };
    auto minor = [](const GSVertexSW& v) { return major_x ? v.p.y : v.p.x; };

    // Starts at the pixel strictly before v0 and ends at the one strictly after v1: a forward walk
    // from 10.0 to 12.0 covers 9 to 13. The box and the edge equations then drop what lies too far
    // out.
    const int first = static_cast<int>(fwdM ? std::ceil(major(v0) - 1) : std::floor(major(v0) + 1));
    const int last = static_cast<int>(fwdM ? std::floor(major(v1) + 1) : std::ceil(major(v1) - 1));
    if ((last - first) * sM < 0) return;

    // The edge's bounding box cut to the scissor, whose upper bounds are exclusive, hence the - 1.
    const int bx0 = std::max(static_cast<int>(std::floor(std::min(v0.p.x, v1.p.x))), m_scissor[0]);
    const int bx1 = std::min(static_cast<int>(std::ceil(std::max(v0.p.x, v1.p.x))), m_scissor[2] - 1);
    const int by0 = std::max(static_cast<int>(std::ceil(std::min(v0.p.y, v1.p.y) - 1)), m_scissor[1]);
    const int by1 = std::min(static_cast<int>(std::floor(std::max(v0.p.y, v1.p.y) + 1)), m_scissor[3] - 1);

    const float len = std::fabs(major(d));
    const int32_t E = static_cast<int32_t>(len * 512.0f);
    const int32_t dN = static_cast<int32_t>(minor(d) * 512.0f);
    const float d0 = static_cast<float>(sM) * (static_cast<float>(first) - major(v0));
    int n = static_cast<int>(fwdN ? std::ceil(minor(v0) - 1) : std::floor(minor(v0) + 1));
    int32_t W = static_cast<int32_t>(static_cast<float>(dN) * d0) +
                static_cast<int32_t>((minor(v0) - static_cast<float>(n)) * static_cast<float>(E));
    normalise(W, n, E);

    // The other edges' equations at the pixel (major, minor), kept in step with the walk.
    const int32_t majorStep0 = major_x ? eq0.a : eq0.b, minorStep0 = major_x ? eq0.b : eq0.a;
    const int32_t majorStep1 = major_x ? eq1.a : eq1.b, minorStep1 = major_x ? eq1.b : eq1.a;
    auto at = [](const EdgeEquation& e, int m, int nn) { return major_x ? e.at(m, nn) : e.at(nn, m); };
    // Evaluated after normalise, because that call may move n.
    int32_t ev0 = at(eq0, first, n), ev1 = at(eq1, first, n);
    // Adds k steps in unsigned arithmetic, where overflow wraps instead of being undefined; k = -1
    // subtracts b.
    auto plus = [](int32_t a, int32_t b, int k) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b) * static_cast<uint32_t>(k));
    };

    const Values s = perStep(d, len);
    Values v = advanced(valuesOf(v0), s, d0);
    for (int m = first;; m += sM) {
        const float Y = E < 2 ? 0.0f : static_cast<float>(W) / static_cast<float>(E);
        int p;
        double coverage;
        // The edge lies at n + Y. Here the pixel at or below it is taken, with a coverage of 1
        // minus its distance: Y = 0.25 gives n with 0.75, Y = -0.25 gives n - 1 with 0.25. On an
        // exact hit, inclusive picks the neighbour with zero coverage, otherwise n is fully
        // covered.
        if constexpr (outside_low) {
            if (Y > 0)
                p = n, coverage = 1.0 - Y;
            else if (Y < 0)
                p = n - 1, coverage = -static_cast<double>(Y);
            else
                p = inclusive ? n - 1 : n, coverage = inclusive ? 0.0 : 1.0;
        } else {
            // The mirror case takes the pixel at or above the edge: Y = 0.25 gives n + 1 with
            // 0.25, Y = -0.25 gives n with 0.75.
            if (Y > 0)
                p = n + 1, coverage = Y;
            else if (Y < 0)
                p = n, coverage = 1.0 + Y;
            else
                p = inclusive ? n + 1 : n, coverage = inclusive ? 0.0 : 1.0;
        }
        const int x = major_x ? m : p, y = major_x ? p : m;
        // ev0 and ev1 hold for pixel n, so they are shifted by p - n to judge the pixel really
        // written.
        if (plus(ev0, minorStep0, p - n) > 0 && plus(ev1, minorStep1, p - n) > 0 && x >= bx0 && x <= bx1 &&
            y >= by0 && y <= by1 && owned(y)) {
            GSVertexSW& r = appendRecord();
            storeRecord(r, v, x, y, m_zmax);
            storeCoverage(r, coverageOf(coverage));
        }
        if (m == last) break;
        step(v, s);
        ev0 = plus(ev0, majorStep0, sM);
        ev1 = plus(ev1, majorStep1, sM);
        W += dN;
        if constexpr (fwdN) {
            // When n moves, both equations must move one minor step with it, or the later inside
            // tests would judge the wrong pixel.
            if (W >= E / 2) W -= E, ++n, ev0 = plus(ev0, minorStep0, 1), ev1 = plus(ev1, minorStep1, 1);
        } else {
            if (W < -(E / 2)) W += E, --n, ev0 = plus(ev0, minorStep0, -1), ev1 = plus(ev1, minorStep1, -1);
        }
    }
}

// The index bits follow the template parameters, highest bit first. Edge routine 25 (16 + 8 + 1)
// is major_x, x_forward and outside_low; line routine 13 (8 + 4 + 1) is major_x, x_forward and
// antialias. Code that indexes the table must build its index in this order.
template <size_t... E, size_t... L>
constexpr GSRasterizer::RasterRoutines GSRasterizer::makeRoutines(std::index_sequence<E...>, std::index_sequence<L...>) {
    return {{&GSRasterizer::StepTriangleEdge<(E & 16) != 0, (E & 8) != 0, (E & 4) != 0, (E & 2) != 0, (E & 1) != 0>...},
            {&GSRasterizer::StepLine<(L & 8) != 0, (L & 4) != 0, (L & 2) != 0, (L & 1) != 0>...}};
}

// 32 and 16 entries cover every combination of five and four flags. constinit makes the table
// ready before any dynamic initialisation runs.
constinit const GSRasterizer::RasterRoutines GSRasterizer::RasterRoutineTable =
    makeRoutines(std::make_index_sequence<32>{}, std::make_index_sequence<16>{});

}  // namespace isa_native
