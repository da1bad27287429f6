// The draw's fifth phase: the steps before the configuration (the output-image hook, tall sources, sprite
// alignment), the draw record filled step by step from the prepared state, and its submission to the device.
// Both pool textures of the draw return to the pool on every way out (DrawState holds them).

#include <algorithm>
#include <cmath>

#include "common/Console.h"
#include "moltra/GS/GSDump.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/Renderers/Common/GSHWDrawPacketDump.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

using namespace gs_hw;

namespace {

// Fills one GSHWDrawPacket from the prepared draw state and hands it to the device.
// ConfigureAndSubmit sets the order: the hook and the sprite fixes first, then a cleared packet to
// which each step adds its fields, with EmulateChannelShuffle and ConfigureTexture as the texture
// steps, the barriers and rectangles near the end, and the draw last. The steps communicate
// through drawPacket, DrawState and renderer members such as primitiveOverlap and renderRect, and
// several of them move or replace vertices, so a step placed ahead of one it depends on would work
// on stale values.
const GSPixelFormatInfo& FormatOf(uint32_t psm) {
    return GSPixelFormatTable[psm & 63];
}

// MipmapFilterMode: 0 off, 1 as the GS filters, 2 forced, 255 automatic.
constexpr uint8_t kTrilinearGsLike = 1, kTrilinearForced = 2, kTrilinearAutomatic = 255;

GSRect Scaled(const int32_t* r, float s, const GSTexture* t) {
    const auto c = [&](int32_t v, int32_t limit) { return std::clamp(static_cast<int32_t>(static_cast<float>(v) * s), 0, limit); };
    const int32_t w = t ? t->width : 0x7FFF, h = t ? t->height : 0x7FFF;
    return {c(r[0], w), c(r[1], h), c(r[2], w), c(r[3], h)};
}

}  // namespace

