// Generated scanline functions on spans whose results are worked out by hand: frame formats and colour
// clamp, blend selectors, alpha references and coverage, partial-word stores, fog, and the write guards.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "moltra/GS/Renderers/SW/GSDrawScanlineCodeGenerator.h"
#include "tests/moltra/GS/Renderers/SW/GSJitTestSupport.h"
#include "tests/moltra/GS/Renderers/SW/GSScanlineTestSupport.h"

namespace {

using F = GSScanlineField;
using gs_sw_test::SpanBuilder;
using isa_native::GSDrawScanlineCodeGenerator;

// Draws one span of the builder's key with its generated function.
void drawGenerated(SpanBuilder& b, int pixels, int left, int top) {
    // The mapping is shared by all calls, and each call overwrites the function of the one before,
    // so nothing may keep a pointer to the code.
    static gs_jit_test::MappedCode code;
    b.c().key = b.key;
    isa_native::GSDrawScanline::InitLocalForDraw(b.data, b.local);
    GSDrawScanlineCodeGenerator g(b.key.raw, code.data(), 8192, gs_jit_test::features(2, false));
    g.EmitRoutine();
    ASSERT_EQ(GSNewCodeGenerator::TakeEncoderError(), 0);
    // The longer form of the jump to the C++ routine is 12 bytes. Without this check a key that is
    // handed over to DrawScanlineC would pass the tests without running any generated pipeline. A
    // failed ASSERT only leaves this helper, so the calling test goes on to its own checks.
    ASSERT_GT(g.getSize(), 12u) << "a jump to DrawScanlineC";
    reinterpret_cast<GSDrawScanlineFunction>(code.data())(pixels, left, top, b.scan, b.local);
}

GSScanlineKey frameKey(const SpanBuilder& b) {
    // Starts from the builder's key because that carries the frame and depth formats the builder
    // was made with; a blank key would lose them. Atst 1 lets pixels through whatever their alpha,
    // so a case with alpha 0 is still written.
    return GSScanlineKey(b.key).set(F::Fwrite, 1).set(F::Tfx, 4).set(F::Prim, 2).set(F::Atst, 1);
}

struct ColorCase {
    const char* why;
    uint32_t framePsm;
    int16_t r, g, bl, a;
    bool cclamp, abe;
    uint32_t blend;  // A, B, C, D as four hex digits
    uint32_t destination, expected;
};
// RGB5A1 packs 255 >> 3 = 0x1F for red, 128 >> 3 = 16 at bit 5 for green and the top bit of alpha
// at bit 15, together 0x821F. Blending is (A - B) * C / 128 + D: with source 200, destination 100
// and alpha 64 it gives 100 * 64 / 128 + 100 = 150, or 0x96. In the 24-bit case the destination
// alpha counts as 128, a factor of one, so 100 + 50 = 150, and the destination's top byte 0x20
// stays.
constexpr ColorCase kColorCases[] = {
    {"RGB5A1 keeps the top bits", psm::C_16, 255, 128, 7, 128, true, false, 0, 0, 0x821F},
    {"256 clamps to 255 and -1 to 0", psm::C_32, 256, -1, 0, 0, true, false, 0, 0, 0x000000FF},
    {"256 wraps to 0 and -1 to 255", psm::C_32, 256, -1, 0, 0, false, false, 0, 0, 0x0000FF00},
    {"A0 B1 C0 D1 at alpha 64", psm::C_32, 200, 200, 200, 64, true, true, 0x0101, 0x64646464, 0x40969696},
    {"A0 B1 C0 D1 at alpha 128", psm::C_32, 200, 200, 200, 128, true, true, 0x0101, 0x64646464, 0x80C8C8C8},
    {"24-bit, C 1: (A - B) + D", psm::C_24, 100, 100, 100, 0, true, true, 0x0211, 0x20323232, 0x20969696},
};

TEST(GSDrawScanlineCodeGeneratorWrites, FrameFormatsClampAndBlend) {
    GS_JIT_REQUIRE_AVX2();
    for (const ColorCase& c : kColorCases) {
        SCOPED_TRACE(c.why);
        auto b = std::make_unique<SpanBuilder>(c.framePsm);
        // Blending needs the destination colour, and the 24-bit frame needs its old top byte, so
        // the frame is read in these cases.
        b->key = frameKey(*b).set(F::Cclamp, c.cclamp).set(F::Rfb, c.framePsm != psm::C_32 || c.abe);
        if (c.abe)
            b->key.set(F::Abe, 1)
                .set(F::BlendA, c.blend >> 12)
                .set(F::BlendB, c.blend >> 8 & 0xF)
                .set(F::BlendC, c.blend >> 4 & 0xF)
                .set(F::BlendD, c.blend & 0xF);
        b->flatColor(c.r, c.g, c.bl, c.a);
        b->fillFrame(0, 16, 0, c.destination);
        // Eight pixels from x 4 touch two groups and cover half of each, so both the masking at
        // the start and the one at the end are tested. Pixels 0 to 3 and 12 to 15 must keep the
        // destination.
        drawGenerated(*b, 8, 4, 0);
        for (int x = 0; x < 16; ++x)
            EXPECT_EQ(b->frameWord(x, 0), x >= 4 && x < 12 ? c.expected : c.destination) << "x " << x;
    }
}

TEST(GSDrawScanlineCodeGeneratorWrites, PerPixelBlendAlphaReferenceAndCoverage) {
    GS_JIT_REQUIRE_AVX2();
    // With pabe, alpha 0x7F is written unblended and 0x80 blended (here to the destination alone).
    for (const int16_t alpha : {0x7F, 0x80}) {
        auto b = std::make_unique<SpanBuilder>();
        b->key = frameKey(*b).set(F::Rfb, 1).set(F::Abe, 1).set(F::Pabe, 1).set(F::Cclamp, 1);
        // These selectors mean (source - destination) * fixed alpha + destination. The fixed alpha
        // stays as the builder left it, and the expected colour is the plain destination 0x64. The
        // alpha byte comes from the source in both cases.
        b->key.set(F::BlendA, 0).set(F::BlendB, 1).set(F::BlendC, 2).set(F::BlendD, 1);
        b->flatColor(200, 200, 200, alpha);
        b->fillFrame(0, 8, 0, 0x10646464);
        drawGenerated(*b, 8, 0, 0);
        EXPECT_EQ(b->frame(3, 0), alpha == 0x7F ? 0x7FC8C8C8u : 0x80646464u);
    }
    // Greater compares with the stored reference AREF + 1: AREF 50 passes 51 and fails 50.
    for (const int16_t alpha : {50, 51}) {
        auto b = std::make_unique<SpanBuilder>();
        b->key = frameKey(*b).set(F::Atst, 6).set(F::Afail, 0).set(F::Ftest, 1);
        for (uint32_t& ref : b->c().alpha_ref) ref = 51;
        b->flatColor(1, 2, 3, alpha);
        drawGenerated(*b, 8, 0, 0);
        EXPECT_EQ(b->frame(0, 0), alpha == 51 ? SpanBuilder::rgba(1, 2, 3, 51) : 0u) << alpha;
    }
    // An edge with aa1 and abe: alpha 0x80 takes the coverage (bits 9-15 of x), 0x7F keeps its value.
    for (const int16_t alpha : {0x7F, 0x80}) {
        auto b = std::make_unique<SpanBuilder>();
        b->key = frameKey(*b).set(F::Prim, 1).set(F::Edge, 1).set(F::Aa1, 1).set(F::Abe, 1).set(F::Rfb, 1);
        // The bits are copied because the coverage is taken from the bit pattern, not from a
        // number: 50 << 9 is 25600, and bits 9 to 15 of that give 50 again.
        const uint32_t x = 50u << 9;
        std::memcpy(&b->scan.p.x, &x, 4);
        b->flatColor(9, 9, 9, alpha);
        drawGenerated(*b, 1, 2, 0);
        EXPECT_EQ(b->frame(2, 0) >> 24, alpha == 0x80 ? 50u : 0x7Fu);
    }
}

TEST(GSDrawScanlineCodeGeneratorWrites, FogFactorZeroGivesTheFogColour) {
    GS_JIT_REQUIRE_AVX2();
    auto b = std::make_unique<SpanBuilder>();
    b->key = frameKey(*b).set(F::Fge, 1).set(F::Cclamp, 1);
    // Red is in the low half and blue in the high half; green is in the low half of fog_ga. At
    // factor zero nothing of the source colour 200 remains, but alpha is not fogged and stays 77.
    b->c().fog_rb = 10 | 30 << 16;
    b->c().fog_ga = 20;
    b->flatColor(200, 200, 200, 77);
    drawGenerated(*b, 8, 0, 0);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b->frame(x, 0), SpanBuilder::rgba(10, 20, 30, 77));
}

