// Targets as texture sources: the colour target whose GPU texture holds the texels a draw samples (the same
// pixels, a channel shuffle, palette indices, or a texture inside a larger buffer), found while stale targets
// are deleted, short ones grown and dirty ones brought up to date; depth targets when no colour target fits,
// and the depth targets that serve textures in depth formats.

#include <algorithm>

#include "common/Console.h"
#include "moltra/GS/GSGlobals.h"
#include "moltra/GS/GSNames.h"
#include "moltra/GS/GSState.h"
#include "moltra/GS/Renderers/HW/GSRectOps.h"
#include "moltra/GS/Renderers/HW/GSRendererHW.h"
#include "moltra/GS/Renderers/HW/GSTextureCache.h"
#include "moltra/GS/Renderers/HW/GSTextureCacheBlocks.h"

namespace {

constexpr uint32_t kColourChannels = 0x7;
constexpr uint32_t kAlphaChannel = 0x8;
constexpr uint32_t kAllChannels = 0xF;
constexpr uint32_t kWrapRepeat = 0;
constexpr uint32_t kWrapRegionClamp = 2;
constexpr uint32_t kWrapRegionRepeat = 3;
constexpr int32_t kFullRegionCap = 1022;

// The texture's width in pages of its format: max(64, width x 64) / page width.
int32_t pagesAcross(uint32_t bw, uint32_t psm) {
    // A width of 0 counts as 64 pixels. With 64-pixel pages a width of 10 gives 640 / 64 = 10,
    // with 128-pixel pages 5; there a width of 1 gives 0, so step 8 raises the result to at least
    // 1.
    return std::max<int32_t>(64, static_cast<int32_t>(bw) * 64) / GSFormatOf(psm).pageSize.width;
}

// The target's PSM as its data reads: C_24 as C_32 (and Z_24 as Z_32) with valid alpha, C_32 as C_24 without.
uint32_t effectiveFormat(const GSTextureCache::Target& t) {
    const uint32_t p = t.TEX0.psm();
    if (t.HasValidAlpha()) return p & ~1u;
    return p == psm::C_32 ? psm::C_24 : p;
}

bool repeatsOn(uint32_t mode) {
    return mode == kWrapRepeat || mode == kWrapRegionRepeat;
}

// Left and top rounded down, right and bottom up, to multiples of the size.
GSRect roundedOut(const GSRect& r, const GSSize& size) {
    return {r.left / size.width * size.width, r.top / size.height * size.height,
            GSCeilDiv(r.right, size.width) * size.width, GSCeilDiv(r.bottom, size.height) * size.height};
}

}  // namespace

// Works out the range of alpha the draw can sample after TEXA expansion. 32-bit texels keep the
// stored alpha, 24-bit ones take TA0, and 16-bit ones take TA0 or TA1 by their alpha bit. For the
// expanded formats AEM lowers the minimum to 0, since black texels may turn transparent.
void GSTextureCache::TakeTargetAlphaRange(Source& s, const Target& t, GIFRegTEXA texa, bool is32Bit) {
    const uint32_t ta0 = texa.ta0(), ta1 = texa.ta1();
    const bool aem = texa.aem();
    s.alphaRangeValid = 1;
    if ((s.TEX0.psm() & 0xF) == 1) {
        s.alphaMin = static_cast<uint8_t>(aem ? 0 : ta0);
        s.alphaMax = static_cast<uint8_t>(ta0);
        return;
    }
    s.alphaMin = static_cast<uint8_t>(t.alphaMin);
    s.alphaMax = static_cast<uint8_t>(t.alphaMax);
    if (is32Bit) return;
    // If bit 7 differs between the bounds, both TA0 and TA1 can appear: 0x00 and 0x80 differ, so
    // the range spans the two registers. If it agrees, as for 0x80 and 0x80, one register supplies
    // the alpha.
    if (((t.alphaMin ^ t.alphaMax) & 0x80) != 0) {
        s.alphaMin = static_cast<uint8_t>(aem ? 0 : std::min(ta0, ta1));
        s.alphaMax = static_cast<uint8_t>(std::max(ta0, ta1));
    } else {
        const uint32_t v = (t.alphaMax & 0x80) ? ta1 : ta0;
        s.alphaMin = static_cast<uint8_t>(aem ? 0 : v);
        s.alphaMax = static_cast<uint8_t>(v);
    }
}

