// The source a draw samples: a cached source of the same texture, a source made from a target that holds the
// texels, a merged source, or a new one from local memory; settled for the draw (palette, alpha range, the
// blocks it reads uploaded) before it is returned.

#include <algorithm>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

// Bits 0 to 33. The palette fields of TEX0 lie above them, so two lookups that differ in palette
// alone pass this comparison and have to be told apart by the palette contents.
constexpr uint64_t kTex0CompareMask = 0x3FFFFFFFF;  // TBP0, TBW, PSM, TW and TH
constexpr uint32_t kWrapClamp = 1;
constexpr uint32_t kWidestSampled = 10;  // log2 of the largest side sampled without a region

// A null request stands for the range 0 to 0, so a draw without a level range matches a source
// stored with first and last both 0.
bool lodEquals(const GSTextureCache::Source::LodRange& a, const GSTextureCache::Source::LodRange* b) {
    return b ? a.first == b->first && a.last == b->last : a.first == 0 && a.last == 0;
}

}  // namespace

// A non-null result tells the caller two things at once: the format uses a palette, and that
// palette currently lives in a GPU texture.
GSTexture* GSTextureCache::GpuPaletteTexture(uint32_t psm) const {
    return GSFormatOf(psm).paletteSize ? m_state.localMemory.clut.currentGpuPalette : nullptr;
}

// Walks one page's list and returns the first source that can serve the lookup, or null. A source
// made from a target needs just the TEX0 match; one made from local memory must also agree on TEXA
// or palette, region and level range.
GSTextureCache::Source* GSTextureCache::SearchPageSources(uint32_t page, GIFRegTEX0 tex0, GIFRegTEXA texa,
                                                          GIFRegCLAMP clamp, const GSRect& rect,
                                                          const Source::LodRange* lod, SourceRegion region,
                                                          bool regionExceeds) {
    // The mask wraps page numbers past the end of memory back to its start, which also keeps the
    // index inside the array.
    FastList<Source*>& list = sourceMap.pageSources[page & (kPageCount - 1)];
    const GSPixelFormatInfo& format = GSFormatOf(tex0.psm());
    const uint32_t* clut = m_state.localMemory.palette32();
    const bool gpuPalette = GpuPaletteTexture(tex0.psm()) != nullptr;
    for (uint16_t i = list.First(); i != FastList<Source*>::kEnd; i = list.Next(i)) {
        Source* s = list.Value(i);
        if ((s->TEX0.raw ^ tex0.raw) & kTex0CompareMask) continue;
        if (!s->fromTarget) {
            if (format.paletteSize == 0) {
                if (format.colorClass != 0 && s->TEXA.raw != texa.raw) continue;
            } else if (gpuPalette) {
                // With a GPU palette, having a palette texture is enough, because FinishDrawSource
                // swaps the palette in. Without one, a source holding a palette texture also
                // passes whatever its colours, as FinishDrawSource replaces a stale palette; a
                // source without it must match the CLUT contents here.
                if (!s->paletteTexture) continue;
            } else if (!s->paletteTexture && !s->ClutMatches(clut, format.paletteSize)) {
                continue;
            }
            if (s->region.bits || regionExceeds) {
                const bool noStart = s->region.Left() == 0 && s->region.Top() == 0;
                // When both axes clamp and the source starts at the origin, differing region bits
                // are tolerated as long as the draw stays inside the source. With TW 8 and no X
                // region the limit is 256, so a rect ending at 300 is passed over.
                if (clamp.wms() == kWrapClamp && clamp.wmt() == kWrapClamp && noStart) {
                    const int32_t right = s->region.HasX() ? s->region.Right() : 1 << s->TEX0.tw();
                    const int32_t bottom = s->region.HasY() ? s->region.Bottom() : 1 << s->TEX0.th();
                    if (rect.right < 0 || rect.right > right || rect.bottom < 0 || rect.bottom > bottom) continue;
                } else if (s->region.bits != region.bits) {
                    continue;
                }
            }
            if (!lodEquals(s->lod, lod)) continue;
        }
        // Reordering the list in mid-walk is fine because the function returns straight after; the
        // move makes the next identical lookup shorter.
        list.MoveToFront(i);
        return s;
    }
    return nullptr;
}

