// The GS blend Cv = ((A - B) x C >> 7) + D on a GPU: as a fixed-function blend state, in the pixel shader,
// split between the two (the shader computes part, the blend unit adds the rest), or as two hardware passes,
// chosen by the blending accuracy level, the barriers the draw already pays and the device's features.

#include "moltra/GS/Renderers/HW/GSRendererHWBlend.h"

#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWPipeline.h"

using namespace gs_hw;

namespace {

constexpr uint32_t kCs = kBlendSource, kCd = kBlendDestination, kZero = kBlendZero;
constexpr uint32_t kAs = kBlendSourceAlpha, kAd = kBlendDestinationAlpha, kF = kBlendFix;

// A pass that uses one of these factors needs the shader's second colour output, so its no_color1
// must be 0.
bool IsSecondOutputFactor(uint32_t f) {
    return f == kFactorCs1 || f == kFactorInvCs1 || f == kFactorAs1 || f == kFactorInvAs1;
}

// The alpha factors ONE and ZERO write the shader's alpha unchanged; callers that have to keep or
// mix the frame's alpha replace them afterwards.
BlendKey MakeBlend(uint32_t op, uint32_t src, uint32_t dst) {
    BlendKey b;
    b.set_enable(1);
    b.set_op(op);
    b.set_src_factor(src);
    b.set_dst_factor(dst);
    b.set_src_factor_alpha(kFactorOne);
    b.set_dst_factor_alpha(kFactorZero);
    return b;
}

}  // namespace

// The selectors are the digits of a base-3 number, so they must be 0 to 2. A = 0, B = 1, C = 0, D
// = 1 gives row 10, and 2, 2, 2, 2 gives the last one, row 80. There is no range check.
const GSBlendRow& GSBlendRowFor(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return kGSBlendTable[a * 27 + b * 9 + c * 3 + d];
}

