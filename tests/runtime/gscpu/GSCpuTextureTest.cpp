/*
 * Checks texture sampling against fixed values and against simpler reference code: alpha
 * expansion, coordinate wrapping, nearest and bilinear filtering, texture functions, palette
 * building and float conversion. Most tests write texels into the attached memory with
 * PixelWriter, describe the texture in a primitive record and read it back through a
 * TextureSampler, building a new sampler after each change to the record. The AVX2 paths must
 * equal the scalar ones bit for bit, and those tests are skipped where the host does not report
 * AVX2. Random inputs come from fixed seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>

#include "runtime/gscpu/GSCpuFloat.h"
#include "runtime/gscpu/GSCpuTexture.h"
#include "runtime/gscpu/GSRasterBackend.h"
#include "tests/runtime/gscpu/GsCpuTestSupport.h"

namespace {

using gscpu_test::AttachedBackend;
using gscpu_test::record;

constexpr uint32_t kTexture = 64;  // block of the texture: page 2

// Pairs the attached memory with a sprite record that samples the texture at kTexture. The record
// is open to the tests, which adjust fields such as texa or bilinear before they sample.
struct SamplerFixture : AttachedBackend {
    GsPrimitiveRecord r = record(6, {});

    SamplerFixture(uint8_t psm) { gscpu_test::texture(r, kTexture, psm); }
    // Builds a sampler per call, so changes made to r since the last call take effect. Both axes
    // name texel 0 twice with weight 0, which gives texel (0, 0) whether or not the record asks
    // for bilinear filtering. There is no page cache and no palette.
    uint32_t texel00() {
        TextureSampler sampler(r, backend.DrawTarget(), nullptr, nullptr);
        return sampler.FetchTexel({0, 0, 0}, {0, 0, 0});
    }
};

TEST(GSCpuSampling, SixteenBitTexelsTakeTheirAlphaFromTexa) {
    struct Case {
        uint32_t texel;
        uint8_t aem;
        uint32_t want;
    };
    // Bit 15 of the texel picks the alpha: clear takes the first texa value, 0x40, and set takes
    // the last, 0x7F. With aem set, a texel that is zero throughout becomes transparent instead.
    // 0x8000 is black too but has its bit set, so it keeps 0x7F, and 0x001F is not black, so it
    // keeps 0x40 with red widened to 31 << 3 = 0xF8.
    const Case cases[] = {{0x0000, 1, 0x0000'0000}, {0x0000, 0, 0x4000'0000}, {0x8000, 0, 0x7F00'0000},
                          {0x8000, 1, 0x7F00'0000}, {0x001F, 1, 0x4000'00F8}};
    for (const Case& c : cases) {
        // The cast to int makes the trace print a number, as a uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(testing::Message() << c.texel << " aem " << int{c.aem});
        SamplerFixture f(kPsmCt16);
        f.r.texa = {0x40, c.aem, 0x7F};
        PixelWriter(kPsmCt16)(f.vram.data(), kTexture, 1, 0, 0, c.texel);
        EXPECT_EQ(f.texel00(), c.want);
    }
}

TEST(GSCpuSampling, BlackPsmct24TexelWithAemIsTransparentBlack) {
    SamplerFixture f(kPsmCt24);
    f.r.texa = {0x80, 1, 0x80};
    // Writing in the 32-bit format fills the top byte, which a 24-bit read must ignore both as
    // alpha and when it decides whether the texel is black.
    PixelWriter(kPsmCt32)(f.vram.data(), kTexture, 1, 0, 0, 0xFF00'0000);  // byte 3 is not part of the texel
    EXPECT_EQ(f.texel00(), 0u);
    f.r.texa.aem = 0;
    // Without aem, black is treated like any other colour and takes the first texa value, 0x80.
    EXPECT_EQ(f.texel00(), 0x8000'0000u);
}

TEST(GSCpuSampling, WrapModes) {
    struct Case {
        const char* why;
        int32_t c;
        uint32_t mode, min, max;
        int32_t want;
    };
    // Coordinates are wrapped for a size of 64. Region repeat gives (0x35 & 0x0F) | 0x20 = 0x25.
    // Region clamp uses only its own bounds, so 900 becomes 100 although that lies beyond the last
    // texel, 63.
    const Case cases[] = {
        {"region repeat masks and sets bits", 0x35, kWrapRegionRepeat, 0x0F, 0x20, 0x25},
        {"repeat wraps negative values", -1, kWrapRepeat, 0, 0, 63},
        {"clamp below", -5, kWrapClamp, 0, 0, 0},
        {"clamp above", 70, kWrapClamp, 0, 0, 63},
        {"region clamp below", 3, kWrapRegionClamp, 5, 10, 5},
        {"region clamp above, whatever the size", 900, kWrapRegionClamp, 5, 100, 100},
    };
    for (const Case& c : cases) EXPECT_EQ(WrapTexCoord(c.c, 64, c.mode, c.min, c.max), c.want) << c.why;
}

TEST(GSCpuSampling, AxesOfNearestAndBilinearSampling) {
    SamplerFixture f(kPsmCt32);
    const TextureSampler nearest(f.r, f.backend.DrawTarget(), nullptr, nullptr);
    // A floor would give -1 here, which repeat would turn into column 63.
    EXPECT_EQ(nearest.AxisU(-0.5f).c0, 0);  // truncation towards zero
    EXPECT_EQ(nearest.AxisU(5.9f).c0, 5);
    f.r.bilinear = 1;
    const TextureSampler bilinear(f.r, f.backend.DrawTarget(), nullptr, nullptr);
    // Bilinear sampling moves the coordinate back by half a texel and takes the floor: 0.0 - 0.5 =
    // -0.5 gives column -1, wrapped to 63, and the remaining fraction 0.5 is the weight of the
    // second column, 0.
    const TexelAxis at0 = bilinear.AxisU(0.0f);
    EXPECT_EQ(at0.c0, 63);
    EXPECT_EQ(at0.c1, 0);
    EXPECT_FLOAT_EQ(at0.w, 0.5f);
}

TEST(GSCpuSampling, BilinearRoundsHalvesAwayFromZeroAndNanWeightsToZero) {
    SamplerFixture f(kPsmCt32);
    f.r.bilinear = 1;
    // Both rows are alike, so the vertical weight has no effect and the expected value depends on
    // the horizontal blend alone.
    for (uint32_t y = 0; y < 2; ++y) {
        PixelWriter(kPsmCt32)(f.vram.data(), kTexture, 1, 0, y, 0x0000'0000);
        PixelWriter(kPsmCt32)(f.vram.data(), kTexture, 1, 1, y, 0xFF01'00FF);
    }
    TextureSampler sampler(f.r, f.backend.DrawTarget(), nullptr, nullptr);
    // Halfway between the columns, 255 gives 127.5 and rounds to 0x80, while 1 gives 0.5 and
    // rounds to 1. The second case matters because rounding halves to even would give 0.
    EXPECT_EQ(sampler.FetchTexel({0, 1, 0.5f}, {0, 1, 0.25f}), 0x8001'0080u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN spreads from the horizontal blend through every channel, and the result must be 0 in
    // all of them, alpha included.
    EXPECT_EQ(sampler.FetchTexel({0, 1, nan}, {0, 1, 0.0f}), 0u);
}

// Channel by channel in single floats: the blend the four-channel filter must reproduce bit for bit.
uint32_t channelByChannelBilinear(const uint32_t t[4], float uw, float vw) {
    // The texels are ordered (0, 0), (1, 0), (0, 1), (1, 1), and uw and vw are the weights of the
    // second column and the second row.
    uint32_t out = 0;
    for (uint32_t shift = 0; shift < 32; shift += 8) {
        const float t00 = static_cast<float>((t[0] >> shift) & 0xFF), t10 = static_cast<float>((t[1] >> shift) & 0xFF);
        const float t01 = static_cast<float>((t[2] >> shift) & 0xFF), t11 = static_cast<float>((t[3] >> shift) & 0xFF);
        // The order of operations is part of the reference: first along both rows, then between
        // them, each as a + (b - a) * w. An algebraically equal form can round differently and
        // break the exact comparison.
        const float top = t00 + (t10 - t00) * uw;
        const float bottom = t01 + (t11 - t01) * uw;
        const float v = top + (bottom - top) * vw;
        uint32_t byte = 0;
        // Testing the range first keeps the cast below defined. Infinity ends as 255, while NaN
        // fails both comparisons and leaves 0.
        if (v >= 255.0f) {
            byte = 255;
        } else if (v > 0.0f) {
            byte = static_cast<uint32_t>(v);
            // Looks at the fraction instead of adding 0.5 before truncating, because that sum can
            // itself round up: 0.49999997f + 0.5f is 1.0f, which would turn a value below one half
            // into 1.
            byte += v - static_cast<float>(byte) >= 0.5f ? 1 : 0;
        }
        out |= byte << shift;
    }
    return out;
}

TEST(GSCpuSampling, BilinearFilterMatchesTheChannelByChannelBlend) {
    SamplerFixture f(kPsmCt32);
    f.r.bilinear = 1;
    std::mt19937 rng(108);
    const float inf = std::numeric_limits<float>::infinity();
    // Weights outside 0 to 1 push the blend past both ends of the byte range, and infinities can
    // also produce NaN, for example when two equal texels give 0 * inf.
    const float edges[] = {0.0f, 0.5f, 1.0f, 0.25f, 0.75f, 1.5f, -0.5f, 1e30f, inf, -inf};
    for (int iteration = 0; iteration < 4000; ++iteration) {
        uint32_t t[4];
        for (uint32_t i = 0; i < 4; ++i) {
            // Every fourth round uses only all-zero or all-one texels, which gives the largest
            // differences between neighbours.
            t[i] = iteration % 4 == 0 ? (rng() % 2 ? 0xFFFF'FFFFu : 0u) : static_cast<uint32_t>(rng());
            PixelWriter(kPsmCt32)(f.vram.data(), kTexture, 1, i & 1, i >> 1, t[i]);
        }
        const auto weight = [&] {
            // A quarter of the weights are edge values. The others are multiples of 1/4096 from 0
            // to 1, both ends included.
            return rng() % 4 == 0 ? edges[rng() % std::size(edges)] : static_cast<float>(rng() % 4097) / 4096.0f;
        };
        const float uw = weight(), vw = weight();
        TextureSampler sampler(f.r, f.backend.DrawTarget(), nullptr, nullptr);
        EXPECT_EQ(sampler.FetchTexel({0, 1, uw}, {0, 1, vw}), channelByChannelBilinear(t, uw, vw))
            << iteration << " weights " << uw << " " << vw;
    }
}

TEST(GSCpuSampling, TextureFunctions) {
    struct Case {
        uint32_t tfx;
        bool tcc;
        uint32_t vertex, texel, want;
    };
    // MODULATE computes texel * vertex >> 7 per channel, so 0x80 stands for 1.0: in the third case
    // 0xFF * 0x20 >> 7 = 0x3F. Without tcc the alpha is the vertex's, here 0x40. The highlight
    // functions add the vertex alpha to the modulated colour, 0x30 + 0x40 = 0x70. HIGHLIGHT also
    // adds it to the texel alpha, 0x10 short of nothing for HIGHLIGHT2, which keeps the texel's
    // 0x10.
    const Case cases[] = {
        {0, true, 0x8080'8080, 0x8080'8080, 0x8080'8080},  // MODULATE by 1.0
        {0, true, 0xFFFF'FFFF, 0xFFFF'FFFF, 0xFFFF'FFFF},  // clamped from 0x1FC
        {0, false, 0x4020'1008, 0x80FF'FFFF, 0x403F'1F0F},
        {1, false, 0x1122'3344, 0x5566'7788, 0x1166'7788},  // DECAL
        {2, true, 0x4080'8080, 0x4010'2030, 0x8050'6070},   // HIGHLIGHT
        {3, true, 0x4080'8080, 0x1010'2030, 0x1050'6070},   // HIGHLIGHT2
    };
    for (const Case& c : cases) EXPECT_EQ(TextureFunction(c.tfx, c.tcc, c.vertex, c.texel), c.want) << c.tfx;
}

TEST(GSCpuSampling, VectorTextureFunctionsMatchTheScalarOnes) {
    if (HostSpanIsa() != SpanIsa::Avx2) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(104);
    for (uint32_t tfx = 0; tfx < 4; ++tfx)
        for (bool tcc : {false, true})
            for (uint32_t n : {3u, 8u, 13u}) {
                uint32_t vertex[16], texel[16], out[16] = {};
                // White is mixed into both inputs at different strides, so that saturation is met
                // alone and, at index 0, on both sides at once.
                for (uint32_t i = 0; i < 16; ++i) {
                    vertex[i] = i % 4 == 0 ? 0xFFFF'FFFFu : static_cast<uint32_t>(rng());
                    texel[i] = i % 5 == 0 ? 0xFFFF'FFFFu : static_cast<uint32_t>(rng());
                }
                TextureFunctionAvx2(tfx, tcc, vertex, texel, n, out);
                // The counts cover less than one group of eight, exactly one, and one plus five
                // more. Elements from n on must keep their zeros, so a partial group may not store
                // its unused lanes.
                for (uint32_t i = 0; i < 16; ++i)
                    EXPECT_EQ(out[i], i < n ? TextureFunction(tfx, tcc, vertex[i], texel[i]) : 0u)
                        << "tfx " << tfx << " tcc " << tcc << " n " << n << " #" << i;
            }
}

TEST(GSCpuSampling, Csm1PaletteWithOffsetFifteenUsesTheLastSixteenEntries) {
    GsPrimitiveRecord r = record(6, {});
    r.context.tex0.psm = kPsmT8;
    r.context.tex0.cpsm = kPsmCt32;
    r.context.tex0.csm = 0;
    r.context.tex0.csa = 15;
    uint16_t clut[512] = {};
    // The CLUT holds 32-bit entries split in two: low halves in the first 256 slots, high halves
    // in the next 256. Entry k therefore reads 0x8000 | k above k, which identifies it in the
    // result.
    for (uint32_t k = 0; k < 256; ++k) {
        clut[k] = static_cast<uint16_t>(k);
        clut[k + 256] = static_cast<uint16_t>(0x8000 | k);
    }
    uint32_t palette[256];
    BuildPalette(clut, r, palette);
    // Offset 15 starts at entry 15 * 16 = 240 and leaves only the low four bits of an index to
    // choose from there: 17 gives 240 + 1 = 241. Adding 240 and wrapping at 256 would give entry 1
    // instead.
    EXPECT_EQ(palette[17], 0x80F1'00F1u);  // entry 241
    EXPECT_EQ(palette[5], 0x80F5'00F5u);   // entry 245
    EXPECT_EQ(palette[255], 0x80FF'00FFu);
}

TEST(GSCpuSampling, AFormatWithoutAReaderSamplesMagenta) {
    // Filtering four magenta texels gives magenta again, so both sampling modes must agree.
    for (uint8_t bilinear : {0, 1}) {
        SamplerFixture f(0x09);
        f.r.bilinear = bilinear;
        EXPECT_EQ(f.texel00(), 0xFFFF'00FFu);
    }
}

// The eight-lane fetches against single fetches, for every format, on a buffer that starts inside a page: random
// texels, coordinates over the whole texture (so footprints wrap at its edges and cross page and block borders),
// runs of every length up to 32, weights in sixteenths and not, and the page cache left on the page of the last
// texel read.
TEST(GSCpuSampling, LaneFetchesMatchSingleFetchesAndLeaveThePageCacheAlike) {
    if (HostSpanIsa() != SpanIsa::Avx2) GTEST_SKIP() << "no AVX2";
    AttachedBackend f;
    std::mt19937 rng(26);
    // Random bytes are valid input for each format, so one fill serves the whole loop.
    for (uint8_t& b : f.vram) b = static_cast<uint8_t>(rng());
    PaletteSnapshot palette;
    for (uint32_t& c : palette.colours) c = static_cast<uint32_t>(rng());
    for (uint32_t psm : kSupportedPsms)
        for (uint32_t tbp0 : {64u, 69u})
            for (uint64_t clamp : {uint64_t{0}, uint64_t{1 | 1 << 2},  // repeat; clamp
                                   // region clamp to 7..100 in u, region repeat (v & 0x1F) | 0x40 in v
                                   2 | 3 << 2 | 7 << 4 | 100 << 14 | uint64_t{0x1F} << 24 | uint64_t{0x40} << 34}) {
                SCOPED_TRACE(testing::Message() << "psm " << psm << " tbp0 " << tbp0 << " clamp " << clamp);
                GsPrimitiveRecord r = record(3, {});
                gscpu_test::texture(r, tbp0, static_cast<uint8_t>(psm));
                // A buffer width of 2 means 128 pixels, the same as the texture width, so rows
                // follow each other without a gap.
                r.context.tex0.tbw = 2;
                r.textureWidth = r.textureHeight = 128;
                r.context.clamp = clamp;
                r.texa = {0x40, static_cast<uint8_t>(rng() & 1), 0xC0};
                // Gives sixteenths from -2 to 129.9375, which passes both edges of the 128-texel
                // texture.
                const auto position = [&] { return static_cast<float>(rng() % (132 * 16)) / 16.0f - 2.0f; };
                for (int iteration = 0; iteration < 24; ++iteration) {
                    // Nearest: one to three groups of eight lanes, some of the last group's fetched.
                    r.bilinear = 0;
                    // Each path has its own cache, new in every iteration, so that the pages they
                    // end on can be compared.
                    TexturePageCache laneCache, singleCache;
                    TextureSampler lanes(r, f.backend.DrawTarget(), &laneCache, &palette);
                    TextureSampler single(r, f.backend.DrawTarget(), &singleCache, &palette);
                    ASSERT_TRUE(lanes.LaneFetches());
                    const uint32_t groups = 1 + static_cast<uint32_t>(iteration) % 3;
                    alignas(32) int32_t x[24], y[24];
                    alignas(32) uint32_t got[24];
                    for (uint32_t k = 0; k < 8 * groups; ++k) {
                        x[k] = lanes.AxisU(position()).c0;
                        y[k] = lanes.AxisV(position()).c0;
                    }
                    // Never zero, so the last group always has at least one lane to fetch.
                    const uint32_t mask = 1 + rng() % 255;
                    lanes.FetchNearestGroupsAvx2(x, y, groups, mask, got);
                    for (uint32_t k = 0; k < 8 * groups; ++k) {
                        // Groups before the last are complete, and in the last only lanes with
                        // their mask bit set count: with two groups and mask 0x05, these are 0 to
                        // 7, 8 and 10. Skipping the others here also keeps the single path from
                        // reading texels that the lanes left out, which could leave its cache on
                        // another page.
                        if (k < 8 * (groups - 1) || (mask >> (k % 8) & 1) != 0) {
                            ASSERT_EQ(got[k], single.FetchTexel({x[k], 0, 0}, {y[k], 0, 0})) << k;
                        }
                    }
                    EXPECT_EQ(laneCache.page, singleCache.page);
                    // Bilinear: a run with a shared row and one with a row per fetch.
                    r.bilinear = 1;
                    // New samplers take up the changed filter mode but keep the caches, so the
                    // bilinear runs start from the pages the nearest fetches left.
                    TextureSampler rows(r, f.backend.DrawTarget(), &laneCache, &palette);
                    TextureSampler reference(r, f.backend.DrawTarget(), &singleCache, &palette);
                    const uint32_t n = 1 + static_cast<uint32_t>(iteration) % 32;
                    TexelAxis u[kSpanPixels], v[kSpanPixels];
                    for (uint32_t k = 0; k < n; ++k) {
                        u[k] = rows.AxisU(position());
                        v[k] = rows.AxisV(position());
                        // Whole sixteenths (as FST coordinates give) or any fraction.
                        if (iteration % 3 == 2) u[k].w = static_cast<float>(rng() % 4097) / 4096.0f;
                    }
                    uint32_t run[kSpanPixels], row[kSpanPixels];
                    rows.FetchBilinearRun(u, v, n, run, SpanIsa::Avx2);
                    // The reference fetches in the same ascending order and before the next lane
                    // call, since the final page depends on the last texel read.
                    for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(run[k], reference.FetchTexel(u[k], v[k])) << "run " << k;
                    EXPECT_EQ(laneCache.page, singleCache.page);
                    // Every fetch of the row uses v[0], so the reference must use it too and not
                    // v[k].
                    rows.FetchBilinearRow(u, v[0], n, row, SpanIsa::Avx2);
                    for (uint32_t k = 0; k < n; ++k) ASSERT_EQ(row[k], reference.FetchTexel(u[k], v[0])) << "row " << k;
                    EXPECT_EQ(laneCache.page, singleCache.page);
                    // A sprite's row: columns stepping evenly from anywhere, magnified or minified.
                    const float start = position(), step = std::array{0.25f, 1.0f, 3.125f, 9.0f}[rng() % 4];
                    // At step 0.25 several neighbouring fetches share their two columns, while at
                    // 9 no two neighbours do. Start and steps are all multiples of 1/16, so the
                    // weights stay whole sixteenths.
                    for (uint32_t k = 0; k < n; ++k) u[k] = rows.AxisU(start + step * static_cast<float>(k));
                    rows.FetchBilinearRow(u, v[0], n, row, SpanIsa::Avx2);
                    for (uint32_t k = 0; k < n; ++k)
                        ASSERT_EQ(row[k], reference.FetchTexel(u[k], v[0])) << "step " << step << " #" << k;
                    EXPECT_EQ(laneCache.page, singleCache.page);
                }
            }
}

TEST(GSCpuFloatConversions, OutOfRangeAndNanGiveTheIndefiniteInteger) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // INT32_MIN is what the x86 conversion instructions return for input they cannot represent,
    // where a plain C++ cast would be undefined. Overflow gives it for either sign, so 3e9 turns
    // negative and does not saturate.
    for (float f : {nan, inf, -inf, 3e9f, -3e9f}) EXPECT_EQ(truncToInt32(f), INT32_MIN) << f;
    EXPECT_EQ(truncToInt32(2.9f), 2);
    EXPECT_EQ(truncToInt32(-2.9f), -2);
    // This value is in range and converts exactly, so INT32_MIN alone does not tell a failed
    // conversion from a valid one.
    EXPECT_EQ(truncToInt32(-2147483648.0f), INT32_MIN);
    EXPECT_EQ(floorToInt32(-0.5f), -1);
    EXPECT_EQ(truncToInt64(std::nan("")), INT64_MIN);
    // Too large for 32 bits, signed, but exact in both a double and the 64-bit result.
    EXPECT_EQ(truncToInt64(4294967295.0), 4294967295);
    // The indefinite integer is negative, so clamping turns NaN into 0.
    EXPECT_EQ(clampToByte(truncToInt32(nan)), 0);
}

}  // namespace