TEST(GSDrawScanlineCodeGeneratorWrites, A24BitDepthStoreKeepsTheTopByte) {
    GS_JIT_REQUIRE_AVX2();
    auto b = std::make_unique<SpanBuilder>(psm::C_32, psm::Z_24);
    b->key.set(F::Zw, 1).set(F::Prim, 2).set(F::Tfx, 4).set(F::Atst, 1);
    b->scan.p.z = 0x00123456;
    for (int x = 0; x < 8; ++x) b->setDepth(x, 0, 0xAB000000);
    drawGenerated(*b, 8, 0, 0);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(b->depth(x, 0), 0xAB123456u);
}

TEST(GSDrawScanlineCodeGeneratorWrites, DepthStoresTestTheBitsAboveTheFrameBits) {
    GS_JIT_REQUIRE_AVX2();
    gs_jit_test::MappedCode code;
    // Returns the text of the function for a key. The code is only searched for the constants it
    // tests, not called, and each use overwrites the last.
    auto disassembly = [&](GSScanlineKey key) {
        GSDrawScanlineCodeGenerator g(key.raw, code.data(), 8192, gs_jit_test::features(2, false));
        g.EmitRoutine();
        return gs_jit_test::disassemble(code.data(), g.getSize());
    };
    const GSScanlineKey depth = GSScanlineKey().set(F::Zw, 1).set(F::Prim, 2).set(F::Tfx, 4).set(F::Atst, 1);
    // Single pixels (16-bit, no merge): pixel 0 at bit 8. Pairs (32-bit with the test): pair 4-5 at bit 24.
    const std::string lanes = disassembly(GSScanlineKey(depth).set(F::Zpsm, 2));
    EXPECT_NE(lanes.find("$0x300,%edx"), std::string::npos) << lanes;
    const std::string pairs = disassembly(GSScanlineKey(depth).set(F::Ztest, 1).set(F::Ztst, 2));
    EXPECT_NE(pairs.find("$0xf000000,%edx"), std::string::npos) << pairs;
}

