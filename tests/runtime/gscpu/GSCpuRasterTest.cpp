#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/gscpu/GSRasterBackend.h"
#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using gscpu_test::AttachedBackend;
using gscpu_test::floatBits;
using gscpu_test::litPixels;
using gscpu_test::record;
using gscpu_test::vertex;
using Pixels = std::set<std::pair<int, int>>;

enum : uint8_t { kPoint = 0, kLine = 1, kLineStrip = 2, kTriangle = 3, kSprite = 6 };

// Adds the source to the destination: pixels drawn twice show twice the colour.
void additive(GsPrimitiveRecord& r) {
    r.prim.abe = 1;
    r.context.alpha = 0 | 2 << 2 | 2 << 4 | 1 << 6 | uint64_t{0x80} << 32;
}

Pixels rect(int x0, int y0, int x1, int y1) {
    Pixels p;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) p.insert({x, y});
    return p;
}

// Draws the primitive in one band job with the scalar walker on one backend and the vector walker on the
// other, counting each one's pixels and recording the last pixel that sampled.
void drawScalarAndVector(const GsPrimitiveRecord& r, AttachedBackend& scalar, AttachedBackend& vector,
                         JobPixelStats (&stats)[2], JobProgress* progress = nullptr) {
    JobProgress unused[2];
    if (progress == nullptr) progress = unused;
    for (auto [isa, f, counts, last] : {std::tuple{SpanIsa::Scalar, &scalar, &stats[0], &progress[0]},
                                        std::tuple{SpanIsa::Avx2, &vector, &stats[1], &progress[1]}}) {
        BandJob job;
        job.isa = isa;
        TexturePageCache cache;
        job.cache = &cache;
        job.progress = last;
        job.inBand = true;
        job.stats = counts;
        f->backend.RasterizePrimitive(r, job);
    }
}

TEST(GSCpuRaster, SpritesCoverTheirRectangleWithoutTheRightAndBottomEdges) {
    {
        AttachedBackend f;
        f.backend.DrawPrimitive(record(kSprite, {vertex(0, 0), vertex(0, 0)}));
        EXPECT_EQ(litPixels(f.backend), rect(0, 0, 0, 0));
    }
    {
        AttachedBackend f;
        f.backend.DrawPrimitive(record(kSprite, {vertex(10, 2), vertex(0, 0)}));
        EXPECT_EQ(litPixels(f.backend), rect(0, 0, 9, 1));
    }
}

TEST(GSCpuRaster, SpriteTextureRunsFromVertexZeroWhicheverSideItIsOn) {
    AttachedBackend f;
    for (uint32_t x = 0; x < 8; ++x) f.backend.WritePixel(kPsmCt32, 64, 1, x, 0, 0x8000'0000 | (x + 1));
    GsPrimitiveRecord r = record(kSprite, {vertex(8, 0), vertex(0, 1)});
    gscpu_test::texture(r, 64);
    r.prim.fst = 1;
    r.vertices[0].u = 0;  // vertex 0 lies right, its texel column 0 still maps to the left column
    r.vertices[1].u = 8 * 16;
    r.vertices[1].v = 16;
    f.backend.DrawPrimitive(r);
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 1, x, 0), 0x8000'0000 | (x + 1)) << x;
}

TEST(GSCpuRaster, LinesDrawBothEndsAndStripsTheirSharedVertexTwice) {
    {
        AttachedBackend f;
        f.backend.DrawPrimitive(record(kLine, {vertex(0, 0), vertex(3, 1)}));
        EXPECT_EQ(litPixels(f.backend), (Pixels{{0, 0}, {1, 0}, {2, 1}, {3, 1}}));
    }
    AttachedBackend f;
    for (auto segment : {std::pair{vertex(0, 0, 0x8000'000A), vertex(3, 0, 0x8000'000A)},
                         std::pair{vertex(3, 0, 0x8000'000A), vertex(3, 3, 0x8000'000A)}}) {
        GsPrimitiveRecord r = record(kLineStrip, {segment.first, segment.second});
        additive(r);
        f.backend.DrawPrimitive(r);
    }
    for (auto [x, y] : Pixels{{0, 0}, {1, 0}, {2, 0}, {3, 1}, {3, 2}, {3, 3}})
        EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 1, x, y) & 0xFF, 10u) << x << "," << y;
    EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 1, 3, 0) & 0xFF, 20u);
}

