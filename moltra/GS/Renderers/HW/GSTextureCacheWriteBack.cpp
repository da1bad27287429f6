// Coherence with local memory around reads and draws: before the guest reads local memory, the targets that
// hold newer data there write it back; after a draw wrote local memory, the targets over the written blocks
// lose the channels it wrote; and the per-page rule by which a write drops or trims cached sources.

#include <algorithm>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/GSTextureRead.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

// These two values are compared with TargetReadbackMode: 1 makes the depth pass read back a
// target's whole drawnRect, while 2 or more logs the readback instead of doing it.
constexpr uint8_t kReadbackWholeDrawn = 1;
constexpr uint8_t kReadbackSkipped = 2;

// A page is 32 blocks, so clearing the low five bits gives its first block: 70 becomes 64.
uint32_t pageDown(uint32_t block) {
    return block & ~31u;
}

// Block 70 becomes 96, while a block already on a page boundary, such as 64, stays as it is.
uint32_t pageUp(uint32_t block) {
    return (block + 31) & ~31u;
}

void logSkippedReadback(const GSRect& r) {
    ConsoleDevErrorf("TC: Skipping depth readback of %ux%u @ %u,%u", static_cast<unsigned>(r.right - r.left),
                     static_cast<unsigned>(r.bottom - r.top), static_cast<unsigned>(r.left),
                     static_cast<unsigned>(r.top));
}

// The page walk's test: every page of the walk, taken in the target's layout, lies inside rect.
bool pagesLieInside(const GSPageWalker& walk, const GSTextureCache::Target& t, const GSRect& rect) {
    // The walk yields page numbers and RectOfPageOffset takes a block address, hence the factor of
    // 32.
    return walk.ForEachPageWhile([&](uint32_t page) {
        return GSRectCovers(rect,
                            GSLocalMemory::RectOfPageOffset(t.TEX0.tbp0(), page * 32, t.TEX0.tbw(), t.TEX0.psm()));
    });
}

}  // namespace

