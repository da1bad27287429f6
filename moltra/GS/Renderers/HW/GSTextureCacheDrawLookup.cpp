// The target a draw renders into: a target of the requested kind at the buffer's base, or (with the
// texture-in-target option) one that contains the draw, adapted to the request; else a target of the other
// kind at the base, converted; else none, and the caller creates one. Targets the draw would make stale are
// deleted on the way.

#include <algorithm>
#include <cmath>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/Common/GSConvertShaderRules.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

// Picks the existing target for a draw by comparing block ranges, widths, formats and pending
// memory writes. The first pass walks targets of the requested kind and the second those of the
// other kind; a hit in the first is adapted, one in the second converted into a new target. If
// neither hits, a looser search of the other kind at the same base follows. Deleting on the way
// changes the lists, so each walk fetches the successor first, and a target that the draw samples
// gets special care.
constexpr int32_t kTallTargetRows = 896;  // a valid area this tall may hold two frame buffers
// More than this many draws ago counts as old when a containing target is judged.
constexpr uint64_t kRecentDraws = 3;
constexpr int32_t kHighDrawRow = 65;
constexpr GSRectF kWholeSource{0, 0, 1, 1};

// a was drawn more recently than b.
bool newer(const GSTextureCache::Target& a, const GSTextureCache::Target& b) {
    return a.DrawsAgo() < b.DrawsAgo();
}

// 5-5-5-1 fields of a 16-bit value moved to the tops of the four bytes of a colour, and back.
uint32_t spreadRgb5a1(uint32_t v) {
    // For example 0x8001, red 1 with alpha set, becomes 0x80000008.
    return (v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19 | ((v >> 15) & 1) << 31;
}
// The low three bits of each colour byte and all of alpha but its top bit are lost, so 0x7F070707
// packs to 0.
uint32_t packRgb5a1(uint32_t c) {
    return ((c >> 3) & 0x1F) | ((c >> 11) & 0x1F) << 5 | ((c >> 19) & 0x1F) << 10 | ((c >> 31) & 1) << 15;
}

// Expects a non-negative v: 33 with a multiple of 32 gives 64.
int32_t roundUpTo(int32_t v, int32_t multiple) {
    return (v + multiple - 1) / multiple * multiple;
}

}  // namespace