// Tries the cached sources first, then the targets, then a merged source, and creates one from a
// target or local memory last. Whatever is found goes through FinishDrawSource. Null means the
// size cannot be sampled or the source could not be created.
GSTextureCache::Source* GSTextureCache::ResolveDrawSource(bool searchDepth, const GIFRegTEX0& TEX0,
                                                          const GIFRegTEXA& TEXA, const GIFRegCLAMP& CLAMP,
                                                          const GSRect& rect, const Source::LodRange* lod,
                                                          bool possibleShuffle, bool linear, const GIFRegFRAME& frame,
                                                          bool requiresColor, bool requiresAlpha) {
    const SourceRegion region = SourceRegion::FromClamp(TEX0, CLAMP);
    const uint32_t psm = TEX0.psm(), tbp = TEX0.tbp0();
    // Sides above 1 << 10 = 1024 texels are accepted only on an axis where a region narrows them.
    if ((TEX0.tw() > kWidestSampled && !region.HasX()) || (TEX0.th() > kWidestSampled && !region.HasY()))
        return nullptr;
    // This combination skips both the cache and the target search: the source is created with a
    // null target.
    if (TEX0.tbw() > 32 && !GSIsValidPsm(psm))
        return CreateSource(TEX0, TEXA, CLAMP, nullptr, 0, 0, nullptr, nullptr, nullptr, {}, true);

    const bool regionExceeds = region.Right() > (1 << TEX0.tw()) || region.Bottom() > (1 << TEX0.th());
    Source* src = nullptr;
    if (region.Left() != 0 || region.Top() != 0) {
        // With a region that starts away from the origin, the page of its first texel is searched
        // before the base page. The comparison with the base page avoids walking the same list
        // twice.
        const uint32_t first =
            GSBlockAddress(psm, tbp, TEX0.tbw(), region.HasX() ? region.Left() : 0, region.HasY() ? region.Top() : 0);
        if (first / 32 != tbp / 32)
            src = SearchPageSources(first / 32, TEX0, TEXA, CLAMP, rect, lod, region, regionExceeds);
    }
    if (!src) src = SearchPageSources(tbp / 32, TEX0, TEXA, CLAMP, rect, lod, region, regionExceeds);

    // A cached source may come from a target that ends before the last block this draw reads. It
    // is removed so that the search below can pick a target, or local memory, that reaches far
    // enough.
    if (src && src->fromTarget && src->fromTargetPtr && ActiveGSOptions.TargetInsideLookupLevel >= 2 &&
        src->fromTargetPtr->UnwrappedEndBlock() <
            GSLocalMemory::RectEndBlockUnwrapped(tbp, TEX0.tbw(), psm, rect)) {
        sourceMap.RemoveSource(src);
        src = nullptr;
    }

    GIFRegTEX0 tex0 = TEX0;
    GSRect used = rect;
    SourceRegion made = region;
    if (!src) {
        TargetSearch search;
        // For P_4 the target search runs only with the CPU conversion option on; otherwise the
        // search result keeps its defaults.
        if (!(psm == psm::P_4 && !ActiveGSOptions.UserHacks_CPUFBConversion))
            search = SearchTargetsForSource(searchDepth, TEX0, TEXA, CLAMP, rect, region, possibleShuffle, linear,
                                            frame, requiresColor, requiresAlpha);
        src = search.source;
        // The region found by the search is used for creating the source, while FinishDrawSource
        // still gets the region of the draw.
        if (search.hasRegion) made = search.region;
        if (!src && search.merge && search.target)
            src = CreateMergedSource(TEX0, TEXA, region, search.target->scale);

        if (!src) {
            Target* target = search.chosen ? search.target : nullptr;
            // A 16-bit view of 32-bit pixels has twice as many texels, so the area is halved on
            // one axis. Equal buffer widths mean the extra texels are in the height: 448 rows
            // become 224. Otherwise they are in the width: 1024 columns become 512.
            if (possibleShuffle && !target && GSFormatOf(psm).bitsPerPixel == 16) {
                if (frame.fbw() == TEX0.tbw() && frame.fbw() < 15) {
                    used.top /= 2;
                    used.bottom /= 2;
                    if (made.HasY()) made.SetY(made.Top() / 2, made.Bottom() / 2);
                } else {
                    used.left /= 2;
                    used.right /= 2;
                    if (made.HasX()) made.SetX(made.Left() / 2, made.Right() / 2);
                }
                if (tbp == frame.fbp() * 32) {
                    // FBP counts pages and TBP0 blocks, hence the factor 32. A frame width above
                    // 14 is taken as the doubled 16-bit width, so 16 becomes 8 for the 32-bit
                    // target.
                    const uint32_t fbw = frame.fbw() > 14 ? frame.fbw() / 2 : frame.fbw();
                    const GIFRegTEX0 ft{uint64_t{frame.fbp() * 32} | uint64_t{fbw} << 14 |
                                        uint64_t{psm::C_32} << 20};
                    const float upscale = RendererUpscaleFactor();
                    target = CreateTargetForRect(ft, {used.right, used.bottom}, {used.right, used.bottom}, upscale,
                                                 GSFormatOf(psm).isDepth ? kDepthTarget : kColorTarget, true, 0,
                                                 false, true, false, used, nullptr);
                    search.x = search.y = 0;
                } else {
                    // Without a target at this base, the texels are read as 32-bit data to fit the
                    // halved rect. The palette lookup below still uses the format of the draw.
                    tex0 = GSTex0WithPsm(tex0, psm::C_32);
                }
            }
            src = CreateSource(tex0, TEXA, CLAMP, target, search.x, search.y, lod, &used, GpuPaletteTexture(psm),
                               made, search.exactBaseRefused && psm != psm::P_8);
            if (!src) return nullptr;
        }
    }
    FinishDrawSource(*src, TEXA, region, rect);
    return src;
}

