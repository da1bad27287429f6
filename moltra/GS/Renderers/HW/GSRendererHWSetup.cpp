// The draw's set-up decisions: sprite texel rounding, the draw area, the feedback tests and barriers,
// rasterizer-ordered views, the depth test in the shader, the targets' alpha ranges and RTA correction, the
// vertex constants and the end-of-draw restoration.

#include <algorithm>
#include <cmath>

#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWPipeline.h"

using namespace gs_hw;

// Turns a draw's cached registers, vertex trace and targets into drawPacket settings, and keeps
// the targets' alpha bookkeeping in step. Barrier requests collect in the packet, are reduced to
// what the device and primitive overlap require, and can be replaced by rasterizer-ordered views.
// Order matters: the alpha range update supplies the maximum used by RTA correction, and target
// conversion reads the view flags chosen before it. Depth counts as never written when the alpha
// test always fails without a depth write, the depth test always fails, depth is masked, or the
// depth test is off.
bool GSRendererHW::DepthNeverWritten() const {
    const GIFRegTEST& t = cachedTEST;
    return (t.ate() && t.atst() == kAtstNever && t.afail() != kAfailZbOnly) ||
           (t.zte() && t.ztst() == kZtstNever) || cachedZBUF.zmsk() || !t.zte();
}

// Shared by the barrier set-up and the ordered-view choice, so a new shader mode that reads depth
// must be added here and to the matching list in SelectRasterizerOrderedViews.
bool GSRendererHW::KeyReadsDepth(const PixelShaderKey& ps) {
    return ps.afail() == kAfailFbOnly || ps.afail() == kAfailRgbOnlySwZ || ps.ztst() == kZtstGequal ||
           ps.ztst() == kZtstGreater || ps.aa1() == kAa1TriangleSwZ;
}

// Without force, a key that does not read depth leaves the packet untouched. With force, the test
// moves to the shader but no barrier is requested, so the caller has to provide the ordering.
void GSRendererHW::SetupShaderDepthTest(bool force) {
    GSHWDrawPacket& p = drawPacket;
    if (!force) {
        if (!KeyReadsDepth(p.ps)) return;
        // The conditional picks which flag is set: one barrier for the whole draw when
        // primitiveOverlap is 2, otherwise one between groups.
        if (DeviceHasBarriers()) (primitiveOverlap == 2 ? p.require_one_barrier : p.require_full_barrier) = 1;
    }
    const uint32_t ztst = cachedTEST.ztst();
    // GEQUAL and GREATER are the tests that compare with stored depth. The fixed test becomes
    // ALWAYS so that it cannot reject a pixel before the shader compares it; the write enable is
    // left as it was.
    if (cachedTEST.zte() && (ztst == kZtstGequal || ztst == kZtstGreater)) {
        p.depth.set_ztst(kZtstAlways);
        p.ps.set_ztst(ztst);
    }
}

// Builds the overlap groups once and reuses them, so a later call with a different scale still
// gets the first result. The count can be 0 if no groups were produced.
int GSRendererHW::EnsureDrawList(float scale) {
    if (overlapDrawList.empty()) {
        // Boxes are saved for devices that copy the framebuffer instead of using texture barriers,
        // since they need to know which area each group touches.
        const bool saveBoxes = DeviceHas(gs_device_feature::kFramebufferCopy) &&
                               !DeviceHas(gs_device_feature::kTextureBarrier);
        ComputeOverlapDrawList(true, saveBoxes, scale, nullptr);
    }
    return static_cast<int>(overlapDrawList.size());
}

// Reduces the barrier flags to their final form. The flags must be set before this call, because
// the batch list is attached here and just for a full barrier that survives.
void GSRendererHW::SetupBarriers(GSTextureCache::Target* renderTarget) {
    GSHWDrawPacket& p = drawPacket;
    // Framebuffer fetch gives the shader current colour without a barrier, but not depth read
    // through depth feedback, so that combination keeps its flags.
    if (DeviceHas(gs_device_feature::kFramebufferFetch) &&
        !(KeyReadsDepth(p.ps) && DeviceHas(gs_device_feature::kDepthFeedback))) {
        p.require_one_barrier = 0;
        p.require_full_barrier = 0;
    }
    if (DeviceHasBarriers()) {
        // Draws with primitiveOverlap 2 and both kinds of shuffle make do with a single barrier,
        // which avoids splitting them into groups.
        if (p.require_full_barrier && (primitiveOverlap == 2 || p.ps.shuffle() || channelShuffle)) {
            p.require_full_barrier = 0;
            p.require_one_barrier = 1;
        }
    } else {
        p.require_full_barrier = 0;
    }
    if (p.require_full_barrier) {
        EnsureDrawList(renderTarget ? renderTarget->scale : 1.0f);
        // The packet points at the member lists and does not copy them, so they must stay
        // unchanged until the draw has executed.
        p.batch_sizes = &overlapDrawList;
        p.batch_bounds = &overlapBoxes;
    }
}