// Depth targets are tried first, and only for formats of 16 bits or more, then colour targets in
// two walks. The search ends early once a target settles the read, either because it was written
// back or because local memory is already current there. Only drawnRect matters for a write back:
// it bounds what was drawn and has not reached local memory yet.
void GSTextureCache::WriteBackBeforeRead(GIFRegBITBLTBUF bitbltbuf, const GSRect& r, bool wholeTarget) {
    const uint32_t rb = bitbltbuf.sbp(), rw = bitbltbuf.sbw(), rpsm = bitbltbuf.spsm();
    const GSPixelFormatInfo& rf = GSFormatOf(rpsm);
    // First and last block of the read. The right and bottom edges are exclusive, so r must hold
    // at least one pixel.
    const uint32_t rs = GSBlockAddress(rpsm, rb, rw, r.left, r.top);
    const uint32_t re = GSBlockAddress(rpsm, rb, rw, r.right - 1, r.bottom - 1);
    const uint8_t mode = ActiveGSOptions.TargetReadbackMode;

    // The read rectangle in the candidate's pixels.
    const auto translate = [&](const Target& t, bool colourPass) -> GSRect {
        const uint32_t tpsm = t.TEX0.psm();
        const GSPixelFormatInfo& tf = GSFormatOf(tpsm);
        if (rf.isDepth == tf.isDepth) {
            if (colourPass && t.TEX0.tbp0() == rb && GSPsmSameSwizzle(rpsm, tpsm) && rw == t.TEX0.tbw()) return r;
            return TranslateRect(t.TEX0.tbp0(), t.endBlock, t.TEX0.tbw(), tpsm, t.validRect, rb, rpsm, rw, r, false);
        }
        // Colour and depth formats arrange the blocks of a page differently, so between them the
        // rectangle is widened to whole pages before it is translated.
        const GSSize tp = tf.pageSize, rp = rf.pageSize;
        GSRect q = rf.bitsPerPixel == tf.bitsPerPixel
                       ? GSRectAlignedOutward(r, tp)
                       : GSRect{r.left / tp.width * rp.width, r.top / tp.height * rp.height,
                                GSCeilDiv(r.right, tp.width) * rp.width, GSCeilDiv(r.bottom, tp.height) * rp.height};
        if (q == GSRect{})
            q = MapRectAcrossLayouts({{rpsm, rb, rw, r}, {tpsm, t.TEX0.tbp0(), t.TEX0.tbw(), t.validRect}}).rect;
        return TranslateRect(t.TEX0.tbp0(), t.endBlock, t.TEX0.tbw(), tpsm, t.validRect, pageDown(rb), rpsm, rw, q,
                             false);
    };
    const auto canTranslate = [&](const Target& t) {
        return CanTranslateLayouts(rb, rw, rpsm, r, t.TEX0.tbp0(), t.TEX0.psm(), t.TEX0.tbw());
    };
    // Bounds of what was written to local memory but not yet uploaded to the target; there, local
    // memory is the newer copy.
    const auto dirtyBounds = [](const Target& t) { return t.dirtyRegions.BoundingRect(t.TEX0.raw, t.unscaledSize); };

    if (rf.bitsPerPixel >= 16) {
        // This return also skips the colour walks, so the mode test further down is reached only
        // by formats below 16 bits.
        if (mode >= kReadbackSkipped) {
            logSkippedReadback(r);
            return;
        }
        if (!ActiveGSOptions.UserHacks_DisableDepthSupport) {
            // Set again by each candidate, so after the loop it speaks for the last one examined.
            bool inside = false;
            TargetList& depth = targetLists[kDepthTarget];
            for (uint16_t i = depth.First(); i != FastList<Target*>::kEnd; i = depth.Next(i)) {
                Target& w = *depth.Value(i);
                // The target holds 32-bit data under a 16-bit depth format. Relabelling it first
                // makes the bits-per-pixel test below compare with its real layout, and the new
                // format stays on the target.
                if (w.is32BitFormat && (w.TEX0.psm() == psm::Z_16 || w.TEX0.psm() == psm::Z_16S))
                    w.TEX0 = GSTex0WithPsm(w.TEX0, psm::Z_32);
                const uint32_t wpsm = w.TEX0.psm(), wbp = w.TEX0.tbp0();
                const bool candidate = GSFormatOf(wpsm).bitsPerPixel == rf.bitsPerPixel &&
                                       (GSPsmChannelMask(wpsm) & GSPsmChannelMask(rpsm)) &&
                                       (wbp == pageDown(rs) || (rb >= wbp && pageUp(w.endBlock) >= pageUp(re)));
                if (!candidate) continue;
                // From the second counted readback on, the whole drawnRect is taken rather than
                // the part asked for. That empties drawnRect, so further reads find nothing left
                // to transfer until the target is drawn to again.
                ++w.readbackDrawCounter;
                const GSRect c =
                    wholeTarget || mode == kReadbackWholeDrawn || w.readbackDrawCounter > 1 || !canTranslate(w)
                        ? w.drawnRect
                        : translate(w, false);
                const GSRect O = w.readbackDrawCounter <= 1 ? GSRectClampedInto(c, w.drawnRect) : w.drawnRect;
                const GSRect D = dirtyBounds(w);
                inside = rs >= wbp && re <= w.endBlock && GSFormatOf(wpsm).isDepth == rf.isDepth;
                // Everything wanted lies within the pending uploads, so reading the target back
                // would replace newer data with older.
                if (inside && GSRectClampedInto(O, D) == O) return;
                if (w.drawnRect == GSRect{}) {
                    if (inside && GSRectClampedInto(O, w.validRect) == O) return;
                    continue;
                }
                if (!(O == GSRect{})) {
                    // Pending uploads go into the target first; otherwise the readback would write
                    // stale target pixels over the newer data in local memory.
                    if (wbp == rb && GSRectIsProper(GSRectClampedInto(D, c))) UploadDirtyRegions(w, false);
                    ReadTargetToLocalMemory(w, O);
                    // A partial readback leaves drawnRect whole here; the colour walk below trims
                    // it instead.
                    if (GSRectCovers(O, w.drawnRect)) w.drawnRect = {};
                }
            }
            if (inside) return;
        }
    }

    const GSPageWalker readPages = GSPageWalker::ForRect(GSMakeBufferLayout(rb, rw, rpsm), r);
    TargetList& colour = targetLists[kColorTarget];
    // The first walk takes targets that line up with the read by base page or by format and width,
    // the second any target sharing blocks and bits with it. A target met in both has its counter
    // raised twice, so the second walk takes all that is left of its drawnRect.
    for (int walk = 0; walk < 2; ++walk) {
        for (uint16_t i = colour.First(); i != FastList<Target*>::kEnd; i = colour.Next(i)) {
            Target& v = *colour.Value(i);
            const uint32_t vpsm = v.TEX0.psm(), vbp = v.TEX0.tbp0();
            bool candidate;
            if (walk == 0) {
                candidate = (pageDown(vbp) == pageDown(rs) && v.endBlock >= pageDown(re + 30)) ||
                            (GSFormatOf(vpsm).bitsPerPixel == rf.bitsPerPixel &&
                             (GSPsmChannelMask(vpsm) & GSPsmChannelMask(rpsm)) && v.TEX0.tbw() == rw &&
                             (vbp == pageDown(rs) || (rb >= vbp && pageUp(v.endBlock) >= pageUp(re))));
            } else {
                candidate = v.IntersectsRange(rb, rw, rpsm, r) && GSPsmBitsOverlap(vpsm, rpsm);
            }
            if (!candidate) continue;
            const bool sameBase = vbp == rb;
            ++v.readbackDrawCounter;
            const GSRect a =
                wholeTarget || v.readbackDrawCounter > 1 || !canTranslate(v) ? v.drawnRect : translate(v, true);
            // Nothing drawn is waiting here. With the same base and the area inside validRect the
            // read is settled; otherwise another target may still hold newer data.
            if (v.drawnRect == GSRect{}) {
                if (GSRectClampedInto(a, v.validRect) == a && sameBase) return;
                continue;
            }
            const GSRect D = dirtyBounds(v);
            if (GSRectClampedInto(a, D) == a) {
                if (sameBase) return;
                continue;
            }
            const GSRect G = GSRectClampedInto(a, v.drawnRect);
            if (!GSRectIsProper(G)) continue;
            // The dirty bounds may miss part of the translated rectangle and still contain every
            // page the read touches.
            if (!v.dirtyRegions.empty() && pagesLieInside(readPages, v, D)) {
                if (sameBase) return;  // local memory is newer
                continue;
            }
            if (mode >= kReadbackSkipped) {
                logSkippedReadback(G);
                continue;
            }
            if (sameBase && GSRectIsProper(GSRectClampedInto(D, G))) UploadDirtyRegions(v, false);
            ReadTargetToLocalMemory(v, G);
            // drawnRect must remain one rectangle, so it shrinks only when the readback spans its
            // full width or height and reaches an edge. Reading rows 0 to 64 of a 640 x 448 area
            // moves top to 64; a piece from the middle changes nothing and may be read back again
            // later.
            GSRect& d = v.drawnRect;
            if (GSRectCovers(G, d)) {
                d = {};
            } else if (G.left == d.left && G.right == d.right) {
                if (G.top <= d.top)
                    d.top = G.bottom;
                else if (G.bottom >= d.bottom)
                    d.bottom = G.top;
            } else if (G.top == d.top && G.bottom == d.bottom) {
                if (G.left <= d.left)
                    d.left = G.right;
                else if (G.right >= d.right)
                    d.right = G.left;
            }
            if (sameBase && re <= v.endBlock) return;
        }
    }
}

