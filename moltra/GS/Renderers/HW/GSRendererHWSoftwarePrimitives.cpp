// Whether a small sprite draw is better rasterised by the CPU straight into local memory: its source data
// was just written by the emulated CPU, or the GPU holds nothing the draw needs that local memory lacks.

#include <algorithm>
#include <cmath>

#include "moltra/GS/GSNames.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSRendererHWPipeline.h"

using namespace gs_hw;

namespace {

// Within the format's frame mask, the masked alpha bits are none or all of the alpha byte and the masked
// colour bits none or all of the colour bits.
bool MaskIsAllOrNothing(uint32_t fbmsk, uint32_t psmCode) {
    if (fbmsk == 0) return true;
    if (GSPixelFormatTable[psmCode].bitsPerPixel == 16) return false;
    const uint32_t format = FrameMaskOf(psmCode);
    const uint32_t alpha = format & 0xFF000000u, colour = format & 0x00FFFFFFu;
    const uint32_t a = fbmsk & alpha, c = fbmsk & colour;
    return (a == 0 || a == alpha) && (c == 0 || c == colour);
}

}  // namespace

bool GSRendererHW::CanUseSoftwarePrimitives(bool noColourOutput, bool noDepthBuffer, bool texturedSprites) {
    const uint32_t limit = ActiveGSOptions.HwDrawModeH;
    const uint32_t level = ActiveGSOptions.HwDrawModeI;
    if (limit == 0 || noColourOutput || !noDepthBuffer || (level == 0 && !texturedSprites)) return false;
    const uint32_t fbw = cachedFRAME.fbw();
    if (fbw > limit && fbw != 32) return false;
    if (level < 2 && (UsesMipmapSampling() || !DrawIsOpaque())) return false;
    if (splitShufflePages != 0) return false;

    GSTextureCache* const tc = ActiveTextureCache.get();
    if (!tc) return false;
    const GIFRegPRIM prim = currentEnv->PRIM;
    const uint32_t framePsm = cachedFRAME.psm();
    GSTextureCache::Target* const source =
        prim.tme() ? tc->FindTargetForBasePointer(cachedTEX0.tbp0(), cachedTEX0.psm()) : nullptr;
    GSTextureCache::Target* const frame = tc->FindTargetForBasePointer(cachedFRAME.fbp() * 32, framePsm);

    if (!source) {
        if (MaskIsAllOrNothing(cachedFRAME.fbmsk(), framePsm)) {
            if (!prim.abe() || (vertexTrace.equalFlags & kEqualColour) != kEqualColour) return true;
            const GSAlphaRange ar = AlphaRange();
            const GIFRegALPHA alpha = currentContext->ALPHA;
            if ((alpha.a() == alpha.b() || ar.max == 0) && alpha.d() == kBlendSource) return true;
            return alpha.a() == kBlendSource && alpha.b() == alpha.d() && ar.min == 128 && ar.max == 128;
        }
        if (!frame) return true;
        if (frame->dirtyRegions.empty()) return false;
        const GSRect dirty = frame->dirtyRegions.BoundingRect(frame->TEX0.raw, frame->unscaledSize);
        return GSRectCovers(dirty, renderRect);
    }

    // The draw samples target R.
    GSTextureCache::Target& r = *source;
    if (!DrawIsOpaque() && frame && frame->dirtyRegions.empty()) {
        const uint32_t channels = FrameMaskOf(framePsm);
        const bool colourValid = !(channels & 0x00FFFFFFu) || frame->validRGB;
        const bool alphaValid = !(channels & 0xFF000000u) || (frame->validAlphaLow && frame->validAlphaHigh);
        if (colourValid && alphaValid) return false;
    }
    const uint32_t texPsm = cachedTEX0.psm();
    const uint32_t tfx = cachedTEX0.tfx();
    const int32_t* vmax = vertexTrace.maxRgba;
    const bool frameColourOpen = (FrameMaskOf(framePsm) & 0x00FFFFFFu & ~cachedFRAME.fbmsk()) != 0;
    const bool frameAlphaOpen = (FrameMaskOf(framePsm) & 0xFF000000u & ~cachedFRAME.fbmsk()) != 0;
    const bool readsColour =
        ((tfx == 1 || vmax[0] > 0 || vmax[1] > 0 || vmax[2] > 0 || ((tfx == 2 || tfx == 3) && vmax[3] > 0)) &&
         (!prim.abe() || GSPixelFormatTable[texPsm].bitsPerPixel < 16 ||
          (BlendingVisible() && BlendUsesSourceColour())) &&
         frameColourOpen) ||
        (GSPixelFormatTable[texPsm].transferBitsPerPixel <= 24 && GSPixelFormatTable[texPsm].paletteSize == 0 &&
         cachedTEXA.aem() &&
         ((BlendingVisible() && currentContext->ALPHA.c() == kBlendSourceAlpha) || DrawReplacesDestinationAlpha()));
    const uint32_t texChannels = GSPsmChannelMask(texPsm);
    const bool alphaOnlyTexture = (texChannels & 0xFF000000u) == texChannels;
    const bool readsAlpha =
        (texChannels & 0xFF000000u) && (alphaOnlyTexture || (cachedTEX0.tcc() && (tfx != 0 || vmax[3] > 0))) &&
        ((BlendingVisible() && BlendUsesSourceAlpha()) ||
         (cachedTEST.ate() && cachedTEST.atst() != kAtstNever && cachedTEST.atst() != kAtstAlways) || frameAlphaOpen);
    if ((readsColour && !r.validRGB) || (readsAlpha && !(r.validAlphaLow && r.validAlphaHigh))) return true;

    bool readBack = false;
    const GSVertexTrace& t = vertexTrace;
    if (r.dirtyRegions.empty()) {
        const GSRect sampled{static_cast<int32_t>(t.minUvq[0]), static_cast<int32_t>(t.minUvq[1]),
                             static_cast<int32_t>(t.maxUvq[0]), static_cast<int32_t>(t.maxUvq[1])};
        const GSRect placed = tc->TranslateRectIntoTarget(r, cachedTEX0.tbp0(), texPsm, cachedTEX0.tbw(), sampled, false);
        readBack = GSRectClampedInto(placed, r.drawnRect) != GSRect{0, 0, 0, 0};
    } else {
        const bool linear = (t.filter & GSVertexTrace::kFilterOptLinear) != 0;
        const GSTextureBounds b = TextureSampleBounds(cachedTEX0, cachedCLAMP, linear, true);
        const GSRect bounds{b.rect[0], b.rect[1], b.rect[2], b.rect[3]};
        const uint32_t start = GSLocalMemory::RectStartBlock(cachedTEX0.tbp0(), cachedTEX0.tbw(), texPsm, bounds);
        const uint32_t end = GSLocalMemory::RectEndBlockUnwrapped(cachedTEX0.tbp0(), cachedTEX0.tbw(), texPsm, bounds);
        const uint32_t rPsm = r.TEX0.psm();
        for (const DirtyRegion& region : r.dirtyRegions) {
            const GSRect rect = region.RectInPsm(r.TEX0.raw, false);
            const uint32_t rs = GSLocalMemory::RectStartBlock(r.TEX0.tbp0(), r.TEX0.tbw(), rPsm, rect);
            const uint32_t re = GSLocalMemory::RectEndBlockUnwrapped(r.TEX0.tbp0(), r.TEX0.tbw(), rPsm, rect);
            if (rs < end && start < re) {
                if (rs <= start && end <= re) return true;
                if (GSPsmSameSwizzle(texPsm, rPsm) || gapCoverage == 3) return false;
            }
        }
    }
    if (GSPsmSameSwizzle(texPsm, r.TEX0.psm())) return false;
    if (GSPixelFormatTable[r.TEX0.psm()].bitsPerPixel == 32 && GSPixelFormatTable[texPsm].bitsPerPixel == 16) return false;
    if (readBack) tc->ReadTargetToLocalMemory(r, r.drawnRect);
    return true;
}