// Has to run after EmulateChannelShuffle, which may have chosen the texture and rewritten
// d.sourceCLAMP, and after ClassifyPrimitiveOverlap, whose result picks the barrier. It reads the
// level, clamp and texel bounds that ResolveSource left in DrawState.
void GSRendererHW::ConfigureTexture(DrawState& d, float targetScale) {
    GSHWDrawPacket& p = drawPacket;
    GSTextureCache::Source* s = d.source;
    GSDevice& device = *ActiveGSDevice;
    if (!s) {
        // The GS's own texture functions are 0 to 3; 4 is used here for a draw without a texture.
        p.ps.set_tfx(4);
        const float sc = d.rt ? d.rt->scale : d.ds ? d.ds->scale : 1.0f;
        p.cb_ps.ScaleFactor[0] = sc * 0.0625f, p.cb_ps.ScaleFactor[1] = 1.0f / sc, p.cb_ps.ScaleFactor[2] = sc;
        p.cb_ps.ScaleFactor[3] = 0.0f;
        return;
    }
    const GSVertexTrace& t = vertexTrace;
    // A channel shuffle already has its source_texture from EmulateChannelShuffle.
    if (!channelShuffle) {
        p.source_texture = s->texture;
        p.cb_ps.ChannelShuffleOffset[0] = p.cb_ps.ChannelShuffleOffset[1] = 0.0f;
    }
    p.palette_texture = s->paletteTexture;
    const GSSize size = s->fromTarget && (s->region.HasX() || s->region.HasY())
                            ? s->region.SizeFor(s->unscaledSize.width, s->unscaledSize.height)
                            : s->unscaledSize;
    const float scale = textureFromScaledTarget ? 1.0f : s->scale;

    // Hazards: the draw samples its own render target or depth buffer.
    const GSRect sampled{static_cast<int32_t>(t.minUvq[0]) + s->region.Left(), static_cast<int32_t>(t.minUvq[1]) + s->region.Top(),
                         static_cast<int32_t>(t.maxUvq[0]) + s->region.Left(), static_cast<int32_t>(t.maxUvq[1]) + s->region.Top()};
    bool copy = false;
    if (d.rt && p.source_texture == d.rt->texture) {
        if (CanSampleFrameInShader(d.rt, s, sampled)) {
            // The texture slot is emptied and the shader reads the frame itself, so one image is
            // not bound as both input and output.
            p.source_texture = nullptr;
            p.ps.set_tex_is_fb(1);
            const bool barriers = device.HasFeature(gs_device_feature::kTextureBarrier) ||
                                  device.HasFeature(gs_device_feature::kFramebufferFetch);
            // The full barrier is left for devices with texture barriers or framebuffer fetch, and
            // there only for draws whose primitiveOverlap is not 2.
            if (primitiveOverlap == 2 || !barriers) {
                p.require_one_barrier = 1;
            } else {
                p.require_full_barrier = 1;
            }
        } else if (!channelShuffle && !GSRectsMeet(sampled, renderRect) && SetupFeedbackBarrier(true, d.ds, true)) {
        } else {
            // A draw whose sampled and drawn rectangles do not meet may go on with a feedback
            // barrier. One that gets here cannot, so its texels are copied first.
            copy = true;
        }
    } else if (d.ds && p.source_texture == d.ds->texture) {
        // A non-zero zm means depth is not written, so the first attempt need not ask whether the
        // rectangles meet. The second is for draws that write depth away from what they sample.
        if (d.zm != 0 && SetupFeedbackBarrier(false, d.ds, true)) {
        } else if (!channelShuffle && !GSRectsMeet(sampled, renderRect) && SetupFeedbackBarrier(false, d.ds, true)) {
        } else {
            copy = true;
        }
    }
    if (copy) {
        // The copy is at most as large as the declared texture: TW 8 over a 640-wide target needs
        // 256 columns. Depth textures, scaled targets and channel shuffles take the whole size
        // instead.
        GSSize area{std::min(1 << d.sourceTEX0.tw(), size.width), std::min(1 << d.sourceTEX0.th(), size.height)};
        if (s->texture->IsDepthStencil() || textureFromScaledTarget || channelShuffle) area = size;
        const GSSize scaled{static_cast<int32_t>(std::ceil(area.width * scale)), static_cast<int32_t>(std::ceil(area.height * scale))};
        GSTexture* hazard = area.width > 0 && area.height > 0 ? device.ObtainTextureShapedLike(*s->texture, scaled, false, false)
                                                              : nullptr;
        if (hazard) {
            d.hazardCopy.Reset(hazard);
            const GSRect& b = {d.sampleBounds.rect[0], d.sampleBounds.rect[1], d.sampleBounds.rect[2], d.sampleBounds.rect[3]};
            // One texel of margin on each side serves the linear filter. The texels keep the place
            // they have in the original, so the coordinates need no change; this copy does not
            // fill what lies outside r.
            const GSRect r{std::max(0, b.left + s->region.Left() - 1), std::max(0, b.top + s->region.Top() - 1),
                           std::min(area.width, b.right + s->region.Left() + 1), std::min(area.height, b.bottom + s->region.Top() + 1)};
            const float tw = static_cast<float>(s->texture->width), th = static_cast<float>(s->texture->height);
            // The source rectangle is given in fractions of the texture, the destination in
            // pixels.
            device.StretchCopyConverting(s->texture, {r.left * scale / tw, r.top * scale / th, r.right * scale / tw, r.bottom * scale / th},
                                         hazard, {r.left * scale, r.top * scale, r.right * scale, r.bottom * scale}, false, 32, 32);
            p.source_texture = hazard;
        } else {
            if (area.width > 0 && area.height > 0)
                ConsoleErrorf("HW: Failed to allocate %dx%d texture for hazard copy", scaled.width, scaled.height);
            // Without a copy the draw goes on untextured and does not read the image it writes. An
            // empty area also ends here, but without an error message.
            p.source_texture = nullptr;
            p.ps.set_tfx(4);
        }
    }
    p.cb_ps.ScaleFactor[0] = scale * 0.0625f, p.cb_ps.ScaleFactor[1] = 1.0f / scale, p.cb_ps.ScaleFactor[2] = targetScale;
    p.cb_ps.ScaleFactor[3] = 0.0f;
    // tfx 4 together with copy means that the copy failed. The scale factors are already set, and
    // the rest is for textured draws.
    if (p.ps.tfx() == 4 && copy) return;

    const GSRenderOptions& o = ActiveGSOptions;
    const bool linear = (t.filter & GSVertexTrace::kFilterLinear) != 0;
    const uint32_t psm = d.sourceTEX0.psm();
    const int32_t tw = 1 << cachedTEX0.tw(), th = 1 << cachedTEX0.th();
    const float twf = static_cast<float>(tw), thf = static_cast<float>(th);

    // Wrap modes: a region mode over the whole texture is the plain mode for a source of its own, and so is a
    // region clamp over a source that holds only its region. A region repeat over such a source stays: its texels
    // (u & MSK) | FIX lie in the region but do not repeat over it unless MSK is the low bits below FIX, and the
    // sampler does not repeat a region.
    const GIFRegCLAMP& clamp = d.sourceCLAMP;
    // For a side of 256 texels that is MIN 0 with MAX 255 or more for a clamp, or MSK 255 with FIX
    // 0 for a repeat, since (u & 255) | 0 is u modulo 256.
    const auto coversAll = [](uint32_t mode, uint32_t lo, uint32_t hi, int32_t n) {
        return (mode == kWrapRegionClamp && lo == 0 && static_cast<int32_t>(hi) >= n - 1) ||
               (mode == kWrapRegionRepeat && static_cast<int32_t>(lo) == n - 1 && hi == 0);
    };
    const auto plain = [&](uint32_t mode, bool region, uint32_t lo, uint32_t hi, int32_t n) {
        // A source taken from a target keeps its region mode, because the target's texture may
        // hold more than the GS texture covers.
        if (s->fromTarget || mode < kWrapRegionClamp) return mode;
        if (coversAll(mode, lo, hi, n)) return mode == kWrapRegionClamp ? kWrapClamp : kWrapRepeat;
        return region && mode == kWrapRegionClamp ? kWrapClamp : mode;
    };
    const uint32_t wms = plain(clamp.wms(), s->region.HasX(), clamp.minu(), clamp.maxu(), tw);
    const uint32_t wmt = plain(clamp.wmt(), s->region.HasY(), clamp.minv(), clamp.maxv(), th);
    bool shaderSampling = false;
    // A sampler wraps over the whole texture, so region modes and region sources are left to the
    // shader. shaderSampling then steers the filter, the bounds and the sampler settings below.
    if (wms >= kWrapRegionClamp || s->region.HasX()) p.ps.set_wms(wms), shaderSampling = true;
    if (wmt >= kWrapRegionClamp || s->region.HasY()) p.ps.set_wmt(wmt), shaderSampling = true;

    // Alpha expansion, palettes, depth read as colour and the texel offset.
    const GSPixelFormatInfo& format = FormatOf(psm);
    const uint32_t aemKind = format.colorClass == kClass24 ? 1 : format.colorClass == kClass16 ? 2 : 0;
    const auto alphaLevels = [&] {
        // TA0 and TA1 supply alpha for formats that do not store a full alpha byte. They are
        // passed as fractions of 255, so 128 becomes about 0.502.
        p.cb_ps.TA_MaxDepth_Af[0] = static_cast<float>(cachedTEXA.ta0()) / 255.0f;
        p.cb_ps.TA_MaxDepth_Af[1] = static_cast<float>(cachedTEXA.ta1()) / 255.0f;
    };
    p.ps.set_aem(cachedTEXA.aem());
    const bool depthTexture = s->texture && s->texture->IsDepthStencil();
    if (s->fromTarget) {
        // A texture shuffle moves the bytes of the target's pixels as they are: no alpha is expanded.
        p.ps.set_aem_fmt(shufflePattern.kind != 0 ? 0 : aemKind);
        if (aemKind != 0) alphaLevels();
        if (format.paletteSize != 0) p.ps.set_pal_fmt(psm == 0x24 ? 1 : psm == 0x2C ? 2 : 3);
        if (depthTexture) p.ps.set_depth_fmt(format.bitsPerPixel == 16 ? 2 : 1);
    } else {
        if (format.isDepth) p.ps.set_depth_fmt(!depthTexture ? 3 : s->is32BitFormat ? 1 : 2);
        if (cachedTEX0.tcc()) alphaLevels();
    }
    std::array<float, 2> offset = HalfPixelTextureOffset(s);
    const GSSize page = FormatOf(cachedFRAME.psm()).pageSize;
    if (o.TexelOffsetMode == 5 && scale > 1.0f && currentEnv->PRIM.fst() &&
        (s->fromTarget || shufflePattern.kind == 0) &&
        (renderRect.right - renderRect.left > page.width || renderRect.bottom - renderRect.top > page.height)) {
        const GSVertexGuest& v = currentVertexBuffer->vertices[0];
        const GIFRegXYOFFSET& xy = currentContext->XYOFFSET;
        // Bit 3 is half a texel, as coordinates have four fraction bits. Where U and the window
        // offset agree on it, the offset is just under half a texel: at scale 2 and width 640, (1
        // - 1/1280) * 8 is about 7.99 sixteenths.
        if (((v.UV.U - xy.ofx()) & 8) == 0) offset[0] = (1.0f - 1.0f / (scale * static_cast<float>(size.width))) * 8.0f;
        if (((v.UV.V - xy.ofy()) & 8) == 0) offset[1] = (1.0f - 1.0f / (scale * static_cast<float>(size.height))) * 8.0f;
    }
    p.cb_vs.texture_offset[0] = offset[0], p.cb_vs.texture_offset[1] = offset[1];
    // Bits 24 and 25 of TEX0 are the top two bits of PSM. Both are set from 0x30 up, where the
    // GS's depth formats are.
    if (s->fromTarget && t.primClass == kClassSprite && currentIndexBuffer->count > 3 && format.bitsPerPixel >= 16 &&
        (((s->fromTargetTEX0 >> 24) & 3) == 3 || format.paletteSize != 0))
        MergeHalfPageSprites();

    // MODULATE with every vertex at (128, 128, 128, 128) is DECAL.
    const bool neutral = (t.equalFlags & kEqualColour) == kEqualColour && t.minRgba[0] == 128 && t.minRgba[1] == 128 &&
                         t.minRgba[2] == 128 && t.minRgba[3] == 128;
    // MODULATE multiplies by the vertex colour and divides by 128, so a colour of 128 leaves the
    // texel as it is.
    p.ps.set_tfx(cachedTEX0.tfx() == 0 && neutral ? 1 : cachedTEX0.tfx());
    p.ps.set_tcc(cachedTEX0.tcc());
    // The shader filters only where it also wraps the coordinates; elsewhere that is left to the
    // sampler.
    p.ps.set_ltf(linear && shaderSampling);
    const bool noRegion = !s->region.HasX() && !s->region.HasY();
    p.ps.set_point_sampler(device.HasFeature(gs_device_feature::kPointSamplerWorkaround) && o.GpuPaletteConversion &&
                           noRegion && (!linear || shaderSampling));

    // Sizes, the sampled range of a region, and the clamp bounds.
    p.cb_ps.WH[0] = twf, p.cb_ps.WH[1] = thf, p.cb_ps.WH[2] = scale * twf, p.cb_ps.WH[3] = scale * thf;
    // GS coordinates run over a power of two, the texture over its real size: TW 10 on a 640-wide
    // target gives 1024 / 640 = 1.6.
    p.cb_ps.STScale[0] = twf / static_cast<float>(std::max(1, size.width));
    p.cb_ps.STScale[1] = thf / static_cast<float>(std::max(1, size.height));
    if (s->fromTarget && !noRegion) {
        const GSRect r = s->region.RectFor(s->unscaledSize.width, s->unscaledSize.height);
        p.cb_ps.STRange[0] = static_cast<float>(r.left) * scale, p.cb_ps.STRange[1] = static_cast<float>(r.top) * scale;
        // The region's right and bottom edges are exclusive, so one is taken off to name the last
        // texel before scaling.
        p.cb_ps.STRange[2] = static_cast<float>(r.right - 1) * scale;
        p.cb_ps.STRange[3] = static_cast<float>(r.bottom - 1) * scale;
        p.ps.set_region_rect(1);
    } else if (!s->fromTarget) {
        if (s->region.HasX() && s->region.Right() > s->region.Left()) {
            // The texture holds just the region, so an offset and a factor map coordinates onto
            // it. With 512 texels and a region from 128 to 256 they are 0.25 and 4: texel 192, at
            // 0.375, lands on 0.5. The test above keeps the divisor from being zero.
            p.cb_ps.STRange[0] = static_cast<float>(s->region.Left()) / twf;
            p.cb_ps.STRange[2] = twf / static_cast<float>(s->region.Right() - s->region.Left());
            p.ps.set_adjs(1);
        }
        if (s->region.HasY() && s->region.Bottom() > s->region.Top()) {
            p.cb_ps.STRange[1] = static_cast<float>(s->region.Top()) / thf;
            p.cb_ps.STRange[3] = thf / static_cast<float>(s->region.Bottom() - s->region.Top());
            p.ps.set_adjt(1);
        }
    }
    p.ps.set_fst(currentEnv->PRIM.fst());
    // A view of a target's rectangle reads its texels at the target texture's own size.
    const bool viewsRect = s->fromTarget && !noRegion && s->texture;
    const float sw = viewsRect ? static_cast<float>(s->texture->width) : scale * static_cast<float>(size.width);
    const float sh = viewsRect ? static_cast<float>(s->texture->height) : scale * static_cast<float>(size.height);
    p.cb_ps.HalfTexel[0] = -0.5f / sw, p.cb_ps.HalfTexel[1] = -0.5f / sh, p.cb_ps.HalfTexel[2] = 0.5f / sw,
    p.cb_ps.HalfTexel[3] = 0.5f / sh;
    if (shaderSampling) {
        // Region clamp bounds are moved inside their edge texels, so that a clamped coordinate
        // does not fall on the border with a neighbour: 0 to 255 on a 256-wide texture becomes 0.5
        // / 256 to 255.1 / 256.
        float bias[4] = {0.5f, 0.5f, 0.1f, 0.1f};
        if (o.TexelOffsetMode == 4 && scale > 1.0f && !channelShuffle)
            bias[0] = bias[1] = scale * 0.1f + 1.0f;
        const float w = static_cast<float>(std::max(1, size.width)), h = static_cast<float>(std::max(1, size.height));
        const bool biasS = wms == kWrapRegionClamp && !format.isDepth, biasT = wmt == kWrapRegionClamp && !format.isDepth;
        const auto f = [](uint32_t v) { return static_cast<float>(v); };
        // Without the bias the numbers stay as they are in the register. For a region repeat they
        // are MSK and FIX, bit patterns that would lose their meaning if divided by the size.
        p.cb_ps.MinMax[0] = biasS ? (f(clamp.minu()) + bias[0]) / w : f(clamp.minu());
        p.cb_ps.MinMax[1] = biasT ? (f(clamp.minv()) + bias[1]) / h : f(clamp.minv());
        p.cb_ps.MinMax[2] = biasS ? (f(clamp.maxu()) + bias[2]) / w : f(clamp.maxu());
        p.cb_ps.MinMax[3] = biasT ? (f(clamp.maxv()) + bias[3]) / h : f(clamp.maxv());
    }

    // Mipmaps and the sampler.
    const GIFRegTEX1 tex1 = currentContext->TEX1;
    const bool gsMipmaps = UsesMipmapSampling();
    const bool manualLod = gsMipmaps && o.HardwareMipmapping;
    const bool forcedTrilinear = o.MipmapFilterMode == kTrilinearForced;
    const bool automaticLod = forcedTrilinear && !manualLod;
    if (manualLod) {
        p.ps.set_manual_lod(1);
        // K is signed here too: 0xFF0 is -16 and gives -1.0.
        const int32_t k = static_cast<int32_t>(tex1.k() << 20) >> 20;
        p.cb_ps.LODParams[0] = static_cast<float>(k) / 16.0f;
        // The GS takes log2(1 / Q), shifts it left by L and adds K; multiplying by 1 << L does
        // that shift in floating point.
        p.cb_ps.LODParams[1] = static_cast<float>(1 << tex1.l());
        p.cb_ps.LODParams[2] = static_cast<float>(lodMin), p.cb_ps.LODParams[3] = static_cast<float>(lodMax);
    } else if (automaticLod) {
        p.ps.set_automatic_lod(1);
        // Levels are about to be chosen automatically, so the smaller ones must match the
        // texture's contents first.
        if (s->texture) s->texture->RefreshMipmapsIfPending();
    }
    p.ps.set_tcoffsethack(texCoordOffsetEnabled);
    p.cb_ps.TCOffsetHack[0] = texCoordOffsetX / twf, p.cb_ps.TCOffsetHack[1] = texCoordOffsetY / thf;
    p.cb_vs.texture_scale[0] = 0.0625f / twf, p.cb_vs.texture_scale[1] = 0.0625f / thf;
    // With a region source the sampler would repeat the region and not the whole texture, so it
    // repeats only where there is none.
    p.sampler.set_tau(wms == kWrapRepeat && !s->region.HasX());
    p.sampler.set_tav(wmt == kWrapRepeat && !s->region.HasY());
    p.sampler.set_biln(linear);
    uint32_t trilinear = 0;
    if (forcedTrilinear) {
        trilinear = 5;  // linear between linearly filtered levels
    } else if ((o.MipmapFilterMode == kTrilinearAutomatic || o.MipmapFilterMode == kTrilinearGsLike) && gsMipmaps) {
        trilinear = tex1.mmin();
    }
    if (!shaderSampling) {
        p.sampler.set_triln(trilinear);
        p.sampler.set_lodclamp(!manualLod && !automaticLod);
        if (t.primClass == kClassTriangle && !manualLod && o.MaxAnisotropy > 1) {
            p.ps.set_sw_aniso(o.MaxAnisotropy);
            p.ps.set_automatic_lod(1);
        }
    } else {
        p.ps.set_sw_aniso(0);
        // MMIN 4 and 5 filter linearly inside a level, while 2 and 3 take the nearest texel with
        // the same choice between levels. The shader does the filtering inside the level (ltf), so
        // 5 becomes 3. Values below 4 become 0.
        p.sampler.set_triln(trilinear >= 4 ? trilinear - 2 : 0);
    }
}

