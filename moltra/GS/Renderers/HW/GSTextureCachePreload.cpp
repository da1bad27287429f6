// What a new target takes from local memory and from older targets under it: the recent uploads there become
// its dirty regions, older targets of its kind lend it their pixels or are trimmed or removed, and a GPU clear
// the renderer recorded tells the caller that nothing needs loading.

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

// Half a 32-block page. A new depth target that reaches fewer blocks than this into a later target
// that still has valid pixels leaves it alone.
constexpr uint32_t kMinimumOverlapBlocks = 16;

// Truncates each edge towards zero, so at scale 1.5 an edge at 5 lands on 7.
GSRect scaledTruncated(const GSRect& r, float scale) {
    const auto s = [scale](int32_t v) { return static_cast<int32_t>(static_cast<float>(v) * scale); };
    return {s(r.left), s(r.top), s(r.right), s(r.bottom)};
}

// A draw counter as the log compares it: its low 32 bits, sign-extended.
int64_t logClock(uint64_t drawNumber) {
    return static_cast<int32_t>(static_cast<uint32_t>(drawNumber));
}

}  // namespace

// Works in two stages. First the upload log decides what must be loaded from memory and whether
// GPU clears account for it; then each older target in the lists is kept, trimmed, copied from or
// removed. A true result needs at least one log record that counted, and only GPU clears among
// those. Source may be null; when it was made from an older target, it is repointed or given a
// texture of its own before that target goes.
bool GSTextureCache::PreloadTarget(GIFRegTEX0 tex0, GSSize size, GSSize validSize, bool isFrame, bool preload,
                                   bool preserveTarget, const GSRect& drawRect, Target* target, Source* source) {
    const GSRect newRect{0, 0, size.width, size.height};
    const GSRect valid0{0, 0, validSize.width, validSize.height};
    const uint32_t P = tex0.psm(), TBP0 = tex0.tbp0(), TBW = tex0.tbw();
    const GSPixelFormatInfo& f = GSFormatOf(P);
    const uint32_t mask = GSPsmChannelMask(P);
    const bool allowLinear = f.transferBitsPerPixel > 15;
    std::vector<GSUploadRecord>& log = m_state.uploads;
    bool result = false, seen = false;

    // With a width of 0 a second page row has no defined start, so such a buffer is accepted only
    // if it fits in one page.
    const bool fitsOnePage = size.width <= f.pageSize.width && size.height <= f.pageSize.height;
    if ((TBW != 0 || fitsOnePage) && !(ActiveGSOptions.UserHacks_DisableDepthSupport && f.isDepth)) {
        const uint32_t rectEnd = GSLocalMemory::RectEndBlockUnwrapped(TBP0, TBW, P, newRect);
        // The end block is derived from the valid rectangle, so it has to be recomputed after the
        // rectangle grows and before the translations below use it.
        target->validRect = target->validRect == GSRect{} ? valid0 : GSRectUnion(target->validRect, valid0);
        target->RecomputeEndBlock();

        if (!isFrame && !preload) {
            // A draw that covers exactly the valid area and keeps nothing needs no pixels from
            // memory, so the log is not searched for it.
            if ((preserveTarget || !(drawRect == valid0)) && !log.empty()) {
                // The window is measured back from the newest upload, not from the current draw.
                const int64_t newest = logClock(log.back().drawNumber);
                GSRect written;
                bool any = false;
                for (size_t i = log.size(); i-- > 0;) {
                    const GSUploadRecord r = log[i];
                    // The walk goes from newest to oldest, so the first record outside the window
                    // ends it.
                    if (newest - logClock(r.drawNumber) > static_cast<int64_t>(kGSUploadLogWindow)) break;
                    const uint32_t dbp = r.bitbltbuf.dbp(), dbw = r.bitbltbuf.dbw(), dpsm = r.bitbltbuf.dpsm();
                    const uint32_t rs = GSLocalMemory::RectStartBlock(dbp, dbw, dpsm, r.rect);
                    const uint32_t re = GSLocalMemory::RectEndBlockUnwrapped(dbp, dbw, dpsm, r.rect);
                    // The new target goes first because CheckOverlap handles wrapping for its
                    // first range only.
                    if (!CheckOverlap(TBP0, rectEnd, rs, re) || !GSPsmBitsCompatible(dpsm, P)) continue;

                    GSRect here;
                    // Layouts that cannot be translated page by page use the upload's rectangle
                    // unchanged when the bases agree, and a general mapping otherwise.
                    if (!CanTranslateLayouts(dbp, dbw, dpsm, r.rect, TBP0, P, TBW))
                        here = dbp == TBP0
                                   ? r.rect
                                   : MapRectAcrossLayouts({{dpsm, dbp, dbw, r.rect}, {P, TBP0, TBW, target->validRect}})
                                         .rect;
                    else if (GSFormatOf(dpsm).isDepth == f.isDepth)
                        here = TranslateRectIntoTarget(*target, dbp, dpsm, dbw, r.rect, true);
                    else
                        here = TranslateRectIntoTarget(*target, dbp & 0x3FE0, dpsm, dbw,
                                                       GSRectAlignedOutward(r.rect, GSFormatOf(dpsm).pageSize), true);
                    written = any ? GSRectUnion(written, here) : here;
                    // One ordinary upload among the records visited makes the result false for
                    // good, since its pixels must be loaded.
                    result = (seen ? result : true) && r.kind == kGSUploadKindGpuClear;
                    any = seen = true;

                    if (dbp <= TBP0 && re >= rectEnd) {
                        // The upload covers the whole target.
                        if (dbp == TBP0 && dbw == TBW && dpsm == P) target->SetOrMergeValidRect(r.rect, true);
                        // Only an upload with exactly the target's block range leaves the log; a
                        // larger one may still matter to other buffers. The break has to follow
                        // the erase, as the walk does not go on over the changed log.
                        if (dbp == TBP0 && re == rectEnd) log.erase(log.begin() + static_cast<std::ptrdiff_t>(i));
                        break;
                    }
                    // Once the union of uploads covers the new rectangle, older records cannot
                    // enlarge the dirty area.
                    if (GSRectClampedInto(written, newRect) == newRect) break;
                }
                const GSRect dirty = GSRectClampedInto(written, newRect);
                // A draw that keeps what memory holds needs all of it.
                if (preserveTarget)
                    target->AddDirtyRegion(newRect, P, TBW, mask, allowLinear);
                else if (any && GSRectIsProper(dirty))
                    target->AddDirtyRegion(dirty, P, TBW, mask, allowLinear);
            } else if (preserveTarget) {
                target->AddDirtyRegion(newRect, P, TBW, mask, allowLinear);
            }
        } else {
            // A frame or an explicit preload loads the whole rectangle, so the log is only asked
            // for a GPU clear from this draw or the one before. With the counter at 100, records
            // from draw 99 on qualify.
            for (size_t i = log.size(); i-- > 0 && log[i].drawNumber + 1 >= GSState::drawCounter;) {
                const GSUploadRecord& r = log[i];
                if (r.kind == kGSUploadKindGpuClear && r.bitbltbuf.dbp() == TBP0 && r.bitbltbuf.dbw() == TBW) {
                    // The matching clear is consumed. r refers into the vector and is invalid
                    // after the erase, so the loop must end here.
                    log.erase(log.begin() + static_cast<std::ptrdiff_t>(i));
                    result = seen = true;
                    break;
                }
            }
            target->AddDirtyRegion(newRect, P, TBW, mask, allowLinear);
        }
    }

    // Older targets under the new one.
    const GSRect V = GSRectIsProper(target->validRect) ? target->validRect : valid0;
    const uint32_t vEnd = GSLocalMemory::RectEndBlockUnwrapped(TBP0, TBW, P, V);
    const uint32_t D = TBP0;
    GSDevice& device = *ActiveGSDevice;
    for (TargetList& list : targetLists) {
        for (uint16_t i = list.First(); i != FastList<Target*>::kEnd;) {
            // Read before anything else, because removing t frees the entry that links to the next
            // one.
            const uint16_t next = list.Next(i);
            Target* t = list.Value(i);
            const auto remove = [&] { DeleteTargetAt(t->type, i); };
            if (t == target) {
                i = next;
                continue;
            }
            const uint32_t S = t->TEX0.tbp0(), E = t->UnwrappedEndBlock();
            const uint32_t tbw = t->TEX0.tbw(), tpsm = t->TEX0.psm();
            const GSPixelFormatInfo& tf = GSFormatOf(tpsm);
            const bool overlaps = BlockRangeOverlapsRect(S, E, TBP0, TBW, P, V);
            // A source made from t shares its fate: t must not be deleted while the source still
            // depends on its texture.
            const bool madeFromT = source && source->fromTargetPtr == t;

            if (!f.isDepth) {
                const uint32_t w1 = std::max<uint32_t>(1, TBW), w2 = std::max<uint32_t>(1, tbw);
                // Blocks in one page row of t: a width of 10 with 64-pixel pages gives 10 * 32 =
                // 320. Distances that are multiples of this fall on a row boundary, where t can be
                // cut cleanly.
                const uint32_t rowBlocks = (w2 * 64 / static_cast<uint32_t>(tf.pageSize.width)) * 32;
                if (tpsm == P && overlaps) {
                    const uint32_t pageOffset = (S > D ? S - D : D - S) / 32;
                    if (w1 == w2) {
                        const int32_t drawPages = GSCeilDiv(drawRect.right - drawRect.left, f.pageSize.width);
                        // The bases are in different columns and the draw would run past the right
                        // edge: with width 10, column 3 and 8 pages drawn, 11 exceeds 10. Such a
                        // target is dropped if it also has loads pending.
                        if (pageOffset % w1 != 0 &&
                            static_cast<int32_t>(w1) < drawPages + static_cast<int32_t>(pageOffset % w1) &&
                            !t->dirtyRegions.empty()) {
                            remove();
                            i = next;
                            continue;
                        }
                        // E is inclusive, hence the + 1: a target on blocks 0 to 639 has its lower
                        // half at block 320.
                        if (D == S + (E - S + 1) / 2 && tbw == TBW && TBW != 0) {
                            // The new target is the lower half of an older one.
                            GSRect upper = t->validRect;
                            upper.bottom /= 2;
                            // Pixels are worth copying only if the caller wants them kept, both
                            // textures share type and scale, and something was drawn below the
                            // upper half.
                            if (preserveTarget && t->scale == target->scale && t->type == target->type &&
                                !GSRectCovers(upper, t->drawnRect)) {
                                const GSRect lower = GSRectClampedInto(
                                    GSRectClampedInto(GSRectMoved(upper, 0, upper.bottom), t->drawnRect),
                                    {0, 0, size.width, upper.bottom + size.height});
                                const GSRect scaled = scaledTruncated(lower, target->scale);
                                const GSRect there = GSRectMoved(scaled, 0, -upper.bottom);
                                // If t is itself still waiting to load this area, its texture
                                // holds nothing current to copy, so the load is passed on to the
                                // new target.
                                if (!t->dirtyRegions.empty() &&
                                    GSRectCovers(t->dirtyRegions.BoundingRect(t->TEX0.raw, t->unscaledSize), scaled)) {
                                    target->AddDirtyRegion(there, P, TBW, mask, allowLinear);
                                } else {
                                    // Pending loads go in before the copy; left until later, they
                                    // would overwrite the copied pixels. If the copy covers the
                                    // new target's whole valid area, its own loads are simply
                                    // discarded.
                                    UploadDirtyRegions(*t, false);
                                    if (GSRectCovers(there, target->validRect))
                                        target->dirtyRegions.clear();
                                    else
                                        UploadDirtyRegions(*target, false);
                                    // The copied pixels bring their channel and alpha state with
                                    // them, replacing that of the new target.
                                    target->validRGB = t->validRGB;
                                    target->validAlphaLow = t->validAlphaLow;
                                    target->validAlphaHigh = t->validAlphaHigh;
                                    target->alphaMax = t->alphaMax;
                                    target->alphaMin = t->alphaMin;
                                    target->rtaCorrected = t->rtaCorrected;
                                    device.CopyTextureRect(t->texture, target->texture, scaled, 0, 0);
                                }
                            }
                            // The older target keeps the upper half only, so the two no longer
                            // claim the same memory. The function returns at once, leaving the
                            // remaining older targets as they are.
                            t->ClampValidRect(upper);
                            return seen && result;
                        }
                        if (D < S && S < vEnd) {
                            // t starts inside the new target: its pixels move in at their page offset.
                            const uint32_t pages = std::min((E - S + 1) / 32, (vEnd - S) / 32);
                            const int32_t pageH = tf.pageSize.height;
                            int32_t height = static_cast<int32_t>((pages + w1 - 1) / w1) * pageH;
                            // Only full page rows can move as one rectangle: 20 pages at width 10
                            // make 2 rows, while 25 would leave half a row over, so t stays
                            // untouched.
                            if (height == 0 || pages % w1 != 0) {
                                i = next;
                                continue;
                            }
                            const int32_t yOffset = static_cast<int32_t>(pageOffset / w1) * pageH;
                            // The page rows give way to t's real valid height. The two widths can
                            // differ here only as 0 and 1, which the std::max above made equal.
                            if (tbw == TBW) height = t->validRect.bottom;
                            const int32_t needed = height + yOffset;
                            // The new target must be tall enough for t's rows at their offset. If
                            // it cannot grow, t keeps its pixels and its place in the list.
                            if (target->unscaledSize.height < needed &&
                                !ResizeTexture(*target, target->unscaledSize.width, needed, true, false, {}, false)) {
                                ConsoleDevWarningf("Failed to resize target on preload? Draw %lld",
                                                   static_cast<long long>(GSState::drawCounter));
                                i = next;
                                continue;
                            }
                            const int32_t xOffset = static_cast<int32_t>(pageOffset % w1) * tf.pageSize.width;
                            const GSRect area{t->validRect.left, yOffset, t->validRect.right, needed};
                            // Pixels in an area the draw touches are not fetched from t when the
                            // log already supplied the contents, or when the caller asked neither
                            // to keep nor to preload them.
                            const bool drawnOver = (seen || (!preserveTarget && !preload)) &&
                                                   GSRectIsProper(GSRectClampedInto(area, drawRect));
                            if (!drawnOver && t->scale == target->scale) {
                                // Both targets take their pending loads first: t so that the copy
                                // reads current pixels, the new target so that a later load does
                                // not cover what is copied.
                                UploadDirtyRegions(*t, false);
                                UploadDirtyRegions(*target, false);
                                target->validRGB |= t->validRGB;
                                target->validAlphaLow |= t->validAlphaLow;
                                target->validAlphaHigh |= t->validAlphaHigh;
                                const float s = target->scale;
                                const int32_t x = static_cast<int32_t>(xOffset * s),
                                              y = static_cast<int32_t>(yOffset * s);
                                const int32_t width =
                                    std::max(0, std::min(t->texture->width, target->texture->width) - x);
                                const int32_t rows = static_cast<int32_t>((needed - yOffset) * s);
                                const GSRect from{0, 0, width, rows};
                                // When t lacks valid colour or alpha, a masked draw writes only
                                // the channels it does have and leaves the new target's others
                                // alone. A plain copy would carry all of them across.
                                if (!t->validRGB || !t->HasValidAlpha()) {
                                    const bool rgb = t->validRGB;
                                    device.StretchCopyMasked(
                                        t->texture, GSRectNormalised(from, {t->texture->width, t->texture->height}),
                                        target->texture, GSRectToFloat(GSRectMoved(from, x, y)), rgb, rgb, rgb,
                                        t->HasValidAlpha(), 32, 32);
                                } else {
                                    // The copy is cut to the room left in the destination to the
                                    // right of x and below y.
                                    const GSRect cut = GSRectClampedInto(
                                        from, {0, 0, target->texture->width - x, target->texture->height - y});
                                    device.CopyTextureRect(t->texture, target->texture, cut, static_cast<uint32_t>(x),
                                                           static_cast<uint32_t>(y));
                                }
                            }
                            // The source has to be repointed before t is removed. It now reads
                            // from the new target, marked as a shared texture because it no longer
                            // owns one.
                            if (madeFromT) {
                                if (!source->sharedTexture && source->texture && source->texture != t->texture) {
                                    targetMemoryUsage -= CountedBytes(source->texture);
                                    device.ReturnTextureToPool(source->texture);
                                }
                                source->fromTargetPtr = target;
                                source->texture = target->texture;
                                source->sharedTexture = 1;
                                // The source's region was relative to t's origin, which now sits
                                // at xOffset, yOffset in the new target, so the region moves by
                                // the same amount.
                                const GSRect moved = GSRectMoved(
                                    source->region.RectFor(source->unscaledSize.width, source->unscaledSize.height),
                                    xOffset, yOffset);
                                source->region.SetX(moved.left, moved.right);
                                source->region.SetY(moved.top, moved.bottom);
                            }
                            // t goes whether or not its pixels were copied, since the new target
                            // now stands for that memory.
                            remove();
                            i = next;
                            continue;
                        }
                    } else if (!(source && source->targetDirect && madeFromT)) {
                        if (S < D && E <= vEnd) {
                            if ((D - S) % rowBlocks == 0) {
                                // t keeps the rows above the new base. A distance of 640 blocks
                                // with 320 to a row leaves 2 page rows, and a t with nothing left
                                // is removed.
                                t->ClampValidRect({0, 0, t->unscaledSize.width,
                                                   static_cast<int32_t>((D - S) / rowBlocks) * tf.pageSize.height});
                                if (!GSRectIsProper(t->validRect)) remove();
                            }
                        } else if (!preserveTarget && t->age >= 1) {
                            remove();
                        }
                    }
                } else if (S == D && E <= vEnd && !(source && source->fromTarget && madeFromT)) {
                    remove();
                } else if (overlaps) {
                    // Another format begins part way down t, on a row boundary, so t is cut there.
                    // A t left empty keeps its old drawn rectangle and end block.
                    if (S < D && (D - S) % rowBlocks == 0) {
                        t->validRect.bottom = std::min(t->validRect.bottom,
                                                       static_cast<int32_t>((D - S) / rowBlocks) * tf.pageSize.height);
                        if (!(t->validRect == GSRect{})) {
                            t->ClampDrawnRect(t->validRect);
                            t->RecomputeEndBlock();
                        }
                    } else if (S >= D && (vEnd - S) % rowBlocks == 0) {
                        // The part of t below the new target stays; its rows move up to its new base.
                        const int32_t rows = static_cast<int32_t>((vEnd - S) / rowBlocks) * tf.pageSize.height;
                        const float s = t->scale;
                        GSTexture* moved = device.TakeFromPoolOrAllocate(
                            target->texture->usage, static_cast<int32_t>(std::ceil(t->unscaledSize.width * s)),
                            static_cast<int32_t>(std::ceil(t->unscaledSize.height * s)), 1, target->texture->format,
                            true, true);
                        // The base moves down by the covered rows, so the valid height shrinks by
                        // the same number and the end block is recomputed from the new pair.
                        t->validRect.bottom -= rows;
                        t->TEX0 = GSTex0WithBase(t->TEX0, S + (vEnd - S));
                        t->RecomputeEndBlock();
                        if (moved) {
                            // The first surviving row has to land at y = 0, because texture rows
                            // are counted from the new base.
                            device.CopyTextureRect(
                                t->texture, moved,
                                {0, static_cast<int32_t>(rows * s), static_cast<int32_t>(t->unscaledSize.width * s),
                                 static_cast<int32_t>(t->unscaledSize.height * s)},
                                0, 0);
                            targetMemoryUsage += CountedBytes(moved);
                            targetMemoryUsage -= CountedBytes(t->texture);
                            // The exchange installs the new texture and hands back the old one,
                            // whose size has already been taken off the total.
                            device.ReturnTextureToPool(std::exchange(t->texture, moved));
                        }
                    }
                }
                i = next;
                continue;
            }

            // A depth target over older depth or colour targets sharing its bits.
            if (!overlaps || !GSPsmBitsOverlap(tpsm, P) || S == D) {
                i = next;
                continue;
            }
            const uint32_t w2 = std::max<uint32_t>(1, tbw);
            if (S > D) {
                // If t does not start at the left edge of a page row, counted in its own width,
                // its covered part is not a set of full rows and t is left alone.
                if (((S - D) / 32) % w2 != 0) {
                    i = next;
                    continue;
                }
                // The new format writes no alpha, so a t with valid alpha still holds something of
                // use. It survives, losing only its colour flag, and that only if it is a depth
                // target too.
                if (mask == 0x7 && t->HasValidAlpha()) {
                    if (tf.isDepth == f.isDepth) t->validRGB = 0;
                    i = next;
                    continue;
                }
                // Page rows of t under the new target, with the distance rounded up to pages: vEnd
                // - S = 639 gives 20 pages, which at width 10 is 2 rows.
                const int32_t rows = static_cast<int32_t>(((vEnd - S + 31) / 32) / w2) * tf.pageSize.height;
                // The overlap is measured on full pages of the new target only, so a partly used
                // last page row does not count. It is signed because that shortened range may end
                // before S.
                GSRect vPages = V;
                vPages.bottom = vPages.bottom / f.pageSize.height * f.pageSize.height;
                const int64_t overlap = int64_t{GSLocalMemory::RectEndBlock(TBP0, TBW, P, vPages)} + 1 - int64_t{S};
                const bool enough = overlap >= kMinimumOverlapBlocks;
                if (rows < t->unscaledSize.height) {
                    if (!enough) {
                        i = next;
                        continue;
                    }
                    // t continues below the covered rows, so it loses its top: the base moves to
                    // the block where row number rows starts, and the valid height shrinks to
                    // match. The std::max calls keep the rectangle from turning inside out when
                    // nothing is left; such a t falls through to the removal below.
                    t->TEX0 =
                        GSTex0WithBase(t->TEX0, GSLocalMemory::RectStartBlock(
                                                    S, tbw, tpsm, {0, rows, t->validRect.right, t->validRect.bottom}));
                    t->validRect.bottom -= rows;
                    t->validRect.right = std::max(t->validRect.right, t->validRect.left);
                    t->validRect.bottom = std::max(t->validRect.bottom, t->validRect.top);
                    t->ClampDrawnRect(t->validRect);
                    t->RecomputeEndBlock();
                    if (GSRectIsProper(t->validRect)) {
                        if (GSTexture* moved = device.ObtainTextureLike(*t->texture, false, true)) {
                            const float s = t->scale;
                            // Moves the remaining rows to the top of a texture of the same kind,
                            // so that row 0 matches the new base again.
                            device.CopyTextureRect(
                                t->texture, moved,
                                {0, static_cast<int32_t>(rows * s), t->texture->width, t->texture->height}, 0, 0);
                            GSTexture* old = std::exchange(t->texture, moved);
                            if (madeFromT) {
                                // The source keeps the pixels it was made from.
                                source->texture = old;
                                source->targetDirect = 0;
                                source->sharedTexture = 0;
                                targetMemoryUsage += CountedBytes(moved);
                            } else {
                                device.ReturnTextureToPool(old);
                            }
                        }
                        i = next;
                        continue;
                    }
                } else if (!enough && GSRectIsProper(t->validRect)) {
                    i = next;
                    continue;
                }
                if (madeFromT) {
                    // The source keeps t's texture, now a texture of its own.
                    source->texture = std::exchange(t->texture, nullptr);
                    source->fromTargetPtr = nullptr;
                    source->targetDirect = 0;
                    source->sharedTexture = 0;
                    const uint64_t bytes = CountedBytes(source->texture);
                    targetMemoryUsage -= bytes;
                    sourceMemoryUsage += bytes;
                }
                remove();
                i = next;
                continue;
            }
            // t starts before the new target.
            if (tbw != TBW) {
                i = next;
                continue;
            }
            const uint32_t pageOffset = (D - S) / 32;
            const uint32_t w = std::max<uint32_t>(1, TBW);
            // The new target would run over the right edge of t's rows: with width 10, page offset
            // 23 gives column 3, and 8 pages from there need 11. t is left alone.
            if (TBW < pageOffset % w + static_cast<uint32_t>(V.right / 64)) {
                i = next;
                continue;
            }
            if (ActiveGSOptions.TargetInsideLookupLevel != 0 && t->ContainsRect(TBP0, TBW, P, V) &&
                tf.bitsPerPixel == f.bitsPerPixel) {
                // The new target is the older one's area seen from inside: it takes the older one's place.
                target->TEX0 = GSTex0WithBase(target->TEX0, S);
                target->validRect = t->validRect;
                target->drawnRect = t->drawnRect;
                target->endBlock = t->endBlock;
                target->PublishRange();
                // The colour flag passes from t to the new target, so only one of them claims
                // those bits. t itself stays in the list, marked as aliased.
                target->validRGB = 1;
                t->validRGB = 0;
                t->depthAliased = 1;
                // The texture must have t's size before the whole of t is converted into it.
                ResizeTexture(*target, t->unscaledSize.width, t->unscaledSize.height, true, false, {}, false);
                const uint32_t tb = f.transferBitsPerPixel;
                device.StretchCopyConverting(
                    t->texture, {0, 0, 1, 1}, target->texture,
                    {0, 0, t->unscaledSize.width * target->scale, t->unscaledSize.height * target->scale}, false,
                    tb == 16 ? 16 : 32, tb);
                // Ends only the current list. The next list is still checked against V, D and
                // vEnd, which were taken before the base changed.
                break;
            }
            // Without containment t keeps the page rows above the new base: offset 23 at width 10
            // leaves 2 rows.
            t->validRect.bottom =
                std::min(t->validRect.bottom, static_cast<int32_t>(pageOffset / w) * tf.pageSize.height);
            if (!(t->validRect == GSRect{})) {
                t->ClampDrawnRect(t->validRect);
                t->RecomputeEndBlock();
            }
            i = next;
        }
    }
    return seen && result;
}