// Rewrites sprite texel coordinates in place so that they start and end on whole texels. Vertices
// are taken in pairs, and an odd last vertex is left alone.
void GSRendererHW::RoundSpriteTexels() {
    GSVertexGuest* v = currentVertexBuffer->vertices;
    const uint32_t count = currentVertexBuffer->tail;
    const int32_t ofx = static_cast<int32_t>(currentContext->XYOFFSET.ofx());
    const int32_t ofy = static_cast<int32_t>(currentContext->XYOFFSET.ofy());
    // One axis: position p0, p1 (12.4, offset removed) and texel t0, t1 (12.4) become whole texels.
    const auto round = [](int32_t p0, int32_t p1, uint16_t& t0, uint16_t& t1) {
        const int32_t length = p1 - p0;
        // A sprite with no extent on this axis covers no pixels and would divide by zero below.
        if (length == 0) return;
        // a0 and a1 are the fractions of the way along the sprite of the first and last whole
        // pixels it covers. The far edge is exclusive, hence p1 - 1.
        const float a0 = static_cast<float>(((p0 + 15) & ~15) - p0) / static_cast<float>(length);
        const float a1 = static_cast<float>(((p1 - 1) & ~15) - p0) / static_cast<float>(length);
        const float u0 = t0, u1 = t1;
        const int32_t r0 = static_cast<int32_t>(u0 * (1 - a0) + u1 * a0) & ~15;
        const int32_t r1 = static_cast<int32_t>(u0 * (1 - a1) + u1 * a1) & ~15;
        // For positions 0 to 128 and texels 8 to 136, the last pixel is at 112, so a1 is 0.875.
        // The interpolated texels 8 and 120 round down to 0 and 112, and adding one texel to the
        // end gives 0 to 128.
        if (r0 <= r1) {
            t0 = static_cast<uint16_t>(r0), t1 = static_cast<uint16_t>(r1 + 16);
        } else {
            // With mirrored texels the larger coordinate is at the start, so the start is moved to
            // the last sixteenth of its texel and the end stays on the lower edge.
            t0 = static_cast<uint16_t>(r0 + 15), t1 = static_cast<uint16_t>(r1);
        }
    };
    for (uint32_t k = 0; k + 1 < count; k += 2) {
        GSVertexGuest& a = v[k];
        GSVertexGuest& b = v[k + 1];
        round(a.XYZ.X - ofx, b.XYZ.X - ofx, a.UV.U, b.UV.U);
        round(a.XYZ.Y - ofy, b.XYZ.Y - ofy, a.UV.V, b.UV.V);
    }
}

namespace {

// Both ends of each axis are clamped into the target, so a rectangle lying wholly outside
// collapses to an empty one instead of going negative.
GSRect ScaledClampedArea(float left, float top, float right, float bottom, GSSize size, float scale) {
    const auto clampTo = [](float v, int32_t hi) {
        return std::min(std::max(static_cast<int32_t>(v), 0), hi);
    };
    return {clampTo(left * scale, size.width), clampTo(top * scale, size.height), clampTo(right * scale, size.width),
            clampTo(bottom * scale, size.height)};
}

}  // namespace

// The margin is added before scaling, so it grows with the scale and absorbs the truncation to
// integers. For x from 10.5 to 20.25 at scale 2 with a margin of 1, the area runs from 19 to 42.
// Coverage alpha widens edges, so it gets a margin of 2.
void GSRendererHW::ComputeDrawArea(GSRect& out, GSSize targetSize, float scale) {
    const float d = IsCoverageAlphaSupported() ? 2.0f : 1.0f;
    const GSVertexTrace& t = vertexTrace;
    out = ScaledClampedArea(t.minXyzf[0] - d, t.minXyzf[1] - d, t.maxXyzf[0] + d, t.maxXyzf[1] + d, targetSize, scale);
}

void GSRendererHW::ComputeDrawAreaFromRect(GSRect& out, GSSize targetSize, const GSRect& rect, GSPoint origin,
                                           float scale) {
    const float d = IsCoverageAlphaSupported() ? 2.0f : 1.0f;
    const auto f = [](int32_t v) { return static_cast<float>(v); };
    out = ScaledClampedArea(f(origin.x + rect.left) - d, f(origin.y + rect.top) - d, f(origin.x + rect.right) + d,
                            f(origin.y + rect.bottom) + d, targetSize, scale);
}

// Returns false when the bound depth buffer is also the texture and cannot be read in place, which
// leaves the caller to find another source. A colour target read in place, or no overlap between
// texture and targets, returns true.
bool GSRendererHW::SetupFeedbackBarrier(bool textureIsColourTarget, const GSTextureCache::Target* depthTarget,
                                        bool forceOneBarrier) {
    GSHWDrawPacket& p = drawPacket;
    const bool barriers = DeviceHasBarriers();
    // The packet's pointers must already be final here, since the hazard is recognised by
    // comparing them.
    if (textureIsColourTarget && p.source_texture && p.source_texture == p.render_target) {
        p.tex_hazard = kHazardRenderTarget;
        if (barriers && primitiveOverlap != 2 && !forceOneBarrier && !channelShuffle) {
            p.require_full_barrier = 1;
        } else {
            p.require_one_barrier = 1;
        }
        return true;
    }
    if (depthTarget && p.source_texture && p.source_texture == p.depth_buffer) {
        const bool neverWritten = DepthNeverWritten();
        // A device that can test and sample the same depth buffer needs no barrier as long as the
        // draw leaves depth unwritten.
        if (DeviceHas(gs_device_feature::kDepthTestAndSample) && neverWritten) return true;
        // Depth that this draw may write is refused even with barriers.
        if (!barriers || !neverWritten) return false;
        p.tex_hazard = kHazardDepth;
        if (primitiveOverlap == 2 || forceOneBarrier || channelShuffle) {
            p.require_one_barrier = 1;
        } else {
            p.require_full_barrier = 1;
        }
    }
    return true;
}

