// The vertex trace: the behaviour of a scanned draw, and every scan routine against a plain min/max over
// random draws.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <random>

#include "moltra/GS/GSState.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/GSDrawFixture.h"
#include "tests/moltra/GS/GSRecordingRenderer.h"

namespace {

using gs_test::AnalysisRenderer;
using gs_test::draw;
using gs_test::drawContext;
using gs_test::sequence;
using gs_test::Vertex;
namespace prim = gs_test::prim;

// One bit per compared lane: colour takes bits 0-15, position bits 16-19 in the order X, Y, Z,
// FOG. Depth is lane 2, so its bit is 16 + 2 = 18, inside kPositionEqual.
constexpr uint32_t kColorEqual = 0xFFFF;
constexpr uint32_t kPositionEqual = 0xF << 16;
constexpr uint32_t kDepthEqual = 1 << 18;

// One row of the table test. setup runs after the registers are reset and PRIM is written, so it
// can change anything else the draw depends on; check reads the trace from inside the draw
// callback.
struct TraceCase {
    const char* what;
    uint64_t prim;
    std::vector<GSVertexGuest> vertices;
    std::vector<uint16_t> indices;
    std::function<void(AnalysisRenderer&)> setup;
    std::function<void(const GSVertexTrace&)> check;
};

void noSetup(AnalysisRenderer&) {}

TEST(GSVertexTrace, ScannedDrawsGiveTheirBoundsAndFlags) {
    gs_test::GlobalsGuard globals;
    // All cases share this renderer, so its trace carries over from one case to the next. A case
    // that depends on earlier trace values has to plant them in its setup.
    const auto gs = std::make_unique<AnalysisRenderer>();
    const Vertex white = Vertex(0, 0).rgba(255, 255, 255, 255), black = Vertex(16, 0).rgba(0, 0, 0, 0);
    // The first two corners of each triangle are white and black, the extremes of the range. If
    // flat shading counted them, the bounds would become 0 and 255 instead of 10..40 and 50..80.
    const std::vector<GSVertexGuest> flatTriangles = {white, black, Vertex(32, 32).rgba(10, 20, 30, 40),
                                                      white, black, Vertex(48, 48).rgba(50, 60, 70, 80)};
    // TCC 1 with TFX 1 (DECAL) takes both colour and alpha from the texture, which leaves the
    // vertex colour without effect.
    const auto decal = [](AnalysisRenderer& r) { drawContext(r).TEX0.raw = gs_test::tex0(0, 3, 3, 1, 1); };
    // K is given in sixteenths. The magnifying filter is nearest and the minifying one linear, so
    // a linear result can only come from the minifying side.
    const auto lod = [](uint32_t lcm, uint32_t l, int32_t k16) {
        return [=](AnalysisRenderer& r) { drawContext(r).TEX1.raw = gs_test::tex1(lcm, 1, 0, 1, l, k16); };
    };
    // The option must leave the true linear bit clear and show only in kFilterOptLinear, and there
    // for triangles but not for sprites. A sprite uses just the first two of the three vertices.
    const auto filtering3 = [](uint32_t type) {
        return TraceCase{"TextureFiltering 3 with a nearest filter",
                         type | prim::kTme | prim::kFst,
                         {Vertex(0, 0), Vertex(16, 16), Vertex(32, 0)},
                         type == prim::kSprite ? sequence(2) : sequence(3),
                         [](AnalysisRenderer&) { ActiveGSOptions.TextureFiltering = 3; },
                         [type](const GSVertexTrace& t) {
                             EXPECT_EQ(t.filter & GSVertexTrace::kFilterLinear, 0u);
                             EXPECT_EQ((t.filter & GSVertexTrace::kFilterOptLinear) != 0, type != prim::kSprite);
                         }};
    };

    const std::vector<TraceCase> cases = {
        {"one point",
         prim::kPoint,
         {Vertex(100, 200).z(7).rgba(1, 2, 3, 4)},
         {0},
         noSetup,
         [](const GSVertexTrace& t) {
             for (int k = 0; k < 4; ++k) {
                 EXPECT_EQ(t.minXyzf[k], t.maxXyzf[k]);
                 EXPECT_EQ(t.minRgba[k], t.maxRgba[k]);
             }
             EXPECT_EQ(t.minRgba[3], 4);
             // Positions are in 1/16 pixel, so X 100 is reported as 6.25.
             EXPECT_EQ(t.minXyzf[0], 100.0f / 16);
             EXPECT_EQ(t.equalFlags & (kColorEqual | kPositionEqual), kColorEqual | kPositionEqual);
             EXPECT_EQ(t.primClass, 0u);
         }},
        {"flat triangles: colour of each third vertex", prim::kTriangle, flatTriangles, sequence(6), noSetup,
         [](const GSVertexTrace& t) {
             EXPECT_EQ(std::vector<int32_t>(t.minRgba, t.minRgba + 4), (std::vector<int32_t>{10, 20, 30, 40}));
             EXPECT_EQ(std::vector<int32_t>(t.maxRgba, t.maxRgba + 4), (std::vector<int32_t>{50, 60, 70, 80}));
             EXPECT_EQ(t.minXyzf[0], 0.0f);
             EXPECT_EQ(t.maxXyzf[0], 3.0f);
         }},
        {"Gouraud triangles: colour of every vertex", prim::kTriangle | prim::kIip, flatTriangles, sequence(6), noSetup,
         [](const GSVertexTrace& t) {
             for (int k = 0; k < 4; ++k) {
                 EXPECT_EQ(t.minRgba[k], 0);
                 EXPECT_EQ(t.maxRgba[k], 255);
             }
             EXPECT_EQ(t.equalFlags & kColorEqual, 0u);
         }},
        {"sprite depth from the second vertex",
         prim::kSprite,
         {Vertex(0, 0).z(5), Vertex(16, 16).z(9)},
         sequence(2),
         noSetup,
         [](const GSVertexTrace& t) {
             EXPECT_EQ(t.minXyzf[2], 9.0f);
             EXPECT_EQ(t.maxXyzf[2], 9.0f);
             EXPECT_NE(t.equalFlags & kDepthEqual, 0u);
             EXPECT_EQ(t.minXyzf[0], 0.0f);  // x and y of the first vertex still count
             EXPECT_EQ(t.maxXyzf[0], 1.0f);
         }},
        {"DECAL with RGBA texture: colour not needed",
         prim::kTriangle | prim::kIip | prim::kTme,
         {Vertex(0, 0).rgba(1, 2, 3, 4), Vertex(16, 0).rgba(200, 100, 50, 25), Vertex(0, 16)},
         sequence(3),
         decal,
         [](const GSVertexTrace& t) {
             for (int k = 0; k < 4; ++k) EXPECT_EQ(t.minRgba[k] | t.maxRgba[k], 0);
             // Both bounds are written as 0 rather than left stale, and equal bounds count as
             // constant colour, so the flags are set although the vertex colours differ.
             EXPECT_EQ(t.equalFlags & kColorEqual, kColorEqual);
         }},
        {"STQ vertex with S = T = Q = 0",
         prim::kPoint | prim::kTme,
         {Vertex(0, 0).stq(0, 0, 0), Vertex(0, 0).stq(0.5f, 0.25f, 1), Vertex(0, 0).stq(0.75f, 0.5f, 1)},
         sequence(3),
         noSetup,
         [](const GSVertexTrace& t) {
             // 0/0 gives NaN, which must stay out of the S and T bounds. The other two vertices
             // have Q 1, so their S values 0.5 and 0.75 come through unchanged.
             EXPECT_EQ(t.minUvq[0], 0.5f);
             EXPECT_EQ(t.maxUvq[0], 0.75f);
             EXPECT_EQ(t.minUvq[1], 0.25f);
             EXPECT_EQ(t.maxUvq[1], 0.5f);
             EXPECT_EQ(t.minUvq[2], 0.0f);  // its Q still counts
             // Four bits per lane: S/Q and T/Q were NaN in lanes 0 and 1, giving 0x0F | 0xF0. The
             // Q lanes held ordinary numbers.
             EXPECT_EQ(t.uvqNaN, 0xFFu);
         }},
        {"AA1 lines without ABE",
         prim::kLine | prim::kAa1,
         {Vertex(0, 0).rgba(0, 0, 0, 7), Vertex(16, 16).rgba(0, 0, 0, 9)},
         sequence(2),
         noSetup,
         [](const GSVertexTrace& t) {
             // The vertex alphas 7 and 9 must not show: the range is fixed at 128 for this kind of
             // draw.
             EXPECT_EQ(t.minRgba[3], 128);
             EXPECT_EQ(t.maxRgba[3], 128);
         }},
        {"GEQUAL depths above 2^24 that floats cannot tell apart",
         prim::kPoint,
         {Vertex(0, 0).z(0x1000000), Vertex(0, 0).z(0x1000001)},
         sequence(2),
         [](AnalysisRenderer& r) { drawContext(r).TEST.raw = gs_test::test(1, 0, 0, 1, 2); },
         [](const GSVertexTrace& t) {
             // 0x1000001 is 2^24 + 1, which rounds to 2^24 as a float, so both bounds look the
             // same. The flag has to come from the integer depths, or the draw would pass for one
             // of constant depth.
             EXPECT_EQ(t.minXyzf[2], t.maxXyzf[2]);
             EXPECT_EQ(t.equalFlags & kDepthEqual, 0u);
         }},
        {"MXL 0 keeps the earlier LOD",
         prim::kSprite | prim::kTme,
         {Vertex(0, 0).stq(0, 0, 4), Vertex(16, 16).stq(0, 0, 4)},
         sequence(2),
         [](AnalysisRenderer& r) {
             // Planted values that a fresh calculation could not give: Q 4 with K 0 and L 0 would
             // make the LOD -log2(4) = -2.
             r.vertexTrace.lodMin = 3.5f;
             r.vertexTrace.lodMax = 4.5f;
             drawContext(r).TEX1.raw = gs_test::tex1(0, 0, 1, 0, 0, 0);
         },
         [](const GSVertexTrace& t) {
             EXPECT_EQ(t.lodMin, 3.5f);
             EXPECT_EQ(t.lodMax, 4.5f);
             EXPECT_EQ(t.filter & (GSVertexTrace::kFilterMag | GSVertexTrace::kFilterLinear),
                       GSVertexTrace::kFilterMag | GSVertexTrace::kFilterLinear);
         }},
        {"LCM 1 with K -1",
         prim::kTriangle | prim::kTme,
         {Vertex(0, 0), Vertex(16, 0), Vertex(0, 16)},
         sequence(3),
         [](AnalysisRenderer& r) { drawContext(r).TEX1.raw = gs_test::tex1(1, 1, 1, 0, 0, -16); },
         [](const GSVertexTrace& t) {
             // With LCM 1 the LOD is K alone, whatever Q is: -16 / 16 = -1.
             EXPECT_EQ(t.lodMin, -1.0f);
             EXPECT_EQ(t.lodMax, -1.0f);
             EXPECT_EQ((t.filter >> 2) & 1, t.filter & 1);  // linear = mmag
         }},
        {"K 0, L 1, Q from 0.5 to 2",
         prim::kPoint | prim::kTme,
         {Vertex(0, 0).stq(0, 0, 0.5f), Vertex(0, 0).stq(0, 0, 2.0f)},
         sequence(2),
         lod(0, 1, 0),
         [](const GSVertexTrace& t) {
             // LOD = (-log2(Q) << L) + K. Q 2 gives -1 x 2 = -2 and Q 0.5 gives 1 x 2 = 2, so the
             // largest Q sets lodMin and the smallest sets lodMax.
             EXPECT_EQ(t.lodMin, -2.0f);
             EXPECT_EQ(t.lodMax, 2.0f);
             EXPECT_NE(t.filter & GSVertexTrace::kFilterLinear, 0u);  // partly minified: mmag | mmin
         }},
        {"K 0, L 0, largest Q 3: the polynomial's log2",
         prim::kPoint | prim::kTme,
         {Vertex(0, 0).stq(0, 0, 1.0f), Vertex(0, 0).stq(0, 0, 3.0f)},
         sequence(2),
         lod(0, 0, 0),
         [](const GSVertexTrace& t) {
             // The tolerance is far below the 0.00016 between the approximation and the exact
             // logarithm, so replacing the polynomial with std::log2 would fail here.
             EXPECT_NEAR(t.lodMin, -1.584805f, 1e-6f);  // log2(3) itself would give -1.584963
             EXPECT_EQ(t.lodMax, 0.0f);
         }},
        filtering3(prim::kSprite),
        filtering3(prim::kTriangle),
    };

    for (const TraceCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Set again for each case because the filtering3 cases leave the option at 3. The reset
        // must come before PRIM and setup, or it would wipe what they write.
        ActiveGSOptions.TextureFiltering = 2;
        gs->drawEnv.ResetRegisters();
        gs->drawEnv.PRIM.raw = c.prim;
        c.setup(*gs);
        draw(*gs, c.vertices, c.indices, [&] { c.check(gs->vertexTrace); });
    }
}

// Plants recognisable values in the trace and checks that a call with nothing to scan returns
// before writing any of them.
TEST(GSVertexTrace, EmptyDrawChangesNothing) {
    const auto gs = std::make_unique<AnalysisRenderer>();
    GSVertexTrace& t = gs->vertexTrace;
    t.primClass = 2;
    t.minRgba[0] = 77;
    t.alphaRangeValid = 1;
    t.equalFlags = 0x1234;
    const GSVertexGuest v = Vertex(0, 0);
    const uint16_t idx = 0;
    // A vertex and an index are supplied, but the index count is 0. A scan that went ahead would
    // replace the planted class 2 with 0.
    t.Scan(&v, 1, &idx, 0, 0);
    EXPECT_EQ(t.primClass, 2u);
    EXPECT_EQ(t.minRgba[0], 77);
    EXPECT_EQ(t.alphaRangeValid, 1);
    EXPECT_EQ(t.equalFlags, 0x1234u);
    t.Scan(&v, 1, &idx, 1, 7);  // a class outside 0-3 is not scanned either
    EXPECT_EQ(t.primClass, 2u);
}

// Draws twice on each of two renderers. One message per renderer shows that the second draw stays
// quiet, and that the latch belongs to the trace object: a static one would silence the second
// renderer.
TEST(GSVertexTrace, FloatOverflowIsReportedOncePerState) {
    const std::string line = "Vertex Trace: float overflow detected ! min 2.000000e+31 max 4.000000e+31";
    for (int state = 0; state < 2; ++state) {
        SCOPED_TRACE(state);
        testing_support::LogCapture log;
        const auto gs = std::make_unique<AnalysisRenderer>();
        gs->drawEnv.PRIM.raw = prim::kPoint | prim::kTme;
        // The Q values are the min and max that the expected message prints; S/Q and T/Q are tiny
        // here.
        const std::vector<GSVertexGuest> v = {Vertex(0, 0).stq(1, 1, 2e31f), Vertex(0, 0).stq(1, 1, 4e31f)};
        draw(*gs, v, sequence(2), [] {});
        draw(*gs, v, sequence(2), [] {});
        const auto lines = log.Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << (lines.empty() ? "" : lines.back());
        EXPECT_EQ(gs->vertexTrace.overflowReported, 1);
    }
}

// The plain reference: every contributing vertex folded in one by one.
struct Reference {
    // Lanes match the trace: X, Y, Z, FOG for position; for texture, S/Q, T/Q, Q, Q with STQ, or
    // U, V in texels followed by U, V as stored with FST.
    int32_t minRgba[4], maxRgba[4];
    float minXyzf[4], maxXyzf[4], minUvq[4], maxUvq[4];
    uint32_t uvqNaN;
};

// Walks the indices one primitive at a time, folds raw values through the three lambdas, and
// applies offset and scale once at the end. nanBefore is the uvqNaN value the trace held before
// the scan, needed because FST draws leave it alone.
Reference referenceScan(const GSVertexGuest* v, const uint16_t* idx, uint32_t count, uint32_t cls, bool iip, bool tme,
                        bool fst, bool color, const GSContextRegisters& ctx, uint32_t nanBefore) {
    uint32_t pmin[4] = {~0u, ~0u, ~0u, ~0u}, pmax[4] = {};
    int32_t cmin[4] = {255, 255, 255, 255}, cmax[4] = {};
    // A lane that meets nothing but NaN keeps these starting values. Scaling by 1 << tw can then
    // push them to plus and minus infinity, which still compare equal to the same result from the
    // scan.
    float tmin[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}, tmax[4] = {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX};
    uint32_t nan = 0;
    const auto position = [&](const GSVertexGuest& x, bool xyOnly) {
        const uint32_t lanes[4] = {x.XYZ.X, x.XYZ.Y, x.XYZ.Z, x.FOG};
        for (int k = 0; k < (xyOnly ? 2 : 4); ++k) {
            pmin[k] = std::min(pmin[k], lanes[k]);
            pmax[k] = std::max(pmax[k], lanes[k]);
        }
    };
    const auto colour = [&](const GSVertexGuest& x) {
        const int32_t lanes[4] = {x.RGBAQ.R, x.RGBAQ.G, x.RGBAQ.B, x.RGBAQ.A};
        for (int k = 0; k < 4; ++k) {
            cmin[k] = std::min(cmin[k], lanes[k]);
            cmax[k] = std::max(cmax[k], lanes[k]);
        }
    };
    // NaN marks the four bits of its lane and is kept out of the bounds. A NaN Q spoils the
    // quotients too, so it marks all four lanes, 0xFFFF; a NaN T marks only lane 1, 0xF0.
    const auto fold = [&](int k, float value) {
        if (std::isnan(value)) {
            nan |= 0xFu << (4 * k);
            return;
        }
        // Two separate tests, not an else: the first value of a lane has to set both its minimum
        // and its maximum.
        if (value < tmin[k]) tmin[k] = value;
        if (value > tmax[k]) tmax[k] = value;
    };
    const auto texture = [&](const GSVertexGuest& x, float q, bool withQ) {
        if (fst) {
            fold(0, x.UV.U);
            fold(1, x.UV.V);
            fold(2, x.UV.U);
            fold(3, x.UV.V);
        } else {
            // The division is done per vertex, since the smallest S over the smallest Q is not the
            // smallest quotient.
            fold(0, x.ST.S / q);
            fold(1, x.ST.T / q);
            if (withQ) {
                fold(2, q);
                fold(3, q);
            }
        }
    };
    const uint32_t per = cls == 0 ? 1 : cls == 2 ? 3 : 2;
    // Indices that do not fill a whole primitive at the end are ignored.
    for (uint32_t i = 0; i + per <= count; i += per) {
        for (uint32_t j = 0; j < per; ++j) {
            const GSVertexGuest& x = v[idx[i + j]];
            const bool last = j == per - 1;
            position(x, cls == 3 && !last);
            // Points give every colour, and so do lines and triangles with Gouraud shading. Flat
            // lines and triangles give only the last vertex, and a sprite gives only its second
            // one even when IIP is set.
            if (color && (cls == 0 || (cls != 3 && iip) || last)) colour(x);
            if (tme) {
                // Both corners of a sprite are divided by the second corner's Q, and that Q is
                // folded once, with the last vertex.
                const float q = cls == 3 ? v[idx[i + 1]].RGBAQ.Q : x.RGBAQ.Q;
                texture(x, q, cls != 3 || last);
            }
        }
    }
    Reference r{};
    // The low half of XYOFFSET is X and the high half Y. Bounds may go negative: X 16 with offset
    // 32 gives (16 - 32) / 16 = -1 pixel.
    const float offset[2] = {static_cast<float>(static_cast<uint32_t>(ctx.XYOFFSET.raw)),
                             static_cast<float>(static_cast<uint32_t>(ctx.XYOFFSET.raw >> 32))};
    for (int k = 0; k < 4; ++k) {
        r.minXyzf[k] = k < 2 ? (static_cast<float>(pmin[k]) - offset[k]) * 0.0625f : static_cast<float>(pmin[k]);
        r.maxXyzf[k] = k < 2 ? (static_cast<float>(pmax[k]) - offset[k]) * 0.0625f : static_cast<float>(pmax[k]);
        r.minRgba[k] = color ? cmin[k] : 0;
        r.maxRgba[k] = color ? cmax[k] : 0;
        // Each scale is a positive power of two, so scaling the finished bounds gives the same as
        // scaling every vertex. With tw 6, an S/Q of 0.5 becomes 32 texels.
        const float scale = !tme     ? 0.0f
                            : fst    ? (k < 2 ? 0.0625f : 1.0f)
                            : k == 0 ? static_cast<float>(1 << ctx.TEX0.tw())
                            : k == 1 ? static_cast<float>(1 << ctx.TEX0.th())
                                     : 1.0f;
        r.minUvq[k] = tme ? tmin[k] * scale : 0.0f;
        r.maxUvq[k] = tme ? tmax[k] * scale : 0.0f;
    }
    // Untextured draws clear the mask, FST draws keep the earlier one because integer UVs cannot
    // be NaN, and STQ draws replace it.
    r.uvqNaN = !tme ? 0 : fst ? nanBefore : nan;
    return r;
}

std::vector<GSVertexGuest> randomVertices(std::mt19937& rng, size_t n) {
    std::uniform_int_distribution<uint32_t> word;
    std::uniform_real_distribution<float> coord(-4.0f, 4.0f), q(-2.0f, 2.0f);
    std::vector<GSVertexGuest> v(n);
    for (GSVertexGuest& x : v) {
        x.XYZ.X = static_cast<uint16_t>(word(rng));
        x.XYZ.Y = static_cast<uint16_t>(word(rng));
        // Z and FOG use all 32 bits. About half the values have the top bit set, which a signed
        // comparison in a scan routine would put in the wrong order.
        x.XYZ.Z = word(rng);
        x.FOG = word(rng);
        const uint32_t c = word(rng);
        std::memcpy(&x.RGBAQ, &c, 4);
        x.UV.U = static_cast<uint16_t>(word(rng) & 0x3FFF);
        x.UV.V = static_cast<uint16_t>(word(rng) & 0x3FFF);
        x.ST.S = coord(rng);
        x.ST.T = coord(rng);
        x.RGBAQ.Q = q(rng);
        // Runs last so that it overrides the random values: about three vertices in sixteen get a
        // NaN source, enough to mix with ordinary ones within a draw.
        switch (word(rng) % 16) {
            case 0:  // 0/0 in both quotients
                x.ST.S = x.ST.T = x.RGBAQ.Q = 0.0f;
                break;
            case 1:
                x.RGBAQ.Q = std::nanf("");
                break;
            case 2:
                x.ST.T = std::nanf("");
                break;
            default:
                break;
        }
    }
    return v;
}

// Compares without tolerance, so the scan must match bit-exact arithmetic. A NaN in a bound would
// fail even if both sides had it.
void expectSameBounds(const GSVertexTrace& t, const Reference& r) {
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(t.minRgba[k], r.minRgba[k]);
        EXPECT_EQ(t.maxRgba[k], r.maxRgba[k]);
        EXPECT_EQ(t.minXyzf[k], r.minXyzf[k]);
        EXPECT_EQ(t.maxXyzf[k], r.maxXyzf[k]);
        EXPECT_EQ(t.minUvq[k], r.minUvq[k]);
        EXPECT_EQ(t.maxUvq[k], r.maxUvq[k]);
    }
    EXPECT_EQ(t.uvqNaN, r.uvqNaN);
}

