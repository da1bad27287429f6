// The auto-flush test of the vertex kick: a primitive whose texture starts at the base of the frame or
// depth buffer and samples what the buffered draw covers flushes that draw first; the cases that need
// no flush do not.

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "moltra/GS/GSGlobals.h"
#include "tests/common/LogCapture.h"
#include "tests/moltra/GS/GSDrawFixture.h"
#include "tests/moltra/GS/GSKickFixture.h"

namespace {

using gs_test::KickFixture;
using namespace gs_test::kick;

// A vertex at pixel (x, y) sampling texel (u, v) with UV coordinates, or s, t and q with STQ.
struct Corner {
    int32_t x, y, u, v;
    float s = 0, t = 0, q = 1;
};

constexpr uint32_t kDepthBase = 0x80;  // ZBP; block 0x1000

class GSAutoFlushTest : public KickFixture {
protected:
    // Frame and texture (1024 x 1024) at block 0, both C_32 and 640 pixels wide; depth elsewhere and
    // masked.
    void setUpRegisters(uint8_t level) {
        ActiveGSOptions.AutoFlushLevel = level;
        rebuildState();
        reg(gs_reg::FRAME_1, gs_test::regFrame(0, 10, psm::C_32, 0));
        reg(gs_reg::ZBUF_1, kDepthBase | uint64_t{1} << 32);
        reg(gs_reg::TEX0_1, gs_test::regTex0({.tbp0 = 0, .tbw = 10, .psm = psm::C_32, .tw = 10, .th = 10}));
    }

    void kick(const Corner& c, bool adc = false) {
        if (gs->env.PRIM.fst()) {
            reg(gs_reg::UV, gs_test::regUv(static_cast<uint32_t>(c.u * 16), static_cast<uint32_t>(c.v * 16)));
        } else {
            reg(gs_reg::ST, gs_test::regSt(std::bit_cast<uint32_t>(c.s), std::bit_cast<uint32_t>(c.t)));
            reg(gs_reg::RGBAQ, gs_test::regRgbaq(0, 0, 0, 0, std::bit_cast<uint32_t>(c.q)));
        }
        packed(gif_reg::XYZ2,
               gs_test::packedXyz(static_cast<uint32_t>(c.x * 16), static_cast<uint32_t>(c.y * 16), 0, adc));
    }

    struct Case {
        const char* why;
        uint8_t level;  // autoFlushLevel
        uint64_t prim;
        std::function<void(GSAutoFlushTest&)> setup;
        std::vector<Corner> buffered, kicked;
        bool flushes;
        bool adc = false;                                            // on the last kicked vertex
        std::function<void(GSAutoFlushTest&)> beforeKick = nullptr;  // between the buffered and the kicked vertices
    };

