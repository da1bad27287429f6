// The vertex kick and primitive assembly: what each primitive type indexes and how it drops, the cull
// tests and the draw rectangle, strips and fans across dropped primitives, the vertex register forms,
// depth truncation and the flushes a kick makes.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "tests/moltra/GS/GSKickFixture.h"

namespace {

using gs_test::GifPacket;
using gs_test::KickFixture;
using gs_test::Packed;
using namespace gs_test::kick;
using Positions = std::vector<std::pair<int, int>>;

class GSVertexKickTest : public KickFixture {};

// Pixel positions of which every two and three in a row form a sprite and a triangle with area.
constexpr int32_t kPath[][2] = {{10, 10}, {100, 20}, {30, 120}, {140, 130}, {60, 200}};

TEST_F(GSVertexKickTest, EachTypeIndexesAndDropsByItsOwnRule) {
    struct Case {
        const char* why;
        uint64_t type;
        std::vector<uint16_t> indices;  // after four kicks of kPath
        uint32_t head, next, tail;
        uint32_t droppedHead, droppedTail;  // after n - 1 kicks and one ADC kick, from empty
    };
    const Case cases[] = {
        {"point", kPoint, {0, 1, 2, 3}, 4, 4, 4, 0, 0},
        {"line", kLine, {0, 1, 2, 3}, 4, 4, 4, 0, 0},
        {"line strip", kLineStrip, {0, 1, 1, 2, 2, 3}, 3, 4, 4, 1, 2},
        {"triangle", kTriangle, {0, 1, 2}, 3, 3, 4, 0, 0},
        {"triangle strip", kTriangleStrip, {0, 1, 2, 1, 2, 3}, 2, 4, 4, 1, 3},
        {"triangle fan", kFan, {0, 1, 2, 0, 2, 3}, 0, 4, 4, 0, 3},
        {"sprite", kSprite, {0, 1, 2, 3}, 4, 4, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        rebuildState();
        prim(c.type);
        for (int k = 0; k < 4; ++k) vertexAt(kPath[k][0], kPath[k][1]);
        EXPECT_EQ(indices(), c.indices);
        EXPECT_EQ(vb().head, c.head);
        EXPECT_EQ(vb().next, c.next);
        EXPECT_EQ(vb().tail, c.tail);
        EXPECT_TRUE(gs->draws.empty());

        rebuildState();
        prim(c.type);
        const uint32_t n = c.type == kPoint ? 1 : c.type <= kLineStrip || c.type == kSprite ? 2 : 3;
        for (uint32_t k = 0; k + 1 < n; ++k) vertexAt(kPath[k][0], kPath[k][1]);
        packed(gif_reg::XYZ2, gs_test::packedXyz(kPath[n - 1][0] * 16, kPath[n - 1][1] * 16, 0, true));
        EXPECT_EQ(ib().count, 0u);
        EXPECT_EQ(vb().head, c.droppedHead);
        EXPECT_EQ(vb().tail, c.droppedTail);
        EXPECT_EQ(vb().xyTail, n);  // the ring advances whatever happens to the primitive
    }

    // Type 7 keeps the position in the vertex only.
    rebuildState();
    prim(kReserved);
    for (int k = 0; k < 4; ++k) vertexAt(kPath[k][0], kPath[k][1]);
    EXPECT_EQ(vb().tail, vb().head);
    EXPECT_EQ(ib().count, 0u);
    EXPECT_EQ(gs->currentVertex.XYZ.X, kPath[3][0] * 16);
}

TEST_F(GSVertexKickTest, CullTestsAndTheDrawRectangle) {
    struct Case {
        const char* why;
        uint64_t prim;
        uint8_t native;
        bool coverage;
        std::vector<std::pair<uint32_t, uint32_t>> vertices;  // 1/16 pixel, offset 0x100 on both axes
        bool emitted;
        std::vector<int32_t> rect;
    };
    // With the offset, X' = X - 0x100.
    const auto at = [](int32_t x, int32_t y) {
        return std::pair{static_cast<uint32_t>(x + 0x100), static_cast<uint32_t>(y + 0x100)};
    };
    const Case cases[] = {
        {"X' 17..31 covers no pixel centre", kTriangle, 1, false, {at(17, 16), at(31, 16), at(24, 200)}, false, {}},
        {"X' 17..31 upscaled", kTriangle, 0, false, {at(17, 16), at(31, 16), at(24, 200)}, true, {1, 1, 2, 13}},
        {"right edge on a pixel boundary", kTriangle, 0, false, {at(0, 0), at(48, 0), at(0, 48)}, true, {0, 0, 3, 3}},
        {"point half a pixel left of the scissor", kPoint, 1, false, {at(-8, 40)}, true, {0, 2, 0, 3}},
        {"point past half a pixel", kPoint, 1, false, {at(-9, 40)}, false, {}},
        {"line of one point", kLine, 1, false, {at(160, 160), at(160, 160)}, true, {10, 10, 11, 11}},
        {"triangle with two equal corners", kTriangle, 1, false, {at(0, 0), at(0, 0), at(3200, 3200)}, false, {}},
        {"collinear triangle", kTriangle, 1, false, {at(0, 0), at(160, 160), at(320, 320)}, true, {0, 0, 20, 20}},
        {"AA1 triangle, coverage",
         kTriangle | kAa1,
         1,
         true,
         {at(160, 160), at(320, 160), at(160, 320)},
         true,
         {9, 9, 21, 21}},
        {"AA1 triangle, no coverage",
         kTriangle | kAa1,
         1,
         false,
         {at(160, 160), at(320, 160), at(160, 320)},
         true,
         {10, 10, 20, 20}},
        {"AA1 sprite, coverage", kSprite | kAa1, 1, true, {at(160, 160), at(320, 320)}, true, {9, 9, 21, 21}},
        {"AA1 line, coverage", kLine | kAa1, 1, true, {at(160, 160), at(320, 320)}, true, {10, 10, 21, 21}},
        {"AA1 widens past the pixel centres",
         kTriangle | kAa1,
         1,
         true,
         {at(17, 16), at(31, 16), at(24, 200)},
         true,
         {1, 0, 3, 14}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        rebuildState();
        reg(gs_reg::XYOFFSET_1, gs_test::regXyoffset(0x100, 0x100));
        gs->upscaleIsNative = c.native;
        gs->coverageAlpha = c.coverage;
        prim(c.prim);
        for (const auto& [x, y] : c.vertices) xyz2(x, y);
        EXPECT_EQ(ib().count != 0, c.emitted);
        if (c.emitted) {
            EXPECT_EQ(drawRect(), c.rect);
        }
    }
}

TEST_F(GSVertexKickTest, FirstPrimitiveSetsTheRectangleAndLaterOnesWidenItWithinTheScissor) {
    reg(gs_reg::SCISSOR_1, gs_test::regScissor(0, 99, 0, 99));
    gs->drawRect[0] = -50;  // an older, larger rectangle
    gs->drawRect[2] = 500;
    prim(kSprite);
    vertexAt(10, 10);
    vertexAt(20, 20);
    EXPECT_EQ(drawRect(), (std::vector<int32_t>{10, 10, 20, 20}));
    vertexAt(50, 5);
    vertexAt(300, 15);  // reaches past SCAX1
    EXPECT_EQ(drawRect(), (std::vector<int32_t>{10, 5, 100, 20}));
}

TEST_F(GSVertexKickTest, StripsAndFansGoOnAcrossDroppedPrimitives) {
    // Line strip A..E: B and D on the scissor's right edge (16 x 99 + 8), C beyond it.
    reg(gs_reg::SCISSOR_1, gs_test::regScissor(0, 99, 0, 99));
    prim(kLineStrip);
    const uint32_t edge = 16 * 99 + 8;
    const uint32_t strip[][2] = {{160, 160}, {edge, 160}, {1800, 160}, {edge, 320}, {160, 320}};
    for (const auto& v : strip) xyz2(v[0], v[1]);
    EXPECT_EQ(indices(), (std::vector<uint16_t>{0, 1, 2, 3}));
    EXPECT_EQ(vb().tail, 4u);
    EXPECT_EQ(indexedPositions(), (Positions{{160, 160}, {edge, 160}, {edge, 320}, {160, 320}}));

    // Fan A..D whose first triangle has two equal corners.
    rebuildState();
    prim(kFan);
    for (const auto& v : {std::pair{160, 160}, {160, 160}, {800, 160}, {160, 800}}) xyz2(v.first, v.second);
    EXPECT_EQ(indices(), (std::vector<uint16_t>{0, 2, 3}));
    EXPECT_EQ(vb().tail, 4u);

    // XYZ2, XYZ2, XYZ3, XYZ2 on a triangle strip: the second, third and fourth vertices.
    rebuildState();
    prim(kTriangleStrip);
    vertexAt(kPath[0][0], kPath[0][1]);
    vertexAt(kPath[1][0], kPath[1][1]);
    xyz3(kPath[2][0] * 16, kPath[2][1] * 16);
    vertexAt(kPath[3][0], kPath[3][1]);
    EXPECT_EQ(indices(), (std::vector<uint16_t>{0, 1, 2}));
    EXPECT_EQ(indexedPositions(), (Positions{{kPath[1][0] * 16, kPath[1][1] * 16},
                                             {kPath[2][0] * 16, kPath[2][1] * 16},
                                             {kPath[3][0] * 16, kPath[3][1] * 16}}));

    // XYZ3 on a fan queues vertices that later kicks use.
    rebuildState();
    prim(kFan);
    vertexAt(kPath[0][0], kPath[0][1]);
    vertexAt(kPath[1][0], kPath[1][1]);
    xyz3(kPath[2][0] * 16, kPath[2][1] * 16);
    xyz3(kPath[3][0] * 16, kPath[3][1] * 16);
    EXPECT_EQ(vb().tail, 4u);
    EXPECT_EQ(ib().count, 0u);
    vertexAt(kPath[4][0], kPath[4][1]);
    EXPECT_EQ(indices(), (std::vector<uint16_t>{0, 3, 4}));

    // Lines: XYZ3, XYZ3 leave nothing queued; XYZ2, XYZ2 then draw their own line.
    rebuildState();
    prim(kLine);
    xyz3(160, 160);
    xyz3(320, 320);
    EXPECT_EQ(vb().tail, vb().head);
    vertexAt(1, 1);
    vertexAt(30, 2);
    EXPECT_EQ(indexedPositions(), (Positions{{16, 16}, {480, 32}}));
}

TEST_F(GSVertexKickTest, SpriteWithStqTakesTheSecondCornersQ) {
    for (const uint64_t fst : {uint64_t{0}, kFst}) {
        SCOPED_TRACE(fst);
        rebuildState();
        prim(kSprite | kTme | fst);
        reg(gs_reg::RGBAQ, gs_test::regRgbaq(0, 0, 0, 0, std::bit_cast<uint32_t>(0.5f)));
        vertexAt(10, 10);
        reg(gs_reg::RGBAQ, gs_test::regRgbaq(0, 0, 0, 0, std::bit_cast<uint32_t>(2.0f)));
        vertexAt(20, 20);
        EXPECT_EQ(vb().vertices[0].RGBAQ.Q, fst ? 0.5f : 2.0f);
        EXPECT_EQ(vb().vertices[1].RGBAQ.Q, 2.0f);
    }
}

TEST_F(GSVertexKickTest, EmptyScissorDropsEveryPrimitiveAndStripsStillAdvance) {
    reg(gs_reg::SCISSOR_1, gs_test::regScissor(10, 5, 0, 99));  // SCAX1 < SCAX0
    EXPECT_EQ(gs->scissorEmpty, 1);
    prim(kTriangleStrip);
    for (int k = 0; k < 5; ++k) vertexAt(kPath[k][0], kPath[k][1]);
    EXPECT_EQ(ib().count, 0u);
    EXPECT_EQ(vb().head, 3u);
    prim(kTriangle);
    for (int k = 0; k < 3; ++k) vertexAt(kPath[k][0], kPath[k][1]);
    EXPECT_EQ(vb().tail, vb().head);
}

TEST_F(GSVertexKickTest, LongRunOfDroppedFanTrianglesKeepsIndicesBelowTail) {
    prim(kFan);
    xyz2(160, 160);
    // Every triangle whose new corner repeats the fan's first is dropped.
    for (int k = 0; k < 70000; ++k) xyz2(160, 160);
    EXPECT_EQ(ib().count, 0u);
    EXPECT_LT(vb().tail, 65536u);
    xyz2(800, 160);  // its triangle still repeats the first corner
    xyz2(160, 800);
    ASSERT_EQ(ib().count, 3u);
    for (uint16_t i : indices()) EXPECT_LT(i, vb().tail);
    EXPECT_EQ(indexedPositions(), (Positions{{160, 160}, {800, 160}, {160, 800}}));
    EXPECT_EQ(drawRect(), (std::vector<int32_t>{10, 10, 50, 50}));
}

TEST_F(GSVertexKickTest, AdcAndXyz3LeaveTheSameStateInBothForms) {
    struct Snapshot {
        GSVertexGuest vertex;
        uint32_t head, tail, next, xyTail, count;
        std::vector<int32_t> ring;
    };
    const auto run = [&](bool useAdc, bool fog) {
        rebuildState();
        prim(kTriangleStrip);
        vertexAt(kPath[0][0], kPath[0][1]);
        vertexAt(kPath[1][0], kPath[1][1]);
        const uint32_t x = 0x12345, y = 0x6789A;  // bits above 15 are ignored
        if (fog)
            packed(useAdc ? gif_reg::XYZF2 : gif_reg::XYZF3, gs_test::packedXyzf(x, y, 0xABCDEF, 0x5A, useAdc));
        else
            packed(useAdc ? gif_reg::XYZ2 : gif_reg::XYZ3, gs_test::packedXyz(x, y, 0xFEDCBA98, useAdc));
        const GSVertexBuffer& b = vb();
        return Snapshot{gs->currentVertex,
                        b.head,
                        b.tail,
                        b.next,
                        b.xyTail,
                        ib().count,
                        std::vector<int32_t>(&b.xy[0][0], &b.xy[0][0] + 16)};
    };
    for (const bool fog : {false, true}) {
        SCOPED_TRACE(fog ? "XYZF" : "XYZ");
        const Snapshot adc = run(true, fog), third = run(false, fog);
        EXPECT_EQ(std::memcmp(&adc.vertex, &third.vertex, sizeof adc.vertex), 0);
        EXPECT_EQ(adc.head, third.head);
        EXPECT_EQ(adc.tail, third.tail);
        EXPECT_EQ(adc.next, third.next);
        EXPECT_EQ(adc.xyTail, third.xyTail);
        EXPECT_EQ(adc.count, 0u);
        EXPECT_EQ(third.count, 0u);
        EXPECT_EQ(adc.ring, third.ring);
        EXPECT_EQ(adc.head, 1u);  // the strip dropped its first triangle
    }
}

TEST_F(GSVertexKickTest, RegisterFormsStoreTheSameVertex) {
    prim(kReserved);  // stores and queues nothing
    reg(gs_reg::UV, gs_test::regUv(0x123, 0x456));
    reg(gs_reg::FOG, gs_test::regFog(0x77));
    packed(gif_reg::XYZ2, gs_test::packedXyz(0x1234, 0x5678, 0x9ABCDEF0));
    const GSVertexGuest fromPacked = gs->currentVertex;
    reg(gs_reg::XYZ2, 0);
    reg(gs_reg::XYZ2, gs_test::regXyz(0x1234, 0x5678, 0x9ABCDEF0));
    EXPECT_EQ(std::memcmp(&fromPacked, &gs->currentVertex, sizeof fromPacked), 0);
    EXPECT_EQ(gs->currentVertex.FOG, 0x77u);
    EXPECT_EQ(gs->currentVertex.UV.U, 0x123);

    // A+D addresses 0x80 and up reach the same registers.
    GifPacket aliased;
    aliased.tag({.nloop = 1, .nreg = 1, .regs = {gif_reg::AD}}).ad(0x8D, gs_test::regXyz(0x4321, 0x8765, 42));
    gs_test::send<2>(*gs, aliased);
    EXPECT_EQ(gs->currentVertex.XYZ.X, 0x4321);
    EXPECT_EQ(gs->currentVertex.XYZ.Z, 42u);

    // A+D XYZF2 with bits 32-63 set: Z 0xFFFFFF, FOG 0xFF.
    reg(gs_reg::XYZF2, 0xFFFFFFFF00000000);
    EXPECT_EQ(gs->currentVertex.XYZ.Z, 0xFFFFFFu);
    EXPECT_EQ(gs->currentVertex.FOG, 0xFFu);

    // PACKED XYZF: bits 64-67, 92-99 and 108-127 reach neither Z nor FOG.
    packed(gif_reg::XYZF3, Packed{0, 0xFFFFF00FF000000Full | uint64_t{0xABCDEF} << 4 | uint64_t{0xAB} << 36});
    EXPECT_EQ(gs->currentVertex.XYZ.Z, 0xABCDEFu);
    EXPECT_EQ(gs->currentVertex.FOG, 0xABu);
    EXPECT_EQ(gs->currentVertex.UV.V, 0x456);  // no vertex register touches UV
}

TEST_F(GSVertexKickTest, DepthTruncationOfGpuRenderersOn32BitDepth) {
    struct Case {
        const char* why;
        uint8_t mode;
        uint32_t zbufPsm;  // as written; the handler moves it into 0x30-0x3F
        uint8_t kind;
        uint32_t z;
    };
    const uint32_t z = 0xA1B2C3D4;
    const Case cases[] = {
        {"mode 1", 1, 0x0, gs_renderer_kind::kVulkan, 0x00A1B2D4},
        {"mode 2", 2, 0x0, gs_renderer_kind::kVulkan, 0x00B2C3D4},
        {"mode 0", 0, 0x0, gs_renderer_kind::kVulkan, z},
        {"16-bit depth", 1, 0x2, gs_renderer_kind::kVulkan, z},
        {"software renderer", 2, 0x0, gs_renderer_kind::kSoftware, z},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ActiveGSOptions.KickDepthMode = c.mode;
        ActiveGSRendererKind = c.kind;
        rebuildState();
        reg(gs_reg::ZBUF_1, uint64_t{c.zbufPsm} << 24);
        prim(kPoint);
        xyz2(160, 160, z);
        EXPECT_EQ(vb().vertices[0].XYZ.Z, c.z);
        EXPECT_EQ(gs->currentVertex.XYZ.Z, c.z);
    }
}

TEST_F(GSVertexKickTest, RegisterChangesFlushOnlyWhenTheKickDraws) {
    const uint64_t testBit = GSDirtyBit(GSDirtyRegister::TEST);
    // A buffered triangle, then a TEST change that matters to it.
    prim(kTriangle);
    for (int k = 0; k < 3; ++k) vertexAt(kPath[k][0], kPath[k][1]);
    reg(gs_reg::TEST_1, gs_test::regTest(1, 3, 0));
    EXPECT_EQ(gs->dirtyRegisters, testBit);

    // ADC, same class, XYOFFSET untouched: queued, nothing flushed.
    packed(gif_reg::XYZ2, gs_test::packedXyz(160, 160, 0, true));
    EXPECT_TRUE(gs->draws.empty());
    // XYZ3 likewise.
    xyz3(320, 160);
    EXPECT_TRUE(gs->draws.empty());
    // A drawing kick flushes before its vertex is stored; the queued vertices go on into the next draw.
    vertexAt(kPath[3][0], kPath[3][1]);
    ASSERT_EQ(gs->draws.size(), 1u);
    EXPECT_EQ(gs->draws[0].indexCount, 3u);
    EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::ContextChange));

    // An XYOFFSET change of the draw's context makes even an ADC vertex flush.
    rebuildState();
    prim(kTriangle);
    for (int k = 0; k < 3; ++k) vertexAt(kPath[k][0], kPath[k][1]);
    reg(gs_reg::XYOFFSET_1, gs_test::regXyoffset(16, 0));
    packed(gif_reg::XYZ2, gs_test::packedXyz(160, 160, 0, true));
    EXPECT_EQ(gs->draws.size(), 1u);

    // So does a change of primitive class.
    rebuildState();
    prim(kTriangle);
    for (int k = 0; k < 3; ++k) vertexAt(kPath[k][0], kPath[k][1]);
    prim(kSprite);
    packed(gif_reg::XYZ2, gs_test::packedXyz(160, 160, 0, true));
    EXPECT_EQ(gs->draws.size(), 1u);

    // Dirty bits with nothing buffered: the first primitive records the new environment.
    rebuildState();
    reg(gs_reg::TEST_1, gs_test::regTest(1, 3, 0));
    EXPECT_NE(gs->dirtyRegisters, 0u);
    prim(kTriangle);
    for (int k = 0; k < 3; ++k) vertexAt(kPath[k][0], kPath[k][1]);
    EXPECT_TRUE(gs->draws.empty());
    EXPECT_EQ(gs->dirtyRegisters, 0u);
    EXPECT_EQ(gs->drawEnv.ctx[0].TEST.raw, gs_test::regTest(1, 3, 0));
    EXPECT_EQ(gs->drawContextIndex, 0);
}

TEST_F(GSVertexKickTest, VertexLimitFlushesAfterTheEmissionThatReachesIt) {
    struct Case {
        const char* why;
        uint64_t type;
        uint32_t vertices;   // kicked in one tag
        uint32_t flushedAt;  // indices of the flushed draw
    };
    const Case cases[] = {
        {"points", kPoint, 20000, 16379},
        {"triangles", kTriangle, 65535, 65532},
        {"sprites", kSprite, 32800, 32766},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        rebuildState();
        // Tags of STQ, RGBA, XYZ2 loops: the loop handler takes each in one call.
        GifPacket p;
        constexpr uint32_t kLoopsPerTag = 30000;
        for (uint32_t first = 0; first < c.vertices; first += kLoopsPerTag) {
            const uint32_t loops = std::min(kLoopsPerTag, c.vertices - first);
            p.tag({.nloop = loops,
                   .pre = first == 0,
                   .prim = static_cast<uint32_t>(c.type),
                   .nreg = 3,
                   .regs = {gif_reg::STQ, gif_reg::RGBA, gif_reg::XYZ2}});
            for (uint32_t k = first; k < first + loops; ++k) {
                const int32_t* v = kPath[k % 3];
                const uint32_t x = static_cast<uint32_t>(v[0] * 16),
                               y = static_cast<uint32_t>(v[1] * 16) + (k & 1) * 16;
                p << gs_test::packedStq(0, 0, 0x3F800000) << gs_test::packedRgba(1, 2, 3, 4)
                  << gs_test::packedXyz(x, y, 0);
            }
        }
        gs_test::send<2>(*gs, p);
        ASSERT_EQ(gs->draws.size(), 1u);
        EXPECT_EQ(gs->draws[0].indexCount, c.flushedAt);
        EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::VertexCount));
        const uint32_t n = c.type == kPoint ? 1 : c.type == kSprite ? 2 : 3;
        EXPECT_EQ(ib().count, (c.vertices - c.flushedAt) / n * n);
    }
}

