/*
 * Checks how the hardware renderer turns a GS alpha test and its fail mode into a shader test,
 * write masks and a second pass. The conversion of one test to a float reference is checked alone,
 * then chosen draws are checked for the mode they fold to. Last, a sweep compares two small models
 * for each source alpha: what the GS rule lets a pixel write, and what the finished draw packet
 * makes the GPU write. In the draw tests the registers are set up first, then SetupAlphaTest picks
 * a mode, and EmulateAlphaTestSecondPass, which must come after it, completes or drops it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/moltra/GS/Renderers/HW/GSRendererHWPipelineTestSupport.h"

namespace {

using testing_support::PipelineScene;
using testing_support::PipelineTest;
namespace feature = gs_device_feature;

// GS alpha tests and fail modes (GS User's Manual, TEST register).
enum : uint32_t { NEVER, ALWAYS, LESS, LEQUAL, EQUAL, GEQUAL, GREATER, NOTEQUAL };
// The order is the register's encoding: the sweep shifts a plain loop counter into the AFAIL bits
// and GsRule switches on these names.
enum : uint32_t { KEEP, FB_ONLY, ZB_ONLY, RGB_ONLY };
// Red, green and blue are bits 0 to 2 and alpha is bit 3, so 7 | 8 = 15.
constexpr uint8_t kRgb = 7, kA = 8, kRgba = 15;

// Comparing bits allows no tolerance and tells 0.0 from -0.0. The copy goes through memcpy because
// reading a float through an integer pointer is undefined.
uint32_t FloatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

TEST(AlphaTestToShader, EveryTestInvertedOrNotAtThreeReferences) {
    // This is 2^-15 once rounded to float. Floats between 128 and 256 are 2^-16 apart, so the sums
    // below still hold the offset exactly.
    constexpr float e = 0.000030517578f;
    struct Expect {
        uint32_t atst;
        float offset;  // reference = AREF + offset, or unchanged when atst is 0
    };
    // Shader tests: 0 none, 1 LEQUAL, 2 GEQUAL, 3 EQUAL, 4 NOTEQUAL.
    const Expect direct[8] = {{0, 0}, {0, 0}, {1, -e}, {1, 1 - e}, {3, 0}, {2, -e}, {2, 1 - e}, {4, 0}};
    // Entry i is the test that passes exactly where test i fails, so an inverted test must convert
    // like its complement: LESS inverted is looked up as GEQUAL and expects shader test 2 with
    // AREF - e.
    const uint32_t inverse[8] = {ALWAYS, NEVER, GEQUAL, GREATER, NOTEQUAL, LESS, LEQUAL, EQUAL};
    for (uint32_t aref : {0u, 128u, 255u}) {
        for (uint32_t test = 0; test < 8; ++test) {
            for (bool invert : {false, true}) {
                SCOPED_TRACE("test " + std::to_string(test) + " aref " + std::to_string(aref) +
                             (invert ? " inverted" : ""));
                const Expect& x = direct[invert ? inverse[test] : test];
                // Neither start value is a possible result, so an atst that was not written shows
                // up, and so does a reference that was touched when no test remains.
                uint32_t atst = 99;
                float ref = -7.0f;
                GSAlphaTestToShader(test, aref, invert, atst, ref);
                EXPECT_EQ(atst, x.atst);
                if (x.atst == 0) {
                    EXPECT_EQ(ref, -7.0f);
                } else {
                    EXPECT_EQ(FloatBits(ref), FloatBits(static_cast<float>(aref) + x.offset));
                }
            }
        }
    }
    // The same results as plain numbers, independent of the table: LESS 128 becomes a <= 128 -
    // 2^-15, which 127 passes and 128 fails; GREATER 128 becomes a >= 129 - 2^-15, which 129
    // passes and 128 fails.
    uint32_t atst = 0;
    float ref = 0;
    GSAlphaTestToShader(LESS, 128, false, atst, ref);
    EXPECT_EQ(atst, 1u);
    EXPECT_EQ(ref, 127.999969482421875f);
    GSAlphaTestToShader(GREATER, 128, false, atst, ref);
    EXPECT_EQ(atst, 2u);
    EXPECT_EQ(ref, 128.999969482421875f);
}

// Both helpers are static and work only on what they are handed, so lambdas without captures can
// call them. Registers belongs in the setup step of a draw, Emulate in the step that gets the
// renderer.
class AlphaTest : public PipelineTest {
protected:
    // Registers of an alpha-tested draw: TEST (ATE on), frame PSM, depth written or masked.
    static void Registers(GSContextRegisters& ctx, uint32_t atst, uint32_t aref, uint32_t afail, bool depthWritten,
                          uint32_t framePsm = psm::C_32, uint32_t ztst = ALWAYS) {
        // A draw that does not write depth gets the depth test ALWAYS whatever ztst says, so that
        // depth has no influence on it.
        ctx.TEST.raw = gs_test::test(atst, aref, afail, 1, depthWritten ? ztst : ALWAYS);
        ctx.ZBUF.raw = testing_support::Zbuf(200, psm::Z_32, !depthWritten);
        ctx.FRAME.raw = gs_test::regFrame(0, 10, framePsm, 0);
    }
    // Runs SetupAlphaTest and the second pass on a record with the colour mask and depth write given.
    static void Emulate(GSRendererHW& r, uint8_t colormask, bool depthWrite) {
        r.drawPacket.colormask = colormask;
        r.drawPacket.depth.set_zwe(depthWrite);
        // The packet's depth test is ALWAYS for each row; a row's ztst reaches the renderer
        // through the TEST register only.
        r.drawPacket.depth.set_ztst(ALWAYS);
        GSRendererHW::DateFlags flags;
        r.SetupAlphaTest(flags);
        r.EmulateAlphaTestSecondPass();
    }
};

TEST_F(AlphaTest, TheEdgeCasesFoldOrSplitTheTest) {
    struct Row {
        const char* why;
        uint32_t atst, aref, afail;
        bool depth;
        uint32_t framePsm;
        uint8_t colormask;
        uint32_t ztst;
        bool constantZ;
        // Expected alpha_test_mode. In the rows 0 means no test is left, 1 a discard in the
        // shader, 3 colour then depth, 4 the dual-source blend, 5 two passes and 7 no draw.
        uint32_t mode;
    };
    // A test can go when passing and failing pixels write the same. FB_ONLY without depth writes
    // is such a case: a failing pixel still writes colour and alpha, which is also what a passing
    // one writes.
    const Row rows[] = {
        {"ALWAYS is no test", ALWAYS, 0, KEEP, true, psm::C_32, kRgba, ALWAYS, false, 0},
        {"nothing written folds to NEVER and then to no draw", LESS, 128, KEEP, false, psm::C_32, 0, ALWAYS, false, 7},
        {"FB_ONLY with nothing written folds to ALWAYS", LESS, 128, FB_ONLY, false, psm::C_32, 0, ALWAYS, false, 0},
        {"FB_ONLY without depth writes drops the test", LESS, 128, FB_ONLY, false, psm::C_32, kRgba, ALWAYS, false, 0},
        {"RGB_ONLY on a 16-bit frame is FB_ONLY", LESS, 128, RGB_ONLY, false, psm::C_16, kRgba, ALWAYS, false, 0},
        {"KEEP discards in the shader", GEQUAL, 64, KEEP, true, psm::C_32, kRgba, ALWAYS, false, 1},
        {"FB_ONLY with depth: colour first, depth second", LESS, 128, FB_ONLY, true, psm::C_32, kRgba, ALWAYS, false, 3},
        {"RGB_ONLY, depth, GEQUAL on constant Z: dual-source blend", LESS, 128, RGB_ONLY, true, psm::C_32, kRgba,
         GEQUAL, true, 4},
        {"ZB_ONLY with overlapping depth: two passes", LESS, 128, ZB_ONLY, true, psm::C_32, kRgba, GEQUAL, false, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        InDraw(
            [&](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene& s) {
                Registers(ctx, row.atst, row.aref, row.afail, row.depth, row.framePsm, row.ztst);
                // Moving one vertex to another Z makes depth vary over the draw; a constant-Z row
                // keeps the scene's vertices as they are.
                if (!row.constantZ) s.vertices[1].XYZ.Z = 5;
            },
            [&](GSRendererHW& r) {
                Emulate(r, row.colormask, row.depth);
                EXPECT_EQ(r.drawPacket.alpha_test_mode, row.mode);
                // Registers turned ATE on, so a cleared bit shows that the renderer itself dropped
                // the test.
                if (row.atst == ALWAYS) {
                    EXPECT_EQ(r.cachedTEST.ate(), 0u);
                }
                if (row.mode == 7) {
                    EXPECT_EQ(r.drawPacket.alpha_second_pass.enable(), 0u);
                }
                // Colour is source x 1 + frame x 0. Alpha is source x As1 + frame x (1 - As1), so
                // As1 = 0 keeps the frame's alpha for a failing pixel. The main pass writes no
                // depth, which leaves depth to a second pass that must not touch colour.
                if (row.mode == 4) {
                    const GSHWDrawPacket& p = r.drawPacket;
                    EXPECT_EQ(p.ps.afail(), 4u);  // RGB_ONLY_DSB
                    EXPECT_EQ(p.blend.enable(), 1u);
                    EXPECT_EQ(p.blend.src_factor(), 14u);        // one
                    EXPECT_EQ(p.blend.dst_factor(), 15u);        // zero
                    EXPECT_EQ(p.blend.src_factor_alpha(), 10u);  // As1
                    EXPECT_EQ(p.blend.dst_factor_alpha(), 11u);  // 1 - As1
                    EXPECT_EQ(p.depth.zwe(), 0u);
                    EXPECT_EQ(p.alpha_second_pass.enable(), 1u);
                    EXPECT_EQ(p.alpha_second_pass.colormask, 0u);
                }
            });
    }
}

// The two steps are called by hand instead of through Emulate because the masks have to change
// between them.
TEST_F(AlphaTest, ASplitDrawWhoseLaterStepsMaskEverythingIsNoDraw) {
    InDraw([](GSDrawEnvironment&, GSContextRegisters& ctx,
              PipelineScene& s) { Registers(ctx, LESS, 128, ZB_ONLY, true, psm::C_32, GEQUAL), s.vertices[1].XYZ.Z = 5; },
           [](GSRendererHW& r) {
               r.drawPacket.colormask = kRgba;
               r.drawPacket.depth.set_zwe(1);
               GSRendererHW::DateFlags flags;
               r.SetupAlphaTest(flags);
               ASSERT_EQ(r.drawPacket.alpha_test_mode, 5u);
               // With colour and depth both masked after the mode was chosen, the second step must
               // look at the masks again and turn mode 5 into no draw.
               r.drawPacket.colormask = 0;
               r.drawPacket.depth.set_zwe(0);
               r.EmulateAlphaTestSecondPass();
               EXPECT_EQ(r.drawPacket.alpha_test_mode, 7u);
               EXPECT_EQ(r.drawPacket.alpha_second_pass.enable(), 0u);
           });
}

// What each pixel of source alpha a ends with: bit 0 colour (RGB), bit 1 alpha, bit 2 depth.
using Writes = uint32_t;
constexpr Writes kColour = 1, kAlpha = 2, kDepth = 4;

// The reference model compares integers, apart from the shader's float references. The default
// case is NOTEQUAL.
bool GsPasses(uint32_t atst, int a, int aref) {
    switch (atst) {
        case NEVER: return false;
        case ALWAYS: return true;
        case LESS: return a < aref;
        case LEQUAL: return a <= aref;
        case EQUAL: return a == aref;
        case GEQUAL: return a >= aref;
        case GREATER: return a > aref;
        default: return a != aref;
    }
}

// One enabled colour channel counts as the whole colour, which is enough here because the sweep's
// masks hold all three channels or none.
Writes MaskWrites(uint8_t colormask, bool depth) {
    return ((colormask & kRgb) ? kColour : 0) | ((colormask & kA) ? kAlpha : 0) | (depth ? kDepth : 0);
}

// The GS: a passing pixel writes what the masks allow, a failing one what AFAIL allows.
Writes GsRule(uint32_t atst, int aref, uint32_t afail, bool frame32, uint8_t colormask, bool depth, int a) {
    // AFAIL only narrows what the masks allow. With everything enabled, a pixel that fails under
    // RGB_ONLY writes 7 & 1 = 1 on a 32-bit frame, and 7 & 3 = 3, alpha included, on a 16-bit one.
    const Writes all = MaskWrites(colormask, depth);
    if (GsPasses(atst, a, aref)) return all;
    switch (afail) {
        case KEEP: return 0;
        case FB_ONLY: return all & (kColour | kAlpha);
        case ZB_ONLY: return all & kDepth;
        default: return all & (frame32 ? kColour : kColour | kAlpha);
    }
}

// The GPU: the shader's test against its float reference, the key's fail mode, the masks, and the dual-source
// alpha of mode 4 (failing pixels keep the frame's alpha); then the second pass with its own test and masks.
bool ShaderPasses(uint32_t atst, float a, float ref) {
    switch (atst) {
        case 0: return true;
        case 1: return a <= ref;
        case 2: return a >= ref;
        case 3: return a == ref;
        default: return a != ref;
    }
}

// The passes are joined with OR, since a pixel keeps what either of them wrote. Mode 7 returns
// first: nothing is drawn, whatever masks the packet still holds.
Writes GpuModel(const GSHWDrawPacket& p, int a) {
    if (p.alpha_test_mode == 7) return 0;
    Writes out = 0;
    const Writes main = MaskWrites(p.colormask, p.depth.zwe());
    const float fa = static_cast<float>(a);
    if (ShaderPasses(p.ps.atst(), fa, p.cb_ps.FogColor_AREF[3])) {
        out |= main;
    } else {
        // These are the shader key's fail modes. Codes 0 to 3 act like the AFAIL values; 4 leaves
        // out only alpha, which the blend handles, and 5 writes the same as 3.
        switch (p.ps.afail()) {
            case 0: break;
            case 1: out |= main & (kColour | kAlpha); break;
            case 2: out |= main & kDepth; break;
            case 3:
            case 5: out |= main & kColour; break;
            case 4: out |= main & (kColour | kDepth); break;
        }
    }
    const SecondPassAlphaTest& s = p.alpha_second_pass;
    // The second pass has its own reference and masks but no fail mode: a pixel that fails its
    // test adds nothing.
    if (s.enable() && ShaderPasses(s.ps.atst(), fa, s.ps_aref)) out |= MaskWrites(s.colormask, s.depth.zwe());
    return out;
}

TEST_F(AlphaTest, EverySweptDrawWritesWhatTheGsWouldPerSourceAlpha) {
    struct Device {
        const char* name;
        std::initializer_list<uint32_t> bits;
    };
    const Device devices[] = {{"no features", {}},
                              {"barriers", {feature::kTextureBarrier, feature::kFramebufferCopy}},
                              {"framebuffer fetch", {feature::kFramebufferFetch}}};
    const uint8_t masks[] = {0, kRgb, kA, kRgba};
    const uint32_t aref = 128;
    int checked = 0;
    for (const Device& dev : devices) {
        Features(dev.bits);
        for (bool frame32 : {true, false}) {
            for (bool depth : {false, true}) {
                InDraw(
                    [&](GSDrawEnvironment&, GSContextRegisters& ctx, PipelineScene&) {
                        Registers(ctx, LESS, aref, KEEP, depth, frame32 ? psm::C_32 : psm::C_16);
                    },
                    [&](GSRendererHW& r) {
                        // Taken before the loops because the renderer may clear ATE in cachedTEST,
                        // as it does for ALWAYS; each combination must start from the untouched
                        // bits.
                        const GIFRegTEST test0 = r.cachedTEST;
                        for (uint32_t atst = 0; atst < 8; ++atst) {
                            for (uint32_t afail = 0; afail < 4; ++afail) {
                                for (uint8_t mask : masks) {
                                    // A fresh packet, so that no mode or second pass from the
                                    // previous combination leaks into this one.
                                    r.drawPacket = GSHWDrawPacket{};
                                    // 0x300E covers bits 1 to 3 (ATST) and 12 to 13 (AFAIL); ATE
                                    // and AREF stay. LESS with FB_ONLY puts in 0x4 | 0x1000 =
                                    // 0x1004.
                                    r.cachedTEST.raw =
                                        (test0.raw & ~uint64_t{0x300E}) | uint64_t{atst} << 1 | uint64_t{afail} << 12;
                                    // No pixel passes NEVER, and only ZB_ONLY lets a failing one
                                    // write depth, so otherwise the depth write is handed over as
                                    // already off. GsRule gives no depth for those cases either.
                                    Emulate(r, mask, depth && !(atst == NEVER && afail != ZB_ONLY));
                                    for (int a = 0; a < 256; ++a) {
                                        const Writes want = GsRule(atst, aref, afail, frame32, mask, depth, a);
                                        if (GpuModel(r.drawPacket, a) != want) {
                                            // The first mismatch ends the sweep for this device,
                                            // frame and depth setting; the count at the end then
                                            // falls short as well.
                                            ADD_FAILURE() << dev.name << (frame32 ? " 32-bit" : " 16-bit")
                                                          << (depth ? " depth" : "") << " atst " << atst
                                                          << " afail " << afail << " mask " << int{mask}
                                                          << " alpha " << a << " mode "
                                                          << r.drawPacket.alpha_test_mode;
                                            return;
                                        }
                                    }
                                    ++checked;
                                }
                            }
                        }
                    });
            }
        }
    }
    // 1536 combinations. The count would also reveal a draw whose check was never called.
    EXPECT_EQ(checked, 3 * 2 * 2 * 8 * 4 * 4);
}

}  // namespace
