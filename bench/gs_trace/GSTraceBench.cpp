// The vertex trace's scan rate on a 30000-index Gouraud STQ triangle list and on a sprite list, in
// indices per second, beside a plain scalar min/max loop over the same vertices in the same run.

#include <fmt/core.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench/BenchTiming.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"

namespace {

// Times GSRendererHW's vertex trace scan against plainScan, a scalar loop that gathers the same
// kind of bounds. Both sides read one vertex array through the same 16-bit index list, so their
// rates differ by the work alone. main sets the texture registers once; for each case it then
// writes PRIM, selects the context, times both sides and divides the rates. Each timed body ends
// in a compiler barrier, and a few results are added to a sum, so neither side can be removed as
// dead code.
constexpr uint32_t kIndexCount = 30000;
constexpr uint32_t kVertexCount = 10000;
constexpr double kGoalRatio = 2.0;

std::vector<GSVertexGuest> randomVertices(uint32_t n) {
    std::mt19937 rng(42);
    // Q stays at 0.25 or above, so no quotient divides by zero: S/Q and T/Q lie between -1 / 0.25
    // = -4 and 2 / 0.25 = 8.
    std::uniform_real_distribution<float> st(-1.0f, 2.0f), q(0.25f, 4.0f);
    std::vector<GSVertexGuest> v(n);
    for (GSVertexGuest& x : v) {
        x.XYZ.X = static_cast<uint16_t>(rng());
        x.XYZ.Y = static_cast<uint16_t>(rng());
        x.XYZ.Z = static_cast<uint32_t>(rng());
        x.FOG = rng() & 0xFF;
        x.RGBAQ.R = static_cast<uint8_t>(rng());
        x.RGBAQ.G = static_cast<uint8_t>(rng());
        x.RGBAQ.B = static_cast<uint8_t>(rng());
        x.RGBAQ.A = static_cast<uint8_t>(rng());
        x.ST.S = st(rng);
        x.ST.T = st(rng);
        x.RGBAQ.Q = q(rng);
    }
    return v;
}

// The plain loop: what the scan computes, one lane at a time. Sprites take x and y of their first vertex
// and everything else, with both quotients over its Q, from the second.
struct PlainBounds {
    uint32_t pmin[4], pmax[4];
    uint8_t cmin[4], cmax[4];
    float tmin[4], tmax[4];
    // Four bits for each lane of t: a NaN in lane 1, T/Q, sets 0xF0.
    uint32_t nan;
};

// q is passed apart from v because a sprite's first vertex is divided by the Q of its second.
void plainFold(PlainBounds& b, const GSVertexGuest& v, float q, bool xyOnly, bool withRest) {
    const uint32_t p[4] = {v.XYZ.X, v.XYZ.Y, v.XYZ.Z, v.FOG};
    for (int k = 0; k < (xyOnly ? 2 : 4); ++k) {
        b.pmin[k] = std::min(b.pmin[k], p[k]);
        b.pmax[k] = std::max(b.pmax[k], p[k]);
    }
    const float t[4] = {v.ST.S / q, v.ST.T / q, q, q};
    for (int k = 0; k < (withRest ? 4 : 2); ++k) {
        // A NaN only marks its lane and leaves the bounds as they were.
        if (std::isnan(t[k])) {
            b.nan |= 0xFu << (4 * k);
            continue;
        }
        if (t[k] < b.tmin[k]) b.tmin[k] = t[k];
        if (t[k] > b.tmax[k]) b.tmax[k] = t[k];
    }
    if (!withRest) return;
    const uint8_t c[4] = {v.RGBAQ.R, v.RGBAQ.G, v.RGBAQ.B, v.RGBAQ.A};
    for (int k = 0; k < 4; ++k) {
        b.cmin[k] = std::min(b.cmin[k], c[k]);
        b.cmax[k] = std::max(b.cmax[k], c[k]);
    }
}

PlainBounds plainScan(const GSVertexGuest* v, const uint16_t* idx, uint32_t count, bool sprite) {
    PlainBounds b;
    for (int k = 0; k < 4; ++k) {
        // The bounds start inverted, so the first vertex folded in replaces them; an empty list
        // leaves each minimum above its maximum.
        b.pmin[k] = ~0u;
        b.pmax[k] = 0;
        b.cmin[k] = 0xFF;
        b.cmax[k] = 0;
        b.tmin[k] = FLT_MAX;
        b.tmax[k] = -FLT_MAX;
    }
    b.nan = 0;
    if (sprite) {
        // Takes whole pairs only: an odd last index would be ignored. 30,000 indices make 15,000
        // sprites.
        for (uint32_t i = 0; i + 2 <= count; i += 2) {
            const GSVertexGuest &v0 = v[idx[i]], &v1 = v[idx[i + 1]];
            // The first corner adds X, Y and its two quotients; Z, fog, Q and colour come from the
            // second corner alone.
            plainFold(b, v0, v1.RGBAQ.Q, true, false);
            plainFold(b, v1, v1.RGBAQ.Q, false, true);
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) plainFold(b, v[idx[i]], v[idx[i]].RGBAQ.Q, false, true);
    }
    return b;
}

struct Case {
    const char* name;
    uint64_t prim;
    bool sprite;
};

}  // namespace

