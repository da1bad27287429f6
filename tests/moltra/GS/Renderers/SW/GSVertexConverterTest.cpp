/*
 * Checks the routines that turn guest vertices into the software renderer's vertices, and the
 * table that selects among them. The fixture fills the table and sets the context registers that
 * supply the position offset, texture size and depth format. The tests then call the converters
 * directly and compare the scaled results, with sprites treated apart because they carry integer
 * depth and share one Q per pair.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "moltra/GS/GSLocalMemory.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"

namespace {

using namespace gs_sw_convert;

// The pixel-format table is filled by the first local memory.
class VertexConversion : public ::testing::Test {
protected:
    void SetUp() override {
        FillSwVertexConverterTable();
        // Offsets are in sixteenths of a pixel, X in the low half and Y in the high half: here 100
        // and 50 pixels.
        ctx.XYOFFSET.raw = uint64_t{100 * 16} | uint64_t{50 * 16} << 32;
        ctx.TEX0.raw = uint64_t{3} << 26 | uint64_t{2} << 30;  // 8 x 4 texels
        ctx.ZBUF.raw = uint64_t{0x30} << 24;                   // Z_32
    }
    GSVertexGuest vertex(uint16_t x, uint16_t y, uint32_t z) {
        GSVertexGuest v{};
        v.XYZ = {x, y, z};
        v.RGBAQ = {1, 2, 3, 4, 2.0f};
        v.ST = {0.5f, 0.25f};
        v.UV = {16, 32};
        v.FOG = 0x7F;
        return v;
    }

    GSLocalMemory memory;
    GSContextRegisters ctx{};
};

TEST_F(VertexConversion, TableHoldsTheRoutineOfEveryClassAndCoordinateMode) {
    for (uint32_t cls = 0; cls < 4; ++cls)
        for (int tme = 0; tme < 2; ++tme)
            for (int fst = 0; fst < 2; ++fst)
                for (int q = 0; q < 2; ++q) {
                    const bool sprite = cls == 3;
                    // The branches give the precedence: without tme, fst and q make no difference;
                    // with fst, q makes none. Classes 0 to 2 share their routines.
                    GSVertexConverter expected;
                    if (!tme)
                        expected = sprite ? ConvertSpriteUntextured : ConvertUntextured;
                    else if (fst)
                        expected = sprite ? ConvertSpriteUv : ConvertUv;
                    else if (q)
                        expected = sprite ? ConvertSpriteStqDivided : ConvertStqDivided;
                    else
                        expected = sprite ? ConvertSpriteStq : ConvertStq;
                    EXPECT_EQ(SwVertexConverterTable[GSVertexConverterIndex(cls, tme, fst, q)], expected)
                        << cls << tme << fst << q;
                }
}

TEST_F(VertexConversion, PositionsColourAndTriangleDepth) {
    const GSVertexGuest src = vertex(99 * 16 + 8, 60 * 16, 0xFFFFFFFF);
    GSVertexSW d;
    ConvertStq(ctx, &d, &src, 1);
    // (99 * 16 + 8 - 100 * 16) / 16 = -0.5, so the subtraction must be signed.
    EXPECT_FLOAT_EQ(d.p.x, -0.5f);  // left of the offset
    EXPECT_FLOAT_EQ(d.p.y, 10.0f);
    // Depth needs double precision: a float would round 4294967295 up to 4294967296.
    EXPECT_EQ(d.p.z, 4294967295.0);
    EXPECT_FLOAT_EQ(d.c.r, 128.0f);
    EXPECT_FLOAT_EQ(d.c.a, 512.0f);
    EXPECT_FLOAT_EQ(d.t.f, 0x7F * 128.0f);
    // S and T scale by 65536 and the texture size: 0.5 * 65536 * 8 = 262144. This routine passes Q
    // on undivided.
    EXPECT_FLOAT_EQ(d.t.s, 0.5f * 65536 * 8);
    EXPECT_FLOAT_EQ(d.t.t, 0.25f * 65536 * 4);
    EXPECT_FLOAT_EQ(d.t.q, 2.0f);

    ConvertUv(ctx, &d, &src, 1);
    // UV counts sixteenths of a texel, so 16 * 4096 = 65536 is one texel in the scale used for S.
    EXPECT_FLOAT_EQ(d.t.s, 16 * 4096.0f);
    EXPECT_FLOAT_EQ(d.t.t, 32 * 4096.0f);
    ConvertUntextured(ctx, &d, &src, 1);
    // d still holds the UV results, so the zeros show that the routine writes these fields itself.
    EXPECT_EQ(d.t.s, 0.0f);
    EXPECT_EQ(d.t.t, 0.0f);
}

TEST_F(VertexConversion, SpriteOverA24BitDepthBufferClampsTheIntegerDepth) {
    ctx.ZBUF.raw = uint64_t{0x31} << 24;  // Z_24
    const GSVertexGuest src = vertex(100 * 16, 50 * 16, 0xFFFFFFFF);
    GSVertexSW d;
    ConvertSpriteUntextured(ctx, &d, &src, 1);
    uint32_t z;
    // For sprites t.f holds the bits of an integer depth, here clamped from 0xFFFFFFFF to the
    // 24-bit maximum.
    std::memcpy(&z, &d.t.f, sizeof z);
    EXPECT_EQ(z, 0x00FFFFFFu);
    float lanes[2];
    // The depth occupies t.f, so fog moves to the second float within the eight bytes of p.z.
    std::memcpy(lanes, &d.p.z, sizeof lanes);
    EXPECT_EQ(lanes[0], -1.0f);
    EXPECT_FLOAT_EQ(lanes[1], 0x7F * 128.0f);
}

TEST_F(VertexConversion, DividedSpriteUsesTheSecondVertexQForBoth) {
    // Two sprites of two vertices each, with four different Q values, so a wrong choice of Q
    // changes a result.
    GSVertexGuest src[4] = {vertex(0, 0, 0), vertex(16, 16, 0), vertex(0, 0, 0), vertex(16, 16, 0)};
    src[0].RGBAQ.Q = 1.0f;
    src[1].RGBAQ.Q = 4.0f;
    src[2].RGBAQ.Q = 8.0f;
    src[3].RGBAQ.Q = 2.0f;
    GSVertexSW d[4];
    ConvertSpriteStqDivided(ctx, d, src, 4);
    const float sScale = 65536 * 8;
    // The first pair divides by 4, giving 65536, and the second by 2, giving 131072.
    EXPECT_FLOAT_EQ(d[0].t.s, 0.5f / 4 * sScale);
    EXPECT_FLOAT_EQ(d[1].t.s, 0.5f / 4 * sScale);
    EXPECT_FLOAT_EQ(d[2].t.s, 0.5f / 2 * sScale);
    EXPECT_FLOAT_EQ(d[3].t.s, 0.5f / 2 * sScale);
    // Triangles divide by their own Q.
    GSVertexSW t[2];
    ConvertStqDivided(ctx, t, src, 2);
    EXPECT_FLOAT_EQ(t[0].t.s, 0.5f * sScale);
    EXPECT_FLOAT_EQ(t[1].t.s, 0.5f / 4 * sScale);
}

}  // namespace