GSTextureCache::Target* GSTextureCache::ResolveDrawTarget(const TargetRequest& request) {
    TargetRequest q = request;
    GSRect& dr = q.drawRect;
    // An inverted rectangle collapses to an empty one, which also turns off the search for
    // containing targets below.
    if (static_cast<uint32_t>(dr.right) < static_cast<uint32_t>(dr.left)) dr.right = dr.left;
    if (static_cast<uint32_t>(dr.bottom) < static_cast<uint32_t>(dr.top)) dr.bottom = dr.top;
    ResizePlan plan;
    plan.requested = q.size;
    plan.scale = q.scale;

    const uint32_t bp = q.TEX0.tbp0(), bw = q.TEX0.tbw(), psm = q.TEX0.psm();
    const GSPixelFormatInfo& rf = GSFormatOf(psm);
    const uint32_t requestMask = GSPsmChannelMask(psm);
    const bool preserving = q.preserveRGB || q.preserveAlpha;
    const bool inside = ActiveGSOptions.TargetInsideLookupLevel >= 1 && GSRectIsProper(dr);
    const bool sourceIs8Bit = q.source && GSBitsPerPixel(q.source->TEX0.psm()) == 8;
    const auto isSourceTarget = [&](const Target* t) { return q.source && q.source->fromTargetPtr == t; };

    Target* choice = nullptr;
    int32_t choicePass = -1;
    for (int32_t pass = 0; pass < 2 && !choice; ++pass) {
        // The kinds are 0 and 1, so subtracting from 1 gives the other one. The second pass runs
        // only if the first chose nothing.
        const int32_t type = pass == 0 ? q.type : 1 - q.type;
        TargetList& list = targetLists[type];
        const auto drop = [&](uint16_t index) { DeleteTargetAt(type, index); };
        bool passEnded = false;
        for (uint16_t i = list.First(); i != FastList<Target*>::kEnd && !passEnded;) {
            const uint16_t next = list.Next(i);
            Target* t = list.Value(i);
            const uint32_t tbp = t->TEX0.tbp0(), tbw = t->TEX0.tbw(), tpsm = t->TEX0.psm();
            const GSPixelFormatInfo& tf = GSFormatOf(tpsm);
            const bool widthsDiffer = tbw != bw;

            if (tbp == bp) {
                if (choice && newer(*choice, *t) && choice->TEX0.tbp0() <= bp) {
                    ConsoleDevWarningf("Ignoring target at %x as one at %x is newer", tbp, choice->TEX0.tbp0());
                    i = next;
                    continue;
                }
                if (pass == 1) {
                    const bool sharesChannels = (t->ValidChannels() & requestMask) != 0;
                    // The other kind must share a channel with the request and, unless this is a
                    // shuffle, have the same bit depth and at most twice its width: a request of
                    // width 4 rejects a target of width 10, one of width 5 does not.
                    const bool unsuitable =
                        !sharesChannels ||
                        (!q.isShuffle && (bw * 2 < tbw || GSBitsPerPixel(psm) != GSBitsPerPixel(tpsm)));
                    if (unsuitable) {
                        // The unsuitable target is deleted only if the draw keeps nothing, writes
                        // channels the target holds and does not sample it. Otherwise it is merely
                        // passed over.
                        if (!preserving && !isSourceTarget(t) && sharesChannels) drop(i);
                        i = next;
                        continue;
                    }
                }
                bool usable = true;
                if (widthsDiffer && (!preserving || (t->depthAliased && q.frameMask == 0xFFFFFF))) {
                    // With another width the old pixels do not line up. The target is still usable
                    // for a width of at most 1, or if it is fresh and the request is for depth,
                    // stays within one page row, or is no narrower. Pending writes that cover the
                    // whole requested size rule it out again.
                    usable = bw <= 1 ||
                             (t->age == 0 && (q.type == kDepthTarget || dr.bottom <= tf.pageSize.height || bw >= tbw));
                    if (usable && !t->dirtyRegions.empty())
                        usable = !(t->dirtyRegions.BoundingRect(q.TEX0.raw, q.size) ==
                                   GSRect{0, 0, q.size.width, q.size.height});
                } else if (q.type == kColorTarget && q.frameMask == 0xFFFFFF && !t->depthAliased && widthsDiffer) {
                    // With the colour bits masked the draw writes only alpha. If a depth target at
                    // this base has the requested width and valid RGB, that one holds the current
                    // colour, so this target's own RGB is marked invalid.
                    const TargetList& depth = targetLists[kDepthTarget];
                    for (uint16_t k = depth.First(); k != FastList<Target*>::kEnd; k = depth.Next(k)) {
                        const Target* d = depth.Value(k);
                        if (d->TEX0.tbp0() == bp && d->validRGB && d->TEX0.tbw() == bw) {
                            t->depthAliased = 1;
                            t->validRGB = 0;
                            break;
                        }
                    }
                }
                bool covered = false;
                // Set when the blocks of the pending memory writes enclose all blocks of the draw.
                if (!t->dirtyRegions.empty() && !q.isShuffle) {
                    const GSRect b = t->dirtyRegions.BoundingRect(t->TEX0.raw, t->unscaledSize);
                    covered =
                        GSLocalMemory::RectStartBlock(tbp, tbw, tpsm, b) <=
                            GSLocalMemory::RectStartBlock(bp, bw, psm, dr) &&
                        GSLocalMemory::RectEndBlock(tbp, tbw, tpsm, b) >= GSLocalMemory::RectEndBlock(bp, bw, psm, dr);
                }
                bool chosen = false;
                if (usable) {
                    // An equal width is enough by itself; the other three conditions matter only
                    // when the widths differ.
                    chosen = (!q.isShuffle && !covered) ||
                             (q.isShuffle && !(sourceIs8Bit && GSBitsPerPixel(tpsm) == 16)) ||
                             ((!q.preserveRGB || !q.preserveAlpha) &&
                              (dr.bottom <= tf.pageSize.height || q.possibleClear)) ||
                             !widthsDiffer;
                }
                if (!chosen) {
                    // A rejected target at the draw's own base would go stale, so it is deleted
                    // unless the draw samples it.
                    if (!isSourceTarget(t)) drop(i);
                    i = next;
                    continue;
                }
                choice = t;
                choicePass = pass;
                if (pass == 0) {
                    if (GSBitsPerPixel(psm) != 16) t->is32BitFormat = 1;
                    if (q.used) list.MoveToFront(i);
                }
                break;
            }

            if (!inside) {
                i = next;
                continue;
            }

            // A target that contains the draw.
            const uint32_t w1 = std::max<uint32_t>(1, tbw);
            const int32_t tWidth = static_cast<int32_t>(w1) * 64;
            const GSRect& v = t->validRect;
            const uint32_t validEnd = GSLocalMemory::RectEndBlockUnwrapped(
                tbp, tbw, tpsm, {v.left, v.top, std::min(tWidth, v.right), v.bottom - 1});
            const uint32_t drawEnd = GSLocalMemory::RectEndBlockUnwrapped(
                bp, bw, psm, {dr.left, dr.top, std::min(tWidth, dr.right), dr.bottom - 1});
            // Disjoint block ranges end the test early.
            if (bp >= validEnd || tbp >= drawEnd) {
                i = next;
                continue;
            }
            // The page column at which the draw starts inside the target. A base 416 blocks on is
            // 13 pages; at width 10 that is column 3 of page row 1.
            const uint32_t hOffset = ((bp > tbp ? bp - tbp : tbp - bp) / 32) % w1;
            // A draw starting in a later column must fit in what is left of the row: from column 3
            // of 10, that is 7 pages or 448 pixels.
            const bool aligned = hOffset == 0 || ((static_cast<int32_t>(w1 - hOffset) * 64 >= dr.right - dr.left) &&
                                                  (tbw == bw || bw == 1) && bp >= tbp);
            // For a draw no higher than one page, width 1 is accepted, as no second page row is
            // reached.
            const bool widthsAgree = tbw == bw || (bw == 1 && dr.bottom <= tf.pageSize.height);
            // When the draw's source was taken from this same target and the target contains the
            // draw, the stricter tests below are skipped.
            const bool sourceInside = q.source && q.source->TEX0.tbp0() <= bp && q.source->UnwrappedEndBlock() > bp &&
                                      q.source->TEX0.tbw() == bw && q.source->fromTargetPtr == t &&
                                      t->ContainsRect(bp, bw, psm, dr);
            bool overlap = t->IntersectsRange(bp, bw, psm, dr);
            // A shuffle from an 8-bit source gets a second try with its bottom rounded up to whole
            // pages.
            if (!overlap && q.isShuffle && sourceIs8Bit)
                overlap = t->IntersectsRange(bp, bw, psm,
                                             {dr.left, dr.top, dr.right, roundUpTo(dr.bottom, rf.pageSize.height)});
            const bool drawnLast = t->lastDrawNumber + 1 == GSState::drawCounter;
            // The block halfway through the target, where a second frame buffer would start: base
            // 0 and end 0x7FF give 0x400.
            const uint32_t middle = tbp + (t->UnwrappedEndBlock() - tbp + 1) / 2;

            if (!sourceInside) {
                if (!((!choice || newer(*choice, *t)) && aligned && widthsAgree && overlap)) {
                    i = next;
                    continue;
                }
                // With a held target at offset 0, only a draw that starts exactly at the middle,
                // or a target drawn by the previous draw, is accepted.
                if (!q.isShuffle && q.heldTarget && q.offset == 0 && !(bp == middle || drawnLast)) {
                    i = next;
                    continue;
                }
            }

            if (!q.isShuffle) {
                if (q.heldTarget && q.offset == 0 && v.bottom >= kTallTargetRows && bp >= middle) {
                    // The lower of two frame buffers held in one tall target gets a target of its own.
                    const int32_t rows = static_cast<int32_t>((bp - tbp) / 32 / w1);
                    const GSSize size{v.right, v.bottom - rows * rf.pageSize.height};
                    choice = CreateTargetForRect(q.TEX0, size, size, t->scale, t->type, true, q.frameMask, false, false,
                                                 preserving, {}, q.source);
                    if (choice) {
                        choicePass = pass;
                        if (GSBitsPerPixel(psm) != 16) choice->is32BitFormat = 1;
                    }
                    // The walk ends even if creation failed; choice is then null and the next pass
                    // gets its turn.
                    break;
                }
                const int32_t drawPages = (dr.right - dr.left + rf.pageSize.width - 1) / rf.pageSize.width;
                // The draw must not run over the right edge of the target's rows. Starting at
                // column 3 of 10, 7 pages fit and 8 do not.
                if (!((GSPsmSameSwizzle(psm, tpsm) && hOffset == 0) ||
                      static_cast<int32_t>(hOffset) + drawPages <= static_cast<int32_t>(w1))) {
                    const int32_t vOffset =
                        (static_cast<int32_t>(bp - tbp) / 32) / static_cast<int32_t>(w1) * tf.pageSize.height;
                    // A target that the draw samples directly is not deleted. If the draw starts
                    // in its lower half, the valid area is cut off at that row, for the source as
                    // well as the target.
                    if (isSourceTarget(t) && q.source->targetDirect && vOffset >= v.bottom / 2) {
                        q.source->validRectFromTarget.bottom = vOffset;
                        t->validRect.bottom = vOffset;
                        // Keeps the cut rectangle from turning inside out when the cut lies above
                        // its top. The end block is recomputed only after both edges are settled.
                        t->validRect.right = std::max(t->validRect.right, t->validRect.left);
                        t->validRect.bottom = std::max(t->validRect.bottom, t->validRect.top);
                        t->RecomputeEndBlock();
                        t->ClampDrawnRect(t->validRect);
                    } else if (pass == 0) {
                        drop(i);
                    }
                    i = next;
                    continue;
                }
            } else if (q.source && q.source->TEX0.psm() == psm::P_8 && q.source->fromTargetPtr && bw == 1 &&
                       !drawnLast) {
                const Target* own = q.source->fromTargetPtr;
                const uint32_t sbp = q.source->TEX0.tbp0(), obp = own->TEX0.tbp0();
                // The source starts at the first page of a page row of the target it came from.
                const bool onRow =
                    sbp == obp || (sbp > obp && ((sbp - obp) / 32) % std::max<uint32_t>(1, own->TEX0.tbw()) == 0);
                // Such a shuffle belongs with its source's own target, so another target that it
                // would enter at a later column is refused.
                if (onRow && hOffset != 0 && t != own) {
                    if (pass == 0) drop(i);
                    i = next;
                    continue;
                }
            }

            // Acceptance.
            GSRect d = dr;
            // Clears bit 3 of each edge, so that the right half of a 16-pixel pair maps to the
            // same place as the left: 8 becomes 0 and 24 becomes 16.
            if (q.isShuffle) d = {d.left & ~8, d.top & ~8, d.right & ~8, d.bottom & ~8};
            const GSRect translated =
                GSRectNonNegative(TranslateRect(tbp, t->endBlock, tbw, tpsm, t->validRect, bp, psm, bw, d, false));
            const GSRect dirty =
                t->dirtyRegions.empty() ? GSRect{} : t->dirtyRegions.BoundingRect(t->TEX0.raw, t->unscaledSize);
            const bool old = t->DrawsAgo() > kRecentDraws;
            // An old target with memory writes pending is of no use to a draw that keeps nothing,
            // so it is deleted instead of being brought up to date.
            if (!q.isShuffle && GSRectIsProper(dirty) && !preserving && old) {
                drop(i);
                i = next;
                continue;
            }
            // These targets are passed over but kept: one whose whole valid area is dirty, an old
            // one that the draw would extend downwards from a shifted column, and one whose drawn
            // area starts only after the end of a high draw.
            if (dirty == t->validRect || (translated.bottom > v.bottom && hOffset != 0 && old) ||
                (tbw == bw && !q.isShuffle && hOffset == 0 && dr.bottom >= kHighDrawRow &&
                 GSLocalMemory::RectStartBlock(tbp, tbw, tpsm, t->drawnRect) >
                     GSLocalMemory::RectEndBlock(bp, bw, psm, dr))) {
                i = next;
                continue;
            }
            choice = t;
            choicePass = pass;
            if (GSBitsPerPixel(psm) != 16) t->is32BitFormat = 1;
            if (q.used) list.MoveToFront(i);
            passEnded = !(tbp > bp && GSLocalMemory::RectStartBlock(bp, bw, psm, dr) < bp);
            i = next;
        }
    }

    Target* result = nullptr;
    if (choice && choicePass == 0) {
        result = AdaptFoundTarget(plan, choice, q, false);
    } else if (!ActiveGSOptions.UserHacks_DisableDepthSupport) {
        // A choice made in the second pass goes straight to conversion; the looser search runs
        // only without one.
        Target* candidate = choicePass == 1 ? choice : nullptr;
        if (!candidate) {
            // A target of the other kind at the base, drawn in the last vsync or two.
            const int32_t type = 1 - q.type;
            TargetList& other = targetLists[type];
            Target* remembered = nullptr;
            for (uint16_t i = other.First(); i != FastList<Target*>::kEnd;) {
                const uint16_t next = other.Next(i);
                Target* s = other.Value(i);
                if (s->TEX0.tbp0() != bp || !(s->validRGB || ((requestMask & 8) && s->HasValidAlpha()))) {
                    i = next;
                    continue;
                }
                const uint32_t stbw = s->TEX0.tbw(), spsm = s->TEX0.psm();
                const bool widthsDiffer = stbw != bw;
                // Skipped if the draw may be a clear or can change none of the stored bits: a
                // format storing 0xFFFFFF under a frame mask of 0xFFFFFF leaves 0.
                if (!q.isShuffle && widthsDiffer &&
                    (q.possibleClear || (GSFormatOf(spsm).storedBitsMask & ~q.frameMask) == 0)) {
                    i = next;
                    continue;
                }
                // If the draw's source uses this target's texture directly, the texture passes to
                // the source first: the sharing flags are cleared and the target's pointer is
                // nulled, so that the deletion does not take it along.
                const auto handOverAndDrop = [&] {
                    if (q.source && q.source->fromTarget && q.source->fromTargetPtr == s && q.source->targetDirect) {
                        q.source->targetDirect = 0;
                        q.source->sharedTexture = 0;
                        s->texture = nullptr;
                    }
                    DeleteTargetAt(type, i);
                };
                if (widthsDiffer && s != q.heldTarget && bw != 1 && !q.preserveRGB &&
                    dr.bottom > GSFormatOf(spsm).pageSize.height) {
                    handOverAndDrop();
                    i = next;
                    continue;
                }
                if (GSBitsPerPixel(psm) != GSBitsPerPixel(spsm)) {
                    const bool fewer = GSBitsPerPixel(spsm) < GSBitsPerPixel(psm);
                    // The same memory seen at half the bit depth and twice the width, or the
                    // reverse, as with widths 5 and 10, counts as a pair.
                    const bool pairedWidth = fewer ? stbw * 2 == bw : stbw == bw * 2;
                    const bool reachesEnd =
                        GSLocalMemory::RectEndBlockUnwrapped(bp, bw, psm, dr) >= s->UnwrappedEndBlock();
                    if ((!q.isShuffle && widthsDiffer && !pairedWidth && reachesEnd) || q.possibleClear ||
                        (q.used && !q.isShuffle)) {
                        handOverAndDrop();
                        i = next;
                        continue;
                    }
                }
                // A target of age 0 wins at once. One of age 1 is only remembered, and only if the
                // draw keeps channels it holds; the last one remembered is used.
                if (s->age == 0) {
                    candidate = s;
                    break;
                }
                if (s->age == 1 && (q.preserveRGB || (q.preserveAlpha && s->HasValidAlpha()))) remembered = s;
                i = next;
            }
            if (!candidate) candidate = remembered;
        }
        if (candidate) result = ConvertTarget(*candidate, q);
    }
    if (result) {
        // The used flag is only ever added here, so a lookup without it does not take it away from
        // the target.
        result->used |= q.used;
        result->readbackDrawCounter = 0;
    }
    return result;
}

