/*
 * Sends register writes as GIF packets to a software renderer, draws a small batch and checks the
 * scanline key and draw constants selected for it. The fixture keeps one renderer per test, and
 * registers persist between batches, so a later step sends just what differs from the set-up or
 * the step before. Each selection fills a new data object, which the expectations then read. Draw
 * bounds and dither expansion are checked by direct calls, without a renderer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/SW/GSRasterizerData.h"
#include "moltra/GS/Renderers/SW/GSRendererSW.h"
#include "moltra/GS/Renderers/SW/GSVertexConverterTable.h"
#include "tests/moltra/GS/GSGifPacketBuilder.h"

namespace {

using isa_native::GSRendererSW;
using namespace gs_test;

// The tag's loop count equals the number of writes and its single descriptor 0xE means address
// plus data, so every qword names its own register.
void send(GSState& gs, std::initializer_list<std::pair<uint8_t, uint64_t>> writes) {
    GifPacket p;
    p.tag({static_cast<uint32_t>(writes.size()), true, false, 0, kPacked, 1, {0xE}});
    for (const auto& [reg, value] : writes) p.ad(reg, value);
    gs.ProcessGifPacket<2>(p.data(), p.qwords());
}

// GS positions have 4 fraction bits, hence x 16: pixel 40 becomes 640.
uint64_t xyz(int x, int y) {
    return regXyz(static_cast<uint32_t>(x * 16), static_cast<uint32_t>(y * 16), 0);
}

// TEST: ATE 0, ATST [3:1], AREF [11:4], AFAIL [13:12], DATE 14, DATM 15, ZTE 16, ZTST [18:17].
uint64_t test(uint32_t ate, uint32_t atst, uint32_t aref, uint32_t date, uint32_t zte, uint32_t ztst) {
    // AFAIL and DATM stay 0. For example, test(0, 0, 0, 0, 1, 1) is 0x30000: depth test on, with
    // the method that passes always.
    return ate | atst << 1 | aref << 4 | uint64_t{date} << 14 | uint64_t{zte} << 16 | uint64_t{ztst} << 17;
}

// The draw state the renderer selects for a batch: the batch is drawn, then its state is selected again from
// what the draw left (registers, trace and vertices).
class DrawPreparation : public ::testing::Test {
protected:
    void SetUp() override {
        FillSwVertexConverterTable();
        gs = std::make_unique<GSRendererSW>(0);
        // A frame width of 10 means 10 x 64 = 640 pixels, which the scissor covers exactly.
        // PRMODECONT 1 makes the attribute bits come from PRIM, where select() puts them.
        send(*gs, {{gs_reg::FRAME_1, regFrame(0, 10, 0, 0)},
                   {gs_reg::ZBUF_1, 200 | uint64_t{0x30} << 24},
                   {gs_reg::SCISSOR_1, regScissor(0, 639, 0, 447)},
                   {gs_reg::TEST_1, test(0, 0, 0, 0, 1, 1)},
                   {gs_reg::PRMODECONT, 1}});
    }

    // Draws a batch whose vertices have the colours given, then returns whether its state was selected.
    bool select(uint32_t type, uint32_t attributes, const std::vector<std::pair<int, int>>& at,
                const std::vector<uint64_t>& colours) {
        std::vector<std::pair<uint8_t, uint64_t>> writes = {{gs_reg::PRIM, regPrim(type, attributes)}};
        for (size_t i = 0; i < at.size(); ++i) {
            // RGBAQ goes before XYZ2 because the position write completes the vertex with the
            // colour current at that moment. The modulo repeats a short list: two colours over
            // three vertices give first, second, first.
            writes.push_back({gs_reg::RGBAQ, colours[i % colours.size()]});
            writes.push_back({gs_reg::XYZ2, xyz(at[i].first, at[i].second)});
        }
        GifPacket p;
        p.tag({static_cast<uint32_t>(writes.size()), true, false, 0, kPacked, 1, {0xE}});
        for (const auto& [reg, value] : writes) p.ad(reg, value);
        gs->ProcessGifPacket<2>(p.data(), p.qwords());
        // Taken before the flush so that it can be put back afterwards; the second selection needs
        // the vertex count as well as the vertices.
        const uint32_t stored = gs->currentVertexBuffer->tail;
        gs->FlushDraws(GSFlushReason::Unknown);
        gs->currentVertexBuffer->tail = stored;  // the vertices are still in the buffer
        data = std::make_unique<GSRendererSW::SharedData>();
        data->prim_class = static_cast<int32_t>(gs->vertexTrace.primClass);
        data->bounds = GSRendererSW::DrawBounds(gs->vertexTrace.minXyzf, gs->vertexTrace.maxXyzf,
                                                gs->vertexTrace.primClass, false);
        // Right and bottom are exclusive here, so the register's 639 and 447 become 640 and 448.
        data->scissor = {0, 0, 640, 448};
        const bool selected = gs->SelectDrawState(*data);
        // Empties the buffer again, so that a further select() in the same test starts with its
        // own vertices.
        gs->currentVertexBuffer->tail = 0;
        return selected;
    }
    // Valid after select(), whichever result it returned; before the first call data is null.
    GSScanlineKey key() const { return data->draw_constants.key; }

    std::unique_ptr<GSRendererSW> gs;
    std::unique_ptr<GSRendererSW::SharedData> data;
};

const std::vector<std::pair<int, int>> kTriangle = {{0, 0}, {40, 0}, {0, 40}};
// 128 is the neutral factor of modulation, and 0x3F800000 is Q = 1.0f.
const std::vector<uint64_t> kWhite = {regRgbaq(128, 128, 128, 128, 0x3F800000)};
// Alpha runs from 0x10 to 0xF0, across the reference 0x80, so no single outcome of the alpha test
// fits the whole batch.
const std::vector<uint64_t> kAlphaRamp = {regRgbaq(10, 10, 10, 0x10, 0x3F800000), regRgbaq(10, 10, 10, 0xF0, 0x3F800000)};

TEST(DrawBounds, PointsAndLinesRoundTrianglesAndSpritesCoverCentres) {
    const float lo[4] = {10.2f, 20.7f, 0, 0}, hi[4] = {30.5f, 40.0f, 0, 0};
    // Minimums round up, 10.2 to 11; maximums become one past their whole part, 30.5 to 31 and
    // 40.0 to 41.
    EXPECT_EQ(GSRendererSW::DrawBounds(lo, hi, 2, false), (GSRect{11, 21, 31, 41}));
    // The last argument widens the rectangle by one pixel on every side.
    EXPECT_EQ(GSRendererSW::DrawBounds(lo, hi, 2, true), (GSRect{10, 20, 32, 42}));
    // A point rounds to pixel 6 and covers 6 to 7; the triangle rule would give 6 to 6, which is
    // empty.
    const float p[4] = {5.5f, 5.5f, 0, 0};
    EXPECT_EQ(GSRendererSW::DrawBounds(p, p, 0, false), (GSRect{6, 6, 7, 7}));
}

TEST_F(DrawPreparation, AlphaTestGreaterBecomesGreaterOrEqualWithTheNextReference) {
    // Alpha is a whole number, so "greater than 0x80" (6) equals "at least 0x81" (5). In the same
    // way "less than 0x80" (2) becomes "at most 0x7F" (3).
    send(*gs, {{gs_reg::TEST_1, test(1, 6, 0x80, 0, 1, 1)}});
    ASSERT_TRUE(select(3, 1, kTriangle, kAlphaRamp));
    EXPECT_EQ(key().atst(), 5u);
    EXPECT_EQ(data->draw_constants.alpha_ref[0], 0x81u);
    send(*gs, {{gs_reg::TEST_1, test(1, 2, 0x80, 0, 1, 1)}});  // less
    ASSERT_TRUE(select(3, 1, kTriangle, kAlphaRamp));
    EXPECT_EQ(key().atst(), 3u);
    EXPECT_EQ(data->draw_constants.alpha_ref[0], 0x7Fu);
}

TEST_F(DrawPreparation, DestinationAlphaTestByFrameFormat) {
    send(*gs, {{gs_reg::FRAME_1, regFrame(0, 10, psm::C_24, 0)}, {gs_reg::TEST_1, test(0, 0, 0, 1, 1, 1)}});
    EXPECT_FALSE(select(3, 0, kTriangle, kWhite)) << "24-bit frame";
    // TEST_1 still holds the destination alpha test from the previous send. A 16-bit pixel has an
    // alpha bit to test, so the frame must be read.
    send(*gs, {{gs_reg::FRAME_1, regFrame(0, 10, psm::C_16, 0)}});
    ASSERT_TRUE(select(3, 0, kTriangle, kWhite));
    EXPECT_TRUE(key().date());
    EXPECT_TRUE(key().rfb());
    EXPECT_EQ(key().fpsm(), 2u);
}

TEST_F(DrawPreparation, DepthTestNeverWritesNothingAndIsDropped) {
    send(*gs, {{gs_reg::TEST_1, test(0, 0, 0, 0, 1, 0)}});
    EXPECT_FALSE(select(3, 0, kTriangle, kWhite));
}

TEST_F(DrawPreparation, SpritesOnEightPixelColumnsDrawWholeGroups) {
    // Both edges are multiples of 8, so every group of 8 is fully covered. A right edge of 63
    // leaves pixel 63 out of the last group, which then needs its mask.
    ASSERT_TRUE(select(6, 0, {{8, 0}, {64, 16}}, kWhite));
    EXPECT_TRUE(key().notest());
    ASSERT_TRUE(select(6, 0, {{8, 0}, {63, 16}}, kWhite));
    EXPECT_FALSE(key().notest());
}

TEST_F(DrawPreparation, MasksInTheFormatsPixelForms) {
    send(*gs, {{gs_reg::FRAME_1, regFrame(0, 10, psm::C_16, 0x80F800F8)}});
    ASSERT_TRUE(select(6, 0, {{0, 0}, {16, 16}}, kWhite));
    // Red bits 3-7 to 0-4, green 11-15 to 5-9, blue 19-23 to 10-14, alpha bit 31 to 15.
    EXPECT_EQ(data->draw_constants.frame_mask, 0xFFFF801Fu | 0x7C00u);
}

// A 16 x 16 32-bit texture with its alpha taking part, modulated.
uint64_t tex0(uint32_t tfx = 0) {
    // Width and height are stored as logarithms, 4 for 16 texels. The operands are 64-bit because
    // the fields from the height upwards pass bit 31.
    return uint64_t{0x2000} | uint64_t{1} << 14 | uint64_t{psm::C_32} << 20 | uint64_t{4} << 26 | uint64_t{4} << 30 |
           uint64_t{1} << 34 | uint64_t{tfx} << 35;
}

TEST_F(DrawPreparation, TextureRules) {
    {
        SCOPED_TRACE("modulate with every colour 128 becomes decal");
        send(*gs, {{gs_reg::TEX0_1, tex0()}, {gs_reg::CLAMP_1, 1 | 1 << 2}});
        ASSERT_TRUE(select(6, 2 | 0x20, {{0, 0}, {16, 16}}, kWhite));
        EXPECT_EQ(key().tfx(), 1u);
        // A single blue of 127 is enough to keep modulation, since texel x 127 / 128 is no longer
        // the texel.
        ASSERT_TRUE(select(6, 2 | 0x20, {{0, 0}, {16, 16}}, {regRgbaq(128, 128, 127, 128, 0x3F800000)}));
        EXPECT_EQ(key().tfx(), 0u);
    }
    {
        SCOPED_TRACE("region repeat keeps MAXU unmasked, and the copies cover what it reaches");
        send(*gs, {{gs_reg::CLAMP_1, regClamp(3, 1, 5, 600, 0, 0)}});
        ASSERT_TRUE(select(6, 2 | 0x20, {{0, 0}, {16, 16}}, kWhite));
        EXPECT_EQ(data->draw_constants.uv_min[0], 5u);
        EXPECT_EQ(data->draw_constants.uv_max[0], 600u);
        EXPECT_EQ(data->draw_constants.uv_wrap_mask[0], 0xFFFFu);
        EXPECT_EQ(data->draw_constants.uv_max[4], 15u);
        // The farthest texel checked lies 600 columns along row 15. With rows of 16 texels that
        // would be index 840, in the 53rd row, far beyond the texture's own 16.
        EXPECT_GT(data->texture_min_rows * (8u << key().tw()), 15u * (8u << key().tw()) + 600u);
    }
}

TEST_F(DrawPreparation, MipmapLevelsUpToSix) {
    struct Case {
        uint32_t mmin;
        uint32_t keyMmin;
        float maxLevel;
    };
    // TEX1: LCM 0, MXL [4:2], MMAG 5, MMIN [8:6].
    for (const Case& c : {Case{2, 1, 6 * 65536.0f}, Case{3, 2, 6 * 65536.0f - 1}}) {
        send(*gs, {{gs_reg::TEX0_1, tex0()},
                   {gs_reg::TEX1_1, uint64_t{7} << 2 | uint64_t{c.mmin} << 6 | uint64_t{16} << 32},  // K 1.0
                   {gs_reg::CLAMP_1, 1 | 1 << 2},
                   {gs_reg::ST, regSt(0, 0)}});
        ASSERT_TRUE(select(3, 2, kTriangle, kWhite));
        EXPECT_EQ(key().mmin(), c.keyMmin);
        EXPECT_FALSE(key().lcm());
        EXPECT_EQ(data->draw_constants.max_level[0], c.maxLevel);
        // MXL asks for level 7 but the limit is 6, so slots 0 to 6 are filled and the last stays
        // null.
        for (int i = 0; i <= 6; ++i) EXPECT_NE(data->textures[i].texture, nullptr) << i;
        EXPECT_EQ(data->textures[7].texture, nullptr);
    }
}

TEST(ExpandDitherMatrix, LaysOutAllFourRows) {
    // Row i, column j holds (4i + j) mod 8 as a signed 3-bit value.
    uint64_t dimx = 0;
    // Entries sit 4 bits apart, 16 bits per matrix row.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) dimx |= uint64_t((4 * i + j) & 7) << (16 * i + 4 * j);
    int16_t rows[64];
    isa_native::ExpandDitherMatrix(rows, dimx);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const int raw = (4 * i + j) & 7;
            // Sign extension of 3 bits: 4 to 7 become -4 to -1, so rows 1 and 3 are negative
            // throughout.
            const int16_t e = static_cast<int16_t>(raw >= 4 ? raw - 8 : raw);
            // Each matrix row expands to 16 values: every entry twice in the first eight, then
            // every entry followed by a zero.
            EXPECT_EQ(rows[16 * i + 2 * j], e);
            EXPECT_EQ(rows[16 * i + 2 * j + 1], e);
            EXPECT_EQ(rows[16 * i + 8 + 2 * j], e);
            EXPECT_EQ(rows[16 * i + 8 + 2 * j + 1], 0);
        }
}

}  // namespace
