// Generated scanline functions that sample mip levels: the base-2 logarithm of q, the level a level value
// selects, the fused multiply-adds of the level formula, read back from the local record, and bilinear
// footprints read as texel pairs.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <vector>

#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "tests/moltra/GS/Renderers/SW/GSJitTestSupport.h"
#include "tests/moltra/GS/Renderers/SW/GSScanlineTestSupport.h"

namespace {

using F = GSScanlineField;
using gs_sw_test::SpanBuilder;
using isa_native::GSDrawScanlineCodeGenerator;

constexpr int kLevels = 7;

// Decal with texture alpha from mip levels; level L holds the texel (50 L + 10, 0, 0, 255) everywhere.
std::unique_ptr<SpanBuilder> mipBuilder(uint32_t mmin) {
    auto b = std::make_unique<SpanBuilder>();
    b->key.set(F::Fwrite, 1).set(F::Tfx, 1).set(F::Tcc, 1).set(F::Atst, 1).set(F::Prim, 2).set(F::Mmin, mmin);
    for (int level = 0; level < kLevels; ++level)
        for (uint32_t& t : b->texture(level)) t = SpanBuilder::rgba(50 * level + 10, 0, 0, 255);
    return b;
}

void setLevelFormula(SpanBuilder& b, float scale, float bias, float maxLevel) {
    for (int j = 0; j < 8; ++j) {
        b.c().lod_scale[j] = scale;
        b.c().lod_bias[j] = bias;
        b.c().max_level[j] = maxLevel;
    }
}

// Draws 8 pixels at the origin with the generated function; q of pixel j is q[j].
void drawGenerated(SpanBuilder& b, const float (&q)[8], bool fma) {
    gs_jit_test::MappedCode code;
    b.c().key = b.key;
    isa_native::GSDrawScanline::InitLocalForDraw(b.data, b.local);
    b.scan.t = {0.0f, 0.0f, q[0], 0.0f};
    for (int j = 0; j < 8; ++j) b.local.skip[0].q[j] = q[j] - q[0];
    GSDrawScanlineCodeGenerator g(b.key.raw, code.data(), 8192, gs_jit_test::features(2, fma));
    g.EmitRoutine();
    ASSERT_EQ(GSNewCodeGenerator::TakeEncoderError(), 0);
    reinterpret_cast<GSDrawScanlineFunction>(code.data())(8, 0, 0, b.scan, b.local);
}

// The 16.16 level value of pixel j as the blend of two levels leaves it: the level and its fraction.
int32_t levelValue(const SpanBuilder& b, int j) {
    const GSScanlineScratch& s = b.local.scratch;
    EXPECT_EQ(s.lod_fraction[2 * j], s.lod_fraction[2 * j + 1]) << "pixel " << j;
    return s.lod_level[j] * 65536 + s.lod_fraction[2 * j];
}

TEST(GSDrawScanlineCodeGeneratorLod, Log2OfQ) {
    GS_JIT_REQUIRE_AVX2();
    static constexpr struct {
        float q, log2;
        double tolerance;
    } kCases[] = {{1.0f, 0.0f, 0.0}, {2.0f, 1.0f, 0.0}, {1.5f, 0.58481f, 1e-5}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.q);
        auto b = mipBuilder(2);
        // Four levels per doubling of q, so that the level value holds log2 q in 18 fraction bits.
        setLevelFormula(*b, 4 * 65536.0f, 0.0f, 6 * 65536.0f - 1);
        const float q[8] = {c.q, c.q, c.q, c.q, c.q, c.q, c.q, c.q};
        drawGenerated(*b, q, false);
        for (int j = 0; j < 8; ++j) EXPECT_NEAR(levelValue(*b, j) / (4 * 65536.0), c.log2, c.tolerance) << j;
    }
}