// Reduces the equation first, looks up its table row, then decides between blend unit, shader and
// a mix of both, and writes that choice to the blend keys, the shader key and the barrier flags.
// alphaMin and alphaMax bound the frame's alpha. The order matters, since later steps work on the
// reduced selectors.
void GSRendererHW::EmulateBlending(int32_t alphaMin, int32_t alphaMax, DateFlags& dateFlags,
                                   GSTextureCache::Target* rt, bool rtaAllowed, bool& newRta) {
    GSHWDrawPacket& p = drawPacket;
    PixelShaderKey& ps = p.ps;
    const GSDrawEnvironment& e = *currentEnv;
    const GIFRegALPHA alpha = currentContext->ALPHA;
    const bool pabeOn = e.PABE.on() != 0;
    const bool colclamp = e.COLCLAMP.on() != 0;
    const GSAlphaRange ar = AlphaRange();
    const uint32_t frameBpp = GSPixelFormatTable[cachedFRAME.psm()].bitsPerPixel;

    // 1. Nothing to blend.
    const bool plainAlphaBlend = alpha.a() == kCs && alpha.b() == kCd && alpha.c() == kAs && alpha.d() == kCd;
    const uint32_t colourBits = frameBpp == 16 ? 0xF8F8F8u : 0xFFFFFFu;
    // PABE leaves pixels with alpha below 128 unblended, so a maximum below 128 means no pixel
    // blends. At exactly 128 the factor is 1.0, and (Cs - Cd) x 1 + Cd is Cs, the same as no
    // blending.
    if ((pabeOn && ar.max < 128) || (pabeOn && ar.max == 128 && plainAlphaBlend) ||
        ((!e.PRIM.abe() || (cachedFRAME.fbmsk() & colourBits) == colourBits) && !UsesCoverageAntialias())) {
        p.blend = BlendKey{};
        return;
    }

    // 2. A source known to be black.
    uint32_t a = alpha.a(), b = alpha.b(), c = alpha.c(), d = alpha.d(), fix = alpha.fix();
    const bool tme = e.PRIM.tme() != 0;
    const uint32_t tfx = cachedTEX0.tfx();
    const int32_t* vmax = vertexTrace.maxRgba;
    const bool fogBlack = !e.PRIM.fge() || (e.FOGCOL.raw & 0xFFFFFF) == 0;
    // A black vertex colour is not enough. Texture function 1 takes the texture's colour and
    // ignores the vertex, functions 2 and 3 add vertex alpha, and coloured fog brings its own
    // light, so these cases are excluded.
    if ((!tme || tfx != 1) && fogBlack && vmax[0] == 0 && vmax[1] == 0 && vmax[2] == 0 &&
        (!tme || tfx == 0 || vmax[3] == 0)) {
        if (a == kCs) a = kZero;
        if (b == kCs) b = kZero;
        if (d == kCs) d = kZero;
    }

    // 3. A C that is one value over the draw.
    if (c == kAd && alphaMin == alphaMax) {
        c = kF, fix = static_cast<uint32_t>(alphaMin);
    } else if (c == kAd && ps.dst_fmt() == kClass24) {
        c = kF, fix = 128;
    }
    if (c == kAs && ar.min == ar.max) c = kF, fix = static_cast<uint32_t>(ar.min);

    // 4. What is known of C.
    struct Facts {
        bool zero, one, alwaysAbove, neverAbove, asHigh, fixHigh, adAlways, adMay, adNever;
    };
    // C counts 128 as 1.0, so values above 128 amplify, which the choices below treat apart. The
    // facts depend on the selectors and are computed again after step 5 changes these.
    const auto facts = [&] {
        Facts f;
        f.zero = (c == kAs && ar.max == 0) || (c == kF && fix == 0);
        f.one = (c == kAs && ar.min == 128 && ar.max == 128) || (c == kF && fix == 128);
        f.alwaysAbove = (c == kAs && ar.min > 128) || (c == kF && fix > 128);
        f.neverAbove = (c == kAs && ar.max <= 128) || (c == kF && fix <= 128);
        f.asHigh = c == kAs && ar.max > 128;
        f.fixHigh = c == kF && fix > 128;
        f.adAlways = c == kAd && alphaMin > 128;
        f.adMay = c == kAd && alphaMax > 128;
        f.adNever = c == kAd && alphaMax <= 128;
        return f;
    };
    Facts k = facts();

    // 5. Simplify.
    if (a == b || (b == d && k.one)) {
        if (a != b) d = a;
        a = b = c = 0;
    } else if (k.zero) {
        a = b = 0;
    } else if (colclamp && a == kZero && (d == kZero || (b == d && (k.alwaysAbove || k.adAlways)))) {
        a = b = kCs, c = kAs, d = kZero;
    }
    k = facts();
    // An uncorrected frame holds alpha 128 as 128/255, so the blend unit sees about 0.5 where the
    // GS means 1.0. Forms marked by rescale have to make up that factor of two.
    const bool rescale = k.adNever && !newRta && !rtaAllowed;

    // 6.
    blendAlpha.raw = a | b << 2 | c << 4 | d << 6 | uint64_t{fix & 0xFF} << 32;
    ps.set_blend_a(a), ps.set_blend_b(b), ps.set_blend_c(c), ps.set_blend_d(d);

    // 7. The blend reads destination alpha the frame does not keep: the shader takes it from the source.
    const uint32_t level = ActiveGSOptions.BlendingAccuracy;
    const bool alphaMasked = c == kAd && !(p.colormask & kMaskAlpha) &&
                             !(level == 0 && colclamp && !p.require_one_barrier);
    if (alphaMasked) {
        ps.set_a_masked(1);
        p.require_one_barrier = 1;
    }

    // 8.
    const GSBlendRow& row = GSBlendRowFor(a, b, alphaMasked ? kAs : c, d);
    // The flags steer the choices below. 0x4000 brings in the shader at each accuracy level,
    // 0x2000 lets the blend unit add D, and 0x0400, 0x0800 and 0x1000 are the candidates for mixed
    // blending.
    const uint32_t F = row.flags;

    // 9. Forms of the row.
    const bool noOverlap = primitiveOverlap == 2;
    const bool barriers = DeviceHasBarriers();
    const bool kind3 = DeviceHas(gs_device_feature::kTextureBarrier);
    const bool kind4 = DeviceHas(gs_device_feature::kFramebufferCopy);
    const bool fetch = DeviceHas(gs_device_feature::kFramebufferFetch);
    const bool pabeInForce = pabeOn && ar.min < 128;
    // These shapes stay within 0 to 255 while C is at most 1.0, so clamping and wrapping give the
    // same result. With Cs 200, Cd 100 and C 64, (Cs - Cd) x C + Cd is 150.
    const bool noWrapShape = (a == kCd && b == kZero && d == kZero) || (a == kZero && b == kCd && d == kCd) ||
                             (a == kCs && b == kCd && d == kCd) || (F & 0x1000);
    bool noWrap = !pabeInForce && noWrapShape && (k.neverAbove || (k.adNever && newRta));
    bool accumulate = (F & 0x2000) || (k.one && a != d && row.dst != kFactorZero);
    const bool form0400 = (F & 0x0400) && !(b == d && k.alwaysAbove);
    bool mixed = colclamp && (form0400 || (F & 0x0800) || (F & 0x1000));
    // Two hardware passes each cover the whole draw, so with overlap the second would work on
    // colour left by a later primitive. COLCLAMP is needed as well, because the first pass already
    // clamps.
    const bool multiCandidate = level > 0 && colclamp && noOverlap && !kind3;
    // Read once here, because later steps change the dither setting in the key.
    const uint32_t keyDither = ps.dither();
    const bool mixZero = multiCandidate && form0400 && (k.asHigh || k.fixHigh) && d == kZero;
    const bool mixBEqualsD = multiCandidate && (F & 0x0400) && b == d && k.alwaysAbove && keyDither == 0;
    const bool mix3 = multiCandidate && (F & 0x1000) && k.alwaysAbove && keyDither == 0;
    if (mixZero || mixBEqualsD || mix3) mixed = false;
    const bool multiForm = mixZero || mixBEqualsD || mix3 || (multiCandidate && (F & 0x03F8));
    // If the draw pays for reading the frame anyway, the exact shader blend is preferred to the
    // partial forms.
    const bool barrierPaid = (barriers && p.require_full_barrier) ||
                             (p.require_one_barrier && (noOverlap || channelShuffle)) || ps.shuffle() ||
                             (noOverlap && p.source_texture && p.source_texture == p.render_target);
    const bool freeShader =
        (noOverlap || barriers) &&
        ((F & 0x8000) || ((p.require_one_barrier || alphaMasked) && (noOverlap || fetch)) ||
         (noOverlap && (k.asHigh || k.fixHigh) && !multiForm && !(F & 0x0004)) ||
         (noOverlap && c == kAd && !multiForm && !newRta));

    // 10. Does the shader take part.
    bool resultCd = (F & 0x0001) != 0;
    bool shader = false;
    if (level == 0) {
        shader = (F & 0x4000) != 0;
        mixed = false;
    } else {
        // Dithering changes colour even if the blend returns Cd, so the colour write cannot be
        // dropped then.
        resultCd = resultCd && keyDither == 0;
        // Remembered because a paid barrier clears accumulate, yet such a row still has to go
        // through the shader.
        const bool accumulateBefore = accumulate;
        if (barrierPaid || keyDither) noWrap = false;
        if (barrierPaid) accumulate = false;
        bool request = false;
        if (level >= 2 && vertexTrace.primClass == kClassSprite && barriers)
            request = EnsureDrawList(rt ? rt->scale : 1.0f) <= 99;
        // Higher levels send more cases to the shader: from 3 a large Ad or FIX and uncorrected
        // alpha, from 4 an As that may pass 128, from 5 the rest. A request counts only without
        // overlap or with barriers, since the shader must see the current frame.
        if (level >= 3) request = request || k.adMay || rescale || (a != b && k.fixHigh);
        if (level >= 4) request = request || (a != b && k.asHigh);
        if (level >= 5) {
            request = true;
            if (!(frameBpp == 32 || !barriers)) accumulate = false;
        }
        request = request && (noOverlap || barriers);
        shader = (F & 0x4000) || accumulateBefore || freeShader || barrierPaid || request;
        if (shader) {
            mixed = false;
        } else if (mixed) {
            shader = true;
        }
    }
    const bool forced = (fetch && (p.require_one_barrier || alphaMasked || p.require_full_barrier)) ||
                        (!DeviceHas(gs_device_feature::kDepthFeedback) && KeyReadsDepth(ps)) ||
                        ActiveGSOptions.ForceShaderBlending;
    // Clearing the partial forms leads to step 17, where the shader does the whole blend.
    if (forced) {
        shader = true;
        accumulate = mixed = resultCd = noWrap = false;
    }

    // 11. Colour clip: results above 255 wrap unless COLCLAMP.
    bool held = false;
    if (!colclamp) {
        GSDevice* const dev = ActiveGSDevice.get();
        GSTexture* clip = dev ? dev->colclipTarget : nullptr;
        // A held clip target of another size cannot serve this draw. Its colours are copied back
        // to the render target before it goes to the pool, or the earlier draws would be lost.
        if (clip && p.render_target &&
            (clip->width != p.render_target->width || clip->height != p.render_target->height)) {
            const GSRect& area = p.colclip_update_area;
            const float w = static_cast<float>(clip->width), h = static_cast<float>(clip->height);
            const GSRectF source{area.left / w, area.top / h, area.right / w, area.bottom / h};
            const GSRectF destination{static_cast<float>(area.left), static_cast<float>(area.top),
                                      static_cast<float>(area.right), static_cast<float>(area.bottom)};
            dev->StretchCopyDirect(clip, source, p.render_target, destination, 0xF08, false);
            dev->ReturnTextureToPool(clip);
            dev->colclipTarget = nullptr;
        }
        held = dev && dev->colclipTarget;
        // Wrapping in the shader needs the final sum, so the shader must be able to read the
        // frame, or the result must not depend on it. It is ruled out while a clip target is held.
        const bool mayWrap = !held && (fetch || noOverlap || (F & 0x4000));
        bool m2 = false;
        if (resultCd || noWrap) {
            shader = false;
        } else if (mayWrap) {
            ps.set_colclip(1);
            shader = true;
            accumulate = mixed = false;
        } else if (accumulate) {
            ps.set_colclip_hw(1);
            shader = true;
            m2 = true;
        } else if (shader) {
            ps.set_colclip(1);
        } else {
            ps.set_colclip_hw(1);
            m2 = true;
        }
        const bool continues = NextDrawContinuesFrame();
        // Bit 0 is set if no clip target is held yet, bit 1 if the next draw leaves this frame. A
        // lone draw gets 3, the first of a run 1, the middle ones 0 and the last 2.
        if (m2) {
            p.colclip_mode = static_cast<uint8_t>((continues ? 0 : 2) + (held ? 0 : 1));
        } else {
            p.colclip_mode = held && !continues ? 2 : 0;
        }
        p.colclip_frame = cachedFRAME.raw;
    }

    // 12. PABE: pixels with source alpha bit 7 clear are not blended.
    bool shaderOnly = false;
    if (pabeInForce && shader) {
        // The blend unit can follow PABE here, because step 16 takes the weight of Cd from the
        // second output, which may differ per pixel.
        if (accumulate && row.op != kOpReverseSubtract) {
            ps.set_pabe(1);
        } else if (!barriers) {
            ps.set_pabe(!accumulate && !mixed);
        } else {
            ps.set_pabe(1);
            accumulate = mixed = false;
            // The blend unit no longer adds anything, so wrapping moves from the clip target into
            // the shader.
            if (ps.colclip_hw()) {
                ps.set_colclip_hw(0);
                ps.set_colclip(1);
                p.colclip_mode = held ? 4 : 0;
            }
            // Also keeps step 13 from dropping the colour writes: pixels that PABE leaves
            // unblended must still write Cs.
            shaderOnly = true;
        }
    }

    // 13. The result is the frame's colour: only alpha is written.
    if (resultCd && !shaderOnly) {
        p.blend = BlendKey{};
        ps.set_blend_a(0), ps.set_blend_b(0), ps.set_blend_c(0), ps.set_blend_d(0);
        p.colormask &= static_cast<uint8_t>(~kMaskRgb);
        if (rtaAllowed && !newRta && (p.colormask & kMaskAlpha) && rt) {
            // The frame can switch to corrected alpha without a conversion only if this draw
            // replaces its whole alpha.
            newRta = GSRectCovers(renderRect, rt->validRect) && gapCoverage == 3 && !dateFlags.date &&
                     cachedTEST.afail() == kAfailFbOnly && DepthTestAlwaysPasses();
        }
        return;
    }

    if (!shader) {
        // 14. The blend unit alone.
        ps.set_blend_a(0), ps.set_blend_b(0), ps.set_blend_d(0);
        if (c == kAd && rtaAllowed && !alphaMasked && F < 0x8000 && rt) {
            const GIFRegTEST& t = cachedTEST;
            const bool alphaTestKeeps =
                t.afail() == kAfailFbOnly ||
                (t.afail() == kAfailRgbOnly && GSPixelFormatTable[cachedFRAME.psm()].transferBitsPerPixel != 32) ||
                !t.ate() || t.atst() == kAtstAlways;
            const bool replacesAll = GSRectCovers(renderRect, rt->validRect) && gapCoverage == 3 &&
                                     !dateFlags.primid && !dateFlags.barrier && alphaTestKeeps &&
                                     DepthTestAlwaysPasses();
            if (!replacesAll) {
                rt->ConvertWithRtaCorrection();
                // Taken again from rt, so the draw uses the texture rt holds after the conversion.
                p.render_target = rt->texture;
            }
            newRta = true;
            ps.set_rta_correction(rt->rtaCorrected);
        }

        uint32_t op = row.op, src = row.src, dst = row.dst;
        uint32_t effectiveFix = fix;
        BlendMultiPass& multi = p.blend_multi_pass;
        auto multiPass = [&](uint32_t mop, uint32_t msrc, uint32_t mdst, uint32_t hw) {
            multi.blend = MakeBlend(mop, msrc, mdst);
            multi.set_enable(1);
            multi.set_blend_hw(hw);
        };
        // At most one two-pass form is taken, so the order of the tests decides. Without a match
        // the row runs in a single pass.
        if (multiCandidate) {
            if (mixZero) {
                op = row.op, src = kFactorOne, dst = kFactorOne;
                if (c == kF) {
                    multiPass(kOpAdd, kFactorCd, kFactorCf, 2);
                    multi.blend.set_constant_enable(1);
                    multi.blend.set_constant(fix);
                } else {
                    // Both terms multiply the frame: output x Cd + Cd x factor. An output of 0.5
                    // with a factor of 1.0 gives 1.5 x Cd, more than a single factor capped at 1.0
                    // can reach.
                    multiPass(kOpAdd, kFactorCd, kFactorCs1, 2);
                }
            } else if (mixBEqualsD) {
                ps.set_blend_hw(5);
                op = kOpSubtract, src = kFactorOne, dst = kFactorCs1;
                multiPass(row.op, kFactorCd, kFactorOne, 1);
            } else if (mix3) {
                ps.set_blend_hw(6);
                op = kOpReverseSubtract, src = kFactorOne, dst = kFactorCs1;
                multiPass(row.op, kFactorCd, kFactorOne, 1);
            } else if ((F & 0x0008) && rescale) {
                // Ad supplies half the intended factor, so the same term is applied a second time
                // on top of the first result.
                multiPass(row.op, row.src, kFactorOne, 0);
            } else if ((F & 0x0010) && (k.asHigh || k.fixHigh)) {
                ps.set_blend_hw(2);
                ps.set_dither(0);
                op = kOpAdd, src = kFactorCd, dst = c == kF ? kFactorCf : kFactorCs1;
                multiPass(row.op, row.src, kFactorOne, 0);
                multi.set_dither(keyDither * ActiveGSOptions.HwDrawModeG);
            } else if ((F & 0x0020) && rescale) {
                // Computes output x Cd + Cd, which doubles the frame when the output is 1.0 and so
                // makes up for the halved Ad.
                multiPass(kOpAdd, kFactorCd, kFactorOne, 1);
            } else if ((F & 0x0040) && rescale) {
                ps.set_blend_c(kF);
                // The second pass doubles the source along with the rest, so the first adds it at
                // 64/128 = 0.5. C becomes FIX to switch the blend constant on.
                effectiveFix = 64;
                src = kFactorCf;
                multiPass(kOpAdd, kFactorCd, kFactorOne, 1);
            } else if ((F & 0x0080) && rescale) {
                ps.set_blend_hw(4);
                op = kOpSubtract, src = kFactorCd, dst = kFactorAd;
                multiPass(kOpAdd, kFactorCd, kFactorOne, 1);
            } else if ((F & 0x0200) && rescale) {
                multiPass(kOpReverseSubtract, kFactorAd, kFactorOne, 0);
            }
        }
        if (!multi.enable() && (F & 0x0002)) {
            ps.set_blend_hw(1);
        } else if (F & 0x0004) {
            ps.set_blend_hw(2);
        } else if (!multi.enable() && (F & 0x0008) && rescale) {
            ps.set_blend_hw(3);
        }
        const uint32_t hw = ps.blend_hw();
        // The shader gets FIX as a fraction of 128, so 64 becomes 0.5 and 192 becomes 1.5. It is
        // needed just for the forms in which the shader itself works with the factor.
        if (ps.blend_c() == kF && (hw == 2 || hw == 4 || hw == 5 || hw == 6 || multi.blend_hw() == 2))
            p.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(effectiveFix) * 0.0078125f;
        p.blend = MakeBlend(op, src, dst);
        p.blend.set_constant_enable(ps.blend_c() == kF);
        // The first pass keeps the frame's alpha, so a second pass that blends by Ad still finds
        // the old value; the new alpha is written by the second.
        if (multi.enable()) {
            p.blend.set_src_factor_alpha(kFactorZero);
            p.blend.set_dst_factor_alpha(kFactorOne);
        }
        p.blend.set_constant(effectiveFix);
        if (IsSecondOutputFactor(src) || IsSecondOutputFactor(dst)) ps.set_no_color1(0);
        if (multiCandidate) {
            const bool second = multi.enable() && (IsSecondOutputFactor(multi.blend.src_factor()) ||
                                                   IsSecondOutputFactor(multi.blend.dst_factor()));
            multi.set_no_color1(!second);
        }
    } else {
        // 15.
        if (ps.blend_c() == kF) p.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(fix) * 0.0078125f;
        if (accumulate) {
            // 16. The shader computes (A - B) x C, the blend unit adds D.
            p.blend = MakeBlend(row.op, kFactorOne, kFactorOne);
            // Terms with Cd are taken out, since the blend unit adds Cd. If that empties A, D
            // moves there: Cd x 1 + Cs becomes a shader output of Cs.
            uint32_t ka = ps.blend_a(), kb = ps.blend_b(), kd = ps.blend_d();
            if (ka == kCd) ka = kZero;
            if (kb == kCd) kb = kZero;
            if (kd == kCd) kd = kZero;
            if (ka == kZero) ka = kd, kd = kZero;
            // The frame minus a product. A clip target can take a negative output, so it is simply
            // added; otherwise the shader gives the positive product and the blend unit subtracts
            // it: Cd 100 and product 40 leave 60.
            if (row.op == kOpReverseSubtract) {
                if (ps.colclip_hw()) {
                    p.blend.set_op(kOpAdd);
                } else {
                    ka = kb, kb = kZero;
                }
            } else if (ps.pabe()) {
                // Cd is weighted by the second output instead of ONE, so the weight can differ
                // between blended and unblended pixels.
                p.blend.set_dst_factor(kFactorCs1);
            }
            ps.set_blend_a(ka), ps.set_blend_b(kb), ps.set_blend_d(kd);
            if (ps.pabe()) ps.set_no_color1(0);
        } else if (mixed) {
            // 18. The shader gives a pre-multiplied source, the blend unit adds the rest.
            if (keyDither && ((a == kCs && b == kCd) || (a == kCd && b == kCs))) {
                ps.set_dither(1);
                ps.set_dither_adjust(1);
            } else {
                ps.set_dither(0);
                ps.set_dither_adjust(0);
            }
            if (F & 0x0400) {
                const bool bd = b == d && k.adAlways;
                const bool aEqualsD = a == d;
                ps.set_blend_a(kCs), ps.set_blend_b(kZero), ps.set_blend_d(kZero);
                // (Cs - Cd) x C + Cd equals Cs x C - Cd x (C - 1). With C above 1.0 on each pixel,
                // C - 1 is positive and can be subtracted: C = 192 gives 1.5 x Cs - 0.5 x Cd.
                if (bd) {
                    ps.set_blend_hw(1);
                    p.blend = MakeBlend(kOpSubtract, kFactorOne, kFactorCs1);
                } else {
                    if (aEqualsD) ps.set_blend_hw(2);
                    p.blend = MakeBlend(row.op, kFactorOne, row.dst);
                }
            } else if (F & 0x0800) {
                ps.set_blend_a(kCs), ps.set_blend_b(kZero), ps.set_blend_d(kCs);
                ps.set_blend_hw(3);
                p.blend = MakeBlend(row.op, kFactorOne, kFactorCs1);
            } else {
                // The shader gives Cs - Cs x C: with Cs 80 and C 32, a quarter, it outputs 60, and
                // the blend unit adds the frame's share through the row's factor.
                ps.set_blend_a(kZero), ps.set_blend_b(kCs), ps.set_blend_d(kCs);
                p.blend = MakeBlend(row.op, kFactorOne, row.dst);
            }
            p.blend.set_constant_enable(ps.blend_c() == kF);
            p.blend.set_constant(fix);
            ps.set_blend_mix(p.blend.op() == kOpReverseSubtract ? 2 : 1);
            if (IsSecondOutputFactor(p.blend.dst_factor())) ps.set_no_color1(0);
        } else {
            shaderOnly = true;
        }
        if (shaderOnly) {
            // 17. The shader alone: it reads the frame unless the result does not depend on it.
            p.blend = BlendKey{};
            if ((F & 0x4000) && alphaMasked) {
                p.require_one_barrier = 1;
            } else if (!(F & 0x4000)) {
                (barriers ? p.require_full_barrier : p.require_one_barrier) = 1;
            }
        }
    }

    // 19.
    if (p.blend.enable() && p.blend.op() == kOpReverseSubtract) ps.set_round_inv(1);
    // 20.
    if (shader && dateFlags.primid && p.require_full_barrier && (kind3 || (kind4 && !noOverlap))) {
        dateFlags.barrier = true;
        dateFlags.primid = false;
    }
}