// Works out which channel of the source target's pixels the draw reads, and may replace its
// vertices with one sprite that fetches that channel. It also changes renderRect and the clamp
// modes, so it has to come before the steps that read them. ConfigureAndSubmit does not use the
// result.
bool GSRendererHW::EmulateChannelShuffle(DrawState& d) {
    GSHWDrawPacket& p = drawPacket;
    const GSTextureCache::Source* s = d.source;
    const GSVertexTrace& t = vertexTrace;
    const GSSize block = FormatOf(cachedTEX0.psm()).blockSize;
    // The remainder is taken before the &, so these are bit 3 of U and bit 1 of V inside the
    // block: with blocks 16 texels wide, 24 % 16 & 8 is 8.
    const int32_t u = static_cast<int32_t>(t.minUvq[0]) % std::max(1, block.width) & 8;
    const int32_t v = static_cast<int32_t>(t.minUvq[1]) % std::max(1, block.height) & 2;
    uint32_t channel = 0;
    // A region repeat reads (u & MSK) | FIX. FIX with bit 3 set forces that bit on for all texels,
    // which leaves channels 3 and 4; MSK without it, in the next branch, leaves 1 and 2. V then
    // decides between the two, and 0x20 is its bit 1 above four fraction bits.
    if (cachedCLAMP.wms() == kWrapRegionRepeat && (cachedCLAMP.maxu() & 8)) {
        const bool a = cachedCLAMP.wmt() == kWrapRegionRepeat ? (cachedCLAMP.maxv() & 2) != 0
                                                             : (currentVertexBuffer->vertices[currentIndexBuffer->indices[0]].UV.V & 0x20) != 0;
        channel = a ? 4 : 3;
    } else if (cachedCLAMP.wms() == kWrapRegionRepeat && !(cachedCLAMP.minu() & 8)) {
        const bool g = (cachedCLAMP.wmt() == kWrapRegionRepeat && (cachedCLAMP.maxv() & 2)) ||
                       (currentEnv->PRIM.fst() && (currentVertexBuffer->vertices[0].UV.V & 0x20));
        channel = g ? 2 : 1;
    } else {
        // A first texel at (8, 2) gives u = 8 and v = 2, and so channel 4.
        channel = u == 0 ? (v == 0 ? 1 : 2) : (v == 0 ? 3 : 4);
    }
    if (channel == 0) {
        channelShuffle = 0;
        return false;
    }
    p.ps.set_channel(channel);
    if (s && s->texture && s->texture->IsDepthStencil()) {
        // The mask over the blue byte decides between the two flags. Either one sets perGame below
        // and so forces the sprite over the full 1024 by 1024 area.
        if ((cachedFRAME.fbmsk() & 0x00FF0000) == 0x00FF0000) {
            p.ps.set_quorleth_hle(1);
        } else {
            p.ps.set_brasken_hle(1);
        }
    }
    p.source_texture = s ? s->texture : nullptr;
    // The channel is fetched from the source target's pixel at the texture coordinates: the GS's region modes,
    // which pick the byte in memory, have no meaning there.
    const auto plain = [](uint32_t w) { return w == kWrapRegionClamp ? kWrapClamp : w == kWrapRegionRepeat ? kWrapRepeat : w; };
    // WMS and WMT are the low four bits; the MIN and MAX fields above them stay.
    d.sourceCLAMP.raw = (d.sourceCLAMP.raw & ~uint64_t{0xF}) | plain(d.sourceCLAMP.wms()) | plain(d.sourceCLAMP.wmt()) << 2;
    const GSSize page = FormatOf(cachedFRAME.psm()).pageSize;
    fullScreenShuffle = renderRect.bottom - renderRect.top > page.height || renderRect.right - renderRect.left > page.width ||
                        fmvChannelShuffleCheck == 0;
    if (s && s->fromTargetPtr) channelShuffleRect = s->fromTargetPtr->validRect;
    const bool perGame = p.ps.brasken_hle() || p.ps.quorleth_hle();
    // When the next draw goes on to the next page, this one is a step of a longer shuffle. If the
    // source and frame targets are equally wide and no page offset has been used, one large sprite
    // can stand for the whole run.
    if (fmvChannelShuffleCheck == 0 || perGame ||
        (s && s->fromTargetPtr && d.rt && s->fromTargetPtr->unscaledSize.width == d.rt->unscaledSize.width &&
         !pageOffsetUsed && NextDrawIsNextPage())) {
        const GSRect full{0, 0, 1024, 1024};
        ReplaceWithSprite(full, full, {1024, 1024}, full);
        renderRect = full;
        // A non-zero width makes ConfigureAndSubmit hold the draw back: it remembers the target in
        // lastRenderTarget and does not call the device.
        if (!fullScreenShuffle && !perGame && s && s->fromTargetPtr) channelShuffleWidth = s->fromTargetPtr->TEX0.tbw();
        shuffleRestarted = false;
    } else {
        // One step of a split shuffle. Unless it is a short list that stays on its page, the draw becomes one
        // sprite over its rectangle aligned outwards to whole pages, reading the source target's page that holds
        // its first texel, at the same place in the page.
        const GSRect aligned{renderRect.left / page.width * page.width, renderRect.top / page.height * page.height,
                             GSCeilDiv(renderRect.right, page.width) * page.width,
                             GSCeilDiv(renderRect.bottom, page.height) * page.height};
        // With pages of 64 by 32, a rectangle from (70, 40) to (100, 60) has been widened to (64,
        // 32) and (128, 64) at this point.
        if (!(currentIndexBuffer->count <= 64 && !NextDrawIsNextPage() && cachedCLAMP.wmt() == kWrapRegionRepeat)) {
            const GSSize texPage = FormatOf(cachedTEX0.psm()).pageSize;
            // Whole texture pages become whole frame pages. An 8-bit page is 128 texels wide and a
            // 32-bit one 64 pixels, so U 260 lies in page 2, which starts at pixel 128; with
            // aligned.left at 64, dx is 64.
            const int32_t dx = static_cast<int32_t>(t.minUvq[0]) / texPage.width * page.width - aligned.left;
            const int32_t dy = static_cast<int32_t>(t.minUvq[1]) / texPage.height * page.height - aligned.top;
            ReplaceWithSprite(aligned, {aligned.left + dx, aligned.top + dy, aligned.right + dx, aligned.bottom + dy},
                              {1 << cachedTEX0.tw(), 1 << cachedTEX0.th()}, aligned);
            renderRect = aligned;
        }
        pageOffsetUsed = true;
        shuffleRestarted = true;
        if (d.rt) {
            // The frame's distance from the target's start in pages, plus one if the next draw
            // goes on, is divided by the pages in a row. 19 + 1 pages at a width of 10 give row 2,
            // so three rows, or 96 lines with pages 32 high. A width of 0 counts as 1 to avoid
            // dividing by zero.
            const int32_t rows = ((static_cast<int32_t>(cachedFRAME.fbp() * 32) - static_cast<int32_t>(d.rt->TEX0.tbp0()) +
                                   (NextDrawIsNextPage() ? 32 : 0)) / 32 / std::max<int32_t>(1, d.rt->TEX0.tbw()) + 1) *
                                 page.height;
            // The larger bottom is passed, so a step higher up does not lower the bottom already
            // reached.
            d.rt->SetOrMergeValidRect({0, 0, d.rt->validRect.right, std::max(rows, d.rt->validRect.bottom)}, true);
        }
    }
    p.cb_ps.ChannelShuffleOffset[0] = p.cb_ps.ChannelShuffleOffset[1] = 0.0f;
    return true;
}