// Decides whether each pixel's texel is the frame pixel under it, so that the shader can read the
// framebuffer in place of the texture. The checks are conservative: an unproven match returns
// false.
bool GSRendererHW::CanSampleFrameInShader(const GSTextureCache::Target* rt, const GSTextureCache::Source* source,
                                          const GSRect& rect) {
    (void)rt;
    if (ActiveGSOptions.BlendingAccuracy == 0) return false;
    // FBP counts pages and TBP0 counts blocks, 32 to a page. A source cut from a region is
    // accepted just when both start at the same address.
    if (source && (source->region.HasX() || source->region.HasY()) && cachedTEX0.tbp0() != cachedFRAME.fbp() * 32)
        return false;
    if (channelShuffle) return true;
    const GSVertexTrace& t = vertexTrace;
    if (shufflePattern.kind != 0) {
        const int32_t regionTop = source ? source->region.Top() : 0;
        const int32_t regionLeft = source ? source->region.Left() : 0;
        // A shuffle reads from a neighbouring column of the same rows, so the rows must match
        // exactly while the columns may differ by up to 16 pixels.
        const bool sameY = std::floor(std::fabs(t.minUvq[1]) + regionTop) == std::floor(std::fabs(t.minXyzf[1]));
        const bool nearX =
            std::fabs(std::floor(std::fabs(t.minUvq[0]) + regionLeft) - std::floor(std::fabs(t.minXyzf[0]))) <= 16;
        return sameY && nearX;
    }
    if (!DeviceHasBarriers() && primitiveOverlap != 2) return false;

    // The sampled range must stay inside what the region modes let through.
    const auto regionOk = [](uint32_t wm, uint32_t minv, uint32_t maxv, int32_t lo, int32_t hi) {
        // The range's upper end is exclusive and the register's maximum is inclusive, hence the +
        // 1.
        if (wm == kWrapRegionClamp) return lo >= static_cast<int32_t>(minv) && hi <= static_cast<int32_t>(maxv) + 1;
        if (wm == kWrapRegionRepeat) {
            uint32_t mask = 1;
            // Region repeat ANDs the coordinate with the minimum field, so its low bits must all
            // be set for the coordinate to pass through unchanged. For hi = 256 the loop stops at
            // 256 and the mask is 255, so the low eight bits must be ones.
            if (hi >= 2) {
                uint32_t p2 = 1;
                while (p2 < static_cast<uint32_t>(hi - 1)) p2 <<= 1;
                mask = p2 - 1;
            }
            return (minv & mask) == mask;
        }
        return true;
    };
    const GIFRegCLAMP& c = cachedCLAMP;
    if (!regionOk(c.wms(), c.minu(), c.maxu(), rect.left, rect.right) ||
        !regionOk(c.wmt(), c.minv(), c.maxv(), rect.top, rect.bottom))
        return false;

    if (t.primClass == kClassSprite || primitiveOverlap == 2) {
        // Linear filtering blends neighbouring texels, which a read of the pixel's own frame value
        // cannot supply.
        if (t.filter & GSVertexTrace::kFilterOptLinear) return false;
        // A paletted source with fewer bits per pixel than the frame is accepted here and skips
        // the position match at the end.
        if (source && source->palette &&
            GSPixelFormatTable[cachedTEX0.psm()].bitsPerPixel < GSPixelFormatTable[cachedFRAME.psm()].bitsPerPixel)
            return true;
    } else if (t.primClass == kClassTriangle) {
        // Triangles are accepted just for draws that write alpha alone.
        if (cachedFRAME.fbmsk() != 0x00FFFFFF) return false;
    } else {
        return false;
    }
    // Both corners must lie less than one pixel from their texels. A sprite over 0 to 64 with
    // texels 0.5 to 64.5 passes; one that starts two texels away, or is stretched by more than a
    // pixel, does not.
    return std::fabs(t.minXyzf[0] - t.minUvq[0]) < 1 && std::fabs(t.minXyzf[1] - t.minUvq[1]) < 1 &&
           std::fabs(t.maxXyzf[0] - t.maxUvq[0]) < 1 && std::fabs(t.maxXyzf[1] - t.maxUvq[1]) < 1;
}

