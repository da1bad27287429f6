// The draw's second phase: the mip levels and the texels the draw can sample, whether it may be a texture or
// channel shuffle, which texture channels matter, the source from the texture cache, and the alpha test
// tried again with the source's alpha range.

#include <algorithm>
#include <cmath>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWInternal.h"

using namespace gs_hw;

namespace {

// Turns a draw's texture registers and vertex trace into the source it samples from. ResolveSource
// picks the mip levels, bounds the texels, judges whether the draw can be a shuffle and works out
// which channels count, because the cache lookup needs all of these; the alpha range of the source
// it finds may then settle the alpha test. The steps share DrawState and the renderer's cached
// registers, and one of them rescales the vertex trace in place, so they have to run in this
// order.
const GSPixelFormatInfo& FormatOf(uint32_t psm) {
    return GSPixelFormatTable[psm & 63];
}

// The region-estimate rule's clamp: both axes region clamp from 0 to the sampled maximum.
void EstimateRegion(GIFRegCLAMP& clamp, const GSVertexTrace& t, bool linear, int32_t lod) {
    // Linear filtering adds half a texel, as the filter also reads the neighbour: at lod 0 a
    // maximum of 255.5 gives 256. The caller admits only maxima below 512, so the result fits the
    // 10-bit field.
    const auto edge = [&](float max) {
        return static_cast<uint32_t>(static_cast<int32_t>(max + (linear ? 0.5f : 0.0f)) >> lod);
    };
    SetField<0, 2>(clamp, kWrapRegionClamp);
    SetField<2, 2>(clamp, kWrapRegionClamp);
    SetField<4, 10>(clamp, 0);
    SetField<14, 10>(clamp, edge(t.maxUvq[0]));
    SetField<24, 10>(clamp, 0);
    SetField<34, 10>(clamp, edge(t.maxUvq[1]));
}

}  // namespace