// Goes through the colour targets, bringing candidates up to date on the way, then through the
// depth targets if nothing was found. A target at the texture's base can end the search at once;
// one that holds the texture further in is recorded while the search goes on for one drawn more
// recently. r.x and r.y give the shift from texture to target coordinates, and r.source is filled
// by the depth search alone.
GSTextureCache::TargetSearch GSTextureCache::SearchTargetsForSource(bool searchDepth, GIFRegTEX0 tex0, GIFRegTEXA texa,
                                                                    GIFRegCLAMP clamp, const GSRect& rect,
                                                                    SourceRegion region, bool possibleShuffle,
                                                                    bool linear, const GIFRegFRAME& frame,
                                                                    bool requiresColor, bool requiresAlpha) {
    TargetSearch r;
    const GSRenderOptions& options = ActiveGSOptions;
    const uint32_t psm = tex0.psm(), tbp = tex0.tbp0(), tbw = tex0.tbw();
    const GSPixelFormatInfo& fmt = GSFormatOf(psm);
    const uint32_t texMask = GSPsmChannelMask(psm);
    const GSSize bs = fmt.blockSize, page = fmt.pageSize;
    const GSRect read{region.HasX() ? region.Left() : 0, region.HasY() ? region.Top() : 0, rect.right, rect.bottom};
    const GSRect readLinear = linear ? GSRect{read.left, read.top, read.right - 1, read.bottom - 1} : read;
    // The left and top go down to a block edge, the right and bottom to the nearest one: with
    // 8-pixel blocks 67 gives 64 and 68 gives 72. std::max keeps at least one texel when rounding
    // would leave nothing.
    const GSRect block{read.left & ~(bs.width - 1), read.top & ~(bs.height - 1),
                       std::max(read.left + 1, (read.right + bs.width / 2) & ~(bs.width - 1)),
                       std::max(read.top + 1, (read.bottom + bs.height / 2) & ~(bs.height - 1))};
    const int32_t texPages = pagesAcross(tbw, psm);
    const uint32_t frameBase = frame.fbp() * 32;
    const std::vector<GSUploadRecord>& uploads = m_state.uploads;
    const uint32_t readLastBlock = GSLocalMemory::RectEndBlockUnwrapped(tbp, tbw, psm, read);
    GSRendererHW* renderer = dynamic_cast<GSRendererHW*>(&m_state);

    TargetList& list = targetLists[kColorTarget];
    for (uint16_t i = list.First(); i != FastList<Target*>::kEnd;) {
        // Fetched before the body runs, because DeleteTarget can take this entry out of the list.
        const uint16_t next = list.Next(i);
        Target& t = *list.Value(i);
        i = next;
        const uint32_t tpsm = t.TEX0.psm(), tbase = t.TEX0.tbp0(), twidth = t.TEX0.tbw();
        const GSPixelFormatInfo& tf = GSFormatOf(tpsm);
        const uint32_t tMask = GSPsmChannelMask(tpsm);

        // 1-2: in range, not older than the chosen one, on the same block of a page.
        if (!t.used || !BlockRangeOverlapsRect(tbase, t.UnwrappedEndBlock(), tbp, tbw, psm, block)) continue;
        if (r.chosen && r.target->DrawsAgo() < t.DrawsAgo()) continue;
        // A base inside a page needs the same offset within the target's page: 100 & 31 is 4,
        // which fits a target at 68 but not one at 64.
        if ((tbp & 31) != 0 && (tbp & 31) != (tbase & 31)) continue;

        // 3-4: a target the guest overwrote by an upload of the whole read at its base is stale.
        const bool staleCandidate = !t.dirtyRegions.empty() || !t.ValidAreaIntersectsRange(tbp, tbw, psm, read);
        // Deletion needs the same base and channels, a different width in pages, and a valid area
        // that isn't exactly the dirty bounds. Shuffles and 16-bit reads of 32-bit targets are
        // left out, since their layouts may differ and still share data.
        if (tbase == tbp && staleCandidate && tMask == texMask && !uploads.empty() && !possibleShuffle &&
            !(fmt.bitsPerPixel == 16 && tf.bitsPerPixel == 32) && pagesAcross(twidth, tpsm) != texPages &&
            t.validRect != t.dirtyRegions.BoundingRect(t.TEX0.raw, t.unscaledSize)) {
            bool stale = false;
            const uint64_t newest = uploads.back().drawNumber;
            for (size_t k = uploads.size(); k-- > 0;) {
                const GSUploadRecord& u = uploads[k];
                if (u.bitbltbuf.dbp() == tbp && GSPsmBitsCompatible(u.bitbltbuf.dpsm(), psm) &&
                    GSRectCovers(u.rect, read)) {
                    stale = true;
                    break;
                }
                // Checked after the match, so the first record of an older draw is still tested
                // and then ends the walk: with draw numbers 5, 7, 9, 9 the loop sees 9, 9 and 7.
                if (u.drawNumber != newest) break;
            }
            if (stale) {
                DeleteTarget(&t);
                continue;
            }
        }

        // 5: layouts.
        const uint32_t eff = effectiveFormat(t);
        const bool agree = GSPsmSameSwizzle(psm, eff) || (eff == psm::C_32 && fmt.bitsPerPixel == 16 && possibleShuffle);
        const bool inside = tbp >= tbase && tbp < t.UnwrappedEndBlock();
        const bool samePages = pagesAcross(twidth, tpsm) == texPages;
        const bool bitCompatible = GSPsmBitsCompatible(psm, tpsm);
        const bool halfMatches = (fmt.transferBitsPerPixel == 16) == !t.is32BitFormat;

        // 6: dirty regions the read needs.
        bool uploadedHere = false;
        if (agree && inside && !t.dirtyRegions.empty() && samePages) {
            GSRect mapped = readLinear;
            bool skipDecision = false;
            if (tbase < tbp) {
                if (CanTranslateLayouts(tbp, tbw, psm, mapped, tbase, tpsm, twidth)) {
                    // Colour and depth formats order the blocks within a page differently, so
                    // between them whole pages are mapped, from a page-aligned base.
                    if (fmt.isDepth == tf.isDepth) {
                        mapped = TranslateRectIntoTarget(t, tbp, psm, tbw, mapped, false);
                    } else {
                        // With different pixel sizes the edges are counted in target pages and
                        // turned into texture pages: a top of 40 and a bottom of 70, with 32-line
                        // target pages and 64-line texture pages, give 1 * 64 = 64 and 3 * 64 =
                        // 192.
                        const GSSize tp = tf.pageSize;
                        const GSRect pages =
                            fmt.bitsPerPixel == tf.bitsPerPixel
                                ? roundedOut(mapped, tp)
                                : GSRect{mapped.left / tp.width * page.width, mapped.top / tp.height * page.height,
                                         GSCeilDiv(mapped.right, tp.width) * page.width,
                                         GSCeilDiv(mapped.bottom, tp.height) * page.height};
                        mapped = TranslateRectIntoTarget(t, tbp & ~31u, psm, tbw, pages, false);
                    }
                    skipDecision = mapped == GSRect{};
                } else {
                    const TranslationResult m = MapRectAcrossLayouts(
                        {{psm, tbp, tbw, mapped}, {tpsm, tbase, twidth, {0, 0, t.validRect.right, t.validRect.bottom}}});
                    if (m.valid) mapped = m.rect;
                }
            }
            bool remembered = false;
            bool deleted = false;
            if (!skipDecision) {
                for (const DirtyRegion& d : t.dirtyRegions) {
                    const GSRect dr = d.RectInPsm(t.TEX0.raw, false);
                    if (!GSRectsMeet(dr, mapped)) continue;
                    // A region over the whole valid area, with the regions' channels together
                    // making up the target's, leaves no texture data worth keeping.
                    if (GSRectCovers(dr, t.validRect) && t.dirtyRegions.ChannelUnion() == tMask) {
                        deleted = true;
                    } else {
                        // False if the region covers the read and reaches beyond it: a dirty (0,
                        // 0, 64, 64) gives false for a read of (0, 0, 64, 32) and true for one of
                        // (0, 0, 128, 32). True forces the upload below.
                        remembered = !GSRectCovers(dr, mapped) || dr == mapped;
                    }
                    break;
                }
            }
            // Deleted after the loop because the loop walks the target's own dirtyRegions.
            if (deleted) {
                DeleteTarget(&t);
                continue;
            }
            if (bitCompatible && !possibleShuffle && halfMatches &&
                t.IntersectsRange(tbp, tbw, psm, mapped)) {
                GSRect grow = mapped;
                // Repeating coordinates come round again, so the right edge stops at the target's
                // buffer width: a width of 10 gives at most 640.
                if (repeatsOn(clamp.wms())) grow.right = std::min<int32_t>(grow.right, static_cast<int32_t>(twidth) * 64);
                if (repeatsOn(clamp.wmt())) {
                    const bool whole = t.dirtyRegions.empty() || twidth != tbw;
                    const GSRect measure =
                        whole ? GSRect{0, 0, 2 * t.validRect.right, 2 * t.validRect.bottom}
                              : t.dirtyRegions.BoundingRect(t.TEX0.raw, t.unscaledSize);
                    grow.bottom = std::min(grow.bottom, std::max(2 * t.validRect.bottom, measure.bottom));
                }
                GrowTargetToRect(t, grow, tbp, psm, tbw);
            }
            const GSRect bounds = t.dirtyRegions.BoundingRect(t.TEX0.raw, t.unscaledSize);
            // The upload is needed if the regions lack a channel the texture reads, as with dirty
            // colours 0x7 under a 0xF texture, because the read then mixes drawn and guest data.
            // Dirty data that surrounds the read in all its channels stays pending, and step 9
            // deals with it.
            if (GSRectsMeet(bounds, mapped) && ((t.dirtyRegions.ChannelUnion() & texMask) != texMask || remembered)) {
                UploadDirtyRegions(t, false);
                uploadedHere = true;
            }
        } else if (!possibleShuffle && tbase != frameBase && t.dirtyRegions.empty() && tbase == tbp && bitCompatible &&
                   samePages && halfMatches && !r.merge && t.IntersectsRange(tbp, tbw, psm, read)) {
            // 7: a clean target at the base grows to what the texture reads.
            if (fmt.bitsPerPixel == tf.bitsPerPixel && !GSRectCovers(t.validRect, block)) {
                const uint32_t channels = (requiresColor ? kColourChannels : 0) | (requiresAlpha ? kAlphaChannel : 0);
                // The area beyond the valid rectangle is marked dirty so that it gets loaded from
                // local memory. For valid (0, 0, 640, 224) and a block of (0, 0, 704, 256) the
                // strips are (640, 0, 704, 256) and (0, 224, 704, 256).
                const GSRect v = t.validRect;
                if (block.right > v.right)
                    t.AddDirtyRegion({v.right, v.top, block.right, std::max(block.bottom, v.bottom)}, tpsm, twidth,
                                     channels, false);
                if (block.bottom > v.bottom)
                    t.AddDirtyRegion({v.left, v.bottom, std::max(block.right, v.right), block.bottom}, tpsm, twidth,
                                     channels, false);
            }
            GSRect grow = read;
            if (repeatsOn(clamp.wms())) grow.right = std::min<int32_t>(grow.right, static_cast<int32_t>(twidth) * 64);
            if (repeatsOn(clamp.wmt())) grow.bottom = std::min(grow.bottom, 2 * t.validRect.bottom);
            GrowTargetToRect(t, grow, tbp, psm, tbw);
        }

        // 8: a texture inside the target that wraps past its rows reads stale data.
        if (tbase != frameBase && !possibleShuffle && tbase < tbp && t.IntersectsRange(tbp, tbw, psm, read) &&
            tMask == texMask && !samePages) {
            const int32_t w = std::max(1, texPages), W = std::max(1, pagesAcross(twidth, tpsm));
            // The page of the target where the read begins. If its column plus the texture's width
            // passes the row, the texture runs into the next row: with W = 10 and a start of 5, 8
            // pages reach 13 and wrap, 4 pages reach 9 and fit.
            const int32_t start = read.left / page.width + (read.top / page.height) * std::max<int32_t>(1, tbw) +
                                  static_cast<int32_t>(tbp - tbase) / 32;
            if (start % W + w > W) {
                const uint32_t first = GSLocalMemory::RectStartBlock(tbp, tbw, psm, readLinear);
                const uint32_t last = GSLocalMemory::RectEndBlockUnwrapped(tbp, tbw, psm, readLinear);
                if (first > tbase && last < t.endBlock) {
                    DeleteTarget(&t);
                    continue;
                }
            }
        }

        // 9: palette textures never read a target whose dirty data they overlap.
        const bool dirtyLeft = !t.dirtyRegions.empty() && !uploadedHere;
        bool dirtyOverlap = false;
        if (dirtyLeft) {
            const GSRect bounds = t.dirtyRegions.BoundingRect(t.TEX0.raw, t.unscaledSize);
            dirtyOverlap = GSLocalMemory::BlockRangesOverlap(tbp, tbw, psm, block, tbase, twidth, tpsm, bounds);
            if (dirtyOverlap && (psm == psm::P_8 || psm == psm::P_4)) continue;
        }

        // 10: compatible layouts.
        const bool compatible =
            (bitCompatible && (twidth == tbw || (tbw <= 1 && read.bottom < page.height))) ||
            (possibleShuffle && tf.bitsPerPixel == 32 && (tbw == twidth || tbw == 2 * twidth || tbw < 3));

        // 11: a colour target aliasing depth takes the depth target's colour when the texture needs it.
        if (t.depthAliased && !t.validRGB &&
            ((fmt.transferBitsPerPixel >= 16 && requiresColor) || psm == psm::P_8 || psm == psm::P_4) &&
            (fmt.transferBitsPerPixel < 16 ? t.HasValidAlpha() : (!requiresAlpha || t.HasValidAlpha()))) {
            TargetList& depths = targetLists[kDepthTarget];
            for (uint16_t k = depths.First(); k != FastList<Target*>::kEnd; k = depths.Next(k)) {
                Target& z = *depths.Value(k);
                if (z.TEX0.tbp0() != tbase || !z.validRGB) continue;
                if (GSRectsMeet(z.dirtyRegions.BoundingRect(z.TEX0.raw, z.unscaledSize), block)) continue;
                if (!ResizeAndClean(t, z)) ConsoleDevWarningf("Failed to update dst matched texture");
                t.validRGB = 1;
                // The target now stands for the depth target's data, so it takes over its format
                // and width. The block range follows from TEX0 and has to be published again.
                t.TEX0 = z.TEX0;
                t.PublishRange();
                break;
            }
        }

        // 12: the exact path when the target shares bits at the texture's base.
        const bool exact = GSBitsOverlapAtBase(tbase, eff, tbp, psm) &&
                           !(dirtyLeft && !compatible && dirtyOverlap);
        if (exact) {
            // With a candidate in hand, a further target has to match width and format exactly to
            // replace it.
            if (r.chosen && (twidth != tbw || tpsm != psm)) continue;
            if (tf.bitsPerPixel == 32 && fmt.transferBitsPerPixel <= 8 && !possibleShuffle && twidth != tbw &&
                t.validRect.right != static_cast<int32_t>(tbw) * 64 && rect.bottom > page.height)
                continue;
            // These index layouts aren't sampled from the target: what was drawn goes back to
            // local memory, and the target is passed over.
            if (psm == psm::P_4 || (psm == psm::P_8H && tf.bitsPerPixel == 16)) {
                if (GSRectIsProper(t.drawnRect)) {
                    // The alpha returns to its uncorrected form before the read-back, so local
                    // memory gets the guest's values.
                    t.ConvertWithRtaDecorrection();
                    ReadTargetToLocalMemory(t, t.drawnRect);
                    // Marks the drawn data as written back, so a further search doesn't read it
                    // back again.
                    t.drawnRect = {};
                }
                continue;
            }
            if (possibleShuffle || t.ValidAreaIntersectsRange(tbp, tbw, psm, rect)) {
                const bool shuffle16 = fmt.bitsPerPixel == 16 && tf.bitsPerPixel == 32 && possibleShuffle;
                if (!t.HasValidDataForPsm(psm, requiresColor, requiresAlpha) && !shuffle16) continue;
                r.target = &t;
                r.chosen = true;
                r.merge = false;
                r.x = r.y = 0;
                // At this level a target that ends before the read does is kept, but the search
                // goes on for another.
                if (options.TargetInsideLookupLevel >= 2 && t.UnwrappedEndBlock() < readLastBlock) continue;
                return r;
            }
            // Remembered so that the depth search is skipped if nothing else is chosen.
            r.exactBaseRefused = true;
            continue;
        }

        // 14: the inside path.
        if (options.TargetInsideLookupLevel < 1 || t.age > 1) continue;
        const uint32_t bits = fmt.isDepth ? GSFormatOf(psm & ~0x30u).bitsPerPixel : fmt.bitsPerPixel;
        if (!(bits >= 16 || (bits == 8 && tf.bitsPerPixel >= 16))) continue;
        if (r.chosen && r.target->DrawsAgo() < t.DrawsAgo()) continue;
        uint32_t base = tbp;
        // A target that runs past the end of memory can hold the texture in its wrapped part, so
        // the base moves up by kBlockCount into the target's unwrapped numbering.
        if (tbase > readLastBlock && t.UnwrappedEndBlock() > kBlockCount) base += kBlockCount;
        // For a texture that starts inside the target this is its starting column: 480 blocks past
        // the base are 15 pages, and in a width of 10 that is column 5.
        const int32_t pageOffset = static_cast<int32_t>((base - tbase) / 32) % std::max<int32_t>(1, twidth);
        if (bits == tf.bitsPerPixel && twidth != tbw && block.bottom - block.top > page.height) continue;
        if (std::abs(static_cast<int32_t>(bits) - tf.bitsPerPixel) == 16 && !possibleShuffle) continue;
        // With a target width of 10 and a start in column 4, a block right edge of 448 needs 7
        // pages of 64; 11 exceeds the row, so the target is skipped.
        if (bits == 16 && tf.bitsPerPixel == 32 && tbw != 1 &&
            (GSCeilDiv(block.right, page.width) + pageOffset > static_cast<int32_t>(twidth) ||
             (tbw != twidth && block.bottom > page.height)))
            continue;
        if (!possibleShuffle && fmt.transferBitsPerPixel <= 8) {
            if (tMask != kAllChannels) continue;
            if (!(tf.bitsPerPixel == 16 && bits >= 16)) {
                // P_8 pages are 128 pixels wide, two width units each, so a width of 20 becomes 10
                // and matches a target 10 wide.
                const uint32_t inUnits = fmt.bitsPerPixel == 32 ? tbw : (tbw + 1) / 2;
                const bool fits = (inUnits <= twidth && block.bottom <= page.height) ||
                                  inUnits == std::max<uint32_t>(1, twidth);
                if (!fits || (tbw == 1 && bits <= 8)) continue;
            }
        }
        GSRect blocks = block;
        if ((psm & 0xF) == 2 && tf.bitsPerPixel >= 24) {
            if (!possibleShuffle) continue;
            // A 16-bit page holds twice the texels of a 32-bit one. With a doubled buffer width
            // the surplus is in the columns, (0, 0, 1280, 224) becoming (0, 0, 640, 224);
            // otherwise it is in the rows, (0, 0, 640, 448) becoming (0, 0, 640, 224).
            if (tbw == 2 * twidth) {
                blocks.left /= 2;
                blocks.right /= 2;
            } else {
                blocks.top /= 2;
                blocks.bottom /= 2;
            }
        }

        if (tbase < base) {
            // The texture starts inside the target.
            if (!region.bits && fmt.bitsPerPixel == 32 &&
                (blocks.right - blocks.left + 63) / 64 > static_cast<int32_t>(twidth) - pageOffset)
                continue;
            if (!possibleShuffle && !t.ContainsRect(tbp, tbw, psm, blocks)) continue;
            GSPoint offset{0, 0};
            bool placed = false;
            if (CanTranslateLayouts(tbp, tbw, psm, blocks, tbase, tpsm, twidth)) {
                GSRect translated;
                if (fmt.isDepth == tf.isDepth) {
                    translated = TranslateRectIntoTarget(t, tbp, psm, tbw, blocks, false);
                    offset = {translated.left - blocks.left, translated.top - blocks.top};
                } else {
                    const GSRect rounded = roundedOut(blocks, tf.pageSize);
                    translated = TranslateRectIntoTarget(t, tbp & ~31u, psm, tbw, rounded, false);
                    offset = {translated.left - rounded.left, translated.top - rounded.top};
                }
                const GSRect probe{offset.x, offset.y, translated.right, translated.bottom};
                // The valid area is moved up a row, (0, 0, 640, 224) becoming (0, -1, 640, 223),
                // which makes the test stricter at the bottom edge.
                const GSRect validUp{t.validRect.left, t.validRect.top - 1, t.validRect.right, t.validRect.bottom - 1};
                placed = GSRectsMeet(probe, validUp);
                if (placed && !t.dirtyRegions.empty())
                    placed = !GSRectCovers(t.dirtyRegions.BoundingRect(t.TEX0.raw, {translated.right, translated.bottom}),
                                           probe);
            } else {
                TranslationResult found = FindTargetOverlappingDirty(tbp, tbw, psm, blocks, &t);
                // An end block below the base means the target wraps round memory, so a second try
                // uses the texture's address one memory size higher.
                if (!found.valid && tbase > t.endBlock)
                    found = FindTargetOverlappingDirty(tbp + kBlockCount, tbw, psm, blocks, &t);
                placed = found.valid;
                offset = {found.rect.left, found.rect.top};
            }
            if (!placed || !t.HasValidDataForPsm(psm, requiresColor, requiresAlpha)) continue;
            r.target = &t;
            r.chosen = true;
            r.merge = false;
            r.x = offset.x;
            r.y = offset.y;
            // A shuffle that samples the frame it draws to takes this target at once; otherwise a
            // later entry may still be more recent.
            if (tbase == frameBase && possibleShuffle) return r;
            continue;
        }

        // The texture starts at or before the target's base.
        const GSSize readPage = page;
        bool onGrid = false;
        uint32_t firstBlock = 0;
        // Tests whether the region starts at a page corner at or after the target's base and fits
        // in its row, though the texture's base lies before the target. Take tbw 10, tbp 0, a
        // target at block 320 and 64 x 32 pages: a region at (128, 32), 256 wide, starts at page
        // 12, block 384, and distance 2 plus 4 pages stays within 10.
        if (tbp < tbase && region.HasX() && region.HasY() && region.Left() % readPage.width == 0 &&
            region.Top() % readPage.height == 0) {
            firstBlock = GSBlockAddress(psm, tbp, tbw, region.Left(), region.Top());
            const int32_t distance = static_cast<int32_t>(firstBlock - tbase) / 32;
            onGrid = firstBlock == tbase ||
                     (firstBlock > tbase && distance % std::max<int32_t>(1, tbw) +
                                                    (blocks.right - blocks.left) / readPage.width <=
                                                static_cast<int32_t>(tbw));
        }
        if (!onGrid) {
            if (options.TargetInsideLookupLevel < 2 || r.merge) {
                // Rounded inwards to whole blocks, so a partly read block at the edge needn't lie
                // inside the target: with 8-pixel blocks a left of 3 becomes 8 and a right of 61
                // becomes 56.
                const GSRect inward{(rect.left + bs.width - 1) & ~(bs.width - 1),
                                    (rect.top + bs.height - 1) & ~(bs.height - 1), rect.right & ~(bs.width - 1),
                                    rect.bottom & ~(bs.height - 1)};
                if (twidth != tbw || tf.bitsPerPixel != fmt.bitsPerPixel || !t.ContainsRect(tbp, tbw, psm, inward) ||
                    !t.HasValidDataForPsm(psm, requiresColor, requiresAlpha))
                    continue;
                r.target = &t;
                r.chosen = true;
                r.merge = false;
                const GSRect at = TranslateRectIntoTarget(t, tbp, psm, tbw, blocks, false);
                r.x = at.left;
                r.y = at.top;
                // A region of the texture's full size, each side capped at 1022 texels, region clamp.
                const uint64_t maxu = std::min(kFullRegionCap, (1 << tex0.tw()) - 1);
                const uint64_t maxv = std::min(kFullRegionCap, (1 << tex0.th()) - 1);
                // Laid out as a CLAMP register: both modes in bits 0 to 3, the upper bounds from
                // bits 14 and 34. The lower bounds stay 0, so the region starts at the texture's
                // origin. A tw of 10 gives 1023, cut to 1022; 9 gives 511.
                r.region = SourceRegion::FromClamp(tex0, {kWrapRegionClamp | kWrapRegionClamp << 2 | maxu << 14 |
                                                          maxv << 34});
                r.hasRegion = true;
                continue;
            }
            r.target = &t;
            r.x = r.y = 0;
            // r.chosen stays as it was. While set, merge keeps step 7 from growing later targets
            // and keeps the depth search out; a later target that is chosen clears it.
            r.merge = true;
            if (tbase == frameBase && possibleShuffle) return r;
            continue;
        }
        if (!t.HasValidDataForPsm(psm, requiresColor, requiresAlpha)) continue;
        r.target = &t;
        r.chosen = true;
        r.merge = false;
        const int32_t distance = static_cast<int32_t>(firstBlock - tbase) / 32;
        // The region's own start is taken off, since texture coordinates already contain it. In
        // the example above, distance 2 gives x = 128 - 128 = 0 and y = 0 - 32 = -32, so texel
        // (128, 32) lands at (128, 0) in the target.
        r.x = (distance % std::max<int32_t>(1, tbw)) * readPage.width - region.Left();
        r.y = (distance / std::max<int32_t>(1, tbw)) * readPage.height - region.Top();
        // If the frame begins at the texture's base, the renderer is given the pages between that
        // base and the target, 10 in the example. The search ends here because the draw has then
        // been adjusted to this target.
        if (renderer && frameBase == tbp) {
            const int32_t pages = static_cast<int32_t>(tbase - tbp) / 32;
            renderer->OffsetDrawByPages(pages, pages, r.x, r.y);
            return r;
        }
        if (tbase == frameBase && possibleShuffle) return r;
    }

    // Depth targets when no colour target was chosen.
    if (!r.chosen && !r.merge && searchDepth && !options.UserHacks_DisableDepthSupport && !r.exactBaseRefused) {
        TargetList& depths = targetLists[kDepthTarget];
        for (uint16_t k = depths.First(); k != FastList<Target*>::kEnd; k = depths.Next(k)) {
            Target& z = *depths.Value(k);
            if (z.age >= 2 || !z.used || !z.dirtyRegions.empty() || !GSPsmBitsOverlap(psm, z.TEX0.psm()) ||
                !z.ContainsRect(tbp, tbw, psm, block))
                continue;
            GIFRegTEX0 request = tex0;
            // Formats of more than 8 bits are asked for with the depth bits set, C_32 0x00
            // becoming 0x30. P_8 keeps its format and, outside a shuffle, needs a 32-bit target
            // with colour and both alpha halves valid.
            if (fmt.bitsPerPixel > 8) {
                request = GSTex0WithPsm(tex0, psm | 0x30);
            } else if (psm == psm::P_8 && !possibleShuffle &&
                       !(GSFormatOf(z.TEX0.psm()).bitsPerPixel == 32 && z.validAlphaLow && z.validAlphaHigh &&
                         z.validRGB)) {
                continue;
            }
            Source* s = FindCachedSource(false, request, texa, clamp, block, possibleShuffle, linear, frame,
                                         requiresColor, requiresAlpha, fmt.bitsPerPixel <= 8);
            if (!s) continue;
            // P_8H lies in 32-bit pixels, so the last argument above was false and the palette is
            // attached here.
            if (psm == psm::P_8H)
                AttachPalette(*s, fmt.paletteSize, true, m_state.localMemory.palette32(), true);
            r.source = s;
            return r;
        }
    }
    return r;
}