namespace {

// Sprites whose right edges all sit on half pixels (and on whole texels) move those edges half a pixel right, so
// that at a scale above 1 the last column is drawn.
void AlignSpritesX(GSVertexGuest* v, uint32_t count, int32_t ofx, bool uv) {
    // The first sprite's right corner decides for the whole list and is tested before the loop
    // moves it. The caller makes sure that there are at least two vertices.
    const GSVertexGuest& second = v[1];
    // If the second sprite starts where the first ends, a widened edge would cover its first
    // column, so such strips are left alone.
    if (count >= 4 && v[2].XYZ.X == second.XYZ.X) return;
    // In sixteenths, a remainder of 8 is half a pixel and 0 is a whole texel.
    if (((second.XYZ.X - ofx) & 15) != 8 || (uv && (second.UV.U & 15) != 0)) return;
    for (uint32_t k = 1; k < count; k += 2) {
        // The odd vertices are the right corners. U moves by the same amount as X, so a one-to-one
        // copy stays one-to-one.
        v[k].XYZ.X = static_cast<uint16_t>(v[k].XYZ.X + 8);
        if (uv) v[k].UV.U = static_cast<uint16_t>(v[k].UV.U + 8);
    }
}

// Linear sprites whose texel span is at most two pixels longer than their pixel span end half a texel sooner, so
// that the filter does not read the texel past the edge.
void ShortenLinearSprites(GSVertexGuest* v, uint32_t count) {
    for (uint32_t k = 0; k + 1 < count; k += 2) {
        GSVertexGuest& a = v[k];
        GSVertexGuest& b = v[k + 1];
        const int32_t du = b.UV.U - a.UV.U, dx = b.XYZ.X - a.XYZ.X;
        const int32_t dv = b.UV.V - a.UV.V, dy = b.XYZ.Y - a.XYZ.Y;
        // 32 is two pixels in sixteenths. A 16-pixel sprite with U from 0 to 256 now ends at 248,
        // or texel 15.5. Mirrored sprites, whose span is negative, and strongly shrunk ones are
        // left as they are.
        if (du > 0 && du <= dx + 32) b.UV.U = static_cast<uint16_t>(b.UV.U - 8);
        if (dv > 0 && dv <= dy + 32) b.UV.V = static_cast<uint16_t>(b.UV.V - 8);
    }
}

}  // namespace