// A conservative test: it looks at the alpha-test enable and fail mode but not at the comparison,
// so an alpha test that passes everywhere still counts. FB_ONLY is exempt because failing pixels
// still reach the frame. SCANMSK 2 and 3 drop alternate rows.
bool GSRendererHW::MayDiscardPixels() const {
    const uint32_t scan = currentEnv->SCANMSK.msk();
    return scan == 2 || scan == 3 || (cachedTEST.ate() && cachedTEST.afail() != kAfailFbOnly) || cachedTEST.date();
}

// A byte counts as written if any of its bits can be written. With a 32-bit frame and FBMSK
// 0x00FFFFFF just the top byte remains, so the result is true only if the texture's format uses
// that byte.
bool GSRendererHW::DrawWritesTextureChannels() {
    if (!cachedTEST.date() && !DrawChangesFrame()) return false;
    const uint32_t written = FrameMaskOf(cachedFRAME.psm()) & ~cachedFRAME.fbmsk();
    uint32_t channels = 0;
    for (int i = 0; i < 4; ++i)
        if (written >> (8 * i) & 0xFF) channels |= 0xFFu << (8 * i);
    return (channels & GSPsmChannelMask(cachedTEX0.psm())) != 0;
}

namespace {

// The shader already tests or keeps depth apart: depth must then be in the same view as colour.
bool ShaderHandlesDepth(const PixelShaderKey& ps) {
    return GSRendererHW::KeyReadsDepth(ps);
}

}  // namespace

// Chooses ordered views for targets whose overlapping pixels would otherwise need a full barrier,
// and keeps them for targets that already have storage usage, which avoids reallocating between
// draws.
void GSRendererHW::SelectRasterizerOrderedViews(GSTextureCache::Target* rt, GSTextureCache::Target* ds) {
    GSHWDrawPacket& p = drawPacket;
    if (!ActiveGSOptions.RasterizerOrderedViews || !DeviceHas(gs_device_feature::kRasterizerOrderedViews) ||
        DeviceHas(gs_device_feature::kFramebufferFetch))
        return;
    // An ordered view cannot also be bound as the draw's ordinary texture; colour is exempt when
    // the shader reads it as the framebuffer.
    if (rt && p.source_texture == rt->texture && !p.ps.tex_is_fb()) return;
    if (ds && p.source_texture == ds->texture) return;

    const bool colourWanted = rt && p.colormask != 0;
    const bool depthWanted = ds && !DepthNeverWritten();
    // The results are ORed into the arguments so that a second alpha pass adds its needs to those
    // of the first.
    const auto needs = [](const PixelShaderKey& ps, bool& colour, bool& depth) {
        const uint32_t f = ps.afail();
        const bool readsDestination = ps.blend_a() == kBlendDestination || ps.blend_b() == kBlendDestination ||
                                      ps.blend_d() == kBlendDestination || ps.blend_c() == kBlendDestinationAlpha;
        colour = colour || ps.tex_is_fb() || ps.fbmask() || ps.date() == 5 || ps.date() == 6 || readsDestination ||
                 f == kAfailZbOnly || f == kAfailRgbOnly || f == kAfailRgbOnlySwZ;
        depth = depth || f == kAfailFbOnly || f == kAfailRgbOnlySwZ || ps.ztst() == kZtstGequal ||
                ps.ztst() == kZtstGreater || ps.aa1() == kAa1TriangleSwZ;
    };
    bool colourNeeds = false, depthNeeds = false;
    if (p.require_full_barrier) {
        needs(p.ps, colourNeeds, depthNeeds);
        if (p.alpha_second_pass.enable() && p.alpha_second_pass.require_full_barrier())
            needs(p.alpha_second_pass.ps, colourNeeds, depthNeeds);
    }
    const bool colourStorage = rt && rt->texture && rt->texture->HasStorageUsage();
    const bool depthStorage = ds && ds->texture && ds->texture->HasStorageUsage();
    bool useColour = (colourWanted && colourNeeds) || colourStorage;
    bool useDepth = (depthWanted && depthNeeds) || depthStorage;
    // Depth in an ordered view brings colour with it. The reverse happens just when the shader
    // tests, changes or discards depth, or an alpha or destination test decides whether depth is
    // written.
    if (rt && ds && useColour != useDepth) {
        if (useDepth) {
            useColour = true;
        } else {
            const GIFRegTEST& t = cachedTEST;
            const bool alphaTest = t.ate() && t.atst() != kAtstAlways;
            const PixelShaderKey& ps = p.ps;
            if (ShaderHandlesDepth(ps) || (alphaTest && t.afail() == kAfailKeep) || ps.scanmsk() || ps.date() ||
                ps.zclamp() || ps.zfloor() || ps.rov_depth() == kRovReadWrite || t.date() ||
                (alphaTest && (t.afail() == kAfailFbOnly || t.afail() == kAfailZbOnly || t.afail() == kAfailRgbOnly)))
                useDepth = true;
        }
    }
    int groups = 1;
    if (p.require_full_barrier) {
        groups = EnsureDrawList(rt ? rt->scale : 1.0f);
        // An empty list says nothing about overlap, so it is treated as several groups.
        if (groups == 0) groups = 2;
    }
    const bool changes = useColour || useDepth;
    // A single group gains nothing from ordered views, so such a draw switches just when a target
    // already has storage usage.
    if (colourStorage || depthStorage || (changes && groups >= 2)) ApplyRasterizerOrderedViews(useColour, useDepth);
}

