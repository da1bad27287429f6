// The GS alpha test on a GPU that can only discard: the test folded into the write masks where its outcome
// cannot matter, a discard or a fail mode in the pixel shader, a dual-source blend that keeps the frame's
// alpha for failing pixels, or a second pass over the same geometry with the inverted test.

#include "common/AssertionFailure.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWPipeline.h"

using namespace gs_hw;

namespace {

constexpr const char* kSourceFile = "moltra/GS/Renderers/HW/GSRendererHW";

// The opposite GS test: NEVER and ALWAYS, LESS and GEQUAL, LEQUAL and GREATER, EQUAL and NOTEQUAL.
constexpr uint32_t kInverseTest[8] = {kAtstAlways, kAtstNever, kAtstGequal, kAtstGreater,
                                      kAtstNotequal, kAtstLess, kAtstLequal, kAtstEqual};

// The blend reads the frame: A, B or D take Cd, or C takes Ad with a term that is not zero.
bool BlendReadsDestination(const PixelShaderKey& ps) {
    const bool cd = ps.blend_a() == kBlendDestination || ps.blend_b() == kBlendDestination ||
                    ps.blend_d() == kBlendDestination;
    const bool ad = ps.blend_c() == kBlendDestinationAlpha;
    // With A, B and D all 0 the difference A - B cancels, so C drops out of the result and taking
    // it from Ad is no read of the frame unless a_masked is set.
    const bool anyTerm = ps.blend_a() != 0 || ps.blend_b() != 0 || ps.blend_d() != 0;
    return cd || (ad && anyTerm) || (ps.a_masked() && ad);
}

// Step of both passes: a pass without depth writes keeps no shader depth work that writes.
void DropShaderDepthWrites(PixelShaderKey& ps) {
    // Depth can be written by the depth state and by the shader, so clearing zwe alone would leave
    // the shader's write in place. Each writing variant falls back to its counterpart without the
    // write.
    if (ps.afail() == kAfailRgbOnlySwZ) ps.set_afail(kAfailRgbOnly);
    if (ps.aa1() == kAa1TriangleSwZ) ps.set_aa1(kAa1Triangle);
    if (ps.rov_depth() == kRovReadWrite) ps.set_rov_depth(kRovReadOnly);
}

}  // namespace

// The strict GS tests become inclusive float tests against a threshold 2^-15 below a whole number.
// For AREF 128, LESS passes up to 127.99997 and GREATER from 128.99997, so alpha 128 fails both.
// Below 256 a float still resolves 2^-16, so the epsilon is not rounded away. NEVER and ALWAYS
// both end as no shader test and leave shaderAref untouched, so the caller has to handle NEVER
// itself.
void GSAlphaTestToShader(uint32_t atst, uint32_t aref, bool invert, uint32_t& shaderAtst, float& shaderAref) {
    constexpr float kEpsilon = 0.000030517578f;  // 2^-15
    atst &= 7;
    // Inverting before the threshold is chosen splits whole alpha values without gap or overlap:
    // GEQUAL 128 takes 128 and up, its inverse LESS takes 127 and down.
    if (invert) atst = kInverseTest[atst];
    const float r = static_cast<float>(aref & 0xFF);
    switch (atst) {
        case kAtstLess: shaderAtst = kShaderAtstLequal, shaderAref = r - kEpsilon; break;
        case kAtstLequal: shaderAtst = kShaderAtstLequal, shaderAref = r - kEpsilon + 1.0f; break;
        case kAtstEqual: shaderAtst = kShaderAtstEqual, shaderAref = r; break;
        case kAtstGequal: shaderAtst = kShaderAtstGequal, shaderAref = r - kEpsilon; break;
        case kAtstGreater: shaderAtst = kShaderAtstGequal, shaderAref = r - kEpsilon + 1.0f; break;
        case kAtstNotequal: shaderAtst = kShaderAtstNotequal, shaderAref = r; break;
        default: shaderAtst = kShaderAtstNone; break;
    }
}