TEST(GSVertexTrace, EveryScanEntryMatchesThePlainMinMax) {
    const auto gs = std::make_unique<AnalysisRenderer>();
    // The fixed seed makes a failing entry and round repeatable. Adding or removing one rng call
    // changes every draw after it.
    std::mt19937 rng(2718);
    constexpr uint64_t kTypeOfClass[4] = {prim::kPoint, prim::kLine, prim::kTriangle, prim::kSprite};
    // Shows which entries write uvqNaN: it must survive FST entries, turn to 0 without TME, and be
    // replaced by the computed mask for STQ.
    constexpr uint32_t kNaNSentinel = 0xA5A5;
    for (uint32_t entry = 0; entry < 64; ++entry) {
        // The entry number is the table index: bits 0-1 class, 2 IIP, 3 TME, 4 FST, 5 colour.
        // Entry 46 = 32 + 8 + 4 + 2 is a coloured, textured Gouraud triangle without FST.
        const uint32_t cls = entry & 3;
        const bool iip = entry & 4, tme = entry & 8, fst = entry & 16, color = entry & 32;
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE(testing::Message() << "entry " << entry << " round " << round);
            const uint32_t per = cls == 0 ? 1 : cls == 2 ? 3 : 2;
            // Up to 40 vertices and 25 primitives with random indices, so some vertices are
            // repeated and others never used. A scan that walked the vertices instead of the
            // indices would give wrong bounds.
            const size_t vertexCount = 1 + rng() % 40;
            const uint32_t count = per * (1 + rng() % 25);
            std::vector<uint16_t> idx(count);
            for (uint16_t& i : idx) i = static_cast<uint16_t>(rng() % vertexCount);
            const std::vector<GSVertexGuest> v = randomVertices(rng, vertexCount);

            gs->drawEnv.ResetRegisters();
            gs->drawEnv.PRIM.raw =
                kTypeOfClass[cls] | (iip ? prim::kIip : 0) | (tme ? prim::kTme : 0) | (fst ? prim::kFst : 0);
            GSContextRegisters& ctx = drawContext(*gs);
            // For entries without colour this selects DECAL with texture alpha, the state in which
            // Scan itself finds the vertex colour unneeded. Texture sizes run from 1 to 1024.
            ctx.TEX0.raw = gs_test::tex0(0, rng() % 11, rng() % 11, color ? 0 : 1, color ? 0 : 1);
            ctx.XYOFFSET.raw = gs_test::xyoffset(rng() & 0xFFFF, rng() & 0xFFFF);
            draw(*gs, v, idx, [&] {
                GSVertexTrace& t = gs->vertexTrace;
                // The reference and the scan both read the renderer's own buffers rather than v
                // and idx, so they see the same data.
                const GSVertexGuest* bv = gs->currentVertexBuffer->vertices;
                const uint16_t* bi = gs->currentIndexBuffer->indices;
                const Reference r = referenceScan(bv, bi, count, cls, iip, tme, tme && fst, color, ctx, kNaNSentinel);
                // Planted again before each scan, because an earlier one may have overwritten it.
                t.uvqNaN = kNaNSentinel;
                t.scanFunctions[entry](t, bv, bi, count);
                expectSameBounds(t, r);
                // Without TME, DECAL has no effect and the vertex colour is needed, so Scan would
                // choose an entry with colour and its bounds would differ from r. Those entries
                // are checked only by the direct call above.
                if (color || tme) {  // entries Scan can select for this draw
                    t.uvqNaN = kNaNSentinel;
                    t.Scan(bv, static_cast<int32_t>(vertexCount), bi, count, static_cast<int32_t>(cls));
                    expectSameBounds(t, r);
                }
            });
        }
    }
}

}  // namespace