TEST(GSDrawScanlineCodeGeneratorLod, LevelOneAndAHalfSelectsLevelTwoOrBlendsLevelsOneAndTwo) {
    GS_JIT_REQUIRE_AVX2();
    const float q[8] = {1, 1, 1, 1, 1, 1, 1, 1};  // log2 q is exactly 0: the level value is the offset
    static constexpr struct {
        uint32_t mmin;
        int32_t level;
        uint16_t fraction;
        uint32_t texel;
    } kCases[] = {
        {1, 2, 0, SpanBuilder::rgba(110, 0, 0, 255)},
        // 60 + ((110 - 60) x 2 x (0x8000 >> 1) >> 16)
        {2, 1, 0x8000, SpanBuilder::rgba(85, 0, 0, 255)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.mmin);
        auto b = mipBuilder(c.mmin);
        setLevelFormula(*b, -65536.0f, 0x18000, 6 * 65536.0f - 1);
        drawGenerated(*b, q, false);
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(b->local.scratch.lod_level[j], c.level) << j;
            if (c.mmin == 2) {
                EXPECT_EQ(b->local.scratch.lod_fraction[2 * j], c.fraction) << j;
            }
            EXPECT_EQ(b->frame(j, 0), c.texel) << j;
        }
    }
}

// The level formula with each multiply-add rounded once: ((c0 m + c1) m + c2)(m - 1) + e, then
// x scale + offset, clamped and rounded to 16.16.
int32_t fusedLevelValue(float q, float scale, float bias, float maxLevel) {
    const float c0 = std::bit_cast<float>(0x3E515A4Bu);
    const float c1 = std::bit_cast<float>(0xBF8649E9u);
    const float c2 = std::bit_cast<float>(0x401221A2u);
    const uint32_t bits = std::bit_cast<uint32_t>(q);
    const float e = static_cast<float>(static_cast<int32_t>((bits << 1) >> 24) - 127);
    const float m = std::bit_cast<float>((bits & 0x007FFFFF) | 0x3F800000);
    float p = std::fma(c0, m, c1);
    p = std::fma(p, m, c2);
    const float log2q = std::fma(m - 1.0f, p, e);
    float lod = std::fma(log2q, scale, bias);
    lod = lod < maxLevel ? lod : maxLevel;
    lod = lod > 0.0f ? lod : 0.0f;
    return static_cast<int32_t>(std::nearbyint(lod));
}

TEST(GSDrawScanlineCodeGeneratorLod, WithFmaTheLevelFormulaRoundsEachMultiplyAddOnce) {
    GS_JIT_REQUIRE_AVX2();
    // Pixels 0-3 take q where rounding each product and sum on its own gives a level value one apart.
    const float q[8] = {std::bit_cast<float>(0x3F458938u),
                        std::bit_cast<float>(0x3F4599EEu),
                        std::bit_cast<float>(0x3F45A240u),
                        std::bit_cast<float>(0x3F45BAE4u),
                        0.3f,
                        3.1f,
                        0.011f,
                        1.2345f};
    const float scale = -8 * 65536.0f, bias = 3 * 65536.0f + 123.0f, maxLevel = 6 * 65536.0f - 1;
    for (const uint32_t mmin : {1u, 2u}) {
        SCOPED_TRACE(mmin);
        auto b = mipBuilder(mmin);
        setLevelFormula(*b, scale, bias, maxLevel);
        drawGenerated(*b, q, true);
        for (int j = 0; j < 8; ++j) {
            const int32_t expected = fusedLevelValue(q[j], scale, bias, maxLevel);
            if (mmin == 1)
                EXPECT_EQ(b->local.scratch.lod_level[j], (expected + 0x8000) >> 16) << j;
            else
                EXPECT_EQ(levelValue(*b, j), expected) << j;
        }
    }
}