// Stores the chosen method in alpha_test_mode: 0 no test, 1 discard, 2 fail mode in a single pass,
// 3 colour then tested depth, 4 the same with the alpha of failing pixels kept, 5 passing then
// failing pixels, 6 no pixel passes. EmulateAlphaTestSecondPass completes modes 3 to 6 and reads
// the reduced test back from cachedTEST.
void GSRendererHW::SetupAlphaTest(DateFlags& dateFlags) {
    GSHWDrawPacket& p = drawPacket;
    if (!cachedTEST.ate()) {
        p.alpha_test_mode = 0;
        return;
    }
    const uint32_t afail = cachedTEST.afail();
    uint32_t fail = afail;
    // The GS applies RGB_ONLY to 32-bit frames alone; with other formats it acts as FB_ONLY.
    if (fail == kAfailRgbOnly && (cachedFRAME.psm() & 0xF) != 0) fail = kAfailFbOnly;
    const bool zWritten = !DepthNeverWritten();
    const uint8_t mask = p.colormask;
    // With alpha masked, RGB_ONLY and FB_ONLY write the same bits, and FB_ONLY needs no means of
    // keeping alpha per pixel.
    if (fail == kAfailRgbOnly && !(mask & kMaskAlpha)) fail = kAfailFbOnly;

    uint32_t test = cachedTEST.atst();
    if (!zWritten && mask == 0) test = kAtstNever;
    // Two reductions: if passing and failing pixels would write the same, the test becomes ALWAYS;
    // if a failing pixel has nothing left to write, the mode becomes KEEP. FB_ONLY without depth
    // writes is the first case, FB_ONLY with an empty colour mask the second.
    switch (fail) {
        case kAfailFbOnly:
            if (!zWritten) test = kAtstAlways;
            if (mask == 0) fail = kAfailKeep;
            break;
        case kAfailRgbOnly:
            if (!(mask & kMaskAlpha) && !zWritten) test = kAtstAlways;
            if (!(mask & kMaskRgb)) fail = kAfailKeep;
            break;
        case kAfailZbOnly:
            if (mask == 0) test = kAtstAlways;
            if (!zWritten) fail = kAfailKeep;
            break;
        default: break;
    }
    SetTestAtst(cachedTEST, test);
    SetTestAfail(cachedTEST, fail);

    if (test == kAtstAlways) {
        ClearTestAte(cachedTEST);
        p.alpha_test_mode = 0;
        return;
    }
    if (test == kAtstNever) {
        p.alpha_test_mode = 6;
        return;
    }
    const uint32_t aref = cachedTEST.aref();
    // The threshold shares a constant with the fog colour, so code that sets the fog colour must
    // leave the fourth component alone.
    auto shaderTest = [&](uint32_t shaderFail) {
        uint32_t atst = 0;
        GSAlphaTestToShader(test, aref, false, atst, p.cb_ps.FogColor_AREF[3]);
        p.ps.set_atst(atst);
        p.ps.set_afail(shaderFail);
    };
    if (fail == kAfailKeep) {
        shaderTest(kAfailKeep);
        p.alpha_test_mode = 1;
        return;
    }

    const uint32_t ztst = cachedTEST.ztst();
    const bool noOverlap = primitiveOverlap == 2;
    // Drawing colour and depth apart is exact if depth written by one primitive cannot change the
    // depth test of a later one. GEQUAL over a single depth value qualifies, because an equal
    // value still passes.
    const bool commutativeDepth = ztst == kZtstAlways ||
                                  (ztst == kZtstGequal && (vertexTrace.equalFlags & kEqualDepth) != 0) ||
                                  !zWritten || noOverlap;
    // Blending by Ad while alpha is written makes overlapping primitives depend on each other's
    // alpha, so that case stays out of the RGB-then-Z split.
    const bool commutativeAlpha =
        !(currentContext->ALPHA.c() == kBlendDestinationAlpha && (mask & kMaskAlpha) && !noOverlap);
    const bool rgbaThenZ = fail == kAfailFbOnly && commutativeDepth;
    const bool rgbThenZ = fail == kAfailRgbOnly && commutativeDepth && commutativeAlpha;
    const bool zOnly = fail == kAfailZbOnly && commutativeDepth;
    const bool anyTwo = rgbaThenZ || rgbThenZ || zOnly;
    const bool colourAndZ = (fail == kAfailFbOnly || fail == kAfailRgbOnly) && zWritten;
    const bool barriers = DeviceHasBarriers();
    // One barrier will do if the draw could also be split in two; otherwise it must already have a
    // full one. Holding back depth for failing pixels also needs a shader that reads depth.
    const bool barrierOk = ((p.require_one_barrier && anyTwo) || p.require_full_barrier) && barriers &&
                           (!colourAndZ || KeyReadsDepth(p.ps));
    const bool fetchOk = DeviceHas(gs_device_feature::kFramebufferFetch) && !colourAndZ;
    const bool noBarrier = colourAndZ && !barriers;
    const bool single = barrierOk || fetchOk || ActiveGSOptions.ForceAlphaTestSinglePass;
    // An exact split wins even over ForceAlphaTestSinglePass, which therefore matters just where
    // no such split exists.
    const bool twoPassPreferred = !(barrierOk || fetchOk) && anyTwo;

    if (!single || twoPassPreferred || noBarrier) {
        if (rgbaThenZ) {
            // Passing and failing pixels get the same colour, so the main pass needs no shader
            // test; the test returns in the depth-only second pass.
            p.alpha_test_mode = 3;
        } else if (rgbThenZ) {
            shaderTest(kAfailRgbOnlyDsb);
            // The blend that keeps the alpha of failing pixels takes its factor from the second
            // colour output, so that output must be on.
            p.ps.set_no_color1(0);
            if (dateFlags.date && !dateFlags.barrier && DeviceHas(gs_device_feature::kPrimitiveId)) {
                dateFlags.primid = true;
                dateFlags.one = false;
            }
            p.alpha_test_mode = 4;
        } else {
            shaderTest(kAfailKeep);
            p.alpha_test_mode = 5;
        }
        return;
    }

    shaderTest(fail);
    if (fail == kAfailZbOnly || fail == kAfailRgbOnly || colourAndZ) {
        // One barrier is enough where primitive order does not matter; otherwise each primitive
        // has to see what the ones before it wrote.
        if (barriers) (anyTwo ? p.require_one_barrier : p.require_full_barrier) = 1;
        if (colourAndZ && fail == kAfailRgbOnly) p.ps.set_afail(kAfailRgbOnlySwZ);
    }
    SetupShaderDepthTest(false);
    p.alpha_test_mode = 2;
}