// Moves the fixed-function work for the chosen targets into the shader, because an ordered view
// bypasses the output stage. The calls to DepthNeverWritten stay valid after the depth key is
// cleared, since they read the cached registers.
void GSRendererHW::ApplyRasterizerOrderedViews(bool colour, bool depth) {
    GSHWDrawPacket& p = drawPacket;
    PixelShaderKey& ps = p.ps;
    const GIFRegTEST& t = cachedTEST;
    if (depth) {
        p.depth.set_ztst(kZtstAlways);
        p.depth.set_zwe(0);
        if (t.zte() && (t.ztst() == kZtstGequal || t.ztst() == kZtstGreater)) ps.set_ztst(t.ztst());
        ps.set_rov_depth(DepthNeverWritten() ? kRovReadOnly : kRovReadWrite);
    }
    if (colour) {
        // The output stage's channel mask does not apply to a view, so each masked channel becomes
        // a shader mask of 255, which keeps all its old bits.
        if (p.colormask != kMaskRgba) {
            ps.set_fbmask(1);
            for (int i = 0; i < 4; ++i) {
                if (!(p.colormask & (1 << i))) p.cb_ps.FbMask[i] = 255;
            }
            p.colormask = kMaskRgba;
        }
        // Four zero selectors give (Cs - Cs) * Cs + Cs, which is plain source colour, so the
        // equation is loaded just when one is nonzero or a hardware blend is active.
        const bool shaderInputs = ps.blend_a() || ps.blend_b() || ps.blend_c() || ps.blend_d();
        if (p.blend.enable() || p.blend_multi_pass.enable() || shaderInputs) {
            ps.set_blend_a(blendAlpha.a()), ps.set_blend_b(blendAlpha.b());
            ps.set_blend_c(blendAlpha.c()), ps.set_blend_d(blendAlpha.d());
            // FIX uses 128 as one, so a value of 64 becomes 0.5.
            if (blendAlpha.c() == kBlendFix) p.cb_ps.TA_MaxDepth_Af[3] = static_cast<float>(blendAlpha.fix()) / 128.0f;
            // PABE turns blending off for source alpha below 128; if the minimum is already 128 or
            // more it would change nothing.
            if (ps.pabe() == 0 && currentEnv->PABE.on() && AlphaRange().min <= 127) ps.set_pabe(1);
            // The hardware blend and the shader flags that go with it are cleared together,
            // otherwise the colour would be blended twice.
            p.blend = BlendKey{};
            p.blend_multi_pass = BlendMultiPass{};
            ps.set_no_color1(1);
            ps.set_round_inv(0);
            ps.set_blend_hw(0);
            ps.set_a_masked(0);
            ps.set_blend_mix(0);
        }
        if (ps.dither()) ps.set_dither_adjust(0);
        if (p.destination_alpha != kDateOff && p.destination_alpha != kDateFull) {
            // The destination alpha test moves from the depth-stencil state to the shader, which
            // reads the live value: 5 or 6 according to DATM.
            p.destination_alpha = kDateFull;
            ps.set_date(5 + t.datm());
            p.depth.set_date(0);
            p.depth.set_date_one(0);
        }
        if (ps.colclip_hw()) {
            ps.set_colclip_hw(0);
            ps.set_colclip(1);
            p.colclip_mode = ActiveGSDevice && ActiveGSDevice->colclipTarget ? 4 : 0;
        }
        if (t.ate() && p.alpha_test_mode != 1) {
            p.alpha_test_mode = 2;
            uint32_t atst = 0;
            GSAlphaTestToShader(t.atst(), t.aref(), false, atst, p.cb_ps.FogColor_AREF[3]);
            ps.set_atst(atst);
            const bool zWritten = t.zte() && t.ztst() != kZtstNever && !cachedZBUF.zmsk();
            // RGB_ONLY drops alpha but not colour, and must also hold back depth. When depth can
            // be written, the variant that handles depth in the shader is chosen; a NEVER test
            // needs no such choice.
            ps.set_afail(t.afail() == kAfailRgbOnly && t.atst() != kAtstNever && zWritten ? kAfailRgbOnlySwZ
                                                                                           : t.afail());
            // The shader now settles passing and failing pixels in one go, so a second pass would
            // draw them again.
            if (p.alpha_second_pass.enable()) {
                p.alpha_second_pass = SecondPassAlphaTest{};
                p.alpha_second_pass.colormask = kMaskRgba;
            }
        }
        ps.set_rov_color(1);
    }
    // Ordered views serialise overlapping pixels themselves, so both barrier kinds are dropped.
    p.require_one_barrier = 0;
    p.require_full_barrier = 0;
}