// Runs for cached and new sources alike, so each step must give the same result when repeated on
// the same source.
void GSTextureCache::FinishDrawSource(Source& s, GIFRegTEXA texa, SourceRegion region, const GSRect& rect) {
    const uint32_t psm = s.TEX0.psm();
    const GSPixelFormatInfo& format = GSFormatOf(psm);
    Target* t = s.fromTargetPtr;
    if (s.fromTarget && t && !s.paletteTexture) {
        if (s.targetDirect) s.scale = t->scale;
        TakeTargetAlphaRange(s, *t, texa, s.is32BitFormat);
    }
    if (s.targetDirect && t) {
        // A direct source samples the target's own texture, so memory writes still pending in the
        // area read have to reach that texture first.
        const GSRect read{region.HasX() ? region.Left() : 0, region.HasY() ? region.Top() : 0, rect.right,
                          rect.bottom};
        if (GSRectsMeet(t->dirtyRegions.BoundingRect(t->TEX0.raw, t->unscaledSize), read))
            UploadDirtyRegions(*t, false);
        if (s.region.bits) {
            const int32_t tw = 1 << s.TEX0.tw(), th = 1 << s.TEX0.th();
            // The region is restated in target coordinates. At the same base it starts at 0 and
            // keeps its far edge: 64 to 128 becomes 0 to 128. The values come from the draw's
            // region rather than the stored one, so repeated calls do not add up.
            if (t->TEX0.tbp0() == s.TEX0.tbp0()) {
                s.region = {};
                s.region.SetX(0, region.HasX() ? region.Right() : tw);
                s.region.SetY(0, region.HasY() ? region.Bottom() : th);
            } else if (t->TEX0.tbp0() < s.TEX0.tbp0()) {
                // The texture begins inside the target, so the region moves to where its first
                // texel lies. With that texel at column 64, TW 8 and a region ending at 128, the
                // width is min(256, 128) and the region spans 64 to 192.
                const GSRect at = TranslateRectIntoTarget(*t, s.TEX0.tbp0(), psm, s.TEX0.tbw(), {0, 0, 1, 1}, false);
                const int32_t w = region.HasX() ? std::min(tw, region.Right()) : tw;
                const int32_t h = region.HasY() ? std::min(th, region.Bottom()) : th;
                s.region = {};
                s.region.SetX(at.left, at.left + w);
                s.region.SetY(at.top, at.top + h);
            }
        }
    }
    if (format.paletteSize) {
        if (GSTexture* gpu = GpuPaletteTexture(psm)) {
            ClearSourcePalette(s, gpu);
        } else if (s.paletteTexture) {
            // The palette is rebuilt only when its colours differ from the current CLUT, since the
            // page search accepts such a source without comparing them.
            const uint32_t* clut = m_state.localMemory.palette32();
            if (!s.ClutMatches(clut, format.paletteSize)) AttachPalette(s, format.paletteSize, true, clut, true);
        }
    }
    s.UpdateRect(rect, 0);
}

// A lighter lookup than ResolveDrawSource: it searches the base page alone, asks for no level
// range, and falls back to depth targets instead of creating a source from local memory. A cached
// hit just has its rect updated.
GSTextureCache::Source* GSTextureCache::FindCachedSource(bool fallback, const GIFRegTEX0& TEX0, const GIFRegTEXA& TEXA,
                                                         const GIFRegCLAMP& CLAMP, const GSRect& rect,
                                                         bool possibleShuffle, bool linear, const GIFRegFRAME& frame,
                                                         bool requiresColor, bool requiresAlpha, bool attachPalette) {
    if (ActiveGSOptions.UserHacks_DisableDepthSupport) return nullptr;
    const SourceRegion region = SourceRegion::FromClamp(TEX0, CLAMP);
    const bool regionExceeds = region.Right() > (1 << TEX0.tw()) || region.Bottom() > (1 << TEX0.th());
    if (Source* s = SearchPageSources(TEX0.tbp0() / 32, TEX0, TEXA, CLAMP, rect, nullptr, region, regionExceeds)) {
        s->UpdateRect(rect, 0);
        return s;
    }
    return FindDepthTargetSource(fallback, TEX0, TEXA, CLAMP, rect, region, possibleShuffle, linear, frame,
                                 requiresColor, requiresAlpha, attachPalette);
}
