// The STQ-RGBA-XYZ loop handlers: one call per tag, one vertex per loop, their own Q rules, what they
// decode and keep, the register-change step once per call, and the two routes of a tag split across
// transfers.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "tests/moltra/GS/GSKickFixture.h"

namespace {

using gs_test::GifPacket;
using gs_test::KickFixture;
using namespace gs_test::kick;

struct Loop {
    uint32_t s, t, q;  // float bit patterns
    uint32_t r, g, b, a;
    uint32_t x, y, z;
    uint32_t f = 0;
    bool adc = false;
};

// One PACKED tag of STQ, RGBA, XYZ2 (or XYZF2) loops, PRIM from the tag.
GifPacket loopTag(uint64_t type, const std::vector<Loop>& loops, bool fog = false) {
    GifPacket p;
    p.tag({.nloop = static_cast<uint32_t>(loops.size()),
           .pre = true,
           .prim = static_cast<uint32_t>(type),
           .nreg = 3,
           .regs = {gif_reg::STQ, gif_reg::RGBA, fog ? gif_reg::XYZF2 : gif_reg::XYZ2}});
    for (const Loop& l : loops) {
        p << gs_test::packedStq(l.s, l.t, l.q) << gs_test::packedRgba(l.r, l.g, l.b, l.a);
        if (fog)
            p << gs_test::packedXyzf(l.x, l.y, l.z, l.f, l.adc);
        else
            p << gs_test::packedXyz(l.x, l.y, l.z, l.adc);
    }
    return p;
}

uint32_t bitsOf(float f) {
    return std::bit_cast<uint32_t>(f);
}

// Corners of triangles with area, one loop per corner.
std::vector<Loop> triangleLoops(uint32_t corners) {
    std::vector<Loop> loops;
    const uint32_t xy[3][2] = {{160, 160}, {1600, 320}, {480, 1600}};
    for (uint32_t k = 0; k < corners; ++k)
        loops.push_back({bitsOf(0.25f * static_cast<float>(k % 5)), bitsOf(0.5f),
                         bitsOf(1.0f + static_cast<float>(k % 3)), k & 0xFF, 2, 3, 0x80, xy[k % 3][0] + (k % 7),
                         xy[k % 3][1], 0x1000 + k});
    return loops;
}

class GSLoopHandlersTest : public KickFixture {};

TEST_F(GSLoopHandlersTest, OneTagOfTrianglesKicksEveryLoop) {
    const std::vector<Loop> loops = triangleLoops(3 * 100);
    gs_test::send<2>(*gs, loopTag(kTriangle, loops));
    EXPECT_EQ(vb().tail, 300u);
    EXPECT_EQ(ib().count, 300u);
    EXPECT_TRUE(gs->draws.empty());
    EXPECT_EQ(std::memcmp(&gs->currentVertex, &vb().vertices[299], sizeof(GSVertexGuest)), 0);
    const GSVertexGuest& last = gs->currentVertex;
    EXPECT_EQ(last.XYZ.X, loops.back().x);
    EXPECT_EQ(last.XYZ.Z, loops.back().z);
    EXPECT_EQ(last.RGBAQ.R, loops.back().r);
    EXPECT_EQ(bitsOf(last.RGBAQ.Q), loops.back().q);
    EXPECT_EQ(bitsOf(last.ST.S), loops.back().s);
}

TEST_F(GSLoopHandlersTest, LoopQGoesToTheVertexWithOnlyThePositiveZeroReplaced) {
    const uint32_t nan = 0x7FC00001;
    struct Case {
        uint32_t q, vertexQ;
    };
    const Case cases[] = {{0x00000000, 0x00800000}, {0x80000000, 0x80000000}, {nan, nan}, {bitsOf(0.5f), bitsOf(0.5f)}};
    std::vector<Loop> loops;
    for (const Case& c : cases) loops.push_back({0, 0, c.q, 0, 0, 0, 0, 160, 160, 0});
    gs_test::send<2>(*gs, loopTag(kPoint, loops));
    ASSERT_EQ(vb().tail, 4u);
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(bitsOf(vb().vertices[k].RGBAQ.Q), cases[k].vertexQ) << k;
    // internalQ receives the last loop's Q as it stands in the packet.
    EXPECT_EQ(bitsOf(gs->internalQ), bitsOf(0.5f));
    for (const uint32_t last : {0x00000000u, nan}) {
        gs_test::send<2>(*gs, loopTag(kPoint, {{0, 0, last, 0, 0, 0, 0, 160, 160, 0}}));
        EXPECT_EQ(bitsOf(gs->internalQ), last);
    }
}

TEST_F(GSLoopHandlersTest, LoopsDecodeTheirQwordsAndKeepUvAndFog) {
    reg(gs_reg::UV, gs_test::regUv(0x1234, 0x2345));
    reg(gs_reg::FOG, gs_test::regFog(0x42));
    // XYZ2 loops: colour words of 0x280 give 0x80, Z takes all 32 bits, UV and FOG stay.
    GifPacket p;
    p.tag({.nloop = 2, .pre = true, .prim = kPoint, .nreg = 3, .regs = {gif_reg::STQ, gif_reg::RGBA, gif_reg::XYZ2}});
    for (const uint64_t adc : {uint64_t{0}, uint64_t{1} << 47})
        p.qword(0, 0x3F800000)
            .qword(0x0000028000000281, 0x0000028200000283)
            .qword(0xFFFF00A0FFFF0050, 0xFFFF7FFFFEDCBA98 | adc);
    gs_test::send<2>(*gs, p);
    ASSERT_EQ(vb().tail, 1u);  // the second point carries ADC (bit 111 set)
    for (const GSVertexGuest* v : {&vb().vertices[0], &gs->currentVertex}) {
        EXPECT_EQ(v->RGBAQ.R, 0x81);
        EXPECT_EQ(v->RGBAQ.G, 0x80);
        EXPECT_EQ(v->RGBAQ.B, 0x83);
        EXPECT_EQ(v->RGBAQ.A, 0x82);
        EXPECT_EQ(v->XYZ.X, 0x50);
        EXPECT_EQ(v->XYZ.Y, 0xA0);
        EXPECT_EQ(v->XYZ.Z, 0xFEDCBA98u);
        EXPECT_EQ(v->UV.U, 0x1234);
        EXPECT_EQ(v->UV.V, 0x2345);
        EXPECT_EQ(v->FOG, 0x42u);
    }

    // XYZF2 loops: Z is bits 68-91 and F bits 100-107.
    gs_test::send<2>(*gs, loopTag(kPoint, {{0, 0, bitsOf(1.0f), 1, 2, 3, 4, 160, 160, 0xABCDEF, 0xFF}}, true));
    EXPECT_EQ(gs->currentVertex.XYZ.Z, 0xABCDEFu);
    EXPECT_EQ(gs->currentVertex.FOG, 0xFFu);
    EXPECT_EQ(gs->currentVertex.UV.U, 0x1234);
}

TEST_F(GSLoopHandlersTest, ReservedTypeOnlyStoresTheLastLoop) {
    gs_test::send<2>(*gs, loopTag(kReserved, triangleLoops(6)));
    EXPECT_EQ(vb().tail, vb().head);
    EXPECT_EQ(gs->currentVertex.XYZ.Z, 0x1005u);
}

TEST_F(GSLoopHandlersTest, RegisterChangeStepRunsOncePerCallWhateverTheAdcBits) {
    gs_test::send<2>(*gs, loopTag(kTriangle, triangleLoops(3)));
    reg(gs_reg::TEST_1, gs_test::regTest(1, 3, 0));
    std::vector<Loop> queued = triangleLoops(3);
    for (Loop& l : queued) l.adc = true;
    // The tag's PRIM keeps the class, so PRIM itself is no change that matters.
    gs_test::send<2>(*gs, loopTag(kTriangle, queued));
    ASSERT_EQ(gs->draws.size(), 1u);
    EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::ContextChange));
    EXPECT_EQ(ib().count, 0u);  // the ADC triangle is dropped
}

TEST_F(GSLoopHandlersTest, SplitTagGoesRegisterByRegisterThenThroughTheLoopHandler) {
    // Four points whose Q is a NaN: the PACKED STQ handler replaces it, the loop handler keeps it.
    const uint32_t nan = 0x7FC00001;
    std::vector<Loop> loops;
    for (uint32_t k = 0; k < 4; ++k) loops.push_back({0, 0, nan, 0, 0, 0, 0, 160 + 16 * k, 160, 0});
    const GifPacket p = loopTag(kPoint, loops);
    gs_test::send<2>(*gs, p.slice(0, 1 + 4));  // the tag, one loop and one register of the next
    gs_test::send<2>(*gs, p.slice(5, 8));
    ASSERT_EQ(vb().tail, 4u);
    const uint32_t expected[] = {0x7F7FFFFF, 0x7F7FFFFF, nan, nan};
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(bitsOf(vb().vertices[k].RGBAQ.Q), expected[k]) << k;
    EXPECT_EQ(bitsOf(gs->internalQ), nan);
    EXPECT_EQ(gs->gifPaths[2].nloop, 0u);
}

}  // namespace