// Run this after the view flags are set. Depth is converted both ways because its storage and
// depth-stencil usages are exclusive, whereas a storage colour texture is still a render target
// and need not be converted back.
void GSRendererHW::ConvertTargetsForFeedback(GSTextureCache::Target* rt, GSTextureCache::Target* ds) {
    GSHWDrawPacket& p = drawPacket;
    if (ds && ds->texture) {
        const bool rov = p.ps.rov_depth() != 0;
        if ((rov && !ds->texture->HasStorageUsage()) || (!rov && !ds->texture->IsDepthStencil()))
            ReallocateTargetTexture(ds, rov);
    }
    if (rt && rt->texture && p.ps.rov_color() && !rt->texture->HasStorageUsage()) ReallocateTargetTexture(rt, true);
}

// Swaps a target's texture for one of the same size and format with different usage. If allocation
// fails the old texture stays in place and nothing changes.
void GSRendererHW::ReallocateTargetTexture(GSTextureCache::Target* target, bool storage) {
    GSDevice* dev = ActiveGSDevice.get();
    GSTexture* old = target ? target->texture : nullptr;
    if (!dev || !old) return;
    const bool depth = target->type == GSTextureCache::kDepthTarget;
    uint8_t usage = depth ? gs_texture_usage::kDepthStencil : gs_texture_usage::kRenderTarget;
    if (storage) usage = depth ? gs_texture_usage::kStorage : usage | gs_texture_usage::kStorage;
    GSTexture* fresh = dev->TakeFromPoolOrAllocate(usage, old->width, old->height, 1, old->format, false, false);
    if (!fresh) return;
    // Contents are copied just when they exist; a pending clear is carried over with its value,
    // and discarded contents are not copied.
    switch (old->state) {
        case GSTextureState::Valid: {
            const GSRectF whole{0, 0, static_cast<float>(old->width), static_cast<float>(old->height)};
            dev->StretchCopyFullSource(old, fresh, whole, 32, false);
            fresh->state = GSTextureState::Valid;
            break;
        }
        case GSTextureState::ClearPending:
            fresh->state = GSTextureState::ClearPending;
            fresh->clearValue = old->clearValue;
            break;
        case GSTextureState::Discarded: fresh->state = GSTextureState::Discarded; break;
    }
    GSHWDrawPacket& p = drawPacket;
    if (ActiveTextureCache && ActiveTextureCache->DrawScratchTexture() == old) {
        ActiveTextureCache->SetDrawScratchTexture(fresh);
    } else {
        target->texture = fresh;
    }
    // The packet may hold the old texture in several roles, so each pointer is moved to the new
    // one before the old one goes back to the pool.
    if (p.render_target == old) p.render_target = fresh;
    if (p.depth_buffer == old) p.depth_buffer = fresh;
    if (p.source_texture == old) p.source_texture = fresh;
    dev->ReturnTextureToPool(old);
}