// Per-lane levels, bilinear: on a row whose footprints stay inside the repeat mask every group reads texel
// pairs; on a row that crosses the mask's edge, rows as wide as the texture make some groups read texel by
// texel, while wider rows, whose column after the texture repeats column 0, keep the pairs (a spoilt copy of
// column 0 then shows in the pixels). Each as DrawScanlineC draws.
TEST(GSDrawScanlineCodeGeneratorLod, BilinearFootprintsReadAsTexelPairsDrawWhatDrawScanlineCDraws) {
    GS_JIT_REQUIRE_AVX2();
    constexpr int kPixels = 24;
    for (uint32_t mmin : {1u, 2u})
        for (uint32_t tw : {3u, 4u}) {
            SCOPED_TRACE(testing::Message() << "mmin " << mmin << ", rows of " << (8 << tw) << " texels");
            auto b = std::make_unique<SpanBuilder>();
            b->key.set(F::Fwrite, 1).set(F::Tfx, 1).set(F::Tcc, 1).set(F::Atst, 1).set(F::Prim, 2);
            b->key.set(F::Mmin, mmin).set(F::Ltf, 1).set(F::Tw, tw);
            const size_t pitch = size_t{8} << tw;
            uint32_t seed = 12345;
            for (int level = 0; level < kLevels; ++level) {
                std::vector<uint32_t>& texels = b->texture(level, 64);
                for (uint32_t& t : texels) t = seed = seed * 1664525u + 1013904223u;
                if (pitch > 64)
                    for (size_t row = 0; row < texels.size(); row += pitch)
                        texels[row + (63 >> level) + 1] = texels[row];
            }
            for (int i = 0; i < 8; ++i) {
                b->c().uv_min[i] = 63;  // repeat within 64 x 64 texels
                b->c().uv_max[i] = 0;
                b->c().uv_wrap_mask[i] = 0xFFFF;
            }
            // q falls from 1 to about 0.5 along the span, so that its pixels take levels 0 and 1.
            setLevelFormula(*b, -65536.0f, 0x3000, 6 * 65536.0f - 1);
            const float dq = -0.02f, ds = 0.45f * 65536, dt = 0.2f * 65536;
            // Drawn with fn on rows 0 and 1, starting at u = 20 and u = 52 texels; the frame after.
            const auto drawWith = [&](GSDrawScanlineFunction fn) {
                b->c().key = b->key;
                isa_native::GSDrawScanline::InitLocalForDraw(b->data, b->local);
                for (int j = 0; j < 8; ++j) {
                    b->local.skip[0].s.f[j] = j * ds;
                    b->local.skip[0].t.f[j] = j * dt;
                    b->local.skip[0].q[j] = j * dq;
                }
                b->local.step8.stq.f[0] = 8 * ds;
                b->local.step8.stq.f[1] = 8 * dt;
                b->local.step8.stq.f[2] = 8 * dq;
                std::vector<uint32_t> frame;
                for (int row = 0; row < 2; ++row) {
                    b->scan.t = {(row == 0 ? 20.0f : 52.0f) * 65536, 7.0f * 65536, 1.0f, 0.0f};
                    fn(kPixels, 0, row, b->scan, b->local);
                    for (int x = 0; x < kPixels; ++x) frame.push_back(b->frame(x, row));
                }
                return frame;
            };
            gs_jit_test::MappedCode code;
            GSDrawScanlineCodeGenerator g(b->key.raw, code.data(), 8192, gs_jit_test::features(2, false));
            g.EmitRoutine();
            ASSERT_EQ(GSNewCodeGenerator::TakeEncoderError(), 0);
            const auto generated = reinterpret_cast<GSDrawScanlineFunction>(code.data());
            const std::vector<uint32_t> expected = drawWith(&DrawScanlineC);
            const std::vector<uint32_t> got = drawWith(generated);
            for (int i = 0; i < 2 * kPixels; ++i)
                EXPECT_EQ(got[i], expected[i]) << "pixel " << i % kPixels << " of row " << i / kPixels;

            if (pitch > 64) {
                for (int level = 0; level < kLevels; ++level)
                    for (size_t row = 0; row < 64; ++row)
                        b->levelTexels(level)[row * pitch + (63 >> level) + 1] ^= 0x00FFFFFFu;
                const std::vector<uint32_t> spoilt = drawWith(generated);
                EXPECT_NE(std::vector<uint32_t>(spoilt.begin() + kPixels, spoilt.end()),
                          std::vector<uint32_t>(expected.begin() + kPixels, expected.end()))
                    << "the row across the edge reads the column after the texture";
            }
        }
}

}  // namespace