int main() {
    const auto gs = std::make_unique<GSRendererHW>();
    const std::vector<GSVertexGuest> vertices = randomVertices(kVertexCount);
    std::mt19937 rng(7);
    std::vector<uint16_t> triangles(kIndexCount), sprites(kIndexCount);
    for (uint16_t& i : triangles) i = static_cast<uint16_t>(rng() % kVertexCount);
    // Sprites walk the vertices in order, three times over (index 10,000 is vertex 0 again), while
    // the triangles jump about at random.
    for (uint32_t i = 0; i < kIndexCount; ++i) sprites[i] = static_cast<uint16_t>(i % kVertexCount);

    // PRIM: triangle 3 with IIP (bit 3) and TME (bit 4); sprite 6 with TME.
    const Case cases[] = {{"Gouraud STQ triangles", 3 | 1 << 3 | 1 << 4, false}, {"STQ sprites", 6 | 1 << 4, true}};
    gs->env.ctx[0].TEX0.raw = uint64_t{8} << 26 | uint64_t{8} << 30;  // 256 x 256 texels
    gs->env.ctx[0].TEX1.raw = uint64_t{1} << 2 | uint64_t{1} << 6;    // MXL 1, MMIN LINEAR: the LOD is computed

    fmt::print("Vertex trace scan, {} indices over {} vertices\n", kIndexCount, kVertexCount);
    fmt::print("{:<24} {:>16} {:>16} {:>10} {:>8}\n", "case", "Mindices/s scan", "Mindices/s plain", "x plain", "goal");
    float sink = 0;
    for (const Case& c : cases) {
        gs->env.PRIM.raw = c.prim;
        gs->SelectCurrentContext();
        const std::vector<uint16_t>& idx = c.sprite ? sprites : triangles;
        const int32_t cls = c.sprite ? 3 : 2;
        const double scanSeconds = bench::secondsPerRun([&] {
            gs->vertexTrace.Scan(vertices.data(), static_cast<int32_t>(vertices.size()), idx.data(), kIndexCount, cls);
            // The memory clobber makes the compiler assume that the trace is read here, so it has
            // to carry out every repeated scan.
            asm volatile("" : : "r"(&gs->vertexTrace) : "memory");
        });
        sink += gs->vertexTrace.minUvq[0];
        const double plainSeconds = bench::secondsPerRun([&] {
            const PlainBounds b = plainScan(vertices.data(), idx.data(), kIndexCount, c.sprite);
            asm volatile("" : : "r"(&b) : "memory");
            sink += b.tmin[0];
        });
        const double scanRate = kIndexCount / scanSeconds, plainRate = kIndexCount / plainSeconds;
        // The same as plain seconds over scan seconds: 2.0 means that the scan takes half the
        // time.
        const double ratio = scanRate / plainRate;
        fmt::print("{:<24} {:>16.1f} {:>16.1f} {:>10.2f} {:>8}   {}\n", c.name, scanRate / 1e6, plainRate / 1e6, ratio,
                   fmt::format(">= {:.1f}", kGoalRatio), ratio >= kGoalRatio ? "met" : "NOT MET");
    }
    // Reading sink keeps the sums alive; a match would print no more than an empty line.
    if (sink == 12345.0f) fmt::print("\n");
    return 0;
}