// Must run after EmulateBlending, which rebuilds p.blend on each of its paths and would wipe the
// alpha factors set here.
void GSRendererHW::EmulateAlphaTestSecondPass() {
    GSHWDrawPacket& p = drawPacket;
    const uint32_t mode = p.alpha_test_mode;
    if (mode < 3 || mode > 6) return;
    SecondPassAlphaTest& second = p.alpha_second_pass;
    // Copied before the main pass loses its depth writes, so the second pass still has them.
    second.ps = p.ps;
    second.colormask = p.colormask;
    second.depth = p.depth;
    const uint32_t atst = cachedTEST.atst(), aref = cachedTEST.aref();

    auto enableWithTest = [&](bool inverted) {
        uint32_t shaderAtst = 0;
        GSAlphaTestToShader(atst, aref, inverted, shaderAtst, second.ps_aref);
        second.set_enable(1);
        second.ps.set_atst(shaderAtst);
        second.ps.set_afail(kAfailKeep);
    };

    if (mode == 3 || mode == 4) {
        second.colormask = 0;
        if (p.depth.zwe()) enableWithTest(false);
        p.depth.set_zwe(0);
        if (mode == 4) {
            BlendKey* alphaBlend = &p.blend;
            if (!p.blend.enable()) {
                // ONE and ZERO reproduce a plain colour write, so turning the blend unit on
                // affects alpha alone.
                p.blend = BlendKey{};
                p.blend.set_enable(1);
                p.blend.set_op(kOpAdd);
                p.blend.set_src_factor(kFactorOne);
                p.blend.set_dst_factor(kFactorZero);
            } else if (p.blend_multi_pass.enable()) {
                // With two blend passes the first leaves the frame's alpha as it is, so the
                // factors belong to the second, which writes it.
                alphaBlend = &p.blend_multi_pass.blend;
            }
            // Alpha becomes As x As1 + Ad x (1 - As1): a second output of 1 writes the new alpha,
            // 0 keeps the frame's.
            alphaBlend->set_src_factor_alpha(kFactorAs1);
            alphaBlend->set_dst_factor_alpha(kFactorInvAs1);
        }
    } else {
        switch (cachedTEST.afail()) {
            case kAfailFbOnly: second.depth.set_zwe(0); break;
            case kAfailZbOnly: second.colormask = 0; break;
            case kAfailRgbOnly:
                second.colormask &= kMaskRgb;
                second.depth.set_zwe(0);
                break;
            default:
                // KEEP: a failing pixel writes nothing.
                second.colormask = 0;
                second.depth.set_zwe(0);
                break;
        }
        if (second.colormask || second.depth.zwe()) enableWithTest(true);
        // A test that never passes leaves the failing pixels only: the main pass writes nothing.
        if (mode == 6) {
            p.colormask = 0;
            p.depth.set_zwe(0);
        }
    }

    if (second.enable() && !second.colormask && !second.depth.zwe())
        ReportAssertionFailure(kSourceFile, __LINE__, "GSRendererHW::EmulateAlphaTestSecondPass",
                               "Alpha second pass has no color/depth write.");

    if (!p.depth.zwe()) DropShaderDepthWrites(p.ps);
    if (!second.colormask) {
        PixelShaderKey& ps = second.ps;
        // A pass without colour output also drops its reads of the frame, so the check below does
        // not give it barriers for them.
        ps.set_fbmask(0);
        ps.set_blend_a(0), ps.set_blend_b(0), ps.set_blend_c(0), ps.set_blend_d(0);
        ps.set_tex_is_fb(0);
        ps.set_no_color(1);
        ps.set_no_color1(1);
    }
    if (!second.depth.zwe()) DropShaderDepthWrites(second.ps);

    const PixelShaderKey& sps = second.ps;
    const uint32_t sf = sps.afail();
    const bool readsTarget = sps.tex_is_fb() || sps.fbmask() || sps.date() >= 5 || BlendReadsDestination(sps) ||
                             sf == kAfailZbOnly || sf == kAfailRgbOnly || sf == kAfailRgbOnlySwZ ||
                             p.tex_hazard == kHazardRenderTarget || p.tex_hazard == kHazardDepth ||
                             KeyReadsDepth(sps);
    if (readsTarget) {
        second.set_require_one_barrier(p.require_one_barrier);
        second.set_require_full_barrier(p.require_full_barrier);
    }

    // A main pass that writes nothing is replaced by the second one, which saves a draw. The
    // threshold has to move together with the shader key that uses it. Mode 7 marks a draw with no
    // write left.
    if (!p.colormask && !p.depth.zwe()) {
        second.set_enable(0);
        p.depth = second.depth;
        p.cb_ps.FogColor_AREF[3] = second.ps_aref;
        p.ps = second.ps;
        p.colormask = second.colormask;
        if (!p.colormask && !p.depth.zwe()) p.alpha_test_mode = 7;
    }
}