TEST(GSCpuRaster, TrianglesSharingAnEdgeThroughPixelCentresBothDrawIt) {
    AttachedBackend f;
    for (auto tri : {std::vector{vertex(0, 0), vertex(8, 0), vertex(0, 8)},
                     std::vector{vertex(8, 0), vertex(8, 8), vertex(0, 8)}}) {
        GsPrimitiveRecord r = record(kTriangle, {});
        for (int i = 0; i < 3; ++i) r.vertices[i] = tri[static_cast<size_t>(i)];
        r.vertices[2].r = 10;
        r.vertexCount = 3;
        additive(r);
        f.backend.DrawPrimitive(r);
    }
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint32_t want = x + y == 7 ? 20 : 10;  // the diagonal's centres lie on the shared edge
            EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 1, x, y) & 0xFF, want) << x << "," << y;
        }
    EXPECT_EQ(litPixels(f.backend), rect(0, 0, 7, 7));
}

TEST(GSCpuRaster, TrianglesBelowTheAreaThresholdDrawNothing) {
    for (auto [area, draws] : {std::pair{0.0009f, false}, std::pair{0.002f, true}}) {
        SCOPED_TRACE(area);
        AttachedBackend f;
        // Doubled area = 1 * area, with vertex 0 on the centre of pixel (0, 0).
        f.backend.DrawPrimitive(record(kTriangle, {vertex(0.5f, 0.5f), vertex(1.5f, 0.5f), vertex(0.5f, 0.5f + area)}));
        EXPECT_EQ(!litPixels(f.backend).empty(), draws);
    }
}

TEST(GSCpuRaster, TheOffsetsFractionIsDroppedAfterTruncatingTheVertex) {
    auto draw = [](GsPrimitiveRecord r) {
        r.context.ofx = 0x8000;  // 2048
        AttachedBackend f;
        f.backend.DrawPrimitive(r);
        return litPixels(f.backend);
    };
    EXPECT_EQ(draw(record(kPoint, {vertex(2047.5f, 0)})), Pixels{});  // column -1
    EXPECT_EQ(draw(record(kPoint, {vertex(2048.5f, 0)})), (Pixels{{0, 0}}));
    EXPECT_EQ(draw(record(kLine, {vertex(2047.5f, 0), vertex(2049.5f, 0)})), (Pixels{{0, 0}, {1, 0}}));
    EXPECT_EQ(draw(record(kSprite, {vertex(2047.5f, 0), vertex(2050.5f, 1)})), (Pixels{{0, 0}, {1, 0}}));
}

TEST(GSCpuRaster, PrimitiveTypeSevenDrawsNothing) {
    AttachedBackend f;
    f.backend.DrawPrimitive(record(7, {vertex(0, 0), vertex(8, 8), vertex(0, 8)}));
    EXPECT_TRUE(litPixels(f.backend).empty());
}