// Tracks the range of alpha values a target can hold. The old range is what the draw may read as
// destination alpha, and the new range is what the target may hold afterwards. With no colour
// target the four outputs are left untouched.
void GSRendererHW::UpdateTargetAlphaRange(GSTextureCache::Target* rt, GSTextureCache::Target* ds, bool flag,
                                          int32_t& oldMin, int32_t& oldMax, int32_t& newMin, int32_t& newMax) {
    GSHWDrawPacket& p = drawPacket;
    if (rt) {
        const uint32_t rtPsm = rt->TEX0.psm();
        if (GSPixelFormatTable[rtPsm].transferBitsPerPixel == 24) {
            // A 24-bit target stores no alpha, and reading it gives 128, which is one.
            oldMin = oldMax = 128;
        } else {
            oldMin = rt->alphaMin, oldMax = rt->alphaMax;
        }
        int32_t lo = rt->alphaMin, hi = rt->alphaMax;
        const int32_t f = currentContext->FBA.fba() ? 128 : 0;
        const uint32_t framePsm = cachedFRAME.psm();
        if (FormatHasAlpha(framePsm) && shufflePattern.kind == 0) {
            const GSAlphaRange ar = AlphaRange();
            const int32_t c = ar.min | f, e = ar.max | f;
            const GIFRegTEST& t = cachedTEST;
            const bool allWritten = !t.ate() || t.atst() == kAtstAlways || t.afail() == kAfailFbOnly ||
                                    (t.afail() == kAfailRgbOnly && GSPixelFormatTable[framePsm].transferBitsPerPixel != 32);
            // The old range can be discarded just when the draw is sure to overwrite the target's
            // whole valid area; in all other cases the new values are merged with it.
            const bool replaces = GSRectCovers(renderRect, rt->validRect) && gapCoverage == 3 && !flag && allWritten &&
                                  DepthTestAlwaysPasses();
            // h holds the alpha bits the draw leaves alone, m those the format stores, and o their
            // overlap. Zero means all stored bits are written, o equal to m means none are, and
            // between them old and new bits mix.
            const int32_t h = !(p.colormask & kMaskAlpha) ? 255 : p.ps.fbmask() ? (p.cb_ps.FbMask[3] & 0xFF) : 0;
            const int32_t m = static_cast<int32_t>(FrameMaskOf(rt->TEX0.psm()) >> 24);
            const int32_t o = m & h;
            if (o == 0) {
                if (replaces) {
                    lo = c, hi = e;
                } else {
                    lo = std::min(lo, c), hi = std::max(hi, e);
                }
                if (m != 0) {
                    if (replaces) {
                        rt->alphaVaries = e != c;
                    } else {
                        rt->alphaVaries |= (e & ~h) != (c & ~h);
                    }
                }
            } else if (o < m) {
                int32_t u;
                // If old alpha varies, the kept bits below its highest set bit may all be ones.
                // With an old range of 0 to 128, a mask of 0x7F and new alpha 128, u is 0x7F and
                // the candidate maximum is 255.
                if (oldMin != oldMax && rt->alphaVaries) {
                    int32_t top = 0;
                    for (int b = 7; b >= 0; --b) {
                        if (oldMax & (1 << b)) {
                            top = 1 << b;
                            break;
                        }
                    }
                    u = h & (top - 1);
                } else {
                    u = h & (oldMin | oldMax);
                }
                const int32_t candidate = (e & ~h) | u;
                if (candidate >= oldMax || replaces) hi = candidate;
                lo = std::min(lo, c);
                rt->alphaVaries |= (e & ~h) != (c & ~h);
            }
        } else if (shufflePattern.kind != 0 && (p.colormask & kMaskAlpha)) {
            const int32_t ta0 = static_cast<int32_t>(cachedTEXA.ta0()), ta1 = static_cast<int32_t>(cachedTEXA.ta1());
            // A shuffle takes alpha's top bit from TA0 or TA1 while the low seven bits can be
            // anything. TA0 = 0 and TA1 = 0x80 therefore give a range of 0 to 255.
            const int32_t taMax = std::max(ta0, ta1) & 0x80, taMin = std::min(ta0, ta1) & 0x80;
            if (!GSRectCovers(renderRect, rt->validRect) || cachedFRAME.fbmsk() > 0x3FFFF) {
                hi = f | std::max(hi, taMax | 0x7F);
                lo = std::min(lo, taMin);
            } else {
                hi = taMax | 0x7F | f;
                lo = f | taMin;
            }
            rt->alphaVaries = 1;
        }
        // With overlapping primitives a later one can read alpha written by an earlier one, so the
        // old range is widened by the new values.
        if (primitiveOverlap != 2) {
            oldMin = std::min(oldMin, lo);
            oldMax = std::max(oldMax, hi);
        }
        // A 16-bit format stores one alpha bit, so both ends reduce to 0 or 128. Equal ends mean
        // that alpha is constant.
        if (GSPixelFormatTable[rtPsm].bitsPerPixel == 16) {
            lo &= 0x80, hi &= 0x80;
            if (lo == hi) rt->alphaVaries = 0;
        }
        rt->alphaMin = lo, rt->alphaMax = hi;
        newMin = lo, newMax = hi;
    }
    if (ds) {
        // The top byte of a 32-bit depth value is what a colour view of the same memory would show
        // as alpha. This range just widens.
        const int32_t zTop = static_cast<int32_t>(static_cast<uint32_t>(vertexTrace.maxXyzf[2]) >> 24);
        const int32_t zBottom = static_cast<int32_t>(static_cast<uint32_t>(vertexTrace.minXyzf[2]) >> 24);
        ds->alphaMax = std::max(ds->alphaMax, zTop);
        ds->alphaMin = std::min(ds->alphaMin, zBottom);
        if (GSPixelFormatTable[ds->TEX0.psm()].bitsPerPixel == 16) ds->alphaMax &= 0x80, ds->alphaMin &= 0x80;
    }
}

// use tells whether this draw may write corrected alpha, and corrected tells how the target's
// contents are stored once this returns. Call it after the alpha range update, since it depends on
// newMax and on the target's new range.
void GSRendererHW::SetupRtaCorrection(GSTextureCache::Target* rt, GSTextureCache::Source* source, bool rebind,
                                      int32_t newMax, bool& use, bool& corrected) {
    GSHWDrawPacket& p = drawPacket;
    if (!rt) {
        use = corrected = false;
        return;
    }
    const GIFRegALPHA alpha = currentContext->ALPHA;
    // Corrected storage needs alpha of at most 128. It is also refused when the blend reads
    // varying destination alpha that goes above 128.
    use = !(alpha.c() == kBlendDestinationAlpha && rt->alphaMin != rt->alphaMax && rt->alphaMax > 128) &&
          FormatHasAlpha(cachedFRAME.psm()) && newMax <= 128;
    // A partial mask mixes old and new alpha bit by bit, which needs the stored values
    // uncorrected.
    const bool alphaFbmask = p.ps.fbmask() && (p.cb_ps.FbMask[3] & 0xFF) != 0 && (p.cb_ps.FbMask[3] & 0xFF) != 255;
    const bool alphaWritten = (p.colormask & kMaskAlpha) != 0;
    bool undo = false;
    if (!channelShuffle && shufflePattern.kind == 0) {
        if (!alphaWritten || (newMax <= 128 && !alphaFbmask)) {
        } else if (rt->lastDrawNumber == drawCounter) {
            use = false;
            rt->rtaCorrected = 0;
        } else {
            undo = true;
        }
    } else if (shufflePattern.kind == 0) {
        const bool fromThisTarget = source && source->fromTargetPtr == rt && p.ps.channel() == 4;
        undo = p.ps.quorleth_hle() || fromThisTarget || alphaFbmask || newMax > 128;
    } else {
        if (p.ps.process_ba() & 1) undo = true;
        if (alphaWritten) {
            use = false;
            // If the mask keeps any of bits 18 to 31, old contents survive and must be converted;
            // otherwise clearing the flag is enough.
            if (cachedFRAME.fbmsk() & 0xFFFC0000u) {
                undo = true;
            } else {
                rt->rtaCorrected = 0;
            }
        }
    }
    if (undo) {
        use = false;
        rt->ConvertWithRtaDecorrection();
        // The conversion can replace the target's texture, so the packet's pointers are read again
        // afterwards.
        p.render_target = rt->texture;
        if (rebind && source) p.source_texture = source->texture;
    }
    corrected = rt->rtaCorrected != 0;
}