    void run(const Case& c) {
        SCOPED_TRACE(c.why);
        setUpRegisters(c.level);
        if (c.setup) c.setup(*this);
        prim(c.prim);
        for (const Corner& v : c.buffered) kick(v);
        ASSERT_TRUE(gs->draws.empty());
        const uint32_t buffered = ib().count;
        ASSERT_GT(buffered, 0u);
        if (c.beforeKick) c.beforeKick(*this);
        for (size_t k = 0; k < c.kicked.size(); ++k) kick(c.kicked[k], c.adc && k + 1 == c.kicked.size());
        if (c.flushes) {
            ASSERT_EQ(gs->draws.size(), 1u);
            EXPECT_EQ(gs->draws[0].reason, static_cast<uint32_t>(GSFlushReason::AutoFlush));
            EXPECT_EQ(gs->draws[0].indexCount, buffered);
        } else {
            EXPECT_TRUE(gs->draws.empty());
        }
    }
};

// Sprites: the first draws pixels (0, 0)-(64, 64) from far texels; the second samples texels
// (0, 0)-(64, 64), which the first drew.
const std::vector<Corner> kDrawnSprite = {{0, 0, 256, 256}, {64, 64, 320, 320}};
const std::vector<Corner> kSamplingSprite = {{100, 100, 0, 0}, {164, 164, 64, 64}};
const std::vector<Corner> kDrawnPoint = {{10, 10, 300, 300}};
const std::vector<Corner> kSamplingPoint = {{50, 50, 10, 10}};
const std::vector<Corner> kDrawnLine = {{0, 0, 256, 256}, {64, 64, 320, 320}};
const std::vector<Corner> kSamplingLine = {{100, 100, 0, 0}, {164, 164, 64, 64}};

constexpr uint64_t kUvSprite = kSprite | kTme | kFst;

TEST_F(GSAutoFlushTest, TextureReadingWhatTheDrawWroteFlushesFirst) {
    run({"sprite", 2, kUvSprite, nullptr, kDrawnSprite, kSamplingSprite, true});
    // The kicked sprite is the only primitive of the new draw.
    EXPECT_EQ(ib().count, 2u);
    EXPECT_EQ(gs->drawRect[0], 100);
    EXPECT_EQ(gs->drawRect[2], 164);

    run({"ADC on the completing vertex", 2, kUvSprite, nullptr, kDrawnSprite, kSamplingSprite, false, true});
    run({"texture elsewhere", 2, kUvSprite,
         [](GSAutoFlushTest& t) {
             t.reg(gs_reg::TEX0_1, gs_test::regTex0({.tbp0 = 0x2000, .tbw = 10, .psm = psm::C_32, .tw = 10, .th = 10}));
         },
         kDrawnSprite, kSamplingSprite, false});
    run({"untextured", 2, kSprite | kFst, nullptr, kDrawnSprite, kSamplingSprite, false});
}

TEST_F(GSAutoFlushTest, WhichTypesAreTested) {
    const Case cases[] = {
        {"level 1 tests sprites", 1, kUvSprite, nullptr, kDrawnSprite, kSamplingSprite, true},
        {"level 1 leaves points", 1, kPoint | kTme | kFst, nullptr, kDrawnPoint, kSamplingPoint, false},
        {"level 2 tests points", 2, kPoint | kTme | kFst, nullptr, kDrawnPoint, kSamplingPoint, true},
        {"level 2 tests lines", 2, kLine | kTme | kFst, nullptr, kDrawnLine, kSamplingLine, true},
        {"plain variant still tests points", 0, kPoint | kTme | kFst, nullptr, kDrawnPoint, kSamplingPoint, true},
        {"plain variant leaves lines", 0, kLine | kTme | kFst, nullptr, kDrawnLine, kSamplingLine, false},
    };
    for (const Case& c : cases) run(c);
}

TEST_F(GSAutoFlushTest, BuffersThatTheDrawDoesNotWriteNeverFlush) {
    const auto frame = [](uint32_t psmCode, uint32_t fbmsk) {
        return [=](GSAutoFlushTest& t) { t.reg(gs_reg::FRAME_1, gs_test::regFrame(0, 10, psmCode, fbmsk)); };
    };
    const auto frameAndTexture = [](uint32_t framePsm, uint32_t texPsm) {
        return [=](GSAutoFlushTest& t) {
            t.reg(gs_reg::FRAME_1, gs_test::regFrame(0, 10, framePsm, 0));
            t.reg(gs_reg::TEX0_1, gs_test::regTex0({.tbp0 = 0, .tbw = 10, .psm = texPsm, .tw = 10, .th = 10}));
        };
    };
    // Texture at the depth base, depth writes on.
    const auto depthTexture = [](uint64_t test) {
        return [=](GSAutoFlushTest& t) {
            t.reg(gs_reg::ZBUF_1, kDepthBase);
            t.reg(gs_reg::TEX0_1,
                  gs_test::regTex0({.tbp0 = kDepthBase * 32, .tbw = 10, .psm = psm::C_32, .tw = 10, .th = 10}));
            t.reg(gs_reg::TEST_1, test);
        };
    };
    const auto alphaTest = [](uint64_t test) { return [=](GSAutoFlushTest& t) { t.reg(gs_reg::TEST_1, test); }; };
    const uint64_t neverKeepDepth = gs_test::regTest(1, 0, 2), neverKeep = gs_test::regTest(1, 0, 0);
    const Case cases[] = {
        {"every frame bit masked", 2, kUvSprite, frame(psm::C_32, 0xFFFFFFFF), kDrawnSprite, kSamplingSprite, false},
        {"C_24 frame, C_32 texture", 2, kUvSprite, frameAndTexture(psm::C_24, psm::C_32), kDrawnSprite, kSamplingSprite,
         true},
        {"C_24 frame, P_8H texture: disjoint bits", 2, kUvSprite, frameAndTexture(psm::C_24, psm::P_8H), kDrawnSprite,
         kSamplingSprite, false},
        {"alpha never passes, depth only", 2, kUvSprite, alphaTest(neverKeepDepth), kDrawnSprite, kSamplingSprite,
         false},
        {"alpha never passes, frame kept", 2, kUvSprite, alphaTest(neverKeep), kDrawnSprite, kSamplingSprite, true},
        {"depth texture, depth written", 2, kUvSprite, depthTexture(0), kDrawnSprite, kSamplingSprite, true},
        {"depth texture, alpha never passes, depth only", 2, kUvSprite, depthTexture(neverKeepDepth), kDrawnSprite,
         kSamplingSprite, true},
        {"depth texture, alpha never passes, frame kept", 2, kUvSprite, depthTexture(neverKeep), kDrawnSprite,
         kSamplingSprite, false},
        {"depth texture, depth masked", 2, kUvSprite,
         [&](GSAutoFlushTest& t) {
             depthTexture(0)(t);
             t.reg(gs_reg::ZBUF_1, kDepthBase | uint64_t{1} << 32);
         },
         kDrawnSprite, kSamplingSprite, false},
    };
    for (const Case& c : cases) run(c);
}

TEST_F(GSAutoFlushTest, MipLevelsAndTheLodWindow) {
    // Level 2 at the frame base; TEX0 and level 1 elsewhere. STQ coordinates, LOD = -log2(Q).
    const auto levels = [](GSAutoFlushTest& t) {
        t.reg(gs_reg::TEX0_1, gs_test::regTex0({.tbp0 = 0x2000, .tbw = 10, .psm = psm::C_32, .tw = 10, .th = 10}));
        t.reg(gs_reg::TEX1_1, gs_test::tex1(0, 3, 0, 4, 0, 0));
        t.reg(gs_reg::MIPTBP1_1, 0x3000 | uint64_t{10} << 14 | uint64_t{10} << 34 | uint64_t{0x3800} << 40);
    };
    const auto sprites = [](float q) {
        // The second samples level-2 texels (0, 0)-(16, 16): the first sprite's pixels.
        std::vector<Corner> drawn = {{0, 0, 0, 0, 0.9f * q, 0.9f * q, q}, {64, 64, 0, 0, 0.95f * q, 0.95f * q, q}};
        std::vector<Corner> sampling = {{100, 100, 0, 0, 0, 0, q}, {164, 164, 0, 0, 0.0625f * q, 0.0625f * q, q}};
        return std::pair{drawn, sampling};
    };
    const auto [drawnLod2, samplingLod2] = sprites(0.25f);
    const auto [drawnLod1, samplingLod1] = sprites(0.5f);
    run({"LOD 2 reaches level 2", 2, kSprite | kTme, levels, drawnLod2, samplingLod2, true});
    run({"every LOD at most 1", 2, kSprite | kTme, levels, drawnLod1, samplingLod1, false});

    // MXL 7 with the level fixed at 7: the error line, and the kick goes on.
    testing_support::LogCapture log;
    run({"level 7", 2, kUvSprite,
         [](GSAutoFlushTest& t) { t.reg(gs_reg::TEX1_1, gs_test::tex1(1, 7, 0, 4, 0, 7 * 16)); }, kDrawnSprite,
         kSamplingSprite, false});
    EXPECT_TRUE(log.Contains("GS: Invalid guest lod setting. Please report: "));
    EXPECT_EQ(ib().count, 4u);
}

TEST_F(GSAutoFlushTest, StripsAreTestedOnEverySecondTriangleUnlessATextureFlushIsPending) {
    // Triangle 1 draws pixels (0, 0)-(64, 64) and ends on a far texel; triangle 2 samples texels from
    // (10, 10) on.
    const std::vector<Corner> drawn = {{0, 0, 500, 500}, {64, 0, 10, 10}, {0, 64, 500, 500}};
    const std::vector<Corner> sampling = {{64, 64, 30, 30}};
    run({"odd triangle, no TEXFLUSH", 2, kTriangleStrip | kTme | kFst, nullptr, drawn, sampling, false});
    run({"odd triangle after TEXFLUSH", 2, kTriangleStrip | kTme | kFst, nullptr, drawn, sampling, true, false,
         [](GSAutoFlushTest& t) { t.reg(gs_reg::TEXFLUSH, 0); }});
    EXPECT_EQ(gs->textureFlushPending, 0);  // drawing the textured draw cleared it
}

TEST_F(GSAutoFlushTest, OnlyTexelsOverWhatThePrimitivesCoverFlush) {
    // Two sprites with a gap between them; the kicked sprite samples the gap.
    const std::vector<Corner> apart = {{0, 0, 500, 500}, {32, 32, 532, 532}, {64, 64, 500, 500}, {96, 96, 500, 500}};
    const std::vector<Corner> gap = {{200, 200, 40, 40}, {216, 216, 56, 56}};
    const Case cases[] = {
        {"texels in the gap between the buffered sprites", 2, kUvSprite, nullptr, apart, gap, false},
        {"primitive outside the scissor",
         2,
         kUvSprite,
         nullptr,
         kDrawnSprite,
         {{700, 100, 0, 0}, {764, 164, 64, 64}},
         false},
    };
    for (const Case& c : cases) run(c);

    // A copy within one 16-bit buffer that keeps the texel-to-pixel offset of the draw's first vertex.
    const auto c16 = [](GSAutoFlushTest& t) {
        t.reg(gs_reg::FRAME_1, gs_test::regFrame(0, 10, psm::C_16, 0));
        t.reg(gs_reg::TEX0_1, gs_test::regTex0({.tbp0 = 0, .tbw = 10, .psm = psm::C_16, .tw = 10, .th = 10}));
    };
    // The first sprite copies texels (0, 0)-(64, 96) to pixels 64 to the right; the next one goes on to the
    // right, sampling what the first drew.
    const std::vector<Corner> first = {{64, 0, 0, 0}, {128, 96, 64, 96}};
    run({"16-bit copy, same offset", 2, kUvSprite, c16, first, {{128, 0, 64, 0}, {192, 32, 128, 32}}, false});
    run({"16-bit copy, other offset", 2, kUvSprite, c16, first, {{128, 0, 80, 0}, {192, 32, 144, 32}}, true});
}

}  // namespace