// The write covers blocks s to e, both included. Each overlapped target is either kept, with the
// written area marked dirty where the layouts agree, or loses channels, and is deleted when it is
// a depth target or has no valid channel left.
void GSTextureCache::InvalidateOverlappedTargets(uint32_t s, uint32_t e, uint32_t psm, uint32_t bw, uint32_t frameMask,
                                                 bool colourOnly) {
    // A buffer width of 0 counts as 1, since the widths are used as divisors below.
    const uint32_t width = std::max<uint32_t>(1, bw);
    const GSPixelFormatInfo& wf = GSFormatOf(psm);
    const bool alphaKept = wf.transferBitsPerPixel == 24 || (frameMask & 0xFF000000);
    // Bits 0 to 2 stand for the colour channels and bit 3 for alpha, as the tests further down use
    // them.
    const uint32_t written = GSWrittenChannelMask(psm, frameMask);
    for (int32_t type = 0; type < (colourOnly ? 1 : 2); ++type) {
        TargetList& list = targetLists[type];
        for (uint16_t i = list.First(); i != FastList<Target*>::kEnd;) {
            // Taken before the entry can be deleted, because its links are gone afterwards.
            const uint16_t next = list.Next(i);
            Target& t = *list.Value(i);
            const uint32_t tbp = t.TEX0.tbp0(), tpsm = t.TEX0.psm(), tw = std::max<uint32_t>(1, t.TEX0.tbw());
            const uint32_t end = t.UnwrappedEndBlock();
            // With colourOnly, a target starting exactly at s is passed over.
            const bool hit = colourOnly ? s != tbp && tbp <= e && end >= s : s == tbp || (tbp <= e && end >= s);
            if (!hit) {
                i = next;
                continue;
            }
            const bool bppEqual = GSFormatOf(tpsm).bitsPerPixel == wf.bitsPerPixel;
            // A target with the same start counts as covered even when the write is shorter than
            // it.
            const bool covers = s == tbp || (s < tbp && end <= e);
            bool invalidate = true;
            if (!(type == kDepthTarget && GSPsmBitsCompatible(tpsm, psm) && tw == width) && !covers) {
                const GSRect D =
                    GSRectClampedInto(t.dirtyRegions.BoundingRect(t.TEX0.raw, t.unscaledSize), t.validRect);
                // Rows of pages the write touches: s = 0, e = 639 and width 10 give 639 / 32 = 19,
                // 19 / 10 = 1, plus 1 = 2 rows, or 64 lines with pages 32 lines high.
                const int32_t rows = static_cast<int32_t>((e - s) / 32 / width) + 1;
                const GSRect W = GSRectClampedInto(
                    TranslateRectIntoTarget(t, s, psm, bw,
                                            {0, 0, static_cast<int32_t>(width) * 64, rows * wf.pageSize.height}, true),
                    t.validRect);
                const uint32_t pageOffset = (s > tbp ? s - tbp : tbp - s) / 32;
                // The target is given up only if the write starts partway along a row of its pages
                // and also meets a pending dirty area. With tw 10, an offset of 320 blocks is page
                // 10, at the start of a row; 352 blocks is page 11, one page in.
                if (!(pageOffset % tw != 0 && GSRectIsProper(D) && GSRectIsProper(GSRectClampedInto(D, W)))) {
                    if (tw == width && bppEqual) t.AddDirtyRegion(W, tpsm, t.TEX0.tbw(), written, false);
                    invalidate = false;
                }
            }
            if (invalidate && type == kDepthTarget) {
                // A depth target whose valid area ends before the write keeps it.
                GSRect even = t.validRect;
                // An odd last column or row is ignored, so a right edge of 641 counts as 640 and
                // cannot alone make the target reach the write.
                even.right &= ~1;
                even.bottom &= ~1;
                if (tbp < s && t.endBlock > s && GSLocalMemory::RectEndBlock(tbp, t.TEX0.tbw(), tpsm, even) <= s) {
                    t.validRect = even;
                    t.ClampDrawnRect(even);
                    // Must follow the change to validRect, or the target would go on claiming the
                    // written blocks.
                    t.RecomputeEndBlock();
                    invalidate = false;
                }
            }
            if (!invalidate) {
                i = next;
                continue;
            }

            RemoveSourcesOfTarget(&t);
            if (type == kDepthTarget || covers) {
                // Channels survive only if the write masks them and has the same bits per pixel; a
                // 16-bit write over a 32-bit target drops both colour and alpha.
                if (!(alphaKept && bppEqual)) t.validAlphaLow = t.validAlphaHigh = 0;
                if (!((frameMask & 0x00FFFFFF) && bppEqual)) t.validRGB = 0;
                t.depthAliased = 0;
            }
            if (type == kColorTarget && (t.validAlphaLow || t.validAlphaHigh || t.validRGB)) {
                // The written channels are marked dirty over the whole valid area, so they count
                // as valid again: their data will come from local memory.
                if (colourOnly && GSPsmBitsCompatible(tpsm, psm)) {
                    t.AddDirtyRegion(t.validRect, tpsm, t.TEX0.tbw(), written, false);
                    t.validRGB |= (written & 7) != 0;
                    if (written & 8) t.validAlphaLow = t.validAlphaHigh = 1;
                }
                i = next;
                continue;
            }
            // Reached by depth targets and by colour targets without a valid channel. A target at
            // the same base in the other list loses data only if it was drawn to less recently
            // than this one.
            if (Target* other = OtherListTargetAt(type, tbp, tpsm)) {
                if (t.lastDrawNumber > other->lastDrawNumber) {
                    if (GSPsmChannelMask(other->TEX0.psm()) != GSPsmChannelMask(tpsm)) {
                        other->depthAliased = 0;
                    } else if (other->type == kDepthTarget && GSPsmChannelMask(other->TEX0.psm()) == 7) {
                        // A channel mask of 7 is colour without alpha, so only the colour of that
                        // depth target is dropped and the target itself stays.
                        other->validRGB = 0;
                        other->depthAliased = 0;
                    } else {
                        DeleteTarget(other);
                    }
                } else {
                    other->depthAliased = 0;
                }
            }
            DeleteTargetAt(type, i);
            i = next;
        }
    }
}

