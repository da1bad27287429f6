/*
 * Draws single spans with hand-made keys and constants and compares the frame and depth memory
 * they leave with worked-out values. A test makes its own builder, copies a key into it, sets the
 * constants, start values and stored pixels that the key calls for, and then draws; all of that
 * must be in place before the draw. Spans are handled in groups of 8 pixels aligned to multiples
 * of 8, so a draw of 8 pixels from 0 is one whole group. Case tables carry a sentence that is
 * traced when a case fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tests/moltra/GS/Renderers/SW/GSScanlineTestSupport.h"

namespace {

using gs_sw_test::SpanBuilder;
using F = GSScanlineField;

// Differs from the colours drawn over it, so that an untouched pixel can be told from a written
// one.
constexpr uint32_t kBackground = 0x11223344;

// Untextured flat-colour triangle spans into a 32-bit frame, alpha test always passing.
GSScanlineKey flatKey() {
    GSScanlineKey k;
    // Texture functions run from 0 to 3; 4 stands for no texture. Alpha test 1 passes always.
    k.set(F::Fwrite, 1).set(F::Tfx, 4).set(F::Atst, 1).set(F::Prim, 2);
    return k;
}

// Decal with texture alpha: the frame receives the texel as it was sampled.
GSScanlineKey decalKey() {
    GSScanlineKey k;
    // Decal takes the colour from the texel and Tcc its alpha too, so these tests can compare the
    // frame with the texel and need no vertex colour.
    k.set(F::Fwrite, 1).set(F::Tfx, 1).set(F::Tcc, 1).set(F::Atst, 1).set(F::Prim, 2);
    return k;
}

std::unique_ptr<SpanBuilder> builder(uint32_t framePsm = psm::C_32, uint32_t depthPsm = psm::Z_32) {
    return std::make_unique<SpanBuilder>(framePsm, depthPsm);
}

// Copies all of k except the two format fields, which stay as the builder was constructed.
// Assigning the whole key would replace, say, a 16-bit frame format with whatever k holds. Call it
// once k is complete, since later changes to k do not reach the builder.
void keepFormats(SpanBuilder& b, GSScanlineKey k) {
    const uint64_t formats = GSScanlineKey::mask(F::Fpsm) | GSScanlineKey::mask(F::Zpsm);
    b.key.raw = (k.raw & ~formats) | (b.key.raw & formats);
}

// ---- Span set-up and depth -------------------------------------------------------------------------------

struct SpanCase {
    const char* why;
    int pixels, left;
};
// Pixels 10 to 13 are lanes 2 to 5 of the group at 8. Pixels 5 to 25 touch four groups, entering
// the first at lane 5 and leaving the last after lane 1.
constexpr SpanCase kSpans[] = {
    {"one pixel at left 13: only lane 5 of the group at 8", 1, 13},
    {"8 pixels from a multiple of 8: one unmasked group", 8, 16},
    {"both ends cut inside one group", 4, 10},
    {"several groups, ragged at both ends", 21, 5},
};

TEST(DrawScanlineC, DrawsExactlyThePixelsOfTheSpan) {
    for (const SpanCase& c : kSpans) {
        SCOPED_TRACE(c.why);
        auto b = builder();
        keepFormats(*b, flatKey());
        // The background reaches past the longest span, which ends before pixel 26, so drawing
        // beyond either end shows up.
        b->fillFrame(0, 40, 3, kBackground);
        b->flatColor(10, 20, 30, 40);
        b->draw(c.pixels, c.left, 3);
        for (int x = 0; x < 40; ++x) {
            const bool inside = x >= c.left && x < c.left + c.pixels;
            EXPECT_EQ(b->frame(x, 3), inside ? SpanBuilder::rgba(10, 20, 30, 40) : kBackground) << "x " << x;
        }
    }
}

struct DepthValueCase {
    const char* why;
    bool zoverflow;
    // A double holds every 32-bit depth exactly; a float would round 4294967295 up to 2^32.
    double z;
    uint32_t expected;
};
// Conversion to a signed integer stops at 2^31 - 1 and yields 0x80000000 beyond it, so the upper
// half of the depth range needs the zoverflow path.
constexpr DepthValueCase kDepthValues[] = {
    {"largest depth with zoverflow", true, 4294967295.0, 0xFFFFFFFF},
    {"2^31 and a fraction with zoverflow rounds down", true, 2147483648.7, 0x80000000},
    {"without zoverflow a depth past 2^31 is the indefinite value", false, 4294967295.0, 0x80000000},
    {"without zoverflow depths truncate", false, 1000.9, 1000},
};

TEST(DrawScanlineC, ConvertsDepthAsTheKeySays) {
    for (const DepthValueCase& c : kDepthValues) {
        SCOPED_TRACE(c.why);
        auto b = builder();
        GSScanlineKey k;
        // Fwrite and Ztest are not set: the draw stores depth without comparing it and leaves the
        // frame alone.
        k.set(F::Zw, 1).set(F::Prim, 2).set(F::Zoverflow, c.zoverflow).set(F::Atst, 1);
        keepFormats(*b, k);
        b->scan.p.z = c.z;
        b->draw(8, 0, 0);
        for (int x = 0; x < 8; ++x) EXPECT_EQ(b->depth(x, 0), c.expected) << "x " << x;
    }
}

struct DepthTestCase {
    const char* why;
    // Method 2 passes when the new depth is at least the stored one, 3 when it is greater.
    uint32_t depthPsm, ztst;
    bool zoverflow;
    double z;
    uint32_t stored;
    bool drawn;
};
// In the first case, cutting 0x10000 to 16 bits would give 0 and fail. In the 24-bit case 0x10
// meets 0x0F once the top byte 0xFF is dropped. In the unsigned case 2415919104 is 0x90000000,
// which would be negative in a signed comparison and fail against 0x7FFFFFFF.
constexpr DepthTestCase kDepthTests[] = {
    {"16-bit: 0x10000 is not clamped and passes greater-or-equal against 0xFFFF", psm::Z_16, 2, false, 65536.0, 0xFFFF,
     true},
    {"greater-or-equal passes equal depths", psm::Z_16, 2, false, 65535.0, 0xFFFF, true},
    {"greater fails equal depths", psm::Z_16, 3, false, 65535.0, 0xFFFF, false},
    {"24-bit compares the stored low 24 bits", psm::Z_24, 3, false, 0x10.0p0, 0xFF00000F, true},
    {"32-bit depths compare as unsigned values", psm::Z_32, 2, true, 2415919104.0, 0x7FFFFFFF, true},
    {"a larger stored depth fails", psm::Z_32, 2, false, 100.0, 101, false},
};

TEST(DrawScanlineC, TestsDepthInEachFormat) {
    for (const DepthTestCase& c : kDepthTests) {
        SCOPED_TRACE(c.why);
        auto b = builder(psm::C_32, c.depthPsm);
        GSScanlineKey k = flatKey();
        // Zw stays off, so the frame colour alone tells whether the test passed.
        k.set(F::Ztest, 1).set(F::Ztst, c.ztst).set(F::Zoverflow, c.zoverflow);
        keepFormats(*b, k);
        b->scan.p.z = c.z;
        b->fillFrame(0, 8, 0, kBackground);
        for (int x = 0; x < 8; ++x) b->setDepth(x, 0, c.stored);
        b->flatColor(1, 2, 3, 4);
        b->draw(8, 0, 0);
        EXPECT_EQ(b->frame(5, 0), c.drawn ? SpanBuilder::rgba(1, 2, 3, 4) : kBackground);
    }
}

TEST(DrawScanlineC, GroupFailingTheDepthTestSamplesNothingButStillSteps) {
    auto b = builder();
    GSScanlineKey k = decalKey();
    k.set(F::Fst, 1).set(F::Ztest, 1).set(F::Ztst, 2).set(F::Tw, 0);
    keepFormats(*b, k);
    std::vector<uint32_t>& tex = b->texture(0, 8);  // 64 texels: reading texel 1000 leaves the array
    for (int i = 0; i < 8; ++i) tex[i] = SpanBuilder::rgba(i + 1, 0, 0, 0xFF);
    for (int l = 0; l < 8; ++l) {
        b->c().uv_min[l] = 0xFFFF;  // repeat with an all-ones AND mask: coordinates pass unchanged
        b->c().uv_wrap_mask[l] = 0xFFFF;
    }
    b->scan.t.s = 1000.0f * 65536;
    // Lane j starts j texels to the right, in 16.16.
    for (int j = 0; j < 8; ++j) b->local.skip[0].s.i[j] = j << 16;
    // The step has to be applied although the first group is skipped: 1000 - 1000 = 0. Without it
    // the second group would read from texel 1000.
    b->local.step8.stq.i[0] = -1000 << 16;  // the second group starts at texel 0
    b->scan.p.z = 5.0;
    // Depth 5 fails against 0xFFFFFFFF in the first group and passes against 0 in the second.
    for (int x = 0; x < 16; ++x) b->setDepth(x, 0, x < 8 ? 0xFFFFFFFF : 0);
    b->fillFrame(0, 16, 0, kBackground);
    b->draw(16, 0, 0);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b->frame(x, 0), kBackground) << "x " << x;
    // Pixel x reads texel x - 8, whose red is one more than its index, hence x - 7.
    for (int x = 8; x < 16; ++x) EXPECT_EQ(b->frame(x, 0), SpanBuilder::rgba(x - 7, 0, 0, 0xFF)) << "x " << x;
}

// ---- Texture sampling ------------------------------------------------------------------------------------

// A decal draw of 8 pixels at fixed-point coordinates (u, v) in texels x 65536.
uint32_t sampleFixed(SpanBuilder& b, GSScanlineKey k, int32_t u, int32_t v) {
    // Fst makes the coordinates count as they are, with no division by q. The key is a copy, so
    // the caller's stays unchanged.
    keepFormats(b, k.set(F::Fst, 1));
    b.scan.t.s = static_cast<float>(u);
    b.scan.t.t = static_cast<float>(v);
    b.draw(8, 0, 0);
    return b.frame(0, 0);
}

TEST(DrawScanlineC, ClampsAndRepeatsTexelCoordinates) {
    {
        SCOPED_TRACE("clamp at u = -5.5 reads the texel at uv_min");
        auto b = builder();
        std::vector<uint32_t>& tex = b->texture(0);
        for (int i = 0; i < 8; ++i) tex[i] = SpanBuilder::rgba(10 * i, 1, 2, 3);
        // Lanes 0 to 3 of the limits belong to u and lanes 4 to 7 to v. Here u is raised to 2, the
        // lower limit, while v = 0 is already in range.
        for (int l = 0; l < 4; ++l) {
            b->c().uv_min[l] = 2, b->c().uv_max[l] = 6;
            b->c().uv_min[4 + l] = 0, b->c().uv_max[4 + l] = 7;
        }
        EXPECT_EQ(sampleFixed(*b, decalKey(), static_cast<int32_t>(-5.5 * 65536), 0), tex[2]);
    }
    {
        SCOPED_TRACE("repeat with AND mask 0x00FF and OR value 0 maps texel 260 to 4");
        auto b = builder();
        std::vector<uint32_t>& tex = b->texture(0);
        for (int i = 0; i < 8; ++i) tex[i] = SpanBuilder::rgba(10 * i, 1, 2, 3);
        // In repeat mode uv_min is the AND mask and uv_max the OR value, chosen by an all-ones
        // wrap mask: 260 is 0x104, and 0x104 & 0xFF = 4. The v lanes still clamp.
        for (int l = 0; l < 4; ++l) b->c().uv_min[l] = 0x00FF, b->c().uv_wrap_mask[l] = 0xFFFF;
        for (int l = 4; l < 8; ++l) b->c().uv_max[l] = 7;
        EXPECT_EQ(sampleFixed(*b, decalKey(), 260 << 16, 0), tex[4]);
    }
}

TEST(DrawScanlineC, BilinearOnATexelCentreBlendsVerticallyOnly) {
    auto b = builder();
    std::vector<uint32_t>& tex = b->texture(0);
    // Rows are 8 texels wide, so texel (x, y) has index 8 y + x.
    tex[1 * 8 + 2] = SpanBuilder::rgba(100, 0, 40, 255);  // (2, 1)
    tex[2 * 8 + 2] = SpanBuilder::rgba(200, 16, 0, 255);  // (2, 2)
    tex[1 * 8 + 3] = SpanBuilder::rgba(0, 0, 0, 0);       // (3, 1): weight 0
    for (int l = 0; l < 8; ++l) b->c().uv_max[l] = 7;
    // u on the texel centre (fraction 0), v half-way: weight 8 of 16 (no half-texel offset with fst).
    const uint32_t out = sampleFixed(*b, decalKey().set(F::Ltf, 1), 2 << 16, (1 << 16) + 0x8000);
    EXPECT_EQ(out, SpanBuilder::rgba(150, 8, 20, 255));
}

TEST(DrawScanlineC, NearestMipLevelRoundsTheLevelValue) {
    static constexpr struct {
        int32_t lod;
        int level;
    } kCases[] = {{0x17FFF, 1}, {0x18000, 2}, {0, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.lod);
        auto b = builder();
        GSScanlineKey k = decalKey();
        k.set(F::Mmin, 1);
        keepFormats(*b, k);
        // Each level has its own red, 10, 60, 110 and 160, so the frame shows which level was
        // read.
        for (int level = 0; level < 4; ++level) b->texture(level)[0] = SpanBuilder::rgba(50 * level + 10, 0, 0, 255);
        for (int l = 0; l < 8; ++l) {
            b->c().uv_max[l] = 7;
            b->c().lod_bias[l] = static_cast<float>(c.lod);  // q = 1: log2(q) is exactly 0
            // The scale multiplies a logarithm of 0 and adds nothing, which leaves the bias as the
            // level value, well below the limit of 6.0.
            b->c().lod_scale[l] = -65536.0f;
            b->c().max_level[l] = 6 * 65536.0f;
        }
        b->scan.t.q = 1.0f;
        b->draw(8, 0, 0);
        EXPECT_EQ(b->frame(0, 0), SpanBuilder::rgba(50 * c.level + 10, 0, 0, 255));
    }
}

TEST(DrawScanlineC, PaletteIndexFFReadsTheLastEntry) {
    auto b = builder();
    // The other entries are 0, so reading a wrong one gives black.
    std::vector<uint32_t> palette(256, 0);
    palette[255] = 0x8040201F;
    b->c().palette = palette.data();
    // With a palette the texels are single bytes; on a little-endian machine the lowest byte of
    // the first word is texel 0.
    b->texture(0)[0] = 0xFF;  // the index byte of texel (0, 0)
    EXPECT_EQ(sampleFixed(*b, decalKey().set(F::Tlu, 1), 0, 0), 0x8040201Fu);
}

TEST(DrawScanlineC, FixedMipLevelIgnoresQ) {
    auto b = builder();
    GSScanlineKey k = decalKey();
    k.set(F::Lcm, 1).set(F::Mmin, 2);
    keepFormats(*b, k);
    b->texture(0)[0] = SpanBuilder::rgba(1, 0, 0, 255);
    b->texture(1)[0] = SpanBuilder::rgba(100, 0, 0, 255);
    b->texture(2)[0] = SpanBuilder::rgba(200, 0, 0, 255);
    b->texture(3)[0] = SpanBuilder::rgba(250, 0, 0, 255);
    // Levels 1 and 2 hold red 100 and 200, so half-way between them is 150.
    for (int l = 0; l < 8; ++l) b->c().fixed_level[l] = 1;
    // Fractions are 16-bit lanes, two for each of the 8 pixels.
    for (int l = 0; l < 16; ++l) b->c().fixed_level_frac[l] = 0x8000;  // half-way to level 2
    b->c().uv_bounds[2] = b->c().uv_bounds[3] = 7;
    b->scan.t.q = 1.0f;
    for (int j = 0; j < 8; ++j) b->local.skip[0].q[j] = 1000.0f * j;  // levels of detail far apart
    b->draw(8, 0, 0);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b->frame(x, 0), SpanBuilder::rgba(150, 0, 0, 255)) << "x " << x;
}

// ---- Texture function, alpha test and fog ----------------------------------------------------------------

TEST(DrawScanlineC, ModulateScalesTheTexelByTheVertexColour) {
    static constexpr struct {
        // The factor 128 leaves room in 16 bits: the largest colour is 255 x 128 = 32640, below
        // 32767.
        int16_t texel, vertex;  // vertex colour x 128
        // The product is divided by 128 and saturated: 255 x 255 / 128 = 508 becomes 255, and 200
        // x 64 / 128 = 100.
        uint32_t expected;
    } kCases[] = {{255, 128 * 128, 255}, {255, 255 * 128, 255}, {200, 64 * 128, 100}, {0, 255 * 128, 0}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.vertex);
        auto b = builder();
        const uint32_t t = static_cast<uint32_t>(c.texel);
        b->texture(0)[0] = SpanBuilder::rgba(t, t, t, t);
        // Textured draws take the vertex colour x 128, whereas the untextured tests pass plain 0
        // to 255.
        b->flatColor(c.vertex, c.vertex, c.vertex, c.vertex);
        const uint32_t out = sampleFixed(*b, decalKey().set(F::Tfx, 0), 0, 0);
        EXPECT_EQ(out, SpanBuilder::rgba(c.expected, c.expected, c.expected, c.expected));
    }
}

TEST(DrawScanlineC, HighlightAddsTheVertexAlpha) {
    auto b = builder();
    b->texture(0)[0] = SpanBuilder::rgba(10, 20, 250, 200);
    // Red is 10 x 1 + 100 = 110 and green 20 / 2 + 100 = 110; blue at 350 and alpha at 300
    // saturate to 255.
    b->flatColor(128 * 128, 64 * 128, 128 * 128, 100 * 128);
    const uint32_t out = sampleFixed(*b, decalKey().set(F::Tfx, 2), 0, 0);
    // colour: texel x vertex / 128 + vertex alpha, saturated; alpha: vertex alpha + texel alpha, saturated
    EXPECT_EQ(out, SpanBuilder::rgba(110, 110, 255, 255));
}

TEST(DrawScanlineC, AlphaFailColourOnlyKeepsStoredAlphaAndDepth) {
    auto b = builder();
    GSScanlineKey k = flatKey();
    // The alpha test never passes, and fail mode 3 still writes colour but neither alpha nor
    // depth, even with Zw set. The frame must be read (Rfb) because the stored alpha 0xAA goes
    // back with the new colour.
    k.set(F::Atst, 0).set(F::Afail, 3).set(F::Zw, 1).set(F::Rfb, 1);
    keepFormats(*b, k);
    b->setFrame(2, 0, 0xAA112233);
    b->setDepth(2, 0, 0x1234);
    b->scan.p.z = 0x99;
    b->flatColor(10, 20, 30, 40);
    b->draw(8, 0, 0);
    EXPECT_EQ(b->frame(2, 0), 0xAA1E140Au);
    EXPECT_EQ(b->depth(2, 0), 0x1234u);
}

TEST(DrawScanlineC, AlphaTestNeverWithKeepDrawsNothing) {
    auto b = builder();
    GSScanlineKey k = flatKey();
    // Fail mode 0 drops both writes, so the stored depth 7 survives although Zw is set and no
    // depth test runs.
    k.set(F::Atst, 0).set(F::Afail, 0).set(F::Zw, 1);
    keepFormats(*b, k);
    b->fillFrame(0, 8, 0, kBackground);
    b->setDepth(0, 0, 7);
    b->scan.p.z = 0x99;
    b->draw(8, 0, 0);
    EXPECT_EQ(b->frame(0, 0), kBackground);
    EXPECT_EQ(b->depth(0, 0), 7u);
}

TEST(DrawScanlineC, FogBlendsTowardsTheFogColour) {
    static constexpr struct {
        float factor;
        // Red and blue share one word, blue in the upper half; green is the low half of the other.
        uint32_t fogRb, fogGa, expected;
    } kCases[] = {
        {32640.0f, 0, 0, SpanBuilder::rgba(254, 254, 254, 77)},
        {0.0f, 10 | 30 << 16, 20, SpanBuilder::rgba(10, 20, 30, 77)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.factor);
        auto b = builder();
        GSScanlineKey k = flatKey();
        k.set(F::Fge, 1);
        keepFormats(*b, k);
        b->c().fog_rb = c.fogRb;
        b->c().fog_ga = c.fogGa;
        b->scan.t.f = c.factor;
        b->flatColor(255, 255, 255, 77);
        b->draw(8, 0, 0);
        EXPECT_EQ(b->frame(3, 0), c.expected);
    }
}

TEST(DrawScanlineC, AntialiasingWithoutBlendingWritesFullCoverageInside) {
    auto b = builder();
    GSScanlineKey k = flatKey();
    // Without blending, the coverage takes the place of the vertex alpha: 50 is replaced by 128,
    // the value for a fully covered pixel.
    k.set(F::Aa1, 1);
    keepFormats(*b, k);
    b->flatColor(1, 2, 3, 50);
    b->draw(8, 0, 0);
    EXPECT_EQ(b->frame(4, 0), SpanBuilder::rgba(1, 2, 3, 128));
}

// ---- Blending and writes ---------------------------------------------------------------------------------

struct BlendCase {
    const char* why;
    // Selectors of (A - B) x C / 128 + D. For a, b and d, 0 is the source, 1 the destination and 2
    // zero; for c, 0 is the source alpha and 1 the destination alpha.
    uint32_t a, b, c, d;
    bool cclamp;
    int16_t source, sourceAlpha;
    uint32_t destination;  // red of the stored pixel
    uint32_t expected;     // red written
};
// An alpha of 128 is a factor of one. 255 x 255 / 128 = 508, which is cut to 255 with cclamp or
// keeps its low 8 bits, 508 - 256 = 252, without it.
constexpr BlendCase kBlends[] = {
    {"(Cs - Cd) x As + Cd at As 128 gives Cs", 0, 1, 0, 1, true, 200, 128, 100, 200},
    {"(Cs - Cd) x As + Cd at As 0 gives Cd", 0, 1, 0, 1, true, 200, 0, 100, 100},
    {"Cs x As at As 255 clamps 508 to 255", 0, 2, 0, 2, true, 255, 255, 0, 255},
    {"Cs x As at As 255 wraps 508 to 252", 0, 2, 0, 2, false, 255, 255, 0, 252},
    {"A = B selects D", 1, 1, 0, 1, true, 200, 128, 100, 100},
};

TEST(DrawScanlineC, BlendsSourceAndDestination) {
    for (const BlendCase& c : kBlends) {
        SCOPED_TRACE(c.why);
        auto b = builder();
        GSScanlineKey k = flatKey();
        // Rfb is needed because the formula can use the stored pixel.
        k.set(F::Abe, 1).set(F::Rfb, 1).set(F::Cclamp, c.cclamp);
        k.set(F::BlendA, c.a).set(F::BlendB, c.b).set(F::BlendC, c.c).set(F::BlendD, c.d);
        keepFormats(*b, k);
        b->fillFrame(0, 8, 0, SpanBuilder::rgba(c.destination, 0, 0, 0));
        b->flatColor(c.source, 0, 0, c.sourceAlpha);
        b->draw(8, 0, 0);
        EXPECT_EQ(b->frame(1, 0) & 0xFF, c.expected);
    }
}

TEST(DrawScanlineC, DestinationAlphaFactorOnA24BitFrameIsOne) {
    auto b = builder(psm::C_24);
    GSScanlineKey k = flatKey();
    k.set(F::Abe, 1).set(F::Rfb, 1).set(F::Cclamp, 1);
    k.set(F::BlendA, 0).set(F::BlendB, 2).set(F::BlendC, 1).set(F::BlendD, 2);  // Cs x Ad
    keepFormats(*b, k);
    // If 0x55 were used as the factor, red would be 200 x 85 / 128, about 132, instead of 200.
    b->fillFrame(0, 8, 0, 0x55000000);  // a stored top byte that is not an alpha
    b->flatColor(200, 100, 50, 0x80);
    b->draw(8, 0, 0);
    EXPECT_EQ(b->frameWord(0, 0), 0x553264C8u);  // Cs, and the stored top byte kept
}

TEST(DrawScanlineC, PerPixelBlendEnableSkipsAlphaBelow0x80) {
    static constexpr struct {
        int16_t alpha;
        uint32_t expected;
    } kCases[] = {{0x7F, 200}, {0x80, 100}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.alpha);
        auto b = builder();
        GSScanlineKey k = flatKey();
        k.set(F::Abe, 1).set(F::Rfb, 1).set(F::Pabe, 1).set(F::Cclamp, 1);
        k.set(F::BlendA, 1).set(F::BlendB, 0).set(F::BlendC, 0).set(F::BlendD, 0);  // (Cd - Cs) x As + Cs
        keepFormats(*b, k);
        b->fillFrame(0, 8, 0, SpanBuilder::rgba(100, 0, 0, 0));
        b->flatColor(200, 0, 0, c.alpha);
        b->draw(8, 0, 0);
        EXPECT_EQ(b->frame(0, 0), SpanBuilder::rgba(c.expected, 0, 0, static_cast<uint32_t>(c.alpha)));
    }
}

TEST(DrawScanlineC, DitherBelowZeroClampsOrWraps) {
    static constexpr struct {
        bool cclamp;
        uint32_t red5;
    } kCases[] = {{true, 0}, {false, 31}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.cclamp);
        auto b = builder(psm::C_16);
        GSScanlineKey k = flatKey();
        k.set(F::Dthe, 1).set(F::Cclamp, c.cclamp);
        keepFormats(*b, k);
        // All 64 entries are equal, so the result does not depend on which row or column of the
        // matrix a pixel takes.
        std::vector<int16_t> dither(64, -4);
        b->c().dither_rows = dither.data();
        b->flatColor(3, 100, 100, 0);
        b->draw(8, 0, 2);
        EXPECT_EQ(b->frame(0, 2) & 0x1F, c.red5);
        EXPECT_EQ((b->frame(0, 2) >> 5) & 0x1F, 96u >> 3);
    }
}

TEST(DrawScanlineC, DestinationAlphaTestOn16BitFrame) {
    auto b = builder(psm::C_16);
    GSScanlineKey k = flatKey();
    // With Datm 1 a pixel is drawn where the stored alpha bit, bit 15, is set.
    k.set(F::Date, 1).set(F::Datm, 1).set(F::Rfb, 1);
    keepFormats(*b, k);
    // Even pixels have the bit and turn white with alpha, 0xFFFF; odd ones must remain 0.
    for (int x = 0; x < 8; ++x) b->setFrame(x, 0, x % 2 ? 0x0000 : 0x8000);
    b->flatColor(255, 255, 255, 255);
    b->draw(8, 0, 0);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b->frame(x, 0), x % 2 ? 0x0000u : 0xFFFFu) << "x " << x;
}

TEST(DrawScanlineC, DepthPieceWriteKeepsTheFailedNeighbour) {
    auto b = builder();
    GSScanlineKey k = flatKey();
    k.set(F::Ztest, 1).set(F::Ztst, 2).set(F::Zw, 1);
    keepFormats(*b, k);
    // New depth 500 passes only at pixel 3, where 0 is stored. Its neighbours hold 1000 and must
    // keep both depth and colour even when stored together with it.
    for (int x = 0; x < 8; ++x) b->setDepth(x, 0, x == 3 ? 0 : 1000);
    b->fillFrame(0, 8, 0, kBackground);
    b->scan.p.z = 500.0;
    b->flatColor(9, 9, 9, 9);
    b->draw(8, 0, 0);
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(b->depth(x, 0), x == 3 ? 500u : 1000u) << "x " << x;
        EXPECT_EQ(b->frame(x, 0), x == 3 ? SpanBuilder::rgba(9, 9, 9, 9) : kBackground) << "x " << x;
    }
}

TEST(DrawScanlineC, GroupAtTheEndOfMemoryWritesThroughTheMirror) {
    auto b = builder();
    keepFormats(*b, flatKey());
    // Offsets count 16-bit units: 0x1FFFF8 x 2 = 0x3FFFF0. The 8 pixels go out as four pieces of
    // two, 16 bytes apart, so the first ends up just before the end of memory and the other three
    // continue at its start.
    std::vector<GSFrameDepthOffsets::Pair> rows(4, {0x1FFFF8, 0}), columns(4, {0, 0});  // 16 bytes before the end
    b->c().row_offsets = rows.data();
    b->c().column_offsets = columns.data();
    // Both ends are filled with a known byte, so that the 8 bytes between pieces can be checked as
    // untouched.
    std::memset(b->mem.vm + kGSMemoryBytes - 64, 0xEE, 64);
    std::memset(b->mem.vm, 0xEE, 64);
    b->flatColor(1, 2, 3, 4);
    b->draw(8, 0, 0);
    auto word = [&](size_t offset) {
        uint32_t v;
        std::memcpy(&v, b->mem.vm + offset, 4);
        return v;
    };
    const uint32_t colour = SpanBuilder::rgba(1, 2, 3, 4);
    EXPECT_EQ(word(kGSMemoryBytes - 16), colour);
    EXPECT_EQ(word(kGSMemoryBytes - 12), colour);
    EXPECT_EQ(word(kGSMemoryBytes - 8), 0xEEEEEEEEu);  // between the pieces
    // Pieces 1 to 3 land at bytes 0, 16 and 32, each with two coloured words followed by untouched
    // ones.
    for (size_t piece = 0; piece < 3; ++piece) {
        EXPECT_EQ(word(16 * piece), colour) << "piece " << piece + 1;
        EXPECT_EQ(word(16 * piece + 4), colour) << "piece " << piece + 1;
        EXPECT_EQ(word(16 * piece + 8), 0xEEEEEEEEu) << "piece " << piece + 1;
    }
}

}  // namespace
