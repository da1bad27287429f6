/*
 * Feeds small hand-made draws to the renderer's geometry steps and checks the index lists,
 * vertices and draw packet that come out. A test calls Reset for a known register state, then
 * gives DrawList its vertices, its indices and a lambda that calls one step. Results are mostly
 * compared inside that lambda, because the current buffers hold the draw while it runs. Device
 * features and options are set before DrawList, since the steps choose their path from them.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/moltra/GS/Renderers/HW/GSRendererHWTestSupport.h"

namespace {

using gs_test::Vertex;
using testing_support::RendererTest;

namespace prim = gs_test::prim;
namespace feature = gs_device_feature;

// Feature constants are bit positions, so they go through here before being combined into
// device->features; f must stay below 32.
constexpr uint32_t bit(uint32_t f) {
    return 1u << f;
}

class Geometry : public RendererTest {
protected:
    void SetUp() override {
        RendererTest::SetUp();
        Reset(prim::kSprite);
    }
    // Loops call this for each case so that registers and packet fields of the previous case do
    // not carry over. Device features, global options and the vertex buffers are left alone.
    void Reset(uint64_t primRaw) {
        renderer->drawEnv.ResetRegisters();
        renderer->drawEnv.PRIM.raw = primRaw;
        GSContextRegisters& ctx = DrawContext();
        ctx.FRAME.raw = gs_test::regFrame(0, 10, psm::C_32, 0);
        ctx.ZBUF.raw = testing_support::Zbuf(200, psm::Z_32, true);
        ctx.TEX0.raw = gs_test::tex0(psm::C_32, 6, 6);
        renderer->drawPacket = {};
    }
    // Vertices and indices in the current buffers while the draw runs.
    std::vector<GSVertexGuest> Vertices() const {
        const GSVertexBuffer& vb = *renderer->currentVertexBuffer;
        return {vb.vertices, vb.vertices + vb.tail};
    }
    std::vector<uint16_t> Indices() const {
        const GSIndexBuffer& ib = *renderer->currentIndexBuffer;
        return {ib.indices, ib.indices + ib.count};
    }
};

// Points, lines, triangles and sprites of each class: four primitives' worth of vertices, one index each.
struct ClassDraw {
    uint64_t type;
    std::vector<GSVertexGuest> vertices;
    std::vector<uint16_t> indices;
};
// Classes 0 to 3 are points, lines, triangles and sprites, and any other value also yields
// sprites. The lists hold 3, 4, 6 and 4 indices, the base for the expected counts below.
ClassDraw DrawOfClass(int cls) {
    // Whole pixels become 12.4 fixed point, so x = 8 is stored as 128.
    const auto v = [](int x, int y) {
        return GSVertexGuest(Vertex(static_cast<uint16_t>(x * 16), static_cast<uint16_t>(y * 16)));
    };
    switch (cls) {
        case 0:
            return {prim::kPoint, {v(0, 0), v(4, 0), v(8, 0)}, {0, 1, 2}};
        case 1:
            return {prim::kLine, {v(0, 0), v(8, 0), v(0, 4), v(8, 4)}, {0, 1, 2, 3}};
        case 2:
            return {prim::kTriangle, {v(0, 0), v(8, 0), v(0, 8), v(8, 8)}, {0, 1, 2, 1, 2, 3}};
        default:
            return {prim::kSprite, {v(0, 0), v(8, 8), v(8, 0), v(16, 8)}, {0, 1, 2, 3}};
    }
}

// Each row pairs a class, a scale and device features with the packet fields SetupInputAssembly
// must produce. Rows with several features show which one wins: upscaled points keep a native size
// of {2, 2} although the vertex shader could expand them, and lines likewise prefer line_expand.
TEST_F(Geometry, InputAssemblyFollowsTheClassTheScaleAndTheDevice) {
    struct Case {
        const char* why;
        int cls;
        float scale;
        uint32_t features;
        bool aa1;
        uint8_t topology;
        // indexFactor is the growth of the index list, not its length: two lines start with 4
        // indices, and a factor of 3 gives 12, six per line.
        uint32_t perPrimitive, indexFactor, expand;
        uint8_t lineExpand;
        // The {24, 40} pairs are the 1.5 and 2.5 passed to SetupInputAssembly below, times 16.
        // They do not follow the scale: antialiased lines at scale 1 expect the same pair as lines
        // at scale 2.
        float pointSize[2];
        uint32_t vsPointSize;
    };
    const uint32_t vs = bit(feature::kVsExpand), points = bit(feature::kPointExpand), lines = bit(feature::kLineExpand),
                   coverage = bit(feature::kCoverageAlpha);
    const Case cases[] = {
        {"points at scale 1", 0, 1.0f, 0, false, 0, 1, 1, 0, 0, {1, 1}, 1},
        {"upscaled points without any expansion", 0, 2.0f, 0, false, 0, 1, 1, 0, 0, {0, 0}, 0},
        {"upscaled points expanded in the vertex shader", 0, 2.0f, vs, false, 2, 6, 6, 1, 0, {24, 40}, 0},
        {"upscaled points of native size", 0, 2.0f, points | vs, false, 0, 1, 1, 0, 0, {2, 2}, 1},
        {"lines at scale 1", 1, 1.0f, vs | lines, false, 1, 2, 1, 0, 0, {0, 0}, 0},
        {"upscaled native wide lines", 1, 2.0f, lines | vs, false, 1, 2, 1, 0, 1, {0, 0}, 0},
        {"upscaled lines expanded", 1, 2.0f, vs, false, 2, 6, 3, 2, 0, {24, 40}, 0},
        {"upscaled lines, nothing to expand them", 1, 2.0f, coverage, false, 1, 2, 1, 0, 0, {0, 0}, 0},
        {"antialiased lines with coverage alpha", 1, 1.0f, coverage, true, 2, 6, 3, 4, 0, {24, 40}, 0},
        {"antialiased lines without it", 1, 1.0f, 0, true, 1, 2, 1, 0, 0, {0, 0}, 0},
        {"triangles", 2, 2.0f, vs | lines | points, false, 2, 3, 1, 0, 0, {0, 0}, 0},
        {"antialiased triangles with coverage alpha", 2, 2.0f, coverage, true, 2, 3, 1, 5, 0, {24, 40}, 0},
        {"sprites expanded in the vertex shader", 3, 1.0f, vs, false, 2, 6, 3, 3, 0, {0, 0}, 0},
        {"sprites made into triangles", 3, 2.0f, coverage | lines, false, 2, 6, 3, 0, 0, {0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const ClassDraw d = DrawOfClass(c.cls);
        Reset(d.type | (c.aa1 ? prim::kAa1 : 0));
        device->features = c.features;
        const uint32_t n = static_cast<uint32_t>(d.indices.size());
        DrawList(d.vertices, d.indices, [&] {
            // With the fourth argument false the packet borrows the current buffers instead of
            // copying them, so the pointer checks have to run inside the lambda.
            renderer->SetupInputAssembly(c.scale, 1.5f, 2.5f, false, false);
            const GSHWDrawPacket& p = renderer->drawPacket;
            EXPECT_EQ(p.topology, c.topology);
            EXPECT_EQ(p.indices_per_primitive, c.perPrimitive);
            EXPECT_EQ(p.index_count, n * c.indexFactor);
            EXPECT_EQ(p.vs.expand(), c.expand);
            EXPECT_EQ(p.vs.point_size(), c.vsPointSize);
            EXPECT_EQ(p.line_expand, c.lineExpand);
            EXPECT_EQ(p.cb_vs.point_size[0], c.pointSize[0]);
            EXPECT_EQ(p.cb_vs.point_size[1], c.pointSize[1]);
            EXPECT_EQ(p.vertex_array, renderer->currentVertexBuffer->vertices);
            EXPECT_EQ(p.vertex_count, renderer->currentVertexBuffer->tail);
            // Expanded points draw their vertices without an index list.
            EXPECT_EQ(p.index_array == nullptr, c.cls == 0 && c.expand != 0);
        });
    }
}

// Scales 1 and 2 share a width and a coverage factor of 1, while scale 4 gives 0.75 and 1.5. The
// packet can be read after DrawList returns because these constants are plain values in it, not
// pointers into the buffers.
TEST_F(Geometry, AntialiasedLineWidthsFollowTheScale) {
    struct Case {
        float scale, width, coverage;
    };
    for (const Case& c : {Case{1.0f, 1.0f, 1.0f}, Case{2.0f, 1.0f, 1.0f}, Case{4.0f, 0.75f, 1.5f}}) {
        SCOPED_TRACE(c.scale);
        const ClassDraw d = DrawOfClass(1);
        Reset(d.type | prim::kAa1);
        device->features = bit(feature::kCoverageAlpha);
        DrawList(d.vertices, d.indices, [&] { renderer->SetupInputAssembly(c.scale, 1.0f, 1.0f, false, false); });
        EXPECT_EQ(renderer->drawPacket.cb_vs.line_aa1_width, c.width);
        EXPECT_EQ(renderer->drawPacket.cb_ps.LineCovScale, c.coverage);
    }
}

// With the fourth argument set, the packet must point at separate lists with the same contents.
// The vertices are compared byte by byte, so each field has to survive the copy.
TEST_F(Geometry, TheCopyFlagPointsTheRecordAtTheRenderersOwnLists) {
    const ClassDraw d = DrawOfClass(2);
    Reset(d.type);
    DrawList(d.vertices, d.indices, [&] {
        renderer->SetupInputAssembly(1.0f, 1.0f, 1.0f, true, false);
        const GSHWDrawPacket& p = renderer->drawPacket;
        EXPECT_NE(p.vertex_array, renderer->currentVertexBuffer->vertices);
        EXPECT_NE(p.index_array, renderer->currentIndexBuffer->indices);
        EXPECT_EQ(std::vector<uint16_t>(p.index_array, p.index_array + p.index_count), d.indices);
        EXPECT_EQ(std::memcmp(p.vertex_array, d.vertices.data(), d.vertices.size() * sizeof(GSVertexGuest)), 0);
    });
}

// Vertex i owns the corners 4 * i to 4 * i + 3. A line becomes two triangles from corners 0 and 1
// of its start and corners 2 and 3 of its end, so the pair 2, 3 gives 8, 9, 14 and 9, 14, 15.
TEST_F(Geometry, LineIndicesBecomeSixCornerIndicesEach) {
    const ClassDraw d = DrawOfClass(1);
    Reset(d.type);
    std::vector<GSVertexGuest> v = d.vertices;
    v.resize(10, v[0]);
    DrawList(v, {0, 1, 2, 3, 5, 9}, [&] {
        renderer->ExpandLineIndices();
        const std::vector<uint16_t> expected = {0, 1, 6, 1, 6, 7, 8, 9, 14, 9, 14, 15, 20, 21, 38, 21, 38, 39};
        EXPECT_EQ(Indices(), expected);
    });
    // A list long enough to be expanded in several runs, of a length that is no multiple of four.
    constexpr uint16_t kLines = 1031;
    // Indices reach 2061 here, and the largest expanded value is 4 * 2061 + 3 = 8247, which still
    // fits uint16_t.
    v.resize(2 * kLines, v[0]);
    std::vector<uint16_t> in, expected;
    for (uint16_t k = 0; k < kLines; ++k) {
        // Starts run down from 2061 while ends run up from 0, so code that assumed consecutive
        // pairs would produce a different list.
        const uint16_t i0 = static_cast<uint16_t>(2 * kLines - 1 - k), i1 = k;  // no order to lean on
        in.insert(in.end(), {i0, i1});
        const auto c = [](uint32_t i, uint32_t corner) { return static_cast<uint16_t>(4 * i + corner); };
        expected.insert(expected.end(), {c(i0, 0), c(i0, 1), c(i1, 2), c(i0, 1), c(i1, 2), c(i1, 3)});
    }
    DrawList(v, in, [&] {
        renderer->ExpandLineIndices();
        EXPECT_EQ(Indices(), expected);
    });
}

// A two-corner sprite becomes four vertices in the order top left, top right, bottom left, bottom
// right. Position and texture coordinates mix both corners, while colour, depth and fog come from
// the second. Two sprites give 8 vertices and 12 indices.
TEST_F(Geometry, SpritesBecomeQuadsWithTheSecondVertexsAttributes) {
    struct Case {
        const char* why;
        bool overflow;
    };
    for (const Case& c : {Case{"plain", false}, Case{"after a float overflow", true}}) {
        SCOPED_TRACE(c.why);
        Reset(prim::kSprite | prim::kTme);
        const GSVertexGuest a = Vertex(16, 32).rgba(1, 2, 3, 4).z(5).stq(0.25f, 0.5f, 2.0f);
        GSVertexGuest b = Vertex(160, 320).rgba(9, 8, 7, 6).z(77).stq(1.0f, 3.0f, 2.0f);
        b.FOG = 0x44;
        DrawList({a, b, a, b}, {0, 1, 2, 3}, [&] {
            // Once an overflow is flagged, S and T are expected already divided by Q, and Q
            // becomes 1: a T of 3.0 with Q = 2.0 comes out as 1.5. Otherwise they pass through
            // unchanged.
            renderer->vertexTrace.overflowReported = c.overflow;
            renderer->ConvertSpritesToTriangles();
            const std::vector<GSVertexGuest> v = Vertices();
            ASSERT_EQ(v.size(), 8u);
            const std::vector<uint16_t> quads = {0, 1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 7};
            EXPECT_EQ(Indices(), quads);
            const float q = c.overflow ? 2.0f : 1.0f;
            const struct {
                uint16_t x, y;
                float s, t;
            } corners[4] = {
                {16, 32, 0.25f, 0.5f}, {160, 32, 1.0f, 0.5f}, {16, 320, 0.25f, 3.0f}, {160, 320, 1.0f, 3.0f}};
            for (int k = 0; k < 4; ++k) {
                SCOPED_TRACE(k);
                EXPECT_EQ(v[k].XYZ.X, corners[k].x);
                EXPECT_EQ(v[k].XYZ.Y, corners[k].y);
                EXPECT_EQ(v[k].ST.S, corners[k].s / q);
                EXPECT_EQ(v[k].ST.T, corners[k].t / q);
                EXPECT_EQ(v[k].RGBAQ.Q, c.overflow ? 1.0f : 2.0f);
                EXPECT_EQ(v[k].RGBAQ.R, 9);
                EXPECT_EQ(v[k].XYZ.Z, 77u);
                EXPECT_EQ(v[k].FOG, 0x44u);
            }
        });
    }
}

// Equal colours leave the index list alone. Differing colours force one vertex per index, since
// the shared vertex 2 would need grey 3 in the first triangle and grey 4 in the second. A device
// that takes the flat colour from the last vertex needs no rewriting even then.
TEST_F(Geometry, FlatShadingIsDeIndexedOnlyWhenAPrimitiveNeedsItsLastColour) {
    const auto v = [](int x, int y, uint8_t grey) {
        return GSVertexGuest(Vertex(static_cast<uint16_t>(x), static_cast<uint16_t>(y)).rgba(grey, grey, grey, 0x80));
    };
    const std::vector<uint16_t> indexed = {0, 1, 2, 2, 1, 3};
    Reset(prim::kTriangle);
    DrawList({v(0, 0, 7), v(16, 0, 7), v(0, 16, 7), v(16, 16, 7)}, indexed, [&] {
        renderer->PropagateFlatColours();
        EXPECT_EQ(Indices(), indexed);
        EXPECT_EQ(Vertices().size(), 4u);
    });
    Reset(prim::kTriangle);
    DrawList({v(0, 0, 1), v(16, 0, 2), v(0, 16, 3), v(16, 16, 4)}, indexed, [&] {
        renderer->PropagateFlatColours();
        EXPECT_EQ(Indices(), gs_test::sequence(6));
        const std::vector<GSVertexGuest> out = Vertices();
        ASSERT_EQ(out.size(), 6u);
        // The output follows the index order 0, 1, 2, 2, 1, 3, so the first three entries take
        // grey 3 from vertex 2 and the rest grey 4 from vertex 3.
        const uint8_t expected[6] = {3, 3, 3, 4, 4, 4};  // each triangle its last vertex's colour
        for (int k = 0; k < 6; ++k) EXPECT_EQ(out[k].RGBAQ.R, expected[k]) << k;
        EXPECT_EQ(out[4].XYZ.X, 16);  // the positions stay each vertex's own
    });
    Reset(prim::kTriangle);
    device->features = bit(feature::kProvokingVertexLast);
    DrawList({v(0, 0, 1), v(16, 0, 2), v(0, 16, 3), v(16, 16, 4)}, indexed, [&] {
        renderer->PropagateFlatColours();
        EXPECT_EQ(Indices(), indexed);
    });
}

// Four sprites lie two by two with texture coordinates equal to their positions, forming one
// seamless image. Tiles of 32 x 16 merge into a single 64 x 32 sprite, the size of a whole 32-bit
// page; 16 x 16 tiles come back untouched.
TEST_F(Geometry, HalfPageSpritesMergeIntoOne) {
    const auto sprite = [](int x, int y, int w, int h, int u, int t) {
        return std::vector<GSVertexGuest>{
            Vertex(static_cast<uint16_t>(x * 16), static_cast<uint16_t>(y * 16))
                .uv(static_cast<uint16_t>(u * 16), static_cast<uint16_t>(t * 16)),
            Vertex(static_cast<uint16_t>((x + w) * 16), static_cast<uint16_t>((y + h) * 16))
                .uv(static_cast<uint16_t>((u + w) * 16), static_cast<uint16_t>((t + h) * 16))};
    };
    struct Case {
        const char* why;
        int w, h;
        bool merged;
    };
    for (const Case& c : {Case{"32 x 16 texels, half a 32-bit page", 32, 16, true}, Case{"16 x 16", 16, 16, false}}) {
        SCOPED_TRACE(c.why);
        Reset(prim::kSprite | prim::kTme | prim::kFst);
        std::vector<GSVertexGuest> v;
        for (int k = 0; k < 4; ++k) {
            const auto s = sprite((k % 2) * c.w, (k / 2) * c.h, c.w, c.h, (k % 2) * c.w, (k / 2) * c.h);
            v.insert(v.end(), s.begin(), s.end());
        }
        DrawList(v, gs_test::sequence(8), [&] {
            renderer->MergeHalfPageSprites();
            const std::vector<GSVertexGuest> out = Vertices();
            ASSERT_EQ(out.size(), c.merged ? 2u : 8u);
            if (!c.merged) return;
            EXPECT_EQ(renderer->renderRect, (GSRect{0, 0, 2 * c.w, 2 * c.h}));
            EXPECT_EQ(out[1].XYZ.X, 2 * c.w * 16);
            EXPECT_EQ(out[1].UV.V, 2 * c.h * 16);
        });
    }
}

// Two 32 x 32 sprites side by side, with matching texture coordinates and one colour, join into a
// 64 x 32 sprite. The source taken from a target and the scale of 2 hold in both rounds, so the
// option alone decides the outcome.
TEST_F(Geometry, PostProcessSpritesOverATargetMergeWhenTheOptionIsOn) {
    const auto v = [](int x, int y, int u) {
        return GSVertexGuest(Vertex(static_cast<uint16_t>(x * 16), static_cast<uint16_t>(y * 16))
                                 .uv(static_cast<uint16_t>(u * 16), static_cast<uint16_t>(y * 16))
                                 .rgba(5, 5, 5, 5));
    };
    const std::vector<GSVertexGuest> sprites = {v(0, 0, 0), v(32, 32, 32), v(32, 0, 32), v(64, 32, 64)};
    GSTextureCache::Source source({gs_test::tex0(psm::C_32, 6, 6)}, {0});
    source.fromTarget = 1;
    ActiveGSOptions.UpscaleMultiplier = 2.0f;
    for (const bool option : {true, false}) {
        SCOPED_TRACE(option ? "option on" : "option off");
        ActiveGSOptions.UserHacks_MergePPSprite = option;
        Reset(prim::kSprite | prim::kTme | prim::kFst);
        DrawList(sprites, gs_test::sequence(4), [&] {
            renderer->MergePostProcessSprites(&source);
            const std::vector<GSVertexGuest> out = Vertices();
            ASSERT_EQ(out.size(), option ? 2u : 4u);
            EXPECT_EQ(Indices(), gs_test::sequence(out.size()));
            if (!option) return;
            EXPECT_EQ(out[0].XYZ.X, 0);
            EXPECT_EQ(out[1].XYZ.X, 64 * 16);
            EXPECT_EQ(out[1].UV.U, 64 * 16);
            EXPECT_EQ(out[1].XYZ.Y, 32 * 16);
        });
    }
}

// The sprite's rectangle is given in window pixels, and the window offset has to be added back for
// the vertices: left edge 8 with offset 100 is stored as (100 + 8) * 16 = 1728. The old overlap
// list described triangles that are gone, so it must be emptied.
TEST_F(Geometry, ASpriteReplacingTheDrawLeavesNoOverlapAndNoDrawList) {
    Reset(prim::kTriangle | prim::kTme | prim::kFst);
    DrawContext().XYOFFSET.raw = gs_test::xyoffset(100 * 16, 50 * 16);
    const ClassDraw d = DrawOfClass(2);
    std::vector<GSVertexGuest> v = d.vertices;
    for (GSVertexGuest& g : v) g.XYZ.X += 100 * 16, g.XYZ.Y += 50 * 16;
    // Only vertex 1 is given this colour and depth, so finding them in the sprite shows which
    // vertex they were taken from.
    v[1].RGBAQ.R = 0x33;
    v[1].XYZ.Z = 0x99;
    DrawList(v, d.indices, [&] {
        renderer->overlapDrawList = {3, 4};
        renderer->primitiveOverlap = 1;
        renderer->ReplaceWithSprite({8, 4, 72, 36}, {0, 0, 32, 16}, {64, 64}, {0, 0, 80, 40});
        EXPECT_EQ(renderer->primitiveOverlap, 2);
        EXPECT_TRUE(renderer->overlapDrawList.empty());
        EXPECT_EQ(renderer->vertexTrace.primClass, 3u);
        EXPECT_EQ(renderer->renderRect, (GSRect{8, 4, 72, 36}));
        const int32_t* s = renderer->currentContext->scissorRect;
        EXPECT_EQ((GSRect{s[0], s[1], s[2], s[3]}), (GSRect{0, 0, 80, 40}));
        const std::vector<GSVertexGuest> out = Vertices();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(Indices(), gs_test::sequence(2));
        EXPECT_EQ(out[0].XYZ.X, (100 + 8) * 16);
        EXPECT_EQ(out[1].XYZ.Y, (50 + 36) * 16);
        EXPECT_EQ(out[1].UV.U, 32 * 16);
        EXPECT_EQ(out[0].RGBAQ.R, 0x33);
        EXPECT_EQ(out[0].XYZ.Z, 0x99u);
    });
}

// Page numbers wrap at 512: frame 510 + 5 = 515 becomes 3, and depth 2 - 3 = -1 becomes 511. The
// shift of 64 and 32 pixels goes to the vertices, the render rectangle and the traced bounds, so
// the bottom edge moves from 32 to 64. The buffer width stays 1.
TEST_F(Geometry, PagesMoveTheBuffersRoundMemoryAndTheVerticesByPixels) {
    Reset(prim::kSprite);
    DrawContext().FRAME.raw = gs_test::regFrame(510, 1, psm::C_32, 0);
    DrawContext().ZBUF.raw = testing_support::Zbuf(2, psm::Z_32);
    DrawList({Vertex(0, 0), Vertex(64 * 16, 32 * 16)}, {0, 1}, [&] {
        renderer->OffsetDrawByPages(5, -3, 64, 32);
        EXPECT_EQ(renderer->cachedFRAME.fbp(), 3u);
        EXPECT_EQ(renderer->cachedZBUF.zbp(), 511u);
        EXPECT_EQ(renderer->cachedFRAME.fbw(), 1u);
        EXPECT_EQ(renderer->renderRect, (GSRect{64, 32, 128, 64}));
        EXPECT_EQ(Vertices()[1].XYZ.X, 128 * 16);
        EXPECT_EQ(renderer->vertexTrace.maxXyzf[1], 64.0f);
    });
}

}  // namespace