TEST(GSCpuRaster, FstSpriteDropsTheVertexTexelFraction) {
    AttachedBackend f;
    f.backend.WritePixel(kPsmCt32, 64, 1, 0, 0, 0x8000'0001);
    f.backend.WritePixel(kPsmCt32, 64, 1, 1, 0, 0x8000'0002);
    GsPrimitiveRecord r = record(kSprite, {vertex(0, 0), vertex(1, 1)});
    gscpu_test::texture(r, 64);
    r.prim.fst = 1;
    r.vertices[0].u = 0x0008;  // half a texel
    r.vertices[1].u = 0x0018;
    r.vertices[1].v = 16;
    f.backend.DrawPrimitive(r);
    EXPECT_EQ(f.backend.ReadPixel(kPsmCt32, 0, 1, 0, 0), 0x8000'0001u);
}

TEST(GSCpuRaster, NonFiniteTextureCoordinatesDrawDefinedTexels) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    for (uint8_t bilinear : {0, 1})
        for (uint8_t type : {kSprite, kTriangle}) {
            SCOPED_TRACE(testing::Message() << "type " << int{type} << " bilinear " << int{bilinear});
            AttachedBackend f;
            f.backend.WritePixel(kPsmCt32, 64, 1, 0, 0, 0x80C0'FFEE);
            GsPrimitiveRecord r = type == kSprite ? record(kSprite, {vertex(0, 0), vertex(4, 4)})
                                                  : record(kTriangle, {vertex(0, 0), vertex(4, 0), vertex(0, 4)});
            gscpu_test::texture(r, 64);
            r.bilinear = bilinear;
            r.context.clamp = 1 | 1 << 2;  // CLAMP on both axes: the indefinite integer clamps to texel 0
            for (GsVertex& v : r.vertices) {
                v.s = floatBits(nan);
                v.t = floatBits(inf);
            }
            f.backend.DrawPrimitive(r);
            const uint32_t drawn = f.backend.ReadPixel(kPsmCt32, 0, 1, 0, 0);
            EXPECT_EQ(drawn, bilinear ? 0u : 0x80C0'FFEEu);  // a NaN weight ends as 0
        }
}

// Runs that gather their texels first (band jobs, and serial draws that do not sample their own targets) and
// the pixel-by-pixel path draw the same pixels.
TEST(GSCpuRaster, GatheredRunsMatchThePixelByPixelPath) {
    std::mt19937 rng(25);
    for (int iteration = 0; iteration < 40; ++iteration) {
        SCOPED_TRACE(iteration);
        AttachedBackend serial, banded;
        for (uint32_t a = 0x4000; a < 0x8000; ++a) serial.vram[a] = banded.vram[a] = static_cast<uint8_t>(rng());
        auto coordinate = [&] { return static_cast<float>(rng() % (70 * 16)) / 16.0f - 3.0f; };
        const bool sprite = iteration % 2 == 0;
        GsPrimitiveRecord r = sprite ? record(kSprite, {vertex(coordinate(), coordinate()), vertex(coordinate(), coordinate())})
                                     : record(kTriangle, {vertex(coordinate(), coordinate()),
                                                          vertex(coordinate(), coordinate()),
                                                          vertex(coordinate(), coordinate())});
        gscpu_test::texture(r, 64);
        r.context.tex0.tfx = static_cast<uint8_t>(rng() % 4);
        r.context.psm = iteration % 3 == 0 ? kPsmCt24 : kPsmCt32;
        r.context.zpsm = static_cast<uint8_t>(iteration % 4 == 0 ? kPsmZ16S : kPsmZ24);
        r.context.test = uint64_t{2 + rng() % 2} << 17;
        r.prim.iip = 1;
        r.prim.fst = static_cast<uint8_t>(rng() & 1);
        r.prim.abe = static_cast<uint8_t>(rng() & 1);
        r.context.alpha = rng() & 0xFF;
        r.bilinear = static_cast<uint8_t>(rng() & 1);
        r.prim.fge = static_cast<uint8_t>(rng() & 1);
        r.fogcol = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
        for (GsVertex& v : r.vertices) {
            v.fog = static_cast<uint8_t>(rng());
            const uint32_t c = static_cast<uint32_t>(rng());
            v.r = static_cast<uint8_t>(c);
            v.g = static_cast<uint8_t>(c >> 8);
            v.b = static_cast<uint8_t>(c >> 16);
            v.a = static_cast<uint8_t>(c >> 24);
            v.z = rng() & 0xFFFF;
            v.u = static_cast<uint16_t>(rng() % (64 * 16));
            v.v = static_cast<uint16_t>(rng() % (64 * 16));
            v.s = floatBits(static_cast<float>(rng() % 100) / 100.0f);
            v.t = floatBits(static_cast<float>(rng() % 100) / 100.0f);
            v.q = 0.5f + static_cast<float>(rng() % 100) / 100.0f;
        }
        {
            // A primitive sampling its own targets goes pixel by pixel; these ranges hold none of its pages, so
            // its texels come from memory as in the gathered runs.
            TexturePageCache cache;
            cache.targetOverlap = true;
            cache.frameRange = cache.zRange = {0, 0};
            BandJob job;
            job.cache = &cache;
            serial.backend.RasterizePrimitive(r, job);
        }
        for (int32_t band = 0; band < 64; band += 16) {
            BandJob job;
            job.yBegin = band;
            job.yEnd = band + 16;
            TexturePageCache cache;
            job.cache = &cache;
            job.inBand = true;
            banded.backend.RasterizePrimitive(r, job);
        }
        ASSERT_EQ(serial.vram, banded.vram);
    }
}

// The AVX2 walkers and span writers against the scalar ones, over the frame and depth pairs the writers
// specialise (and one they do not): random triangles and sprites, flat and Gouraud, textured or not, with random
// tests, blending, masks, fog and wrap modes, depths past 32 bits and below zero, and the depth buffer in the
// frame's pages. Both narrow a triangle's rows to the same candidate columns and leave the same last sampling
// pixel.
TEST(GSCpuRaster, VectorAndScalarWalkersDrawTheSamePixels) {
    if (HostSpanIsa() != SpanIsa::Avx2) GTEST_SKIP() << "no AVX2";
    struct Pair {
        uint8_t frame, depth;
    };
    constexpr Pair kPairs[] = {{kPsmCt32, kPsmZ32}, {kPsmCt32, kPsmZ24},  {kPsmCt24, kPsmZ32},
                               {kPsmCt24, kPsmZ24}, {kPsmCt32, kPsmZ16S}, {kPsmCt16, kPsmZ32}};
    constexpr uint32_t kDepthPage = 100, kTexturePage = 2;
    std::mt19937 rng(26);
    for (const Pair& pair : kPairs)
        for (int iteration = 0; iteration < 60; ++iteration) {
            SCOPED_TRACE(testing::Message()
                         << "frame " << int{pair.frame} << " depth " << int{pair.depth} << " #" << iteration);
            AttachedBackend scalar, vector;
            const bool shared = iteration % 5 == 4;  // depth at page 0, among the frame's pixels
            for (uint32_t page : {0u, kTexturePage, kDepthPage})
                for (uint32_t a = page * kGsPageBytes; a < (page + 2) * kGsPageBytes; ++a)
                    scalar.vram[a] = vector.vram[a] = static_cast<uint8_t>(rng());
            auto coordinate = [&] { return static_cast<float>(rng() % (72 * 16)) / 16.0f - 4.0f; };
            const bool sprite = iteration % 3 == 0;
            GsPrimitiveRecord r =
                sprite ? record(kSprite, {vertex(coordinate(), coordinate()), vertex(coordinate(), coordinate())})
                       : record(kTriangle, {vertex(coordinate(), coordinate()), vertex(coordinate(), coordinate()),
                                            vertex(coordinate(), coordinate())});
            if (rng() % 2 == 0) gscpu_test::texture(r, kTexturePage * 32);
            r.context.tex0.tfx = static_cast<uint8_t>(rng() % 4);
            // Every wrap mode on each axis, with regions inside and across the texture.
            r.context.clamp = (rng() & 15) | uint64_t{rng() % 80} << 4 | uint64_t{rng() % 80} << 14 |
                              uint64_t{rng() % 80} << 24 | uint64_t{rng() % 80} << 34;
            r.context.psm = pair.frame;
            r.context.zpsm = pair.depth;
            r.context.zbp = shared ? 0 : kDepthPage;
            r.context.scax0 = static_cast<uint16_t>(rng() % 8);
            r.context.scay0 = static_cast<uint16_t>(rng() % 8);
            r.context.scax1 = static_cast<uint16_t>(56 + rng() % 8);
            r.context.scay1 = static_cast<uint16_t>(56 + rng() % 8);
            r.context.test = (rng() & 1) | (rng() & 7) << 1 | (rng() & 0xFF) << 4 | (rng() & 3) << 12 |
                             (rng() & 1) << 14 | (rng() & 1) << 15 | uint64_t{rng() % 4} << 17;
            r.context.alpha = (rng() & 0xFF) | uint64_t{rng() & 0xFF} << 32;
            const uint32_t masks[] = {0, 0xFF00'0000, static_cast<uint32_t>(rng())};
            r.context.fbmsk = masks[rng() % 3];
            r.context.zmsk = static_cast<uint8_t>(rng() % 3 == 0);
            r.context.fba = static_cast<uint8_t>(rng() & 1);
            r.prim.iip = static_cast<uint8_t>(rng() & 1);
            r.prim.fst = static_cast<uint8_t>(rng() & 1);
            r.prim.abe = static_cast<uint8_t>(rng() & 1);
            r.prim.fge = static_cast<uint8_t>(rng() & 1);
            r.pabe = static_cast<uint8_t>(rng() & 1);
            r.bilinear = static_cast<uint8_t>(rng() & 1);
            r.fogcol = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
            const double depths[] = {static_cast<double>(rng() & 0xFFFF), static_cast<double>(rng()) * 3.0 + 0.75,
                                     -static_cast<double>(rng() % 1000) - 0.25, static_cast<double>(rng())};
            for (GsVertex& v : r.vertices) {
                v.fog = static_cast<uint8_t>(rng());
                const uint32_t c = static_cast<uint32_t>(rng());
                v.r = static_cast<uint8_t>(c);
                v.g = static_cast<uint8_t>(c >> 8);
                v.b = static_cast<uint8_t>(c >> 16);
                v.a = static_cast<uint8_t>(c >> 24);
                v.z = depths[rng() % 4];
                v.u = static_cast<uint16_t>(rng() % (64 * 16));
                v.v = static_cast<uint16_t>(rng() % (64 * 16));
                v.s = floatBits(static_cast<float>(rng() % 100) / 100.0f);
                v.t = floatBits(static_cast<float>(rng() % 100) / 100.0f);
                v.q = 0.5f + static_cast<float>(rng() % 100) / 100.0f;
            }
            JobPixelStats stats[2];
            JobProgress progress[2];
            drawScalarAndVector(r, scalar, vector, stats, progress);
            ASSERT_EQ(scalar.vram, vector.vram);
            EXPECT_EQ(stats[0].box, stats[1].box);
            EXPECT_EQ(stats[0].inside, stats[1].inside);
            EXPECT_EQ(stats[0].written, stats[1].written);
            EXPECT_EQ(progress[0].valid, progress[1].valid);
            EXPECT_EQ(progress[0].y, progress[1].y);
            EXPECT_EQ(progress[0].x, progress[1].x);
        }
}

// Small untextured triangles and sprites, whose rows the vector walker draws two at a time, drawn by it in bands of
// eight rows and by the scalar walker in one: single-column and single-row slivers, tops and bottoms on odd rows,
// rows across band edges, and a scissor rectangle with odd edges. Depths are tested, and the frame is blended or
// not (the writers' plain path), so a pixel written twice, or into the neighbouring row of its piece, changes the
// result. Textured sprites blend their runs through the span writer, with PABE leaving texels of low alpha
// unblended, and textured triangles fetch the texels of several rows together.
TEST(GSCpuRaster, VectorRowPairsInBandsDrawWhatTheScalarWalkerDraws) {
    if (HostSpanIsa() != SpanIsa::Avx2) GTEST_SKIP() << "no AVX2";
    struct Case {
        const char* name;
        uint8_t type;
        std::array<std::pair<float, float>, 3> corners;  // a sprite takes the first two
        bool textured = false;
    };
    const Case kCases[] = {
        {"one column", kTriangle, {{{5.5f, 1.0f}, {6.0f, 1.0f}, {5.5f, 20.0f}}}},
        {"one row", kTriangle, {{{2.0f, 7.5f}, {30.0f, 7.5f}, {30.0f, 8.0f}}}},
        {"odd top", kTriangle, {{{3.0f, 3.0f}, {13.0f, 3.0f}, {3.0f, 13.0f}}}},
        {"across a band edge", kTriangle, {{{9.0f, 6.2f}, {12.0f, 9.7f}, {6.0f, 10.1f}}}},
        {"tiny", kTriangle, {{{20.2f, 15.1f}, {22.9f, 15.3f}, {21.1f, 17.8f}}}},
        {"widest narrow", kTriangle, {{{3.0f, 4.0f}, {34.0f, 4.0f}, {34.0f, 13.0f}}}},
        {"scissor edges", kTriangle, {{{-4.0f, -3.0f}, {70.0f, 2.0f}, {10.0f, 68.0f}}}},
        {"thin diagonal", kTriangle, {{{1.0f, 1.0f}, {40.0f, 41.0f}, {40.5f, 40.0f}}}},
        {"sprite, odd rows", kSprite, {{{3.0f, 5.0f}, {37.0f, 22.0f}, {}}}},
        {"sprite, one row", kSprite, {{{6.0f, 15.0f}, {7.0f, 16.0f}, {}}}},
        {"sprite, scissor edges", kSprite, {{{-5.0f, -5.0f}, {70.0f, 70.0f}, {}}}},
        {"textured sprite", kSprite, {{{1.0f, 3.0f}, {45.0f, 30.0f}, {}}}, true},
        {"textured triangle", kTriangle, {{{3.0f, 2.5f}, {41.0f, 9.0f}, {12.0f, 45.0f}}}, true},
    };
    constexpr uint8_t kDepthFormats[] = {kPsmZ32, kPsmZ24};
    for (const Case& c : kCases)
        for (uint8_t frame : {kPsmCt32, kPsmCt24})
            for (uint8_t depth : kDepthFormats)
                for (bool blend : {false, true}) {
                    SCOPED_TRACE(testing::Message() << c.name << " frame " << int{frame} << " depth " << int{depth}
                                                    << (blend ? " blended" : ""));
                    GsPrimitiveRecord r =
                        record(c.type, {vertex(c.corners[0].first, c.corners[0].second, 0x80FF'2040, 900),
                                        vertex(c.corners[1].first, c.corners[1].second, 0x4010'FF80, 600),
                                        vertex(c.corners[2].first, c.corners[2].second, 0x2080'40FF, 300)});
                    r.vertexCount = c.type == kSprite ? 2 : 3;
                    if (c.textured) {
                        gscpu_test::texture(r, 2 * 32);
                        r.pabe = 1;
                        // Texel positions across the texture, about one texel a pixel.
                        for (GsVertex& v : r.vertices) {
                            v.s = floatBits(v.x / 64.0f);
                            v.t = floatBits(v.y / 64.0f);
                        }
                    }
                    r.prim.iip = 1;
                    r.prim.abe = blend ? 1 : 0;
                    r.context.alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;  // (Cs - Cd) * As + Cd
                    r.context.psm = frame;
                    r.context.zpsm = depth;
                    r.context.test = uint64_t{2} << 17;  // GEQUAL
                    r.context.scax0 = 1;
                    r.context.scax1 = 58;
                    r.context.scay0 = 3;
                    r.context.scay1 = 60;
                    AttachedBackend scalar, vector;
                    std::mt19937 rng(27);
                    // Random frame bytes, and stored depths around the triangle's, so that the test passes and fails.
                    for (uint32_t page : {0u, 2u})
                        for (uint32_t a = page * kGsPageBytes; a < (page + 1) * kGsPageBytes; ++a)
                            scalar.vram[a] = vector.vram[a] = static_cast<uint8_t>(rng());
                    for (uint32_t a = 100 * kGsPageBytes; a < 101 * kGsPageBytes; a += 4) {
                        const uint32_t stored = rng() % 1200;
                        std::memcpy(&scalar.vram[a], &stored, 4);
                        std::memcpy(&vector.vram[a], &stored, 4);
                    }
                    JobPixelStats stats[2];
                    {
                        BandJob job;
                        job.isa = SpanIsa::Scalar;
                        TexturePageCache cache;
                        job.cache = &cache;
                        job.inBand = true;
                        job.stats = &stats[0];
                        scalar.backend.RasterizePrimitive(r, job);
                    }
                    for (int32_t band = 0; band < 64; band += 8) {
                        BandJob job;
                        job.isa = SpanIsa::Avx2;
                        job.yBegin = band;
                        job.yEnd = band + 8;
                        TexturePageCache cache;
                        job.cache = &cache;
                        job.inBand = true;
                        job.stats = &stats[1];
                        vector.backend.RasterizePrimitive(r, job);
                    }
                    EXPECT_GT(stats[0].written, 0u);
                    EXPECT_EQ(stats[0].box, stats[1].box);
                    EXPECT_EQ(stats[0].inside, stats[1].inside);
                    EXPECT_EQ(stats[0].written, stats[1].written);
                    ASSERT_EQ(scalar.vram, vector.vram);
                }
}

// Large nearest-sampled triangles, whose rows the vector walker fetches several groups at a time, against the scalar
// walker: every wrap mode with texel positions past both edges of the texture, a PSMCT32 texture and a PSMT8 one
// through its palette in a slice that starts inside a page, and a depth buffer tested and written or untouched.
TEST(GSCpuRaster, NearestTriangleRowsWrapAndSampleAsTheScalarWalker) {
    if (HostSpanIsa() != SpanIsa::Avx2) GTEST_SKIP() << "no AVX2";
    struct Wrap {
        const char* name;
        uint64_t clamp;
    };
    const Wrap kWraps[] = {
        {"repeat", 0},
        {"clamp", 1 | 1 << 2},
        {"region clamp", 2 | 2 << 2 | 5 << 4 | 40 << 14 | uint64_t{3} << 24 | uint64_t{50} << 34},
        {"region repeat", 3 | 3 << 2 | 0x1F << 4 | 0x20 << 14 | uint64_t{0xF} << 24 | uint64_t{0x10} << 34},
    };
    constexpr uint32_t kClutBlock = 300 * 32;
    for (const Wrap& wrap : kWraps)
        for (uint8_t psm : {kPsmCt32, kPsmT8})
            for (bool fst : {false, true})
                for (bool depthUsed : {false, true}) {
                    SCOPED_TRACE(testing::Message() << wrap.name << " psm " << int{psm} << (fst ? " fst" : " stq")
                                                    << (depthUsed ? " depth" : " no depth"));
                    GsPrimitiveRecord r = record(kTriangle, {vertex(-3.0f, -2.0f, 0x80FF'2040, 900),
                                                             vertex(70.0f, 5.0f, 0x4010'FF80, 600),
                                                             vertex(8.0f, 68.0f, 0x2080'40FF, 300)});
                    gscpu_test::texture(r, 69, psm);
                    r.context.tex0.tbw = 2;
                    r.context.tex0.tfx = 0;
                    r.context.tex0.cbp = kClutBlock;
                    r.context.clamp = wrap.clamp;
                    r.prim.fst = fst ? 1 : 0;
                    // Positions from about -0.6 to 1.6 of the texture (FST ones from 0 to 1.6).
                    const float corners[3][2] = {{-0.6f, -0.5f}, {1.6f, 0.1f}, {0.2f, 1.6f}};
                    for (int i = 0; i < 3; ++i) {
                        GsVertex& v = r.vertices[i];
                        v.s = floatBits(corners[i][0]);
                        v.t = floatBits(corners[i][1]);
                        v.q = 1.0f;
                        v.u = static_cast<uint16_t>(std::max(corners[i][0], 0.0f) * 64 * 16);
                        v.v = static_cast<uint16_t>(std::max(corners[i][1], 0.0f) * 64 * 16);
                    }
                    if (depthUsed) {
                        r.context.test = uint64_t{2} << 17;  // GEQUAL
                        r.context.zmsk = 0;
                    } else {
                        r.context.zmsk = 1;
                    }
                    AttachedBackend scalar, vector;
                    std::mt19937 rng(28);
                    for (uint32_t page : {0u, 2u, 3u, 100u, 300u})
                        for (uint32_t a = page * kGsPageBytes; a < (page + 1) * kGsPageBytes; ++a)
                            scalar.vram[a] = vector.vram[a] = static_cast<uint8_t>(rng());
                    GsTex0 clut;
                    clut.psm = kPsmT8;
                    clut.cbp = kClutBlock;
                    clut.cld = 1;
                    scalar.backend.LoadClut(clut, {});
                    vector.backend.LoadClut(clut, {});
                    JobPixelStats stats[2];
                    JobProgress progress[2];
                    drawScalarAndVector(r, scalar, vector, stats, progress);
                    EXPECT_GT(stats[0].written, 500u);
                    EXPECT_EQ(stats[0].inside, stats[1].inside);
                    EXPECT_EQ(stats[0].written, stats[1].written);
                    EXPECT_EQ(progress[0].y, progress[1].y);
                    EXPECT_EQ(progress[0].x, progress[1].x);
                    ASSERT_EQ(scalar.vram, vector.vram);
                }
}

// Edges level or within a float step of level make the row narrowing divide by nothing or by almost nothing;
// the vector walker narrows such rows to the same candidates as the scalar one.
TEST(GSCpuRaster, VectorAndScalarWalkersNarrowNearlyLevelEdgesAlike) {
    if (HostSpanIsa() != SpanIsa::Avx2) GTEST_SKIP() << "no AVX2";
    const std::array<std::array<std::pair<float, float>, 3>, 7> kTriangles{{
        {{{0.0f, 10.0f}, {63.0f, 10.000001f}, {30.0f, 60.0f}}},
        {{{0.0f, 10.000001f}, {63.0f, 10.0f}, {30.0f, 60.0f}}},
        {{{0.0f, 10.000001f}, {63.0f, 10.0f}, {30.0f, 0.5f}}},
        {{{0.0f, 20.0f}, {63.0f, 20.000002f}, {30.0f, 1.5f}}},
        {{{2.0f, 5.0f}, {60.0f, 5.0f}, {31.0f, 50.0f}}},
        {{{0.0f, 40.0f}, {63.0f, 40.000004f}, {63.0f, 43.5f}}},
        {{{1.0f, 63.0f}, {62.0f, 62.999996f}, {20.0f, 2.0f}}},
    }};
    // Each triangle in both windings and with its vertices rotated, so that the level edge is each of the three
    // edges with either sign.
    std::vector<std::array<std::pair<float, float>, 3>> triangles;
    for (const auto& t : kTriangles)
        for (int rotation = 0; rotation < 3; ++rotation) {
            const std::array<std::pair<float, float>, 3> turned{t[rotation], t[(rotation + 1) % 3],
                                                                t[(rotation + 2) % 3]};
            triangles.push_back(turned);
            triangles.push_back({turned[1], turned[0], turned[2]});
        }
    for (const auto& corners : triangles) {
        SCOPED_TRACE(testing::Message() << corners[0].first << "," << corners[0].second << " " << corners[1].first
                                        << "," << corners[1].second << " " << corners[2].first << ","
                                        << corners[2].second);
        GsPrimitiveRecord r = record(kTriangle, {vertex(corners[0].first, corners[0].second, 0x80FF'0000),
                                                 vertex(corners[1].first, corners[1].second, 0x8000'FF00),
                                                 vertex(corners[2].first, corners[2].second, 0x8000'00FF)});
        r.prim.iip = 1;
        AttachedBackend scalar, vector;
        JobPixelStats stats[2];
        drawScalarAndVector(r, scalar, vector, stats);
        EXPECT_GT(stats[0].inside, 0u);
        EXPECT_EQ(stats[0].box, stats[1].box);
        EXPECT_EQ(stats[0].inside, stats[1].inside);
        EXPECT_EQ(scalar.vram, vector.vram);
    }
}

// A thread keeps the pipeline state it built for the last drawing state it met. A triangle drawn right after one
// whose state differs from its own in one field draws what it draws after a triangle of its own state.
TEST(GSCpuRaster, ATriangleAfterOneOfAnotherStateDrawsWithItsOwn) {
    using Edit = void (*)(GsPrimitiveRecord&);
    struct Case {
        const char* name;
        Edit both;    // applied to both triangles
        Edit second;  // applied to the second only
    };
    const Edit none = [](GsPrimitiveRecord&) {};
    const Case kCases[] = {
        {"FBP", none, [](GsPrimitiveRecord& r) { r.context.fbp = 1; }},
        {"FBW", none, [](GsPrimitiveRecord& r) { r.context.fbw = 2; }},
        {"PSM", none, [](GsPrimitiveRecord& r) { r.context.psm = kPsmCt24; }},
        {"FBMSK", none, [](GsPrimitiveRecord& r) { r.context.fbmsk = 0x00FF'00F0; }},
        {"SCAX0", none, [](GsPrimitiveRecord& r) { r.context.scax0 = 9; }},
        {"SCAX1", none, [](GsPrimitiveRecord& r) { r.context.scax1 = 12; }},
        {"SCAY0", none, [](GsPrimitiveRecord& r) { r.context.scay0 = 9; }},
        {"SCAY1", none, [](GsPrimitiveRecord& r) { r.context.scay1 = 12; }},
        {"ZBP", none, [](GsPrimitiveRecord& r) { r.context.zbp = 101; }},
        {"ZPSM", none, [](GsPrimitiveRecord& r) { r.context.zpsm = kPsmZ24; }},
        {"ZMSK", none, [](GsPrimitiveRecord& r) { r.context.zmsk = 1; }},
        {"ZTST", none, [](GsPrimitiveRecord& r) { r.context.test = uint64_t{3} << 17; }},
        {"ATE", none, [](GsPrimitiveRecord& r) { r.context.test |= 1 | 5 << 1 | 0x60 << 4; }},
        {"DATE", none, [](GsPrimitiveRecord& r) { r.context.test |= 1 << 14; }},
        {"ABE", none, [](GsPrimitiveRecord& r) { r.prim.abe = 1; }},
        {"ALPHA", [](GsPrimitiveRecord& r) { r.prim.abe = 1; },
         [](GsPrimitiveRecord& r) { r.context.alpha = 1 | 0 << 2 | 2 << 4 | 0 << 6 | uint64_t{0x50} << 32; }},
        {"PABE", [](GsPrimitiveRecord& r) { r.prim.abe = 1; }, [](GsPrimitiveRecord& r) { r.pabe = 1; }},
        {"FBA", none, [](GsPrimitiveRecord& r) { r.context.fba = 1; }},
        {"FGE", none, [](GsPrimitiveRecord& r) { r.prim.fge = 1; }},
        {"FCR", [](GsPrimitiveRecord& r) { r.prim.fge = 1; }, [](GsPrimitiveRecord& r) { r.fogcol.fcr = 200; }},
        {"FCG", [](GsPrimitiveRecord& r) { r.prim.fge = 1; }, [](GsPrimitiveRecord& r) { r.fogcol.fcg = 100; }},
        {"FCB", [](GsPrimitiveRecord& r) { r.prim.fge = 1; }, [](GsPrimitiveRecord& r) { r.fogcol.fcb = 50; }},
    };
    const auto triangle = [](float top, Edit both, Edit second) {
        GsPrimitiveRecord r = record(kTriangle, {vertex(2, top, 0x20FF'2040, 900), vertex(30, top + 4, 0x9010'FF80, 600),
                                                 vertex(6, top + 24, 0xFF80'40FF, 300)});
        r.prim.iip = 1;
        r.context.alpha = 0 | 1 << 2 | 0 << 4 | 1 << 6;  // (Cs - Cd) * As + Cd
        r.context.test = uint64_t{2} << 17;              // GEQUAL
        r.fogcol = {10, 20, 30};
        r.vertices[0].fog = 40;
        r.vertices[1].fog = 250;
        r.vertices[2].fog = 130;
        both(r);
        if (second != nullptr) second(r);
        return r;
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Disjoint rows: the first triangle's state in rows 34-58, the second's in rows 2-26.
        const GsPrimitiveRecord first = triangle(34, c.both, nullptr), second = triangle(2, c.both, c.second);
        AttachedBackend after, alone;
        std::mt19937 rng(29);
        for (uint32_t page : {0u, 1u, 100u, 101u})
            for (uint32_t a = page * kGsPageBytes; a < (page + 1) * kGsPageBytes; ++a)
                after.vram[a] = alone.vram[a] = static_cast<uint8_t>(rng() % 1200 < 600 ? rng() : 0);
        const auto draw = [](AttachedBackend& f, const GsPrimitiveRecord& r) {
            BandJob job;
            TexturePageCache cache;
            job.cache = &cache;
            job.inBand = true;
            f.backend.RasterizePrimitive(r, job);
        };
        draw(after, first);
        draw(after, second);
        // The other backend's memory starts its own state: the second triangle first.
        draw(alone, second);
        draw(alone, first);
        ASSERT_EQ(after.vram, alone.vram);
    }
}

}  // namespace