// Returns Skipped when no source is found or when neither colour nor depth is left to write.
// Continue with d.source null means an untextured draw, which ConfigureTexture handles on its own
// path.
GSRendererHW::DrawExit GSRendererHW::ResolveSource(DrawState& d) {
    GSContextRegisters& ctx = *currentContext;
    const GSDrawEnvironment& e = *currentEnv;
    GSVertexTrace& t = vertexTrace;
    const GSRenderOptions& o = ActiveGSOptions;
    lodMin = lodMax = 0;
    d.source = nullptr;
    if (!processTexture) return DrawExit::Continue;

    // 1. Mip levels.
    d.sourceTEX0 = cachedTEX0;
    d.sourceCLAMP = cachedCLAMP;
    int32_t mxl = 0;
    if (UsesMipmapSampling()) {
        mxl = std::min<int32_t>(static_cast<int32_t>(ctx.TEX1.mxl()), 6);
        // K is a signed 12-bit number in sixteenths. The shifts extend its sign and the 8 rounds
        // to the nearest level, so 24 (1.5) gives level 2.
        int32_t k = ((static_cast<int32_t>(ctx.TEX1.k() << 20) >> 20) + 8) >> 4;
        uint32_t lcm = ctx.TEX1.lcm();
        // When even the lowest LOD of the draw reaches the last level, lcm = 1 sends it down the
        // fixed-level branch with that level.
        if (static_cast<int32_t>(t.lodMin) >= mxl) k = mxl, lcm = 1;
        if (!e.PRIM.fst() && lcm == 0) {
            if ((ctx.TEX1.mmin() & 1) == 0) {
                // An even MMIN takes the nearest level, so 0.45 + 0.0625 rounds to 1. An odd one
                // blends two levels and needs the lower, hence the floor below.
                float m = t.lodMin + 0.0625f;
                if (std::ceil(t.lodMin) < t.lodMax) m += 0.01f;
                lodMin = static_cast<int32_t>(std::round(m));
            } else {
                lodMin = static_cast<int32_t>(std::floor(t.lodMin));
            }
            lodMin = std::max(lodMin, 0);
            lodMax = std::max(0, static_cast<int32_t>(std::ceil(t.lodMax)));
        } else {
            lodMin = lodMax = std::max(k, 0);
        }
        lodMin = std::min(lodMin, mxl);
        lodMax = std::min(lodMax, mxl);
        if (lodMin != 0) d.sourceTEX0 = MipLevelTex0(lodMin);
        d.hashLod = {lodMin, o.HardwareMipmapping ? mxl : lodMin};
        GIFRegCLAMP& c = d.sourceCLAMP;
        // The region bounds count texels of level 0, so each level halves them: at level 1 a
        // maximum of 255 becomes 127.
        SetField<4, 10>(c, c.minu() >> lodMin);
        SetField<14, 10>(c, c.maxu() >> lodMin);
        SetField<24, 10>(c, c.minv() >> lodMin);
        SetField<34, 10>(c, c.maxv() >> lodMin);
        const float f = std::ldexp(1.0f, -lodMin);
        // The trace itself is rescaled, so later readers such as ConfigureTexture see texels of
        // level lodMin.
        for (int i = 0; i < 2; ++i) t.minUvq[i] *= f, t.maxUvq[i] *= f;
    }

    // 2-3. The texels the draw can read, with the optional region estimate.
    const bool linear = (t.filter & GSVertexTrace::kFilterLinear) != 0;
    d.sampleBounds = TextureSampleBounds(d.sourceTEX0, d.sourceCLAMP, linear, false);
    if (o.UserHacks_EstimateTextureRegion && (e.PRIM.fst() || (d.sourceCLAMP.wms() == kWrapClamp &&
                                                               d.sourceCLAMP.wmt() == kWrapClamp)) &&
        d.sourceTEX0.tw() >= 9 && d.sourceTEX0.th() >= 9 && d.sourceCLAMP.wms() < kWrapRegionClamp &&
        d.sourceCLAMP.wmt() < kWrapRegionClamp && t.maxUvq[0] < 512.0f && t.maxUvq[1] < 512.0f) {
        EstimateRegion(d.sourceCLAMP, t, linear, lodMin);
        d.sampleBounds = TextureSampleBounds(d.sourceTEX0, d.sourceCLAMP, linear, false);
    }

    // 4-5. Whether the draw may be a shuffle.
    const bool drawsColour = !d.noRt;
    d.pageShuffle = false;
    if (drawsColour && GSLocalMemory::PageAlignedEdges(cachedTEX0.psm(), renderRect) != 0 && cachedZBUF.zmsk() &&
        FormatOf(cachedFRAME.psm()).bitsPerPixel == 16 && FormatOf(cachedTEX0.psm()).transferBitsPerPixel <= 16) {
        const uint32_t n = currentIndexBuffer->count;
        const bool shape = t.primClass == kClassSprite ||
                           (t.primClass == kClassTriangle && n % 6 == 0 && n > 6 && TrianglePairsFormQuads(false));
        if (shape) {
            const GSVertexGuest* v = currentVertexBuffer->vertices;
            const uint16_t* idx = currentIndexBuffer->indices;
            const uint32_t step = t.primClass == kClassSprite ? 2 : 6;
            bool all = true;
            for (uint32_t i = 0; i + 1 < n && all; i += step) {
                const GSVertexGuest& a = v[idx[i]];
                // The pair is both vertices of a sprite, or the first and last of the six indices
                // of a quad. The multiple of 6 required above keeps i + 5 inside the list.
                const GSVertexGuest& b = v[idx[i + (step == 2 ? 1 : 5)]];
                const int32_t uSpan = std::abs(static_cast<int32_t>(b.UV.U) - static_cast<int32_t>(a.UV.U)) >> 4;
                const int32_t xSpan = std::abs(static_cast<int32_t>(b.XYZ.X) - static_cast<int32_t>(a.XYZ.X)) >> 4;
                // The spans must match in whole pixels, be a multiple of 8, and start at different
                // places: with a zero offset, U 0 to 128 drawn at X 128 to 256 is 8 wide on both
                // sides and passes.
                all = uSpan == xSpan && uSpan % 8 == 0 && a.UV.U != a.XYZ.X - ctx.XYOFFSET.ofx();
            }
            if (all) {
                // If a target overlaps the frame, its format overrides this answer.
                d.pageShuffle = cachedFRAME.fbmsk() == 0;
                const uint32_t fbp = cachedFRAME.fbp() * 32;
                if (const GSTextureCache::Target* over = ActiveTextureCache->FindOverlappingTarget(
                        fbp, GSLocalMemory::RectEndBlockUnwrapped(fbp, cachedFRAME.fbw(), cachedFRAME.psm(), renderRect)))
                    d.pageShuffle = over->is32BitFormat != 0;
            }
        }
    }
    d.possibleShuffle = drawsColour && (d.pageShuffle || IsPossibleChannelShuffle());

    // 7. The channels the draw uses.
    const GIFRegALPHA alpha = ctx.ALPHA;
    const uint32_t tfx = cachedTEX0.tfx();
    // With AEM set, a black texel of a 16 or 24-bit format gets alpha 0. Alpha then depends on
    // colour, so RGB is needed even where colour is not written.
    const bool alphaExpansion = FormatOf(cachedTEX0.psm()).transferBitsPerPixel <= 24 &&
                                FormatOf(cachedTEX0.psm()).paletteSize == 0 && cachedTEXA.aem() &&
                                ((BlendingVisible() && alpha.c() == kBlendSourceAlpha) || DrawReplacesDestinationAlpha());
    const bool colourMatters = tfx == 1 || t.maxRgba[0] > 0 || t.maxRgba[1] > 0 || t.maxRgba[2] > 0 ||
                               (tfx >= 2 && t.maxRgba[3] > 0);
    const bool alphaMatters = !(tfx == 0 && t.maxRgba[3] == 0);
    const uint32_t fmsk = FrameMaskOf(cachedFRAME.psm());
    bool colourRequest, alphaRequest;
    if (channelShuffle) {
        colourRequest = true;
        alphaRequest = false;
    } else {
        const bool blendHides = e.PRIM.abe() && !(BlendingVisible() && BlendUsesSourceColour());
        // A set bit in d.fm is a bit not written: with fm at 0x00FFFFFF the frame term is zero and
        // colour is not asked for on its account.
        colourRequest = (colourMatters && !blendHides && (fmsk & 0x00FFFFFF & ~d.fm) != 0) || alphaExpansion;
        alphaRequest = cachedTEX0.tcc() && alphaMatters &&
                       ((BlendingVisible() && BlendUsesSourceAlpha()) || (cachedTEST.ate() && cachedTEST.atst() > 1) ||
                        (fmsk & 0xFF000000 & ~d.fm) != 0);
    }
    const uint32_t c = GSPsmChannelMask(ctx.TEX0.psm());
    d.needRgb = (c & 7) != 0 && colourRequest;
    // A mask of exactly 8 has no colour bits, so a request for colour also has to load alpha.
    d.needAlpha = (c == 8 && (colourRequest || alphaRequest)) || ((c & 8) != 0 && alphaRequest);
    if (!d.needRgb && !d.needAlpha) {
        processTexture = false;
        d.possibleShuffle = false;
        return DrawExit::Continue;
    }

    // 8. The source.
    GSTextureCache& cache = *ActiveTextureCache;
    const GSTextureCache::Source::LodRange* lod =
        (o.HardwareMipmapping || o.MipmapFilterMode == 2) && UsesMipmapSampling() ? &d.hashLod : nullptr;
    const GSRect rect{d.sampleBounds.rect[0], d.sampleBounds.rect[1], d.sampleBounds.rect[2], d.sampleBounds.rect[3]};
    d.source = FormatOf(d.sourceTEX0.psm()).isDepth
                   ? cache.FindCachedSource(true, d.sourceTEX0, cachedTEXA, d.sourceCLAMP, rect, d.possibleShuffle,
                                            linear, cachedFRAME, d.needRgb, d.needAlpha, true)
                   : cache.ResolveDrawSource(false, d.sourceTEX0, cachedTEXA, d.sourceCLAMP, rect, lod,
                                             d.possibleShuffle, linear, cachedFRAME, d.needRgb, d.needAlpha);
    if (!d.source) return DrawExit::Skipped;
    GSTextureCache::Source& s = *d.source;

    // 9. A shuffle stays possible only where the source and the frame meet.
    if (const GSTextureCache::Target* st = s.fromTargetPtr) {
        const uint32_t fbp = cachedFRAME.fbp() * 32;
        const uint32_t end =
            GSLocalMemory::RectEndBlockUnwrapped(fbp, cachedFRAME.fbw(), cachedFRAME.psm(), renderRect);
        const uint32_t base = GIFRegTEX0{s.fromTargetTEX0}.tbp0();
        // Both ranges count blocks, 32 to each step of FBP. They meet when either start lies
        // inside the other range.
        d.sourceOverlapsFrame = (fbp >= base && fbp <= st->UnwrappedEndBlock()) || (base >= fbp && base <= end);
    }
    if (d.possibleShuffle && FormatOf(cachedTEX0.psm()).bitsPerPixel != 16) d.possibleShuffle = d.sourceOverlapsFrame;
    if (d.possibleShuffle && s.fromTargetPtr && FormatOf(s.fromTargetPtr->TEX0.psm()).bitsPerPixel == 16 &&
        skipCount == 0) {
        d.possibleShuffle = d.pageShuffle && (cachedTEX0.tbp0() == cachedFRAME.fbp() * 32 ||
                                              (DrawIsOpaque() && !(ctx.TEX1.mmin() & 1) && !s.is32BitFormat &&
                                               cachedFRAME.fbmsk() != 0));
    }

    // 10. The alpha test again, with the source's alpha range.
    if (!IsPossibleChannelShuffle() && s.alphaRangeValid) {
        ComputeAlphaRange(s.alphaMin, s.alphaMax);
        // Both masks start again from the context's registers. zm stays 0 only if a pixel may
        // write depth, which a NEVER test prevents unless its fail action is ZB_ONLY.
        uint32_t fm = ctx.FRAME.fbmsk();
        uint32_t zm = (!ctx.ZBUF.zmsk() && ctx.TEST.zte() &&
                       !(cachedTEST.ate() && cachedTEST.atst() == kAtstNever && cachedTEST.afail() != kAfailZbOnly))
                          ? 0
                          : 0xFFFFFFFF;
        if (cachedTEST.ate() && TryAlphaTest(fm, zm)) {
            // A settled test is switched off and lives on only in fm and zm, so ConfigureAndSubmit
            // no longer narrows the alpha range for it.
            SetField<0, 1>(cachedTEST, 0);
            SetField<32, 32>(cachedFRAME, fm);
            SetField<32, 1>(cachedZBUF, zm != 0);
            d.fm = fm, d.zm = zm;
        }
        // DATE reads the frame, so it keeps the render target even when nothing is written there.
        // noRt is worked out anew, while noDs can only turn from false to true.
        d.noRt = !cachedTEST.date() && !DrawChangesFrame();
        d.noDs = d.noDs || (d.zm != 0 && DepthTestAlwaysPasses());
        if (d.noRt && d.noDs) return DrawExit::Skipped;
    }
    return DrawExit::Continue;
}