// Makes a new target of the requested kind from m, taking over its range, valid area and, where
// needed, its pixels. If the allocation fails, null is returned before m has been changed.
GSTextureCache::Target* GSTextureCache::ConvertTarget(Target& m, const TargetRequest& q) {
    GSDevice& device = *ActiveGSDevice;
    const uint32_t bp = q.TEX0.tbp0(), bw = q.TEX0.tbw(), psm = q.TEX0.psm();
    const GSPixelFormatInfo& rf = GSFormatOf(psm);
    const uint32_t mpsm = m.TEX0.psm();
    const GSRect& dr = q.drawRect;

    const GSSize size{std::max(q.size.width, m.unscaledSize.width), std::max(q.size.height, m.unscaledSize.height)};
    // If m is smaller than the request in either direction, the copy leaves part of the new
    // texture unfilled, so it starts out cleared.
    bool clear = !(m.unscaledSize.width >= q.size.width && m.unscaledSize.height >= q.size.height);
    const GSRectF copyRect{0, 0, std::ceil(m.unscaledSize.width * q.scale), std::ceil(m.unscaledSize.height * q.scale)};
    // The pixels are needed if the draw keeps any valid channels or does not cover the whole valid
    // area of m.
    const bool copy =
        q.preserveRGB || (q.preserveAlpha && m.HasValidAlpha()) || !(GSRectClampedInto(dr, m.validRect) == m.validRect);
    // Without a copy, bits the frame mask protects would otherwise show undefined contents.
    if (!copy && q.frameMask != 0) clear = true;
    // The 16-bit target is twice as wide in pixels as the 32-bit request: a request of width 5 is
    // 320 pixels wide and matches a valid width of 640.
    const bool halfWidth =
        GSBitsPerPixel(psm) == 32 && GSBitsPerPixel(mpsm) == 16 && m.validRect.right == static_cast<int32_t>(bw) * 128;

    GIFRegTEX0 tex0 = q.TEX0;
    // With the containing search enabled, m may start before bp, so the new target keeps the base
    // of m.
    tex0 = GSTex0WithBase(tex0, ActiveGSOptions.TargetInsideLookupLevel >= 1 ? m.TEX0.tbp0() : bp);
    tex0 = GSTex0WithWidth(tex0, halfWidth ? bw : m.TEX0.tbw());
    tex0 = GSTex0WithPsm(tex0, q.isShuffle ? mpsm : psm);
    Target* t = AllocateTarget(tex0, size.width, size.height, q.scale, q.type, clear);
    if (!t) return nullptr;

    t->is32BitFormat = m.is32BitFormat;
    t->halfPixelOffset = m.halfPixelOffset;
    t->endBlock = m.endBlock;
    t->PublishRange();
    t->validRect = m.validRect;
    t->validAlphaLow = m.validAlphaLow;
    t->validAlphaHigh = m.validAlphaHigh;
    // At another width the colour lines up only within the first page row.
    t->validRGB = m.validRGB && (t->TEX0.tbw() == bw || dr.bottom <= GSFormatOf(mpsm).pageSize.height);
    t->depthAliased = !m.depthAliased;
    // Must follow the copy of the flag above. The draw is about to overwrite the colour, so m
    // keeps its claim only if RGB is preserved.
    m.validRGB = q.preserveRGB;

    const uint32_t tBits = GSBitsPerPixel(t->TEX0.psm());
    if (tBits == 16 && GSBitsPerPixel(mpsm) > 16) {
        t->TEX0 = GSTex0WithWidth(t->TEX0, m.TEX0.tbw());
    } else if (tBits == 32 && GSBitsPerPixel(mpsm) == 16) {
        // Going from 16 to 32 bits, the same memory holds half as many pixels. The loss is taken
        // from the width in the paired case (640 to 320), else from the height (448 rows to 224),
        // and the end block follows.
        if (halfWidth)
            t->validRect.right /= 2;
        else
            t->validRect.bottom /= 2;
        t->RecomputeEndBlock();
    }

    // Conversion works on 16-bit values only if both formats are 16-bit and the target was not
    // marked as holding 32-bit data.
    const bool allSixteen = GSBitsPerPixel(psm) == 16 && GSBitsPerPixel(mpsm) == 16 && !t->is32BitFormat;
    const uint32_t sourceDepth = allSixteen ? 16 : 32;
    const uint32_t destinationDepth =
        q.type == kColorTarget ? sourceDepth : (allSixteen ? 16u : uint32_t{rf.transferBitsPerPixel});

    if (copy) {
        // Pending writes are brought into m first when the formats differ. With equal formats they
        // move to the new target, and emptying m's list keeps them from being uploaded twice.
        if (mpsm != psm) UploadDirtyRegions(m, false);
        for (const DirtyRegion& region : m.dirtyRegions) t->dirtyRegions.push_back(region);
        m.dirtyRegions.clear();
        t->alphaMax = m.alphaMax;
        t->alphaMin = m.alphaMin;
        const uint32_t channels = GSPsmChannelMask(psm);
        const GSRect whole{0, 0, size.width, size.height};
        // If the pending writes fill every channel and the first region alone covers the full
        // size, a texture copy would be overwritten completely, so it is left out.
        const bool dirtyHoldsAll = !t->dirtyRegions.empty() &&
                                   (t->dirtyRegions.ChannelUnion() & channels) == channels &&
                                   t->dirtyRegions.RectClamped(0, q.TEX0.raw, whole, false) == whole;
        if (!dirtyHoldsAll) {
            GSTexture* from = m.texture;
            // A texture with a clear still pending needs no copy: its clear value is converted to
            // the other kind and deferred on the new texture.
            if (from->state == GSTextureState::ClearPending) {
                if (q.type == kDepthTarget) {
                    uint32_t v = from->clearValue;
                    if (destinationDepth == 16)
                        v = sourceDepth == 16 ? packRgb5a1(v) : v & 0xFFFF;
                    else if (destinationDepth == 24)
                        v &= 0xFFFFFF;
                    device.DeferDepthClear(t->texture, GSConvertDepthOfWord(v));
                } else {
                    uint32_t v = GSConvertDepthWord(from->ClearDepth());  // trunc(d x 2^32)
                    if (destinationDepth == 16) v = spreadRgb5a1(v);
                    device.DeferColorClear(t->texture, v);
                }
            } else if (from->state == GSTextureState::Valid) {
                // Alpha must be back in plain form before the pixels are reinterpreted, or the
                // converted values would be wrong.
                m.ConvertWithRtaDecorrection();
                device.StretchCopyConverting(m.texture, kWholeSource, t->texture, copyRect, false, sourceDepth,
                                             destinationDepth);
            }
        }
        // Comes after the copy so that the newer texels from memory land on top of the copied
        // ones.
        UploadDirtyRegions(*t, false);
    }
    return t;
}