// Computes the factors that take 12.4 positions to clip space, and returns the scale in sx and sy
// as well. Vertices keep their XYOFFSET, so it is folded into the vertex offset together with a
// sub-pixel shift.
void GSRendererHW::SetupVertexConstants(const GSTextureCache::Target* rt, float s, GSSize targetSize, GSSize texSize,
                                        float& sx, float& sy) {
    GSHWDrawPacket& p = drawPacket;
    p.vs.set_tme(processTexture);
    p.vs.set_fst(currentEnv->PRIM.fst());
    const uint32_t mode = ActiveGSOptions.TexelOffsetMode;
    const float w = static_cast<float>(targetSize.width), h = static_cast<float>(targetSize.height);
    const float tw = static_cast<float>(texSize.width), th = static_cast<float>(texSize.height);
    float ox, oy;
    if ((mode < 4 || shufflePattern.kind != 0) && s > 1.0f) {
        // A 1280-pixel target at s = 2 gives the same scale as an unscaled width of 640 in the
        // other branch: x = 10240 maps to 2.0 in both.
        sx = 2.0f * s / (16.0f * w), sy = 2.0f * s / (16.0f * h);
        // One pixel spans 2 / w in clip space, so 1 / w is half a target pixel. In the last branch
        // the shift is half an unscaled pixel.
        ox = -1.0f / w, oy = -1.0f / h;
        const float factor = rt ? rt->halfPixelOffset : UpscaleRoundingOffset();
        if (factor > 1.0f) ox *= factor, oy *= factor;
    } else {
        sx = 2.0f / (16.0f * tw), sy = 2.0f / (16.0f * th);
        if (mode == 5) {
            ox = -1.0f / (tw * s), oy = -1.0f / (th * s);
            if (vertexTrace.primClass == kClassSprite && currentEnv->PRIM.fst() && processTexture && s > 1.0f) {
                const GSVertexGuest& v = currentVertexBuffer->vertices[1];
                const int32_t x = v.XYZ.X - static_cast<int32_t>(currentContext->XYOFFSET.ofx());
                const int32_t y = v.XYZ.Y - static_cast<int32_t>(currentContext->XYOFFSET.ofy());
                // A sprite whose second vertex ends half a pixel or more past a whole one gets a
                // larger shift. With a fraction of 8 and s = 2 the factor is 1 + 2 * 8 / 8 = 3, or
                // one and a half upscaled pixels.
                if (x & 8) ox *= 1.0f + s * static_cast<float>(16 - (x & 15)) / 8.0f;
                if (y & 8) oy *= 1.0f + s * static_cast<float>(16 - (y & 15)) / 8.0f;
            }
        } else {
            ox = -1.0f / tw, oy = -1.0f / th;
        }
    }
    p.cb_vs.vertex_scale[0] = sx, p.cb_vs.vertex_scale[1] = sy;
    p.cb_vs.vertex_offset[0] = sx * static_cast<float>(currentContext->XYOFFSET.ofx()) + ox + 1.0f;
    p.cb_vs.vertex_offset[1] = sy * static_cast<float>(currentContext->XYOFFSET.ofy()) + oy + 1.0f;
    p.vs.set_iip(!ColorIsConstant());
}

// Restores state derived from the context after a draw that worked on cached register copies. A
// skipped draw also drops the source that was waiting for it.
void GSRendererHW::CleanupDraw(bool skipped) {
    if (skipped && ActiveTextureCache) ActiveTextureCache->DropPendingSource();
    GSContextRegisters& ctx = *currentContext;
    ctx.RefreshScissor();
    constexpr uint64_t kFrameLayoutBits = 0x3F3F01FF;  // FBP, FBW, PSM
    constexpr uint64_t kDepthLayoutBits = 0x3F0001FF;  // ZBP, PSM
    // Just the address, width and format bits are compared, because a changed write mask does not
    // affect the layouts and need not trigger a rebuild.
    const bool frameMoved = (cachedFRAME.raw & kFrameLayoutBits) != (ctx.FRAME.raw & kFrameLayoutBits);
    const bool depthMoved = (cachedZBUF.raw & kDepthLayoutBits) != (ctx.ZBUF.raw & kDepthLayoutBits);
    if (frameMoved || depthMoved) RefreshFrameDepthLayouts(ctx);
}
