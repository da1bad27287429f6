/*
 * Checks who computes the GS blend equation (A - B) x C + D: the fixed-function blend, the shader,
 * or both together. The table of blend rows is first evaluated against the equation itself with
 * random colours. The other tests open a draw through Run or Clip, let EmulateBlending decide, and
 * read the blend state, shader key, barriers, second pass and colour-clip mode from the draw
 * packet. Accuracy level, device features and the held colour-clip texture have to be set before
 * the draw, because the decision depends on them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "moltra/GS/Renderers/HW/GSRendererHWBlend.h"
#include "tests/moltra/GS/Renderers/HW/GSRendererHWPipelineTestSupport.h"

namespace {

using gs_test::Vertex;
using testing_support::PipelineScene;
using testing_support::PipelineTest;
namespace feature = gs_device_feature;

// ALPHA selectors (GS User's Manual): A, B, D 0 Cs, 1 Cd, 2 zero; C 0 As, 1 Ad, 2 FIX.
enum : uint32_t { Cs = 0, Cd = 1, Z = 2 };
enum : uint32_t { As = 0, Ad = 1, F = 2 };
// BlendKey factor codes and operations.
enum : uint32_t { fCs1 = 4, fInvCs1 = 5, fCd = 2, fAd = 8, fInvAd = 9, fCf = 12, fOne = 14, fZero = 15 };
// SUB is source minus destination and RSUB destination minus source, as ApplyRow computes them.
enum : uint32_t { ADD = 0, SUB = 1, RSUB = 2 };

// The hardware blend of a row applied to (source factor x Cs, destination factor x Cd), with the shader's
// second output Cs1 = As1 = C and the constant Cf = FIX.
double ApplyRow(const GSBlendRow& row, double cs, double cd, double as, double ad, double c, double fix) {
    // The position in the array is the factor code, so the order is fixed: code 4 gives Cs1, 14
    // gives one and 15 zero. Codes 10 and 11 repeat 4 and 5, since the second output has the same
    // value for colour and alpha here.
    const auto factor = [&](uint32_t f) {
        const double v[16] = {cs, 1 - cs, cd, 1 - cd, c, 1 - c, as, 1 - as, ad, 1 - ad, c, 1 - c, fix, 1 - fix, 1, 0};
        return v[f];
    };
    // Nothing is clamped, so a row can be compared with the equation even where the result leaves
    // 0 to 1.
    const double s = factor(row.src) * cs, d = factor(row.dst) * cd;
    return row.op == ADD ? s + d : row.op == SUB ? s - d : d - s;
}

TEST(BlendTable, RowsWithoutSpecialFormsComputeTheEquationExactly) {
    // The fixed seed repeats the same colours on each run, so a failing row can be reproduced.
    std::mt19937 rng(75);
    // Alphas run up to 2 because the GS takes 128 as one, which puts 255 just below two.
    std::uniform_real_distribution<double> unit(0, 1), alpha(0, 2);
    int exactRows = 0;
    for (uint32_t i = 0; i < 81; ++i) {
        // The index is a base-3 number with the digits A, B, C, D. Row 22 = 0 x 27 + 2 x 9 + 1 x 3
        // + 1 is Cs, zero, Ad, Cd.
        const uint32_t a = i / 27, b = i / 9 % 3, c = i / 3 % 3, d = i % 3;
        const GSBlendRow& row = GSBlendRowFor(a, b, c, d);
        // Comparing addresses shows that the lookup returns the table's own entry at this index,
        // not merely an equal one.
        ASSERT_EQ(&row, &kGSBlendTable[i]);
        EXPECT_EQ(row.zero, 0);
        for (int k = 0; k < 64; ++k) {
            const double cs = unit(rng), cd = unit(rng), as = alpha(rng), ad = alpha(rng), fix = alpha(rng);
            const double term[3] = {cs, cd, 0};
            const double cv = (c == As ? as : c == Ad ? ad : fix);
            const double want = (term[a] - term[b]) * cv + term[d];
            // The same equation over another frame colour: rows flagged as not reading Cd must not change.
            const double term2[3] = {cs, 1 - cd, 0};
            const double want2 = (term2[a] - term2[b]) * cv + term2[d];
            SCOPED_TRACE("row " + std::to_string(i));
            // Only rows with no flag, or with 0x0001 alone, must match the equation in a single
            // pass of the blend unit. Flag 0x0001 claims that the result is Cd itself, and 0x4000
            // that it does not depend on Cd.
            if (row.flags == 0x0000 || row.flags == 0x0001) {
                ASSERT_NEAR(ApplyRow(row, cs, cd, as, ad, cv, fix), want, 1e-9);
            }
            if (row.flags & 0x0001) {
                ASSERT_NEAR(want, cd, 1e-9);
            }
            if (row.flags & 0x4000) {
                ASSERT_NEAR(want, want2, 1e-9);
            }
        }
        exactRows += row.flags == 0x0000 || row.flags == 0x0001;
    }
    // Pins how many rows get the exact comparison; a changed flag would otherwise take a row out
    // of it unnoticed.
    EXPECT_EQ(exactRows, 17);
}

// The tests fill this by position, so the order of the fields matters: {alpha, 0x40, 0x7F, true,
// true, true} sets sprites, colclamp and pabe.
struct Draw {
    uint64_t alpha;
    uint8_t vertexAlphaLow = 0x80, vertexAlphaHigh = 0x80;  // of the two primitives
    bool sprites = true;
    bool colclamp = true;
    bool pabe = false;
    uint32_t framePsm = psm::C_32;
    uint32_t fbmsk = 0;
};
// What EmulateBlending is told about the target, also filled by position. Alpha 128 stands for
// one.
struct Inputs {
    int32_t alphaMin = 0, alphaMax = 128;  // the target's
    bool rtaAllowed = false;
    uint8_t dstFmt = 0;
};

class Blend : public PipelineTest {
protected:
    // Two primitives side by side (sprites, or two triangles each), not overlapping, with the two vertex
    // alphas; ABE on; COLCLAMP as asked.
    void Run(const Draw& d, int overlap, const std::function<void(GSRendererHW&)>& check, Inputs in = {}) {
        // The callback runs inside the draw, right after EmulateBlending. The vertices do not
        // depend on overlap; its value is passed on to InDraw, and the tests use 1 for overlapping
        // draws and 2 for others.
        InDraw(
            [&](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene& s) {
                env.PRIM.raw = (d.sprites ? gs_test::prim::kSprite : gs_test::prim::kTriangle) | gs_test::prim::kAbe;
                env.COLCLAMP.raw = d.colclamp;
                env.PABE.raw = d.pabe;
                ctx.ALPHA.raw = d.alpha;
                ctx.FRAME.raw = gs_test::regFrame(0, 10, d.framePsm, d.fbmsk);
                // Coordinates are in sixteenths of a pixel. Only alpha varies, because the
                // decisions under test depend on its range.
                const auto v = [&](int x, int y, uint8_t a) { return Vertex(x * 16, y * 16).rgba(0x10, 0x20, 0x30, a); };
                if (d.sprites) {
                    // Each primitive has one alpha throughout, so the draw's alpha range is
                    // exactly vertexAlphaLow to vertexAlphaHigh.
                    s = {{v(0, 0, d.vertexAlphaLow), v(16, 16, d.vertexAlphaLow), v(32, 0, d.vertexAlphaHigh),
                          v(48, 16, d.vertexAlphaHigh)},
                         {0, 1, 2, 3}};
                } else {
                    s = {{v(0, 0, d.vertexAlphaLow), v(16, 0, d.vertexAlphaLow), v(0, 16, d.vertexAlphaLow),
                          v(8, 0, d.vertexAlphaHigh), v(24, 0, d.vertexAlphaHigh), v(8, 16, d.vertexAlphaHigh)},
                         {0, 1, 2, 3, 4, 5}};
                }
            },
            [&](GSRendererHW& r) {
                // Starting with all four channels on makes it visible when blending narrows the
                // mask.
                r.drawPacket.colormask = 0xF;
                r.drawPacket.ps.set_dst_fmt(in.dstFmt);
                GSRendererHW::DateFlags flags;
                bool newRta = false;
                r.EmulateBlending(in.alphaMin, in.alphaMax, flags, nullptr, in.rtaAllowed, newRta);
                check(r);
            },
            overlap);
    }
};

// Equations of the decision table.
const uint64_t kCsCdAsCd = gs_test::alpha(Cs, Cd, As, Cd, 0);
// The names give A, B, C and D in order: this is (Cd - 0) x Ad + Cs.
const uint64_t kCd0AdCs = gs_test::alpha(Cd, Z, Ad, Cs, 0);
// FIX 200 is 200 / 128 = 1.5625, so this is Cd - 1.5625 x Cs, with a factor above one.
const uint64_t k0CsFCd = gs_test::alpha(Z, Cs, F, Cd, 200);
const uint64_t kCsCdAdCd = gs_test::alpha(Cs, Cd, Ad, Cd, 0);
const uint64_t kCs0AsCd = gs_test::alpha(Cs, Z, As, Cd, 0);

TEST_F(Blend, TheEdgeCases) {
    // A = B: the result is D; D = Cd without dithering writes alpha only.
    Run({gs_test::alpha(Cs, Cs, As, Cd, 0)}, 1, [](GSRendererHW& r) {
        // (Cs - Cs) x As + Cd leaves the frame's colour as it is, so the three colour bits go and
        // alpha's bit stays: 0xF becomes 0x8.
        EXPECT_EQ(r.drawPacket.blend.enable(), 0u);
        EXPECT_EQ(r.drawPacket.colormask, 0x8);
    });
    // FIX 128 with B = D reduces to Cs: no blend and no barrier.
    Run({gs_test::alpha(Cs, Cd, F, Cd, 128)}, 1, [](GSRendererHW& r) {
        // FIX 128 is one, and (Cs - Cd) x 1 + Cd = Cs. The frame is not needed, hence neither kind
        // of barrier, but all channels are still written.
        EXPECT_EQ(r.drawPacket.blend.enable(), 0u);
        EXPECT_EQ(r.drawPacket.require_one_barrier + r.drawPacket.require_full_barrier, 0);
        EXPECT_EQ(r.drawPacket.colormask, 0xF);
    });
    // PABE with every alpha below 128; a fully masked 16-bit frame.
    Run({kCsCdAsCd, 0x40, 0x7F, true, true, true}, 1,
        [](GSRendererHW& r) { EXPECT_EQ(r.drawPacket.blend.bytes[0] | r.drawPacket.blend.bytes[1], 0); });
    // 0xF8 masks the five bits that a 16-bit frame keeps of a colour channel, so no colour is left
    // to blend.
    Run({kCsCdAsCd, 0x40, 0x80, true, true, false, psm::C_16, 0xF8F8F8}, 1,
        [](GSRendererHW& r) { EXPECT_EQ(r.drawPacket.blend.enable(), 0u); });
    // C = Ad on a 24-bit frame with a varying target alpha becomes FIX 128.
    Run({gs_test::alpha(Cs, Z, Ad, Cd, 0)}, 1,
        [](GSRendererHW& r) {
            // A 24-bit frame stores no alpha and the GS reads Ad as 128 there, so the target's
            // range of 0 to 200 must not matter. The format is given by dstFmt; the FRAME register
            // keeps its default.
            EXPECT_EQ(r.blendAlpha.c(), F);
            EXPECT_EQ(r.blendAlpha.fix(), 128u);
        },
        {0, 200, false, 1});
    // Row 22 with the Ad rescale on the two-pass candidate at level 1.
    Run({gs_test::alpha(Cs, Z, Ad, Cd, 0x33)}, 2, [](GSRendererHW& r) {
        // In a target normalised by 255 an alpha of 128 reads as about 0.5 where the GS means one.
        // Adding Cs x Ad in both passes makes up for it: 2 x 128 / 255 = 1.004.
        const GSHWDrawPacket& p = r.drawPacket;
        EXPECT_EQ(p.blend.enable(), 1u);
        EXPECT_EQ(p.blend.op(), ADD);
        EXPECT_EQ(p.blend.src_factor(), fAd);
        EXPECT_EQ(p.blend.dst_factor(), fOne);
        // The main pass must keep the frame's alpha, because the second pass multiplies by Ad once
        // more.
        EXPECT_EQ(p.blend.src_factor_alpha(), fZero);
        EXPECT_EQ(p.blend.dst_factor_alpha(), fOne);
        EXPECT_EQ(p.blend.constant(), 0x33u);
        EXPECT_EQ(p.blend_multi_pass.enable(), 1u);
        EXPECT_EQ(p.blend_multi_pass.blend.op(), ADD);
        EXPECT_EQ(p.blend_multi_pass.blend.src_factor(), fAd);
        EXPECT_EQ(p.blend_multi_pass.blend.dst_factor(), fOne);
        EXPECT_EQ(p.blend_multi_pass.blend_hw(), 0u);
        // Neither Ad nor one as a factor reads the shader's second output, so this pass can do
        // without it.
        EXPECT_EQ(p.blend_multi_pass.no_color1(), 1u);
    });
    // Accumulation of a reverse subtraction under the hardware colour clip adds the negative term.
    Run({k0CsFCd, 0x80, 0x80, false, false}, 1, [](GSRendererHW& r) {
        const GSHWDrawPacket& p = r.drawPacket;
        EXPECT_EQ(p.ps.colclip_hw(), 1u);
        // The shader puts out (0 - Cs) x FIX, which is negative, and the blend unit adds it to the
        // frame with both factors one. D is zero in the key because the blend unit supplies Cd.
        EXPECT_EQ(p.blend.op(), ADD);
        EXPECT_EQ(p.blend.src_factor(), fOne);
        EXPECT_EQ(p.blend.dst_factor(), fOne);
        EXPECT_EQ(p.ps.blend_a(), Z);
        EXPECT_EQ(p.ps.blend_b(), Cs);
        EXPECT_EQ(p.ps.blend_c(), F);
        EXPECT_EQ(p.ps.blend_d(), Z);
    });
}

enum class Outcome { Hardware, Accumulate, Mixed, Shader };

// The order of the questions counts: the mix key is read before the factors, so a mixed draw whose
// factors are both one is not taken for accumulation.
Outcome OutcomeOf(const GSHWDrawPacket& p) {
    if (!p.blend.enable()) return Outcome::Shader;
    if (p.ps.blend_mix()) return Outcome::Mixed;
    if (p.blend.src_factor() == fOne && p.blend.dst_factor() == fOne) return Outcome::Accumulate;
    return Outcome::Hardware;
}

TEST_F(Blend, TheAccuracyLevelDecidesWhoBlends) {
    using O = Outcome;
    const O H = O::Hardware, A = O::Accumulate, M = O::Mixed, S = O::Shader;
    struct Equation {
        const char* name;
        uint64_t alpha;
        uint8_t low, high;
        // Levels 0-5 for non-overlapping sprites on a device with barriers, then for overlapping
        // triangles on a device without.
        O sprites[6], triangles[6];
    };
    // With barriers the shader can read the frame and take over the whole equation (S). Without
    // them the first equation is split between shader and blend unit (M), and the two that use Ad
    // stay with the blend unit (H). Where Cd enters with factor one, the shader does not need the
    // frame, so both devices accumulate (A).
    const Equation equations[] = {
        {"Cs-Cd-As-Cd", kCsCdAsCd, 0x20, 0x80, {H, M, S, S, S, S}, {H, M, M, M, M, M}},
        {"Cd-0-Ad-Cs", kCd0AdCs, 0x80, 0x80, {H, S, S, S, S, S}, {H, H, H, H, H, H}},
        {"0-Cs-F-Cd FIX 200", k0CsFCd, 0x80, 0x80, {H, A, A, A, A, A}, {H, A, A, A, A, A}},
        {"Cs-Cd-Ad-Cd", kCsCdAdCd, 0x80, 0x80, {H, S, S, S, S, S}, {H, H, H, H, H, H}},
        {"Cs-0-As-Cd, As above 128", kCs0AsCd, 0x40, 0xC0, {H, A, A, A, A, A}, {H, A, A, A, A, A}},
    };
    for (const Equation& e : equations) {
        for (uint8_t level = 0; level <= 5; ++level) {
            for (bool sprites : {true, false}) {
                SCOPED_TRACE(std::string(e.name) + " level " + std::to_string(level) +
                             (sprites ? " sprites" : " triangles"));
                // Level and features are set before Run, since EmulateBlending decides inside the
                // draw.
                ActiveGSOptions.BlendingAccuracy = level;
                if (sprites) {
                    Features({feature::kTextureBarrier});
                } else {
                    Features({});
                }
                Run({e.alpha, e.low, e.high, sprites}, sprites ? 2 : 1, [&](GSRendererHW& r) {
                    const O want = sprites ? e.sprites[level] : e.triangles[level];
                    const GSHWDrawPacket& p = r.drawPacket;
                    EXPECT_EQ(OutcomeOf(p), want);
                    // Only a shader that reads the frame pays a barrier, here a full one.
                    EXPECT_EQ(p.require_full_barrier, want == S ? 1 : 0);
                    EXPECT_EQ(p.require_one_barrier, 0);
                    // OutcomeOf cannot tell one pass from two, so a second pass is ruled out
                    // separately.
                    EXPECT_EQ(p.blend_multi_pass.enable(), 0u);
                });
            }
        }
    }
}

TEST_F(Blend, TwoHardwarePassesForEachSpecialForm) {
    struct Case {
        const char* why;
        uint64_t alpha;
        uint8_t low, high;
        // The hw keys tell the shader which colour to put out for its pass: keyHw for the main
        // pass, multiHw for the second.
        uint32_t keyHw;
        uint32_t op, src, dst;     // main blend
        uint32_t mop, msrc, mdst;  // second pass
        uint32_t multiHw;
    };
    // An alpha of 0xC0 means 1.5, more than a blend factor limited to one can hold, and a stored
    // Ad counts only about half of its GS value; both need a second pass. In case 9, Cs x (1 - Ad)
    // is built as Cs x (1 - Ad') and then minus Cs x Ad'. For a stored 64, Ad' = 64 / 255 and the
    // factor is 1 - 2 x 0.251 = 0.498, where the GS has 0.5.
    const Case cases[] = {
        {"1 mix with zero", gs_test::alpha(Cs, Cd, As, Z, 0), 0x40, 0xC0, 0, SUB, fOne, fOne, ADD, fCd, fCs1, 2},
        {"2 B = D above one", gs_test::alpha(Cs, Cd, As, Cd, 0), 0x90, 0xC0, 5, SUB, fOne, fCs1, ADD, fCd, fOne, 1},
        {"3 mix3", gs_test::alpha(Cd, Cs, As, Cs, 0), 0x90, 0xC0, 6, RSUB, fOne, fCs1, ADD, fCd, fOne, 1},
        {"4 0x0008 rescale", gs_test::alpha(Cs, Z, Ad, Cd, 0), 0x80, 0x80, 0, ADD, fAd, fOne, ADD, fAd, fOne, 0},
        {"5 0x0010 As high", gs_test::alpha(Cd, Z, As, Cs, 0), 0x40, 0xC0, 2, ADD, fCd, fCs1, ADD, fOne, fOne, 0},
        {"6 0x0020 rescale", gs_test::alpha(Cd, Z, Ad, Z, 0), 0x80, 0x80, 0, ADD, fZero, fAd, ADD, fCd, fOne, 1},
        {"7 0x0040 rescale", gs_test::alpha(Cd, Z, Ad, Cs, 0), 0x80, 0x80, 0, ADD, fCf, fAd, ADD, fCd, fOne, 1},
        {"8 0x0080 rescale", gs_test::alpha(Z, Cd, Ad, Cd, 0), 0x80, 0x80, 4, SUB, fCd, fAd, ADD, fCd, fOne, 1},
        {"9 0x0200 rescale", gs_test::alpha(Z, Cs, Ad, Cs, 0), 0x80, 0x80, 0, ADD, fInvAd, fZero, RSUB, fAd, fOne, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Run({c.alpha, c.low, c.high}, 2, [&](GSRendererHW& r) {
            const GSHWDrawPacket& p = r.drawPacket;
            EXPECT_EQ(p.ps.blend_hw(), c.keyHw);
            EXPECT_EQ(p.blend.op(), c.op);
            EXPECT_EQ(p.blend.src_factor(), c.src);
            EXPECT_EQ(p.blend.dst_factor(), c.dst);
            // The second pass's fields mean something only when it is enabled. A failure here
            // leaves just this callback, so the remaining cases still run.
            ASSERT_EQ(p.blend_multi_pass.enable(), 1u);
            EXPECT_EQ(p.blend_multi_pass.blend.op(), c.mop);
            EXPECT_EQ(p.blend_multi_pass.blend.src_factor(), c.msrc);
            EXPECT_EQ(p.blend_multi_pass.blend.dst_factor(), c.mdst);
            EXPECT_EQ(p.blend_multi_pass.blend_hw(), c.multiHw);
            // The main pass keeps the frame's alpha; the second writes it.
            EXPECT_EQ(p.blend.src_factor_alpha(), fZero);
            EXPECT_EQ(p.blend.dst_factor_alpha(), fOne);
        });
    }
    // Case 7 blends with the constant 64 in the key's C.
    Run({gs_test::alpha(Cd, Z, Ad, Cs, 0)}, 2, [](GSRendererHW& r) {
        // 64 is one half where 128 is one. The main pass gives Cs / 2 + Cd x Ad with Ad at about
        // half its GS value, so both terms are half size. The second pass, with the factors Cd and
        // one, doubles that sum when its source is one.
        EXPECT_EQ(r.drawPacket.ps.blend_c(), F);
        EXPECT_EQ(r.drawPacket.blend.constant(), 64u);
        EXPECT_EQ(r.drawPacket.blend.constant_enable(), 1u);
    });
}

TEST_F(Blend, PabeBelowAndAt128) {
    struct Row {
        const char* why;
        uint8_t low, high;
        bool sprites;
        bool barrierDevice;
        bool blendOn;
        uint32_t pabeKey;
    };
    // With PABE the GS blends only pixels whose source alpha is at least 128 and writes the others
    // unblended. At exactly 128, Cs-Cd-As-Cd gives Cs, so blending can be off there too. With
    // alphas on both sides of 128 the shader has to decide for each pixel, which needs the pabe
    // key.
    const Row rows[] = {
        {"every alpha below 128", 0x10, 0x7F, true, true, false, 0},
        {"alpha exactly 128 on Cs-Cd-As-Cd", 0x80, 0x80, true, true, false, 0},
        {"some alpha below 128, the shader alone with barriers", 0x40, 0xC0, true, true, false, 1},
        {"some alpha below 128, mixed on a device without barriers", 0x40, 0xC0, false, false, true, 0},
    };
    // At level 2 this equation goes to the shader on a device with barriers and is mixed on one
    // without, so the rows reach both ways.
    ActiveGSOptions.BlendingAccuracy = 2;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        if (row.barrierDevice) {
            Features({feature::kTextureBarrier});
        } else {
            Features({});
        }
        Run({kCsCdAsCd, row.low, row.high, row.sprites, true, true}, row.sprites ? 2 : 1, [&](GSRendererHW& r) {
            EXPECT_EQ(r.drawPacket.blend.enable(), row.blendOn ? 1u : 0u);
            EXPECT_EQ(r.drawPacket.ps.pabe(), row.pabeKey);
        });
    }
}

// Adds a render target that the size comparison and the copy back need. It comes from the device's
// pool, so it is obtained after the base has set up and returned before the base tears down.
class ColourClip : public Blend {
protected:
    // Cs-Cd-F-Cd with FIX 200 and COLCLAMP off into a 64 x 64 target texture: a hardware blend on
    // overlapping primitives, the shader's on others.
    void Clip(GSTexture* held, int overlap, const std::function<void(GSRendererHW&)>& check) {
        // The renderer finds the held texture on the device, so it is put there before the draw
        // opens. It is taken off again afterwards so that the next call starts without one; the
        // texture itself still belongs to the test.
        device->colclipTarget = held;
        InDraw(
            [&](GSDrawEnvironment& env, GSContextRegisters& ctx, PipelineScene&) {
                env.PRIM.raw = gs_test::prim::kSprite | gs_test::prim::kAbe;
                ctx.ALPHA.raw = gs_test::alpha(Cs, Cd, F, Cd, 200);
            },
            [&](GSRendererHW& r) {
                r.drawPacket.colormask = 0xF;
                r.drawPacket.render_target = rt;
                // The area already drawn through the colour-clip texture; only this part has to be
                // copied back when the texture is given up.
                r.drawPacket.colclip_update_area = {0, 0, 16, 8};
                GSRendererHW::DateFlags flags;
                bool newRta = false;
                r.EmulateBlending(0, 128, flags, nullptr, false, newRta);
                check(r);
            },
            overlap);
        device->colclipTarget = nullptr;
    }
    void SetUp() override {
        Blend::SetUp();
        rt = device->ObtainRenderTarget(64, 64, gs_texture_format::kColor, false, false);
    }
    void TearDown() override {
        device->ReturnTextureToPool(rt);
        Blend::TearDown();
    }
    GSTexture* rt = nullptr;
};

TEST_F(ColourClip, WrapInTheShaderOrResolveTheHeldTexture) {
    // Overlapping primitives, no fetch: the blend unit blends and the colour-clip texture takes the sums.
    Clip(nullptr, 1, [](GSRendererHW& r) {
        EXPECT_EQ(r.drawPacket.ps.colclip_hw(), 1u);
        EXPECT_EQ(r.drawPacket.colclip_mode, 3u);  // convert and resolve
        EXPECT_EQ(r.drawPacket.colclip_frame, r.cachedFRAME.raw);
    });
    // Not overlapping: the shader may wrap by itself.
    Clip(nullptr, 2, [](GSRendererHW& r) {
        EXPECT_EQ(r.drawPacket.ps.colclip(), 1u);
        EXPECT_EQ(r.drawPacket.ps.colclip_hw(), 0u);
        EXPECT_EQ(r.drawPacket.colclip_mode, 0u);
    });
    // A held texture of the target's size stays: resolve only (M2 with a texture, M1 resolve).
    GSTexture* same = device->ObtainRenderTarget(64, 64, gs_texture_format::kColor, false, false);
    Clip(same, 1, [](GSRendererHW& r) {
        EXPECT_EQ(r.drawPacket.ps.colclip_hw(), 1u);
        EXPECT_EQ(r.drawPacket.colclip_mode, 2u);
    });
    // The shader wraps this draw by itself, but the held texture still has to be resolved into the
    // target, hence mode 2 and not 0.
    Clip(same, 2, [](GSRendererHW& r) {
        EXPECT_EQ(r.drawPacket.ps.colclip(), 1u);
        EXPECT_EQ(r.drawPacket.colclip_mode, 2u);
    });
    // The renderer kept this texture, so the test returns it. The differently sized one below is
    // returned by the renderer and must not be returned a second time.
    device->ReturnTextureToPool(same);
    // A held texture of another size is copied back into the target and returned to the pool.
    GSTexture* other = device->ObtainRenderTarget(32, 32, gs_texture_format::kColor, false, false);
    // Read after the texture was obtained, so that the growth checked below, 32 x 32 x 4 = 4096
    // bytes, comes from its return alone.
    const int64_t poolBefore = device->poolMemory;
    device->ClearCalls();
    Clip(other, 1, [&](GSRendererHW& r) {
        // This has to be checked inside the draw, because Clip clears the pointer itself
        // afterwards.
        EXPECT_EQ(device->colclipTarget, nullptr);
        EXPECT_EQ(device->poolMemory, poolBefore + 32 * 32 * 4);
        // With the old texture gone the draw starts a new one, as in the first case: convert and
        // resolve.
        EXPECT_EQ(r.drawPacket.colclip_mode, 3u);
        const auto copies = CallsOf(7);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies[0].source, other);
        EXPECT_EQ(copies[0].destination, r.drawPacket.render_target);
        EXPECT_EQ(copies[0].shader, 0xF08u);
        // The source rectangle is a fraction of the held texture: 16 / 32 = 0.5 and 8 / 32 = 0.25.
        // The destination is in pixels of the target.
        EXPECT_EQ(copies[0].sourceRect, (GSRectF{0, 0, 0.5f, 0.25f}));
        EXPECT_EQ(copies[0].destinationRect, (GSRectF{0, 0, 16, 8}));
    });
}

}  // namespace