// Skipped comes back only from the hook and from ExpandTallSource. The other ways out return
// Continue, whether or not the device has drawn, so the caller cannot tell from it that a draw
// took place.
GSRendererHW::DrawExit GSRendererHW::ConfigureAndSubmit(DrawState& d) {
    GSHWDrawPacket& p = drawPacket;
    GSDevice& device = *ActiveGSDevice;
    GSTextureCache& cache = *ActiveTextureCache;
    const GSDrawEnvironment& e = *currentEnv;
    GSContextRegisters& ctx = *currentContext;
    GSTextureCache::Target* rt = d.rt;
    GSTextureCache::Target* ds = d.ds;

    // Before the configuration.
    if (outputImageHook && !outputImageHook(*this, rt ? rt->texture : nullptr, ds ? ds->texture : nullptr, d.source))
        return DrawExit::Skipped;
    if (!ExpandTallSource(rt, d.source, renderRect)) return DrawExit::Skipped;
    if (UpscalingActive() && vertexTrace.primClass == kClassSprite && rt && rt->scale > 1.0f) {
        GSVertexGuest* v = currentVertexBuffer->vertices;
        // The fixes go over the vertex buffer up to its tail and not over the index list, and they
        // take the vertices in pairs.
        const uint32_t count = currentVertexBuffer->tail;
        if (ActiveGSOptions.UserHacks_AlignSpriteX && count >= 2)
            AlignSpritesX(v, count, static_cast<int32_t>(ctx.XYOFFSET.ofx()), e.PRIM.fst() != 0);
        const uint32_t rounding = ActiveGSOptions.HwDrawModeE;
        const bool linear = (vertexTrace.filter & GSVertexTrace::kFilterLinear) != 0;
        if (e.PRIM.fst() && e.PRIM.tme() && processTexture && rounding != 0) {
            // Mode 1 changes only sprites with nearest filtering; linear ones need 2 or more.
            if (!linear) {
                RoundSpriteTexels();
            } else if (rounding >= 2) {
                ShortenLinearSprites(v, count);
            }
        }
    }
    // The packet is then neither cleared nor submitted, but the sprite fixes above have already
    // changed the vertices.
    if (d.targetsCleared) return DrawExit::Continue;
    DumpDrawImages(d, false);

    // 1-2.
    p.ClearForConfiguration();
    // drawPacket is a member that outlives the draw, so a field left unset after the clear must be
    // correct at its cleared value.
    p.cb_vs.texture_offset[0] = p.cb_vs.texture_offset[1] = 0.0f;
    p.ps.set_scanmsk(e.SCANMSK.raw & 3);
    p.render_target = rt ? rt->texture : nullptr;
    p.depth_buffer = temporaryDepth ? cache.DrawScratchTexture() : ds ? ds->texture : nullptr;
    // 3-5.
    EmulateZbuffer(ds);
    // The shuffle comes before the overlap test, which has to see the sprite that may have
    // replaced the draw's vertices.
    if (channelShuffle && d.source) EmulateChannelShuffle(d);
    MergePostProcessSprites(d.source);
    primitiveOverlap = ClassifyPrimitiveOverlap(false);
    SetupCoverageAntialias();
    // 6.
    DateFlags date;
    date.date = cachedTEST.date() != 0;
    if (rt) {
        EmulateChannelMask(rt, d.source);
        // If the channel mask step leaves no indices, there is nothing to draw.
        if (currentIndexBuffer->count == 0) return DrawExit::Continue;
        if (ResolveDestinationAlphaFromTarget(date, rt)) return DrawExit::Continue;
    }
    // 7.
    uint32_t afail = cachedTEST.afail();
    // On the GS, RGB_ONLY takes effect only with a 32-bit frame and acts as FB_ONLY with the
    // others.
    if (afail == kAfailRgbOnly && FormatOf(cachedFRAME.psm()).colorClass != kClass32) afail = kAfailFbOnly;
    // Pixels that fail under FB_ONLY or RGB_ONLY still write colour. If the blend uses source
    // alpha, their alpha counts too, so the range must not be narrowed to the passing values.
    if (cachedTEST.ate() && !((afail == kAfailFbOnly || afail == kAfailRgbOnly) && BlendingVisible() && BlendUsesSourceAlpha()))
        NarrowAlphaRangeForTest(static_cast<int>(cachedTEST.atst()), static_cast<int>(cachedTEST.aref()));
    // 8.
    int32_t oldMin = 0, oldMax = 255, newMin = 0, newMax = 255;
    // The full range is the starting assumption. The old range serves the destination alpha and
    // blending choices, and the new one is stored on the target further down.
    UpdateTargetAlphaRange(rt, ds, false, oldMin, oldMax, newMin, newMax);
    ChooseDestinationAlphaMethod(date, rt, oldMin, oldMax);
    // 9.
    if (ActiveGSOptions.HwDrawModeG != 0 && p.ps.dst_fmt() == 2 && (e.DTHE.raw & 1)) p.ps.set_dither(1);
    // Bit 3 of the mask is alpha, so 0xF becomes 7.
    if (p.ps.dst_fmt() == 1) p.colormask &= ~8u;
    // 10.
    const bool sourceIsTarget = d.source && rt && d.source->fromTarget && d.source->targetDirect &&
                                d.source->texture == rt->texture;
    // newRta carries the coming state through the steps, while the target's own flag keeps the
    // present one until the source correction has read it.
    bool rtaAllowed = false, newRta = rt && rt->rtaCorrected;
    if (rt) SetupRtaCorrection(rt, sourceIsTarget ? d.source : nullptr, sourceIsTarget, newMax, rtaAllowed, newRta);
    // 11-12.
    ConfigureTexture(d, d.targetScale);
    // Set ahead of EmulateBlending, so draws that skip blending have it too.
    p.ps.set_no_color1(1);
    SetupAlphaTest(date);
    p.ps.set_fixed_one_a(NeedsCoverageFallback());
    // 13.
    const GIFRegALPHA alpha = ctx.ALPHA;
    // The GS blends as (A - B) * C + D. With D zero, and C zero or A and B both zero, the result
    // is 0 for each pixel.
    const bool blackBlend = alpha.d() == kBlendZero &&
                            ((alpha.c() == kBlendFix && alpha.fix() == 0) || (alpha.a() == kBlendZero && alpha.b() == kBlendZero));
    // An opaque draw can do without blending, except that blackBlend still has to turn its colour
    // to 0.
    if (rt && ((p.colormask & 7) || (shufflePattern.kind && !shufflePattern.keepTextureCoords && !(shufflePattern.channelMask & 0x100))) &&
        (!DrawIsOpaque() || blackBlend)) {
        EmulateBlending(oldMin, oldMax, date, rt, rtaAllowed, newRta);
    } else {
        p.blend = {};
    }
    // 14.
    if ((!rt || p.colormask == 0) && (!ds || cachedZBUF.zmsk())) return DrawExit::Continue;
    // The flags must describe the texels as they are before this draw, so they are read before
    // rt->rtaCorrected takes its new value.
    if ((p.ps.tex_is_fb() && rt && rt->rtaCorrected) || (d.source && d.source->targetDirect && d.source->fromTargetPtr &&
                                                          d.source->fromTargetPtr->rtaCorrected))
        p.ps.set_rta_source_correction(1);
    if (rt) rt->alphaMax = newMax, rt->alphaMin = newMin;
    if (!rt || p.colormask == 0) {
        // With no colour to write, both shader outputs are turned off, and a frame read set up by
        // ConfigureTexture is dropped.
        p.ps.set_tex_is_fb(0);
        p.ps.set_no_color(1);
        p.ps.set_no_color1(1);
        p.colormask = 0;
    }
    // 15.
    SetupDestinationAlpha(date, newRta, d.dateTemporary.Slot());
    const GSTexture* target = rt ? rt->texture : p.depth_buffer;
    const GSSize targetSize = target ? GSSize{target->width, target->height} : GSSize{1, 1};
    float sx = 0.0f, sy = 0.0f;
    // The native-pixel modes map the GS's pixels onto the target's unscaled size.
    const GSSize unscaledSize = d.rt ? d.rt->unscaledSize : d.ds ? d.ds->unscaledSize : targetSize;
    SetupVertexConstants(rt, d.targetScale, targetSize, unscaledSize, sx, sy);
    p.ps.set_iip(!ColorIsConstant());
    p.ps.set_fba(ctx.FBA.fba());
    SetupDither();
    if (e.PRIM.fge()) {
        p.ps.set_fog(1);
        // FOGCOL holds red, green and blue from the low byte upwards.
        p.cb_ps.FogColor_AREF[0] = static_cast<float>(e.FOGCOL.raw & 0xFF);
        p.cb_ps.FogColor_AREF[1] = static_cast<float>((e.FOGCOL.raw >> 8) & 0xFF);
        p.cb_ps.FogColor_AREF[2] = static_cast<float>((e.FOGCOL.raw >> 16) & 0xFF);
    }
    if (rt) rt->rtaCorrected = newRta;
    p.ps.set_rta_correction(newRta);
    // 16-17.
    SelectRasterizerOrderedViews(rt, ds);
    ConvertTargetsForFeedback(rt, ds);
    SetupBarriers(rt);
    EmulateAlphaTestSecondPass();
    if (p.alpha_test_mode == 7) return DrawExit::Continue;
    // 18. Rectangles.
    static constexpr int32_t kShuffleScissor[4] = {0, 0, 1024, 1024};
    const GSTexture* bound = p.render_target ? p.render_target : p.depth_buffer;
    // A channel shuffle does not use the draw's scissor, since its sprite can cover 1024 by 1024
    // pixels. Scaled limits the rectangle to the bound texture.
    p.scissor_rect = Scaled(channelShuffle ? kShuffleScissor : ctx.scissorRect, d.targetScale, bound);
    if (!channelShuffle) {
        ComputeDrawArea(p.drawarea, targetSize, d.targetScale);
        // Pixels outside the scissor are not written, so the area is cut down to it; the same area
        // bounds the depth copy further down.
        p.drawarea = {std::max(p.drawarea.left, p.scissor_rect.left), std::max(p.drawarea.top, p.scissor_rect.top),
                      std::min(p.drawarea.right, p.scissor_rect.right), std::min(p.drawarea.bottom, p.scissor_rect.bottom)};
    } else {
        p.drawarea = p.scissor_rect;
    }
    // The texels the draw can read, in the source texture's pixels.
    if (const GSTextureCache::Source* s = d.source; s && s->texture) {
        const GSSize size{s->texture->width, s->texture->height};
        if (!channelShuffle) {
            const GSRect bounds{d.sampleBounds.rect[0], d.sampleBounds.rect[1], d.sampleBounds.rect[2],
                                d.sampleBounds.rect[3]};
            // The bounds are in GS texels of the region, so its origin and the source's scale go
            // along to find the pixels of the texture.
            ComputeDrawAreaFromRect(p.samplearea, size, bounds, {s->region.Left(), s->region.Top()}, s->scale);
        } else {
            p.samplearea = s->region.RectFor(s->unscaledSize.width, s->unscaledSize.height);
        }
    } else {
        p.samplearea = {};
    }
    SetupInputAssembly(d.targetScale, static_cast<float>(targetSize.width), static_cast<float>(targetSize.height), false,
                       false);
    // 20.
    if (p.depth_buffer && KeyReadsDepth(p.ps) && !device.HasFeature(gs_device_feature::kDepthFeedback) && p.ps.rov_depth() == 0)
        device.CopyRectToScratchTarget(p.depth_buffer, p.drawarea);
    // 21.
    const GSRenderOptions& o = ActiveGSOptions;
    // Placed after the last step that fills the packet, so the dump shows what the device would be
    // given.
    if (o.HwDrawOptionD &&
        o.InDumpRange(static_cast<int64_t>(drawCounter), static_cast<int64_t>(GSGlobalPerfCounters.frameNumber)))
        DumpHWDrawPacket(GSFormatDumpPath("%05d_hwconfig.txt", static_cast<int>(drawCounter)).c_str(), p);
    // 22-23.
    if (channelShuffleWidth == 0) {
        // A shuffle held back by EmulateChannelShuffle has a non-zero width and does not reach the
        // device here.
        device.ExecuteHWDraw(p);
    } else {
        lastRenderTarget = rt;
    }
    // A scratch copy of the depth buffer must last until the draw has been executed, so its
    // release comes after that.
    if (device.scratchTarget) device.ReleaseScratchTarget();
    return DrawExit::Continue;
}