// Decal with texture alpha at integer coordinates (x 65536): the frame takes the sampled texel.
struct TextureCase {
    const char* why;
    uint32_t wms, wmt;
    bool ltf;
    int32_t s, t;                     // 16.16
    uint16_t uMin, vMin, uMax, vMax;  // bounds, or mask and OR value
    int texelU, texelV;               // where the texel that must be read lies
    uint32_t texel, other, expected;
};
constexpr uint32_t kRed = 0x800000FF;
// The filter weight is the top four fraction bits. With s at 1 << 12 the weight is 1, and red
// falls from 255 towards 0 by one sixteenth: 239.06, stored as 0xEF. With weight 15 and the red
// texel on the right, 255 * 15 / 16 gives the same. Region repeat takes (9 & 3) | 4 = 5 for u, and
// clamping 7 to at most 2 gives v = 2.
constexpr TextureCase kTextureCases[] = {
    {"cAA 255, cBA 0, uf 1", 0, 0, true, 1 << 12, 0, 0xFF, 0xFF, 0, 0, 0, 0, kRed, 0x80000000, 0x800000EF},
    {"cAA 0, cBA 255, uf 15", 0, 0, true, 15 << 12, 0, 0xFF, 0xFF, 0, 0, 1, 0, kRed, 0x80000000, 0x800000EF},
    {"-1 under repeat with mask 0xFF", 0, 0, false, -65536, 0, 0xFF, 0xFF, 0, 0, 255, 0, kRed, 0, kRed},
    {"plain clamp on both axes starts at 0", 1, 1, false, -5 << 16, -5 << 16, 3, 3, 255, 7, 0, 0, kRed, 0, kRed},
    {"clamp with a region clamp: both from uv_min", 1, 2, false, -5 << 16, -5 << 16, 2, 1, 255, 7, 2, 1, kRed, 0, kRed},
    {"region repeat u, clamp v", 3, 1, false, 9 << 16, 7 << 16, 3, 0, 4, 2, 5, 2, kRed, 0, kRed},
};

TEST(GSDrawScanlineCodeGeneratorWrites, TexelsAreWrappedAddressedAndFiltered) {
    GS_JIT_REQUIRE_AVX2();
    for (const TextureCase& c : kTextureCases) {
        SCOPED_TRACE(c.why);
        auto b = std::make_unique<SpanBuilder>();
        b->key = frameKey(*b).set(F::Tfx, 1).set(F::Tcc, 1).set(F::Fst, 1).set(F::Ltf, c.ltf).set(F::Tw, 5);
        b->key.set(F::Wms, c.wms).set(F::Wmt, c.wmt);
        std::vector<uint32_t>& texels = b->texture(0);
        // The other texels get a different colour, so only a read of the intended position, or the
        // intended mixture, gives the expected value.
        std::fill(texels.begin(), texels.end(), c.other);
        texels[c.texelV * 256 + c.texelU] = c.texel;
        // The first four entries belong to u and the next four to v. The wrap mask is all ones for
        // the two repeating modes, 0 and 3, and zero for the clamping ones, which selects between
        // the two results on each axis.
        for (int i = 0; i < 4; ++i) {
            b->c().uv_min[i] = c.uMin;
            b->c().uv_min[4 + i] = c.vMin;
            b->c().uv_max[i] = c.uMax;
            b->c().uv_max[4 + i] = c.vMax;
            b->c().uv_wrap_mask[i] = c.wms == 0 || c.wms == 3 ? 0xFFFF : 0;
            b->c().uv_wrap_mask[4 + i] = c.wmt == 0 || c.wmt == 3 ? 0xFFFF : 0;
        }
        b->scan.t = {static_cast<float>(c.s), static_cast<float>(c.t), 1.0f, 0.0f};
        drawGenerated(*b, 8, 0, 0);
        EXPECT_EQ(b->frame(0, 0), c.expected);
    }
}

}  // namespace