// Handles one page of a write. found is only ever raised, so the caller can gather it over several
// pages.
void GSTextureCache::SourceMap::InvalidatePage(uint32_t page, uint32_t bp, uint32_t bw, uint32_t psm,
                                               const GSRect& rect, bool& found) {
    // The mask wraps pages past the end of memory to its start.
    FastList<Source*>& list = pageSources[page & (kPageCount - 1)];
    const GSRenderOptions& options = ActiveGSOptions;
    for (uint16_t i = list.First(); i != FastList<Source*>::kEnd;) {
        const uint16_t next = list.Next(i);
        Source* s = list.Value(i);
        i = next;
        // Formats can share a page yet use different bits of each word; such a write leaves the
        // source intact.
        if (!GSPsmBitsOverlap(psm, s->TEX0.psm())) continue;
        const bool sameBase = bp == s->TEX0.tbp0();
        // A source copied from a target has no blocks to reload one by one, so it is dropped whole
        // or left alone.
        if (s->fromTarget) {
            if (sameBase || bp == GIFRegTEX0{s->fromTargetTEX0}.tbp0() || s->IntersectsRange(bp, bw, psm, rect))
                RemoveSource(s);
            continue;
        }
        found |= sameBase;
        if (s->hashCacheEntry || (options.UserHacks_DisablePartialInvalidation && s->repeating)) {
            RemoveSource(s);
            continue;
        }
        const uint32_t tw = s->TEX0.tw(), th = s->TEX0.th();
        // tw and th are base-2 logarithms: up to 512 x 512, or 1024 on one side with at most 256
        // on the other. These keep validBlocks and have only completeLayers reset.
        const bool small = options.TexturePreloading >= 1 &&
                           (std::max(tw, th) <= 9 || (std::max(tw, th) == 10 && std::min(tw, th) <= 8));
        if (s->validBlocks && !small) {
            if (s->repeating) {
                // In a repeating texture one page can appear in several places, so the lists name
                // each tile group it feeds, and the mask clears just those tiles.
                if (s->pageBlockLists)
                    for (const GSPageTileLists::Entry& entry : s->pageBlockLists->pages[page & (kPageCount - 1)])
                        s->validBlocks[entry.tileGroup] &= entry.clearMask;
            } else {
                s->validBlocks[page & (kPageCount - 1)] = 0;
            }
        }
        s->completeLayers = 0;
    }
}