// Picks a depth target at the texture's base or around it, swaps it for a colour target at the
// same place if it lacks alpha the format needs, and wraps the result in a new Source. Without a
// candidate the result is null, or with fallback a source on a colour target or whatever
// ResolveDrawSource gives.
GSTextureCache::Source* GSTextureCache::FindDepthTargetSource(bool fallback, GIFRegTEX0 tex0, GIFRegTEXA texa,
                                                              GIFRegCLAMP clamp, const GSRect& rect,
                                                              SourceRegion region, bool possibleShuffle, bool linear,
                                                              const GIFRegFRAME& frame, bool requiresColor,
                                                              bool requiresAlpha, bool attachPalette) {
    const uint32_t psm = tex0.psm(), tbp = tex0.tbp0(), tbw = tex0.tbw();
    const GSPixelFormatInfo& fmt = GSFormatOf(psm);
    const GSSize bs = fmt.blockSize;
    const GSRect read{region.HasX() ? region.Left() : 0, region.HasY() ? region.Top() : 0, rect.right, rect.bottom};
    const GSRect block{read.left & ~(bs.width - 1), read.top & ~(bs.height - 1),
                       std::max(read.left + 1, (read.right + bs.width / 2) & ~(bs.width - 1)),
                       std::max(read.top + 1, (read.bottom + bs.height / 2) & ~(bs.height - 1))};

    Target* candidate = nullptr;
    bool insideCandidate = false;
    GSRect translated;
    TargetList& depths = targetLists[kDepthTarget];
    for (uint16_t k = depths.First(); k != FastList<Target*>::kEnd; k = depths.Next(k)) {
        Target& z = *depths.Value(k);
        if (!z.used || !(z.dirtyRegions.empty() || fallback)) continue;
        if (GSBitsOverlapAtBase(z.TEX0.tbp0(), z.TEX0.psm(), tbp, psm)) {
            // A target of age 0 ends the search. One of age 1 is held while a newer one may still
            // follow, and it replaces a target found merely to contain the texture.
            if (z.age == 0) {
                candidate = &z;
                insideCandidate = false;
                break;
            }
            if (z.age == 1) {
                candidate = &z;
                insideCandidate = false;
            }
        } else if (!candidate && tbp >= z.TEX0.tbp0() && tbp <= z.UnwrappedEndBlock() &&
                   CanTranslateLayouts(tbp, tbw, psm, block, z.TEX0.tbp0(), z.TEX0.psm(), z.TEX0.tbw())) {
            GSRect t;
            if (fmt.isDepth == GSFormatOf(z.TEX0.psm()).isDepth) {
                t = TranslateRectIntoTarget(z, tbp, psm, tbw, block, false);
            } else {
                t = TranslateRectIntoTarget(z, tbp & ~31u, psm, tbw, roundedOut(read, fmt.pageSize), false);
            }
            if (GSRectIsProper(t)) {
                candidate = &z;
                insideCandidate = true;
                translated = t;
            }
        }
    }

    // 24-bit formats have no alpha to miss, so they keep the depth target.
    if (candidate && fmt.transferBitsPerPixel != 24 && !candidate->HasValidAlpha()) {
        TargetList& colours = targetLists[kColorTarget];
        for (uint16_t k = colours.First(); k != FastList<Target*>::kEnd; k = colours.Next(k)) {
            Target& m = *colours.Value(k);
            if (m.age > 1 || m.TEX0.tbp0() != tbp || m.TEX0.tbw() != tbw || !m.HasValidAlpha()) continue;
            // The colour target needs colours too: from its own dirty regions if these cover it,
            // otherwise from the depth target, unless it has valid ones at the same size.
            if (m.DirtyCoversTarget(kColourChannels)) {
                UploadDirtyRegions(m, false);
            } else if (!(m.validRGB && m.unscaledSize.width == candidate->unscaledSize.width &&
                         m.unscaledSize.height == candidate->unscaledSize.height)) {
                if (m.unscaledSize.width != candidate->unscaledSize.width ||
                    m.unscaledSize.height != candidate->unscaledSize.height)
                    ResizeTexture(m, m.unscaledSize.width, m.unscaledSize.height, true, false, {}, false);
                ResizeAndClean(m, *candidate);
            }
            m.validRect = GSRectUnion(m.validRect, candidate->validRect);
            candidate = &m;
            // The replacement starts at the texture's base, so the translated rectangle no longer
            // applies.
            insideCandidate = false;
            break;
        }
    }

    if (!candidate) {
        if (!fallback) return nullptr;
        TargetList& colours = targetLists[kColorTarget];
        for (uint16_t k = colours.First(); k != FastList<Target*>::kEnd; k = colours.Next(k)) {
            Target& m = *colours.Value(k);
            if (m.age <= 1 && m.used && m.dirtyRegions.empty() &&
                GSBitsOverlapAtBase(m.TEX0.tbp0(), m.TEX0.psm(), tbp, psm)) {
                candidate = &m;
                break;
            }
        }
        if (!candidate)
            return ResolveDrawSource(false, tex0, texa, clamp, rect, nullptr, possibleShuffle, linear, frame,
                                     requiresColor, requiresAlpha);
    }

    Source* src = new Source(tex0, texa);
    ViewTarget(*src, *candidate);
    src->validRectFromTarget = candidate->validRect;
    if (insideCandidate) {
        src->region.SetX(translated.left, std::max(candidate->validRect.right, translated.right));
        src->region.SetY(translated.top, std::max(candidate->validRect.bottom, translated.bottom));
    }
    GSRendererHW* renderer = dynamic_cast<GSRendererHW*>(&m_state);
    // A texture that this draw also writes to stays out of sourceMap, so later lookups there don't
    // find it; it takes the temporary slot, whose pending source is dropped first. Otherwise
    // sourceMap takes the new source.
    if (renderer && renderer->TextureIsDrawTarget(candidate->TEX0.tbp0(), false)) {
        DropPendingSource();
        temporarySource = src;
    } else {
        src->ComputePages();
        sourceMap.Add(src);
    }
    if (attachPalette && fmt.paletteSize)
        AttachPalette(*src, fmt.paletteSize, true, m_state.localMemory.palette32(), true);
    return src;
}
