// Local memory written by anything but a GPU draw (an upload, a move, primitives drawn on the CPU): the
// sources that read the written pages go or lose the written blocks, and the targets that hold those blocks
// record the write as a dirty region, or go when it covers them. Beside it, the targets a new use of a
// buffer supersedes.

#include <algorithm>

#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSTextureRead.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

void GSTextureCache::InvalidateCachedRange(uint32_t bp, uint32_t bw, uint32_t psm, const GSRect& rect,
                                           bool invalidateTargets) {
    const uint32_t first = GSLocalMemory::RectStartBlock(bp, bw, psm, rect);
    const uint32_t last = GSRectIsProper(rect) ? GSLocalMemory::RectEndBlockUnwrapped(bp, bw, psm, rect) : first;

    if (!invalidateTargets) {
        // A move on the GPU: the sources of the written range go, those copied from a target at its base too.
        const auto removeWhere = [&](uint32_t page, auto&& doomed) {
            FastList<Source*>& list = sourceMap.pageSources[page & (kPageCount - 1)];
            for (uint16_t i = list.First(); i != FastList<Source*>::kEnd;) {
                Source* s = list.Value(i);
                i = list.Next(i);
                if (doomed(*s)) sourceMap.RemoveSource(s);
            }
        };
        const uint32_t pages = (last - first + 31) / 32;
        for (uint32_t k = 0; k < pages; ++k) {
            removeWhere(bp / 32 + k, [&](const Source& s) {
                if (!s.fromTarget)
                    return GSPsmBitsOverlap(s.TEX0.psm(), psm) &&
                           CheckOverlap(s.TEX0.tbp0(), s.UnwrappedEndBlock(), first, last);
                return GSBitsOverlapAtBase(GIFRegTEX0{s.fromTargetTEX0}.tbp0(), s.TEX0.psm(), bp, psm);
            });
        }
        const uint32_t below = bp + 16 * bw;
        if (bw >= 16 && below < kBlockCount) {
            removeWhere(below / 32,
                        [&](const Source& s) { return GSBitsOverlapAtBase(s.TEX0.tbp0(), s.TEX0.psm(), below, psm); });
        }
    }

    bool found = false;
    GSPageWalker::ForRect(GSMakeBufferLayout(bp, bw, psm), rect).ForEachPage([&](uint32_t page) {
        sourceMap.InvalidatePage(page, bp, bw, psm, rect, found);
    });

    if (!invalidateTargets) return;
    const GSPixelFormatInfo& wf = GSFormatOf(psm);
    const uint32_t mask = GSPsmChannelMask(psm);
    const bool allowLinear = wf.transferBitsPerPixel >= 16;
    for (int32_t type = 0; type < 2; ++type) {
        FastList<Target*>& list = targetLists[type];
        for (uint16_t i = list.First(); i != FastList<Target*>::kEnd;) {
            const uint16_t next = list.Next(i);
            Target& t = *list.Value(i);
            const uint32_t tbp = t.TEX0.tbp0(), tpsm = t.TEX0.psm();
            if ((tbp > bp && tbp > last) || t.UnwrappedEndBlock() < bp) {
                i = next;
                continue;
            }
            if (GSPsmBitsOverlap(psm, tpsm)) {
                bool gone = false;
                if (tbp == bp && GSPsmBitsCompatible(psm, tpsm) &&
                    std::max<uint32_t>(1, t.TEX0.tbw()) == std::max<uint32_t>(1, bw)) {
                    if (type == kDepthTarget && drawScratchTexture && drawScratchInfo.words[0] == tbp)
                        ReleaseDrawScratchTexture();
                    const GSSize page = wf.pageSize;
                    const bool smallDepthWrite = wf.isDepth && rect.right - rect.left <= page.width / 2 &&
                                                 rect.bottom - rect.top <= page.height / 2;
                    if (smallDepthWrite)
                        AddDirtyRectForWrite(bp, psm, bw, t, rect);
                    else
                        t.AddDirtyRegion(rect, psm, bw, mask, allowLinear);
                    gone = t.DirtyCoversTarget(GSPsmChannelMask(tpsm));
                } else if (t.IntersectsRange(bp, bw, psm, rect)) {
                    AddDirtyRectForWrite(bp, psm, bw, t, rect);
                    gone = t.DirtyCoversTarget(mask);
                }
                if (gone) DeleteTargetAt(type, i);
            } else if (mask == 0x8 && GSPsmChannelMask(tpsm) == 0x7 && t.IntersectsRange(bp, bw, psm, rect)) {
                // Alpha written under a colour-only target: the alpha it was drawn with is gone.
                if (psm != psm::P_4HL) t.validAlphaHigh = 0;
                if (psm != psm::P_4HH) t.validAlphaLow = 0;
            }
            i = next;
        }
    }
}

void GSTextureCache::DropTargetAtBase(int32_t type, uint32_t bp, uint32_t psm, uint32_t frameMask, bool onlyDirty) {
    FastList<Target*>& list = targetLists[type];
    uint16_t i = list.First();
    for (; i != FastList<Target*>::kEnd; i = list.Next(i))
        if (list.Value(i)->TEX0.tbp0() == bp && !(onlyDirty && list.Value(i)->dirtyRegions.empty())) break;
    if (i == FastList<Target*>::kEnd) return;

    Target& t = *list.Value(i);
    const uint32_t tb = GSFormatOf(psm).transferBitsPerPixel;
    const bool low = t.validAlphaLow && (tb == 24 || (tb == 32 && (frameMask & 0x0F000000) == 0x0F000000));
    const bool high = t.validAlphaHigh && (tb == 24 || (tb == 32 && (frameMask & 0xF0000000) == 0xF0000000));
    const bool rgb = t.validRGB && tb >= 24 && (frameMask & 0x00FFFFFF) == 0x00FFFFFF;
    if ((low || high || rgb) &&
        (t.type == kColorTarget || (GSFormatOf(t.TEX0.psm()).transferBitsPerPixel == 24 && rgb))) {
        t.validAlphaLow = low;
        t.validAlphaHigh = high;
        t.validRGB = rgb;
        return;
    }
    if (Target* other = OtherListTargetAt(type, bp, t.TEX0.psm())) other->depthAliased = 0;
    DeleteTargetAt(type, i);
}

void GSTextureCache::RemoveTargetsCoveredBy(const Target* target) {
    if (!target) return;
    FastList<Target*>& list = targetLists[kColorTarget];
    for (uint16_t i = list.First(); i != FastList<Target*>::kEnd;) {
        const uint16_t next = list.Next(i);
        const Target& t = *list.Value(i);
        if (t.TEX0.tbp0() > target->TEX0.tbp0() && t.endBlock < target->endBlock && t.TEX0.tbp0() < t.endBlock &&
            t.TEX0.tbw() == target->TEX0.tbw())
            DeleteTargetAt(kColorTarget, i);
        i = next;
    }
}