TEST_F(GSVertexKickTest, GrowthKeepsQueuedVerticesAndPendingIndices) {
    prim(kLineStrip);
    const uint32_t capacity = gs->maxVertices;
    for (uint32_t k = 0; k <= capacity + 1; ++k) xyz2(16 * (k % 600), 16 * (k % 7));
    EXPECT_GT(gs->maxVertices, capacity);
    EXPECT_EQ(ib().count, 2 * capacity + 2);
    for (uint32_t k = 0; k <= capacity + 1; k += 997) {
        EXPECT_EQ(vb().vertices[k].XYZ.X, 16 * (k % 600));
        if (k > 0) {
            EXPECT_EQ(ib().indices[2 * k - 1], k);
        }
    }
}

TEST_F(GSVertexKickTest, DrawBufferStreamOfRealPacketsSwitchesWithoutFlushing) {
    ActiveGSOptions.UserHacks_DrawBuffering = 1;
    rebuildState();
    // Two states drawing depth-tested, blended triangles into one frame and depth buffer; only the
    // texture differs.
    const auto texture = [](uint32_t tbp0) {
        return gs_test::regTex0({.tbp0 = tbp0, .tbw = 1, .psm = psm::C_32, .tw = 6, .th = 6, .tcc = 1});
    };
    GifPacket setup;
    setup.tag({.nloop = 7, .nreg = 1, .regs = {gif_reg::AD}})
        .ad(gs_reg::FRAME_1, gs_test::regFrame(0x10, 10, psm::C_32, 0))
        .ad(gs_reg::ZBUF_1, 0x20)
        .ad(gs_reg::TEST_1, uint64_t{1} << 16 | uint64_t{2} << 17)
        .ad(gs_reg::ALPHA_1, 0x44)  // (Cs - Cd) x As + Cd
        .ad(gs_reg::TEX0_1, texture(0x100))
        .ad(gs_reg::PRIM, kTriangle | kTme | 1 << 6)
        .ad(gs_reg::RGBAQ, gs_test::regRgbaq(128, 128, 128, 64, 0x3F800000));
    gs_test::send<2>(*gs, setup);
    const auto batch = [&](uint32_t tbp0, int px, int py) {
        GifPacket p;
        p.tag({.nloop = 4, .nreg = 1, .regs = {gif_reg::AD}})
            .ad(gs_reg::TEX0_1, texture(tbp0))
            .ad(gs_reg::XYZ2, gs_test::regXyz(px * 16, py * 16, 0))
            .ad(gs_reg::XYZ2, gs_test::regXyz((px + 16) * 16, py * 16, 0))
            .ad(gs_reg::XYZ2, gs_test::regXyz(px * 16, (py + 16) * 16, 0));
        gs_test::send<2>(*gs, p);
    };
    batch(0x100, 0, 0);    // A
    batch(0x200, 16, 0);   // B opens a second buffer
    batch(0x100, 0, 16);   // A again
    batch(0x200, 16, 16);  // B again
    EXPECT_TRUE(gs->draws.empty());
    EXPECT_EQ(gs->drawBufferCount, 2);
    EXPECT_EQ(gs->indexBuffers[0].count, 6u);
    EXPECT_EQ(gs->indexBuffers[1].count, 6u);
}

}  // namespace
